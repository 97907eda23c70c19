// Slash commands in the line prompt loop and the one-shot prompt, end to end: the real program
// in a temporary home against a scripted Anthropic server on 127.0.0.1, its standard input
// piped.

#include "cli_process.hpp"

#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <qorva_agent/slash/agent_definitions.hpp>
#include <qorva_agent/slash/commands.hpp>
#include <qorva_testkit/http_server.hpp>
#include <qorva_testkit/temp.hpp>
#include <sstream>
#include <string>
#include <vector>

namespace qorva_cli {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;

using testing::text_answer;
using testing::user_texts;

// Drives the real program's slash commands through piped lines or a one-shot argument, with a
// scripted model server standing by. Each test builds a Fixture, queues model answers if turns are
// expected, starts the program with the arguments Fixture assembles, then judges the exit code,
// both output streams and the requests the server recorded. The home is not handed to the run, yet
// files are expected inside it, so the Fixture has to exist before the program starts. A request
// count of zero is the proof that a command was handled locally.
struct Fixture {
    qorva_testkit::TempHome home;
    qorva_testkit::LoopbackServer server;

    std::vector<std::string> args(std::vector<std::string> rest = {"--no-color",
                                                                   "--no-tui"}) const {
        std::vector<std::string> all{"--provider", "anthropic",  "--api-key",
                                     "test",       "--base-url", server.url()};
        all.insert(all.end(), rest.begin(), rest.end());
        return all;
    }
    [[nodiscard]] std::filesystem::path agents_dir() const {
        return home.quorvel_home() / "agents";
    }
};

// Read in binary so that the comparison is byte for byte. A file that can't be opened gives an
// empty string, which then fails the comparison in the test.
std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(SlashLineLoop, CommandsRunAndOtherLinesReachTheModel) {
    Fixture f;
    // Two answers for the two lines that should become turns: "/frobnicate now" gets the first and
    // "hello" the second. They are queued before the run because the program asks for them while
    // run_cli is still waiting.
    f.server.enqueue(text_answer("First."));
    f.server.enqueue(text_answer("Second."));
    auto run = testing::run_cli(f.args(), {.stdin_bytes = "  /help  \n"
                                                          "/style terse\n"
                                                          "/frobnicate now\n"
                                                          "/clear\n"
                                                          "hello\n"
                                                          "/style Terse\n"
                                                          "/exit\n"
                                                          "never\n"});
    // A refused command doesn't fail a piped session: "/style Terse" is rejected below and the
    // exit code is still 0. The one-shot test expects 1 for a refusal.
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_THAT(run.err, HasSubstr(std::string(qorva_agent::slash::slash_help_text())));
    EXPECT_THAT(run.err, HasSubstr("style updated"));
    // The escape codes erase the screen and move the cursor to the top left, and the notice
    // follows them directly.
    EXPECT_THAT(run.err, HasSubstr("\x1b[2J\x1b[H(conversation cleared)"));
    // Style names are case-sensitive: "terse" was accepted earlier in the same session and "Terse"
    // is not.
    EXPECT_THAT(run.err, HasSubstr("bad slash invocation: unknown style 'Terse'. Options: terse | "
                                   "playful | focused | match-me"));
    // The unknown command went to the model as typed; after /clear only "hello" is left; /exit
    // ended the loop before "never".
    ASSERT_EQ(f.server.requests().size(), 2u);
    EXPECT_EQ(user_texts(f.server.requests()[0]), "/frobnicate now|");
    // A bar follows the text, so a leftover message from before /clear would show up as a longer
    // string.
    EXPECT_EQ(user_texts(f.server.requests()[1]), "hello|");
    // Both requests have to carry the style, which shows that /clear drops the messages but keeps
    // the style set before it.
    for (const auto& request : f.server.requests())
        EXPECT_THAT(request.json_body().at("system").dump(),
                    HasSubstr("Respond in a terse style."));
}

TEST(SlashOneShot, ACommandRunsWithoutATurnAndARefusalFailsTheRun) {
    {
        // Each case gets its own home and server, so the request count of one can't be mixed up
        // with the other's.
        Fixture f;
        // Passing a list replaces the default one, so --no-tui is gone here and the command takes
        // the place of the prompt.
        auto run = testing::run_cli(f.args({"--no-color", "/agent show nobody"}));
        EXPECT_EQ(run.code, 1) << run.err;
        EXPECT_THAT(run.err, HasSubstr("bad slash invocation: no built-in agent named 'nobody' "
                                       "(run /agent list)"));
        EXPECT_EQ(f.server.requests().size(), 0u);
    }
    {
        Fixture f;
        auto run = testing::run_cli(f.args({"--no-color", "/skill list"}));
        EXPECT_EQ(run.code, 0) << run.err;
        // The session's catalog, the bundled skills among it.
        EXPECT_THAT(run.err, HasSubstr("Skills in catalog ("));
        EXPECT_THAT(run.err, HasSubstr("  - hello [src=bundled]\n"));
        // This notice would mean the command ran without the session's registry and had no catalog
        // to list.
        EXPECT_THAT(run.err, ::testing::Not(HasSubstr("needs the runtime SkillRegistry handle")));
        EXPECT_EQ(f.server.requests().size(), 0u);
    }
}

// The piped lines answer the questions in order: description, agent to inherit from, extra tools,
// model, turn limit and save name. The last line, /quit, is read by the prompt loop again once the
// wizard has finished.
TEST(SlashAgentWizard, AFullRunThroughTheLoopWritesTheManifest) {
    Fixture f;
    auto run = testing::run_cli(
        f.args(), {.stdin_bytes = "/agent new\nChecks facts twice\nfact-checker\nRead, Grep,,\n"
                                  "claude-x\n+3\nfacts-2\n/quit\n"});
    EXPECT_EQ(run.code, 0) << run.err;
    const auto file = f.agents_dir() / "facts-2.toml";
    // The questions and the saved notice go to standard output, while the command's own result,
    // checked further down, goes to standard error.
    EXPECT_THAT(run.out, HasSubstr("--- /agent new ---\n"
                                   "(blank line at any prompt aborts; defaults shown in "
                                   "[brackets])\n1. One-line description: \n2. Inherit prompt"));
    EXPECT_THAT(run.out, HasSubstr(fmt::format("\n6. Save name (kebab-case): \nSaved facts-2 at "
                                               "{}.\nUse --agent=facts-2 on the next session to "
                                               "enable it.\n",
                                               file.string())));
    EXPECT_THAT(run.err,
                HasSubstr(fmt::format("agent 'facts-2' saved to {}", f.agents_dir().string())));
    // Dereferenced without a check, so "fact-checker" must stay a built-in agent for this test to
    // work.
    const auto parent = *qorva_agent::slash::find_builtin_agent("fact-checker");
    const std::string written = read_file(file);
    // WebFetch and WebSearch were never typed, so they come from the inherited agent, and the
    // typed tools follow them. "Read, Grep,," yields just two names, the blank and the empty
    // pieces being dropped, and "+3" is taken as 3.
    EXPECT_EQ(written,
              qorva_agent::slash::agent_manifest_text({"facts-2",
                                                       "Checks facts twice",
                                                       "claude-x",
                                                       parent.system_prompt,
                                                       {"WebFetch", "WebSearch", "Read", "Grep"},
                                                       3}));
    // The comparison above uses the library's own writer, so a change there would alter both sides
    // alike. These two checks pin the literal text around the prompt.
    EXPECT_THAT(written, ::testing::StartsWith("name = \"facts-2\"\n"
                                               "description = \"Checks facts twice\"\n"
                                               "model = \"claude-x\"\n"
                                               "system_prompt = "));
    EXPECT_THAT(written, ::testing::EndsWith("allowed_tools = [\n"
                                             "    \"WebFetch\",\n"
                                             "    \"WebSearch\",\n"
                                             "    \"Read\",\n"
                                             "    \"Grep\",\n"
                                             "]\n"
                                             "max_turns = 3\n"));
    EXPECT_EQ(f.server.requests().size(), 0u);
}

TEST(SlashAgentWizard, EndOfInputAtTheFirstQuestionAborts) {
    Fixture f;
    // The input ends right after the command, so the first question meets the end of input instead
    // of an answer.
    auto run = testing::run_cli(f.args(), {.stdin_bytes = "/agent new\n"});
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_THAT(run.out, HasSubstr("--- /agent new ---\n"));
    EXPECT_THAT(run.out, HasSubstr("1. One-line description: "));
    // The wizard must stop at the failed question and not print the following ones.
    EXPECT_THAT(run.out, Not(HasSubstr("2. Inherit")));
    EXPECT_THAT(run.err, HasSubstr("bad slash invocation: interactive flow aborted at step "
                                   "'description'"));
    // Nothing is written before the wizard completes, not even the directory for agents.
    EXPECT_FALSE(std::filesystem::exists(f.agents_dir()));
    EXPECT_EQ(f.server.requests().size(), 0u);
}

} // namespace
} // namespace qorva_cli
