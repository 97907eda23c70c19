// Configured MCP servers in a real run: the reference "everything" server over stdio answers a
// tool call the scripted model makes (skipped without Node or the npm package).

#include "cli_process.hpp"

#include <qorva_testkit/http_server.hpp>
#include <qorva_testkit/process.hpp>
#include <qorva_testkit/temp.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace qorva_cli {
namespace {

using nlohmann::json;

void write_config(const qorva_testkit::TempHome& home, const std::string& servers) {
    std::ofstream out(home.quorvel_home() / "config.toml");
    out << servers;
}

TEST(McpServers, ConfiguredServerAnswersTheModelsCall) {
    if (auto missing = testing::everything_missing(); !missing.empty()) GTEST_SKIP() << missing;
    qorva_testkit::TempHome home;
    qorva_testkit::LoopbackServer server;
    const std::string marker = (home.root() / "mcp-marker").string();
    write_config(home, "[mcp.servers.everything]\ntransport = \"stdio\"\ncommand = \"node\"\nargs = [\"" +
                           testing::kEverything.string() + "\", \"stdio\", \"" + marker + "\"]\ndeferred = false\n");
    server.enqueue(testing::tool_answer("toolu_1", "echo", json{{"message", "from the model"}}));
    server.enqueue(testing::text_answer("Done."));
    auto run = testing::run_cli({"--provider", "anthropic", "--api-key", "test", "--base-url", server.url(),
                                 "--no-color", "--auto-approve", "echo something"},
                                {.cwd = home.root()});
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_THAT(run.err, ::testing::HasSubstr("[mcp] Connected to 'everything': "));
    ASSERT_EQ(server.requests().size(), 2u) << run.err;
    // The first request offers the server's tools under their own names.
    EXPECT_THAT(server.requests()[0].json_body().at("tools").dump(), ::testing::HasSubstr("\"name\":\"echo\""));
    EXPECT_THAT(server.requests()[1].json_body().at("messages").dump(), ::testing::HasSubstr("Echo: from the model"));
    EXPECT_EQ(testing::processes_with(marker), 0); // the server went with the run
}

TEST(McpServers, BrokenServersWarnAndTheRunGoesOn) {
    qorva_testkit::TempHome home;
    qorva_testkit::LoopbackServer server;
    write_config(home,
                 "[mcp.servers.missing]\ntransport = \"stdio\"\ncommand = \"/nonexistent/mcp-server\"\n\n"
                 "[mcp.servers.local]\ntransport = \"sse\"\nurl = \"http://127.0.0.1:9/sse\"\n");
    server.enqueue(testing::text_answer("Still here."));
    auto run = testing::run_cli({"--provider", "anthropic", "--api-key", "test", "--base-url", server.url(),
                                 "--no-color", "hello"},
                                {.cwd = home.root()});
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_THAT(run.out, ::testing::HasSubstr("Still here."));
    EXPECT_THAT(run.err, ::testing::HasSubstr("failed to connect MCP server"));
    EXPECT_THAT(run.err, ::testing::HasSubstr("Failed to spawn '/nonexistent/mcp-server'"));
    EXPECT_THAT(run.err, ::testing::HasSubstr("SSE MCP url rejected — resolves to a private or internal network "
                                              "address (SSRF guard): http://127.0.0.1:9/sse"));
}

} // namespace
} // namespace qorva_cli
