/*
 * Carries bytes to and from a mail server over a non-blocking TCP socket, with TLS added on
 * request. connect yields a plain connection, start_tls upgrades it in place, and read_line,
 * read_exact and write_all then use whichever layer is active. Incoming bytes collect in one
 * buffer that both read methods draw from, so a line and the counted bytes after it can arrive
 * together. Socket operations are tried first and wait in wait_ready only when the socket is not
 * ready, which is where timeouts and cancellation are noticed. Failures come back as text.
 */
#include <qorva_channel_email/net/connection.hpp>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <pthread.h>
#include <csignal>
#include <sys/socket.h>
#include <unistd.h>

namespace qorva_channel_email::net {

namespace {

using Clock = std::chrono::steady_clock;

// Waits are cut into slices so that a cancelled token is seen within one of them.
constexpr std::chrono::milliseconds kSlice{100};

std::string os_error(int code) {
    return fmt::format("{} (os error {})", std::strerror(code), code);
}

// Reports the oldest queued error and empties the queue, so leftovers are not blamed on a later
// call. The fallback is used when the queue is empty.
std::string openssl_error(std::string_view fallback) {
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return std::string(fallback);
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof buffer);
    return buffer;
}

/// Waits until `fd` is ready for `events`; "timed out" or "cancelled" otherwise.
std::expected<void, std::string> wait_ready(int fd, short events, Clock::time_point deadline,
                                            const qorva_runtime::CancelToken& cancel) {
    for (;;) {
        if (cancel.is_cancelled()) return std::unexpected(std::string("cancelled"));
        const auto now = Clock::now();
        if (now >= deadline) return std::unexpected(std::string("timed out"));
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
        pollfd p{fd, events, 0};
        // The time left is cut to whole milliseconds, so 0.4 ms would become 0 and poll would
        // spin; the 1 added turns that into a 1 ms wait and makes a full slice 101 ms.
        const int n = ::poll(&p, 1, static_cast<int>(std::min(left, kSlice).count()) + 1);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(os_error(errno));
        }
        // Also true for an error or hang-up on the socket; the caller's next operation on it finds
        // out which.
        if (n > 0) return {};
    }
}

/// OpenSSL writes to the socket with plain write(): to a peer that has gone that raises SIGPIPE,
/// which would end the program. Blocked on this thread while the guard lives; one raised in
/// the meantime is taken off the thread again.
class SigpipeGuard {
public:
    SigpipeGuard() {
        sigemptyset(&m_set);
        sigaddset(&m_set, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &m_set, &m_old);
        sigset_t pending;
        sigpending(&pending);
        // A SIGPIPE already waiting was not raised under this guard and must survive it.
        m_was_pending = sigismember(&pending, SIGPIPE) == 1;
    }
    ~SigpipeGuard() {
        if (!m_was_pending) {
            sigset_t pending;
            sigpending(&pending);
            // Taken off before the old mask returns, since unblocking would deliver it. The zero
            // timeout keeps sigtimedwait from waiting.
            if (sigismember(&pending, SIGPIPE) == 1) {
                const timespec zero{0, 0};
                (void)sigtimedwait(&m_set, nullptr, &zero);
            }
        }
        pthread_sigmask(SIG_SETMASK, &m_old, nullptr);
    }
    SigpipeGuard(const SigpipeGuard&) = delete;
    SigpipeGuard& operator=(const SigpipeGuard&) = delete;

private:
    sigset_t m_set{};
    sigset_t m_old{};
    bool m_was_pending = false;
};

} // namespace

struct TlsClientContext::Impl {
    SSL_CTX* ctx = nullptr;
    ~Impl() {
        // Drops this object's reference; OpenSSL counts them, so an SSL made from the context
        // stays usable after it.
        if (ctx) SSL_CTX_free(ctx);
    }
};

TlsClientContext::TlsClientContext(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}
TlsClientContext::~TlsClientContext() = default;

// An early return frees the context through impl, whose destructor releases ctx.
std::expected<std::shared_ptr<TlsClientContext>, std::string>
TlsClientContext::create(const std::optional<std::filesystem::path>& extra_ca_file) {
    auto impl = std::make_unique<Impl>();
    impl->ctx = SSL_CTX_new(TLS_client_method());
    if (!impl->ctx) return std::unexpected(openssl_error("cannot create a TLS context"));
    if (SSL_CTX_set_min_proto_version(impl->ctx, TLS1_2_VERSION) != 1 ||
        SSL_CTX_set_max_proto_version(impl->ctx, TLS1_3_VERSION) != 1) {
        return std::unexpected(openssl_error("cannot limit the TLS versions"));
    }
    if (SSL_CTX_set_default_verify_paths(impl->ctx) != 1)
        return std::unexpected(openssl_error("cannot load the system trust roots"));
    // Adds to the system roots loaded above instead of replacing them.
    if (extra_ca_file &&
        SSL_CTX_load_verify_locations(impl->ctx, extra_ca_file->c_str(), nullptr) != 1) {
        return std::unexpected(fmt::format("cannot load the CA file {}: {}",
                                           extra_ca_file->string(),
                                           openssl_error("unreadable")));
    }
    // Makes the handshake itself fail on a certificate that does not verify; the expected name is
    // set per session in start_tls.
    SSL_CTX_set_verify(impl->ctx, SSL_VERIFY_PEER, nullptr);
    // Partial writes let SSL_write report progress record by record, which write_all counts off.
    // The moving-buffer mode lifts OpenSSL's demand that a retried write use the same buffer
    // address.
    SSL_CTX_set_mode(impl->ctx, SSL_MODE_ENABLE_PARTIAL_WRITE |
                                    SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    return std::shared_ptr<TlsClientContext>(new TlsClientContext(std::move(impl)));
}

struct MailConnection::Impl {
    int fd = -1;
    SSL* ssl = nullptr;
    bool broken = false; // a fatal TLS error: no close notify may follow
    std::string buffer;  // bytes read and not yet handed out

    ~Impl() { close(); }

    // Can be called more than once: each handle is reset after release, so the destructor finds
    // nothing left after an explicit close.
    void close() {
        if (ssl) {
            SigpipeGuard guard;
            if (!broken) (void)SSL_shutdown(ssl);
            // SSL_set_fd leaves the socket to its owner, so the descriptor is closed separately
            // below, after the TLS session is gone.
            SSL_free(ssl);
            ssl = nullptr;
        }
        if (fd >= 0) {
            ::close(fd);
            fd = -1;
        }
    }

    /// Reads what is available into `buffer`.
    std::expected<void, std::string> fill(Clock::time_point deadline,
                                          const qorva_runtime::CancelToken& cancel) {
        if (fd < 0) return std::unexpected(std::string("connection closed"));
        char chunk[16 * 1024];
        for (;;) {
            if (ssl) {
                SigpipeGuard guard;
                ERR_clear_error();
                // Read first, wait later: OpenSSL may already hold received bytes that a poll on
                // the socket would not show.
                const int n = SSL_read(ssl, chunk, sizeof chunk);
                if (n > 0) {
                    buffer.append(chunk, static_cast<std::size_t>(n));
                    return {};
                }
                const int error = SSL_get_error(ssl, n);
                if (error == SSL_ERROR_WANT_READ) {
                    if (auto ready = wait_ready(fd, POLLIN, deadline, cancel); !ready) return ready;
                    continue;
                }
                // A read may need to send first, for instance to answer a TLS key update.
                if (error == SSL_ERROR_WANT_WRITE) {
                    if (auto ready = wait_ready(fd, POLLOUT, deadline, cancel); !ready)
                        return ready;
                    continue;
                }
                broken = true;
                // A zero return is the peer's orderly close notify; a system-call error with errno
                // 0 is an end of stream without one.
                if (error == SSL_ERROR_ZERO_RETURN || (error == SSL_ERROR_SYSCALL && errno == 0))
                    return std::unexpected(std::string("connection closed"));
                if (error == SSL_ERROR_SYSCALL) return std::unexpected(os_error(errno));
                return std::unexpected(openssl_error("TLS read failed"));
            }
            const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
            if (n > 0) {
                buffer.append(chunk, static_cast<std::size_t>(n));
                return {};
            }
            if (n == 0) return std::unexpected(std::string("connection closed"));
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                if (auto ready = wait_ready(fd, POLLIN, deadline, cancel); !ready) return ready;
                continue;
            }
            return std::unexpected(os_error(errno));
        }
    }
};

MailConnection::MailConnection(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}
// A moved-from connection has no Impl. is_tls and close allow for that; the other methods need a
// live one.
MailConnection::MailConnection(MailConnection&&) noexcept = default;
MailConnection& MailConnection::operator=(MailConnection&&) noexcept = default;
MailConnection::~MailConnection() = default;

std::expected<MailConnection, std::string>
MailConnection::connect(const std::string& host, std::uint16_t port,
                        std::chrono::milliseconds timeout,
                        const qorva_runtime::CancelToken& cancel) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &found) != 0 || found == nullptr)
        return std::unexpected(std::string("could not resolve to any addresses"));
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> addresses(found, &::freeaddrinfo);

    std::string last_error = "could not resolve to any addresses";
    // Tries the addresses in the order the resolver gave and returns the first that connects;
    // otherwise last_error tells about the last one tried. Each gets the full timeout, so three
    // silent addresses with 10 s can take 30 s.
    for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
        const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK,
                                a->ai_protocol);
        if (fd < 0) {
            last_error = os_error(errno);
            continue;
        }
        auto impl = std::make_unique<Impl>();
        // From here Impl owns the descriptor, so each continue below closes it.
        impl->fd = fd;
        if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0) return MailConnection(std::move(impl));
        // EINPROGRESS is the normal answer of a non-blocking connect; the outcome is known once
        // the socket turns writable.
        if (errno != EINPROGRESS) {
            last_error = os_error(errno);
            continue;
        }
        auto ready = wait_ready(fd, POLLOUT, Clock::now() + timeout, cancel);
        if (!ready) {
            last_error = ready.error() == "timed out" ? "connect timed out" : ready.error();
            // Only cancellation stops the search; a timeout goes on to the next address.
            if (cancel.is_cancelled()) return std::unexpected(last_error);
            continue;
        }
        int error = 0;
        socklen_t length = sizeof error;
        // Writable does not mean connected: SO_ERROR holds the result of the attempt, 0 for
        // success.
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
        if (error == 0) return MailConnection(std::move(impl));
        last_error = os_error(error);
    }
    return std::unexpected(last_error);
}

std::expected<void, std::string>
MailConnection::start_tls(const TlsClientContext& context, const std::string& server_name,
                          std::chrono::milliseconds timeout,
                          const qorva_runtime::CancelToken& cancel) {
    auto& s = *m_impl;
    if (s.fd < 0) return std::unexpected(std::string("connection closed"));
    // Bytes received before the handshake came in plain text and must not be handed out later as
    // if TLS had carried them.
    s.buffer.clear();
    s.ssl = SSL_new(context.impl().ctx);
    if (!s.ssl) return std::unexpected(openssl_error("cannot create a TLS session"));
    SSL_set_fd(s.ssl, s.fd);
    in6_addr ip6{};
    in_addr ip4{};
    const bool is_ip = ::inet_pton(AF_INET, server_name.c_str(), &ip4) == 1 ||
                       ::inet_pton(AF_INET6, server_name.c_str(), &ip6) == 1;
    if (is_ip) {
        // An address literal: no SNI (RFC 6066), the certificate must name the address.
        if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(s.ssl), server_name.c_str()) != 1)
            return std::unexpected(openssl_error("cannot set the expected address"));
    } else {
        // SNI tells the server which certificate to present, and SSL_set1_host makes verification
        // compare that certificate with this name; both are needed.
        if (SSL_set_tlsext_host_name(s.ssl, server_name.c_str()) != 1 ||
            SSL_set1_host(s.ssl, server_name.c_str()) != 1) {
            return std::unexpected(openssl_error("cannot set the expected host name"));
        }
    }
    // One deadline spans all rounds of the handshake, unlike the read methods, which renew theirs.
    const auto deadline = Clock::now() + timeout;
    SigpipeGuard guard;
    for (;;) {
        ERR_clear_error();
        const int n = SSL_connect(s.ssl);
        if (n == 1) return {};
        const int error = SSL_get_error(s.ssl, n);
        if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
            auto ready = wait_ready(s.fd, error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT,
                                    deadline, cancel);
            if (!ready) return std::unexpected("TLS handshake " + ready.error());
            continue;
        }
        s.broken = true;
        // A failed verification is reported first, because the generic handshake error would hide
        // the reason.
        const long verify = SSL_get_verify_result(s.ssl);
        std::string text = verify != X509_V_OK
                               ? fmt::format("certificate verify failed: {}",
                                             X509_verify_cert_error_string(verify))
                           : error == SSL_ERROR_SYSCALL
                               ? (errno != 0 ? os_error(errno)
                                             : std::string("connection closed during the TLS "
                                                           "handshake"))
                               : openssl_error("TLS handshake failed");
        ERR_clear_error();
        return std::unexpected(std::move(text));
    }
}

bool MailConnection::is_tls() const {
    return m_impl && m_impl->ssl != nullptr;
}

std::expected<std::string, std::string>
MailConnection::read_line(std::chrono::milliseconds timeout,
                          const qorva_runtime::CancelToken& cancel, std::size_t max_bytes) {
    auto& s = *m_impl;
    // Marks the bytes already searched, so a line arriving in pieces is not searched from the
    // start each time. The timeout is renewed for every fill, so it limits silence rather than the
    // time for the whole line.
    std::size_t scanned = 0;
    for (;;) {
        const auto end = s.buffer.find('\n', scanned);
        if (end != std::string::npos) {
            std::string line = s.buffer.substr(0, end);
            s.buffer.erase(0, end + 1);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (line.size() > max_bytes)
                return std::unexpected(fmt::format("line longer than {} bytes", max_bytes));
            return line;
        }
        scanned = s.buffer.size();
        // Stops a line without an end from growing the buffer beyond max_bytes plus one read of 16
        // KiB.
        if (scanned > max_bytes)
            return std::unexpected(fmt::format("line longer than {} bytes", max_bytes));
        if (auto more = s.fill(Clock::now() + timeout, cancel); !more)
            return std::unexpected(more.error());
    }
}

std::expected<std::string, std::string>
MailConnection::read_exact(std::size_t count, std::chrono::milliseconds timeout,
                           const qorva_runtime::CancelToken& cancel) {
    auto& s = *m_impl;
    // The buffer may already hold some or all of the bytes from an earlier read; with a count of 0
    // nothing is read. Bytes beyond count stay for the next call.
    while (s.buffer.size() < count) {
        if (auto more = s.fill(Clock::now() + timeout, cancel); !more)
            return std::unexpected(more.error());
    }
    std::string out = s.buffer.substr(0, count);
    s.buffer.erase(0, count);
    return out;
}

std::expected<void, std::string>
MailConnection::write_all(std::string_view bytes, std::chrono::milliseconds timeout,
                          const qorva_runtime::CancelToken& cancel) {
    auto& s = *m_impl;
    if (s.fd < 0) return std::unexpected(std::string("connection closed"));
    // One deadline covers the whole write, however many parts it takes.
    const auto deadline = Clock::now() + timeout;
    SigpipeGuard guard;
    while (!bytes.empty()) {
        if (s.ssl) {
            ERR_clear_error();
            const int n = SSL_write(s.ssl, bytes.data(), static_cast<int>(bytes.size()));
            if (n > 0) {
                bytes.remove_prefix(static_cast<std::size_t>(n));
                continue;
            }
            const int error = SSL_get_error(s.ssl, n);
            // The view is unchanged on this path, so the retry offers the same data, as OpenSSL
            // requires.
            if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
                if (auto ready = wait_ready(s.fd, error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT,
                                            deadline, cancel);
                    !ready) {
                    return ready;
                }
                continue;
            }
            s.broken = true;
            if (error == SSL_ERROR_SYSCALL && errno != 0) return std::unexpected(os_error(errno));
            return std::unexpected(openssl_error("TLS write failed"));
        }
        // On a plain socket a vanished peer gives EPIPE here instead of a signal.
        const ssize_t n = ::send(s.fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (auto ready = wait_ready(s.fd, POLLOUT, deadline, cancel); !ready) return ready;
            continue;
        }
        return std::unexpected(os_error(errno));
    }
    return {};
}

void MailConnection::close() {
    if (m_impl) m_impl->close();
}

} // namespace qorva_channel_email::net
