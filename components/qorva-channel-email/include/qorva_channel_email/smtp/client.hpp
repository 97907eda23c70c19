#pragma once
// Sending one message over SMTP with STARTTLS required: the client connects in plain text,
// must be offered STARTTLS, upgrades (TLS 1.2 or newer, certificate and host name verified) and
// only then authenticates (PLAIN, else LOGIN) and hands over the message.
//
//     auto transport = smtp_transport_for("smtp.example.com", 587, user, password);
//     auto reply = (*transport)->send(envelope, cancel);   // the final reply's text lines
//     if (!reply) classify: reply.error().kind == SmtpFailure::Kind::Auth ...
//
// A server without STARTTLS is refused before any credential or message is sent. The password
// only ever travels inside the TLS session and is in no error text.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <qorva_channel_email/error.hpp>
#include <qorva_channel_email/net/connection.hpp>
#include <qorva_channel_email/smtp/message.hpp>
#include <qorva_runtime/cancel.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace qorva_channel_email::smtp {

/// The message with its envelope (taken from the From and To mailboxes).
struct OutgoingEmail {
    Mailbox from;
    Mailbox to;
    /// The RFC 5322 text with CRLF line ends, not dot-stuffed.
    std::string data;
};

/// Why a send failed, classified for the attempt loop.
struct SmtpFailure {
    enum class Kind { Auth, Permanent, Transient };
    Kind kind = Kind::Transient;
    /// "RCPT TO rejected: 550 5.1.1 no such user", "connect smtp:587: timed out", …
    std::string text;
};

/// The reply text or the server's reply code decides: "auth", "535" or "credentials" in the
/// lower-cased text is Auth, a 5xx reply Permanent, everything else Transient.
[[nodiscard]] SmtpFailure::Kind classify_failure(std::string_view text,
                                                 std::optional<int> reply_code);

/// Sends one message; the final reply's text lines (without the codes) on success.
class SmtpSender {
public:
    virtual ~SmtpSender() = default;
    [[nodiscard]] virtual std::expected<std::vector<std::string>, SmtpFailure>
    send(const OutgoingEmail& email, const qorva_runtime::CancelToken& cancel) const = 0;
};

struct SmtpSettings {
    std::string host;
    std::uint16_t port = 587;
    std::string user;
    std::string password;
    /// The limit for connecting and for each command's reply.
    std::chrono::milliseconds timeout{60'000};
    /// A CA to trust besides the system's; only tests set one.
    std::optional<std::filesystem::path> extra_ca_file;
};

/// A new connection per send.
class SmtpTransport final : public SmtpSender {
public:
    SmtpTransport(SmtpSettings settings, std::shared_ptr<net::TlsClientContext> tls)
        : m_settings(std::move(settings)), m_tls(std::move(tls)) {}

    [[nodiscard]] std::expected<std::vector<std::string>, SmtpFailure>
    send(const OutgoingEmail& email, const qorva_runtime::CancelToken& cancel) const override;

    [[nodiscard]] const SmtpSettings& settings() const { return m_settings; }

private:
    SmtpSettings m_settings;
    std::shared_ptr<net::TlsClientContext> m_tls;
};

/// The transport for the configured server; SmtpTransport "build relay <host>: …" when the
/// TLS parameters cannot be made. Opens no connection.
[[nodiscard]] std::expected<std::shared_ptr<SmtpTransport>, EmailError>
smtp_transport_for(SmtpSettings settings);

/// The id after "queued as" in the joined reply lines, else "smtp-" and the SipHash-1-3 (zero
/// key) of the joined text and a 0xFF byte, in hexadecimal.
[[nodiscard]] std::string message_id_from_reply(const std::vector<std::string>& lines);

} // namespace qorva_channel_email::smtp
