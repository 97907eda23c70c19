// `quorvel-core mcp-serve` as the real program: over stdio byte for byte, over HTTP with curl,
// and with the reference MCP SDK client (skipped without Node or the SDK).

#include "cli_process.hpp"

#include <qorva_json/writer.hpp>
#include <qorva_server/listener.hpp>
#include <qorva_testkit/process.hpp>
#include <qorva_testkit/temp.hpp>
#include <qorva_tools/files/glob_tool.hpp>
#include <qorva_tools/files/grep_tool.hpp>
#include <qorva_tools/files/read_tool.hpp>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

namespace qorva_cli {
namespace {
namespace mcp_serve_test {

using testing::run_cli;

// Drives mcp-serve from outside, as a child process. The stdio tests feed a whole script on
// standard input and compare what comes back. The HTTP tests go through HttpServe, which owns the
// running child and gives them its port and token. Expected tool descriptions are taken from the
// linked tool classes, while most other replies are spelled out. Both SDK tests end in the same
// expect_sdk_view, so the two transports must look alike to a client.
const std::filesystem::path kNodeDir = QORVA_MCP_NODE_DIR;
const std::filesystem::path kSdkClient =
    std::filesystem::path(QORVA_CLI_TEST_HELPERS) / "mcp_sdk_client.mjs";

// Asks the tool classes themselves, so a reworded description or schema needs no edit here; only
// the envelope and the order are fixed by hand.
std::string tools_list_line() {
    // What the served Read, Grep and Glob say of themselves, in registration order.
    nlohmann::json tools = nlohmann::json::array();
    // Null is enough here because the tool is only asked for its name, description and schema and
    // is never run.
    const qorva_tools::read::ReadTool read(nullptr);
    const qorva_tools::grep::GrepTool grep;
    const qorva_tools::glob::GlobTool glob;
    // The array keeps this order and is compared byte for byte, so a new or reordered served tool
    // has to be matched here.
    for (const qorva_tools::Tool* tool : std::initializer_list<const qorva_tools::Tool*>{&read, &grep, &glob}) {
        tools.push_back({{"name", tool->name()},
                         {"description", tool->description()},
                         {"inputSchema", tool->input_schema()}});
    }
    // The envelope is plain text because nlohmann::json sorts object keys and would put id before
    // jsonrpc. The id 2 is that of the tools/list request in the exchange below.
    return R"({"jsonrpc":"2.0","id":2,"result":)" + qorva_json::to_compact(nlohmann::json{{"tools", tools}}) + "}\n";
}

TEST(McpServe, StdioExchangeByteForByte) {
    qorva_testkit::TempHome home;
    qorva_testkit::TempDir dir;
    const auto file = dir.write("notes.txt", "alpha\nbeta\n");
    // This test writes no such file: the refusal checked at the end is expected for the path
    // alone.
    const auto secret = home.quorvel_home() / "credentials.toml";
    // Ten lines that are not blank: eight requests or broken input that must be answered, and two
    // messages without an id (notifications/initialized and the second Read) that must not be. The
    // blank and space-only lines must pass without any answer.
    const std::string input =
        R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})"
        "\n"
        R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
        "\n\n   \n"
        R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})"
        "\n"
        R"({"jsonrpc":"2.0","id":"abc","method":"tools/call","params":{"name":"Read","arguments":{"file_path":")" +
        file.string() + R"("}}})" "\n"
        "{\n"
        R"({"jsonrpc":"2.0","id":0,"method":"tools/call","params":{"name":"Bash","arguments":{"command":"id"}}})"
        "\n"
        R"({"jsonrpc":"2.0","id":{"k":[1]},"method":"tools/call","params":{"name":"quorvel_memory_recall"}})"
        "\n"
        R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"Read","arguments":{"file_path":")" +
        file.string() + R"("}}})" "\n"
        R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"Grep","arguments":{"pattern":"beta","path":")" +
        dir.path().string() + R"(","output_mode":"files_with_matches"}}})" "\n"
        R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"Read","arguments":{"file_path":")" +
        secret.string() + R"("}}})" "\n";
    // Input ends right after the last request, so the exit code and the eight answers together
    // show that a call still running at that point is not dropped.
    auto run = run_cli({"mcp-serve"}, {.stdin_bytes = input});
    EXPECT_EQ(run.code, 0);
    EXPECT_EQ(run.err, ""); // logs go to the log file

    std::vector<std::string> lines;
    // Each piece keeps its newline, so the comparisons cover the terminator too. For "a\nb\n" the
    // first end is 1, the piece is "a\n" and the next start is 2.
    for (std::size_t start = 0; start < run.out.size();) {
        const auto end = run.out.find('\n', start);
        // This has to stop the test: with npos, end + 1 wraps to 0 and the loop would start over
        // without end.
        ASSERT_NE(end, std::string::npos) << "unterminated output line";
        lines.push_back(run.out.substr(start, end + 1 - start));
        start = end + 1;
    }
    ASSERT_EQ(lines.size(), 8u) << run.out;
    // The client asked for 2025-06-18 and is answered with the server's own 2024-11-05. This line
    // and the next can be checked by position, since both requests come before the first tool
    // call.
    EXPECT_EQ(lines[0],
              R"({"jsonrpc":"2.0","id":1,"result":{"capabilities":{"tools":{"listChanged":false}},"protocolVersion":"2024-11-05","serverInfo":{"name":"qorva-mcp","version":"0.10.0"}}})"
              "\n");
    EXPECT_EQ(lines[1], tools_list_line());
    // Tool calls run beside the reading, which answers other requests meanwhile: each answer
    // comes whole, as it is ready, under the id of its request.
    const auto line_with_id = [&lines](const std::string& id) {
        // The id is passed as JSON text, quotes included, and the comma after it keeps 1 from
        // matching 10. A missing answer yields a readable string, so the failed comparison names
        // the id.
        for (const auto& line : lines)
            if (line.starts_with(R"({"jsonrpc":"2.0","id":)" + id + ",")) return line;
        return std::string("<no line with id ") + id + ">";
    };
    // Line numbers are right-aligned to six columns and followed by a tab. The file's final
    // newline does not produce a third, empty line.
    EXPECT_EQ(line_with_id(R"("abc")"),
              R"({"jsonrpc":"2.0","id":"abc","result":{"content":[{"text":"     1\talpha\n     2\tbeta","type":"text"}],"isError":false}})"
              "\n");
    // The lone "{" has no id to read, so its answer goes under null, and the lines after it are
    // still served.
    EXPECT_EQ(line_with_id("null"),
              R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse error: EOF while parsing an object at line 1 column 1"}})"
              "\n");
    // An id of 0 is a real id and must not be treated as absent, which would make this a
    // notification without an answer.
    EXPECT_EQ(line_with_id("0"), R"({"jsonrpc":"2.0","id":0,"error":{"code":-32001,"message":"policy denied tool: Bash"}})" "\n");
    // An object is echoed as the id unchanged. The refusal comes although the request has no
    // arguments at all.
    EXPECT_EQ(line_with_id(R"({"k":[1]})"),
              R"({"jsonrpc":"2.0","id":{"k":[1]},"error":{"code":-32001,"message":"policy denied tool: quorvel_memory_recall"}})"
              "\n");
    auto grep = nlohmann::json::parse(line_with_id("3"));
    EXPECT_EQ(grep["id"], 3);
    EXPECT_EQ(grep["result"]["isError"], false);
    // In files_with_matches mode the text carries paths, so only the presence of notes.txt's path
    // is checked, not the exact layout.
    EXPECT_NE(grep["result"]["content"][0]["text"].get<std::string>().find(file.string()), std::string::npos);
    // The session's path guard: the credential file of the data home is refused.
    const std::string denied_line = line_with_id("4");
    auto denied = nlohmann::json::parse(denied_line);
    // Unlike the -32001 refusals above, a guarded path is reported inside a normal result with
    // isError set, because the tool itself is allowed.
    EXPECT_EQ(denied["result"]["isError"], true) << denied_line;
    EXPECT_NE(denied["result"]["content"][0]["text"].get<std::string>().find(
                  "protected control file of quorvel-core (credentials)"),
              std::string::npos)
        << denied_line;
}

TEST(McpServe, TransportErrors) {
    qorva_testkit::TempHome home;
    // The byte 0xff can occur nowhere in UTF-8. It ends the run with code 1, whereas broken JSON
    // in valid UTF-8 only gets an error reply.
    auto bad_utf8 = run_cli({"mcp-serve"}, {.stdin_bytes = std::string("\xff\n")});
    EXPECT_EQ(bad_utf8.code, 1);
    EXPECT_EQ(bad_utf8.err, "mcp-serve error: stream did not contain valid UTF-8\n");
    // End of input before any message is a normal end: code 0 and no output.
    auto empty = run_cli({"mcp-serve"}, {.stdin_bytes = std::string()});
    EXPECT_EQ(empty.code, 0);
    EXPECT_EQ(empty.out, "");
    auto beyond = run_cli({"mcp-serve", "--transport", "sse", "--bind", "0.0.0.0:0"},
                          {.env = {{"QUORVEL_MCP_SERVE_TOKEN", ""}}});
    EXPECT_EQ(beyond.code, 1);
    EXPECT_EQ(beyond.err,
              "mcp-serve error: refusing to serve 0.0.0.0:0 beyond loopback without QUORVEL_MCP_SERVE_TOKEN\n");
    // The transport and the address are the run's to check: a host name is fine (and ignored
    // with stdio), an unknown transport is named.
    auto unknown = run_cli({"mcp-serve", "--transport", "websocket"}, {.stdin_bytes = std::string()});
    EXPECT_EQ(unknown.code, 1);
    EXPECT_EQ(unknown.err, "mcp-serve error: unknown --transport: websocket\n");
    auto stdio_bind = run_cli({"mcp-serve", "--bind", "localhost:0"}, {.stdin_bytes = std::string()});
    EXPECT_EQ(stdio_bind.code, 0) << stdio_bind.err;
    EXPECT_EQ(stdio_bind.out, "");
}

/// The program serving HTTP on a free loopback port; the token is the one it announces.
class HttpServe {
public:
    // Returns once the token has been announced or after 20 seconds. Problems are recorded without
    // stopping the test, so callers check the token before they use the object.
    explicit HttpServe(const std::string& host = "127.0.0.1") {
        // Port 0 lets the system pick a free port, which is read back so that the test knows the
        // URL before the child starts.
        auto probe = qorva_server::Listener::bind("127.0.0.1:0");
        EXPECT_TRUE(probe.has_value());
        port = probe->port();
        // Assigning an error destroys the held Listener now rather than at the end of the
        // constructor, so this process no longer holds the port when the child binds it.
        probe = std::unexpected(qorva_base::Error("released"));
        auto builder = testing::cli_builder({"mcp-serve", "--transport", "sse", "--bind",
                                             host + ":" + std::to_string(port)});
        // A token inherited from the environment of the test run must not reach the child, as the
        // tests depend on the one it announces.
        builder.env_remove("QUORVEL_MCP_SERVE_TOKEN");
        builder.stdin_null().stdout_capture();
        // The callback captures this and shares m_err and token with the constructor's thread,
        // hence the lock around every write.
        builder.stderr_lines([this](std::string_view line) {
            constexpr std::string_view prefix = "mcp-serve: bearer token ";
            std::lock_guard lock(m_mutex);
            m_err += std::string(line) + "\n";
            // The token is whatever follows the prefix; other lines are only collected in m_err.
            if (line.substr(0, prefix.size()) == prefix) token = std::string(line.substr(prefix.size()));
            m_cv.notify_all();
        });
        auto child = builder.spawn();
        EXPECT_TRUE(child.has_value());
        if (child) m_child.emplace(std::move(*child));
        std::unique_lock lock(m_mutex);
        // The predicate also covers an announcement that came before the wait began. A timeout is
        // not reported here and shows as an empty token.
        m_cv.wait_for(lock, std::chrono::seconds(20), [&] { return !token.empty(); });
    }
    ~HttpServe() {
        // There is no child to stop if the spawn failed. Otherwise the server would go on
        // listening after the test.
        if (m_child) m_child->kill();
    }
    // Returns a copy made under the lock, because lines may still be arriving.
    std::string err() {
        std::lock_guard lock(m_mutex);
        return m_err;
    }

    std::uint16_t port = 0;
    std::string token;

private:
    std::optional<qorva_runtime::Process> m_child;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::string m_err;
};

TEST(McpServe, HttpWithCurl) {
    qorva_testkit::TempHome home;
    HttpServe serve;
    ASSERT_EQ(serve.token.size(), 43u) << serve.err();
    EXPECT_EQ(serve.err(), "mcp-serve: bearer token " + serve.token + "\n"); // announced once, nothing else
    const std::string url = "http://127.0.0.1:" + std::to_string(serve.port) + "/mcp";
    // No token is sent, yet the answer is 405 and not 401: the method is checked before the
    // authorization.
    auto get = qorva_testkit::run_capture({"curl", "-s", "-i", url});
    ASSERT_TRUE(get.has_value());
    EXPECT_EQ(get->stdout_text,
              "HTTP/1.1 405 Method Not Allowed\r\nContent-Type: text/plain; charset=utf-8\r\n"
              "Content-Length: 23\r\nCache-Control: no-cache\r\nConnection: close\r\n\r\n"
              "only POST is supported\n");
    auto unauthorized = qorva_testkit::run_capture({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}",
                                                    "-X", "POST", "--data", "{}", url});
    ASSERT_TRUE(unauthorized.has_value());
    EXPECT_EQ(unauthorized->stdout_text, "401");
    // With --data curl sends a POST. The list is answered although no initialize came before it.
    auto list = qorva_testkit::run_capture({"curl", "-s", "-H", "Authorization: Bearer " + serve.token,
                                            "--data", R"({"jsonrpc":"2.0","id":7,"method":"tools/list"})", url});
    ASSERT_TRUE(list.has_value());
    ASSERT_EQ(list->stdout_text.rfind("event: message\ndata: ", 0), 0u) << list->stdout_text;
    // 21 is the length of the event prefix checked above: 15 for "event: message\n" and 6 for
    // "data: ". The parser skips the newlines that end the event.
    auto reply = nlohmann::json::parse(list->stdout_text.substr(21));
    ASSERT_EQ(reply["result"]["tools"].size(), 3u);
    EXPECT_EQ(reply["result"]["tools"][2]["name"], "Glob");
}

TEST(McpServe, AHostNameBindsAndPingIsAnswered) {
    qorva_testkit::TempHome home;
    HttpServe serve("localhost");
    ASSERT_EQ(serve.token.size(), 43u) << serve.err();
    const std::string url = "http://localhost:" + std::to_string(serve.port) + "/mcp";
    auto ping = qorva_testkit::run_capture({"curl", "-s", "-H", "Authorization: Bearer " + serve.token, "--data",
                                            R"({"jsonrpc":"2.0","id":"keepalive","method":"ping"})", url});
    ASSERT_TRUE(ping.has_value());
    // The string id comes back as a string, and the blank line closes the event.
    EXPECT_EQ(ping->stdout_text, "event: message\ndata: {\"jsonrpc\":\"2.0\",\"id\":\"keepalive\",\"result\":{}}\n\n");
}

/// Runs the SDK client helper; its one output line as JSON.
nlohmann::json sdk_run(std::vector<std::string> args, const std::filesystem::path& read_path) {
    qorva_runtime::ProcessBuilder builder("node");
    // The helper takes the module directory first, then the caller's arguments: the transport,
    // followed by a command line for stdio or by URL and token for http.
    builder.arg(kSdkClient.string()).arg(kNodeDir.string()).args(std::move(args));
    builder.env("MCP_READ_PATH", read_path.string());
    // The wait below is never cancelled, so this timeout is what keeps a stuck client from holding
    // up the suite.
    builder.stdin_null().stdout_capture().stderr_capture().timeout(std::chrono::seconds(60));
    auto child = builder.spawn();
    if (!child) {
        ADD_FAILURE() << child.error().display();
        return {};
    }
    auto out = child->wait(qorva_runtime::CancelToken::never());
    // The first test guards the second. A failed wait reports its own error, a client that exits
    // badly reports what it wrote to stderr.
    if (!out || !out->success()) {
        ADD_FAILURE() << (out ? out->err.bytes : out.error().display());
        return {};
    }
    // With exceptions turned off, output that is not JSON gives a discarded value instead of
    // throwing.
    return nlohmann::json::parse(out->out.bytes, nullptr, false);
}

// The names are expected in alphabetical order, not in the server's order of Read, Grep, Glob.
void expect_sdk_view(const nlohmann::json& seen) {
    EXPECT_EQ(seen["tools"], (nlohmann::json{"Glob", "Grep", "Read"}));
    EXPECT_EQ(seen["read"]["isError"], false);
    EXPECT_EQ(seen["read"]["content"][0]["text"], "     1\thello from the sdk");
    // The same refusal as in the stdio exchange, here with the client's own prefix built from the
    // code.
    EXPECT_EQ(seen["bash"], "MCP error -32001: policy denied tool: Bash");
}

TEST(McpServe, ReferenceSdkClientOverStdio) {
    if (auto why = testing::mcp_sdk_missing(); !why.empty()) GTEST_SKIP() << why;
    qorva_testkit::TempHome home;
    qorva_testkit::TempDir dir;
    const auto file = dir.write("f.txt", "hello from the sdk\n");
    expect_sdk_view(sdk_run({"stdio", testing::cli_exe(), "mcp-serve"}, file));
}

TEST(McpServe, ReferenceSdkClientOverHttp) {
    if (auto why = testing::mcp_sdk_missing(); !why.empty()) GTEST_SKIP() << why;
    qorva_testkit::TempHome home;
    qorva_testkit::TempDir dir;
    const auto file = dir.write("f.txt", "hello from the sdk\n");
    HttpServe serve;
    // Stops here with the child's stderr, since a client without a token could only fail less
    // clearly.
    ASSERT_FALSE(serve.token.empty()) << serve.err();
    expect_sdk_view(sdk_run({"http", "http://127.0.0.1:" + std::to_string(serve.port) + "/mcp", serve.token}, file));
}

} // namespace mcp_serve_test
} // namespace
} // namespace qorva_cli
