// The session's system prompt as the first request carries it: the built sections around the
// configured prompt, the skills listing, and the plan-first preference.

#include "cli_process.hpp"

#include <qorva_memory/router/router.hpp>
#include <qorva_testkit/http_server.hpp>
#include <qorva_testkit/temp.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>

namespace qorva_cli {
namespace {

using ::testing::HasSubstr;

// Runs the real CLI against a loopback server and checks the text of the system prompt in the
// first request it sends. PromptRun prepares a repository with an instructions file and a skill,
// writes the given configuration, queues one answer and returns that request's first system block;
// the tests then look for substrings and compare their positions. Whatever else a test wants in
// the repository or in memory must be in place before first_system is called, because that call
// runs the program to its end.
constexpr std::string_view kPlanFirst =
    "# Plan-first preference\n\nThe user prefers a plan before large or risky changes. When a request would touch "
    "many files, perform a destructive or irreversible operation, or carry meaningful risk, FIRST call the "
    "EnterPlanMode tool to present a short plan and wait for approval before editing. For small, low-risk, or "
    "read-only work, proceed directly \xE2\x80\x94 do not over-plan trivial changes.";

struct PromptRun {
    qorva_testkit::TempHome home;
    qorva_testkit::LoopbackServer server;
    // Initialised from home, so it has to stay declared after it: members are built in declaration
    // order.
    std::filesystem::path repo = home.dir().make_dir("repo");

    // Returns an empty string when the program sent no request, so that the caller's checks fail
    // instead of indexing an empty list. Options in extra go before the prompt, which is the last
    // argument.
    std::string first_system(const std::string& config, std::vector<std::string> extra = {}) {
        home.dir().make_dir("repo/.git");
        home.dir().write("repo/AGENTS.md", "Always indent with tabs.\n");
        home.dir().write("repo/.quorvel-core/skills/lint/SKILL.md",
                         "---\ndescription: Lints the tree\nwhen-to-use: before a commit\n---\nRun the linter.");
        std::ofstream(home.quorvel_home() / "config.toml") << config;
        server.enqueue(testing::text_answer("ok"));
        std::vector<std::string> args{"--provider", "anthropic", "--api-key", "test", "--base-url", server.url(),
                                      "--no-color"};
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back("hello");
        auto run = testing::run_cli(args, {.cwd = repo});
        EXPECT_EQ(run.code, 0) << run.err;
        if (server.requests().empty()) return {};
        return server.requests()[0].json_body().at("system").at(0).at("text").get<std::string>();
    }
};

TEST(SystemPrompt, TheFirstRequestCarriesTheBuiltSections) {
    PromptRun f;
    const std::string system = f.first_system("", {"--system-prompt", "Custom words."});
    EXPECT_TRUE(system.starts_with("You are an AI assistant that can use tools to help with tasks.\n"))
        << system;
    EXPECT_THAT(system, HasSubstr("Working directory: " + f.repo.string() + "\n"));
    EXPECT_THAT(system, HasSubstr("\n\n# Using your tools\n"));
    EXPECT_THAT(system, HasSubstr("\n\nCustom words.\n\n"));
    EXPECT_THAT(system, HasSubstr("Always indent with tabs."));
    EXPECT_THAT(system, HasSubstr("<system-reminder>\nThe following skills are available for use with the Skill "
                                  "tool:\n\n- hello: "));
    EXPECT_THAT(system, HasSubstr("\n- lint: Lints the tree - before a commit"));
    // The configuration was empty, so this also pins the preference as off by default.
    EXPECT_FALSE(system.ends_with(kPlanFirst));
    // The configured prompt comes before the instructions, the skills after both.
    EXPECT_LT(system.find("Custom words."), system.find("Always indent with tabs."));
    EXPECT_LT(system.find("Always indent with tabs."), system.find("- lint: "));
}

TEST(SystemPrompt, PlanFirstIsAppendedLast) {
    PromptRun f;
    const std::string system = f.first_system("[plan]\nplan_first = true\n");
    EXPECT_EQ(kPlanFirst.size(), 384u);
    // After every built section (the skill listing, then the plugins' rules); nothing follows
    // it (the per-turn skill hint rides in the turn's user message).
    const auto at = system.find("\n\n" + std::string(kPlanFirst));
    ASSERT_NE(at, std::string::npos) << system;
    // A missing section gives npos, the largest size_t, so these comparisons fail when a section
    // is absent as well as when it comes too late.
    EXPECT_LT(system.find("</system-reminder>"), at);
    EXPECT_LT(system.find("# MOVU: terse, honest, careful"), at);
    // The position is that of the two newlines before the preference, hence the 2. The search
    // stops at the first match, so a second copy of the text would be left in this remainder and
    // fail the check.
    const std::string after = system.substr(at + 2 + kPlanFirst.size());
    EXPECT_EQ(after, "");
}

TEST(SystemPrompt, TheListingFollowsRecordedOutcomesWhenMemoryIsOn) {
    for (const bool memory_on : {true, false}) {
        PromptRun f;
        f.home.dir().write("repo/.quorvel-core/skills/alpha/SKILL.md", "---\ndescription: First\n---\na");
        f.home.dir().write("repo/.quorvel-core/skills/beta/SKILL.md", "---\ndescription: Second\n---\nb");
        {
            // The project tier of the repository, as earlier runs left it.
            const qorva_base::MapEnvironment env{{"QORVA_MEMORY_DIR", (f.home.root() / "seed").string()}};
            // Three failures for alpha and three successes for beta are recorded, and nothing for
            // hello. The handle goes away with this block, before the program starts.
            auto memory = qorva_memory::open_partitioned_memory(f.repo, "seed", env);
            ASSERT_TRUE(memory) << memory.error().display();
            for (int i = 0; i < 3; ++i) {
                ASSERT_TRUE(memory->record_procedure_outcome("alpha", qorva_memory::ProcedureOutcome::Failure));
                ASSERT_TRUE(memory->record_procedure_outcome("beta", qorva_memory::ProcedureOutcome::Success));
            }
        }
        const std::string system = f.first_system(memory_on ? "" : "[memory]\nenabled = false\n");
        const auto alpha = system.find("\n- alpha: First");
        const auto beta = system.find("\n- beta: Second");
        const auto hello = system.find("\n- hello: ");
        // These checks are fatal because npos on the right of an EXPECT_LT would satisfy it and
        // hide a missing entry.
        ASSERT_NE(alpha, std::string::npos) << system;
        ASSERT_NE(beta, std::string::npos);
        ASSERT_NE(hello, std::string::npos);
        if (memory_on) {
            // Proven, then untried, then weak.
            EXPECT_LT(beta, hello);
            EXPECT_LT(hello, alpha);
        } else {
            // The same outcomes were recorded in this round, yet they must not move anything:
            // hello stays ahead of the repository's two skills, and alpha comes before beta.
            EXPECT_LT(hello, alpha);
            EXPECT_LT(alpha, beta);
        }
    }
}

} // namespace
} // namespace qorva_cli
