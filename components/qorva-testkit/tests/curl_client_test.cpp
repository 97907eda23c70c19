// The loopback server as a real HTTP client sees it: the curl command-line program.
#include <future>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <qorva_testkit/http_server.hpp>
#include <qorva_testkit/process.hpp>
#include <string>
#include <vector>

namespace qorva_testkit {
namespace {
namespace curl_client_test {

using namespace std::chrono_literals;

// Upper bound for waiting on requests; it is reached only when something is wrong.
constexpr std::chrono::seconds safety_limit{10};

// Fixture that skips its tests when curl cannot be run, and gives them one way to call it.
class CurlClient : public ::testing::Test {
protected:
    void SetUp() override {
        auto version = run_capture({"curl", "--version"});
        // Covers both a program that could not be started and one that ran but failed. A skip in
        // SetUp also keeps the test body from running.
        if (!version || version->exit_code != 0) {
            GTEST_SKIP() << "the curl program is not installed";
        }
    }

    // Runs curl with a bounded total time so that a broken server fails the test.
    static CaptureResult curl(std::vector<std::string> args, std::string_view input = {}) {
        // -sS hides the progress meter but keeps error messages for stderr_text. The caller's
        // arguments come after these, so a second --max-time replaces the 20 seconds.
        std::vector<std::string> argv = {"curl", "-sS", "--max-time", "20"};
        argv.insert(argv.end(), args.begin(), args.end());
        auto result = run_capture(argv, input);
        EXPECT_TRUE(result.has_value()) << result.error();
        // After a failed start the caller gets an empty result, so it can go on to its own checks
        // without reading a missing value.
        return result.value_or(CaptureResult{});
    }
};

TEST_F(CurlClient, ReadsAWholeBody) {
    LoopbackServer server;
    server.enqueue(Response::text(200, "hello").with_header("X-Test", "1"));
    // -i puts the status line and headers in front of the body on standard output, so one
    // comparison covers the whole response.
    auto result = curl({"-i", server.url() + "/hello?x=1"});
    EXPECT_EQ(result.exit_code, 0) << result.stderr_text;
    EXPECT_EQ(result.stdout_text, "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\n"
                                  "X-Test: 1\r\nContent-Length: 5\r\n\r\nhello");
    auto request = server.last_request();
    ASSERT_TRUE(request.has_value());
    EXPECT_EQ(request->method, "GET");
    EXPECT_EQ(request->target, "/hello?x=1");
    EXPECT_TRUE(request->header("user-agent").value_or("").starts_with("curl/"));
}

TEST_F(CurlClient, ReadsAChunkedEventStreamWithDelays) {
    LoopbackServer server;
    // The text "one\ntwo" must become two data lines of one event. curl removes the chunk framing,
    // so the output is the plain event text, and -N stops it from buffering that output.
    server.enqueue(Response::sse({{sse_event("start", "{}")},
                                  {sse_data("one\ntwo"), 10ms},
                                  {sse_event("stop", "{}"), 10ms}}));
    auto result = curl({"-N", server.url() + "/stream"});
    EXPECT_EQ(result.exit_code, 0) << result.stderr_text;
    EXPECT_EQ(result.stdout_text,
              "event: start\ndata: {}\n\ndata: one\ndata: two\n\nevent: stop\ndata: {}\n\n");
}

// Without a length or chunks, the closed connection is the only end mark, and curl must take it as
// a normal end with exit code 0.
TEST_F(CurlClient, ReadsAStreamEndedByClose) {
    LoopbackServer server;
    server.enqueue(
        Response::ndjson({{ndjson_line(1)}, {ndjson_line(2), 10ms}}, Framing::UntilClose));
    auto result = curl({server.url() + "/ndjson"});
    EXPECT_EQ(result.exit_code, 0) << result.stderr_text;
    EXPECT_EQ(result.stdout_text, "1\n2\n");
}

TEST_F(CurlClient, ReusesOneConnectionForTwoRequests) {
    LoopbackServer server;
    server.enqueue(Response::text(200, "A"));
    server.enqueue(Response::sse({{sse_data("B")}}));
    // One curl process fetches both URLs, which lets it keep the connection. It writes the bodies
    // one after the other, so "A" runs straight into "data: B". Reuse works only if the end of the
    // first body is clear without a close.
    auto result = curl({server.url() + "/a", server.url() + "/b"});
    EXPECT_EQ(result.exit_code, 0) << result.stderr_text;
    EXPECT_EQ(result.stdout_text, "Adata: B\n\n");
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].connection, 1u);
    EXPECT_EQ(requests[1].connection, 1u);
    EXPECT_EQ(server.connection_count(), 1u);
}

TEST_F(CurlClient, SendsChunkedAndLargeBodies) {
    LoopbackServer server;
    server.enqueue(Response::text(200, "ok"));
    server.enqueue(Response::text(200, "ok"));
    // The "@-" makes curl read the body from standard input, and the header makes it send that
    // body in chunks. The server must record the decoded text without the chunk sizes.
    auto chunked =
        curl({"-H", "Transfer-Encoding: chunked", "--data-binary", "@-", server.url() + "/chunked"},
             "hello chunked world");
    EXPECT_EQ(chunked.exit_code, 0) << chunked.stderr_text;
    // Large enough that curl asks with "Expect: 100-continue" first.
    std::string large(300000, 'x');
    auto big = curl({"--data-binary", "@-", server.url() + "/large"}, large);
    EXPECT_EQ(big.exit_code, 0) << big.stderr_text;

    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].header("Transfer-Encoding"), "chunked");
    EXPECT_EQ(requests[0].body, "hello chunked world");
    EXPECT_EQ(requests[1].method, "POST");
    EXPECT_EQ(requests[1].header("content-length"), "300000");
    EXPECT_EQ(requests[1].body, large);
}

// A cut must look like a broken transfer and not like a short body. In the second case the header
// promises 6 bytes and only "abc" arrives; in the first the closing zero chunk is missing.
TEST_F(CurlClient, ReportsACutStream) {
    struct Case {
        std::string name;
        Response response;
        std::string received;
    };
    const std::vector<Case> cases = {
        {"chunked", Response::sse({{sse_data("1")}, {sse_data("2")}}).cut_after(1), "data: 1\n\n"},
        {"content length",
         Response::stream(200, "text/plain", {{"abc"}, {"def"}}, Framing::ContentLength)
             .cut_after(1),
         "abc"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LoopbackServer server;
        server.enqueue(c.response);
        auto result = curl({"-N", server.url() + "/cut"});
        EXPECT_EQ(result.exit_code, 18) << result.stderr_text; // CURLE_PARTIAL_FILE
        // What arrived before the cut must still come through.
        EXPECT_EQ(result.stdout_text, c.received);
    }
}

TEST_F(CurlClient, GivesUpOnAServerThatNeverAnswers) {
    LoopbackServer server;
    server.enqueue(Response::no_answer());
    server.enqueue(Response::text(200, "after"));
    // This limit overrides the 20 seconds set by the helper, so curl gives up after 0.2 s. The
    // hanging request has used up the first script entry, which leaves "after" for the next one.
    auto result = curl({"--max-time", "0.2", server.url() + "/hang"});
    EXPECT_EQ(result.exit_code, 28) << result.stderr_text; // CURLE_OPERATION_TIMEDOUT
    EXPECT_EQ(result.stdout_text, "");
    auto next = curl({server.url() + "/next"});
    EXPECT_EQ(next.stdout_text, "after");
}

TEST_F(CurlClient, ServesParallelTransfers) {
    constexpr std::size_t transfers = 8;
    auto release = make_gate();
    // Each answer waits on the same gate, so no transfer can finish and free its connection for
    // another one.
    LoopbackServer server([&](const Request& request) {
        return Response::text(200, request.path() + ";").with_gate(release);
    });
    // --parallel-immediate makes curl open new connections at once and not wait to share one,
    // which is why 8 transfers must give 8 connections.
    std::vector<std::string> args = {"--parallel", "--parallel-immediate", "--parallel-max",
                                     std::to_string(transfers)};
    std::string expected;
    for (std::size_t i = 0; i < transfers; ++i) {
        args.push_back(server.url() + "/p" + std::to_string(i));
    }
    // curl returns only after the gate opens, so it has to run beside this thread. The check below
    // is an EXPECT so that the gate is opened even if requests are missing.
    auto running = std::async(std::launch::async, [&] { return curl(args); });
    // All transfers reach the server while none has been answered.
    EXPECT_TRUE(server.wait_for_requests(transfers, safety_limit));
    release->open();
    auto result = running.get();
    EXPECT_EQ(result.exit_code, 0) << result.stderr_text;
    EXPECT_EQ(server.connection_count(), transfers);
    for (std::size_t i = 0; i < transfers; ++i) {
        // Parallel transfers may finish in any order, so each answer is looked up on its own. The
        // ";" ends the path and makes the match exact.
        EXPECT_NE(result.stdout_text.find("/p" + std::to_string(i) + ";"), std::string::npos);
    }
}

} // namespace curl_client_test
} // namespace
} // namespace qorva_testkit
