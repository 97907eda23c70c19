#pragma once
// The loopback TCP server under the IMAP and SMTP test servers: a listener on 127.0.0.1, one
// thread per connection, blocking line reads and writes, and an in-place TLS upgrade with a
// certificate of the test CA. Stopping closes every connection so that no handler thread can
// outlive the server.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;

namespace qorva_testkit::detail {

/// One accepted connection, used by one handler thread.
class LineConnection {
public:
    explicit LineConnection(int fd) : m_fd(fd) {}
    ~LineConnection();
    LineConnection(const LineConnection&) = delete;
    LineConnection& operator=(const LineConnection&) = delete;

    /// A line without its CRLF; nothing when the peer closed or the server stops.
    std::optional<std::string> read_line();
    std::optional<std::string> read_exact(std::size_t count);
    bool write(std::string_view bytes);
    /// The server side of a TLS handshake; false when it failed.
    bool accept_tls(SSL_CTX* context);
    [[nodiscard]] bool is_tls() const { return m_ssl != nullptr; }
    /// Ends reads and writes from another thread.
    void shutdown();

private:
    bool fill();
    int m_fd;
    SSL* m_ssl = nullptr;
    std::string m_buffer;
};

class LineServer {
public:
    using Handler = std::function<void(LineConnection&)>;
    /// Listens at once; `handler` runs on a new thread for each connection.
    explicit LineServer(Handler handler);
    ~LineServer();
    LineServer(const LineServer&) = delete;
    LineServer& operator=(const LineServer&) = delete;

    [[nodiscard]] std::uint16_t port() const { return m_port; }
    [[nodiscard]] std::size_t connection_count() const { return m_connections.load(); }
    /// Closes the listener and every connection, joins every thread.
    void stop();

private:
    void accept_loop();
    Handler m_handler;
    int m_listener = -1;
    int m_wake[2] = {-1, -1};
    std::uint16_t m_port = 0;
    std::atomic<bool> m_stopping{false};
    std::atomic<std::size_t> m_connections{0};
    std::mutex m_mutex;
    std::list<std::shared_ptr<LineConnection>> m_open;
    std::list<std::thread> m_threads;
    std::thread m_acceptor;
};

/// A server TLS context with the certificate and key; throws std::runtime_error on failure.
[[nodiscard]] std::shared_ptr<SSL_CTX> server_tls_context(const std::filesystem::path& cert,
                                                          const std::filesystem::path& key);
/// The context for `certificate` (certificate and key files), or for the test CA's 127.0.0.1
/// certificate when it is empty.
[[nodiscard]] std::shared_ptr<SSL_CTX>
test_server_tls_context(const std::optional<std::pair<std::string, std::string>>& certificate);

/// ASCII upper case.
[[nodiscard]] std::string ascii_upper(std::string_view text);

} // namespace qorva_testkit::detail
