#pragma once
// A blocking line-oriented TCP connection that IMAP and SMTP share: plain at first (SMTP) or TLS
// from the first byte (IMAP), upgraded in place for STARTTLS. Every wait has a limit and ends
// early when the caller's token is cancelled, so a server that stops answering cannot hold a
// thread for ever.
//
//     auto tls = qorva_channel_email::net::TlsClientContext::create(std::nullopt);   // system roots
//     auto conn = MailConnection::connect("imap.example.com", 993, 30s, cancel);
//     conn->start_tls(**tls, "imap.example.com", 60s, cancel);   // verifies chain and host name
//     auto greeting = conn->read_line(60s, cancel);               // "* OK ready"
//
// TLS is 1.2 or 1.3 only, with certificate and host-name verification always on. The only trust
// roots are the system's (OpenSSL's defaults, which honour SSL_CERT_FILE and SSL_CERT_DIR) and
// one extra CA file that a test hands to the constructor.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <qorva_runtime/cancel.hpp>
#include <string>
#include <string_view>

namespace qorva_channel_email::net {

/// A client TLS configuration, shared by the connections made with it.
class TlsClientContext {
public:
    /// The system's trust roots plus `extra_ca_file` when given; the OpenSSL error text when
    /// the configuration cannot be made.
    [[nodiscard]] static std::expected<std::shared_ptr<TlsClientContext>, std::string>
    create(const std::optional<std::filesystem::path>& extra_ca_file);
    ~TlsClientContext();
    TlsClientContext(const TlsClientContext&) = delete;
    TlsClientContext& operator=(const TlsClientContext&) = delete;

    struct Impl;
    [[nodiscard]] Impl& impl() const { return *m_impl; }

private:
    explicit TlsClientContext(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> m_impl;
};

class MailConnection {
public:
    /// Resolves `host` and tries its addresses in turn, each within `timeout`. Errors: "could not
    /// resolve to any addresses", the last connect error ("Connection refused (os error 111)"),
    /// "connect timed out", "cancelled".
    [[nodiscard]] static std::expected<MailConnection, std::string>
    connect(const std::string& host, std::uint16_t port, std::chrono::milliseconds timeout,
            const qorva_runtime::CancelToken& cancel);

    MailConnection(MailConnection&&) noexcept;
    MailConnection& operator=(MailConnection&&) noexcept;
    ~MailConnection();

    /// The TLS handshake with `server_name` (SNI and the name or address the certificate must
    /// carry). Bytes the server sent before it are dropped, as STARTTLS requires.
    [[nodiscard]] std::expected<void, std::string>
    start_tls(const TlsClientContext& context, const std::string& server_name,
              std::chrono::milliseconds timeout, const qorva_runtime::CancelToken& cancel);
    [[nodiscard]] bool is_tls() const;

    /// One line without its "\r\n" (or bare "\n"), at most `max_bytes` long. Errors: "timed
    /// out", "connection closed", "line longer than N bytes", "cancelled", TLS and OS errors.
    [[nodiscard]] std::expected<std::string, std::string>
    read_line(std::chrono::milliseconds timeout, const qorva_runtime::CancelToken& cancel,
              std::size_t max_bytes = 64 * 1024);
    /// Exactly `count` bytes, each read within `timeout` of the one before.
    [[nodiscard]] std::expected<std::string, std::string>
    read_exact(std::size_t count, std::chrono::milliseconds timeout,
               const qorva_runtime::CancelToken& cancel);
    [[nodiscard]] std::expected<void, std::string>
    write_all(std::string_view bytes, std::chrono::milliseconds timeout,
              const qorva_runtime::CancelToken& cancel);

    /// Closes the connection (a TLS close notify first, best effort).
    void close();

    struct Impl;

private:
    explicit MailConnection(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> m_impl;
};

} // namespace qorva_channel_email::net
