#pragma once
// Reading a fetched message the way the channel needs it: no MIME, no decoding, just the header
// block split from the body, unfolded, and four headers picked by their exact prefixes.
//
//     auto mail = parse_inbound_email(raw_bytes, 42);
//     mail->sender     // "Alice <alice@example.com>" (as written, trimmed)
//     mail->text()     // "Subject\n\nBody", or the body alone when there is no subject
//     normalize_sender_address("Alice <ALICE@Example.com>")   // "alice@example.com"

#include <cstdint>
#include <expected>
#include <optional>
#include <qorva_channel_email/error.hpp>
#include <string>
#include <string_view>

namespace qorva_channel_email::imap {

struct InboundEmail {
    /// The Message-ID without its angle brackets; "uid:<uid>" without the header.
    std::string message_id;
    /// The From value; "unknown@uid-<uid>" without the header.
    std::string sender;
    std::optional<std::string> subject;
    std::string body;
    /// Seconds since the Unix epoch of the Date header; 0 when absent or unreadable.
    std::int64_t timestamp = 0;

    /// The subject, a blank line and the body; the subject alone when the body is empty; the
    /// body alone when the subject is absent or empty.
    [[nodiscard]] std::string text() const;
};

/// Decode "utf-8: …" when the message is not UTF-8.
[[nodiscard]] std::expected<InboundEmail, EmailError> parse_inbound_email(std::string_view raw,
                                                                          std::uint32_t uid);

/// The address inside the first "<…>" when there is one with something in it, trimmed, without
/// surrounding quotes, in lower case: the form both sides of the sender allow-list compare in.
[[nodiscard]] std::string normalize_sender_address(std::string_view text);

} // namespace qorva_channel_email::imap
