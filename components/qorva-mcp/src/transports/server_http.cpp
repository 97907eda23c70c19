#include <qorva_mcp/transports/server_http.hpp>

#include <qorva_base/thread.hpp>

#include <qorva_base/text.hpp>
#include <qorva_server/connection.hpp>

#include <nlohmann/json.hpp>

#include <poll.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace qorva_mcp {

namespace {

using qorva_server::Connection;
using qorva_server::ReadStatus;

/// An unsigned 64-bit decimal: an optional "+", then digits only, no overflow.
std::optional<std::uint64_t> parse_length(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

std::string_view strip_line_end(std::string_view line) {
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    return line;
}

/// The header names this transport looks at, compared as the name stands before the colon.
bool name_is(std::string_view name, std::string_view wanted) {
    return name.size() == wanted.size() && qorva_base::eq_ignore_ascii_case(name, wanted);
}

void refuse(Connection& conn, std::uint16_t status, std::string_view reason, std::string_view body) {
    write_http_response(conn, status, reason, text_plain, body);
}

/// How often a connection whose request is being answered looks whether its client is there.
constexpr std::chrono::milliseconds kClientCheck{100};

/// An interim answer every HTTP/1.1 client reads past before the final one: sent once the
/// client's side has ended, to learn whether it only stopped sending or closed outright.
constexpr std::string_view kProbe = "HTTP/1.1 100 Continue\r\n\r\n";

/// Watches a client whose request is being answered. A client that has sent its whole request
/// may end its side (a half-close) and still wait for the answer, and on the wire that looks
/// like a client that closed outright; only a reset, a hang-up or a failed write tells them
/// apart. So the first end of input sends the probe, which a closed client's host answers with a
/// reset that the next look sees.
class ClientWatch {
public:
    explicit ClientWatch(Connection& conn) : m_conn(conn) {}

    /// True once the client is known to be gone; never waits.
    bool gone() {
        if (m_gone) return true;
        pollfd p{m_conn.native_handle(), static_cast<short>(POLLRDHUP), 0};
        if (::poll(&p, 1, 0) <= 0) return false;
        if ((p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) return m_gone = true;
        if ((p.revents & POLLRDHUP) != 0 && !m_probed) {
            m_probed = true;
            if (!m_conn.write_all(kProbe)) return m_gone = true;
        }
        return false;
    }

private:
    Connection& m_conn;
    bool m_probed = false;
    bool m_gone = false;
};

/// The reply to `body`, worked out beside the connection's thread, which meanwhile watches the
/// client: once it is gone, the work is cancelled (a tool call ends its children) and waited
/// for, so that the connection's place is given back with nothing left running.
struct Answer {
    std::optional<ServerJsonRpcResponse> reply;
    /// The client went away while the answer was worked out: nobody to send it to.
    bool client_gone = false;
};

Answer answer_while_connected(Connection& conn, const McpServer& server, const std::string& body) {
    ClientWatch client(conn);
    qorva_runtime::CancelToken cancel;
    std::optional<ServerJsonRpcResponse> reply;
    std::mutex mutex;
    std::condition_variable ready;
    bool done = false;
    std::thread worker = qorva_base::start_thread_or_throw([&] {
        auto answer = mcp_handle_message(server, body, cancel);
        std::lock_guard lock(mutex);
        reply = std::move(answer);
        done = true;
        ready.notify_all();
    });
    {
        std::unique_lock lock(mutex);
        while (!ready.wait_for(lock, kClientCheck, [&] { return done; })) {
            if (!cancel.is_cancelled() && client.gone()) {
                lock.unlock();
                cancel.cancel();
                lock.lock();
            }
        }
    }
    worker.join();
    return Answer{std::move(reply), cancel.is_cancelled()};
}

struct Head {
    std::optional<std::uint64_t> content_length;
    bool invalid_length = false;
    std::vector<std::string> hosts;
    std::vector<std::string> origins;
    std::vector<std::string> authorizations;
};

} // namespace

std::string http_response_head(std::uint16_t status, std::string_view reason,
                               std::string_view content_type, std::size_t length) {
    std::string head;
    head.reserve(128);
    head += "HTTP/1.1 ";
    head += std::to_string(status);
    head += ' ';
    head += reason;
    head += "\r\nContent-Type: ";
    head += content_type;
    head += "\r\nContent-Length: ";
    head += std::to_string(length);
    head += "\r\nCache-Control: no-cache\r\nConnection: close\r\n\r\n";
    return head;
}

bool write_http_response(Connection& conn, std::uint16_t status, std::string_view reason,
                         std::string_view content_type, std::string_view body) {
    return conn.write_all(http_response_head(status, reason, content_type, body.size()), body);
}

void handle_sse_connection(Connection& conn, const McpServer& server, const HttpRequestRules& rules) {
    conn.set_deadline(std::chrono::steady_clock::now() + rules.limits.request_deadline);
    auto close = [&] { conn.finish(); };
    auto too_large = [&] {
        refuse(conn, 431, "Request Header Fields Too Large", "request header too large\n");
        close();
    };

    std::string line;
    switch (conn.read_line(line, rules.limits.max_line_bytes)) {
    case ReadStatus::Ok: break;
    case ReadStatus::TooLong: return too_large();
    default: return close();
    }
    const auto words = qorva_base::split_whitespace(strip_line_end(line));
    if (words.empty() || words.front() != "POST") {
        refuse(conn, 405, "Method Not Allowed", "only POST is supported\n");
        return close();
    }

    Head head;
    for (std::size_t count = 0;; ++count) {
        const auto status = conn.read_line(line, rules.limits.max_line_bytes);
        if (status == ReadStatus::Closed) break;
        if (status == ReadStatus::TooLong) return too_large();
        if (status != ReadStatus::Ok) return close();
        const std::string_view text = strip_line_end(line);
        if (text.empty()) break;
        if (count >= rules.limits.max_header_lines) return too_large();
        // A line that continues the one before (an obsolete fold) could hide a field from this
        // reader that a reader in front takes as part of another: the request is refused.
        if (text.front() == ' ' || text.front() == '\t') {
            refuse(conn, 400, "Bad Request", "folded header line\n");
            return close();
        }
        const auto colon = text.find(':');
        if (colon == std::string_view::npos) continue;
        const std::string_view name = text.substr(0, colon);
        const std::string_view value = qorva_base::trim(text.substr(colon + 1));
        if (name_is(name, "content-length")) {
            if (auto n = parse_length(value)) {
                // The same length twice says one thing; two lengths leave the body's end unknown.
                if (head.content_length && *head.content_length != *n) head.invalid_length = true;
                head.content_length = n;
            } else {
                head.invalid_length = true;
            }
        } else if (name_is(name, "host")) {
            head.hosts.emplace_back(value);
        } else if (name_is(name, "origin")) {
            head.origins.emplace_back(value);
        } else if (name_is(name, "authorization")) {
            head.authorizations.emplace_back(value);
        }
    }

    bool place_ok = head.hosts.size() == 1 && rules.guard.host_allowed(head.hosts.front());
    for (const auto& origin : head.origins) place_ok = place_ok && rules.guard.origin_allowed(origin);
    if (!place_ok) {
        refuse(conn, 403, "Forbidden", "host or origin not allowed\n");
        return close();
    }
    if (head.authorizations.size() != 1 ||
        !qorva_server::bearer_matches(head.authorizations.front(), rules.token)) {
        refuse(conn, 401, "Unauthorized", "missing or invalid bearer token\n");
        return close();
    }

    if (head.invalid_length) {
        refuse(conn, 400, "Bad Request", "invalid Content-Length\n");
        return close();
    }
    if (!head.content_length) {
        refuse(conn, 400, "Bad Request", "missing Content-Length header\n");
        return close();
    }
    if (*head.content_length == 0) {
        refuse(conn, 400, "Bad Request", "zero Content-Length\n");
        return close();
    }
    if (*head.content_length > http_max_body_bytes) {
        refuse(conn, 413, "Payload Too Large", "body exceeds 1 MiB cap\n");
        return close();
    }

    std::string body;
    const auto length = static_cast<std::size_t>(*head.content_length);
    // Until the body is in, the connection only waits on its client: it gives its place back.
    if (conn.buffered().size() < length) conn.set_idle(true);
    const auto read = conn.read_exact(body, length);
    conn.set_idle(false);
    if (read == ReadStatus::TimedOut) {
        refuse(conn, 408, "Request Timeout", "request body not received in time\n");
        return close();
    }
    if (read != ReadStatus::Ok) return close();
    auto [reply, client_gone] = answer_while_connected(conn, server, body);
    if (client_gone) return close();
    if (!reply) {
        write_http_response(conn, 202, "Accepted", text_plain, {});
        return close();
    }
    std::string event;
    event.reserve(128);
    event += "event: message\ndata: ";
    event += write_jsonrpc_response(*reply);
    event += "\n\n";
    write_http_response(conn, 200, "OK", event_stream, event);
    close();
}

std::expected<void, qorva_base::Error> serve_sse(const McpServer& server, const SseConfig& config) {
    if (config.token.empty()) return std::unexpected(qorva_base::Error("no bearer token to serve with"));
    // Declared before the listener: its destructor waits for the connections that read these.
    const HttpRequestRules rules{
        qorva_server::HostGuard::loopback_and(qorva_server::host_of(config.bind)), config.token,
        config.limits};
    auto listener = qorva_server::Listener::bind(config.bind);
    if (!listener) return std::unexpected(listener.error());
    if (config.on_bound) config.on_bound(*listener);
    qorva_server::ServeLimits limits;
    limits.max_connections = config.limits.max_connections;
    // A connection takes one of the slots only once its head is in; until then the listener
    // watches it, for as long as the whole request may take.
    limits.head_deadline = config.limits.request_deadline;
    limits.max_idle = config.limits.max_idle;
    return listener->serve(
        [&server, &rules](Connection& conn) { handle_sse_connection(conn, server, rules); },
        [](Connection& conn) {
            refuse(conn, 503, "Service Unavailable", "too many connections\n");
            conn.finish();
        },
        limits);
}

} // namespace qorva_mcp
