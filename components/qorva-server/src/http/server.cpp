#include <qorva_server/http/server.hpp>

#include <qorva_server/connection.hpp>

#include "http/h2.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <boost/beast/http/string_body.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <vector>

namespace qorva_server::http {

namespace bhttp = boost::beast::http;

namespace {

constexpr std::string_view kTextPlain = "text/plain; charset=utf-8";

std::string response_head(const Response& response, bool close, std::size_t length, bool chunked) {
    std::string head = fmt::format("HTTP/1.1 {} {}\r\n", response.status, reason_phrase(response.status));
    for (const auto& [name, value] : response.headers) {
        head += name;
        head += ": ";
        head += value;
        head += "\r\n";
    }
    if (chunked) {
        head += "Transfer-Encoding: chunked\r\n";
    } else if (response.status != 204 && response.status != 304 && response.status >= 200) {
        head += fmt::format("Content-Length: {}\r\n", length);
    }
    if (close) head += "Connection: close\r\n";
    head += "\r\n";
    return head;
}

class ConnectionChunks final : public ChunkWriter {
public:
    explicit ConnectionChunks(Connection& conn) : m_conn(conn) {}
    bool write(std::string_view bytes) override {
        if (m_failed) return false;
        if (bytes.empty()) return true;
        std::string framed = fmt::format("{:x}\r\n", bytes.size());
        framed.append(bytes);
        framed += "\r\n";
        if (!m_conn.write_all(framed)) m_failed = true;
        return !m_failed;
    }
    [[nodiscard]] bool peer_gone() const override { return m_failed || m_conn.peer_gone(); }
    [[nodiscard]] bool failed() const { return m_failed; }

private:
    Connection& m_conn;
    bool m_failed = false;
};

/// Writes `response`; false when the connection is no longer usable.
bool send(Connection& conn, const Response& response, bool head_only, bool close) {
    if (response.stream) {
        if (!conn.write_all(response_head(response, close, 0, true))) return false;
        if (head_only) return conn.write_all("0\r\n\r\n");
        ConnectionChunks chunks(conn);
        response.stream(chunks);
        if (chunks.failed()) return false;
        return conn.write_all("0\r\n\r\n");
    }
    const std::string head = response_head(response, close, response.body.size(), false);
    return conn.write_all(head, head_only ? std::string_view() : std::string_view(response.body));
}

void refuse_with(Connection& conn, const Response& response, bool head_only) {
    (void)send(conn, response, head_only, true);
    conn.finish();
}

void refuse(Connection& conn, std::uint16_t status, std::string_view text) {
    refuse_with(conn, Response::text(status, kTextPlain, std::string(text)), false);
}

/// The answer to a connection no thread could be started for, given on the accepting thread:
/// the head it sent is complete and unread, and the short answer fits the socket's buffer, so
/// nothing here waits.
void refuse_without_thread(Connection& conn, std::size_t head_bytes) {
    (void)send(conn, Response::text(503, kTextPlain, std::string(detail::kNoThreadText)), false, true);
    conn.finish(head_bytes, std::chrono::milliseconds(0));
}

using Message = bhttp::request_parser<bhttp::string_body>::value_type;

/// Fields whose repeated lines mean one list, read as the lines joined by ", " in arrival order.
bool combines(bhttp::field name) {
    return name == bhttp::field::connection || name == bhttp::field::transfer_encoding;
}

/// Every line of `name` joined by ", ", or nothing when the head has none.
std::optional<std::string> combined_field(const Message& message, bhttp::field name) {
    std::optional<std::string> joined;
    auto [first, last] = message.equal_range(name);
    for (auto it = first; it != last; ++it) {
        if (joined) {
            *joined += ", ";
            *joined += it->value();
        } else {
            joined.emplace(it->value());
        }
    }
    return joined;
}

/// The request of a parsed head, with the body when it has been read. Repeated Connection and
/// Transfer-Encoding lines come as one field, where the first of them stood.
Request request_of(Message& message, bool with_body) {
    Request request;
    request.method = std::string(message.method_string());
    request.target = std::string(message.target());
    const auto question = request.target.find('?');
    request.path = request.target.substr(0, question);
    if (question != std::string::npos) request.query = request.target.substr(question + 1);
    request.version = message.version();
    std::vector<bhttp::field> joined;
    for (const auto& field : message) {
        const bhttp::field name = field.name();
        if (!combines(name)) {
            request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
        } else if (std::find(joined.begin(), joined.end(), name) == joined.end()) {
            joined.push_back(name);
            request.headers.emplace_back(std::string(field.name_string()), *combined_field(message, name));
        }
    }
    if (with_body) request.body = std::move(message.body());
    return request;
}

bool is_tchar(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

/// Reads a Transfer-Encoding list: true when it parses and its last coding is `chunked`, the
/// only coding that may end a request's framing, applied once.
bool ends_in_chunked(std::string_view list) {
    std::size_t at = 0;
    const auto skip_ows = [&] {
        while (at < list.size() && (list[at] == ' ' || list[at] == '\t')) ++at;
    };
    const auto token = [&] {
        const std::size_t from = at;
        while (at < list.size() && is_tchar(list[at])) ++at;
        return list.substr(from, at - from);
    };
    const auto quoted = [&] {
        ++at; // the opening quote
        while (at < list.size() && list[at] != '"') at += list[at] == '\\' ? 2 : 1;
        if (at >= list.size()) return false;
        ++at;
        return true;
    };
    std::vector<std::string_view> codings;
    for (;;) {
        skip_ows();
        if (at == list.size()) break;
        if (list[at] == ',') { // an empty list element
            ++at;
            continue;
        }
        const auto name = token();
        if (name.empty()) return false;
        for (skip_ows(); at < list.size() && list[at] == ';'; skip_ows()) {
            ++at;
            skip_ows();
            if (token().empty()) return false;
            skip_ows();
            if (at == list.size() || list[at] != '=') return false;
            ++at;
            skip_ows();
            if (at < list.size() && list[at] == '"') {
                if (!quoted()) return false;
            } else if (token().empty()) {
                return false;
            }
        }
        codings.push_back(name);
        if (at == list.size()) break;
        if (list[at] != ',') return false;
        ++at;
    }
    if (codings.empty()) return false;
    for (std::size_t i = 0; i + 1 < codings.size(); ++i)
        if (boost::beast::iequals(codings[i], "chunked")) return false;
    return boost::beast::iequals(codings.back(), "chunked");
}

/// Whether the connection stays open after this request, from all its Connection lines.
bool keeps_alive(const Message& message) {
    const std::string connection = combined_field(message, bhttp::field::connection).value_or("");
    const auto says = [&](std::string_view option) {
        const bhttp::token_list tokens{connection};
        return std::any_of(tokens.begin(), tokens.end(), [&](auto token) { return boost::beast::iequals(token, option); });
    };
    return message.version() >= 11 ? !says("close") : says("keep-alive");
}

/// Why the head's framing cannot be trusted, or nothing: a body whose end the server cannot
/// find, or two hosts to choose from, would be read differently by whoever stands in front.
std::optional<std::string_view> framing_fault(const Message& message) {
    if (message.count(bhttp::field::host) > 1) return "more than one Host header";
    if (auto codings = combined_field(message, bhttp::field::transfer_encoding); codings && !ends_in_chunked(*codings))
        return "Transfer-Encoding does not end in chunked";
    return std::nullopt;
}

/// Reads the connection's first bytes for as long as they could still be the HTTP/2 preface;
/// true when they are. Whatever was read stays in `pending` for the HTTP/1.1 parser.
bool starts_with_h2_preface(Connection& conn, std::string& pending, const ServerLimits& limits) {
    conn.set_deadline(std::chrono::steady_clock::now() + limits.idle_timeout);
    for (;;) {
        const std::size_t n = std::min(pending.size(), detail::kH2Preface.size());
        if (std::string_view(pending).substr(0, n) != detail::kH2Preface.substr(0, n)) return false;
        if (pending.size() >= detail::kH2Preface.size()) return true;
        if (conn.read_some(pending) != ReadStatus::Ok) return false;
    }
}

void serve_connection_in(Connection& conn, const Handler& handler, const HeadCheck& head_check,
                         const ServerLimits& limits, detail::StreamBudget* budget) {
    std::string pending;
    if (conn.rounds() == 0) {
        if (starts_with_h2_preface(conn, pending, limits))
            return detail::serve_h2(conn, handler, head_check, limits, budget, std::move(pending));
        if (pending.empty()) {
            // Closed, timed out or failed before the first byte: as the HTTP/1.1 reader would.
            return;
        }
    }
    for (;;) {
        conn.set_deadline(std::chrono::steady_clock::now() + limits.idle_timeout);
        bhttp::request_parser<bhttp::string_body> parser;
        parser.header_limit(static_cast<std::uint32_t>(limits.max_header_bytes));
        parser.body_limit(limits.max_body_bytes);
        // The first put stops once the head is in, so that its framing is checked before any
        // body byte is read by it; the rest is parsed eagerly.
        parser.eager(false);
        bool over_limit = false;
        bool head_seen = false;
        // Checked as soon as the head is complete: a refusal is sent before any body byte is
        // waited for, and the connection closes.
        const auto refused_by_head = [&] {
            head_seen = true;
            if (auto fault = framing_fault(parser.get())) {
                refuse(conn, 400, fmt::format("bad request: {}", *fault));
                return true;
            }
            if (!head_check) return false;
            auto refusal = head_check(request_of(parser.get(), false));
            if (!refusal) return false;
            refuse_with(conn, *refusal, parser.get().method() == bhttp::verb::head);
            return true;
        };
        for (;;) {
            if (!pending.empty()) {
                boost::system::error_code ec;
                const std::size_t used = parser.put(boost::asio::buffer(pending), ec);
                pending.erase(0, used);
                if (ec == bhttp::error::body_limit) {
                    over_limit = true;
                    break;
                }
                if (ec == bhttp::error::header_limit) return refuse(conn, 431, "request header fields too large");
                if (ec && ec != bhttp::error::need_more)
                    return refuse(conn, 400, fmt::format("bad request: {}", ec.message()));
                if (parser.is_done()) break;
                if (!ec && used > 0 && (head_seen || !parser.is_header_done())) continue;
            }
            if (parser.is_header_done() && !head_seen) {
                if (refused_by_head()) return;
                parser.eager(true);
                // A client that waits for the go-ahead before sending its body gets it.
                const auto& fields = parser.get();
                if (boost::beast::iequals(fields[bhttp::field::expect], "100-continue"))
                    (void)conn.write_all("HTTP/1.1 100 Continue\r\n\r\n");
                // Until the body is in, the connection only waits on its client.
                conn.set_idle(true);
                // What came with the head is the body's start.
                if (!pending.empty()) continue;
            }
            const auto status = conn.read_some(pending);
            if (status == ReadStatus::Closed) {
                if (parser.got_some()) conn.finish();
                return;
            }
            if (status == ReadStatus::TimedOut && parser.is_header_done())
                return refuse(conn, 408, "request body not received in time");
            if (status != ReadStatus::Ok) return; // timed out or failed: close without a reply
        }
        conn.set_idle(false);
        if (!head_seen && refused_by_head()) return;

        auto& message = parser.get();
        const bool close = over_limit || !keeps_alive(message);
        Request request = request_of(message, !over_limit);
        request.body_over_limit = over_limit;

        if (auto settings = detail::h2c_upgrade_settings(request)) {
            // The client asked to go on in HTTP/2: this request's answer comes on stream 1.
            if (!conn.write_all("HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: h2c\r\n\r\n"))
                return;
            return detail::serve_h2(conn, handler, head_check, limits, budget, std::move(pending), std::move(request),
                                    *settings);
        }

        const Response response = handler(request);
        if (!send(conn, response, request.method == "HEAD", close)) return;
        if (close) {
            conn.finish();
            return;
        }
        if (!head_complete(pending)) {
            // The next request may be long in coming: the listener watches for it, and this
            // thread and its slot go.
            conn.unread(pending);
            conn.park(std::chrono::steady_clock::now() + limits.idle_timeout);
            return;
        }
    }
}

} // namespace

void serve_connection(Connection& conn, const Handler& handler, const ServerLimits& limits,
                      const HeadCheck& head_check) {
    // Without a listener to watch it, a parked connection waits for its next request here.
    serve_connection_in(conn, handler, head_check, limits, nullptr);
    while (conn.parked()) {
        conn.resume();
        serve_connection_in(conn, handler, head_check, limits, nullptr);
    }
}

std::expected<void, qorva_base::Error> serve(Listener& listener, Handler handler, ServerLimits limits,
                                             HeadCheck head_check) {
    // Connection threads may outlive this call by the listener's drain wait: they share the
    // handler, the head check and the stream budget rather than borrow them.
    auto shared = std::make_shared<const Handler>(std::move(handler));
    auto check = std::make_shared<const HeadCheck>(std::move(head_check));
    auto budget = std::make_shared<detail::StreamBudget>();
    return listener.serve(
        [shared, check, limits, budget](Connection& conn) {
            serve_connection_in(conn, *shared, *check, limits, budget.get());
        },
        [](Connection& conn) { refuse(conn, 503, "too many connections"); },
        ServeLimits{.max_connections = limits.max_connections, .max_overflow_threads = 8,
                    .drain_wait = std::chrono::milliseconds(5000), .head_deadline = limits.head_deadline,
                    .max_waiting = limits.max_waiting,
                    // One byte over the head limit, so that the parser sees it and answers 431.
                    .max_head_bytes = limits.max_header_bytes + 1,
                    .max_idle = limits.max_idle_connections},
        [head_bytes = limits.max_header_bytes + 1](Connection& conn) { refuse_without_thread(conn, head_bytes); });
}

} // namespace qorva_server::http
