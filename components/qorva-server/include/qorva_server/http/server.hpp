#pragma once
// HTTP/1.1 and cleartext HTTP/2 over the listener's connections: HTTP/1.1 requests read with
// Boost.Beast's parser (header and body limits), answered by one handler, connections kept alive
// between requests. A connection that opens with the HTTP/2 preface, or an HTTP/1.1 request that
// asks for the `h2c` upgrade (answered 101, its answer then on stream 1), goes on in HTTP/2
// (nghttp2): the streams' requests run the handler on a pool of threads the connection keeps (at
// most `max_concurrent_streams`; a thread leaves after a few idle seconds), a streamed body goes
// out as DATA frames within the peer's flow-control window (a writer waits while its stream's
// buffer is full), and the limits below hold for each stream as for each HTTP/1.1 request.
//
//     qorva_server::http::ServerLimits limits;              // 64 KiB heads, 16 MiB bodies
//     auto listener = qorva_server::Listener::bind("127.0.0.1:0");
//     qorva_server::http::serve(*listener, [](const Request& r) { return route(r); }, limits);
//
// A connection waits for its request head in the listener's watch, not on a thread: it reaches
// a thread (and takes one of `max_connections`) only when its head is complete, and it goes back
// to the watch after each HTTP/1.1 answer that keeps it open.
//
// The handler runs on the connection's thread and may block (a streamed response holds the
// connection until its stream ends). A HEAD request is handed over as it came; its answer is
// sent without the body. Malformed requests get a plain-text 400, oversized heads 431, and the
// connection closes; a body over the limit is not read: the request reaches the handler with
// `body_over_limit` set, and the connection closes after the answer. On HTTP/2 the same refusals
// end only their stream: an oversized head is answered 431, a body over the limit reaches the
// handler with `body_over_limit` set and the rest of it is refused with RST_STREAM.
//
// A `HeadCheck`, when given, sees each request as soon as its head is complete, before any byte
// of its body is waited for (the request's `body` is empty then): the refusal it returns (a
// missing key, a Host not allowed) is the answer, sent at once, and the connection closes (on
// HTTP/2, the stream ends). A request whose body has not come within `idle_timeout` is answered
// 408 and closed (its stream reset on HTTP/2).
//
// Connections that only wait on their client (an HTTP/2 connection none of whose requests is
// being answered, a request whose body is still coming, a lingering close) are counted apart
// from those being served, at most `max_idle_connections`; past it the one idle longest is
// closed, so they never take a place a new client needs. Only requests (HEADERS and DATA of a
// stream) keep an HTTP/2 connection from its idle deadline; PING and SETTINGS frames do not.

#include <qorva_server/http/message.hpp>
#include <qorva_server/listener.hpp>

#include <qorva_base/error.hpp>

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <optional>

namespace qorva_server {
class Connection;
}

namespace qorva_server::http {

using Handler = std::function<Response(const Request&)>;
/// The answer refusing a request from its head alone, or nothing to go on. It runs on the thread
/// that reads the connection (on HTTP/2, for every stream of it), so it must not wait.
using HeadCheck = std::function<std::optional<Response>(const Request&)>;

struct ServerLimits {
    std::size_t max_header_bytes = 64u << 10;
    std::size_t max_body_bytes = 16u << 20;
    /// Connections served at once; on HTTP/2, also the streams of all connections being
    /// answered at once (a stream past it is answered 503).
    std::size_t max_connections = 512;
    /// Streams one HTTP/2 connection may have open at once (announced in its SETTINGS).
    std::size_t max_concurrent_streams = 100;
    /// How long a kept-alive connection may wait for its next request, and a request for its
    /// remaining bytes.
    std::chrono::milliseconds idle_timeout{60000};
    /// How long a connection may take, from its accept (or from the first byte of a kept-alive
    /// connection's next request), to send a whole request head; on HTTP/2, the connection
    /// preface and the client's first SETTINGS. Until then it holds neither a thread nor a slot.
    std::chrono::milliseconds head_deadline{10000};
    /// Connections waiting for their head at once; the oldest is closed to make room.
    std::size_t max_waiting = 4096;
    /// Connections that wait on their client at once (see the file comment); the one idle
    /// longest is closed to make room.
    std::size_t max_idle_connections = 256;
};

/// Serves requests on `conn` until the peer closes, a request asks to close, or an error.
void serve_connection(Connection& conn, const Handler& handler, const ServerLimits& limits,
                      const HeadCheck& head_check = {});

/// Accepts on `listener` until it is stopped or accepting fails; each connection on its own
/// thread once its head has arrived, at most `limits.max_connections` at once (a further one
/// gets a plain 503). Between requests a kept-alive connection goes back to the listener's watch.
[[nodiscard]] std::expected<void, qorva_base::Error>
serve(Listener& listener, Handler handler, ServerLimits limits = {}, HeadCheck head_check = {});

} // namespace qorva_server::http
