#pragma once
// The outgoing message: mailboxes read from configuration and from the model, and the RFC 5322
// text built from them. Header lines are built from parsed parts only; a CR or LF in any value
// is refused, so nothing a model writes can add a header or a recipient.
//
//     auto from = read_mailbox("Quorvel <bot@example.com>");   // {display "Quorvel", address}
//     auto to = read_mailbox("alice@example.com");
//     auto text = build_message(*from, *to, "hello", now);      // CRLF lines, dot-stuffing not done

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace qorva_channel_email::smtp {

struct Mailbox {
    std::optional<std::string> display_name;
    /// local@domain, ASCII, no blanks or specials outside a quoted local part.
    std::string address;

    friend bool operator==(const Mailbox&, const Mailbox&) = default;
};

/// An RFC 5322 mailbox: "local@domain" or "Display Name <local@domain>" (the name may be
/// quoted). Errors: "empty address", "contains a line break or NUL", "missing '@'", "invalid
/// address", "unterminated '<'", "text after '>'".
[[nodiscard]] std::expected<Mailbox, std::string> read_mailbox(std::string_view text);

/// The mailbox as a header writes it: the display name quoted or RFC 2047-encoded as needed.
[[nodiscard]] std::string format_mailbox(const Mailbox& mailbox);

/// From, To, an empty Subject, Date, Message-ID, MIME-Version, Content-Type "text/plain;
/// charset=utf-8" and a transfer encoding (7bit for short ASCII lines, else base64), then the
/// body with CRLF line ends. Error "invalid utf-8 in the text" when the body is not UTF-8.
[[nodiscard]] std::expected<std::string, std::string>
build_message(const Mailbox& from, const Mailbox& to, std::string_view body,
              std::chrono::system_clock::time_point now);

/// The DATA payload: every line that starts with "." gets one more, then "\r\n.\r\n".
[[nodiscard]] std::string dot_stuff(std::string_view message);

} // namespace qorva_channel_email::smtp
