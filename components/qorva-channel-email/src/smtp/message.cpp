/*
 * Turns address text into checked mailboxes and builds the plain-text mail that is sent to them.
 * read_mailbox splits and validates the input; build_message then writes the headers through
 * format_mailbox and picks a transfer encoding for the body. Header writing does not check
 * mailboxes again, so a Mailbox filled by other means has to meet the same rules. dot_stuff is the
 * last step and prepares the finished message for the SMTP DATA phase.
 */
#include <qorva_channel_email/smtp/message.hpp>

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <qorva_base/base64.hpp>
#include <qorva_base/ids.hpp>
#include <qorva_base/text.hpp>
#include <qorva_base/utf8.hpp>

namespace qorva_channel_email::smtp {

namespace {

// Accepts the characters of an unquoted word in an address. The dot is left out on purpose, since
// each caller has its own rule for it.
bool is_atext(char c) {
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x80 || u <= 0x20 || u == 0x7F) return false;
    return std::string_view("()<>[]:;@\\,.\"").find(c) == std::string_view::npos;
}

// Accepts words joined by single dots, 64 bytes at most: "a.b" passes; "a..b", ".a" and "a." do
// not. Quoted local parts are refused because '"' is not an accepted character.
bool valid_local_part(std::string_view local) {
    if (local.empty() || local.size() > 64 || local.front() == '.' || local.back() == '.')
        return false;
    char previous = 0;
    for (const char c : local) {
        if (c == '.') {
            if (previous == '.') return false;
        } else if (!is_atext(c)) {
            return false;
        }
        previous = c;
    }
    return true;
}

bool valid_domain(std::string_view domain) {
    if (domain.empty() || domain.size() > 255) return false;
    // A bracketed address literal is checked for its characters only. The size test refuses "[]",
    // which has nothing inside.
    if (domain.front() == '[') {
        if (domain.back() != ']' || domain.size() < 3) return false;
        for (const char c : domain.substr(1, domain.size() - 2)) {
            const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') ||
                            (c >= 'A' && c <= 'F') || c == '.' || c == ':' || c == 'v' ||
                            c == 'V';
            if (!ok) return false;
        }
        return true;
    }
    if (domain.front() == '.' || domain.back() == '.' || domain.front() == '-') return false;
    // Remembers the last character so that "a..b", a domain with an empty label, is refused.
    char previous = 0;
    for (const char c : domain) {
        const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') ||
                        (c >= 'A' && c <= 'Z') || c == '-' || c == '.';
        if (!ok || (c == '.' && previous == '.')) return false;
        previous = c;
    }
    return true;
}

std::expected<std::string, std::string> read_address(std::string_view text) {
    text = qorva_base::trim(text);
    if (text.empty()) return std::unexpected(std::string("empty address"));
    const auto at = text.rfind('@');
    if (at == std::string_view::npos) return std::unexpected(std::string("missing '@'"));
    if (!valid_local_part(text.substr(0, at)) || !valid_domain(text.substr(at + 1)))
        return std::unexpected(std::string("invalid address"));
    return std::string(text);
}

std::string unquote(std::string_view text) {
    if (text.size() >= 2 && text.front() == '"' && text.back() == '"') {
        std::string out;
        for (std::size_t i = 1; i + 1 < text.size(); ++i) {
            // A backslash makes the next character literal. The bound keeps it from swallowing the
            // closing quote, so a backslash right before that quote stays as it is.
            if (text[i] == '\\' && i + 2 < text.size()) ++i;
            out.push_back(text[i]);
        }
        return out;
    }
    return std::string(text);
}

// The name must not be empty, because front and back are read; read_mailbox leaves display_name
// unset in that case. Spaces at either end need quotes, as a reader of the header would otherwise
// drop them.
bool needs_quoting(std::string_view name) {
    for (const char c : name) {
        if (!is_atext(c) && c != ' ' && c != '.') return true;
    }
    return name.front() == ' ' || name.back() == ' ';
}

bool is_ascii(std::string_view text) {
    for (const char c : text) {
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    }
    return true;
}

/// Lines of at most 76 characters, CRLF after each.
std::string base64_lines(std::string_view bytes) {
    const std::string encoded = qorva_base::base64_encode(bytes);
    std::string out;
    // 76 is a multiple of four, so each full line carries whole base64 groups, 57 bytes of input.
    // 100 bytes encode to 136 characters and give lines of 76 and 60.
    for (std::size_t i = 0; i < encoded.size(); i += 76) {
        out += encoded.substr(i, 76);
        out += "\r\n";
    }
    return out;
}

/// The text with every line end (LF, CRLF or a lone CR) written as CRLF.
std::string crlf_lines(std::string_view text) {
    std::string out;
    out.reserve(text.size() + text.size() / 32);
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r') {
            out += "\r\n";
            // Skips the LF of a CRLF pair, which would otherwise count as a second line end.
            if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
        } else if (text[i] == '\n') {
            out += "\r\n";
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

} // namespace

// Accepts "user@host" or "Name <user@host>". Line breaks are looked for in the raw text, before
// trimming, because the result is written into headers and SMTP commands. The explicit length 3 is
// needed to include the NUL in the search set.
std::expected<Mailbox, std::string> read_mailbox(std::string_view text) {
    if (text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos)
        return std::unexpected(std::string("contains a line break or NUL"));
    text = qorva_base::trim(text);
    if (text.empty()) return std::unexpected(std::string("empty address"));
    Mailbox mailbox;
    const auto open = text.find('<');
    if (open == std::string_view::npos) {
        auto address = read_address(text);
        if (!address) return std::unexpected(address.error());
        mailbox.address = std::move(*address);
        return mailbox;
    }
    const auto close = text.find('>', open);
    if (close == std::string_view::npos) return std::unexpected(std::string("unterminated '<'"));
    // Only blanks may follow the '>', so a second recipient after the first is refused and not
    // silently dropped.
    if (!qorva_base::trim(text.substr(close + 1)).empty())
        return std::unexpected(std::string("text after '>'"));
    auto address = read_address(text.substr(open + 1, close - open - 1));
    if (!address) return std::unexpected(address.error());
    mailbox.address = std::move(*address);
    const std::string name = unquote(qorva_base::trim(text.substr(0, open)));
    for (const char c : name) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
            return std::unexpected(std::string("control character in the display name"));
    }
    // An empty name, even one written as "", stays unset, and format_mailbox then prints the bare
    // address.
    if (!name.empty()) mailbox.display_name = name;
    return mailbox;
}

std::string format_mailbox(const Mailbox& mailbox) {
    if (!mailbox.display_name) return mailbox.address;
    const std::string& name = *mailbox.display_name;
    std::string shown;
    if (!is_ascii(name)) {
        // Headers here are kept in ASCII, so other names become a base64 encoded word: "Zoë" turns
        // into "=?utf-8?B?Wm/Dqw==?=".
        shown = "=?utf-8?B?" + qorva_base::base64_encode(name) + "?=";
    } else if (needs_quoting(name)) {
        shown = "\"";
        for (const char c : name) {
            // Inside quotes these two characters need a backslash; unquote takes it off again.
            if (c == '"' || c == '\\') shown.push_back('\\');
            shown.push_back(c);
        }
        shown += "\"";
    } else {
        shown = name;
    }
    return shown + " <" + mailbox.address + ">";
}

// Returns the complete message with CRLF line ends, not yet dot-stuffed. The body must be valid
// UTF-8 because the header declares that charset.
std::expected<std::string, std::string>
build_message(const Mailbox& from, const Mailbox& to, std::string_view body,
              std::chrono::system_clock::time_point now) {
    if (!qorva_base::is_valid_utf8(body))
        return std::unexpected(std::string("invalid utf-8 in the text"));
    const std::string lines = crlf_lines(body);
    bool seven_bit = is_ascii(lines);
    // Mail lines may hold at most 998 characters without their CRLF. One longer line, or any
    // non-ASCII byte, switches the whole body to base64. The step of 2 jumps over the CRLF, and
    // past the end of the text after the last line.
    for (std::size_t start = 0; seven_bit && start <= lines.size();) {
        auto end = lines.find("\r\n", start);
        if (end == std::string::npos) end = lines.size();
        if (end - start > 998) seven_bit = false;
        start = end + 2;
    }
    const auto at = from.address.rfind('@');
    const std::string domain = from.address.substr(at + 1);
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    std::string out;
    out += "From: " + format_mailbox(from) + "\r\n";
    out += "To: " + format_mailbox(to) + "\r\n";
    out += "Subject: \r\n";
    // The fixed "+0000" is correct only because gmtime yields UTC.
    out += fmt::format("Date: {:%a, %d %b %Y %H:%M:%S} +0000\r\n", fmt::gmtime(seconds));
    out += "Message-ID: <" + qorva_base::Uuid::new_v4().to_simple_string() + "@" + domain + ">\r\n";
    out += "MIME-Version: 1.0\r\n";
    out += "Content-Type: text/plain; charset=utf-8\r\n";
    if (seven_bit) {
        out += "Content-Transfer-Encoding: 7bit\r\n\r\n";
        out += lines;
        // Ends the last line if the text did not. An empty body stays empty.
        if (!lines.empty() && !lines.ends_with("\r\n")) out += "\r\n";
    } else {
        out += "Content-Transfer-Encoding: base64\r\n\r\n";
        out += base64_lines(lines);
    }
    return out;
}

// A line holding a single dot ends the DATA phase, so each line that starts with a dot gets a
// second one, which the server removes. "a\r\n.b\r\n" becomes "a\r\n..b\r\n.\r\n".
std::string dot_stuff(std::string_view message) {
    std::string out;
    out.reserve(message.size() + 8);
    // Starts as true because the first byte also begins a line.
    bool line_start = true;
    for (const char c : message) {
        if (line_start && c == '.') out.push_back('.');
        out.push_back(c);
        line_start = c == '\n';
    }
    // The closing dot must stand on a line of its own, so a missing line end is added before it.
    if (!out.ends_with("\r\n")) out += "\r\n";
    out += ".\r\n";
    return out;
}

} // namespace qorva_channel_email::smtp
