// Agent personas through the real program: the `agent` subcommand in a temporary HOME,
// `--list-agents`, and `--agent` changing the system prompt a run sends.

#include "cli_process.hpp"

#include <qorva_agents_pack/manifests.hpp>
#include <qorva_testkit/http_server.hpp>
#include <qorva_testkit/temp.hpp>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace qorva_cli {
namespace {

namespace fs = std::filesystem;

struct Home {
    qorva_testkit::TempHome home;
    fs::path agents = home.home() / ".quorvel" / "agents";
    testing::CliRun agent(std::vector<std::string> args) const {
        args.insert(args.begin(), "agent");
        return testing::run_cli(args, {.env = {{"HOME", home.home().string()}}, .cwd = home.root()});
    }
};

std::string read_file(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(AgentCommand, CreateListShowDelete) {
    Home h;
    const auto created = h.agent({"create", "my-arch", "--inherit-from", "architect", "--tool", "Bash", "--tool",
                                  "Read", "--tool", "Bash"});
    ASSERT_EQ(created.code, 0) << created.err;
    EXPECT_EQ(created.out, "created " + (h.agents / "my-arch.toml").string() + "\n");
    const std::string manifest = read_file(h.agents / "my-arch.toml");
    EXPECT_NE(manifest.find("allowed_tools = [\n    \"Read\",\n    \"Grep\",\n    \"Glob\",\n    \"WebFetch\",\n"
                            "    \"WebSearch\",\n    \"Bash\",\n]"),
              std::string::npos)
        << manifest;
    const auto again = h.agent({"create", "my-arch"});
    EXPECT_EQ(again.code, 1);
    EXPECT_NE(again.err.find("already exists"), std::string::npos) << again.err;

    const auto listed = h.agent({"list"});
    ASSERT_EQ(listed.code, 0);
    EXPECT_EQ(listed.out, "my-arch                   System design + architecture decisions. Trades off complexity "
                          "for clarity.\n");
    const auto with_builtins = h.agent({"list", "--builtins"});
    EXPECT_NE(with_builtins.out.find("debugger"), std::string::npos);

    EXPECT_EQ(h.agent({"show", "my-arch"}).out, manifest);
    EXPECT_TRUE(h.agent({"show", "debugger"}).out.starts_with("name = \"debugger\"\n"));

    const auto unconfirmed = h.agent({"delete", "my-arch"});
    EXPECT_EQ(unconfirmed.code, 1);
    EXPECT_EQ(unconfirmed.err, "quorvel-core agent: refusing to delete agent my-arch without --yes\n");
    EXPECT_TRUE(fs::exists(h.agents / "my-arch.toml"));
    EXPECT_EQ(h.agent({"delete", "my-arch", "--yes"}).code, 0);
    EXPECT_FALSE(fs::exists(h.agents / "my-arch.toml"));
    EXPECT_EQ(h.agent({"delete", "debugger", "--yes"}).err,
              "quorvel-core agent: built-in agent debugger cannot be deleted\n");
}

TEST(AgentPersonas, ListAgentsIsThePackTable) {
    const auto run = testing::run_cli({"--list-agents"});
    ASSERT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(run.out, qorva_agents_pack::list_agents_text());
    EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 13);
}

TEST(AgentPersonas, AgentOptionSetsThePromptAndAnUnknownNameFails) {
    qorva_testkit::TempHome home;
    qorva_testkit::LoopbackServer server;
    server.enqueue(testing::text_answer("ok"));
    const auto run = testing::run_cli({"--provider", "anthropic", "--api-key", "test", "--base-url", server.url(),
                                       "--agent", "architect", "design it"},
                                      {.cwd = home.root()});
    ASSERT_EQ(run.code, 0) << run.err;
    ASSERT_EQ(server.request_count(), 1U);
    EXPECT_NE(server.requests()[0].json_body().dump().find("You are an architecture agent."), std::string::npos);

    const auto unknown = testing::run_cli({"--agent", "my-own", "hi"}, {.cwd = home.root()});
    EXPECT_EQ(unknown.code, 1);
    EXPECT_NE(unknown.err.find("unknown built-in agent 'my-own'. Run --list-agents for the full list."),
              std::string::npos)
        << unknown.err;
}

} // namespace
} // namespace qorva_cli
