#pragma once
// The error of the e-mail channel, for its IMAP and SMTP halves alike, and how it becomes a
// `ChannelError`.
//
//     EmailError::imap_transport("connect mail:993: timed out").display()
//         // "imap transport: connect mail:993: timed out"
//     EmailError::envelope("to : empty address").to_channel_error().display()
//         // "rejected by platform: envelope: to : empty address"

#include <qorva_channels/adapter/adapter.hpp>
#include <string>

namespace qorva_channel_email {

inline constexpr std::string_view kChannelLogTarget = "qorva_channel_email";
inline constexpr std::string_view kImapLogTarget = "qorva_channel_email::imap";

class EmailError {
public:
    enum class Kind { SmtpTransport, ImapTransport, Auth, Rejected, Config, Decode, Envelope };

    static EmailError smtp_transport(std::string text) {
        return {Kind::SmtpTransport, std::move(text)};
    }
    static EmailError imap_transport(std::string text) {
        return {Kind::ImapTransport, std::move(text)};
    }
    static EmailError auth(std::string text) { return {Kind::Auth, std::move(text)}; }
    static EmailError rejected(std::string text) { return {Kind::Rejected, std::move(text)}; }
    static EmailError config(std::string text) { return {Kind::Config, std::move(text)}; }
    static EmailError decode(std::string text) { return {Kind::Decode, std::move(text)}; }
    static EmailError envelope(std::string text) { return {Kind::Envelope, std::move(text)}; }

    [[nodiscard]] Kind kind() const { return m_kind; }
    [[nodiscard]] const std::string& text() const { return m_text; }
    /// "smtp transport: …", "imap transport: …", "auth: smtp/imap credentials missing or
    /// rejected: …", "rejected by mail server: …", "config: …", "decode rfc5322: …",
    /// "envelope build: …".
    [[nodiscard]] std::string display() const;
    /// Transport, Transport, AuthFailed, Rejected, Config, Other "decode: …" and Rejected
    /// "envelope: …", each carrying this error's own text.
    [[nodiscard]] qorva_channels::ChannelError to_channel_error() const;

    friend bool operator==(const EmailError&, const EmailError&) = default;

private:
    EmailError(Kind kind, std::string text) : m_kind(kind), m_text(std::move(text)) {}
    Kind m_kind;
    std::string m_text;
};

} // namespace qorva_channel_email
