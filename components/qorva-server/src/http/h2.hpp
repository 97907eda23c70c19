#pragma once
// HTTP/2 over a plain connection (nghttp2): entered with the client's connection preface, or
// after an HTTP/1.1 request asked for `h2c` and was answered 101. The streams' requests run the
// handler on a pool of threads that the connection keeps (at most `max_concurrent_streams`,
// each leaving after a few idle seconds), so the streams of one connection are served
// concurrently; a handler's frames leave from its own thread, and the connection's thread reads.

#include <qorva_server/http/server.hpp>

#include <atomic>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace qorva_server::http::detail {

/// What a client sends first on a connection that speaks HTTP/2 from its first byte.
inline constexpr std::string_view kH2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

/// The answer's text to a request no thread could be started for.
inline constexpr std::string_view kNoThreadText =
    "server is short of threads: no thread could be started for this request; retry once other requests have finished";

/// Handlers running at once for the streams of every connection of one server; a stream past
/// `ServerLimits::max_connections` of them is answered 503.
struct StreamBudget {
    std::atomic<std::size_t> active{0};
};

/// The decoded payload of an HTTP2-Settings header when `request` asks for the `h2c` upgrade (an
/// HTTP/1.1 request with "h2c" among its Upgrade tokens, "upgrade" among its Connection tokens
/// and one well-formed HTTP2-Settings header); nothing otherwise.
[[nodiscard]] std::optional<std::string> h2c_upgrade_settings(const Request& request);

/// Serves HTTP/2 on `conn` until the peer goes, the session ends or the connection idles past
/// `limits.idle_timeout` (counted from its last stream's activity). `head_check` sees each
/// stream's request when its head is complete; a refusal is that stream's answer. `received` holds the bytes already read from the peer (the preface
/// onwards). With `upgraded`, that request is stream 1 and `settings` the client's settings
/// from its HTTP2-Settings header; the 101 answer has been sent.
void serve_h2(Connection& conn, const Handler& handler, const HeadCheck& head_check, const ServerLimits& limits,
              StreamBudget* budget,
              std::string received, std::optional<Request> upgraded = std::nullopt,
              std::string_view settings = {});

} // namespace qorva_server::http::detail
