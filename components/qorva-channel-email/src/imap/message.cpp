/*
 * Turns raw mail text into an InboundEmail and reduces sender text to a comparable address.
 * parse_inbound_email checks the bytes as UTF-8, splits headers from body at a blank line, unfolds
 * the headers, picks out the four it needs and fills in substitutes for missing ones. It reads no
 * MIME structure: the body is kept as it came, apart from line ends trimmed at its tail. The
 * functions hold no state between calls.
 */
#include <qorva_channel_email/imap/message.hpp>

#include <array>
#include <fmt/format.h>
#include <qorva_base/text.hpp>
#include <qorva_base/time.hpp>
#include <qorva_base/utf8.hpp>
#include <vector>

namespace qorva_channel_email::imap {

namespace {

// The line must already start with the prefix, as pick has checked.
std::string_view value_after(std::string_view line, std::string_view prefix) {
    return qorva_base::trim(line.substr(prefix.size()));
}

/// The Date value as seconds, accepting one trailing comment such as "(UTC)", which RFC 5322
/// allows and many servers write.
std::int64_t date_seconds(std::string_view value) {
    if (value.ends_with(')')) {
        const auto open = value.rfind('(');
        if (open != std::string_view::npos) value = qorva_base::trim(value.substr(0, open));
    }
    // A date that cannot be parsed gives 0, the same as a missing Date header. "Thu, 1 Jan 1970
    // 00:01:00 +0000 (UTC)" loses its comment and gives 60.
    auto when = qorva_base::parse_rfc2822(value);
    if (!when) return 0;
    return std::chrono::duration_cast<std::chrono::seconds>(when->time_since_epoch()).count();
}

// Expects text already known to be invalid: the bad sequence then starts right where the valid
// prefix ends.
std::string invalid_utf8_text(std::string_view raw) {
    const std::size_t valid = qorva_base::valid_utf8_prefix_length(raw);
    const auto decoded = qorva_base::decode_utf8_char(raw, valid);
    if (decoded.status == qorva_base::Utf8Status::Incomplete)
        return fmt::format("incomplete utf-8 byte sequence from index {}", valid);
    return fmt::format("invalid utf-8 sequence of {} bytes from index {}", decoded.length, valid);
}

} // namespace

// Subject "Hi" and body "there" give "Hi", an empty line and "there"; when either is empty the
// other stands alone.
std::string InboundEmail::text() const {
    if (subject && !subject->empty()) {
        if (body.empty()) return *subject;
        return *subject + "\n\n" + body;
    }
    return body;
}

std::expected<InboundEmail, EmailError> parse_inbound_email(std::string_view raw,
                                                            std::uint32_t uid) {
    if (!qorva_base::is_valid_utf8(raw))
        return std::unexpected(EmailError::decode("utf-8: " + invalid_utf8_text(raw)));

    std::string_view header_block = raw;
    std::string_view body;
    // CRLF blank lines are looked for first in the whole text, bare LF ones only when there is
    // none. With neither, everything counts as headers and the body is empty.
    if (const auto split = raw.find("\r\n\r\n"); split != std::string_view::npos) {
        header_block = raw.substr(0, split);
        body = raw.substr(split + 4);
    } else if (const auto bare = raw.find("\n\n"); bare != std::string_view::npos) {
        header_block = raw.substr(0, bare);
        body = raw.substr(bare + 2);
    }

    std::vector<std::string> headers;
    std::size_t pos = 0;
    while (pos <= header_block.size()) {
        auto end = header_block.find('\n', pos);
        if (end == std::string_view::npos) end = header_block.size();
        std::string_view line = header_block.substr(pos, end - pos);
        if (line.ends_with('\r')) line.remove_suffix(1);
        // A line that starts with a blank continues the header above: "Subject: a" followed by "
        // b" becomes "Subject: a b". One with no header above it is dropped.
        if (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
            if (!headers.empty()) {
                headers.back() += ' ';
                headers.back() += qorva_base::trim(line);
            }
        } else {
            headers.emplace_back(line);
        }
        if (end == header_block.size()) break;
        pos = end + 1;
    }

    std::optional<std::string> from, subject, date, message_id;
    static constexpr std::array<std::string_view, 2> kFrom{"From:", "from:"};
    static constexpr std::array<std::string_view, 2> kSubject{"Subject:", "subject:"};
    static constexpr std::array<std::string_view, 2> kDate{"Date:", "date:"};
    static constexpr std::array<std::string_view, 3> kMessageId{"Message-ID:", "Message-Id:",
                                                                 "message-id:"};
    const auto pick = [](std::string_view line, auto& prefixes, std::optional<std::string>& into) {
        for (const auto prefix : prefixes) {
            if (line.starts_with(prefix)) {
                // Overwrites an earlier value, so the last of several equal headers counts.
                into = std::string(value_after(line, prefix));
                return true;
            }
        }
        return false;
    };
    for (const auto& line : headers) {
        // The chain stops at the first match; only the side effect of pick is used.
        pick(line, kFrom, from) || pick(line, kSubject, subject) || pick(line, kDate, date) ||
            pick(line, kMessageId, message_id);
    }

    while (body.ends_with('\n')) body.remove_suffix(1);
    while (body.ends_with('\r')) body.remove_suffix(1);

    InboundEmail mail;
    mail.subject = std::move(subject);
    mail.body = std::string(body);
    mail.sender = from ? *from : fmt::format("unknown@uid-{}", uid);
    if (message_id) {
        std::string_view id = *message_id;
        while (!id.empty() && (id.front() == '<' || id.front() == '>')) id.remove_prefix(1);
        while (!id.empty() && (id.back() == '<' || id.back() == '>')) id.remove_suffix(1);
        mail.message_id = std::string(id);
    } else {
        mail.message_id = fmt::format("uid:{}", uid);
    }
    mail.timestamp = date ? date_seconds(*date) : 0;
    return mail;
}

std::string normalize_sender_address(std::string_view text) {
    text = qorva_base::trim(text);
    const auto open = text.find('<');
    const auto close = text.find('>');
    // "Shop <A@B>" is cut to "A@B" and ends as "a@b"; an empty "<>" leaves the whole text in
    // place.
    if (open != std::string_view::npos && close != std::string_view::npos && close > open + 1)
        text = text.substr(open + 1, close - open - 1);
    text = qorva_base::trim(text);
    while (!text.empty() && (text.front() == '"' || text.front() == '\'')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == '"' || text.back() == '\'')) text.remove_suffix(1);
    return qorva_base::to_lowercase(text);
}

} // namespace qorva_channel_email::imap
