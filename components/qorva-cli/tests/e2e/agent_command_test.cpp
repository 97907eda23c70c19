// Agent personas through the real program: the `agent` subcommand in a temporary HOME,
// `--list-agents`, and `--agent` changing the system prompt a run sends.

#include "cli_process.hpp"

#include <qorva_agents_pack/manifests.hpp>
#include <qorva_testkit/http_server.hpp>
#include <qorva_testkit/temp.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>

namespace qorva_cli {
namespace {

namespace fs = std::filesystem;

// A temporary home for one test. agent() runs the real program's `agent` subcommand with HOME set
// to it, so files made by one call are there for the next.
struct Home {
    qorva_testkit::TempHome home;
    // Built from home, so it must stay declared after it: members are initialised in the order of
    // declaration.
    fs::path agents = home.quorvel_home() / "agents";
    testing::CliRun agent(std::vector<std::string> args) const {
        args.insert(args.begin(), "agent");
        return testing::run_cli(args, {.env = {{"HOME", home.home().string()}}, .cwd = home.root()});
    }
};

// Gives an empty string when the file cannot be opened, so a missing manifest shows up as a failed
// text comparison.
std::string read_file(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(AgentCommand, CreateListShowDelete) {
    Home h;
    // Bash is given twice and Read is among the tools anyway. The manifest must list each once:
    // Read, Grep, Glob, WebFetch and WebSearch, then Bash at the end.
    const auto created = h.agent({"create", "my-arch", "--inherit-from", "architect", "--tool", "Bash", "--tool",
                                  "Read", "--tool", "Bash"});
    ASSERT_EQ(created.code, 0) << created.err;
    EXPECT_EQ(created.out, "created " + (h.agents / "my-arch.toml").string() + "\n");
    const std::string manifest = read_file(h.agents / "my-arch.toml");
    EXPECT_NE(manifest.find("allowed_tools = [\n    \"Read\",\n    \"Grep\",\n    \"Glob\",\n    \"WebFetch\",\n"
                            "    \"WebSearch\",\n    \"Bash\",\n]"),
              std::string::npos)
        << manifest;
    // A second create under the same name is refused. That it left the file alone shows further
    // down, where `show` must still print the manifest read before this call.
    const auto again = h.agent({"create", "my-arch"});
    EXPECT_EQ(again.code, 1);
    EXPECT_NE(again.err.find("already exists"), std::string::npos) << again.err;

    const auto listed = h.agent({"list"});
    ASSERT_EQ(listed.code, 0);
    // No description was given, so the one listed comes from the architect it inherits from.
    // Comparing the whole output also proves that built-in agents stay out unless --builtins asks
    // for them.
    EXPECT_EQ(listed.out, "my-arch                   System design + architecture decisions. Trades off complexity "
                          "for clarity.\n");
    const auto with_builtins = h.agent({"list", "--builtins"});
    EXPECT_NE(with_builtins.out.find("debugger"), std::string::npos);

    // A user agent is shown as the exact text of its file; a built-in is printed in the same TOML
    // form.
    EXPECT_EQ(h.agent({"show", "my-arch"}).out, manifest);
    EXPECT_TRUE(h.agent({"show", "debugger"}).out.starts_with("name = \"debugger\"\n"));

    // Without --yes the command fails and must leave the file where it is.
    const auto unconfirmed = h.agent({"delete", "my-arch"});
    EXPECT_EQ(unconfirmed.code, 1);
    EXPECT_EQ(unconfirmed.err, "quorvel-core agent: refusing to delete agent my-arch without --yes\n");
    EXPECT_TRUE(fs::exists(h.agents / "my-arch.toml"));
    EXPECT_EQ(h.agent({"delete", "my-arch", "--yes"}).code, 0);
    EXPECT_FALSE(fs::exists(h.agents / "my-arch.toml"));
    // Here --yes is given, so the refusal comes from the agent being built in and not from a
    // missing confirmation.
    EXPECT_EQ(h.agent({"delete", "debugger", "--yes"}).err,
              "quorvel-core agent: built-in agent debugger cannot be deleted\n");
}

TEST(AgentPersonas, ListAgentsIsThePackTable) {
    const auto run = testing::run_cli({"--list-agents"});
    ASSERT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(run.out, qorva_agents_pack::list_agents_text());
    // The comparison above takes both sides from the same table and would not notice an entry
    // dropped from it; the fixed count of 13 lines does.
    EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 13);
}

TEST(AgentPersonas, AgentOptionSetsThePromptAndAnUnknownNameFails) {
    qorva_testkit::TempHome home;
    qorva_testkit::LoopbackServer server;
    // The run gets its one answer from this local server, which also records the request that the
    // test then inspects.
    server.enqueue(testing::text_answer("ok"));
    const auto run = testing::run_cli({"--provider", "anthropic", "--api-key", "test", "--base-url", server.url(),
                                       "--agent", "architect", "design it"},
                                      {.cwd = home.root()});
    ASSERT_EQ(run.code, 0) << run.err;
    // Must hold before requests()[0] is read.
    ASSERT_EQ(server.request_count(), 1U);
    EXPECT_NE(server.requests()[0].json_body().dump().find("You are an architecture agent."), std::string::npos);

    // The name is in neither the built-in table nor a user file, and the message points to
    // --list-agents.
    const auto unknown = testing::run_cli({"--agent", "my-own", "hi"}, {.cwd = home.root()});
    EXPECT_EQ(unknown.code, 1);
    EXPECT_NE(unknown.err.find("unknown built-in agent 'my-own'. Run --list-agents for the full list."),
              std::string::npos)
        << unknown.err;
}

TEST(AgentPersonas, AgentOptionTakesAnAgentMadeWithAgentCreate) {
    Home h;
    ASSERT_EQ(h.agent({"create", "vx-helper", "--system-prompt", "You are vx, the helper.", "--tool", "Read", "--tool",
                       "Glob"})
                  .code,
              0);
    qorva_testkit::LoopbackServer server;
    server.enqueue(testing::text_answer("ok"));
    // HOME has to be the one that `agent create` wrote to, or the name would be unknown.
    const auto run = testing::run_cli({"--provider", "anthropic", "--api-key", "test", "--base-url", server.url(),
                                       "--agent", "vx-helper", "hi"},
                                      {.env = {{"HOME", h.home.home().string()}}, .cwd = h.home.root()});
    ASSERT_EQ(run.code, 0) << run.err;
    ASSERT_EQ(server.request_count(), 1U);
    const auto body = server.requests()[0].json_body();
    EXPECT_NE(body.at("system").dump().find("You are vx, the helper."), std::string::npos) << body.at("system");
    std::vector<std::string> tools;
    // A body without "tools" is read as an empty list, so the comparison below fails with a
    // readable message where at() would throw.
    for (const auto& tool : body.value("tools", nlohmann::json::array())) tools.push_back(tool.at("name").get<std::string>());
    // The agent's tool list limits what the model is offered: exactly these two are sent, in this
    // order.
    EXPECT_EQ(tools, (std::vector<std::string>{"Read", "Glob"}));
}

TEST(AgentCommand, EditRunsTheEditorOnTheFileAndRereadsIt) {
    Home h;
    ASSERT_EQ(h.agent({"create", "mine", "--description", "Mine."}).code, 0);
    const auto file = h.agents / "mine.toml";
    // Writes a small shell script to act as the editor, makes it executable and returns its path
    // for use in VISUAL or EDITOR.
    auto editor = [&](const std::string& name, const std::string& script) {
        const auto path = h.home.dir().write("editors/" + name, "#!/bin/sh\n" + script);
        fs::permissions(path, fs::perms::owner_all);
        return path.string();
    };
    // Takes the variables by value so that HOME can be added without touching the caller's list.
    auto edit = [&](std::vector<std::pair<std::string, std::string>> env, const std::string& name = "mine") {
        env.emplace_back("HOME", h.home.home().string());
        return testing::run_cli({"agent", "edit", name}, {.env = env, .cwd = h.home.root()});
    };
    // VISUAL before EDITOR; the path comes last after the editor's own words.
    const auto appended = edit({{"VISUAL", editor("append", "[ \"$1\" = --flag ] || exit 4\necho '# edited' >> \"$2\"\n") + " --flag"},
                                {"EDITOR", editor("never", "exit 5\n")}});
    EXPECT_EQ(appended.code, 0) << appended.err;
    EXPECT_TRUE(read_file(file).ends_with("# edited\n")) << read_file(file);

    // An empty VISUAL counts as unset and EDITOR is used. The script itself succeeds but leaves an
    // unclosed array, so the exit status of 1 comes from reading the file again after the editor
    // ends.
    const auto broken = edit({{"EDITOR", editor("break", "printf 'name = [' > \"$1\"\n")}, {"VISUAL", ""}});
    EXPECT_EQ(broken.code, 1);
    EXPECT_TRUE(broken.err.starts_with("quorvel-core agent: ")) << broken.err;

    // The editor's own failure is reported and becomes exit status 1; its 3 is not passed on.
    const auto failing = edit({{"EDITOR", editor("fail", "exit 3\n")}});
    EXPECT_EQ(failing.code, 1);
    EXPECT_NE(failing.err.find("editor exited with"), std::string::npos) << failing.err;

    const auto none = edit({{"VISUAL", ""}, {"EDITOR", ""}});
    EXPECT_EQ(none.err, "quorvel-core agent: set VISUAL or EDITOR to edit agent files\n");
    // `true` would succeed as an editor, so these two errors come from checking the name: a
    // built-in is read-only, and an unknown name is not created.
    EXPECT_EQ(edit({{"EDITOR", "true"}}, "architect").err, "quorvel-core agent: built-in agent architect is read-only\n");
    EXPECT_EQ(edit({{"EDITOR", "true"}}, "nobody").err, "quorvel-core agent: no user agent named nobody\n");
}

TEST(AgentCommand, ASystemPromptFromAFile) {
    Home h;
    const auto prompt = h.home.dir().write("prompts/reviewer.md", "You review diffs.\nOne line per finding.\n");
    // The leading @ makes the rest a file path. The text must land in the manifest with real line
    // breaks, as the search below spans two lines.
    const auto created = h.agent({"create", "reviewer", "--system-prompt", "@" + prompt.string()});
    ASSERT_EQ(created.code, 0) << created.err;
    EXPECT_NE(read_file(h.agents / "reviewer.toml").find("You review diffs.\nOne line per finding.\n"), std::string::npos)
        << read_file(h.agents / "reviewer.toml");
    const auto shown = h.agent({"show", "reviewer"});
    EXPECT_NE(shown.out.find("One line per finding."), std::string::npos) << shown.out;

    const auto missing = h.agent({"create", "other", "--system-prompt", "@" + h.home.dir().file("nope.md").string()});
    EXPECT_EQ(missing.code, 1);
    EXPECT_EQ(missing.err, "quorvel-core agent: failed to read system prompt file " + h.home.dir().file("nope.md").string() + "\n");
    // A prompt file that cannot be read must not leave a half-made agent behind.
    EXPECT_FALSE(fs::exists(h.agents / "other.toml"));
}

} // namespace
} // namespace qorva_cli
