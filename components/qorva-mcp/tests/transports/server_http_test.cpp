/*
 * Exercises the HTTP transport from the client's side: the tests run serve_sse on a loopback port,
 * send raw request bytes and compare the answer, often byte for byte. HttpServer owns the server
 * and the thread it runs on, and gives out the port and the listener whose connection counts are
 * polled. Small builders compose the exact bytes of requests and expected replies. Executors that
 * hold their calls freeze the server in a known state; a test waits for that state with wait_for,
 * acts on it, and only then lets the calls go on.
 */
#include <qorva_mcp/transports/server_http.hpp>

#include "transports/raw_http.hpp"

#include <qorva_server/listener.hpp>
#include <qorva_testkit/held_connections.hpp>
#include <qorva_tools/framework/registry.hpp>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace qorva_mcp {
namespace {
namespace server_http_test {

using testing::body_of;
using testing::exchange;
using testing::RawConnection;
using testing::status_line;

class AllowAll final : public McpToolPolicy {
public:
    // Lets every tool through, so that a refusal seen in these tests does not come from the tool
    // policy.
    bool is_allowed(std::string_view) const override { return true; }
};

class EchoExecutor final : public McpToolExecutor {
public:
    std::expected<Value, qorva_base::Error> call(std::string_view, Value arguments) const override {
        // The arguments come back under "echo", so a reply shows which request it belongs to:
        // arguments 5 give {"echo":5}.
        return Value{{"echo", std::move(arguments)}};
    }
};

// post() and several request strings below spell this token out instead of using the constant, so
// a change here has to be made there too.
constexpr std::string_view kToken = "test-token";

/// Holds every call until released.
class GateExecutor final : public McpToolExecutor {
public:
    // The count goes up under the lock before the wait, so once waiting() reports a call, that
    // call has entered and stays held until open().
    std::expected<Value, qorva_base::Error> call(std::string_view, Value arguments) const override {
        std::unique_lock lock(m_mutex);
        ++m_waiting;
        m_changed.notify_all();
        m_changed.wait(lock, [&] { return m_open; });
        return Value{{"echo", std::move(arguments)}};
    }
    // The flag is set under the mutex: otherwise a call that had just found it false, but was not
    // asleep yet, could miss the wake-up and wait forever. The gate stays open, so later calls
    // pass straight through.
    void open() {
        std::lock_guard lock(m_mutex);
        m_open = true;
        m_changed.notify_all();
    }
    // Counts the calls that have entered so far. It does not go down when they leave, so it is a
    // level to reach and not a current number.
    [[nodiscard]] std::size_t waiting() const {
        std::lock_guard lock(m_mutex);
        return m_waiting;
    }

private:
    // The synchronisation members are mutable because the executor interface makes call() const,
    // yet each call has to lock, count and wait.
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    mutable std::size_t m_waiting = 0;
    bool m_open = false;
};

/// serve_sse on 127.0.0.1 with a free port, on its own thread.
class HttpServer {
public:
    // Returns once the server is bound or has failed to start. The serving thread hands the
    // listener over through a promise and the constructor blocks on its future, so a test can
    // connect as soon as it has the object.
    explicit HttpServer(HttpLimits limits = {}, std::shared_ptr<McpToolExecutor> executor = nullptr) {
        m_server = McpServer::make({McpToolDef{"Echo", "e", Value::object()}}, std::make_shared<AllowAll>());
        m_server.executor = executor ? std::move(executor) : std::make_shared<EchoExecutor>();
        SseConfig config;
        config.bind = "127.0.0.1:0";
        config.token = std::string(kToken);
        config.limits = limits;
        std::promise<qorva_server::Listener*> bound;
        auto ready = bound.get_future();
        // Runs on the serving thread; set_value is what releases the constructor waiting in
        // ready.get().
        config.on_bound = [&bound](qorva_server::Listener& listener) { bound.set_value(&listener); };
        m_thread = std::thread([this, config, &bound]() mutable {
            auto done = serve_sse(m_server, config);
            if (!done) {
                // If serving fails before the bind, on_bound does not supply the value, and
                // without this nullptr the constructor would wait forever.
                m_error = done.error().display();
                try {
                    bound.set_value(nullptr);
                } catch (const std::future_error&) {
                }
            }
        });
        m_listener = ready.get();
        // After a failed start the port stays 0, which is what a test can check before it
        // connects.
        if (m_listener) m_port = m_listener->port();
    }
    // stop() makes serve_sse return so that the join can finish. The join has to come before the
    // members go, because the thread works on m_server by reference, and destroying a joinable
    // std::thread ends the process. After a failed start there is no listener to stop and the
    // thread is already finishing.
    ~HttpServer() {
        if (m_listener) m_listener->stop();
        m_thread.join();
    }
    [[nodiscard]] std::uint16_t port() const { return m_port; }
    // Needs a successful start: m_listener is null otherwise.
    [[nodiscard]] const qorva_server::Listener& listener() const { return *m_listener; }

private:
    // Handed to serve_sse by reference and used on the serving thread for as long as that runs.
    McpServer m_server;
    std::thread m_thread;
    qorva_server::Listener* m_listener = nullptr;
    std::uint16_t m_port = 0;
    std::string m_error;
};

// Builds a request with an accepted host and bearer. Each line in extra_headers must bring its own
// CRLF, since the text is put in as it is, just before Content-Length. The length is taken from
// the body: post("", "{}") announces 2. Without with_length the header is left out while the body
// is still sent.
std::string post(std::string_view extra_headers, std::string_view body, bool with_length = true) {
    std::string out = "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer test-token\r\n";
    out += extra_headers;
    if (with_length) out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    out += "\r\n";
    out += body;
    return out;
}

// Composes the whole expected answer. The tests compare complete strings, so the order and
// spelling of the headers here are part of what is checked, and a header added by the server makes
// them fail.
std::string reply(int status, std::string_view reason, std::string_view type, std::string_view body) {
    return "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\nContent-Type: " +
           std::string(type) + "\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nCache-Control: no-cache\r\nConnection: close\r\n\r\n" + std::string(body);
}

// A plain-text answer. It also serves for the 202 to a notification, whose body is empty and whose
// Content-Length is therefore 0.
std::string refusal(int status, std::string_view reason, std::string_view body) {
    return reply(status, reason, text_plain, body);
}

// Wraps a JSON reply as one server-sent event. The framing counts towards Content-Length: 21 bytes
// before the JSON and 2 line feeds after it, so {} is announced as 25.
std::string event(std::string_view json) {
    return reply(200, "OK", event_stream, "event: message\ndata: " + std::string(json) + "\n\n");
}

// One server answers all the rows in turn, each through its own exchange, so a row also shows that
// the refusals before it left the server working. Rows use both /mcp and / as the path and get the
// same answers.
TEST(McpHttpTransport, ReplyTable) {
    HttpServer server;
    // Stops here if the server did not start, instead of failing once per row.
    ASSERT_NE(server.port(), 0);
    const std::string base = "Host: 127.0.0.1\r\nAuthorization: Bearer test-token\r\n";
    // The request is sent exactly as written, so malformed heads can be expressed; the reply is
    // the full expected text.
    struct Case {
        std::string request;
        std::string reply;
    };
    // Shared by the rows where the length is negative, empty, followed by other characters, too
    // large for 64 bits (18446744073709551616 is 2^64), or given twice with different values.
    const std::string invalid = refusal(400, "Bad Request", "invalid Content-Length\n");
    const std::string init = R"({"jsonrpc":"2.0","id":1,"method":"initialize"})";
    const std::string init_reply =
        R"({"jsonrpc":"2.0","id":1,"result":{"capabilities":{"tools":{"listChanged":false}},"protocolVersion":"2024-11-05","serverInfo":{"name":"qorva-mcp","version":"0.10.0"}}})";
    // Exactly 12 bytes long, to go with the "+12" row: the parse error at column 12 shows that the
    // sign was accepted and the whole body was read.
    const std::string x12 = R"({"x":123456})";
    // Some rows differ from an accepted request in one detail. Lower-case "post" is refused
    // because method names are case-sensitive, while header names and the word "bearer" match in
    // either case. A space before the colon makes Content-Length count as missing. 1048577 is one
    // byte over 1 MiB and is refused on the announced number alone, as no body follows. An Origin
    // on localhost passes with a foreign port, but "null" does not.
    const Case cases[] = {
        {"GET /mcp HTTP/1.1\r\n" + base + "\r\n", refusal(405, "Method Not Allowed", "only POST is supported\n")},
        {"post /mcp HTTP/1.1\r\n" + base + "Content-Length: 2\r\n\r\n{}",
         refusal(405, "Method Not Allowed", "only POST is supported\n")},
        {post("", init), event(init_reply)},
        {post("", R"({})"),
         event(R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse error: missing field `jsonrpc` at line 1 column 2"}})")},
        {post("", "{}", false), refusal(400, "Bad Request", "missing Content-Length header\n")},
        {"POST / HTTP/1.1\r\n" + base + "Content-Length : 2\r\n\r\n{}",
         refusal(400, "Bad Request", "missing Content-Length header\n")},
        {"POST / HTTP/1.1\r\n" + base + "content-LENGTH: +12\r\n\r\n" + x12,
         event(R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse error: missing field `jsonrpc` at line 1 column 12"}})")},
        {"POST / HTTP/1.1\r\n" + base + "Content-Length: -1\r\n\r\n", invalid},
        {"POST / HTTP/1.1\r\n" + base + "Content-Length:\r\n\r\n", invalid},
        {"POST / HTTP/1.1\r\n" + base + "Content-Length: 1x\r\n\r\n", invalid},
        {"POST / HTTP/1.1\r\n" + base + "Content-Length: 18446744073709551616\r\n\r\n", invalid},
        {"POST / HTTP/1.1\r\n" + base + "Content-Length: 10\r\nContent-Length: abc\r\n\r\n", invalid},
        {"POST / HTTP/1.1\r\n" + base + "Content-Length: abc\r\nContent-Length: 10\r\n\r\n", invalid},
        // Two lengths leave the body's end unknown; the same one twice says one thing.
        {"POST / HTTP/1.1\r\n" + base + "Content-Length: 10\r\nContent-Length: " +
             std::to_string(init.size()) + "\r\n\r\n" + init,
         invalid},
        {"POST / HTTP/1.1\r\n" + base + "Content-Length: " + std::to_string(init.size()) + "\r\nContent-Length: " +
             std::to_string(init.size()) + "\r\n\r\n" + init,
         event(init_reply)},
        {"POST / HTTP/1.1\r\n" + base + "X-Note: a\r\n Content-Length: 2\r\nContent-Length: " +
             std::to_string(init.size()) + "\r\n\r\n" + init,
         refusal(400, "Bad Request", "folded header line\n")},
        {"POST / HTTP/1.1\r\n" + base + "X-Note: a\r\n\tb\r\nContent-Length: " + std::to_string(init.size()) +
             "\r\n\r\n" + init,
         refusal(400, "Bad Request", "folded header line\n")},
        {"POST / HTTP/1.1\r\n" + base + "Content-Length: 0\r\n\r\n", refusal(400, "Bad Request", "zero Content-Length\n")},
        {"POST / HTTP/1.1\r\n" + base + "Content-Length: 1048577\r\n\r\n",
         refusal(413, "Payload Too Large", "body exceeds 1 MiB cap\n")},
        {post("", init) + "GARBAGE AFTER THE BODY", event(init_reply)},
        {post("", R"({"jsonrpc":"2.0","method":"notifications/initialized"})"), refusal(202, "Accepted", "")},
        {"POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2\r\n\r\n{}",
         refusal(401, "Unauthorized", "missing or invalid bearer token\n")},
        {"POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer wrong-token\r\nContent-Length: 2\r\n\r\n{}",
         refusal(401, "Unauthorized", "missing or invalid bearer token\n")},
        {"POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Basic dGVzdC10b2tlbg==\r\nContent-Length: 2\r\n\r\n{}",
         refusal(401, "Unauthorized", "missing or invalid bearer token\n")},
        {"POST / HTTP/1.1\r\nHost: evil.example\r\nAuthorization: Bearer test-token\r\nContent-Length: 2\r\n\r\n{}",
         refusal(403, "Forbidden", "host or origin not allowed\n")},
        {"POST / HTTP/1.1\r\nAuthorization: Bearer test-token\r\nContent-Length: 2\r\n\r\n{}",
         refusal(403, "Forbidden", "host or origin not allowed\n")},
        {post("Origin: http://evil.example\r\n", "{}"), refusal(403, "Forbidden", "host or origin not allowed\n")},
        {post("Origin: null\r\n", "{}"), refusal(403, "Forbidden", "host or origin not allowed\n")},
        {post("Origin: http://localhost:5173\r\n", init), event(init_reply)},
        {"POST / HTTP/1.1\r\nHost: [::1]:9876\r\nAuthorization: bearer  test-token \r\nContent-Length: " +
             std::to_string(init.size()) + "\r\n\r\n" + init,
         event(init_reply)},
    };
    // The request is printed on a mismatch, since the rows have no names.
    for (const auto& c : cases) EXPECT_EQ(exchange(server.port(), c.request), c.reply) << c.request;
}

// Takes the largest body the cap allows, the counterpart of the 1048577 row in ReplyTable, and
// checks the framing of a large reply.
TEST(McpHttpTransport, FullSizeBodyIsReadAndEventLengthCountsTheFraming) {
    HttpServer server;
    std::string body = R"({"jsonrpc":"2.0","id":9,"method":"tools/call","params":{"name":"Echo","arguments":{"pad":")";
    const std::string tail = R"("}}})";
    // Pads the message to exactly 1 MiB: 90 bytes stand before the padding and 4 after it, which
    // leaves 1048576 - 94 = 1048482 letters.
    body += std::string((1u << 20) - body.size() - tail.size(), 'a');
    body += tail;
    ASSERT_EQ(body.size(), 1u << 20);
    const std::string got = exchange(server.port(), post("", body));
    ASSERT_EQ(status_line(got), "HTTP/1.1 200 OK");
    const std::string event_body = body_of(got);
    // The announced length must equal the bytes really received after the head, framing included.
    EXPECT_NE(got.find("Content-Length: " + std::to_string(event_body.size()) + "\r\n"), std::string::npos);
    // 21 is the length of "event: message\ndata: ", and the search for a line feed below starts
    // from the same offset.
    EXPECT_EQ(event_body.substr(0, 21), "event: message\ndata: ");
    EXPECT_EQ(event_body.substr(event_body.size() - 2), "\n\n");
    // The first line feed after the prefix has to be the first of the two closing ones. One inside
    // the JSON would split the data field and break the event.
    EXPECT_EQ(event_body.find('\n', 21), event_body.size() - 2); // one data line
}

// Tries the head limits in three ways: a long request line, one long header and too many headers.
// The first request carries neither host nor bearer and still gets 431, so size is judged before
// those are.
TEST(McpHttpTransport, HeadLimits) {
    HttpServer server;
    const std::string too_large = refusal(431, "Request Header Fields Too Large", "request header too large\n");
    EXPECT_EQ(exchange(server.port(), "POST /" + std::string(9000, 'a') + " HTTP/1.1\r\n\r\n"), too_large);
    EXPECT_EQ(exchange(server.port(), post("X-Long: " + std::string(9000, 'b') + "\r\n", "{}")), too_large);
    std::string many;
    // With Host, Authorization and Content-Length from post() this makes 104 header lines, each of
    // them short, so that the number is what is refused.
    for (int i = 0; i < 101; ++i) many += "X-" + std::to_string(i) + ": v\r\n";
    EXPECT_EQ(exchange(server.port(), post(many, "{}")), too_large);
    std::string enough;
    // 96 and the three from post() make 99 header lines, which are accepted.
    for (int i = 0; i < 96; ++i) enough += "X-" + std::to_string(i) + ": v\r\n";
    EXPECT_EQ(status_line(exchange(server.port(), post(enough, "{}"))), "HTTP/1.1 200 OK");
}

// Covers requests that stop early. The short deadline keeps the cases that have to wait for it
// quick.
TEST(McpHttpTransport, IncompleteRequests) {
    HttpLimits limits;
    limits.request_deadline = std::chrono::milliseconds(300);
    HttpServer server(limits);
    {   // a head that never ends: closed at the deadline, nothing sent
        RawConnection conn(server.port());
        conn.send("POST / HTTP/1.1\r\nHost: 127.0.0.1\r\n");
        EXPECT_EQ(conn.read_all(), "");
    }
    {   // a body shorter than announced: refused at the deadline
        RawConnection conn(server.port());
        // 17 is the length of "Content-Length: 2". The head now announces 50 bytes while 2 are
        // sent, so the server waits for 48 that do not come. Both post() calls build the same
        // string, so the position found in one fits the other.
        conn.send(post("", "{}").replace(post("", "{}").find("Content-Length: 2"), 17, "Content-Length: 50"));
        EXPECT_EQ(conn.read_all(), refusal(408, "Request Timeout", "request body not received in time\n"));
    }
    {   // the peer ends its side before the body is complete
        RawConnection conn(server.port());
        std::string request = post("", "{}");
        // Announces 9 bytes and sends 2. The end of input shows that the rest will not come, and
        // the connection closes with no reply, unlike the 408 that a silent client gets.
        request.replace(request.find("Content-Length: 2"), 17, "Content-Length: 9");
        conn.send(request);
        conn.shutdown_write();
        EXPECT_EQ(conn.read_all(), "");
    }
    {   // nothing at all
        RawConnection conn(server.port());
        conn.shutdown_write();
        EXPECT_EQ(conn.read_all(), "");
    }
}

// A refusal has to reach a client that is still sending. Both refusals are tried: the one for the
// method and the one for the announced length.
TEST(McpHttpTransport, RefusalSurvivesUnreadRequestBytes) {
    HttpServer server;
    // The server answers 405 after the request line while a large body is still on its way;
    // without the lingering close the kernel would reset the connection and drop the reply.
    RawConnection conn(server.port());
    // The sending has a thread of its own but is joined before the first read, so the server has
    // to take in all 1500000 bytes without the client reading anything.
    std::thread sender([&] {
        conn.send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1500000\r\n\r\n");
        conn.send(std::string(1500000, 'x'));
        conn.shutdown_write();
    });
    sender.join(); // read only once everything was sent: a reset would have destroyed the reply
    const std::string got = conn.read_all();
    EXPECT_EQ(got, refusal(405, "Method Not Allowed", "only POST is supported\n"));
    EXPECT_FALSE(conn.was_reset());

    // The same for a refusal that depends on the headers: 1200000 is above the 1048576 allowed, so
    // the answer is due before the body has arrived.
    RawConnection big(server.port());
    std::thread big_sender([&] {
        big.send(post("", std::string(1200000, 'y')));
        big.shutdown_write();
    });
    big_sender.join();
    const std::string too_big = big.read_all();
    EXPECT_EQ(too_big, refusal(413, "Payload Too Large", "body exceeds 1 MiB cap\n"));
}

/// Waits (up to a minute) until `of` counts at least `count`.
bool wait_for(const std::function<std::size_t()>& of, std::size_t count) {
    // The minute only bounds a failing run; a count that is already reached returns at once. A
    // yes-or-no condition can be passed as 0 or 1 with a count of 1.
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (of() < count) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// The id tells the replies apart, while the argument is always 1, so the echoing executors answer
// {"echo":1}.
std::string tools_call(int id) {
    return post("", R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
                        R"(,"method":"tools/call","params":{"name":"Echo","arguments":1}})");
}

// Fills the default limit of 64 connections with calls that cannot finish, so the refusal of one
// more does not depend on timing.
TEST(McpHttpTransport, ConnectionCap) {
    auto gate = std::make_shared<GateExecutor>();
    HttpServer server({}, gate);
    // Sixty-four calls being answered hold every slot.
    std::vector<std::thread> calls;
    // Sized before the threads start: each thread writes its own element, so no lock is needed and
    // nothing moves the strings meanwhile.
    std::vector<std::string> replies(64);
    for (int i = 0; i < 64; ++i) calls.emplace_back([&, i] { replies[static_cast<std::size_t>(i)] = exchange(server.port(), tools_call(i)); });
    // Connecting is not enough. Only when all 64 calls are inside the executor is each slot known
    // to be taken.
    ASSERT_TRUE(wait_for([&] { return gate->waiting(); }, 64));
    // With a free slot this body would get a 200 with a parse error, as in ReplyTable, so the 503
    // can only come from the cap.
    EXPECT_EQ(exchange(server.port(), post("", "{}")),
              refusal(503, "Service Unavailable", "too many connections\n"));
    gate->open();
    for (auto& t : calls) t.join();
    for (const auto& r : replies) EXPECT_EQ(status_line(r), "HTTP/1.1 200 OK");
    // Freed slots serve again.
    std::string got;
    // A client can have its whole reply before the server has given the slot back, so an early
    // attempt may still meet the 503. Fifty tries with 20 ms between them allow about a second.
    for (int attempt = 0; attempt < 50; ++attempt) {
        got = exchange(server.port(), post("", R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})"));
        if (status_line(got) == "HTTP/1.1 200 OK") break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(status_line(got), "HTTP/1.1 200 OK");
}

// A connection whose body is still to come counts as idle, not as one of the max_connections. The
// limits are small and differ, 2 and 3, so that the two counts cannot be confused.
TEST(McpHttpTransport, SlowBodiesTakeNoSlotAndTheOneWaitingLongestMakesRoom) {
    HttpLimits limits;
    limits.max_connections = 2;
    limits.max_idle = 3;
    HttpServer server(limits);
    // Five whole heads with the bearer whose bodies stay out, one after the other: past three,
    // the one waiting longest is closed.
    std::vector<std::unique_ptr<qorva_testkit::HeldConnections>> held;
    // Opened one at a time, each settled before the next, because the test depends on which one
    // has waited longest.
    for (std::size_t i = 0; i < 5; ++i) {
        held.push_back(std::make_unique<qorva_testkit::HeldConnections>(server.port(), 1, [](std::size_t) {
            return std::string("POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer test-token\r\n"
                               "Content-Length: 50\r\n\r\n{");
        }));
        ASSERT_EQ(held.back()->opened(), 1u);
        if (i < 3) {
            ASSERT_TRUE(wait_for([&] { return server.listener().idle_connections(); }, i + 1));
        } else {
            // The fourth connection (i = 3) pushes out held[0] and the fifth (i = 4) pushes out
            // held[1], which leaves held[2] to held[4].
            ASSERT_TRUE(held[i - 3]->wait_all_closed(std::chrono::seconds(30))) << i;
        }
    }
    // The newer three must be untouched: the server is to close the oldest and not just any of
    // them.
    for (std::size_t i = 2; i < 5; ++i) EXPECT_EQ(held[i]->closed_by_server(), 0u) << i;
    EXPECT_EQ(server.listener().idle_connections(), 3u);
    // They hold none of the two slots: a normal request is answered.
    const std::string tools_list = post("", R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})");
    EXPECT_EQ(status_line(exchange(server.port(), tools_list)), "HTTP/1.1 200 OK");
    EXPECT_EQ(status_line(exchange(server.port(), tools_call(2))), "HTTP/1.1 200 OK");
}

TEST(McpHttpTransport, AThousandUnfinishedHeadsHoldNoThreadNorSlotAndCloseAtTheDeadline) {
    // The server runs inside this process, so its thousand sockets count against the process's
    // descriptor limit, besides those on the client side. A system that allows too few skips the
    // test instead of failing it.
    if (qorva_testkit::raise_descriptor_limit(8192) < 4200) GTEST_SKIP() << "too few descriptors allowed";
    HttpLimits limits;
    // Long enough for all thousand to be open together; with a short deadline the first would be
    // closed before the last had connected, and the count below would not be reached.
    limits.request_deadline = std::chrono::milliseconds(5000);
    HttpServer server(limits);
    const std::string tools_list = post("", R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})");
    // One full request goes first, so that threads started for serving it are already in the count
    // taken next.
    ASSERT_EQ(status_line(exchange(server.port(), tools_list)), "HTTP/1.1 200 OK");
    const std::size_t idle_threads = qorva_testkit::thread_count();

    // Far more than the 64 slots, each stopped somewhere in its head.
    const std::string unfinished[] = {"", "POST /mcp HTTP/1.1\r\n", "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthoriz"};
    qorva_testkit::HeldConnections held(server.port(), 1000,
                                        [&](std::size_t i) { return unfinished[i % std::size(unfinished)]; });
    ASSERT_EQ(held.opened(), 1000u);
    ASSERT_TRUE(wait_for([&] { return server.listener().waiting_connections(); }, 1000));
    // A thread per connection would add about a thousand. The margin of 3 leaves room for a few
    // helpers.
    EXPECT_LE(qorva_testkit::thread_count(), idle_threads + 3);
    EXPECT_EQ(server.listener().active_connections(), 0u);

    // A complete request still gets its answer while the thousand are waiting.
    EXPECT_EQ(status_line(exchange(server.port(), tools_list)), "HTTP/1.1 200 OK");
    EXPECT_TRUE(held.wait_all_closed(std::chrono::minutes(2))) << held.closed_by_server();
    EXPECT_EQ(server.listener().waiting_connections(), 0u);
}

// Sixteen calls at once against one server and one executor. The number i is both the id and the
// argument, so a mixed-up reply shows in either place.
TEST(McpHttpTransport, ConcurrentCallsShareTheServer) {
    HttpServer server;
    std::vector<std::thread> threads;
    std::vector<std::string> replies(16);
    for (std::size_t i = 0; i < replies.size(); ++i) {
        threads.emplace_back([&, i] {
            replies[i] = exchange(server.port(),
                                  post("", R"({"jsonrpc":"2.0","id":)" + std::to_string(i) +
                                               R"(,"method":"tools/call","params":{"name":"Echo","arguments":)" +
                                               std::to_string(i) + "}}"));
        });
    }
    for (auto& t : threads) t.join();
    for (std::size_t i = 0; i < replies.size(); ++i) {
        EXPECT_EQ(replies[i], event(R"({"jsonrpc":"2.0","id":)" + std::to_string(i) + R"(,"result":{"echo":)" +
                                    std::to_string(i) + "}}"));
    }
}


/// Waits in every call until the call's client goes away; counts both.
class CancelWatcher final : public McpToolExecutor {
public:
    // A call made without a token gets CancelToken::never(), so the test depends on the transport
    // using the overload below with the token of the connection.
    std::expected<Value, qorva_base::Error> call(std::string_view tool, Value arguments) const override {
        return call(tool, std::move(arguments), qorva_runtime::CancelToken::never());
    }
    std::expected<Value, qorva_base::Error> call(std::string_view, Value, const qorva_runtime::CancelToken& cancel) const override {
        // Counted before the wait and again after it: the test can tell that a call is running
        // before it drops the client, and that the drop is what ended it.
        ++started;
        cancel.wait();
        ++cancelled;
        return Value::object();
    }
    mutable std::atomic<std::size_t> started{0};
    mutable std::atomic<std::size_t> cancelled{0};
};

// With a single place, each round can only run if the round before gave its place back.
TEST(McpHttpTransport, AClientThatGoesAwayCancelsItsCallAndGivesItsPlaceBack) {
    auto watcher = std::make_shared<CancelWatcher>();
    HttpLimits limits;
    limits.max_connections = 1;
    HttpServer server(limits, watcher);
    // The watcher's counters add up over the rounds, so round n waits for them to reach n.
    for (std::size_t round = 1; round <= 3; ++round) {
        {
            RawConnection conn(server.port());
            // The call has to be running before the connection is closed; otherwise the test would
            // show a dropped request and not a cancelled call.
            ASSERT_TRUE(conn.send(tools_call(static_cast<int>(round))));
            ASSERT_TRUE(wait_for([&] { return watcher->started.load(); }, round));
        } // the client gives up
        ASSERT_TRUE(wait_for([&] { return watcher->cancelled.load(); }, round));
        // The call's end comes before its connection's place is given back: the next round's
        // client waits for that, or on a busy machine it would meet the place still taken.
        ASSERT_TRUE(wait_for([&] { return std::size_t{server.listener().active_connections() == 0}; }, 1));
    }
    // The one place is free again, and an id past 64 bits comes back as it was sent.
    const std::string ping = R"({"jsonrpc":"2.0","id":18446744073709551617,"method":"ping"})";
    std::string got;
    for (int attempt = 0; attempt < 50; ++attempt) {
        got = exchange(server.port(), post("", ping));
        if (status_line(got) == "HTTP/1.1 200 OK") break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(got, event(R"({"jsonrpc":"2.0","id":18446744073709551617,"result":{}})"));
    // A batch is refused inside the protocol: the HTTP status is still 200, and the id is null
    // because the array has no single id.
    EXPECT_EQ(exchange(server.port(), post("", R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])")),
              event(R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"invalid request: batches are not supported; send one JSON-RPC request per message"}})"));
}

/// Holds every call until released or cancelled; counts the calls cancelled.
class GateOrCancel final : public McpToolExecutor {
public:
    std::expected<Value, qorva_base::Error> call(std::string_view tool, Value arguments) const override {
        return call(tool, std::move(arguments), qorva_runtime::CancelToken::never());
    }
    std::expected<Value, qorva_base::Error> call(std::string_view, Value arguments,
                                                 const qorva_runtime::CancelToken& cancel) const override {
        ++started;
        // The gate is looked at before the token in each pass, so a call that is both released and
        // cancelled still gives its answer. The short sleep replaces a condition variable, which
        // the cancellation would not signal.
        while (!open.load()) {
            if (cancel.is_cancelled()) {
                ++cancelled;
                return Value::object();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return Value{{"echo", std::move(arguments)}};
    }
    mutable std::atomic<std::size_t> started{0};
    mutable std::atomic<std::size_t> cancelled{0};
    std::atomic<bool> open{false};
};

// A client that shuts down its sending side looks at first like one that has left. The test keeps
// the two apart: here the call must run on and its answer must arrive on the same connection.
TEST(McpHttpTransport, AClientThatOnlyEndsItsSideStillGetsItsAnswer) {
    auto tool = std::make_shared<GateOrCancel>();
    HttpServer server({}, tool);
    RawConnection conn(server.port());
    ASSERT_TRUE(conn.send(tools_call(7)));
    // The half-close must meet a running call, so the test waits until the executor has it.
    ASSERT_TRUE(wait_for([&] { return tool->started.load(); }, 1));
    conn.shutdown_write();
    // The server answers the end of input with an interim answer, which tells it whether the
    // client closed outright; once that is in, the call has outlived the half-close.
    const std::string probe = "HTTP/1.1 100 Continue\r\n\r\n";
    std::string got;
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    // The interim answer may arrive in pieces, so short reads are joined until its 25 bytes are
    // there or the minute is over.
    while (got.size() < probe.size() && std::chrono::steady_clock::now() < until)
        got += conn.read_all(std::chrono::milliseconds(100));
    ASSERT_EQ(got, probe);
    // Released only after the interim answer, so the call was certainly still held when the server
    // dealt with the half-close.
    tool->open = true;
    got += conn.read_all();
    EXPECT_EQ(got, probe + event(R"({"jsonrpc":"2.0","id":7,"result":{"echo":1}})"));
    EXPECT_EQ(tool->cancelled.load(), 0u);
}

} // namespace server_http_test
} // namespace
} // namespace qorva_mcp
