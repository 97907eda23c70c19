/*
 * Accepts clients on one thread and gives each a handler thread and a LineConnection of its own.
 * Every read goes through one buffer per connection, fed by fill() from the socket or the TLS
 * session, so line and exact-size reads can be mixed without losing bytes. The accept loop and
 * stop() meet through an atomic flag, a wake pipe and a mutex over the connection and thread
 * lists. The context functions near the end prepare what accept_tls() needs.
 */
#include "line_server.hpp"

#include <qorva_testkit/tls_certs.hpp>

#include <arpa/inet.h>
#include <csignal>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <system_error>
#include <unistd.h>

namespace qorva_testkit::detail {

// SSL_set_fd leaves the descriptor with this object, so it is closed here, after the TLS session
// is freed. LineServer keeps a reference too, so stop() can't shut down a descriptor number that
// has since been reused.
LineConnection::~LineConnection() {
    if (m_ssl) SSL_free(m_ssl);
    ::close(m_fd);
}

// Adds whatever one read delivers, at most 16 KiB. A close by the peer and an error both give
// false; callers loop, as a read may bring less than they need.
bool LineConnection::fill() {
    char chunk[16 * 1024];
    if (m_ssl) {
        const int n = SSL_read(m_ssl, chunk, sizeof chunk);
        if (n <= 0) return false;
        m_buffer.append(chunk, static_cast<std::size_t>(n));
        return true;
    }
    const ssize_t n = ::recv(m_fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    m_buffer.append(chunk, static_cast<std::size_t>(n));
    return true;
}

std::optional<std::string> LineConnection::read_line() {
    for (;;) {
        // One read may bring several lines, so the buffer is searched before the next read:
        // "A\r\nB" yields "A" and keeps "B" for later.
        const auto end = m_buffer.find('\n');
        if (end != std::string::npos) {
            std::string line = m_buffer.substr(0, end);
            m_buffer.erase(0, end + 1);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            return line;
        }
        // Past 1 MiB (1048576 bytes) without a newline the read gives up, which bounds the buffer.
        if (m_buffer.size() > (1u << 20) || !fill()) return std::nullopt;
    }
}

// Bytes beyond count stay buffered for the next read. A count of 0 gives an empty string without
// reading.
std::optional<std::string> LineConnection::read_exact(std::size_t count) {
    while (m_buffer.size() < count) {
        if (!fill()) return std::nullopt;
    }
    std::string out = m_buffer.substr(0, count);
    m_buffer.erase(0, count);
    return out;
}

bool LineConnection::write(std::string_view bytes) {
    while (!bytes.empty()) {
        if (m_ssl) {
            const int n = SSL_write(m_ssl, bytes.data(), static_cast<int>(bytes.size()));
            if (n <= 0) return false;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        } else {
            // A send may take only part of the bytes, hence the loop. SSL_write has no counterpart
            // to MSG_NOSIGNAL, so TLS writes rely on the ignored SIGPIPE.
            const ssize_t n = ::send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) return false;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
    }
    return true;
}

bool LineConnection::accept_tls(SSL_CTX* context) {
    // Plain bytes received before the handshake must not be read later as if they had come through
    // TLS.
    m_buffer.clear();
    m_ssl = SSL_new(context);
    if (!m_ssl) return false;
    SSL_set_fd(m_ssl, m_fd);
    const bool ok = SSL_accept(m_ssl) == 1;
    // The OpenSSL error queue belongs to the thread; entries left by a failed handshake would
    // mislead later calls on it.
    ERR_clear_error();
    return ok;
}

void LineConnection::shutdown() {
    ::shutdown(m_fd, SHUT_RDWR);
}

LineServer::LineServer(Handler handler) : m_handler(std::move(handler)) {
    // The servers write to clients that may have gone: no SIGPIPE for this test process.
    std::signal(SIGPIPE, SIG_IGN);
    m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_listener < 0) throw std::system_error(errno, std::generic_category(), "socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(m_listener, 64) != 0 ||
        ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        throw std::system_error(errno, std::generic_category(), "bind 127.0.0.1");
    }
    // The port was left 0 for bind, so the kernel chose one and getsockname reported it in network
    // byte order.
    m_port = ntohs(address.sin_port);
    if (::pipe2(m_wake, O_CLOEXEC) != 0)
        throw std::system_error(errno, std::generic_category(), "pipe");
    // The thread starts last because its loop uses the listener and the pipe at once.
    m_acceptor = std::thread([this] { accept_loop(); });
}

LineServer::~LineServer() {
    stop();
}

void LineServer::accept_loop() {
    for (;;) {
        // The poll has no timeout; the pipe is what lets stop() end it when no client comes.
        pollfd fds[2] = {{m_listener, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (m_stopping || (fds[1].revents & POLLIN)) return;
        const int fd = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        auto connection = std::make_shared<LineConnection>(fd);
        std::lock_guard lock(m_mutex);
        // Returning here drops the last reference, which closes the new connection before a
        // handler sees it.
        if (m_stopping) return;
        ++m_connections;
        m_open.push_back(connection);
        // The lambda shares ownership, so the connection lasts as long as the handler. An
        // exception must not leave the handler, since that would end the process.
        m_threads.emplace_back([this, connection] { m_handler(*connection); });
    }
}

void LineServer::stop() {
    // The destructor calls this again after an explicit stop; the exchange keeps the descriptors
    // from being closed twice. A handler must not call it, as a thread can't join itself.
    if (m_stopping.exchange(true)) return;
    const char byte = 1;
    (void)::write(m_wake[1], &byte, 1);
    // With the acceptor gone, neither list can grow while it is walked below.
    if (m_acceptor.joinable()) m_acceptor.join();
    {
        // Shutting the sockets down wakes handlers blocked in a read, without which the joins
        // could wait forever.
        std::lock_guard lock(m_mutex);
        for (auto& connection : m_open)
            connection->shutdown();
    }
    for (auto& thread : m_threads) {
        if (thread.joinable()) thread.join();
    }
    ::close(m_listener);
    ::close(m_wake[0]);
    ::close(m_wake[1]);
}

std::shared_ptr<SSL_CTX> server_tls_context(const std::filesystem::path& cert,
                                            const std::filesystem::path& key) {
    SSL_CTX* context = SSL_CTX_new(TLS_server_method());
    if (!context) throw std::runtime_error("SSL_CTX_new failed");
    std::shared_ptr<SSL_CTX> owned(context, &SSL_CTX_free);
    // The certificate is loaded first, so OpenSSL also rejects a key that doesn't belong to it.
    if (SSL_CTX_use_certificate_chain_file(context, cert.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(context, key.c_str(), SSL_FILETYPE_PEM) != 1) {
        throw std::runtime_error("cannot load the server certificate " + cert.string());
    }
    return owned;
}

std::shared_ptr<SSL_CTX>
test_server_tls_context(const std::optional<std::pair<std::string, std::string>>& certificate) {
    if (certificate) return server_tls_context(certificate->first, certificate->second);
    const auto& certs = test_certificates();
    return server_tls_context(certs.cert_file, certs.key_file);
}

std::string ascii_upper(std::string_view text) {
    std::string out(text);
    for (auto& c : out) {
        // The range test ignores the locale and leaves UTF-8 bytes alone: 'b' is 98 - 97 + 65 =
        // 66, 'B'.
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
}

} // namespace qorva_testkit::detail
