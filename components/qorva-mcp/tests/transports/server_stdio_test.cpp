/*
 * Exercises serve_stdio over pipes, with the test playing the client: it writes JSON-RPC lines
 * into one pipe and compares the lines that come out of the other. Simple cases go through run(),
 * which feeds the whole input and collects the whole output. The cases about overlapping calls use
 * HeldExecutor, which keeps a call open until the test opens it or the client goes away. Which
 * pipe end is closed, and when, carries meaning throughout: it is how the server learns of the end
 * of input or of a client that has left.
 */
#include <qorva_mcp/transports/server_stdio.hpp>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <poll.h>
#include <fcntl.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>

namespace qorva_mcp {
namespace {
namespace server_stdio_test {

class AllowAll final : public McpToolPolicy {
public:
    bool is_allowed(std::string_view) const override { return true; }
};

// What serve_stdio returned, and all it wrote until its output was closed.
struct StdioRun {
    std::expected<void, qorva_base::Error> result;
    std::string out;
};

/// serve_stdio over two pipes: `input` written whole, then end of input.
StdioRun run(std::string input, std::size_t max_line = stdio_max_line_bytes) {
    // No executor is set here, so the inputs given to run() must not depend on a tool being
    // executed.
    McpServer server = McpServer::make({McpToolDef{"T", "t", Value::object()}}, std::make_shared<AllowAll>());
    int in[2];
    int out[2];
    EXPECT_EQ(::pipe(in), 0);
    EXPECT_EQ(::pipe(out), 0);
    // A pipe holds only a limited amount, and some inputs are over a megabyte. Written from the
    // serving thread, such an input would block before anything read it, so writing and reading
    // each get a thread of their own.
    std::thread writer([fd = in[1], input = std::move(input)] {
        std::string_view rest = input;
        while (!rest.empty()) {
            // write() may take only part of the data; the rest is offered again in the next pass.
            const ssize_t n = ::write(fd, rest.data(), rest.size());
            if (n <= 0) break;
            rest.remove_prefix(static_cast<std::size_t>(n));
        }
        ::close(fd);
    });
    std::string collected;
    std::thread reader([fd = out[0], &collected] {
        char buf[4096];
        // Ends when read() returns 0, which happens only after every write end of the pipe is
        // closed.
        for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) collected.append(buf, static_cast<std::size_t>(n));
    });
    // Serves on this thread until the input ends. Afterwards out[1] has to be closed before the
    // reader is joined, or its read() would wait forever.
    StdioRun r{serve_stdio(server, in[0], out[1], max_line), {}};
    ::close(out[1]);
    ::close(in[0]);
    writer.join();
    reader.join();
    ::close(out[0]);
    // Taken only after the join, since the reader thread appends to it until then.
    r.out = std::move(collected);
    return r;
}

TEST(McpStdioTransport, OneLinePerMessageInOrder) {
    // Seven lines go in and three answers are due. The CR before a line feed is dropped, the three
    // blank lines and the notification get no answer, the lone { gets a parse error without ending
    // the loop, and the last line counts although no line feed follows it.
    auto r = run("{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"tools/list\"}\r\n"
                 "\n"
                 "   \t \xe2\x80\x83\r\n" // blanks, an EM SPACE among them
                 "\r\n"
                 "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\"}\n"
                 "{\n"
                 "{\"jsonrpc\":\"2.0\",\"id\":\"last\",\"method\":\"ping\"}");
    ASSERT_TRUE(r.result.has_value()) << r.result.error().display();
    EXPECT_EQ(r.out,
              "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{\"tools\":[{\"description\":\"t\",\"inputSchema\":{},\"name\":\"T\"}]}}\n"
              "{\"jsonrpc\":\"2.0\",\"id\":null,\"error\":{\"code\":-32700,\"message\":\"parse error: EOF while parsing an object at line 1 column 1\"}}\n"
              "{\"jsonrpc\":\"2.0\",\"id\":\"last\",\"result\":{}}\n");
}

TEST(McpStdioTransport, OverlongLineIsAnsweredAndSkipped) {
    // 40036 bytes long, above the cap of 30000 passed below. The rest of the line must be skipped
    // up to its line feed, or the request after it would not be recognised.
    const std::string big = "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"" + std::string(40000, 'm') + "\"}";
    auto r = run(big + "\n" + "{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"x\"}\n", 30000);
    ASSERT_TRUE(r.result.has_value());
    EXPECT_EQ(r.out,
              "{\"jsonrpc\":\"2.0\",\"id\":null,\"error\":{\"code\":-32700,\"message\":\"parse error: message exceeds 1 MiB cap\"}}\n"
              "{\"jsonrpc\":\"2.0\",\"id\":2,\"error\":{\"code\":-32601,\"message\":\"unknown method: x\"}}\n");

    // The real cap: a line of exactly 1 MiB is read, one byte more is not.
    std::string exact = "{\"jsonrpc\":\"2.0\",\"id\":3,\"method\":\"";
    // 34 bytes stand before the padding and 2 close the message, so 1048540 letters bring it to
    // exactly 1 MiB.
    exact += std::string((1u << 20) - exact.size() - 2, 'a') + "\"}";
    ASSERT_EQ(exact.size(), 1u << 20);
    auto at_cap = run(exact + "\n" + "{" + exact + "\n");
    ASSERT_TRUE(at_cap.result.has_value());
    const auto first_end = at_cap.out.find('\n');
    // Only the id is looked for, because the error text repeats the method name, here over a
    // million letters.
    EXPECT_NE(at_cap.out.substr(0, first_end).find("\"id\":3"), std::string::npos);
    EXPECT_EQ(at_cap.out.substr(first_end + 1),
              "{\"jsonrpc\":\"2.0\",\"id\":null,\"error\":{\"code\":-32700,\"message\":\"parse error: message exceeds 1 MiB cap\"}}\n");
}

TEST(McpStdioTransport, InvalidUtf8EndsTheLoop) {
    // The bytes FF and FE cannot occur in UTF-8. Unlike broken JSON this ends the session: the
    // first line is answered, but the request with id 2 behind the bad bytes is not.
    auto r = run("{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"a\"}\n\xff\xfe\n{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"b\"}\n");
    ASSERT_FALSE(r.result.has_value());
    EXPECT_EQ(r.result.error().display(), "stream did not contain valid UTF-8");
    EXPECT_EQ(r.out, "{\"jsonrpc\":\"2.0\",\"id\":1,\"error\":{\"code\":-32601,\"message\":\"unknown method: a\"}}\n");
}

TEST(McpStdioTransport, EmptyInputEndsWithSuccess) {
    auto r = run("");
    EXPECT_TRUE(r.result.has_value());
    EXPECT_EQ(r.out, "");
}

TEST(McpStdioTransport, WriteFailureEndsTheLoop) {
    McpServer server = McpServer::make({}, std::make_shared<AllowAll>());
    int in[2];
    int out[2];
    ASSERT_EQ(::pipe(in), 0);
    ASSERT_EQ(::pipe(out), 0);
    ::close(out[0]); // nobody reads: writing fails with a broken pipe
    const std::string line = "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"tools/list\"}\n";
    // Written before anyone reads, which works because one short line fits into the pipe.
    ASSERT_EQ(::write(in[1], line.data(), line.size()), static_cast<ssize_t>(line.size()));
    ::close(in[1]);
    // By default SIGPIPE would end the whole test process at the failing write. While it is
    // ignored, write() returns an error that the server can report; the old handler is put back
    // afterwards.
    auto previous = ::signal(SIGPIPE, SIG_IGN);
    auto r = serve_stdio(server, in[0], out[1]);
    ::signal(SIGPIPE, previous);
    ::close(in[0]);
    ::close(out[1]);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), "Broken pipe");
}


/// Holds every tool call until opened, or until the client goes away; says which ended it.
class HeldExecutor final : public McpToolExecutor {
public:
    std::expected<Value, qorva_base::Error> call(std::string_view tool, Value arguments) const override {
        // Only a call that is given a real token can notice that the client has left; this one
        // gets CancelToken::never().
        return call(tool, std::move(arguments), qorva_runtime::CancelToken::never());
    }
    std::expected<Value, qorva_base::Error> call(std::string_view, Value, const qorva_runtime::CancelToken& cancel) const override {
        {
            std::unique_lock lock(m_mutex);
            ++m_started;
            // Wakes wait_started(), which shares the condition variable with open().
            m_changed.notify_all();
        }
        while (!cancel.is_cancelled()) {
            std::unique_lock lock(m_mutex);
            if (m_open) return Value{{"opened", true}};
            // The wait is bounded because a cancellation does not signal m_changed: the call wakes
            // at least every 20 ms or so to look at the token again.
            m_changed.wait_for(lock, std::chrono::milliseconds(20));
        }
        cancelled.store(true);
        return Value{{"opened", false}};
    }
    void open() {
        std::lock_guard lock(m_mutex);
        m_open = true;
        m_changed.notify_all();
    }
    // False after 20 s without a call. It stays true once the first call has come in, so waiting
    // for a second call needs a new executor.
    bool wait_started() const {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::seconds(20), [&] { return m_started > 0; });
    }
    mutable std::atomic<bool> cancelled{false};

private:
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    mutable int m_started = 0;
    bool m_open = false;
};

/// One line from `fd` (without its line feed), waiting at most 20 s.
std::string read_line(int fd) {
    std::string line;
    char c = 0;
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        // The limit applies to each byte. A missing answer becomes a marker in the returned text,
        // so the comparison fails with a readable reason instead of hanging.
        if (::poll(&p, 1, 20000) <= 0) return line + "<timed out>";
        // Reads one byte at a time, so nothing behind the line feed is taken and the next call
        // starts at the next line.
        if (::read(fd, &c, 1) != 1) return line + "<closed>";
        if (c == '\n') return line;
        line += c;
    }
}

TEST(McpStdioTransport, PingIsAnsweredWhileAToolRunsAndTheCallEndsWithTheClient) {
    auto executor = std::make_shared<HeldExecutor>();
    McpServer server = McpServer::make({McpToolDef{"T", "t", Value::object()}}, std::make_shared<AllowAll>());
    server.executor = executor;
    int in[2];
    int out[2];
    ASSERT_EQ(::pipe(in), 0);
    ASSERT_EQ(::pipe(out), 0);
    std::expected<void, qorva_base::Error> result;
    // Served on another thread, as the test has to write and read while the loop runs. The result
    // may be read only after the join.
    std::thread serving([&] { result = serve_stdio(server, in[0], out[1]); });
    const std::string lines = "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"tools/call\",\"params\":{\"name\":\"T\"}}\n"
                              "{\"jsonrpc\":\"2.0\",\"id\":18446744073709551617,\"method\":\"ping\"}\n"
                              "[{\"jsonrpc\":\"2.0\",\"id\":3,\"method\":\"ping\"}]\n";
    ASSERT_EQ(::write(in[1], lines.data(), lines.size()), static_cast<ssize_t>(lines.size()));
    ASSERT_TRUE(executor->wait_started());
    // The ping was sent second but is answered first, since the call before it is still held.
    EXPECT_EQ(read_line(out[0]), "{\"jsonrpc\":\"2.0\",\"id\":18446744073709551617,\"result\":{}}");
    EXPECT_EQ(read_line(out[0]),
              "{\"jsonrpc\":\"2.0\",\"id\":null,\"error\":{\"code\":-32600,\"message\":\"invalid request: batches "
              "are not supported; send one JSON-RPC request per message\"}}");
    // Both other answers have been read by now, so the next line can only be that of the released
    // call.
    executor->open();
    EXPECT_EQ(read_line(out[0]), "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{\"opened\":true}}");

    // A second call, then the client goes away whole: its call is cancelled and the loop ends.
    auto held = std::make_shared<HeldExecutor>();
    // A new executor, because the first one is already open and would let the second call through
    // at once.
    server.executor = held;
    const std::string call = "{\"jsonrpc\":\"2.0\",\"id\":4,\"method\":\"tools/call\",\"params\":{\"name\":\"T\"}}\n";
    ASSERT_EQ(::write(in[1], call.data(), call.size()), static_cast<ssize_t>(call.size()));
    ASSERT_TRUE(held->wait_started());
    // The server may still write to the output whose reader is closed next, and SIGPIPE would then
    // end the process.
    auto previous = ::signal(SIGPIPE, SIG_IGN);
    ::close(in[1]);
    ::close(out[0]);
    // This executor is not opened, so the held call ends by cancellation alone; without it the
    // join would not return.
    serving.join();
    ::signal(SIGPIPE, previous);
    EXPECT_TRUE(held->cancelled.load());
    // The client's leaving is the session's end, not a failure of the server.
    EXPECT_TRUE(result.has_value()) << result.error().display();
    ::close(in[0]);
    ::close(out[1]);
}

// The counterpart to the client that leaves whole: here only the input ends while the output is
// still open, so the call must finish and be answered.
TEST(McpStdioTransport, AnInputThatEndsStillGetsTheAnswersOfItsCalls) {
    auto executor = std::make_shared<HeldExecutor>();
    McpServer server = McpServer::make({McpToolDef{"T", "t", Value::object()}}, std::make_shared<AllowAll>());
    server.executor = executor;
    // serve_stdio occupies the test's own thread, so the call has to be released from another one,
    // and only after it has started.
    std::thread opener([&] {
        if (executor->wait_started()) executor->open();
    });
    auto r = [&] {
        int in[2];
        int out[2];
        EXPECT_EQ(::pipe(in), 0);
        EXPECT_EQ(::pipe(out), 0);
        const std::string line = "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"tools/call\",\"params\":{\"name\":\"T\"}}\n";
        EXPECT_EQ(::write(in[1], line.data(), line.size()), static_cast<ssize_t>(line.size()));
        ::close(in[1]);
        // Returns only when the held call is done, although the input was closed before serving
        // began.
        auto done = serve_stdio(server, in[0], out[1]);
        ::close(out[1]);
        ::close(in[0]);
        // The write end is closed by now, so an answer that was not written shows at once as
        // <closed> instead of after 20 s.
        std::string got = read_line(out[0]);
        ::close(out[0]);
        return std::make_pair(done.has_value(), got);
    }();
    opener.join();
    EXPECT_TRUE(r.first);
    EXPECT_EQ(r.second, "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{\"opened\":true}}");
    EXPECT_FALSE(executor->cancelled.load());
}

} // namespace server_stdio_test
} // namespace
} // namespace qorva_mcp
