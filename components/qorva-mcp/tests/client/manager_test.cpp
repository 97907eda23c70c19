// Connecting stdio MCP servers: a python fixture for the odd cases, the reference server for
// the real handshake.

#include <qorva_mcp/client/manager.hpp>
#include <qorva_mcp/transports/stdio.hpp>

#include <qorva_base/log.hpp>
#include <qorva_testkit/env.hpp>
#include <qorva_testkit/temp.hpp>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <csignal>
#include <fstream>
#include <sstream>
#include <thread>

namespace qorva_mcp {
namespace {
namespace manager_test {

// Path of the Python server script that the tests below run. The directory comes from the build
// through a macro, so the tests don't depend on the working directory.
const std::string kFixture = std::string(QORVA_FIXTURES_DIR) + "/mcp_stdio_server.py";

// Reads a whole file. A file that can't be opened gives an empty string instead of an error, and
// recorded_pid relies on this to poll for a file that does not exist yet.
std::string slurp(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Builds a stdio entry that runs the fixture script in the given mode. The child receives just the
// path of the record directory, so the TempDir must outlive the server. Command, args and env are
// set on each call, even when env is empty, which lets the tests that call StdioTransport::spawn
// dereference all three without a check.
qorva_config::McpServerConfig fixture(const std::string& mode, const qorva_testkit::TempDir& record,
                                      std::map<std::string, std::string> env = {}) {
    qorva_config::McpServerConfig config;
    config.transport = qorva_config::McpTransportKind::Stdio;
    config.command = "/usr/bin/python3"; // not a shell shim, which would add variables of its own
    config.args = std::vector<std::string>{kFixture, mode, record.path().string()};
    config.env = std::move(env);
    return config;
}

// Waits up to about 4 seconds (200 tries, 20 ms apart) for a process to disappear. Signal 0
// delivers nothing and just tests for existence. A zombie still counts as existing, so true also
// means that the child has been reaped.
bool process_gone(int pid) {
    for (int i = 0; i < 200; ++i) {
        // ESRCH is required because kill can also fail with EPERM, which means that the process
        // does exist.
        if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// Polls for the id that the fixture writes to "pid", for about 4 seconds, and gives -1 if nothing
// appears. Callers must check for that before process_gone: kill with pid -1 addresses every
// process the user may signal, not one child.
int recorded_pid(const qorva_testkit::TempDir& record) {
    for (int i = 0; i < 200; ++i) {
        const std::string text = slurp(record.path() / "pid");
        if (!text.empty()) return std::stoi(text);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -1;
}

TEST(McpConnect, HandshakeLinesAndCleanEnvironment) {
    qorva_testkit::TempDir record;
    qorva_testkit::EnvScope env;
    // Both variables are set in the test's own process before the connect, as the child's
    // environment is settled when it is spawned. EnvScope holds the changes for this test.
    env.set("QORVA_SECRET_OUTSIDE", "must not pass");
    env.set("LANG", "C.UTF-8");
    // LANG is given here as well as in the parent, with another value, to show which one wins: the
    // child must see fr_FR.UTF-8 and not C.UTF-8.
    auto conn = mcp_connect_server("fx", fixture("normal", record, {{"ENTRY_VAR", "1"}, {"LANG", "fr_FR.UTF-8"}}));
    ASSERT_TRUE(conn.has_value()) << conn.error().display();
    EXPECT_EQ(conn->name, "fx");
    // A fatal check, since the lines after it index the first two tools.
    ASSERT_EQ(conn->tools.size(), 2u);
    EXPECT_EQ(conn->tools[0].name, "alpha");
    EXPECT_FALSE(conn->tools[1].description.has_value());
    EXPECT_FALSE(conn->supports_resources);
    conn->transport->close();

    // The comparison is byte for byte, so it pins the order of the messages, the sorted keys and
    // one message per line. The notice has no id and does not use one up: initialize is 1 and
    // tools/list is 2. The first list request leaves out "params" entirely.
    EXPECT_EQ(slurp(record.path() / "stdin.log"),
              R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"capabilities":{"tools":{}},"clientInfo":{"name":"quorvel-core","version":"0.3.0"},"protocolVersion":"2025-03-26"}})"
              "\n"
              R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
              "\n"
              R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})"
              "\n");
    auto seen = nlohmann::json::parse(slurp(record.path() / "env.json"));
    // What the child may see is the transport's own pass list plus the one name that the entry
    // adds. The loop reports names outside this set; a listed variable that is absent is no
    // failure.
    std::set<std::string> allowed(std::begin(stdio_passed_variables), std::end(stdio_passed_variables));
    allowed.insert("ENTRY_VAR");
    for (const auto& [name, value] : seen.items()) {
        // python itself may add LC_CTYPE when coercing the C locale
        EXPECT_TRUE(allowed.contains(name)) << "leaked into the child: " << name;
    }
    EXPECT_EQ(seen["ENTRY_VAR"], "1");
    EXPECT_EQ(seen["LANG"], "fr_FR.UTF-8");
    // Checked by name as well, so that this still fails if the pass list itself came to include
    // the variable.
    EXPECT_FALSE(seen.contains("QORVA_SECRET_OUTSIDE"));
}

// Pins the exact text of each way a connect can fail, from an incomplete entry to an error sent by
// the server. The prefix tells the stages apart: "Initialization failed" for a missing field,
// "Transport error" for a spawn or a URL that is refused, "JSON-RPC error" for the server's own
// reply.
TEST(McpConnect, FailureTexts) {
    qorva_testkit::TempDir record;
    // The transport kind is left at its default, which is treated as stdio: the url does not turn
    // the entry into an HTTP one, and the missing command is reported.
    qorva_config::McpServerConfig no_command;
    no_command.url = "http://example.com";
    EXPECT_EQ(mcp_connect_server("x", no_command).error().display(),
              "Initialization failed: stdio transport requires 'command'");

    qorva_config::McpServerConfig missing;
    missing.command = "/nonexistent/mcp-server";
    // rfind with position 0 can match just at the start, so this is a prefix test. The rest of the
    // text is the reason for the failed spawn and is not pinned.
    EXPECT_EQ(mcp_connect_server("x", missing).error().display().rfind("Transport error: Failed to spawn '/nonexistent/mcp-server': ", 0), 0u);

    // Here the process starts and answers, but with an error reply; its code and message reach the
    // caller unchanged.
    EXPECT_EQ(mcp_connect_server("x", fixture("rpc-error", record)).error().display(), "JSON-RPC error -32000: boom");

    // One entry used twice: first without a url, then with a loopback one, so the missing field
    // and the address guard are each seen separately.
    qorva_config::McpServerConfig sse;
    sse.transport = qorva_config::McpTransportKind::Sse;
    EXPECT_EQ(mcp_connect_server("x", sse).error().display(), "Initialization failed: SSE transport requires 'url'");
    sse.url = "http://127.0.0.1:9/sse";
    EXPECT_EQ(mcp_connect_server("x", sse).error().display(),
              "Transport error: SSE MCP url rejected — resolves to a private or internal network address (SSRF guard): "
              "http://127.0.0.1:9/sse");
    qorva_config::McpServerConfig http;
    http.transport = qorva_config::McpTransportKind::StreamableHttp;
    EXPECT_EQ(mcp_connect_server("x", http).error().display(),
              "Initialization failed: streamable-http transport requires 'url'");
    // StreamableHttpTransport::create asks options.allows(url) before it builds a client, so the
    // refusal does not depend on anything listening on this port. The host is a name here, where
    // the SSE case uses a literal address.
    http.url = "http://localhost:1/mcp";
    EXPECT_EQ(mcp_connect_server("x", http).error().display(),
              "Transport error: Streamable-HTTP MCP url rejected — resolves to a private or internal network address "
              "(SSRF guard): http://localhost:1/mcp");
}

TEST(McpConnect, SilentServerIsGivenUpAndItsChildKilled) {
    qorva_testkit::TempDir record;
    // Long enough for the fixture's interpreter to start and record its id on a loaded machine:
    // a child killed before that leaves nothing to check.
    auto [name, outcome] = mcp_connect_with_timeout("quiet", fixture("silent", record), std::chrono::milliseconds(2500));
    EXPECT_EQ(name, "quiet");
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error().display(), "Transport error: connect to 'quiet' timed out after 2500ms");
    // A failed outcome carries no transport to ask for a pid, so the id comes from the file that
    // the child wrote.
    const int pid = recorded_pid(record);
    // Stops the test on -1, which must not be passed on to kill.
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(process_gone(pid));
}

// An empty tool list must not count as a failed connect when the server offers resources.
TEST(McpConnect, ResourcesOnlyServerConnectsWithoutTools) {
    qorva_testkit::TempDir record;
    auto conn = mcp_connect_server("skills", fixture("resources", record));
    ASSERT_TRUE(conn.has_value()) << conn.error().display();
    EXPECT_TRUE(conn->tools.empty());
    EXPECT_TRUE(conn->supports_resources);
}

// Each row sets the fixture's reply to resources/list and to resources/read, then compares both
// results as text, whether they are values or errors. In the first row the first content item has
// no text, so the read goes on to the item that holds "second".
TEST(McpManager, ResourceListsAndReadsAndTheirFailureTexts) {
    struct Case {
        std::string list;  // the reply's members
        std::string reads; // uri -> the reply's members
        std::string listed; // URIs joined with " ", or the error text
        std::string read;   // of "skill://a": the text or the error text
    };
    const std::vector<Case> cases = {
        {R"({"result": {"resources": [{"uri": "skill://a", "name": "a"}, {"uri": "file:///b"}]}})",
         R"({"skill://a": {"result": {"contents": [{"uri": "skill://a"}, {"uri": "skill://a", "text": "second"}]}}})",
         "skill://a file:///b", "second"},
        {R"({"result": null})", R"({"skill://a": {"result": null}})",
         "Transport error: No result in resources/list response",
         "Transport error: No result in resources/read response"},
        {R"({"result": {"resources": 5}})", R"({"skill://a": {"result": {"contents": [{"uri": "skill://a"}]}}})",
         "Transport error: Failed to parse resources/list: invalid type: integer `5`, expected a sequence",
         "Transport error: No text content in resource 'skill://a'"},
        // An error reply is the transport's error, unchanged.
        {R"({"error": {"code": -32601, "message": "nope"}})", R"({"skill://a": {"result": {"contents": 1}}})",
         "JSON-RPC error -32601: nope",
         "Transport error: Failed to parse resources/read: invalid type: integer `1`, expected a sequence"},
    };
    // The replies are passed in the child's environment, which is fixed at spawn, so each row
    // needs a server of its own.
    for (const auto& c : cases) {
        qorva_testkit::TempDir record;
        auto conn = mcp_connect_server(
            "docs", fixture("resources", record, {{"MCP_FIXTURE_LIST", c.list}, {"MCP_FIXTURE_READS", c.reads}}));
        ASSERT_TRUE(conn.has_value()) << conn.error().display();
        McpManager manager;
        // The connection is moved into the manager, so from here on the server is reached by its
        // name.
        manager.insert(std::move(*conn));
        auto listed = manager.list_resources("docs");
        std::string got;
        if (listed) {
            for (const auto& resource : *listed) got += (got.empty() ? "" : " ") + resource.uri;
        } else {
            got = listed.error().display();
        }
        EXPECT_EQ(got, c.listed);
        // The read is made even when the listing failed, as in the second to fourth rows, because
        // it does not depend on an earlier listing.
        auto read = manager.read_resource("docs", "skill://a");
        EXPECT_EQ(read ? *read : read.error().display(), c.read);
        manager.shutdown();
    }
    // With no entry of that name, both calls must return an error that names the server.
    McpManager empty;
    EXPECT_EQ(empty.list_resources("docs").error().display(), "Server not found: docs");
    EXPECT_EQ(empty.read_resource("docs", "skill://a").error().display(), "Server not found: docs");
}

// The handshake and the tool list must come through although the server also sends messages that
// match no pending request. Both tools arriving shows that no such message was taken for the
// reply.
TEST(StdioTransport, UnknownIdsAndNotificationsAreDropped) {
    qorva_testkit::TempDir record;
    auto conn = mcp_connect_server("odd", fixture("unknown-id", record));
    ASSERT_TRUE(conn.has_value()) << conn.error().display();
    EXPECT_EQ(conn->tools.size(), 2u);
    EXPECT_TRUE(conn->transport->is_alive());
}

TEST(StdioTransport, OverlongOutputIsDroppedAndTheServerGoesOn) {
    StdioTransport::Options options;
    // A small cap keeps the test quick: 5000 is over it and 4094 is two below it, so output is
    // tried on both sides of the limit.
    options.line_cap = 4096;
    // A line of other output over the cap costs nothing: the reply after it is read.
    for (const char* length : {"5000", "4094"}) {
        SCOPED_TRACE(length);
        qorva_testkit::TempDir record;
        auto config = fixture("long-line", record, {{"MCP_FIXTURE_LONG", length}});
        // Spawned directly because the connect helper used elsewhere is not given transport
        // options here. No handshake is made by spawn in this use, so the test sends initialize
        // itself.
        auto t = StdioTransport::spawn(*config.command, *config.args, *config.env, options);
        ASSERT_TRUE(t.has_value());
        ASSERT_TRUE((*t)->send_request({"2.0", 1, "initialize", Value::object()}).has_value());
        auto list = (*t)->send_request({"2.0", 2, "tools/list", std::nullopt});
        ASSERT_TRUE(list.has_value()) << list.error().display();
        EXPECT_TRUE((*t)->is_alive());
        (*t)->close();
    }
}

// A reply over the line cap must fail the call it belongs to, at once and by name, without ending
// the connection.
TEST(StdioTransport, AReplyOverTheCapFailsItsCallAndTheNextCallWorks) {
    struct Case {
        const char* name;
        Value arguments;
    };
    // The place of the id matters because the reply, with a size of 20000, runs far past the 4096
    // byte cap. With the id first it lies within the part under the cap; with the id last it comes
    // after the cut, and the call must still be matched and failed.
    const Case cases[] = {
        {"id first", {{"size", 20000}}},
        {"id last", {{"size", 20000}, {"id_last", true}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        qorva_testkit::TempDir record;
        auto config = fixture("normal", record);
        StdioTransport::Options options;
        options.line_cap = 4096;
        auto t = StdioTransport::spawn(*config.command, *config.args, *config.env, options);
        ASSERT_TRUE(t.has_value());
        ASSERT_TRUE((*t)->send_request({"2.0", 1, "initialize", Value::object()}).has_value());
        auto big = (*t)->send_request({"2.0", 2, "tools/call", Value{{"name", "big"}, {"arguments", c.arguments}}});
        ASSERT_FALSE(big.has_value());
        EXPECT_EQ(big.error().display(),
                  "Transport error: Result too large: the server's reply exceeded the 4096 bytes line limit and "
                  "was dropped");
        EXPECT_TRUE((*t)->is_alive());
        // A small call right after the dropped one shows that the remains of the long line are not
        // read as the start of the next reply.
        auto next = (*t)->send_request({"2.0", 3, "tools/call", Value{{"name", "small"}, {"arguments", {{"size", 10}}}}});
        ASSERT_TRUE(next.has_value()) << next.error().display();
        EXPECT_EQ(next->result->at("content").at(0).at("text"), std::string(10, 'z'));
        (*t)->close();
    }
}

TEST(StdioTransport, TheServersOwnRequestsAreAnsweredAndNeverTakenForTheReply) {
    qorva_testkit::TempDir record;
    auto conn = mcp_connect_server("asks", fixture("asks", record));
    ASSERT_TRUE(conn.has_value()) << conn.error().display();
    // The connect already used ids 1 and 2 for initialize and tools/list, so this call takes
    // another one.
    auto reply = conn->transport->send_request({"2.0", 7, "tools/call", Value{{"name", "t"}}});
    ASSERT_TRUE(reply.has_value()) << reply.error().display();
    // The server's ping took the call's own id; the call's result is intact, and every request
    // of the server got its answer.
    const auto answers = nlohmann::json::parse(reply->result->at("content").at(0).at("text").get<std::string>());
    // Compared as parsed JSON, so key order does not matter but the order of the answers does. The
    // ping gets an empty result, and the three methods the client does not offer get -32601. Each
    // id returns in the type it came in, number or string.
    const auto expected = nlohmann::json::parse(R"([
        {"id": 3, "jsonrpc": "2.0", "result": {}},
        {"error": {"code": -32601, "message": "Method not found: roots/list"}, "id": "r", "jsonrpc": "2.0"},
        {"error": {"code": -32601, "message": "Method not found: sampling/createMessage"}, "id": "s", "jsonrpc": "2.0"},
        {"error": {"code": -32601, "message": "Method not found: elicitation/create"}, "id": "e", "jsonrpc": "2.0"}
    ])");
    EXPECT_EQ(answers, expected);
    EXPECT_TRUE(conn->transport->is_alive());
    conn->transport->close();
}

// A helper process that inherited the server's output keeps the pipe open, so end of file does not
// arrive when the server itself exits. The exit has to be noticed in another way.
TEST(StdioTransport, AServerWhoseHelperHoldsItsOutputIsGoneWhenItExits) {
    qorva_testkit::TempDir record;
    auto config = fixture("crash-child", record);
    StdioTransport::Options options;
    options.request_timeout = std::chrono::seconds(50); // past the helper's life: a wait for EOF shows
    auto t = StdioTransport::spawn(*config.command, *config.args, *config.env, options);
    ASSERT_TRUE(t.has_value());
    ASSERT_TRUE((*t)->send_request({"2.0", 1, "initialize", Value::object()}).has_value());
    auto call = (*t)->send_request({"2.0", 2, "tools/call", Value{{"name", "t"}}});
    ASSERT_FALSE(call.has_value());
    // This text, and not the one for a timeout, proves that the call ended because of the exit.
    EXPECT_EQ(call.error().display(), "Transport error: MCP stdio server exited before responding");
    EXPECT_FALSE((*t)->is_alive());
    (*t)->close(); // ends the helper with the group
}

TEST(StdioTransport, ErrorOutputGoesToTheLogAtDebugLevelWithinItsBound) {
    // Must exist before the server starts, or its first lines would be missed.
    qorva_base::LogCapture capture;
    qorva_testkit::TempDir record;
    // Asks for 500 lines of noise, which with the fixture's own start line makes 501.
    auto conn = mcp_connect_server("noisy", fixture("normal", record, {{"MCP_FIXTURE_STDERR", "500"}}));
    ASSERT_TRUE(conn.has_value()) << conn.error().display();
    conn->transport->close(); // the output ends: the last lines are logged
    std::vector<std::string> lines;
    for (const auto& entry : capture.records_for("qorva_mcp::transport::stdio")) {
        if (!entry.message.starts_with("[mcp stderr] ")) continue;
        EXPECT_EQ(entry.level, qorva_base::LogLevel::Debug) << entry.message;
        // 13 is the length of the "[mcp stderr] " prefix, with its trailing space. A change to the
        // prefix must change this number too.
        lines.push_back(entry.message.substr(13));
    }
    // 501 lines: the first 50, a count of the 401 left out, the last 50.
    ASSERT_EQ(lines.size(), 101u);
    // The start line takes index 0, so "noise n" sits at n + 1 in the first half and "noise 48"
    // closes it at 49. Noise 49 to 449 are the 401 left out. The count takes index 50, and noise
    // 450 to 499 fill 51 to 100.
    EXPECT_EQ(lines[0], "fixture started");
    EXPECT_EQ(lines[49], "noise 48");
    EXPECT_EQ(lines[50], "\u2026 401 lines not logged");
    EXPECT_EQ(lines[51], "noise 450");
    EXPECT_EQ(lines[100], "noise 499");
}

TEST(McpConnect, ToolListsFollowEveryPageWithinTheirBound) {
    // Builds a JSON array of nine tools, t0 to t8. With a page size of 3 no single page can hold
    // them, so the full list in order proves that the pages were followed and joined.
    std::string many = "[";
    for (int i = 0; i < 9; ++i) {
        if (i > 0) many += ",";
        many += R"({"name":"t)" + std::to_string(i) + R"(","inputSchema":{"type":"object"}})";
    }
    many += "]";
    qorva_testkit::TempDir record;
    auto conn = mcp_connect_server("paged", fixture("normal", record, {{"MCP_FIXTURE_TOOLS", many}, {"MCP_FIXTURE_PAGE", "3"}}));
    ASSERT_TRUE(conn.has_value()) << conn.error().display();
    std::vector<std::string> names;
    for (const auto& tool : conn->tools) names.push_back(tool.name);
    EXPECT_EQ(names, (std::vector<std::string>{"t0", "t1", "t2", "t3", "t4", "t5", "t6", "t7", "t8"}));
    const std::string sent = slurp(record.path() / "stdin.log");
    // The cursor goes back to the server as the server gave it, inside "params", which the first
    // request does not have.
    EXPECT_NE(sent.find(R"("method":"tools/list","params":{"cursor":"page-2"})"), std::string::npos) << sent;
    conn->transport->close();

    // A server whose pages never end gives what the bound allows, and a line says so.
    qorva_testkit::TempDir endless_record;
    testing::internal::CaptureStderr();
    auto endless = mcp_connect_server(
        "endless", fixture("normal", endless_record, {{"MCP_FIXTURE_PAGE", "1"}, {"MCP_FIXTURE_ENDLESS", "1"}}));
    // The captured text is taken before the fatal check below: gtest allows one stderr capture at
    // a time, and leaving the test early would keep it open.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[mcp] 'endless': tool list cut after 100 pages (2 tools); the rest is not offered\n");
    ASSERT_TRUE(endless.has_value()) << endless.error().display();
    std::uint64_t id = 100;
    testing::internal::CaptureStderr();
    // The same endless server is listed again with a bound of 4 pages instead of the 100 seen
    // above. The callback supplies the request ids, starting at 100.
    auto bounded = list_server_tools(*endless->transport, "endless", [&id] { return id++; }, 4);
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(bounded.has_value()) << bounded.error().display();
    EXPECT_EQ(bounded->size(), 2u); // two tools, then pages without any
    EXPECT_EQ(err, "[mcp] 'endless': tool list cut after 4 pages (2 tools); the rest is not offered\n");
    endless->transport->close();
}

// Follows a change notice from the server through to the tools that the manager offers. Refresh
// names the servers it listed again, so an empty result means that nothing was pending.
TEST(McpManager, AChangedToolListIsListedAgain) {
    qorva_testkit::TempDir record;
    auto conn = mcp_connect_server("fx", fixture("changes", record));
    ASSERT_TRUE(conn.has_value()) << conn.error().display();
    McpManager manager;
    manager.insert(std::move(*conn));
    EXPECT_TRUE(manager.refresh_changed_tools().empty()); // nothing said yet
    // The call is made for its side effect: in this mode it causes the server to announce a
    // changed list.
    auto call = manager.find("fx")->transport->send_request({"2.0", 9, "tools/call", Value{{"name", "alpha"}}});
    ASSERT_TRUE(call.has_value()) << call.error().display();
    // The notice came before the call's reply: the next refresh lists again, once.
    EXPECT_EQ(manager.refresh_changed_tools(), std::vector<std::string>{"fx"});
    std::vector<std::string> names;
    for (const auto& [server, tool] : manager.list_all_tools()) names.push_back(tool->name);
    EXPECT_EQ(names, (std::vector<std::string>{"alpha", "beta", "gamma"}));
    // The first refresh used up the notice, so a second one finds nothing to do.
    EXPECT_TRUE(manager.refresh_changed_tools().empty());
    manager.shutdown();
}

// On stdio a timeout gives up the whole server, not just the one request: the process must be gone
// and the transport dead. Compare the cancelled wait below, which leaves the server running.
TEST(StdioTransport, RequestTimeoutKillsTheServer) {
    qorva_testkit::TempDir record;
    auto config = fixture("silent", record);
    StdioTransport::Options options;
    options.request_timeout = std::chrono::milliseconds(200);
    auto t = StdioTransport::spawn(*config.command, *config.args, *config.env, options);
    ASSERT_TRUE(t.has_value());
    auto reply = (*t)->send_request({"2.0", 1, "initialize", Value::object()});
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error().display(), "Transport error: MCP request timed out after 200ms");
    EXPECT_FALSE((*t)->is_alive());
    // The pid can still be read from the transport after the process has ended.
    EXPECT_TRUE(process_gone((*t)->pid()));
    EXPECT_TRUE((*t)->close().has_value());
    // Closing twice, and after the server is already dead, must succeed both times.
    EXPECT_TRUE((*t)->close().has_value());
}

TEST(StdioTransport, ACancelledWaitEndsAndTheServerGoesOn) {
    struct Case {
        const char* name;
        bool cancel_first;         // the token is cancelled before the call
        std::size_t written_calls; // tools/call lines the server has seen after the cancelled one
    };
    // The last number is what the cancelled call adds to the server's input log. Cancelled
    // beforehand, it is not written at all (0); cancelled while waiting, it was already sent (1).
    // With the follow-up call the totals are 1 and 2.
    const Case cases[] = {{"cancelled before the call", true, 0}, {"cancelled while waiting", false, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        qorva_testkit::TempDir record;
        auto config = fixture("normal", record);
        auto t = StdioTransport::spawn(*config.command, *config.args, *config.env);
        ASSERT_TRUE(t.has_value());
        ASSERT_TRUE((*t)->waits_cancellably());
        ASSERT_TRUE((*t)->send_request({"2.0", 1, "initialize", Value::object()}).has_value());

        qorva_runtime::CancelToken cancel;
        if (c.cancel_first) cancel.cancel();
        // The thread holds a copy of the token, and cancelling the copy must reach the one passed
        // to the call. It fires after 100 ms while the server sleeps for 0.5 s, so the wait ends
        // well before the reply. In the first case it just cancels a second time.
        std::thread canceller([cancel] {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            cancel.cancel();
        });
        auto slow = (*t)->send_cancellable_request(
            {"2.0", 2, "tools/call", Value{{"name", "t"}, {"arguments", {{"sleep", 0.5}}}}}, cancel);
        // Joined before the fatal check, because returning from the test with the thread still
        // joinable would terminate the program.
        canceller.join();
        ASSERT_FALSE(slow.has_value());
        EXPECT_EQ(slow.error().display(), "Transport error: MCP request cancelled");
        EXPECT_TRUE((*t)->is_alive());

        // The late reply of the cancelled request is dropped; the next request gets its own.
        auto next = (*t)->send_request({"2.0", 3, "tools/call", Value{{"name", "after"}}});
        ASSERT_TRUE(next.has_value()) << next.error().display();
        EXPECT_EQ(next->result->at("content").at(0).at("text"), "called after");
        std::size_t calls = 0;
        // Counted after the follow-up call was answered, so the server has taken in the lines sent
        // before it.
        std::istringstream lines(slurp(record.path() / "stdin.log"));
        for (std::string line; std::getline(lines, line);)
            if (line.find("\"tools/call\"") != std::string::npos) ++calls;
        EXPECT_EQ(calls, c.written_calls + 1);
        (*t)->close();
    }
}

// One server that works, one that answers with an error and one that can't be started: the two
// failures must not cost the first its place.
TEST(McpManager, ConnectAllKeepsWhatConnected) {
    qorva_testkit::TempDir a;
    qorva_testkit::TempDir b;
    std::map<std::string, qorva_config::McpServerConfig> servers;
    servers["good"] = fixture("normal", a);
    servers["bad"] = fixture("rpc-error", b);
    qorva_config::McpServerConfig missing;
    missing.command = "/nonexistent/mcp";
    servers["gone"] = missing;
    testing::internal::CaptureStderr();
    auto manager = mcp_connect_all(servers);
    const std::string err = testing::internal::GetCapturedStderr();
    // Searched for instead of compared whole, which leaves open what else is written about the two
    // failed servers.
    EXPECT_NE(err.find("[mcp] Connected to 'good': 2 tools, resources=false\n"), std::string::npos) << err;
    EXPECT_EQ(manager->server_names(), (std::vector<std::string>{"good"}));
    EXPECT_TRUE(manager->is_server_alive("good"));
    // A failed server has no entry, and asking about it gives false instead of an error.
    EXPECT_FALSE(manager->is_server_alive("bad"));
    EXPECT_EQ(manager->list_all_tools().size(), 2u);
    // Closing an unknown name must do nothing.
    manager->close_server("nobody");
    manager->shutdown();
    EXPECT_FALSE(manager->is_server_alive("good"));
    EXPECT_TRUE(manager->list_all_tools().empty()); // a dead stdio server lists nothing
    // Shutdown ends the servers but keeps their entries, so the name is still listed while its
    // tools are not.
    EXPECT_EQ(manager->server_names(), (std::vector<std::string>{"good"}));

    // With nothing configured the result is still a usable manager, not a null pointer.
    EXPECT_TRUE(mcp_connect_all({})->server_names().empty());
}

} // namespace manager_test
} // namespace
} // namespace qorva_mcp
