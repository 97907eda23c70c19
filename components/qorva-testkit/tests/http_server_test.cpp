/*
 * Checks the exact bytes LoopbackServer sends and the requests it records, using a client that
 * writes raw text to the socket. Most tests enqueue scripted responses, send a request, compare
 * the reply byte for byte and then look at the recorded requests. Gates and wait_for_requests fix
 * the order of events between client and server without sleeping. Later tests cover stopping the
 * server during unfinished answers, parallel clients, handlers, request checks and the text
 * helpers.
 */
#include "raw_client.hpp"

#include <future>
#include <gtest/gtest.h>
#include <memory>
#include <nlohmann/json.hpp>
#include <qorva_testkit/http_server.hpp>
#include <stdexcept>
#include <thread>
#include <vector>

namespace qorva_testkit {
namespace {

using namespace std::chrono_literals;
using testing::RawClient;
using testing::safety_limit;

// Sent after a scripted exchange to prove that the connection still works and that no stray bytes
// were left in front of the next answer.
constexpr std::string_view get_again = "GET /again HTTP/1.1\r\nHost: t\r\n\r\n";
// The answer to get_again when neither script nor handler has one.
constexpr std::string_view no_script_again =
    "HTTP/1.1 500 Internal Server Error\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Content-Length: 35\r\n\r\nno scripted response for GET /again";

TEST(LoopbackServer, UrlNamesTheBoundLoopbackPort) {
    LoopbackServer server;
    // The port is chosen when the server is created, so tests read it from the server and can run
    // side by side.
    EXPECT_NE(server.port(), 0);
    EXPECT_EQ(server.url(), "http://127.0.0.1:" + std::to_string(server.port()));
    EXPECT_EQ(server.last_request(), std::nullopt);
    // With no request at all, the wait must end at its limit and report false.
    EXPECT_FALSE(server.wait_for_requests(1, 1ms));
}

TEST(LoopbackServer, AnswersWithWholeBodyAndRecordsTheRequest) {
    LoopbackServer server;
    server.enqueue(Response::text(200, "hello").with_header("X-Test", "1"));
    RawClient client(server.port());
    // The odd spacing around "Value" is deliberate: the recorded value must be trimmed while the
    // name keeps its spelling.
    client.send("GET /hello?x=1&y=2 HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Mixed-Case:  Value \r\n\r\n");

    EXPECT_EQ(client.read_response(),
              "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nX-Test: 1\r\n"
              "Content-Length: 5\r\n\r\nhello");
    // Waits for the record itself before reading it, so the test does not depend on when the
    // server stores it.
    ASSERT_TRUE(server.wait_for_requests(1, safety_limit));
    Request expected{.method = "GET",
                     .target = "/hello?x=1&y=2",
                     .version = "HTTP/1.1",
                     .headers = {{"Host", "127.0.0.1"}, {"X-Mixed-Case", "Value"}},
                     .body = "",
                     .connection = 1};
    EXPECT_EQ(server.requests(), std::vector<Request>{expected});
    auto last = server.last_request();
    ASSERT_TRUE(last.has_value());
    EXPECT_EQ(last->path(), "/hello");
    EXPECT_EQ(last->query(), "x=1&y=2");
    // Lookup ignores case in both directions, lower for mixed and upper for mixed, and a missing
    // name gives nullopt.
    EXPECT_EQ(last->header("x-mixed-case"), "Value");
    EXPECT_EQ(last->header("HOST"), "127.0.0.1");
    EXPECT_EQ(last->header("missing"), std::nullopt);
    EXPECT_EQ(server.pending_responses(), 0u);
}

// Says what must happen to the connection after the response, which decides how the test reads it.
enum class Afterwards { KeptAlive, Closed };

struct FramingCase {
    std::string name;
    Response response;
    std::string expected;
    Afterwards afterwards;
};

TEST(LoopbackServer, FramesBodiesAsScripted) {
    // The empty piece matters in chunked form: a chunk of size 0 ends the body, so it must be left
    // out. The other framings just join the pieces to 2 + 0 + 3 = 5 bytes.
    const std::vector<Chunk> pieces = {{"ab"}, {""}, {"cde", 5ms}};
    // Each case fixes the header order as well as the body. A 204 carries no Content-Length while
    // a 503 without a body carries 0, and the JSON case has its keys sorted, which makes 15 bytes.
    const std::vector<FramingCase> cases = {
        {"content length", Response::stream(200, "text/plain", pieces, Framing::ContentLength),
         "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 5\r\n\r\nabcde",
         Afterwards::KeptAlive},
        {"chunked", Response::stream(200, "text/plain", pieces, Framing::Chunked),
         "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nTransfer-Encoding: chunked\r\n\r\n"
         "2\r\nab\r\n3\r\ncde\r\n0\r\n\r\n",
         Afterwards::KeptAlive},
        {"until close", Response::stream(200, "text/plain", pieces, Framing::UntilClose),
         "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nConnection: close\r\n\r\nabcde",
         Afterwards::Closed},
        {"ndjson until close",
         Response::ndjson({{ndjson_line({{"n", 1}})}, {ndjson_line({{"n", 2}})}},
                          Framing::UntilClose),
         "HTTP/1.1 200 OK\r\nContent-Type: application/x-ndjson\r\nConnection: close\r\n\r\n"
         "{\"n\":1}\n{\"n\":2}\n",
         Afterwards::Closed},
        {"verbatim", Response::verbatim({{"HTTP/1.0 299 Odd\r\n"}, {"\r\nraw", 5ms}}),
         "HTTP/1.0 299 Odd\r\n\r\nraw", Afterwards::Closed},
        {"no content", Response::status_only(204), "HTTP/1.1 204 No Content\r\n\r\n",
         Afterwards::KeptAlive},
        {"status only", Response::status_only(503),
         "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n\r\n", Afterwards::KeptAlive},
        {"own reason and delay",
         Response::json(418, "{}").with_reason("I'm a teapot").with_delay(5ms),
         "HTTP/1.1 418 I'm a teapot\r\nContent-Type: application/json\r\nContent-Length: 2\r\n"
         "\r\n{}",
         Afterwards::KeptAlive},
        {"json value", Response::json_value(201, nlohmann::json{{"b", 2}, {"a", "x"}}),
         "HTTP/1.1 201 Created\r\nContent-Type: application/json\r\nContent-Length: 15\r\n\r\n"
         "{\"a\":\"x\",\"b\":2}",
         Afterwards::KeptAlive},
        {"connection close asked by the script",
         Response::text(200, "x").with_header("Connection", "close"),
         "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n"
         "Content-Length: 1\r\n\r\nx",
         Afterwards::Closed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LoopbackServer server;
        server.enqueue(c.response);
        RawClient client(server.port());
        client.send("GET /x HTTP/1.1\r\nHost: t\r\n\r\n");
        if (c.afterwards == Afterwards::Closed) {
            // Reading to the end returns only when the server closes, so it proves both the bytes
            // and the close.
            EXPECT_EQ(client.read_to_end(), c.expected);
        } else {
            EXPECT_EQ(client.read_response(), c.expected);
            // An unscripted second request on the same connection shows that it was kept open and
            // that the first body ended where its framing said.
            client.send(get_again);
            EXPECT_EQ(client.read_response(), no_script_again);
        }
    }
}

TEST(LoopbackServer, StreamsChunksAsTheyAreReleased) {
    LoopbackServer server;
    // Holds back only the second event, so the test can look at the stream halfway through.
    auto second = make_gate();
    server.enqueue(Response::sse({{sse_event("a", "1")}, {sse_event("b", "2"), 0ms, second}}));
    RawClient client(server.port());
    client.send("GET /stream HTTP/1.1\r\nHost: t\r\n\r\n");

    // The headers must arrive on their own while the stream is unfinished.
    EXPECT_EQ(client.read_until("\r\n\r\n"),
              "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n"
              "Transfer-Encoding: chunked\r\n\r\n");
    // The first event arrives while the second is still held back.
    EXPECT_EQ(client.read_until("\n\n\r\n"), "12\r\nevent: a\ndata: 1\n\n\r\n");
    // Chunk sizes are hexadecimal: 12 means 18 bytes, made of 9 for the event line, 8 for the data
    // line and 1 for the blank line. Nothing may follow until the gate opens.
    EXPECT_FALSE(client.has_pending_input());
    EXPECT_FALSE(second->is_open());
    second->open();
    EXPECT_TRUE(second->is_open());
    // Opening the gate releases the second event and then the zero chunk that ends the body.
    EXPECT_EQ(client.read_until("0\r\n\r\n"), "12\r\nevent: b\ndata: 2\n\n\r\n0\r\n\r\n");
}

TEST(LoopbackServer, GatedResponseWaitsForItsGate) {
    LoopbackServer server;
    auto gate = make_gate();
    server.enqueue(Response::text(200, "late").with_gate(gate));
    RawClient client(server.port());
    client.send("GET /slow HTTP/1.1\r\nHost: t\r\n\r\n");
    // The request must be counted while its answer is still held; a server that recorded it only
    // after answering would time out here.
    ASSERT_TRUE(server.wait_for_requests(1, safety_limit));
    gate->open();
    EXPECT_EQ(client.read_response(),
              "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\n"
              "Content-Length: 4\r\n\r\nlate");
}

TEST(LoopbackServer, KeepsTheConnectionAliveForSeveralRequests) {
    LoopbackServer server;
    // Four answers of mixed framing for one connection, taken in the order they were queued. A
    // wrong body end in one of them would spoil the next read.
    server.enqueue(Response::text(200, "one"));
    server.enqueue(Response::sse({{sse_data("two")}}));
    server.enqueue(Response::text(200, "three"));
    server.enqueue(Response::text(200, "four"));
    RawClient client(server.port());
    client.send("GET /1 HTTP/1.1\r\nHost: t\r\n\r\n");
    EXPECT_EQ(client.read_response(), "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8"
                                      "\r\nContent-Length: 3\r\n\r\none");
    client.send("POST /2 HTTP/1.1\r\nHost: t\r\nContent-Length: 2\r\n\r\nhi");
    // The size "b" is 11 bytes: "data: two" is 9 and the two newlines are 2.
    EXPECT_EQ(client.read_response(),
              "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n"
              "Transfer-Encoding: chunked\r\n\r\nb\r\ndata: two\n\n\r\n0\r\n\r\n");
    // Pipelined: two requests in one write, answered in order.
    client.send("GET /3 HTTP/1.1\r\nHost: t\r\n\r\nHEAD /4 HTTP/1.1\r\nHost: t\r\n\r\n");
    EXPECT_EQ(client.read_response(), "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8"
                                      "\r\nContent-Length: 5\r\n\r\nthree");
    // A HEAD answer states the length 4 but sends no body. The next exchange would start with
    // "four" if the server had sent it.
    EXPECT_EQ(client.read_until("\r\n\r\n"), "HTTP/1.1 200 OK\r\nContent-Type: text/plain; "
                                             "charset=utf-8\r\nContent-Length: 4\r\n\r\n");
    client.send(get_again);
    EXPECT_EQ(client.read_response(), no_script_again);

    ASSERT_TRUE(server.wait_for_requests(5, safety_limit));
    std::vector<std::pair<std::string, std::size_t>> seen;
    for (const auto& request : server.requests()) {
        seen.emplace_back(request.method + " " + request.target, request.connection);
    }
    // Pairs each request with its connection number, so the order and the reuse of connection 1
    // are checked together.
    EXPECT_EQ(
        seen,
        (std::vector<std::pair<std::string, std::size_t>>{
            {"GET /1", 1}, {"POST /2", 1}, {"GET /3", 1}, {"HEAD /4", 1}, {"GET /again", 1}}));
    EXPECT_EQ(server.connection_count(), 1u);
}

TEST(LoopbackServer, ClosesWhenTheClientAsksTo) {
    LoopbackServer server;
    server.enqueue(Response::text(200, "bye"));
    RawClient client(server.port());
    client.send("GET / HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
    // The server repeats the client's wish in its own Connection header and then closes, which
    // lets the read finish.
    EXPECT_EQ(client.read_to_end(), "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8"
                                    "\r\nContent-Length: 3\r\nConnection: close\r\n\r\nbye");
}

TEST(LoopbackServer, DecodesChunkedAndLengthRequestBodies) {
    LoopbackServer server;
    server.enqueue(Response::text(200, "ok"));
    server.enqueue(Response::text(200, "ok"));
    RawClient client(server.port());
    // The body comes in chunks of 4 and 3 bytes that join to {"a":1}. The extension after the
    // first size and the trailer after the last chunk must be read past and not recorded.
    client.send("POST /upload?k=v HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n"
                "Content-Type: application/json\r\n\r\n"
                "4;ext=1\r\n{\"a\"\r\n3\r\n:1}\r\n0\r\nX-Trailer: t\r\n\r\n");
    (void)client.read_response();
    // A client that asks before sending its body gets "100 Continue" first.
    client.send(
        "PUT /put HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n");
    // The client holds its body back until this interim answer arrives; the scripted response
    // follows only after the 5 bytes are sent.
    EXPECT_EQ(client.read_until("\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
    client.send("12345");
    (void)client.read_response();

    ASSERT_TRUE(server.wait_for_requests(2, safety_limit));
    // Bodies are recorded decoded, while the headers stay as sent, including Transfer-Encoding and
    // Expect.
    EXPECT_EQ(server.requests(),
              (std::vector<Request>{
                  {.method = "POST",
                   .target = "/upload?k=v",
                   .version = "HTTP/1.1",
                   .headers = {{"Host", "t"},
                               {"Transfer-Encoding", "chunked"},
                               {"Content-Type", "application/json"}},
                   .body = "{\"a\":1}",
                   .connection = 1},
                  {.method = "PUT",
                   .target = "/put",
                   .version = "HTTP/1.1",
                   .headers = {{"Host", "t"}, {"Content-Length", "5"}, {"Expect", "100-continue"}},
                   .body = "12345",
                   .connection = 1},
              }));
}

// Covers a bad request line, a header without a colon, a length that is no number, a bad chunk
// size and a length over the limit. Each is answered with an error and a close, since the start of
// a next request could no longer be found.
TEST(LoopbackServer, RefusesMalformedRequests) {
    struct Case {
        std::string request;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"NONSENSE\r\n\r\n",
         "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
        {"GET / HTTP/1.1\r\nno colon here\r\n\r\n",
         "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
        {"POST / HTTP/1.1\r\nContent-Length: ten\r\n\r\n",
         "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
        {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
         "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
        {"POST / HTTP/1.1\r\nContent-Length: 999999999999\r\n\r\n",
         "HTTP/1.1 413 Content Too Large\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        LoopbackServer server;
        RawClient client(server.port());
        // No body follows the huge length, so the 413 has to come from the header alone.
        client.send(c.request);
        EXPECT_EQ(client.read_to_end(), c.expected);
        // A refused request is not counted, so tests that count requests see only the well-formed
        // ones.
        EXPECT_EQ(server.request_count(), 0u);
    }
}

// The expected text ends exactly where the server breaks off.
struct CutCase {
    std::string name;
    Response response;
    std::string expected;
};

TEST(LoopbackServer, CutsTheStreamAfterTheGivenChunks) {
    // In each case the client can tell that the body is incomplete: the zero chunk is missing, or
    // fewer bytes arrive than Content-Length states. A cut after 0 chunks still sends the complete
    // headers.
    const std::vector<CutCase> cases = {
        {"chunked", Response::sse({{sse_data("1")}, {sse_data("2")}, {sse_data("3")}}).cut_after(1),
         "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n"
         "Transfer-Encoding: chunked\r\n\r\n9\r\ndata: 1\n\n\r\n"},
        {"content length",
         Response::stream(200, "text/plain", {{"abc"}, {"def"}}, Framing::ContentLength)
             .cut_after(1),
         "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 6\r\n\r\nabc"},
        {"after every chunk, before the last chunk marker",
         Response::stream(200, "text/plain", {{"abc"}}, Framing::Chunked).cut_after(1),
         "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nTransfer-Encoding: chunked\r\n\r\n"
         "3\r\nabc\r\n"},
        {"before any body", Response::text(200, "abc").cut_after(0),
         "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 3\r\n"
         "\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LoopbackServer server;
        server.enqueue(c.response);
        // Queued behind the cut response to show that the break ends one connection and not the
        // server.
        server.enqueue(Response::text(200, "next"));
        {
            RawClient client(server.port());
            client.send("GET /cut HTTP/1.1\r\nHost: t\r\n\r\n");
            EXPECT_EQ(client.read_to_end(), c.expected);
        }
        // The server goes on serving new connections.
        RawClient next(server.port());
        next.send("GET /next HTTP/1.1\r\nHost: t\r\n\r\n");
        EXPECT_EQ(next.read_response(), "HTTP/1.1 200 OK\r\nContent-Type: text/plain; "
                                        "charset=utf-8\r\nContent-Length: 4\r\n\r\nnext");
    }
}

// Destroys the server on another thread and says whether that finished within the safety
// limit, so that a server that fails to stop fails the test instead of hanging it.
bool destroyed_promptly(std::unique_ptr<LoopbackServer> server) {
    // The lambda takes ownership by move and is mutable because reset changes the captured
    // pointer. The destructor therefore runs on the other thread.
    auto done =
        std::async(std::launch::async, [owned = std::move(server)]() mutable { owned.reset(); });
    return done.wait_for(safety_limit) == std::future_status::ready;
}

TEST(LoopbackServer, NoAnswerHangsUntilTheServerStops) {
    // Held by pointer so that the test can destroy the server while the client is still connected.
    auto server = std::make_unique<LoopbackServer>();
    server->enqueue(Response::no_answer());
    RawClient client(server->port());
    client.send("POST /hang HTTP/1.1\r\nHost: t\r\nContent-Length: 1\r\n\r\nx");
    ASSERT_TRUE(server->wait_for_requests(1, safety_limit));
    // The request is recorded with its body although no answer is ever sent. This has to be read
    // before the server is given away below.
    EXPECT_EQ(server->last_request()->body, "x");
    EXPECT_TRUE(destroyed_promptly(std::move(server)));
    // Stopping must close the socket without sending a late or partial answer.
    EXPECT_TRUE(client.closed_without_data());
}

TEST(LoopbackServer, StallHoldsAStreamOpenUntilTheServerStops) {
    auto server = std::make_unique<LoopbackServer>();
    // Unlike a cut, a stall sends the first event and then keeps the connection open, so the
    // client sees neither more data nor an end.
    server->enqueue(Response::sse({{sse_data("1")}, {sse_data("2")}}).stall_after(1));
    RawClient client(server->port());
    client.send("GET /stall HTTP/1.1\r\nHost: t\r\n\r\n");
    (void)client.read_until("\r\n\r\n");
    // The first event proves that the stream has started, so the server is stopped in the middle
    // of a response.
    EXPECT_EQ(client.read_until("\n\n\r\n"), "9\r\ndata: 1\n\n\r\n");
    EXPECT_TRUE(destroyed_promptly(std::move(server)));
    EXPECT_TRUE(client.closed_without_data());
}

TEST(LoopbackServer, StopEndsLongDelaysAndClosedGates) {
    auto server = std::make_unique<LoopbackServer>();
    // The two waits are an hour's delay and a gate that nobody can open, because no pointer to it
    // is kept here. Only the stop can end them.
    server->enqueue(Response::text(200, "never").with_delay(std::chrono::hours(1)));
    server->enqueue(Response::sse({{sse_data("1")}, {sse_data("2"), 0ms, make_gate()}}));
    RawClient delayed(server->port());
    delayed.send("GET /delayed HTTP/1.1\r\nHost: t\r\n\r\n");
    // Script entries go to requests as they arrive, so the delayed request must be in before the
    // second client connects. Otherwise the two could swap answers.
    ASSERT_TRUE(server->wait_for_requests(1, safety_limit));
    RawClient gated(server->port());
    gated.send("GET /gated HTTP/1.1\r\nHost: t\r\n\r\n");
    (void)gated.read_until("data: 1\n\n\r\n");
    EXPECT_TRUE(destroyed_promptly(std::move(server)));
    EXPECT_TRUE(delayed.closed_without_data());
    EXPECT_TRUE(gated.closed_without_data());
}

TEST(LoopbackServer, ServesOnAfterAClientGivesUpOnANoAnswer) {
    LoopbackServer server;
    server.enqueue(Response::no_answer());
    server.enqueue(Response::text(200, "second"));
    {
        // The inner block closes this client's socket after its request has arrived, like a client
        // that gives up waiting.
        RawClient client(server.port());
        client.send("GET /hang HTTP/1.1\r\nHost: t\r\n\r\n");
        ASSERT_TRUE(server.wait_for_requests(1, safety_limit));
    }
    // A new connection must get the second script entry, since the first was used by the abandoned
    // request.
    RawClient client(server.port());
    client.send("GET /next HTTP/1.1\r\nHost: t\r\n\r\n");
    EXPECT_EQ(client.read_response(), "HTTP/1.1 200 OK\r\nContent-Type: text/plain; "
                                      "charset=utf-8\r\nContent-Length: 6\r\n\r\nsecond");
}

TEST(LoopbackServer, ServesConcurrentClients) {
    constexpr std::size_t clients = 16;
    auto release = make_gate();
    // The handler is called for connections served at the same time; all answers wait on one gate,
    // so a server that took clients in turn would never reach 16 requests.
    LoopbackServer server([&](const Request& request) {
        return Response::text(200, "for " + request.path()).with_gate(release);
    });
    // Sized in advance so that each thread writes only its own element and the vector never moves.
    std::vector<std::string> answers(clients);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < clients; ++i) {
        // The index is captured by value because the loop goes on changing it while the threads
        // run.
        threads.emplace_back([&, i] {
            RawClient client(server.port());
            client.send("GET /c" + std::to_string(i) + " HTTP/1.1\r\nHost: t\r\n\r\n");
            answers[i] = client.read_response();
        });
    }
    // Every request is read while no answer has gone out yet: they are served side by side.
    EXPECT_TRUE(server.wait_for_requests(clients, safety_limit));
    EXPECT_EQ(server.connection_count(), clients);
    release->open();
    for (auto& thread : threads) {
        thread.join();
    }
    for (std::size_t i = 0; i < clients; ++i) {
        // The path in the body shows that each client got the answer to its own request and not
        // that of a neighbour.
        std::string body = "for /c" + std::to_string(i);
        EXPECT_EQ(answers[i], "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\n"
                              "Content-Length: " +
                                  std::to_string(body.size()) + "\r\n\r\n" + body);
    }
}

TEST(LoopbackServer, TakesTheScriptFirstThenTheHandler) {
    LoopbackServer server;
    server.enqueue(Response::text(200, "scripted"));
    RawClient client(server.port());
    // Sends one request on the shared connection and returns the text after the blank line; the 4
    // skips "\r\n\r\n".
    auto body_of = [&](std::string_view target) {
        client.send("GET " + std::string(target) + " HTTP/1.1\r\nHost: t\r\n\r\n");
        auto response = client.read_response();
        return response.substr(response.find("\r\n\r\n") + 4);
    };
    EXPECT_EQ(body_of("/a"), "scripted");
    // The script is used up and no handler is set, so the built-in error answer names the request.
    EXPECT_EQ(body_of("/b"), "no scripted response for GET /b");
    server.set_handler([](const Request& request) {
        if (request.path() == "/boom") {
            // An exception in a handler must turn into an answer with its message, and the same
            // connection must go on working for the next request.
            throw std::runtime_error("boom");
        }
        return Response::text(200, "handled " + request.target);
    });
    EXPECT_EQ(body_of("/c?q"), "handled /c?q");
    EXPECT_EQ(body_of("/boom"), "handler threw: boom");
    // A newly queued response goes ahead of the handler that is already set.
    server.enqueue(Response::text(200, "scripted again"));
    EXPECT_EQ(server.pending_responses(), 1u);
    EXPECT_EQ(body_of("/d"), "scripted again");
    // Counts the requests whatever answered them: two before the handler was set, two that it took
    // and one from the new script entry.
    EXPECT_EQ(server.request_count(), 5u);
}

TEST(LoopbackServer, WaitForRequestsWakesOnArrival) {
    LoopbackServer server;
    server.enqueue(Response::text(200, "a"));
    // The request comes from a second thread and may arrive before or during the wait; both orders
    // must give true.
    std::thread client_thread([&] {
        RawClient client(server.port());
        client.send("GET /late HTTP/1.1\r\nHost: t\r\n\r\n");
        (void)client.read_response();
    });
    EXPECT_TRUE(server.wait_for_requests(1, safety_limit));
    client_thread.join();
    EXPECT_EQ(server.last_request()->target, "/late");
}

TEST(LoopbackServer, RecordsWhatItsChecksFind) {
    LoopbackServer server;
    // A check returns a list of problems, which may be empty. It stops early for a body that is
    // not JSON, since the other tests need a parsed value.
    server.add_check([](const Request& request) {
        auto body = request.json_body();
        if (body.is_discarded()) {
            return std::vector<std::string>{"body is not JSON"};
        }
        std::vector<std::string> problems;
        if (!body.contains("model")) {
            problems.push_back("no model");
        }
        if (!request.header("x-api-key")) {
            problems.push_back("no x-api-key");
        }
        return problems;
    });
    // The return type is spelled out because it cannot be deduced from the empty braces.
    server.add_check([](const Request& request) -> std::vector<std::string> {
        if (request.path() == "/throw") {
            throw std::runtime_error("bad check");
        }
        return {};
    });
    server.set_handler([](const Request&) { return Response::status_only(200); });
    RawClient client(server.port());
    // Reads the answer before returning, so the requests and their violations keep a fixed order.
    auto post = [&](std::string_view target, std::string_view extra, std::string_view body) {
        client.send("POST " + std::string(target) + " HTTP/1.1\r\nHost: t\r\n" +
                    std::string(extra) + "Content-Length: " + std::to_string(body.size()) +
                    "\r\n\r\n" + std::string(body));
        (void)client.read_response();
    };
    post("/ok", "x-api-key: k\r\n", R"({"model":"m"})");
    post("/bad", "", R"({"max_tokens":1})");
    post("/text", "", "not json");
    post("/throw", "x-api-key: k\r\n", R"({"model":"m"})");
    // One request can add several entries, each with its method and target in front. A check that
    // throws adds its message in the same form, and "/ok" adds nothing.
    EXPECT_EQ(server.violations(),
              (std::vector<std::string>{"POST /bad: no model", "POST /bad: no x-api-key",
                                        "POST /text: body is not JSON",
                                        "POST /throw: check threw: bad check"}));
    EXPECT_EQ(server.requests()[0].json_body(), (nlohmann::json{{"model", "m"}}));
    EXPECT_EQ(server.url("/v1/messages"),
              "http://127.0.0.1:" + std::to_string(server.port()) + "/v1/messages");
}

TEST(SseHelpers, FormatFramesAndLines) {
    struct Case {
        std::string actual;
        std::string expected;
    };
    // Each line of the data gets its own "data: " prefix, so a final newline gives one more empty
    // data line. JSON keys come out sorted, "é" is not escaped, and a status without a known
    // phrase gives "Unknown".
    const std::vector<Case> cases = {
        {sse_event("message_start", R"({"a":1})"), "event: message_start\ndata: {\"a\":1}\n\n"},
        {sse_event("x", "line1\nline2"), "event: x\ndata: line1\ndata: line2\n\n"},
        {sse_event("x", "ends\n"), "event: x\ndata: ends\ndata: \n\n"},
        {sse_data("y"), "data: y\n\n"},
        {sse_data(""), "data: \n\n"},
        {sse_comment("ping"), ": ping\n\n"},
        {ndjson_line(nlohmann::json{{"b", 1}, {"a", "é"}}), "{\"a\":\"é\",\"b\":1}\n"},
        {ndjson_line("text"), "\"text\"\n"},
        {std::string(reason_phrase(429)), "Too Many Requests"},
        {std::string(reason_phrase(299)), "Unknown"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.actual, c.expected);
    }
}

TEST(Headers, LooksUpNamesWithoutCase) {
    Headers headers{{"Content-Type", "a"}, {"set-cookie", "1"}, {"Set-Cookie", "2"}};
    EXPECT_EQ(headers.get("content-type"), "a");
    // Both spellings match, and the values come back in the order they were added.
    EXPECT_EQ(headers.get_all("SET-COOKIE"), (std::vector<std::string>{"1", "2"}));
    EXPECT_TRUE(headers.contains("Set-cookie"));
    EXPECT_FALSE(headers.contains("Accept"));
    // Replaces both cookie entries with a single one in the new spelling, whereas add puts a
    // further entry at the end.
    headers.set("SET-COOKIE", "3");
    headers.add("Accept", "*/*");
    EXPECT_EQ(headers, (Headers{{"Content-Type", "a"}, {"SET-COOKIE", "3"}, {"Accept", "*/*"}}));
}

} // namespace
} // namespace qorva_testkit
