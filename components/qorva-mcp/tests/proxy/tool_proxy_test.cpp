// MCP tools in the registry: names, flags, calls and results, against the python fixture and
// the reference "everything" server (skipped without Node or the npm package).

#include <qorva_mcp/proxy/tool_proxy.hpp>

#include <qorva_runtime/cancel.hpp>
#include <qorva_testkit/process.hpp>
#include <qorva_testkit/temp.hpp>
#include <qorva_tools/framework/context.hpp>
#include <qorva_tools/framework/registry.hpp>
#include <qorva_tools/framework/tool_names.hpp>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <thread>

namespace qorva_mcp {
namespace {
namespace tool_proxy_test {

const std::string kFixture = std::string(QORVA_FIXTURES_DIR) + "/mcp_stdio_server.py";
// The path starts from the parent of the build directory, so a build in /w/build looks under
// /w/third_party. The package may be absent: the test that uses this path checks for the file
// first and skips without it.
const std::filesystem::path kEverything =
    std::filesystem::path(QORVA_BINARY_DIR).parent_path() /
    "third_party/mcp-node/node_modules/@modelcontextprotocol/server-everything/dist/index.js";

// Builds a configuration that starts the python fixture in its "normal" mode with the record
// directory as last argument. Null `tools` leaves the fixture's own tool list in place, and an
// unset `deferred` is passed on unset, which registration takes as deferred. Just the path is
// copied, so the caller keeps the TempDir alive while the server runs.
qorva_config::McpServerConfig fixture(const qorva_testkit::TempDir& record, const nlohmann::json& tools = nullptr,
                                      std::optional<bool> deferred = std::nullopt) {
    qorva_config::McpServerConfig config;
    config.command = "/usr/bin/python3"; // not a shell shim, which would add variables of its own
    config.args = std::vector<std::string>{kFixture, "normal", record.path().string()};
    // The list travels as JSON text in an environment variable. For null the variable is left out
    // altogether, not set to the text "null".
    if (!tools.is_null()) config.env = std::map<std::string, std::string>{{"MCP_FIXTURE_TOOLS", tools.dump()}};
    config.deferred = deferred;
    return config;
}

// A listed tool with no description, which is why the proxy made from it reports an empty one.
nlohmann::json tool(const std::string& name) { return {{"name", name}, {"inputSchema", {{"type", "object"}}}}; }

// The order counts: the tests compare this list element by element, so they also pin the order of
// registration.
std::vector<std::string> names(const qorva_tools::ToolRegistry& registry) { return registry.tool_names(); }

/// The fixture in `mode` as the server "fx", connected, its tools registered in `registry`.
std::shared_ptr<McpManager> registered_fixture(qorva_tools::ToolRegistry& registry, const qorva_testkit::TempDir& record,
                                               const std::string& mode, std::optional<bool> deferred) {
    auto config = fixture(record, nullptr, deferred);
    // Replaces the arguments fixture() filled in, since that helper knows no mode but "normal";
    // the command and `deferred` set there stay.
    config.args = std::vector<std::string>{kFixture, mode, record.path().string()};
    std::map<std::string, qorva_config::McpServerConfig> servers{{"fx", config}};
    // Connecting reports on stderr, for example "[mcp] Connected to ...", and the capture keeps
    // that out of the test output. gtest allows one stderr capture at a time, so GetCapturedStderr
    // has to end this one before another begins.
    testing::internal::CaptureStderr();
    auto manager = mcp_connect_all(servers);
    testing::internal::GetCapturedStderr();
    // The servers map is handed over a second time because each tool's deferred flag comes from
    // its server's configuration. The empty third argument reserves no names, so the fixture's
    // tools can keep short names such as "alpha".
    register_mcp_tools(registry, manager, {}, servers);
    return manager;
}

// Both servers list "search", so both copies take the mcp__server__tool form. "Read" and "Skill"
// are reserved, and "read" differs from a reserved name in case alone. Of beta's two "dup" entries
// the first keeps the short name and the second takes the long one, so neither is lost.
TEST(McpToolNames, ClashesTakeTheLongForm) {
    qorva_testkit::TempDir a;
    qorva_testkit::TempDir b;
    std::map<std::string, qorva_config::McpServerConfig> servers;
    servers["alpha"] = fixture(a, nlohmann::json::array({tool("search"), tool("Read"), tool("read"), tool("Skill")}), false);
    servers["beta"] = fixture(b, nlohmann::json::array({tool("search"), tool("dup"), tool("dup")}));
    testing::internal::CaptureStderr();
    auto manager = mcp_connect_all(servers);
    testing::internal::GetCapturedStderr();
    qorva_tools::ToolRegistry registry;
    register_mcp_tools(registry, manager, ReservedNames{"Read", "Skill", "ToolSearch"}, servers);
    EXPECT_EQ(names(registry), (std::vector<std::string>{"mcp__alpha__search", "mcp__alpha__Read", "mcp__alpha__read",
                                                         "mcp__alpha__Skill", "mcp__beta__search", "dup",
                                                         "mcp__beta__dup"}));
    auto read = registry.find("mcp__alpha__read");
    ASSERT_NE(read, nullptr);
    EXPECT_FALSE(read->is_deferred()); // alpha sets deferred = false
    EXPECT_EQ(read->category(), qorva_tools::ToolCategory::Mcp);
    EXPECT_FALSE(read->is_read_only({}));
    EXPECT_EQ(read->description(), "");
    EXPECT_TRUE(registry.find("dup")->is_deferred()); // beta says nothing: deferred
    EXPECT_EQ(registry.find("mcp__alpha__search")->tool_call_summary({{"q", "x"}}), R"(MCP alpha/search: {"q":"x"})");

    // "search" stays long although this registry holds nothing from alpha and no name is reserved:
    // the clash is found among the manager's servers. The last argument sets the deferred flag
    // directly, so "dup" is not deferred here while it is in the first registry.
    qorva_tools::ToolRegistry single;
    register_mcp_server_tools(single, manager, "beta", {}, false);
    EXPECT_EQ(names(single), (std::vector<std::string>{"mcp__beta__search", "dup", "mcp__beta__dup"}));
    EXPECT_FALSE(single.find("dup")->is_deferred());
    manager->shutdown();
}

// Look-alikes of a reserved name and names the vendors refuse go out namespaced, vendor-safe and
// unique; the question names the server and the tool as the server lists it.
TEST(McpToolNames, LookAlikesAndUnsafeNamesAreNamespaced) {
    qorva_testkit::TempDir a;
    const std::string cyrillic = "R\u0435ad"; // Cyrillic е
    // Long enough to need cutting: the prefix "mcp__look__" takes 11 characters and 53 of these 80
    // are kept, which makes 64 in all.
    const std::string long_name(80, 'x');
    std::map<std::string, qorva_config::McpServerConfig> servers;
    servers["look"] = fixture(a, nlohmann::json::array({tool("read"), tool("Read "), tool(cyrillic), tool("R ad"),
                                                        tool("TOOLSEARCH"), tool("notes"), tool(long_name)}));
    testing::internal::CaptureStderr();
    auto manager = mcp_connect_all(servers);
    testing::internal::GetCapturedStderr();
    qorva_tools::ToolRegistry registry;
    register_mcp_tools(registry, manager, ReservedNames{"Read", "ToolSearch"}, servers);
    // "read" and "TOOLSEARCH" match reserved names but for case. "Read " turns its space into an
    // underscore, and the Cyrillic letter, two bytes in UTF-8, becomes a single underscore, giving
    // R_ad. "R ad" ends up as the same R_ad and so gets the suffix _2. "notes" is free and
    // acceptable as it is, so it stays short.
    const std::vector<std::string> expected{"mcp__look__read",        "mcp__look__Read_", "mcp__look__R_ad",
                                            "mcp__look__R_ad_2",      "mcp__look__TOOLSEARCH", "notes",
                                            "mcp__look__" + std::string(53, 'x')};
    EXPECT_EQ(names(registry), expected);
    for (const auto& name : names(registry)) {
        EXPECT_TRUE(qorva_tools::is_vendor_tool_name(name)) << name;
    }
    // The shared_ptr returned by find() is a temporary; the raw pointer stays usable because the
    // registry still holds the tool.
    const auto* proxy = dynamic_cast<const McpToolProxy*>(registry.find("mcp__look__R_ad").get());
    ASSERT_NE(proxy, nullptr);
    EXPECT_EQ(proxy->question_name(), "mcp look \u00b7 " + cyrillic);
    EXPECT_EQ(dynamic_cast<const McpToolProxy&>(*registry.find("notes")).question_name(), "mcp look \u00b7 notes");
    // Hooks know every one by its long name with both names as listed, whatever it is offered as.
    EXPECT_EQ(proxy->other_names(), std::vector<std::string>{"mcp__look__" + cyrillic});
    EXPECT_EQ(registry.find("notes")->other_names(), std::vector<std::string>{"mcp__look__notes"});
    // The offered name already equals the long name, so there is no other name to list.
    EXPECT_EQ(registry.find("mcp__look__TOOLSEARCH")->other_names(), std::vector<std::string>{});
    // The server still gets the name it listed.
    const auto* listed = dynamic_cast<const McpToolProxy*>(registry.find("mcp__look__Read_").get());
    ASSERT_NE(listed, nullptr);
    EXPECT_EQ(listed->tool_name(), "Read ");
    manager->shutdown();
}

// With no manager passed in, refresh_mcp_tools reaches the server through the proxies already
// registered, so the fixture has to begin with some tools of its own.
TEST(McpToolRefresh, AToolAServerAddsIsProxiedBeforeTheNextRequest) {
    qorva_testkit::TempDir record;
    qorva_tools::ToolRegistry registry;
    auto manager = registered_fixture(registry, record, "changes", /*deferred=*/false);
    refresh_mcp_tools(registry); // nothing changed: nothing new
    EXPECT_EQ(names(registry), (std::vector<std::string>{"alpha", "beta"}));

    // The first call makes the server add "gamma" and say so; before it, "gamma" is unknown.
    ASSERT_FALSE(registry.find("alpha")->execute(nlohmann::json::object()).is_error);
    // There is no polling here, so the test relies on the server's change being known by the time
    // alpha's call has returned.
    refresh_mcp_tools(registry);
    EXPECT_EQ(names(registry), (std::vector<std::string>{"alpha", "beta", "gamma"}));
    const auto gamma = registry.find("gamma");
    ASSERT_NE(gamma, nullptr);
    EXPECT_FALSE(gamma->is_deferred()); // as the server's other tools
    EXPECT_EQ(gamma->execute(nlohmann::json::object()), qorva_tools::ToolOutput::success("called gamma"));
    // A further refresh must not register "gamma" a second time, under its short name or a long
    // one, so the size stays at 3.
    refresh_mcp_tools(registry);
    EXPECT_EQ(registry.size(), 3u);
    manager->shutdown();
}

// A server that began with no tool has no proxy to find its manager by: the session's managers
// are asked all the same, and its late tool is offered as its configuration says.
TEST(McpToolRefresh, AServerThatBeganWithNoToolIsListedAgain) {
    for (const std::optional<bool> deferred : {std::optional<bool>(false), std::optional<bool>()}) {
        // The condition asks whether the optional holds a value, not what the value is: the first
        // round holds false and still takes the "deferred = false" label.
        SCOPED_TRACE(deferred ? "deferred = false" : "deferred unset");
        qorva_testkit::TempDir record;
        qorva_tools::ToolRegistry registry;
        auto manager = registered_fixture(registry, record, "late", deferred);
        ASSERT_EQ(registry.size(), 0u);
        const std::vector<std::shared_ptr<McpManager>> session{manager};
        // The file named "add" in the record directory is the fixture's cue to list its late tool.
        // The temporary stream closes at the end of this statement, so the file is complete before
        // the polling starts.
        std::ofstream(record.path() / "add") << "now";
        // The notice comes when the server sends it; each request's refresh looks for it.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        // Looks every 20 ms and stops as soon as the tool is there. After 30 seconds the loop
        // gives up, and the assertion below then fails the test instead of letting it hang.
        while (registry.find("late_tool") == nullptr && std::chrono::steady_clock::now() < until) {
            refresh_mcp_tools(registry, session);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        const auto late = registry.find("late_tool");
        ASSERT_NE(late, nullptr);
        // An unset setting counts as true, so the two rounds expect false and then true.
        EXPECT_EQ(late->is_deferred(), deferred.value_or(true));
        EXPECT_EQ(late->execute(nlohmann::json::object()), qorva_tools::ToolOutput::success("called late_tool"));
        manager->shutdown();
    }
}

TEST(McpToolSource, ProxiesAreToldFromOtherToolsAndADeadServersToolsSaySo) {
    qorva_testkit::TempDir record;
    std::map<std::string, qorva_config::McpServerConfig> servers{{"fx", fixture(record)}};
    testing::internal::CaptureStderr();
    auto manager = mcp_connect_all(servers);
    testing::internal::GetCapturedStderr();
    qorva_tools::ToolRegistry registry;
    register_mcp_tools(registry, manager, {}, servers);
    const auto alpha = registry.find("alpha");
    ASSERT_NE(alpha, nullptr);
    // The pointer refers to the tool held by `alpha`, so it is good for as long as that shared_ptr
    // is kept.
    const McpToolProxy* proxy = mcp_server_tool(*alpha);
    ASSERT_NE(proxy, nullptr);
    EXPECT_TRUE(proxy->server_alive());
    // The proxy outlives its server: closing it leaves the object in place, and the same proxy
    // that answered true before now answers false.
    manager->close_server("fx");
    EXPECT_FALSE(proxy->server_alive());
    manager->shutdown();
}

// Gives each test a server of its own with the one tool "t". gtest builds a new object per TEST_F,
// so request ids start afresh, which the id count in ResultsBecomeText needs, and a test may bring
// its server down without disturbing the others.
class FixtureServer : public ::testing::Test {
protected:
    void SetUp() override {
        std::map<std::string, qorva_config::McpServerConfig> servers{{"fx", fixture(m_record, nlohmann::json::array({tool("t")}))}};
        testing::internal::CaptureStderr();
        m_manager = mcp_connect_all(servers);
        testing::internal::GetCapturedStderr();
        register_mcp_tools(m_registry, m_manager, {}, servers);
        m_tool = m_registry.find("t");
        ASSERT_NE(m_tool, nullptr);
    }
    // gtest runs this even when the assertion at the end of SetUp fails; m_manager has been set by
    // then. The server is shut down before the members, and with them the record directory, are
    // destroyed.
    void TearDown() override { m_manager->shutdown(); }

    // The fixture answers with the fields of `reply`, so a test can dictate a result, an error or
    // a response holding neither.
    qorva_tools::ToolOutput call_with_reply(const nlohmann::json& reply) {
        return m_tool->execute({{"reply", reply}});
    }

    // Declared first so that it is destroyed last: the directory then outlasts the manager and the
    // tools whose server was given its path.
    qorva_testkit::TempDir m_record;
    std::shared_ptr<McpManager> m_manager;
    qorva_tools::ToolRegistry m_registry;
    std::shared_ptr<const qorva_tools::Tool> m_tool;
};

// Sends each reply through a real call and compares the whole output. Content items become lines
// joined by newlines, and a failed call comes back as an error output, not as an exception.
TEST_F(FixtureServer, ResultsBecomeText) {
    struct Case {
        nlohmann::json reply;
        qorva_tools::ToolOutput output;
    };
    // Byte counts are those of the decoded base64: eight characters with two padding signs make 8
    // / 4 * 3 - 2 = 4 bytes, while the lone "x" fills no group and counts as 0. The string "true"
    // in isError does not mark a failure. The positional form is built with json::array so that
    // its nested braces are not read as objects.
    const Case cases[] = {
        {{{"result", {{"content", {{{"type", "text"}, {"text", "a"}},
                                   {{"type", "image"}, {"data", "AAAA"}, {"mimeType", "image/png"}},
                                   {{"type", "resource"}, {"resource", {{"uri", "x://y"}}}}}}}}},
         qorva_tools::ToolOutput::success("a\n[image: image/png]\n[resource: x://y]")},
        // An embedded resource's text reaches the model whole; a binary one is named.
        {{{"result", {{"content", {{{"type", "resource"},
                                    {"resource", {{"uri", "file:///notes.txt"}, {"mimeType", "text/plain"},
                                                  {"text", "line 1\nline 2"}}}},
                                   {{"type", "resource"},
                                    {"resource", {{"uri", "file:///a.bin"}, {"mimeType", "application/octet-stream"},
                                                  {"blob", "AAECAw=="}}}},
                                   {{"type", "resource"}, {"resource", 7}}}}}}},
         qorva_tools::ToolOutput::success("[resource: file:///notes.txt]\nline 1\nline 2\n"
                                          "[resource: file:///a.bin (application/octet-stream, 4 bytes)]\n[resource]")},
        // The tool's own failure reaches the model as one, its text unchanged; only a boolean
        // true marks it.
        {{{"result", {{"content", nlohmann::json::array()}, {"isError", true}}}}, qorva_tools::ToolOutput::error("")},
        {{{"result", {{"content", {{{"type", "text"}, {"text", "disk full: /tmp"}}, {{"type", "text"}, {"text", "x"}}}},
                      {"isError", true}}}},
         qorva_tools::ToolOutput::error("disk full: /tmp\nx")},
        {{{"result", {{"content", {{{"type", "text"}, {"text", "fine"}}}}, {"isError", false}}}},
         qorva_tools::ToolOutput::success("fine")},
        {{{"result", {{"content", {{{"type", "text"}, {"text", "odd"}}}}, {"isError", "true"}}}},
         qorva_tools::ToolOutput::success("odd")},
        {{{"result", nlohmann::json::array({nlohmann::json::array({{{"type", "text"}, {"text", "positional"}}})})}},
         qorva_tools::ToolOutput::success("positional")},
        // Kinds not passed on are named in a line of their own; the call succeeds and keeps
        // the text beside them, in the array form of the result as well.
        {{{"result", {{"content", {{{"type", "text"}, {"text", "Here:"}},
                                   {{"type", "audio"}, {"data", "UklGRg=="}, {"mimeType", "audio/wav"}},
                                   {{"type", "resource_link"}, {"uri", "demo://resource/1"}, {"name", "Resource 1"}},
                                   {{"type", "resource_link"}, {"uri", "demo://r/2"}, {"name", "demo://r/2"}},
                                   {{"type", "hologram"}, {"frames", 3}}}}}}},
         qorva_tools::ToolOutput::success("Here:\n[audio: audio/wav, 4 bytes, not passed on]\n"
                                          "[resource link: demo://resource/1 (Resource 1)]\n[resource link: demo://r/2]\n"
                                          "[hologram content, not passed on]")},
        {{{"result", nlohmann::json::array({nlohmann::json::array({{{"type", "audio"}, {"data", "x"}}})})}},
         qorva_tools::ToolOutput::success("[audio: unknown type, 0 bytes, not passed on]")},
        // A malformed item of a kind the reader takes still fails the call.
        {{{"result", {{"content", {{{"kind", "text"}, {"text", "x"}}}}}}},
         qorva_tools::ToolOutput::error("MCP tool error: Transport error: Failed to parse tool result: missing field `type`")},
        {{{"result", {{"content", {{{"type", "image"}, {"data", "x"}}}}}}},
         qorva_tools::ToolOutput::error("MCP tool error: Transport error: Failed to parse tool result: missing field `mimeType`")},
        {{{"other", 1}}, qorva_tools::ToolOutput::error("MCP tool error: Transport error: No result in tool call response")},
        {{{"error", {{"code", -32602}, {"message", "bad args"}}}},
         qorva_tools::ToolOutput::error("MCP tool error: JSON-RPC error -32602: bad args")},
    };
    // EXPECT lets the loop run on after a mismatch, so every case spends its one request id and
    // the count below still holds.
    for (const auto& c : cases) EXPECT_EQ(call_with_reply(c.reply), c.output) << c.reply.dump();
    // Without a "reply" argument the fixture gives its standard answer. This is the one call added
    // to the number of cases below.
    EXPECT_EQ(m_tool->execute({{"q", 1}}), qorva_tools::ToolOutput::success("called t"));
    // The manager's ids start at 10; the stdio transport numbers its own lines.
    EXPECT_EQ(m_manager->take_request_id(), 10u + std::size(cases) + 1);
}

// Sends the same failing reply by three routes: the tool with a context, the text-only call and
// the call that returns an outcome.
TEST_F(FixtureServer, ToolFailureIsAnErrorOnEveryCallRoad) {
    const nlohmann::json input = {{"reply", {{"result", {{"content", {{{"type", "text"}, {"text", "no such row"}}}},
                                                         {"isError", true}}}}}};
    auto context = qorva_tools::ToolContext::for_call("call-1", qorva_runtime::CancelToken());
    EXPECT_EQ(m_tool->execute_with_context(input, context), qorva_tools::ToolOutput::error("no such row"));
    // The plain call keeps its text-only answer.
    auto text = mcp_call_tool(*m_manager, "fx", "t", input);
    // A value here means that the exchange with the server worked. The tool's own failure does not
    // empty it, and a caller who needs to know of that failure has to use the outcome form below.
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(*text, "no such row");
    auto outcome = mcp_call_tool_outcome(*m_manager, "fx", "t", input, qorva_runtime::CancelToken::never());
    ASSERT_TRUE(outcome.has_value());
    EXPECT_TRUE(outcome->is_error);
    EXPECT_EQ(outcome->text, "no such row");
}

// The call blocks this thread, so a second one cancels it after 100 ms, well before the fixture
// would answer. Cancelling costs the whole server, not just the one request: later calls on it
// fail too.
TEST_F(FixtureServer, CancelledCallTearsTheServerDown) {
    auto cancel = qorva_runtime::CancelToken();
    auto context = qorva_tools::ToolContext::for_call("call-1", cancel);
    // The token is captured by value. Copies share their state, so cancelling this copy also
    // reaches the one inside the context.
    std::thread canceller([cancel] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        cancel.cancel();
    });
    auto output = m_tool->execute_with_context({{"sleep", 30}}, context);
    // Joined before any check, because destroying a thread that is still joinable ends the
    // program.
    canceller.join();
    EXPECT_EQ(output, qorva_tools::ToolOutput::error(
                          "MCP tool 'fx/t' call aborted by cancellation token (server transport torn down)"));
    EXPECT_FALSE(m_manager->is_server_alive("fx"));
    // A call after the teardown reports the stopped server; it does not start it again.
    EXPECT_EQ(m_tool->execute({}), qorva_tools::ToolOutput::error("MCP tool error: Transport error: MCP server 'fx' is no longer running"));
}

// The proxy is built by hand on a manager that has no servers, since registration would not
// produce one for an unknown server. The failed lookup becomes an error output.
TEST(McpToolCall, UnknownServer) {
    auto manager = std::make_shared<McpManager>();
    McpToolProxy proxy("t", "t", "nowhere", "", Value::object(), manager, true);
    EXPECT_EQ(proxy.execute({}), qorva_tools::ToolOutput::error("MCP tool error: Server not found: nowhere"));
}

TEST(ReferenceServer, EverythingOverStdio) {
    auto node = qorva_testkit::run_capture({"node", "--version"});
    // An empty result means the program could not be run, and a nonzero code that it ran and
    // failed. Either way GTEST_SKIP leaves the test at once.
    if (!node || node->exit_code != 0) GTEST_SKIP() << "Node.js is not installed";
    if (!std::filesystem::exists(kEverything)) GTEST_SKIP() << "server-everything is not installed (run scripts/setup)";
    qorva_config::McpServerConfig config;
    config.command = "node";
    config.args = std::vector<std::string>{kEverything.string(), "stdio"};
    std::map<std::string, qorva_config::McpServerConfig> servers{{"everything", config}};
    testing::internal::CaptureStderr();
    auto manager = mcp_connect_all(servers);
    const std::string err = testing::internal::GetCapturedStderr();
    // The captured stderr is kept here, unlike in the other tests, so that a failed connection
    // shows its reason.
    ASSERT_EQ(manager->server_names().size(), 1u) << err;
    EXPECT_NE(err.find("[mcp] Connected to 'everything': "), std::string::npos);
    qorva_tools::ToolRegistry registry;
    register_mcp_tools(registry, manager, {}, servers);
    ASSERT_NE(registry.find("echo"), nullptr);
    EXPECT_EQ(registry.find("echo")->execute({{"message", "hi"}}), qorva_tools::ToolOutput::success("Echo: hi"));
    auto image = registry.find("get-tiny-image")->execute(nlohmann::json::object());
    EXPECT_FALSE(image.is_error);
    EXPECT_NE(image.output.find("[image: image/png]"), std::string::npos) << image.output;
    // The embedded text resource reaches the model with its text.
    auto reference = registry.find("get-resource-reference")->execute({{"resourceType", "Text"}, {"resourceId", 1}});
    EXPECT_FALSE(reference.is_error) << reference.output;
    // Matches just the beginning of the resource's text, so whatever the server writes after it is
    // not pinned.
    EXPECT_NE(reference.output.find("[resource: demo://resource/dynamic/text/1]\nResource 1: This is a plaintext resource"),
              std::string::npos)
        << reference.output;
    // Resource links are named, one line each, beside the text items.
    auto links = registry.find("get-resource-links")->execute({{"count", 2}});
    EXPECT_FALSE(links.is_error) << links.output;
    // Two links were asked for, so the whole output is the server's introductory line followed by
    // one line for each link.
    EXPECT_EQ(links.output, "Here are 2 resource links to resources available in this server:\n"
                            "[resource link: demo://resource/dynamic/blob/1 (Blob Resource 1)]\n"
                            "[resource link: demo://resource/dynamic/text/2 (Text Resource 2)]");
    manager->shutdown();
}

} // namespace tool_proxy_test
} // namespace
} // namespace qorva_mcp
