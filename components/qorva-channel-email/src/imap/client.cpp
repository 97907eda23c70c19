/*
 * Speaks the part of IMAP that a mail poll needs, over a TLS connection. A session exists only
 * after open has connected, finished the handshake and accepted the greeting; after that the
 * caller logs in, selects a mailbox, searches, fetches and logs out, in that order. These steps go
 * through command, which sends one tagged line and gathers the untagged responses up to the tagged
 * reply. read_response joins a response that is split by literals, keeping the literal bytes aside
 * with their offsets, and read_fetch uses those offsets to put the message back in place.
 */
#include <qorva_channel_email/imap/client.hpp>

#include <charconv>
#include <fmt/format.h>
#include <qorva_base/text.hpp>

namespace qorva_channel_email::imap {

namespace {

constexpr std::size_t kMaxLineBytes = 1024 * 1024;

// Matches a whole word without regard to case: "OK" fits "ok done" and a bare "OK", but not
// "OKAY".
bool starts_with_word(std::string_view text, std::string_view word) {
    return text.size() >= word.size() &&
           qorva_base::eq_ignore_ascii_case(text.substr(0, word.size()), word) &&
           (text.size() == word.size() || text[word.size()] == ' ');
}

// Every character must be a digit and the value must fit 32 bits: "", "12a" and "4294967296" all
// give nullopt.
std::optional<std::uint32_t> parse_u32(std::string_view digits) {
    std::uint32_t value = 0;
    if (digits.empty()) return std::nullopt;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
    return value;
}

/// The size of a literal announced at the end of `line` ("{123}" or the non-synchronising
/// "{123+}"), and where the announcement begins.
std::optional<std::pair<std::size_t, std::size_t>> literal_at_end(std::string_view line) {
    if (line.empty() || line.back() != '}') return std::nullopt;
    const auto open = line.rfind('{');
    if (open == std::string_view::npos) return std::nullopt;
    // For "BODY[] {123}" the size is 12 and the brace sits at 7, so 12 - 7 - 2 = 3 characters,
    // "123", are taken; the 2 leaves out both braces.
    std::string_view digits = line.substr(open + 1, line.size() - open - 2);
    if (!digits.empty() && digits.back() == '+') digits.remove_suffix(1);
    std::size_t size = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), size);
    if (digits.empty() || ec != std::errc{} || end != digits.data() + digits.size())
        return std::nullopt;
    return std::pair{size, open};
}

/// The words of a parenthesised FETCH list, reading only what the poll needs: the UID value and
/// the message (the RFC822 or BODY[] item: a literal, a quoted string or NIL).
FetchedMessage read_fetch(const std::string& text, const std::vector<std::string>& literals,
                          const std::vector<std::size_t>& literal_at) {
    FetchedMessage out;
    const auto open = text.find('(');
    if (open == std::string::npos) return out;
    std::size_t pos = open + 1;
    const auto skip_blanks = [&] {
        while (pos < text.size() && text[pos] == ' ') ++pos;
    };
    const auto atom = [&] {
        const std::size_t start = pos;
        while (pos < text.size() && text[pos] != ' ' && text[pos] != '(' && text[pos] != ')' &&
               text[pos] != '{' && text[pos] != '"')
            ++pos;
        return std::string_view(text).substr(start, pos - start);
    };
    // Skips one value (atom, quoted string, literal or parenthesised list); returns its content
    // for strings and literals.
    const auto value = [&](auto&& self) -> std::optional<std::string> {
        skip_blanks();
        if (pos >= text.size()) return std::nullopt;
        if (text[pos] == '{') {
            // read_response recorded where each announcing brace stands in the joined text; that
            // offset ties this brace to its bytes. A brace with no recorded offset has no known
            // content, so parsing stops by jumping to the end of the text.
            for (std::size_t i = 0; i < literal_at.size(); ++i) {
                if (literal_at[i] == pos) {
                    pos = text.find('}', pos);
                    pos = pos == std::string::npos ? text.size() : pos + 1;
                    return literals[i];
                }
            }
            pos = text.size();
            return std::nullopt;
        }
        if (text[pos] == '"') {
            std::string quoted;
            for (++pos; pos < text.size() && text[pos] != '"'; ++pos) {
                if (text[pos] == '\\' && pos + 1 < text.size()) ++pos;
                quoted.push_back(text[pos]);
            }
            ++pos;
            return quoted;
        }
        if (text[pos] == '(') {
            ++pos;
            for (;;) {
                skip_blanks();
                if (pos >= text.size()) return std::nullopt;
                if (text[pos] == ')') {
                    ++pos;
                    return std::nullopt;
                }
                const std::size_t before = pos;
                (void)self(self);
                if (pos == before) ++pos;
            }
        }
        (void)atom();
        // An atom may carry a section ("BODY[HEADER.FIELDS (FROM)]"): skip to its end.
        if (pos < text.size() && text[pos] == '(' && pos > 0 && text[pos - 1] != ' ') {
            const auto close = text.find(']', pos);
            pos = close == std::string::npos ? text.size() : close + 1;
        }
        return std::nullopt;
    };
    // Reads names and their values. In "(FLAGS (\Seen) UID 7 RFC822 {5})" the flags are skipped,
    // uid becomes 7 and rfc822 takes the five literal bytes; the order of the items does not
    // matter.
    for (;;) {
        skip_blanks();
        if (pos >= text.size() || text[pos] == ')') break;
        const std::size_t before = pos;
        const std::string name = qorva_base::to_ascii_lowercase(atom());
        if (name == "uid") {
            skip_blanks();
            out.uid = parse_u32(atom());
        } else if (name == "rfc822" || name == "body[]") { // BODY.PEEK[] is answered as BODY[]
            skip_blanks();
            if (pos < text.size() && (text[pos] == '{' || text[pos] == '"')) {
                out.rfc822 = value(value);
            } else {
                (void)atom(); // NIL
            }
        } else {
            (void)value(value);
        }
        if (pos == before) ++pos;
    }
    return out;
}

} // namespace

// Escapes backslash and double quote, so a"b goes out as "a\"b". The error text does not say which
// value was bad, since login and select put "user name", "password" or "mailbox name" in front.
std::expected<std::string, std::string> quote_imap_string(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        // A quoted string cannot carry these characters even when escaped; a line break would end
        // the command early.
        if (c == '\r' || c == '\n' || c == '\0')
            return std::unexpected(std::string("contains a line break or NUL"));
        if (c == '\\' || c == '"') out.push_back('\\');
        out.push_back(c);
    }
    out.push_back('"');
    return out;
}

// TLS starts right after the TCP connect, before any IMAP text is read. connect_timeout applies to
// the connect and to the handshake separately, and reply_timeout to the greeting.
std::expected<ImapSession, std::string> ImapSession::open(const ImapEndpoint& endpoint,
                                                          const net::TlsClientContext& tls,
                                                          const qorva_runtime::CancelToken& cancel) {
    auto connection =
        net::MailConnection::connect(endpoint.host, endpoint.port, endpoint.connect_timeout, cancel);
    if (!connection) return std::unexpected(connection.error());
    if (auto handshake =
            connection->start_tls(tls, endpoint.host, endpoint.connect_timeout, cancel);
        !handshake) {
        return std::unexpected(handshake.error());
    }
    auto greeting = connection->read_line(endpoint.reply_timeout, cancel, kMaxLineBytes);
    if (!greeting) return std::unexpected("reading the greeting: " + greeting.error());
    const std::string_view line = *greeting;
    if (!line.starts_with("* ") ||
        !(starts_with_word(line.substr(2), "OK") || starts_with_word(line.substr(2), "PREAUTH")))
        return std::unexpected("unexpected greeting: " + std::string(line.substr(0, 200)));
    return ImapSession(std::move(*connection), endpoint, cancel);
}

// Returns one whole response. From the line "* 1 FETCH (UID 7 RFC822 {5}", five bytes and the line
// ")", text becomes "* 1 FETCH (UID 7 RFC822 {5})", literals holds the five bytes and literal_at
// holds 24, the index of the brace.
std::expected<ImapSession::Untagged, std::string> ImapSession::read_response() {
    Untagged response;
    auto line = m_connection.read_line(m_endpoint.reply_timeout, m_cancel, kMaxLineBytes);
    if (!line) return std::unexpected(line.error());
    for (;;) {
        const auto literal = literal_at_end(*line);
        const std::size_t base = response.text.size();
        response.text += *line;
        if (!literal) return response;
        // Checked before the bytes are read, so an oversized literal is never buffered. It stays
        // unread in the stream, so the session cannot go on after this error.
        if (literal->first > kMaxMessageBytes)
            return std::unexpected(fmt::format("literal of {} bytes is larger than {} bytes",
                                               literal->first, kMaxMessageBytes));
        auto bytes =
            m_connection.read_exact(literal->first, m_endpoint.reply_timeout, m_cancel);
        if (!bytes) return std::unexpected(bytes.error());
        // The offset found in this line is shifted by the text already joined, which makes it
        // valid for the whole response.
        response.literal_at.push_back(base + literal->second);
        response.literals.push_back(std::move(*bytes));
        line = m_connection.read_line(m_endpoint.reply_timeout, m_cancel, kMaxLineBytes);
        if (!line) return std::unexpected(line.error());
    }
}

// Success returns the untagged responses that came before the tagged OK; a tagged NO or BAD, or an
// untagged BYE, becomes the error text.
std::expected<std::vector<ImapSession::Untagged>, std::string>
ImapSession::command(std::string_view command_text) {
    const std::string tag = fmt::format("A{:03}", m_next_tag++);
    // The text goes out as given, so callers must quote values and keep line breaks out.
    const std::string wire = tag + " " + std::string(command_text) + "\r\n";
    if (auto sent = m_connection.write_all(wire, m_endpoint.reply_timeout, m_cancel); !sent)
        return std::unexpected(sent.error());
    std::vector<Untagged> untagged;
    for (;;) {
        auto response = read_response();
        if (!response) return std::unexpected(response.error());
        std::string_view text = response->text;
        // The space after the tag matters: without it "A100" would also match "A1000", which the
        // counter reaches after A999.
        if (text.starts_with(tag + " ")) {
            text.remove_prefix(tag.size() + 1);
            if (starts_with_word(text, "OK")) return untagged;
            return std::unexpected(std::string(text.substr(0, 500)));
        }
        if (text.starts_with("* ") && starts_with_word(text.substr(2), "BYE"))
            return std::unexpected("server closed the session: " +
                                   std::string(text.substr(2, 500)));
        // Continuation requests ("+ ") are not expected: every argument is quoted.
        if (text.starts_with("+"))
            return std::unexpected(std::string("unexpected continuation request"));
        untagged.push_back(std::move(*response));
    }
}

std::expected<void, std::string> ImapSession::login(std::string_view user,
                                                    std::string_view password) {
    auto quoted_user = quote_imap_string(user);
    if (!quoted_user) return std::unexpected("user name " + quoted_user.error());
    auto quoted_password = quote_imap_string(password);
    if (!quoted_password) return std::unexpected("password " + quoted_password.error());
    auto done = command("LOGIN " + *quoted_user + " " + *quoted_password);
    if (!done) return std::unexpected(done.error());
    return {};
}

// SELECT opens the mailbox read-write, which a later RFC822 fetch needs to mark a message as seen.
std::expected<void, std::string> ImapSession::select(std::string_view mailbox) {
    auto quoted = quote_imap_string(mailbox);
    if (!quoted) return std::unexpected("mailbox name " + quoted.error());
    auto done = command("SELECT " + *quoted);
    if (!done) return std::unexpected(done.error());
    return {};
}

std::expected<std::vector<std::uint32_t>, std::string>
ImapSession::uid_search(std::string_view criteria) {
    auto done = command("UID SEARCH " + std::string(criteria));
    if (!done) return std::unexpected(done.error());
    std::vector<std::uint32_t> uids;
    for (const auto& response : *done) {
        std::string_view text = response.text;
        if (!text.starts_with("* ") || !starts_with_word(text.substr(2), "SEARCH")) continue;
        // Drops "* " and "SEARCH". "* SEARCH 4 7" leaves " 4 7" and gives 4 and 7; a bare "*
        // SEARCH" gives no UIDs.
        text.remove_prefix(2 + 6);
        while (!text.empty()) {
            while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
            const auto end = std::min(text.find(' '), text.size());
            if (auto uid = parse_u32(text.substr(0, end))) uids.push_back(*uid);
            text.remove_prefix(end);
        }
    }
    return uids;
}

std::expected<std::vector<FetchedMessage>, std::string>
ImapSession::uid_fetch(std::uint32_t uid, std::string_view item) {
    auto done = command(fmt::format("UID FETCH {} {}", uid, item));
    if (!done) return std::unexpected(done.error());
    std::vector<FetchedMessage> out;
    for (const auto& response : *done) {
        std::string_view text = response.text;
        if (!text.starts_with("* ")) continue;
        // In "* 12 FETCH (...)" the number is a sequence number, not the UID, so it is stepped
        // over unread. Servers may also send FETCH lines unasked, for example on flag changes;
        // those come back without rfc822.
        text.remove_prefix(2);
        const auto space = text.find(' ');
        if (space == std::string_view::npos || !starts_with_word(text.substr(space + 1), "FETCH"))
            continue;
        // Passes the full text rather than the shortened view, since literal_at counts from its
        // first character.
        out.push_back(read_fetch(response.text, response.literals, response.literal_at));
    }
    return out;
}

// The usual BYE before the tagged reply makes command return an error here, which is ignored
// because the connection is closed either way.
void ImapSession::logout() {
    (void)command("LOGOUT");
    m_connection.close();
}

} // namespace qorva_channel_email::imap
