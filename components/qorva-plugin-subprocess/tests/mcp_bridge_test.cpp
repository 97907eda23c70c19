// MCP-bridge plugins against a scripted python MCP server and the reference "everything"
// server under node (skipped when the npm package is not installed).

#include <qorva_plugin_subprocess/mcp_bridge.hpp>

#include "plugin_programs.hpp"

#include <qorva_base/log.hpp>
#include <qorva_testkit/temp.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <csignal>
#include <filesystem>
#include <sstream>

namespace qorva_plugin_subprocess {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qorva_plugin_subprocess_test::mcp_program;
using qorva_plugin_subprocess_test::lines_of;
using qorva_plugin_subprocess_test::write_program;
using ::testing::HasSubstr;

const fs::path kEverything =
    fs::path(QORVA_MCP_NODE_DIR) / "node_modules/@modelcontextprotocol/server-everything/dist/index.js";

struct Server {
    qorva_testkit::TempDir dir{"mcp-bridge"};
    fs::path program = write_program(dir, "server.py", mcp_program);

    std::expected<McpBridgePluginRunner, SubprocessError> start(const std::string& mode,
                                                               RunnerOptions options = {}) const {
        return McpBridgePluginRunner::start("bridge", program, {mode, dir.path().string()}, nullptr, options);
    }
    std::string received() const { return dir.read("received.log"); }
};

qorva_plugin_api::PluginToolOutput call(const qorva_plugin_api::PluginTool& tool, nlohmann::json input) {
    qorva_plugin_api::PluginToolRequest request;
    request.input = std::move(input);
    return (*tool.handler)(request);
}

TEST(McpBridge, HandshakeLinesAndTools) {
    Server server;
    auto bridge = server.start("normal");
    ASSERT_TRUE(bridge) << bridge.error().display();
    ASSERT_EQ(bridge->tools.size(), 2u);
    const auto& echo = bridge->tools[0];
    EXPECT_EQ(echo.name, "echo");
    EXPECT_EQ(echo.description, "MCP tool `echo` (synthesized by mcp-bridge plugin)");
    EXPECT_EQ(echo.input_schema, nlohmann::json({{"type", "object"}}));
    EXPECT_EQ(echo.max_result_size, 50000u);
    EXPECT_EQ(echo.timeout_class, qorva_plugin_api::TimeoutClass::Mcp);
    EXPECT_FALSE(echo.is_deferred);
    EXPECT_EQ(echo.mcp_server, "bridge"); // hooks know it as mcp__bridge__echo
    EXPECT_EQ(bridge->tools[1].description, ""); // an empty description stays empty

    EXPECT_EQ(call(echo, {{"x", 1}}), qorva_plugin_api::PluginToolOutput::success("Echo: "));
    EXPECT_EQ(lines_of(server.received()),
              (std::vector<std::string>{
                  R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"capabilities":{"tools":{}},)"
                  R"("clientInfo":{"name":"quorvel-mcp-bridge","version":"0.10.0"},"protocolVersion":"2025-03-26"}})",
                  R"({"jsonrpc":"2.0","method":"notifications/initialized"})",
                  R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})",
                  R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"arguments":{"x":1},"name":"echo"}})"}));
}

TEST(McpBridge, CallResultsAndFailures) {
    qorva_base::LogCapture capture;
    Server server;
    auto bridge = server.start("normal", {.reply_deadline = 700ms});
    ASSERT_TRUE(bridge);
    auto& client = *bridge->client;
    struct Case {
        std::string tool;
        std::expected<McpToolCallOutput, std::string> expected;
    };
    const Case cases[] = {
        {"echo", McpToolCallOutput{"Echo: ", false}},
        {"pieces", McpToolCallOutput{"a\n[image: application/octet-stream]\n[resource]\n[unknown content type: audio]", false}},
        {"isError", McpToolCallOutput{"bad", true}},
        {"error", std::unexpected("subprocess plugin protocol error [-32601]: no such tool")},
        {"noresult", std::unexpected("subprocess plugin protocol error [mcp_tools_call_no_result]: MCP server "
                                     "tools/call for 'noresult' returned no result")},
        {"stringid", std::unexpected("subprocess timeout (request exceeded deadline)")},
        {"nojsonrpc", std::unexpected("subprocess timeout (request exceeded deadline)")},
        {"spaces", McpToolCallOutput{"after \xEF\xBF\xBD", false}},
        // A server's request that carries our id is taken as the reply (without a result).
        {"server-request", std::unexpected("subprocess plugin protocol error [mcp_tools_call_no_result]: MCP server "
                                           "tools/call for 'server-request' returned no result")},
    };
    for (const auto& c : cases) {
        auto got = mcp_bridge_call_tool(client, c.tool, nlohmann::json::object());
        if (c.expected) {
            ASSERT_TRUE(got) << c.tool << ": " << got.error().display();
            EXPECT_EQ(*got, *c.expected) << c.tool;
        } else {
            ASSERT_FALSE(got) << c.tool;
            EXPECT_EQ(got.error().display(), c.expected.error()) << c.tool;
        }
    }
    // Through the tool's handler a failure is the tool's error text.
    qorva_plugin_api::PluginTool tool;
    tool.handler = mcp_bridge_tool_handler("error", bridge->client);
    EXPECT_EQ(call(tool, {}), qorva_plugin_api::PluginToolOutput::error(
                                  "mcp-bridge tool `error` failed: subprocess plugin protocol error [-32601]: no such tool"));

    std::size_t unparseable = 0;
    std::size_t notifications = 0;
    for (const auto& record : capture.records_for(bridge_log_target)) {
        if (record.message == "mcp-bridge server sent unparseable line") ++unparseable;
        if (record.message == "mcp-bridge notification ignored (no id)") ++notifications;
    }
    EXPECT_EQ(unparseable, 3u); // the string id, the missing jsonrpc, the line of spaces
    EXPECT_EQ(notifications, 1u);
}

TEST(McpBridge, ContentPiecesFollowTheirTypes) {
    EXPECT_EQ(mcp_bridge_tool_output(nlohmann::json::parse(
                  R"({"isError":true,"content":[{"type":"image","mimeType":"image/png"},{"type":"Text","text":"x"},{"type":3}]})")),
              (McpToolCallOutput{"[image: image/png]\n[unknown content type: Text]", true}));
    EXPECT_EQ(mcp_bridge_tool_output(nlohmann::json::parse(R"({"content":"x","isError":1})")), McpToolCallOutput{});
    EXPECT_EQ(mcp_bridge_tool_output(nlohmann::json::parse(R"([1])")), McpToolCallOutput{});
}

TEST(McpBridge, LoadFailures) {
    Server server;
    struct Case {
        std::string mode;
        std::string text;
    };
    const Case cases[] = {
        {"null-init", "subprocess plugin protocol error [mcp_initialize_no_result]: MCP server initialize returned no result"},
        {"bad-tools", "subprocess RPC parse error: parse ToolsListResult: missing field `inputSchema`"},
    };
    for (const auto& c : cases) {
        auto bridge = server.start(c.mode);
        ASSERT_FALSE(bridge) << c.mode;
        EXPECT_THAT(bridge.error().display(), HasSubstr(c.text));
    }
    auto empty = server.start("empty-tools");
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->tools.empty());

    qorva_plugin_api::PluginSpec spec;
    spec.plugin.name = "b";
    spec.runtime.emplace();
    spec.runtime->kind = "mcp-bridge";
    auto missing = McpBridgePluginRunner::load(spec, server.dir.file("plugin.toml"), std::nullopt);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().display(),
              "subprocess RPC parse error: plugin b: mcp-bridge manifest is missing [runtime.subprocess].binary_path");
}

TEST(McpBridge, AnOverLengthLineEndsTheWaitingRequests) {
    Server server;
    auto bridge = server.start("normal", {.reply_deadline = 700ms});
    ASSERT_TRUE(bridge);
    auto cut = mcp_bridge_call_tool(*bridge->client, "overlong", {});
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error(), SubprocessError::worker_terminated());
    auto after = mcp_bridge_call_tool(*bridge->client, "echo", nlohmann::json::object());
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error(), SubprocessError::timeout());
}

TEST(McpBridge, TheServerLivesAsLongAsItsTools) {
    Server server;
    pid_t pid = 0;
    std::vector<qorva_plugin_api::PluginTool> tools;
    {
        auto bridge = server.start("normal");
        ASSERT_TRUE(bridge);
        pid = bridge->client->child_pid();
        tools = std::move(bridge->tools);
    }
    EXPECT_EQ(::kill(pid, 0), 0);
    EXPECT_EQ(call(tools[0], {{"message", "kept"}}), qorva_plugin_api::PluginToolOutput::success("Echo: kept"));
    tools.clear();
    EXPECT_NE(::kill(pid, 0), 0);
}

TEST(McpBridge, TheReferenceServerEchoes) {
    if (!fs::exists(kEverything)) GTEST_SKIP() << "server-everything is not installed (run scripts/setup)";
    auto bridge = McpBridgePluginRunner::start("everything", "/usr/bin/node", {kEverything.string(), "stdio"});
    ASSERT_TRUE(bridge) << bridge.error().display();
    auto echo = std::find_if(bridge->tools.begin(), bridge->tools.end(), [](const auto& t) { return t.name == "echo"; });
    ASSERT_NE(echo, bridge->tools.end());
    EXPECT_EQ(echo->description, "Echoes back the input string");
    EXPECT_EQ(call(*echo, {{"message", "through the bridge"}}),
              qorva_plugin_api::PluginToolOutput::success("Echo: through the bridge"));
    auto refused = call(*echo, {{"nope", 1}});
    EXPECT_TRUE(refused.is_error) << refused.output;
}

} // namespace
} // namespace qorva_plugin_subprocess
