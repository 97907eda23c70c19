// The provider's limit on the tools of a request: what stays, what the system text names, and
// the notice, against a loopback vendor that refuses a request over the limit.

#include "engine/test_support.hpp"
#include "engine/wire_support.hpp"

#include <gtest/gtest.h>
#include <qorva_agent/engine/tool_cap.hpp>
#include <qorva_agent/engine/turn_loop.hpp>
#include <qorva_mcp/client/manager.hpp>
#include <qorva_mcp/proxy/tool_proxy.hpp>
#include <qorva_testkit/http_server.hpp>

#include <algorithm>

namespace tool_cap_test {

using namespace engine_test;
using nlohmann::json;
using qorva_testkit::LoopbackServer;
using qorva_testkit::Response;
using qorva_types::ToolDefinition;

const Response openai_answer = Response::sse({{"data: {\"choices\":[{\"delta\":{\"content\":\"ok\"}}]}\n\n"
                                               "data: {\"choices\":[{\"delta\":{},\"finish_reason\":\"stop\"}]}\n\n"
                                               "data: [DONE]\n\n"}});

/// A connected server that is never called: alive, answering nothing.
class IdleTransport final : public qorva_mcp::McpTransport {
public:
    std::expected<qorva_mcp::JsonRpcResponse, qorva_mcp::McpError> send_request(const qorva_mcp::JsonRpcRequest&) override {
        // Answers with an error, so a tool call that did reach this transport would surface as a
        // failed result instead of passing unnoticed.
        return std::unexpected(qorva_mcp::McpError::transport("not called in this test"));
    }
    std::expected<void, qorva_mcp::McpError> send_notification(const qorva_mcp::JsonRpcRequest&) override { return {}; }
    std::expected<void, qorva_mcp::McpError> close() override { return {}; }
    bool is_alive() const override { return true; }
};

/// The manager of one live server "s" whose tools the test registers.
std::shared_ptr<qorva_mcp::McpManager> live_manager() {
    auto manager = std::make_shared<qorva_mcp::McpManager>();
    // The name must equal the server name the proxies are built with below, or they would belong
    // to a server the manager does not hold. Both fields are filled before the connection is moved
    // into the manager.
    qorva_mcp::McpServerConn conn;
    conn.name = "s";
    conn.transport = std::make_unique<IdleTransport>();
    manager->insert(std::move(conn));
    return manager;
}

/// A tool the live server "s" gave.
std::unique_ptr<qorva_mcp::McpToolProxy> server_tool(std::string name) {
    // Built on the first call and shared by all the proxies of this test program; the static
    // pointer keeps the manager alive however the registries come and go.
    static const std::shared_ptr<qorva_mcp::McpManager> manager = live_manager();
    return std::make_unique<qorva_mcp::McpToolProxy>(name, name, "s", "a tool", json::object(), manager,
                                                     /*deferred=*/false);
}

std::vector<std::string> names_of(const json& tools) {
    std::vector<std::string> out;
    // Reads the OpenAI shape, where the name sits under "function". Because at() throws on an
    // absent key, a malformed tool entry fails the test and is not skipped.
    for (const auto& tool : tools) out.push_back(tool.at("function").at("name").get<std::string>());
    return out;
}

TEST(CapRequestTools, KeepsTheProgramsToolsThenTheFirstMcpTools) {
    qorva_tools::ToolRegistry registry;
    // Only the four server tools are registered. Read, Bash and ToolSearch appear in the request
    // list alone, and the cap still has to treat them as the program's own.
    for (const char* name : {"mcp__s__a", "mcp__s__b", "mcp__s__c", "mcp__s__d"})
        registry.register_tool(server_tool(name));
    const auto tool = [](std::string name) { return ToolDefinition{std::move(name), "", json::object(), false}; };
    struct Case {
        std::string name;
        std::size_t limit;
        std::vector<std::string> kept;
        std::vector<std::string> cut;
    };
    // Seven tools against a limit of 5 lose two: the cap passes over ToolSearch, though it stands
    // after c, and takes c and d. At 2 the four MCP tools are not enough, so the last built-in
    // goes as well. Both lists keep the request's order, which is why ToolSearch stands between c
    // and d among the cut. A limit of 0 means no limit.
    const std::vector<Case> cases = {
        {"no limit", 0, {"Read", "mcp__s__a", "Bash", "mcp__s__b", "mcp__s__c", "ToolSearch", "mcp__s__d"}, {}},
        {"within the limit", 7, {"Read", "mcp__s__a", "Bash", "mcp__s__b", "mcp__s__c", "ToolSearch", "mcp__s__d"}, {}},
        {"the last MCP tools go first", 5, {"Read", "mcp__s__a", "Bash", "mcp__s__b", "ToolSearch"},
         {"mcp__s__c", "mcp__s__d"}},
        {"every MCP tool before a built-in", 3, {"Read", "Bash", "ToolSearch"},
         {"mcp__s__a", "mcp__s__b", "mcp__s__c", "mcp__s__d"}},
        {"built-ins alone over the limit", 2, {"Read", "Bash"},
         {"mcp__s__a", "mcp__s__b", "mcp__s__c", "ToolSearch", "mcp__s__d"}},
    };
    for (const auto& c : cases) {
        std::vector<ToolDefinition> tools;
        for (const char* name : {"Read", "mcp__s__a", "Bash", "mcp__s__b", "mcp__s__c", "ToolSearch", "mcp__s__d"})
            tools.push_back(tool(name));
        // The cap shortens the list in place and returns the names it took out, so each case
        // starts from a freshly built list.
        const auto cut = qe::cap_request_tools(tools, c.limit, &registry);
        std::vector<std::string> kept;
        for (const auto& t : tools) kept.push_back(t.name);
        EXPECT_EQ(kept, c.kept) << c.name;
        EXPECT_EQ(cut, c.cut) << c.name;
    }
}

TEST(CapRequestTools, TheLeftOutAreNamedInTheSystemText) {
    // The text opens with a blank line so that it can be appended to a system prompt; with no
    // names it must be empty, leaving the prompt unchanged.
    const std::vector<std::string> names = {"mcp__s__c", "mcp__s__d"};
    EXPECT_EQ(qe::left_out_tools_text(names, 128),
              "\n\nThis provider takes at most 128 tools in one request, so these tools are not in the tool list, "
              "though you can use them: mcp__s__c, mcp__s__d. Use ToolSearch with a tool's name to load its schema "
              "before you call it.");
    EXPECT_EQ(qe::left_out_tools_text({}, 128), "");
}

// A hundred and fifty MCP tools beside the program's own went to OpenAI whole, and every request
// was refused.
TEST(CapRequestTools, OpenAiGetsAtMostItsLimitAndTheSessionIsToldOnce) {
    LoopbackServer server;
    server.enqueue(openai_answer);
    server.enqueue(openai_answer);
    auto provider = loopback_openai_provider(server.url(), "openai");
    ASSERT_NE(provider, nullptr);
    auto registry = std::make_shared<qorva_tools::ToolRegistry>();
    std::vector<std::string> own;
    // Ten own tools and 150 server tools make 160. With a limit of 128 the own ones stay and 118
    // server tools fit beside them, t0 to t117, which leaves out 32, t118 to t149.
    for (int i = 0; i < 10; ++i) own.push_back("Own" + std::to_string(i));
    for (const auto& name : own) registry->register_tool(std::make_unique<FakeTool>(name));
    for (int i = 0; i < 150; ++i)
        registry->register_tool(server_tool("mcp__big__t" + std::to_string(i)));
    auto sink = std::make_shared<RecordingSink>();
    qe::EngineEnvironment environment;
    // Waiting is replaced by nothing, so a retry could not slow the test down.
    environment.sleep = [](std::chrono::milliseconds, const qorva_runtime::CancelToken&) {};
    auto settings = test_settings();
    settings.model = "gpt-4o";
    qe::Engine engine(provider, settings, registry, sink, environment);

    // Two turns on one engine: the same tools are left out both times, which is what the count of
    // notices at the end depends on.
    for (const char* text : {"hello", "again"}) {
        auto turn = qe::engine_turn_body(engine, text, text);
        ASSERT_TRUE(turn.has_value()) << turn.error().display();
    }
    EXPECT_EQ(server.violations(), std::vector<std::string>{});
    ASSERT_EQ(server.request_count(), 2u);
    const json body = server.requests()[0].json_body();
    const auto sent = names_of(body.at("tools"));
    EXPECT_EQ(sent.size(), 128u);
    for (const auto& name : own) EXPECT_NE(std::find(sent.begin(), sent.end(), name), sent.end()) << name;
    // The MCP tools past the limit are named where they cost no entry.
    const std::string system = body.at("messages").at(0).at("content").get<std::string>();
    EXPECT_NE(system.find("use them: mcp__big__t118, mcp__big__t119"), std::string::npos) << system;
    // The list ends with t149, so the tools are taken in the order they were registered; sorted by
    // name, t99 would come last.
    EXPECT_NE(system.find("mcp__big__t149. Use ToolSearch"), std::string::npos);
    EXPECT_EQ(system.find("mcp__big__t117,"), std::string::npos);
    const auto infos = sink->infos();
    // The second request leaves out the same 32 tools, but the notice may not be repeated.
    EXPECT_EQ(std::count(infos.begin(), infos.end(), qe::left_out_tools_notice(32, 128)), 1) << testing::PrintToString(infos);
}

} // namespace tool_cap_test
