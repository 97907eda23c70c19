/*
 * Speaks MCP over server-sent events from the client's side: one long GET carries what the server
 * sends, and each message to the server is a POST of its own. Connecting reads the stream up to
 * the endpoint event, checks the POST target it names, then hands stream and decoder to a reader
 * thread. A request puts a promise under its id, posts, and waits; the reader fulfils the promise
 * when the reply passes on the stream. The table of promises is shared by both sides under its own
 * mutex, while headers and endpoint are set before the reader starts and stay as they are.
 * Shutting down cancels the stream and the POSTs first and joins the reader after.
 */
#include <qorva_mcp/transports/sse.hpp>

#include <qorva_base/thread.hpp>

#include "client/server_messages.hpp"

#include "client/duration_text.hpp"
#include "transports/http_common.hpp"

#include <qorva_base/log.hpp>
#include <qorva_base/text.hpp>
#include <qorva_egress/url.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

namespace qorva_mcp {

namespace detail {

std::string status_text(int status) {
    // Built on the first call and kept; the language makes that first initialisation of a static
    // safe among threads.
    static const std::unordered_map<int, std::string_view> phrases{
        {100, "Continue"}, {101, "Switching Protocols"}, {200, "OK"}, {201, "Created"},
        {202, "Accepted"}, {203, "Non-Authoritative Information"}, {204, "No Content"},
        {205, "Reset Content"}, {206, "Partial Content"}, {300, "Multiple Choices"},
        {301, "Moved Permanently"}, {302, "Found"}, {303, "See Other"}, {304, "Not Modified"},
        {307, "Temporary Redirect"}, {308, "Permanent Redirect"}, {400, "Bad Request"},
        {401, "Unauthorized"}, {402, "Payment Required"}, {403, "Forbidden"}, {404, "Not Found"},
        {405, "Method Not Allowed"}, {406, "Not Acceptable"}, {407, "Proxy Authentication Required"},
        {408, "Request Timeout"}, {409, "Conflict"}, {410, "Gone"}, {411, "Length Required"},
        {412, "Precondition Failed"}, {413, "Payload Too Large"}, {414, "URI Too Long"},
        {415, "Unsupported Media Type"}, {416, "Range Not Satisfiable"}, {417, "Expectation Failed"},
        {421, "Misdirected Request"}, {422, "Unprocessable Entity"}, {425, "Too Early"},
        {426, "Upgrade Required"}, {428, "Precondition Required"}, {429, "Too Many Requests"},
        {431, "Request Header Fields Too Large"}, {451, "Unavailable For Legal Reasons"},
        {500, "Internal Server Error"}, {501, "Not Implemented"}, {502, "Bad Gateway"},
        {503, "Service Unavailable"}, {504, "Gateway Timeout"}, {505, "HTTP Version Not Supported"},
        {507, "Insufficient Storage"}, {508, "Loop Detected"}, {511, "Network Authentication Required"},
    };
    const auto it = phrases.find(status);
    // A code outside the table gives the bare number: 404 becomes "404 Not Found", 599 just "599".
    return it == phrases.end() ? std::to_string(status) : fmt::format("{} {}", status, it->second);
}

std::string trimmed_data(const qorva_egress::SseEvent& event) {
    std::string out;
    std::string_view rest = event.data;
    // The LF goes in front of every line but the first, so " a \n b" gives "a\nb", and data ending
    // in LF keeps its empty last line. Empty data passes through once and gives an empty string.
    for (bool first = true;; first = false) {
        const auto end = rest.find('\n');
        if (!first) out += '\n';
        // On the last line `end` is npos, and substr then takes all that remains.
        out += qorva_base::trim(rest.substr(0, end));
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
    return out;
}

} // namespace detail

namespace {

constexpr const char* kTarget = "qorva_mcp::transport::sse";

bool is_token_char(unsigned char c) {
    if (c >= '0' && c <= '9') return true;
    // Setting bit 0x20 folds upper case onto lower: 'A' (0x41) becomes 0x61. Bytes from 0x80 up
    // keep their high bit and so stay outside the range.
    if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

/// Requests posted and not yet answered; shared with the reader.
struct Pending {
    using Slot = std::shared_ptr<std::promise<JsonRpcResponse>>;
    std::mutex mutex;
    // Once its POST has succeeded, the sender keeps no reference to the promise, so removing or
    // replacing an entry here destroys it and wakes the waiter with a broken promise.
    std::unordered_map<std::uint64_t, Slot> slots;

    void put(std::uint64_t id, Slot slot) {
        std::lock_guard lock(mutex);
        // A waiter of the same id loses its slot: it sees the channel closed.
        slots.insert_or_assign(id, std::move(slot));
    }
    /// Removes the entry when it is still `slot`'s.
    void drop(std::uint64_t id, const void* slot) {
        // The id alone is not enough: if a second request with id 7 has replaced the first, the
        // first one's clean-up finds another address here and leaves the newer slot alone.
        std::lock_guard lock(mutex);
        auto it = slots.find(id);
        if (it != slots.end() && it->second.get() == slot) slots.erase(it);
    }
    // Finding and removing happen under one lock, so a slot is handed out once. A second reply
    // with the same id gets null, where a second set_value on the promise would throw.
    Slot take(std::uint64_t id) {
        std::lock_guard lock(mutex);
        auto it = slots.find(id);
        if (it == slots.end()) return nullptr;
        Slot slot = std::move(it->second);
        slots.erase(it);
        return slot;
    }
};

/// One event of the stream: a reply goes to its waiter, a message of the server's own (it holds
/// "method") to `server_message`; anything else is dropped.
void deliver(Pending& pending, const qorva_egress::SseEvent& event,
             const std::function<void(detail::ServerMessage)>& server_message) {
    if (qorva_base::trim(event.event) != "message") return;
    const std::string data = detail::trimmed_data(event);
    // Tried before the reply path because a request of the server's carries an id too, which may
    // equal one of ours; read as a reply, it would wake the wrong waiter.
    if (auto message = detail::read_server_message(data)) {
        server_message(std::move(*message));
        return;
    }
    auto response = read_jsonrpc_response(data);
    // Without a readable id there is no waiter to pick, so the event is dropped and the request it
    // may have been meant for runs into its time limit.
    if (!response || !response->id) return;
    // The promise is fulfilled after take has released the mutex, so a woken waiter does not
    // contend for it.
    if (auto slot = pending.take(*response->id)) slot->set_value(std::move(*response));
}

} // namespace

// All or nothing: the first bad name or value ends the build with an error that quotes the
// header's name but not its value. No map at all gives an empty set.
std::expected<qorva_egress::Headers, McpError>
build_header_map(const std::optional<std::map<std::string, std::string>>& headers) {
    qorva_egress::Headers out;
    if (!headers) return out;
    for (const auto& [name, value] : *headers) {
        // The test for an empty name stands apart because all_of is true for an empty range.
        const bool name_ok = !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
            return is_token_char(static_cast<unsigned char>(c));
        });
        if (!name_ok) {
            return std::unexpected(McpError::transport("Invalid header name '" + name + "': invalid HTTP header name"));
        }
        // Tab and everything from 0x20 up except DEL pass, so CR and LF cannot start another
        // header line. The cast matters: with a signed char, bytes from 0x80 up would be negative
        // and fail. An empty value is accepted.
        const bool value_ok = std::all_of(value.begin(), value.end(), [](char ch) {
            const auto c = static_cast<unsigned char>(ch);
            return c == '\t' || (c >= 0x20 && c != 0x7F);
        });
        if (!value_ok) {
            return std::unexpected(McpError::transport("Invalid header value '" + name + "': failed to parse header value"));
        }
        // Values may be credentials: never shown in logs or debug texts.
        out.set(qorva_base::to_ascii_lowercase(name), value, qorva_egress::Sensitivity::Sensitive);
    }
    return out;
}

std::expected<qorva_egress::EgressClient, McpError>
build_mcp_http_client(std::optional<std::chrono::milliseconds> total_limit, const qorva_egress::AddressGuard& guard) {
    auto builder = qorva_egress::EgressClient::builder();
    // The guard is given twice, for the addresses connected to and for redirects, so that a
    // redirect is held to the same rule as the first URL.
    builder.pool_idle_timeout(std::chrono::seconds(5))
        .connect_timeout(std::chrono::seconds(15))
        .guard_addresses(guard)
        .redirect(qorva_egress::guarded_redirect_policy(guard));
    // The event transport passes no limit, since one on the whole exchange would also end its
    // long-lived stream.
    if (total_limit) builder.total_timeout(*total_limit);
    auto client = builder.build();
    if (!client) return std::unexpected(McpError::transport("HTTP client could not be built: " + client.error().display()));
    return std::move(*client);
}

// Turns the endpoint event's text into the POST target. Against a configured path /mcp/sse,
// "messages?s=1" resolves to /mcp/messages?s=1 on the same host, while "/messages" replaces the
// whole path.
std::expected<std::string, McpError> resolve_sse_endpoint(std::string_view configured_url, std::string_view endpoint,
                                                          const std::function<bool(std::string_view)>& allowed) {
    auto configured = qorva_egress::Url::parse(configured_url);
    // A port of 0 counts as having no origin, as there would be nothing sound to compare the
    // endpoint with.
    if (!configured || configured->port_or_default() == 0) {
        return std::unexpected(McpError::transport("SSE: configured url has no parseable origin"));
    }
    // An empty reference is the base URL itself.
    auto resolved = endpoint.empty() ? configured : configured->join(endpoint);
    if (!resolved) {
        return std::unexpected(McpError::transport("SSE: endpoint event is not a valid URL: " + resolved.error().display()));
    }
    // Compared after resolving, so relative and absolute endpoints pass the same test. The
    // configured headers go out with every POST and must not reach another origin.
    if (resolved->origin() != configured->origin()) {
        return std::unexpected(McpError::transport(
            "SSE endpoint rejected — cross-origin POST target (" + resolved->origin() +
            ") differs from the configured origin (" + configured->origin() +
            "); refusing to forward auth headers off-origin"));
    }
    // An empty function skips this check; the origin check above holds either way.
    if (allowed && !allowed(resolved->text())) {
        return std::unexpected(McpError::transport(
            "SSE endpoint rejected — resolves to a private or internal network address (SSRF guard): " +
            resolved->text()));
    }
    return resolved->text();
}

// What the transport and its reader thread both use. The reader points at it without owning it, so
// it must outlive that thread.
struct SseTransport::State {
    qorva_egress::EgressClient client;
    std::string endpoint_url;
    qorva_egress::Headers headers;
    std::chrono::milliseconds request_timeout;
    std::shared_ptr<Pending> pending = std::make_shared<Pending>();
    std::shared_ptr<ServerNotices> notices = std::make_shared<ServerNotices>();
    // Ends the event stream, from the first GET to the reader's last read; the POSTs run under
    // `in_flight` instead, so shutting down has to cancel both.
    qorva_runtime::CancelToken reader_cancel;
    detail::InFlight in_flight;
    std::thread reader;

    explicit State(qorva_egress::EgressClient c) : client(std::move(c)) {}

    [[nodiscard]] qorva_egress::Request post(std::string body) const {
        qorva_egress::Request request;
        request.method = "POST";
        request.url = endpoint_url;
        request.headers = headers;
        // Appended to this request's own copy of the headers, so the shared set does not grow with
        // each POST.
        request.headers.append("Content-Type", "application/json");
        request.body = std::move(body);
        return request;
    }

    /// Answers the server's request with a POST of its own, or passes its notice on.
    void answer(detail::ServerMessage message) {
        // Runs on the reader's thread: the next event of the stream is not delivered until this
        // POST has returned.
        if (message.reply) {
            auto posted = client.send_streaming(post(std::move(*message.reply)), in_flight.token());
            // A failed answer is only logged; the reader goes on with the stream, and requests
            // waiting on it are unaffected.
            if (!posted) {
                QLOG_WARN(kTarget, "[mcp] answer to a server request failed",
                          {{"method", message.method}, {"error", posted.error().display()}});
            }
        } else if (!message.method.empty()) {
            notices->heard(message.method);
        }
    }
};

// The base is initialised before the member, so `state` is still whole when its notices are read
// and is moved from only afterwards.
SseTransport::SseTransport(std::shared_ptr<State> state)
    : McpTransport(state->notices), m_state(std::move(state)) {}

SseTransport::~SseTransport() {
    // Both cancels come before the join: the reader may be blocked reading the stream or posting
    // an answer, and the join would wait for it.
    m_state->reader_cancel.cancel();
    m_state->in_flight.abort_all();
    if (m_state->reader.joinable()) m_state->reader.join();
}

const std::string& SseTransport::endpoint_url() const { return m_state->endpoint_url; }

// Returns a transport only once the POST target is known and accepted. Each error return comes
// before the thread is started, so there is no reader to stop and dropping the state is enough.
std::expected<std::unique_ptr<SseTransport>, McpError>
SseTransport::connect(const std::string& url, const std::optional<std::map<std::string, std::string>>& headers,
                      const HttpTransportOptions& options) {
    if (!options.allows(url)) {
        return std::unexpected(McpError::transport(
            "SSE MCP url rejected — resolves to a private or internal network address (SSRF guard): " + url));
    }
    auto header_map = build_header_map(headers);
    if (!header_map) return std::unexpected(header_map.error());

    auto client = build_mcp_http_client(std::nullopt, options.guard());
    if (!client) return std::unexpected(client.error());
    auto state = std::make_shared<State>(std::move(*client));
    state->headers = std::move(*header_map);
    state->request_timeout = options.request_timeout;
    // Cancelled by whoever gives the connect up, and by close.
    state->reader_cancel = options.cancel.child();

    qorva_egress::Request get;
    get.method = "GET";
    get.url = url;
    get.headers = state->headers;
    get.headers.append("Accept", "text/event-stream");
    auto stream = state->client.send_streaming(get, state->reader_cancel);
    if (!stream) return std::unexpected(McpError::transport("SSE connection failed: " + stream.error().display()));
    if (!stream->is_success()) {
        return std::unexpected(McpError::transport("SSE connection returned status: " + detail::status_text(stream->status())));
    }

    // The handshake: everything up to the endpoint event is read here; what came after it in
    // the same read goes to the reader.
    qorva_egress::SseDecoder decoder(sse_buffer_cap);
    std::vector<qorva_egress::SseEvent> events;
    std::vector<qorva_egress::SseEvent> after_endpoint;
    bool found = false;
    while (!found) {
        auto chunk = stream->next_chunk(state->reader_cancel);
        // Two layers: an error means the read failed, while an empty chunk means the server ended
        // the stream before naming an endpoint.
        if (!chunk) return std::unexpected(McpError::transport("SSE read error: " + chunk.error().display()));
        if (!*chunk) return std::unexpected(McpError::transport("No endpoint event received from SSE"));
        // The result is looked at only after the events, so an endpoint event decoded from the
        // same chunk that goes over the cap still counts.
        auto fed = decoder.feed(**chunk, events);
        for (std::size_t i = 0; i < events.size(); ++i) {
            // Replies before the endpoint have no waiter.
            if (qorva_base::trim(events[i].event) != "endpoint") continue;
            auto endpoint = resolve_sse_endpoint(url, detail::trimmed_data(events[i]),
                                                 [&options](std::string_view u) { return options.allows(u); });
            // A refused endpoint ends the connect; no later endpoint event is tried.
            if (!endpoint) return std::unexpected(endpoint.error());
            state->endpoint_url = std::move(*endpoint);
            // With the endpoint at index 1 of four events, those at 2 and 3 are kept for the
            // reader and the one at 0 is dropped.
            after_endpoint.assign(std::make_move_iterator(events.begin() + static_cast<std::ptrdiff_t>(i) + 1),
                                  std::make_move_iterator(events.end()));
            found = true;
            break;
        }
        events.clear();
        if (!fed && !found) {
            return std::unexpected(McpError::transport(fmt::format(
                "SSE handshake buffer exceeded {} bytes without an endpoint event — server is misbehaving", sse_buffer_cap)));
        }
    }
    QLOG_DEBUG(kTarget, "[mcp] SSE endpoint received", {{"endpoint", state->endpoint_url}});

    // The reader ends before the state goes (the transport joins it first).
    State* owner = state.get();
    // The decoder moves along with the stream because it may hold the first part of an event whose
    // rest is still to come.
    state->reader = qorva_base::start_thread_or_throw([pending = state->pending, cancel = state->reader_cancel, stream = std::move(*stream),
                                 decoder = std::move(decoder), events = std::move(after_endpoint), owner]() mutable {
        const std::function<void(detail::ServerMessage)> server_message = [owner](detail::ServerMessage message) {
            owner->answer(std::move(message));
        };
        // The events left over from the handshake go first, which keeps the order of the stream.
        for (const auto& event : events) deliver(*pending, event, server_message);
        for (;;) {
            events.clear();
            auto chunk = stream.next_chunk(cancel);
            // The stream ended, failed or was aborted: waiting requests run into their limit.
            if (!chunk || !*chunk) return;
            auto fed = decoder.feed(**chunk, events);
            // Events completed before the cap was passed are still delivered; only then does the
            // reader stop.
            for (const auto& event : events) deliver(*pending, event, server_message);
            if (!fed) return; // over the cap: the stream is dropped
        }
    });
    return std::unique_ptr<SseTransport>(new SseTransport(std::move(state)));
}

std::expected<JsonRpcResponse, McpError> SseTransport::send_request(const JsonRpcRequest& request) {
    // The id is the only link between a POST and its reply on the stream.
    if (!request.id) return std::unexpected(McpError::transport("Request must have an id"));
    const std::uint64_t id = *request.id;
    auto slot = std::make_shared<std::promise<JsonRpcResponse>>();
    auto reply = slot->get_future();
    // Kept as a mark to compare with, not to read through: it still tells this request's slot from
    // another's after `slot` is reset below.
    const void* key = slot.get();
    // In place before the first byte goes out: a reply may overtake the POST's own response.
    m_state->pending->put(id, slot);

    {
        auto posted = m_state->client.send_streaming(m_state->post(write_jsonrpc_request(request)),
                                                     m_state->in_flight.token());
        if (!posted) {
            // Every failing path removes its own entry, or the table would keep a promise nobody
            // waits for.
            m_state->pending->drop(id, key);
            return std::unexpected(McpError::transport("POST request failed: " + posted.error().display()));
        }
        if (!posted->is_success()) {
            m_state->pending->drop(id, key);
            return std::unexpected(McpError::transport("POST returned status: " + detail::status_text(posted->status())));
        }
        // The reply travels on the event stream; this response's body is not read.
    }
    // Only the map holds the slot now: a request that replaces it closes this wait.
    slot.reset();
    // The limit counts from here, after the POST has been answered. A reply may already be in by
    // then, and the wait returns at once.
    if (reply.wait_for(m_state->request_timeout) != std::future_status::ready) {
        // Should the reader have taken the slot just after the limit ran out, this finds nothing
        // and the late reply is discarded.
        m_state->pending->drop(id, key);
        return std::unexpected(McpError::transport("MCP SSE request timed out after " +
                                                   detail::compact_duration(m_state->request_timeout)));
    }
    JsonRpcResponse response;
    try {
        // Throws future_error when the promise was destroyed unfulfilled, as happens to the first
        // of two requests with the same id.
        response = reply.get();
    } catch (const std::future_error&) {
        return std::unexpected(McpError::transport("Response channel closed unexpectedly"));
    }
    // An error the server reports becomes an McpError with its code and message, so a response
    // returned as a value holds no error.
    if (response.error) return std::unexpected(McpError::json_rpc(response.error->code, response.error->message));
    return response;
}

// Puts no slot in the table: JSON-RPC gives a notification no reply, so this returns as soon as
// the POST does.
std::expected<void, McpError> SseTransport::send_notification(const JsonRpcRequest& notification) {
    auto posted = m_state->client.send_streaming(m_state->post(write_jsonrpc_request(notification)),
                                                 m_state->in_flight.token());
    if (!posted) return std::unexpected(McpError::transport("Notification POST failed: " + posted.error().display()));
    return {};
}

std::expected<void, McpError> SseTransport::close() {
    // Does not wait for the reader, which ends by itself on the cancel; the destructor joins it.
    // Repeating both cancels there does no harm.
    m_state->reader_cancel.cancel();
    m_state->in_flight.abort_all();
    return {};
}

} // namespace qorva_mcp
