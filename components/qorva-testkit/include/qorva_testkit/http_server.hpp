#pragma once
// A scripted HTTP/1.1 server on 127.0.0.1 for tests of HTTP clients.
//
// The server binds a free port, serves from its own threads (one per connection) from the moment
// it is constructed, and stops and joins them in its destructor. It answers each request with the
// next scripted response, or with the handler when the script is empty, and records every request
// so that a test can assert on what the client sent:
//
//     qorva_testkit::LoopbackServer server;
//     server.enqueue(qorva_testkit::Response::json(200, R"({"ok":true})"));
//     server.enqueue(qorva_testkit::Response::sse({
//         {qorva_testkit::sse_event("message_start", R"({"type":"message_start"})")},
//         {qorva_testkit::sse_event("message_stop", "{}"), std::chrono::milliseconds(20)},
//     }));
//     client.set_base_url(server.url());                         // "http://127.0.0.1:41234"
//     ... run the code under test ...
//     ASSERT_TRUE(server.wait_for_requests(2, std::chrono::seconds(5)));
//     EXPECT_EQ(server.requests()[0].target, "/v1/messages");
//
// Bodies are sent whole under Content-Length, or in chunks (each after an optional delay) with
// `Transfer-Encoding: chunked`, or raw until the connection closes (`Connection: close`), the way
// SSE and NDJSON endpoints often stream. Faults: cut the stream after N chunks, stall after N
// chunks, never answer, answer late, or send verbatim bytes for malformed replies. A Gate holds a
// chunk or a response back until the test opens it, so a test can read a stream step by step
// without guessing at delays. Every wait of the server ends promptly when the server stops, so a
// test of a hanging reply cannot hang itself. Checks (add_check; at a vendor's chat path also its
// rules for tools, vendor_rules.hpp, a breach answered with its own 400) collect violations.
//
// There is no TLS: tests of HTTPS clients point their base URL at this server over plain HTTP.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <iosfwd>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qorva_testkit {

/// An ordered list of header fields; names are compared without regard to ASCII case.
class Headers {
public:
    Headers() = default;
    Headers(std::initializer_list<std::pair<std::string, std::string>> fields);

    /// Appends a field (a repeated name is kept as a second field, as on the wire).
    void add(std::string name, std::string value);
    /// Replaces every field of that name by one field with this value (appends when absent).
    void set(std::string name, std::string value);
    /// The value of the first field of that name; nullopt when absent.
    [[nodiscard]] std::optional<std::string> get(std::string_view name) const;
    /// The values of every field of that name, in order; empty when absent.
    [[nodiscard]] std::vector<std::string> get_all(std::string_view name) const;
    [[nodiscard]] bool contains(std::string_view name) const;
    [[nodiscard]] const std::vector<std::pair<std::string, std::string>>& fields() const {
        return m_fields;
    }
    [[nodiscard]] bool empty() const { return m_fields.empty(); }

    friend bool operator==(const Headers&, const Headers&) = default;

private:
    std::vector<std::pair<std::string, std::string>> m_fields;
};

/// One request as the server read it, body decoded (Content-Length or chunked).
struct Request {
    std::string method;         // "POST"
    std::string target;         // path and query as sent: "/v1/messages?beta=true"
    std::string version;        // "HTTP/1.1"
    Headers headers;            // in arrival order, names as sent
    std::string body;           // decoded body bytes
    std::size_t connection = 0; // 1 for the first connection accepted, 2 for the next, ...

    /// The target up to '?': "/v1/messages".
    [[nodiscard]] std::string path() const;
    /// The target after '?', without it; empty when there is none.
    [[nodiscard]] std::string query() const;
    /// Shorthand for headers.get(name).
    [[nodiscard]] std::optional<std::string> header(std::string_view name) const;
    /// The body parsed as JSON; a discarded value (is_discarded()) when it is not JSON.
    [[nodiscard]] nlohmann::json json_body() const;

    friend bool operator==(const Request&, const Request&) = default;
};

/// Readable forms for test failure messages.
std::ostream& operator<<(std::ostream& out, const Headers& headers);
std::ostream& operator<<(std::ostream& out, const Request& request);

/// A switch a test flips to let the server go on: a chunk or response that names a gate is not
/// sent before the gate opens (or the server stops). Lets a test read a stream step by step
/// without guessing at delays. Opening is for good; any thread may open it.
class Gate {
public:
    Gate();
    ~Gate();
    Gate(const Gate&) = delete;
    Gate& operator=(const Gate&) = delete;

    void open();
    [[nodiscard]] bool is_open() const;
    /// A descriptor that polls readable once the gate is open.
    [[nodiscard]] int fd() const { return m_fd; }

private:
    int m_fd;
};

/// A new closed gate, to share between the script and the test.
[[nodiscard]] std::shared_ptr<Gate> make_gate();

/// A piece of a response body, written after waiting `delay` and then for `gate` to open.
struct Chunk {
    std::string data;
    std::chrono::milliseconds delay{0};
    std::shared_ptr<Gate> gate{};
};

/// How the body goes on the wire.
enum class Framing {
    ContentLength, // Content-Length of all chunks together; the chunks are written back to back
    Chunked,       // Transfer-Encoding: chunked, one wire chunk per non-empty Chunk
    UntilClose,    // Connection: close; the chunks raw, then the server closes the connection
    Verbatim,      // no status line or headers are generated: the chunks are the whole reply,
                   // then the server closes the connection (for malformed replies)
};

/// What goes wrong on purpose.
enum class Fault {
    None,
    NoAnswer, // read the request, send nothing, hold the connection until the client closes it
              // or the server stops
    Cut,      // send the status line, headers and the first `fault_after_chunks` chunks, then
              // close the connection without finishing the body
    Stall,    // like Cut, but hold the connection open and silent instead of closing it
};

/// A scripted response. Build one with the factories and refine it with the with_* modifiers:
///     Response::text(200, "hello").with_header("X-Request-Id", "r1").with_delay(50ms)
struct Response {
    int status = 200;
    std::string reason; // empty: the usual phrase for `status` ("OK", "Not Found", ...)
    Headers headers;    // sent in order; Content-Length, Transfer-Encoding and Connection are
                        // added for the framing unless given here (a given one is sent as is)
    std::vector<Chunk> chunks;
    Framing framing = Framing::ContentLength;
    std::chrono::milliseconds delay{0}; // before the status line
    std::shared_ptr<Gate> gate{};       // before the status line, after `delay`
    Fault fault = Fault::None;
    std::size_t fault_after_chunks = 0; // for Cut and Stall

    /// `status` with no headers of its own and an empty body (Content-Length: 0; none at all
    /// for 1xx, 204 and 304).
    [[nodiscard]] static Response status_only(int status);
    /// `status` with `body` whole, Content-Type `content_type`.
    [[nodiscard]] static Response text(int status, std::string body,
                                       std::string content_type = "text/plain; charset=utf-8");
    /// `status` with a JSON text whole, Content-Type application/json.
    [[nodiscard]] static Response json(int status, std::string body);
    /// `status` with a JSON value written compactly, Content-Type application/json.
    [[nodiscard]] static Response json_value(int status, const nlohmann::json& value);
    /// `status` with `chunks` streamed under `framing`, Content-Type `content_type`.
    [[nodiscard]] static Response stream(int status, std::string content_type,
                                         std::vector<Chunk> chunks,
                                         Framing framing = Framing::Chunked);
    /// 200 with Content-Type text/event-stream and Cache-Control no-cache; each chunk is usually
    /// one or more frames from sse_event / sse_data.
    [[nodiscard]] static Response sse(std::vector<Chunk> chunks,
                                      Framing framing = Framing::Chunked);
    /// 200 with Content-Type application/x-ndjson; each chunk is usually one ndjson_line.
    [[nodiscard]] static Response ndjson(std::vector<Chunk> chunks,
                                         Framing framing = Framing::Chunked);
    /// Nothing is ever sent back (Fault::NoAnswer).
    [[nodiscard]] static Response no_answer();
    /// Exactly these bytes, then the connection closes (Framing::Verbatim).
    [[nodiscard]] static Response verbatim(std::vector<Chunk> chunks);

    Response& with_header(std::string name, std::string value) &;
    Response&& with_header(std::string name, std::string value) &&;
    Response& with_reason(std::string reason) &;
    Response&& with_reason(std::string reason) &&;
    Response& with_delay(std::chrono::milliseconds delay) &;
    Response&& with_delay(std::chrono::milliseconds delay) &&;
    Response& with_gate(std::shared_ptr<Gate> gate) &;
    Response&& with_gate(std::shared_ptr<Gate> gate) &&;
    /// Fault::Cut after `chunks_sent` chunks.
    Response& cut_after(std::size_t chunks_sent) &;
    Response&& cut_after(std::size_t chunks_sent) &&;
    /// Fault::Stall after `chunks_sent` chunks.
    Response& stall_after(std::size_t chunks_sent) &;
    Response&& stall_after(std::size_t chunks_sent) &&;

    /// All chunks' data joined.
    [[nodiscard]] std::string body() const;
};

/// Looks at a recorded request and returns what is wrong with it (empty: nothing). Vendor
/// builders use checks to hold the client to its protocol's rules, e.g. "every tool result
/// follows its tool call".
using RequestCheck = std::function<std::vector<std::string>(const Request&)>;

/// Computes the answer to a request. Called on the connection's thread, possibly on several
/// threads at once: it must be thread-safe.
using Handler = std::function<Response(const Request&)>;

/// One server-sent-event frame: "event: NAME\ndata: LINE\n...\n\n"; every line of `data`
/// (split at '\n') becomes its own "data: " line.
[[nodiscard]] std::string sse_event(std::string_view name, std::string_view data);
/// A frame without an event name: "data: LINE\n...\n\n".
[[nodiscard]] std::string sse_data(std::string_view data);
/// A comment frame, which readers ignore (keep-alive pings): ": TEXT\n\n".
[[nodiscard]] std::string sse_comment(std::string_view text);
/// One NDJSON line: the value written compactly, then "\n".
[[nodiscard]] std::string ndjson_line(const nlohmann::json& value);

/// The usual reason phrase of an HTTP status ("OK" for 200); "Unknown" for others.
[[nodiscard]] std::string_view reason_phrase(int status);

/// A port on 127.0.0.1 that nothing listens on at the moment (bound once and let go), for a
/// refused connection or a server child told which port to take.
[[nodiscard]] std::uint16_t unused_loopback_port();

class LoopbackServer {
public:
    /// Binds 127.0.0.1 on a free port and starts serving. Throws std::system_error when no
    /// socket can be bound (the test then fails with that message).
    LoopbackServer();
    /// As above, with a handler that answers whenever the script is empty.
    explicit LoopbackServer(Handler handler);
    /// Stops: closes the listener and every connection, ends every wait, joins every thread.
    ~LoopbackServer();

    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    /// "http://127.0.0.1:<port>", without a trailing slash.
    [[nodiscard]] std::string url() const;
    /// url() followed by `path` ("/v1/messages").
    [[nodiscard]] std::string url(std::string_view path) const;
    [[nodiscard]] std::uint16_t port() const;

    /// Appends a response to the script; requests take scripted responses in arrival order.
    void enqueue(Response response);
    /// Sets the handler used when the script is empty (replacing any earlier one). Without a
    /// script entry or handler the server answers 500 "no scripted response for METHOD TARGET".
    void set_handler(Handler handler);
    /// Scripted responses not taken yet.
    [[nodiscard]] std::size_t pending_responses() const;

    /// Every request read so far, in the order they were completely read.
    [[nodiscard]] std::vector<Request> requests() const;
    [[nodiscard]] std::size_t request_count() const;
    /// The latest request; nullopt when none arrived yet.
    [[nodiscard]] std::optional<Request> last_request() const;
    /// Blocks until at least `count` requests have been recorded; false when `timeout` passes
    /// first or the server stops.
    [[nodiscard]] bool wait_for_requests(std::size_t count,
                                         std::chrono::milliseconds timeout) const;
    /// Connections accepted so far.
    [[nodiscard]] std::size_t connection_count() const;

    /// Runs `check` on every request recorded from now on (before it is answered).
    void add_check(RequestCheck check);
    /// Every problem found, in order, as "METHOD TARGET: problem" (a vendor's: "…: <family>: …").
    [[nodiscard]] std::vector<std::string> violations() const;

    /// Stops now, as the destructor does; later calls do nothing.
    void stop();

private:
    struct State;
    std::unique_ptr<State> m_state;
};

} // namespace qorva_testkit
