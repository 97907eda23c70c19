#pragma once
// A TCP listener that serves each connection on its own thread once its request head has
// arrived, with a cap on the connections served at once.
//
//     auto listener = qorva_server::Listener::bind("127.0.0.1:0");   // resolved, first that binds
//     if (!listener) return std::unexpected(listener.error());
//     auto port = listener->port();
//     listener->serve([&](qorva_server::Connection& conn) { ... },          // one thread each
//                     [&](qorva_server::Connection& conn) { ... 503 ... }); // over the cap
//
// A connection that has not yet sent a whole request head holds no thread and no slot: the
// thread that runs `serve` watches every such connection with one epoll set, looking at what
// arrived without consuming it, and hands the connection to the handler (on a thread of its own)
// when the head is complete (`head_complete`), the peer closed after sending something, or the
// head reached `ServeLimits::max_head_bytes`. A connection whose head has not come by
// `head_deadline` after its accept is closed without a reply; past `max_waiting` waiting
// connections (or when the process runs out of descriptors) the oldest is closed first. A
// handler that wants the next request of a kept-alive connection parks it
// (`Connection::park`): it returns to the watch and comes back to the handler with its next head.
//
// A served connection whose handler marks it idle (`Connection::set_idle`: it waits on its
// peer) leaves the count of served connections for a count of its own, bounded by `max_idle`:
// past it, the connection idle longest is shut down to make room, as it is when the process
// runs out of descriptors and no connection waits for its head. So connections that only wait
// (an HTTP/2 connection with no request, a request whose body trickles in) never refuse a new
// client its place.
//
// `serve` returns when accepting fails (with the error) or after `stop` (success). Connection
// threads run apart from the accept loop, which joins them as they end: the destructor stops the
// listener, shuts its idle connections down and waits for the threads (bounded by
// `ServeLimits::drain_wait`, past which the rest are let go), so the handler's captures must
// outlive the listener. The over-cap handler runs on a thread of its own as well; beyond a few such
// threads at once a further connection is closed without a reply.
//
// Running short never silences the listener: it keeps a few descriptors in reserve and gives
// one up to accept a connection when the process has no other left, so that a client can still
// reach the requests that free descriptors (it takes the reserve back as descriptors come
// free). A connection whose thread cannot be started is answered on the accepting thread by the
// `no_thread` handler, which must not wait (it writes a short refusal and closes).

#include <qorva_base/error.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qorva_server {

class Connection;

/// One address a host:port text resolved to.
struct Endpoint {
    std::string address; ///< "127.0.0.1", "::1"
    std::uint16_t port = 0;
    bool loopback = false;

    /// "127.0.0.1:9876" or "[::1]:9876".
    [[nodiscard]] std::string to_string() const;
    friend bool operator==(const Endpoint&, const Endpoint&) = default;
};

/// The addresses of "host:port" ("[::1]:9000" for IPv6 literals; a host name is resolved). No
/// address: "could not resolve to any address"; a text that is not host:port: "invalid socket
/// address".
[[nodiscard]] std::expected<std::vector<Endpoint>, qorva_base::Error>
resolve(std::string_view host_port);

/// The host part of "host:port" as written ("127.0.0.1", "[::1]", "localhost"); the whole text
/// when there is no port.
[[nodiscard]] std::string_view host_of(std::string_view host_port);

struct ServeLimits {
    /// Connections served at once; a further one goes to the over-cap handler.
    std::size_t max_connections = 64;
    /// Over-cap handlers running at once; beyond, connections are closed at once.
    std::size_t max_overflow_threads = 8;
    /// How long the destructor waits for running connections.
    std::chrono::milliseconds drain_wait{5000};
    /// How long after its accept a connection may take to send its whole request head.
    std::chrono::milliseconds head_deadline{10000};
    /// Connections waiting for their head at once; the oldest is closed to make room.
    std::size_t max_waiting = 4096;
    /// A head this long is handed to the handler complete or not (the handler refuses it).
    std::size_t max_head_bytes = 64u << 10;
    /// Served connections marked idle at once; the one idle longest is shut down to make room.
    std::size_t max_idle = 256;
    /// Descriptors held back for accepting when the process has run out of them.
    std::size_t reserve_descriptors = 4;
};

/// Descriptors this process may still open before reaching its limit (RLIMIT_NOFILE), or
/// nothing when that cannot be told. It holds one descriptor while it counts, so 0 also means
/// the count itself could not be had.
[[nodiscard]] std::optional<std::size_t> free_descriptors();

/// Whether `bytes`, the start of what a connection sent, hold a whole request head: an HTTP/1
/// head up to its empty line (leading empty lines aside), or the HTTP/2 connection preface
/// followed by the client's first frame (its SETTINGS) whole.
[[nodiscard]] bool head_complete(std::string_view bytes);

using ConnectionHandler = std::function<void(Connection&)>;

class Listener {
public:
    /// Resolves `host_port` and binds the first address that accepts the bind.
    [[nodiscard]] static std::expected<Listener, qorva_base::Error> bind(std::string_view host_port);
    /// Binds exactly this address.
    [[nodiscard]] static std::expected<Listener, qorva_base::Error> bind(const Endpoint& endpoint);

    Listener(Listener&&) noexcept;
    Listener& operator=(Listener&&) noexcept;
    ~Listener();

    [[nodiscard]] const Endpoint& local_endpoint() const;
    [[nodiscard]] std::uint16_t port() const { return local_endpoint().port; }

    /// Accepts until `stop` or an accept error; see the file comment.
    std::expected<void, qorva_base::Error> serve(ConnectionHandler handler,
                                                 ConnectionHandler over_cap,
                                                 ServeLimits limits = {},
                                                 ConnectionHandler no_thread = {});
    /// Ends `serve` from any thread; idempotent.
    void stop();
    /// Connections being served right now.
    [[nodiscard]] std::size_t active_connections() const;
    /// Connections waiting for their request head right now.
    [[nodiscard]] std::size_t waiting_connections() const;
    /// Served connections marked idle right now.
    [[nodiscard]] std::size_t idle_connections() const;

private:
    struct State;
    explicit Listener(std::shared_ptr<State> state);
    std::shared_ptr<State> m_state;
};

} // namespace qorva_server
