// Connecting stdio MCP servers: a python fixture for the odd cases, the reference server for
// the real handshake.

#include <qorva_mcp/client/manager.hpp>
#include <qorva_mcp/transports/stdio.hpp>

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

const std::string kFixture = std::string(QORVA_FIXTURES_DIR) + "/mcp_stdio_server.py";

std::string slurp(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

qorva_config::McpServerConfig fixture(const std::string& mode, const qorva_testkit::TempDir& record,
                                      std::map<std::string, std::string> env = {}) {
    qorva_config::McpServerConfig config;
    config.transport = qorva_config::McpTransportKind::Stdio;
    config.command = "/usr/bin/python3"; // not a shell shim, which would add variables of its own
    config.args = std::vector<std::string>{kFixture, mode, record.path().string()};
    config.env = std::move(env);
    return config;
}

bool process_gone(int pid) {
    for (int i = 0; i < 200; ++i) {
        if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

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
    env.set("QORVA_SECRET_OUTSIDE", "must not pass");
    env.set("LANG", "C.UTF-8");
    auto conn = mcp_connect_server("fx", fixture("normal", record, {{"ENTRY_VAR", "1"}, {"LANG", "fr_FR.UTF-8"}}));
    ASSERT_TRUE(conn.has_value()) << conn.error().display();
    EXPECT_EQ(conn->name, "fx");
    ASSERT_EQ(conn->tools.size(), 2u); // the cursor of a second page is not followed
    EXPECT_EQ(conn->tools[0].name, "alpha");
    EXPECT_FALSE(conn->tools[1].description.has_value());
    EXPECT_FALSE(conn->supports_resources);
    conn->transport->close();

    EXPECT_EQ(slurp(record.path() / "stdin.log"),
              R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"capabilities":{"tools":{}},"clientInfo":{"name":"quorvel-core","version":"0.3.0"},"protocolVersion":"2025-03-26"}})"
              "\n"
              R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
              "\n"
              R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})"
              "\n");
    auto seen = nlohmann::json::parse(slurp(record.path() / "env.json"));
    std::set<std::string> allowed(std::begin(stdio_passed_variables), std::end(stdio_passed_variables));
    allowed.insert("ENTRY_VAR");
    for (const auto& [name, value] : seen.items()) {
        // python itself may add LC_CTYPE when coercing the C locale
        EXPECT_TRUE(allowed.contains(name)) << "leaked into the child: " << name;
    }
    EXPECT_EQ(seen["ENTRY_VAR"], "1");
    EXPECT_EQ(seen["LANG"], "fr_FR.UTF-8");
    EXPECT_FALSE(seen.contains("QORVA_SECRET_OUTSIDE"));
}

TEST(McpConnect, FailureTexts) {
    qorva_testkit::TempDir record;
    qorva_config::McpServerConfig no_command;
    no_command.url = "http://example.com";
    EXPECT_EQ(mcp_connect_server("x", no_command).error().display(),
              "Initialization failed: stdio transport requires 'command'");

    qorva_config::McpServerConfig missing;
    missing.command = "/nonexistent/mcp-server";
    EXPECT_EQ(mcp_connect_server("x", missing).error().display().rfind("Transport error: Failed to spawn '/nonexistent/mcp-server': ", 0), 0u);

    EXPECT_EQ(mcp_connect_server("x", fixture("rpc-error", record)).error().display(), "JSON-RPC error -32000: boom");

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
    const int pid = recorded_pid(record);
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(process_gone(pid));
}

TEST(McpConnect, ResourcesOnlyServerConnectsWithoutTools) {
    qorva_testkit::TempDir record;
    auto conn = mcp_connect_server("skills", fixture("resources", record));
    ASSERT_TRUE(conn.has_value()) << conn.error().display();
    EXPECT_TRUE(conn->tools.empty());
    EXPECT_TRUE(conn->supports_resources);
}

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
    for (const auto& c : cases) {
        qorva_testkit::TempDir record;
        auto conn = mcp_connect_server(
            "docs", fixture("resources", record, {{"MCP_FIXTURE_LIST", c.list}, {"MCP_FIXTURE_READS", c.reads}}));
        ASSERT_TRUE(conn.has_value()) << conn.error().display();
        McpManager manager;
        manager.insert(std::move(*conn));
        auto listed = manager.list_resources("docs");
        std::string got;
        if (listed) {
            for (const auto& resource : *listed) got += (got.empty() ? "" : " ") + resource.uri;
        } else {
            got = listed.error().display();
        }
        EXPECT_EQ(got, c.listed);
        auto read = manager.read_resource("docs", "skill://a");
        EXPECT_EQ(read ? *read : read.error().display(), c.read);
        manager.shutdown();
    }
    McpManager empty;
    EXPECT_EQ(empty.list_resources("docs").error().display(), "Server not found: docs");
    EXPECT_EQ(empty.read_resource("docs", "skill://a").error().display(), "Server not found: docs");
}

TEST(StdioTransport, UnknownIdsAndNotificationsAreDropped) {
    qorva_testkit::TempDir record;
    auto conn = mcp_connect_server("odd", fixture("unknown-id", record));
    ASSERT_TRUE(conn.has_value()) << conn.error().display();
    EXPECT_EQ(conn->tools.size(), 2u);
    EXPECT_TRUE(conn->transport->is_alive());
}

TEST(StdioTransport, OverlongLineEndsTheTransport) {
    qorva_testkit::TempDir record;
    auto config = fixture("long-line", record, {{"MCP_FIXTURE_LONG", "5000"}});
    StdioTransport::Options options;
    options.line_cap = 4096;
    auto t = StdioTransport::spawn(*config.command, *config.args, *config.env, options);
    ASSERT_TRUE(t.has_value());
    auto init = (*t)->send_request({"2.0", 1, "initialize", Value::object()});
    ASSERT_TRUE(init.has_value()) << init.error().display();
    auto list = (*t)->send_request({"2.0", 2, "tools/list", std::nullopt});
    ASSERT_FALSE(list.has_value());
    EXPECT_EQ(list.error().display(), "Transport error: MCP stdio server exited before responding");
    EXPECT_FALSE((*t)->is_alive());
    EXPECT_EQ((*t)->send_request({"2.0", 3, "tools/list", std::nullopt}).error().display(),
              "Transport error: MCP stdio server is no longer running");

    // A line just under the cap (with its newline) is read.
    qorva_testkit::TempDir record2;
    auto fits = fixture("long-line", record2, {{"MCP_FIXTURE_LONG", "4094"}});
    auto t2 = StdioTransport::spawn(*fits.command, *fits.args, *fits.env, options);
    ASSERT_TRUE(t2.has_value());
    ASSERT_TRUE((*t2)->send_request({"2.0", 1, "initialize", Value::object()}).has_value());
    EXPECT_TRUE((*t2)->send_request({"2.0", 2, "tools/list", std::nullopt}).has_value());
    EXPECT_TRUE((*t2)->is_alive());
}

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
    EXPECT_TRUE(process_gone((*t)->pid()));
    EXPECT_TRUE((*t)->close().has_value());
    EXPECT_TRUE((*t)->close().has_value());
}

TEST(StdioTransport, ACancelledWaitEndsAndTheServerGoesOn) {
    struct Case {
        const char* name;
        bool cancel_first;         // the token is cancelled before the call
        std::size_t written_calls; // tools/call lines the server has seen after the cancelled one
    };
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
        std::thread canceller([cancel] {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            cancel.cancel();
        });
        auto slow = (*t)->send_cancellable_request(
            {"2.0", 2, "tools/call", Value{{"name", "t"}, {"arguments", {{"sleep", 0.5}}}}}, cancel);
        canceller.join();
        ASSERT_FALSE(slow.has_value());
        EXPECT_EQ(slow.error().display(), "Transport error: MCP request cancelled");
        EXPECT_TRUE((*t)->is_alive());

        // The late reply of the cancelled request is dropped; the next request gets its own.
        auto next = (*t)->send_request({"2.0", 3, "tools/call", Value{{"name", "after"}}});
        ASSERT_TRUE(next.has_value()) << next.error().display();
        EXPECT_EQ(next->result->at("content").at(0).at("text"), "called after");
        std::size_t calls = 0;
        std::istringstream lines(slurp(record.path() / "stdin.log"));
        for (std::string line; std::getline(lines, line);)
            if (line.find("\"tools/call\"") != std::string::npos) ++calls;
        EXPECT_EQ(calls, c.written_calls + 1);
        (*t)->close();
    }
}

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
    EXPECT_NE(err.find("[mcp] Connected to 'good': 2 tools, resources=false\n"), std::string::npos) << err;
    EXPECT_EQ(manager->server_names(), (std::vector<std::string>{"good"}));
    EXPECT_TRUE(manager->is_server_alive("good"));
    EXPECT_FALSE(manager->is_server_alive("bad"));
    EXPECT_EQ(manager->list_all_tools().size(), 2u);
    manager->close_server("nobody");
    manager->shutdown();
    EXPECT_FALSE(manager->is_server_alive("good"));
    EXPECT_TRUE(manager->list_all_tools().empty()); // a dead stdio server lists nothing
    EXPECT_EQ(manager->server_names(), (std::vector<std::string>{"good"}));

    EXPECT_TRUE(mcp_connect_all({})->server_names().empty());
}

} // namespace manager_test
} // namespace
} // namespace qorva_mcp
