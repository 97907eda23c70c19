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

// Runs the program against a LoopbackServer that plays the model's API and hands out queued
// answers in order. Each test writes the configuration and queues the answers before the run,
// because the run is over when run_cli returns. The checks then read the program's output and, in
// most tests, the requests the servers recorded, which show what the model was offered and what a
// tool returned. A second loopback server with a handler, local_mcp, plays an MCP server on the
// same machine. The stream is closed when this function returns, so the file is complete before
// the program starts.
void write_config(const qorva_testkit::TempHome& home, const std::string& servers) {
    std::ofstream out(home.quorvel_home() / "config.toml");
    out << servers;
}

TEST(McpServers, ConfiguredServerAnswersTheModelsCall) {
    if (auto missing = testing::everything_missing(); !missing.empty()) GTEST_SKIP() << missing;
    qorva_testkit::TempHome home;
    qorva_testkit::LoopbackServer server;
    // Passed to the server as an extra argument so that its command line is unique; processes_with
    // looks for it after the run.
    const std::string marker = (home.root() / "mcp-marker").string();
    write_config(home, "[mcp.servers.everything]\ntransport = \"stdio\"\ncommand = \"node\"\nargs = [\"" +
                           testing::kEverything.string() + "\", \"stdio\", \"" + marker + "\"]\ndeferred = false\n");
    // The first answer asks for a tool, which makes the program send a second request with the
    // result; the second answer ends the run. That is why exactly two requests are expected.
    server.enqueue(testing::tool_answer("toolu_1", "echo", json{{"message", "from the model"}}));
    server.enqueue(testing::text_answer("Done."));
    auto run = testing::run_cli({"--provider", "anthropic", "--api-key", "test", "--base-url", server.url(),
                                 "--no-color", "--auto-approve", "echo something"},
                                {.cwd = home.root()});
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_THAT(run.err, ::testing::HasSubstr("[mcp] Connected to 'everything': "));
    // Must stop the test on a mismatch, as both requests are indexed below.
    ASSERT_EQ(server.requests().size(), 2u) << run.err;
    // The first request offers the server's tools under their own names.
    EXPECT_THAT(server.requests()[0].json_body().at("tools").dump(), ::testing::HasSubstr("\"name\":\"echo\""));
    // The call's own argument is also in the messages, so "from the model" alone would prove
    // nothing. The "Echo: " in front of it comes from the server.
    EXPECT_THAT(server.requests()[1].json_body().at("messages").dump(), ::testing::HasSubstr("Echo: from the model"));
    EXPECT_EQ(testing::processes_with(marker), 0); // the server went with the run
}

TEST(McpServers, BrokenServersWarnAndTheRunGoesOn) {
    qorva_testkit::TempHome home;
    qorva_testkit::LoopbackServer server;
    // Two different failures side by side: a command that does not exist and a URL in a private
    // range. Each must leave its own warning, and neither may end the run.
    write_config(home,
                 "[mcp.servers.missing]\ntransport = \"stdio\"\ncommand = \"/nonexistent/mcp-server\"\n\n"
                 "[mcp.servers.private]\ntransport = \"sse\"\nurl = \"http://10.0.0.1:9/sse\"\n");
    // One answer is enough, as no tool is called.
    server.enqueue(testing::text_answer("Still here."));
    auto run = testing::run_cli({"--provider", "anthropic", "--api-key", "test", "--base-url", server.url(),
                                 "--no-color", "hello"},
                                {.cwd = home.root()});
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_THAT(run.out, ::testing::HasSubstr("Still here."));
    EXPECT_THAT(run.err, ::testing::HasSubstr("failed to connect MCP server"));
    EXPECT_THAT(run.err, ::testing::HasSubstr("Failed to spawn '/nonexistent/mcp-server'"));
    // The text is that of the address check, not of a failed connection, so the URL was turned
    // down for where it points.
    EXPECT_THAT(run.err, ::testing::HasSubstr("SSE MCP url rejected — resolves to a private or internal network "
                                              "address (SSRF guard): http://10.0.0.1:9/sse"));
}

/// A streamable-HTTP MCP server with one tool, `local_echo`, as the loopback server answers.
qorva_testkit::Response local_mcp(const qorva_testkit::Request& request) {
    // Built once and reused for every request. The outer braces are the array's list, the next the
    // tool object, the innermost its key and value pairs.
    static const json tools = json::array({{{"name", "local_echo"},
                                            {"description", "Echoes its text"},
                                            {"inputSchema", {{"type", "object"}, {"properties", {{"text", {{"type", "string"}}}}}}}}});
    // The callback supplies only the content of a tools/call result. A call without "text" echoes
    // an empty string, while one without "arguments" throws.
    return testing::mcp_tools_answer(request, "local", tools, [](const json& params) {
        const std::string text = params.at("arguments").value("text", "");
        return json::array({{{"type", "text"}, {"text", "local server says: " + text}}});
    });
}

// Gives one entry per recorded request, in order; a body without a method leaves an empty string
// instead of throwing.
std::vector<std::string> methods_seen(const qorva_testkit::LoopbackServer& server) {
    std::vector<std::string> out;
    for (const auto& r : server.requests()) out.push_back(r.json_body().value("method", ""));
    return out;
}

TEST(McpServers, AServerOnThisMachineFromTheUsersOwnConfigurationAnswersTheModelsCall) {
    qorva_testkit::TempHome home;
    // This server answers through a handler, since the number and order of MCP requests are up to
    // the client; the model below works from a queue.
    qorva_testkit::LoopbackServer mcp([](const qorva_testkit::Request& r) { return local_mcp(r); });
    qorva_testkit::LoopbackServer model;
    // Beside it, one on another private address: still refused before anything is dialled.
    write_config(home, "[mcp.servers.local]\ntransport = \"streamable-http\"\nurl = \"" + mcp.url("/mcp") +
                           "\"\ndeferred = false\n\n[mcp.servers.lan]\ntransport = \"streamable-http\"\n"
                           "url = \"http://10.0.0.1/mcp\"\n");
    model.enqueue(testing::tool_answer("toolu_1", "local_echo", json{{"text", "hi"}}));
    model.enqueue(testing::text_answer("Done."));
    auto run = testing::run_cli({"--provider", "anthropic", "--api-key", "test", "--base-url", model.url(),
                                 "--no-color", "--auto-approve", "use the local tool"},
                                {.cwd = home.root()});
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_THAT(run.err, ::testing::HasSubstr("[mcp] Connected to 'local': "));
    EXPECT_THAT(run.err, ::testing::HasSubstr("Streamable-HTTP MCP url rejected — resolves to a private or internal "
                                              "network address (SSRF guard): http://10.0.0.1/mcp"));
    ASSERT_EQ(model.requests().size(), 2u) << run.err;
    EXPECT_THAT(model.requests()[0].json_body().at("tools").dump(), ::testing::HasSubstr("\"name\":\"local_echo\""));
    // The prefix is added by local_mcp, so finding it shows that the result travelled back to the
    // model and not just the argument "hi".
    EXPECT_THAT(model.requests()[1].json_body().at("messages").dump(), ::testing::HasSubstr("local server says: hi"));
    EXPECT_THAT(methods_seen(mcp), ::testing::Contains("tools/call"));
    EXPECT_THAT(run.out, ::testing::HasSubstr("Done."));
}

TEST(McpServers, TheSameServerFromAnUntrustedProjectIsNotUsed) {
    qorva_testkit::TempHome home;
    qorva_testkit::LoopbackServer mcp([](const qorva_testkit::Request& r) { return local_mcp(r); });
    qorva_testkit::LoopbackServer model;
    // The user's own configuration stays empty, so the project's file is the only place that names
    // the server.
    write_config(home, "");
    const auto project = home.root() / "project";
    std::filesystem::create_directories(project / ".quorvel-core");
    // The temporary stream is closed at the end of this statement, before the program reads the
    // file.
    std::ofstream(project / ".quorvel-core" / "config.toml")
        << "[mcp.servers.local]\ntransport = \"streamable-http\"\nurl = \"" << mcp.url("/mcp") << "\"\n";
    model.enqueue(testing::text_answer("No tools here."));
    // Running inside the project is what brings its .quorvel-core/config.toml into play.
    auto run = testing::run_cli({"--provider", "anthropic", "--api-key", "test", "--base-url", model.url(),
                                 "--no-color", "hello"},
                                {.cwd = project});
    EXPECT_EQ(run.code, 0) << run.err;
    // Never accepted: the warning names the command that would accept it, and what was left out.
    EXPECT_THAT(run.err, ::testing::HasSubstr("until you accept it with `quorvel-core trust "));
    EXPECT_THAT(run.err, ::testing::HasSubstr("Ignored meanwhile, of .quorvel-core/config.toml: mcp.servers."));
    // Stronger than an unused tool: the server was not contacted at all, not even to list its
    // tools.
    EXPECT_TRUE(mcp.requests().empty()) << run.err;
    ASSERT_EQ(model.requests().size(), 1u) << run.err;
    // The default covers a request that has no "tools" member, which is just as good an outcome
    // here.
    EXPECT_EQ(model.requests()[0].json_body().value("tools", json::array()).dump().find("local_echo"), std::string::npos);
}

} // namespace
} // namespace qorva_cli
