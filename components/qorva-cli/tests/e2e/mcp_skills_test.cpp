// Skills served as `skill://` resources by a real MCP server (written with the reference SDK,
// over stdio): the catalog source over the MCP manager, and a run of the program whose model
// calls such a skill. Skipped without Node or the npm package.

#include "cli_process.hpp"

#include <qorva_agent/bootstrap/mcp_skills.hpp>
#include <qorva_mcp/client/manager.hpp>
#include <qorva_testkit/http_server.hpp>
#include <qorva_testkit/temp.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>

namespace qorva_cli {
namespace {
namespace mcp_skills_test {

using nlohmann::json;
using ::testing::HasSubstr;

// Checks served skills at two levels with the same fixture server, which offers one good skill and
// one resource that cannot be read. The first test connects in process, puts the connection into
// an McpManager and lists skills through McpSkillSource. The second configures the server for a
// whole run and follows the skill from the system prompt to the text the model gets back.
const std::filesystem::path kNodeDir = QORVA_MCP_NODE_DIR;
const std::filesystem::path kFixture =
    std::filesystem::path(QORVA_CLI_TEST_HELPERS) / "skill_resources_server.mjs";


TEST(McpSkillSource, SkillResourcesOfARealServerBecomeSkills) {
    if (auto missing = testing::mcp_sdk_missing(); !missing.empty()) GTEST_SKIP() << missing;
    qorva_config::McpServerConfig config;
    config.command = "node";
    config.args = std::vector<std::string>{kFixture.string(), kNodeDir.string()};
    auto conn = qorva_mcp::mcp_connect_server("docs", config);
    ASSERT_TRUE(conn) << conn.error().display();
    EXPECT_TRUE(conn->supports_resources);
    auto manager = std::make_shared<qorva_mcp::McpManager>();
    // The connection is moved into the manager, so anything to be checked on it has to come before
    // this line.
    manager->insert(std::move(*conn));
    qorva_agent::bootstrap::McpSkillSource source(manager);

    ::testing::internal::CaptureStderr();
    // Capturing starts just before this call and ends just after it, so err holds only what the
    // listing itself reports.
    auto skills = qorva_skills::list_mcp_skills(source);
    const std::string err = ::testing::internal::GetCapturedStderr();
    // The unreadable resource costs a warning and its own entry, not the whole listing.
    ASSERT_EQ(skills.size(), 1u);
    const auto& skill = skills[0].record;
    // The part before the first colon is the name the server was connected under.
    EXPECT_EQ(skill.name, "docs:deploy:prod"); // the front matter's name changes nothing
    EXPECT_EQ(skill.description, "Deploys to production");
    EXPECT_EQ(skill.loaded_from, qorva_skills::LoadedFrom::Mcp);
    // A served skill has no directory on disk.
    EXPECT_EQ(skill.skill_dir, std::nullopt);
    EXPECT_THAT(err, HasSubstr("[skills/mcp] Failed to read resource 'skill://broken' from 'docs': "));
    // An unknown server is an error, which keeps it apart from a server without resources.
    EXPECT_EQ(source.list_resource_uris("nobody").error(), "Server not found: nobody");
    manager->shutdown();
}

TEST(McpSkillSource, TheModelRunsAServedSkillWhoseMarkersStayUnrun) {
    if (auto missing = testing::mcp_sdk_missing(); !missing.empty()) GTEST_SKIP() << missing;
    qorva_testkit::TempHome home;
    qorva_testkit::LoopbackServer server;
    // The run's working directory, and so the place where a relative path in a skill's command
    // would end up.
    const auto repo = home.dir().make_dir("repo");
    {
        // The inner scope closes the stream, so the file is complete before the run starts.
        std::ofstream out(home.quorvel_home() / "config.toml");
        out << "[mcp.servers.docs]\ntransport = \"stdio\"\ncommand = \"node\"\nargs = [\"" << kFixture.string()
            << "\", \"" << kNodeDir.string() << "\"]\n";
    }
    // The argument "v2" is what turns up in the skill's text as "Deploy v2 to prod".
    server.enqueue(testing::tool_answer("toolu_1", "Skill", json{{"skill", "docs:deploy:prod"}, {"args", "v2"}}));
    server.enqueue(testing::text_answer("Deployed."));
    auto run = testing::run_cli({"--provider", "anthropic", "--api-key", "test", "--base-url", server.url(),
                                 "--no-color", "--auto-approve", "deploy v2"},
                                {.cwd = repo});
    ASSERT_EQ(run.code, 0) << run.err;
    ASSERT_EQ(server.requests().size(), 2u) << run.err;
    // The skill is already listed in the first request, before the model has asked for anything.
    EXPECT_THAT(server.requests()[0].json_body().at("system").at(0).at("text").get<std::string>(),
                HasSubstr("\n- docs:deploy:prod: Deploys to production\n"));
    const std::string result = server.requests()[1].json_body().at("messages").dump();
    // The command marker must reach the model as plain text. Had it been run, touch would have
    // left the file checked next in the working directory.
    EXPECT_THAT(result, HasSubstr("Deploy v2 to prod. Check: !`touch mcp-marker-ran`"));
    EXPECT_FALSE(std::filesystem::exists(repo / "mcp-marker-ran"));
    EXPECT_THAT(run.err, HasSubstr("[skills/mcp] Failed to read resource 'skill://broken' from 'docs': "));
}

} // namespace mcp_skills_test
} // namespace
} // namespace qorva_cli
