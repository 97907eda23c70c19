// The Skill tool end to end: the real program against a scripted Anthropic server on 127.0.0.1,
// in a temporary repository with a project skill.

#include "cli_process.hpp"

#include <qorva_memory/db/sqlite.hpp>
#include <qorva_memory/db/tier_db.hpp>
#include <qorva_memory/paths/paths.hpp>
#include <qorva_testkit/http_server.hpp>
#include <qorva_testkit/temp.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <vector>

namespace qorva_cli {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;

// Members are built in declaration order, and the initializer of `repo` calls `home.dir()`, so
// `home` has to stay above it. Destruction runs in reverse, which stops the server before the
// temporary home goes.
struct SkillRepo {
    qorva_testkit::TempHome home;
    qorva_testkit::LoopbackServer server;
    std::filesystem::path repo = home.dir().make_dir("repo");

    SkillRepo() {
        home.dir().make_dir("repo/.git");
        // The argument named on the `arguments` line fills both `$who` in the body and
        // `${args.who}` in the artifact template, and the backtick marker is replaced by what its
        // command prints. With the argument "world", the body becomes "Greet world now. Marker:
        // marker-ok" and out/greeting.txt holds "Hello world". The tests compare these texts
        // literally, so an edit here must be carried into them.
        home.dir().write("repo/.quorvel-core/skills/greet/SKILL.md",
                         "---\ndescription: Greets someone by name\narguments: who\n"
                         "artifacts:\n  - path: out/greeting.txt\n    template: \"Hello ${args.who}\"\n"
                         "---\nGreet $who now. Marker: !`echo marker-ok`\n");
    }

    // Both replies are queued before the program starts, because `run_cli` hands back the exit
    // code and so returns only once the program has ended. The first reply makes the model call
    // the skill and the second closes the turn, so a normal run sends two requests and the skill's
    // result travels in the one at index 1. `extra` goes last, after the shared options, and
    // carries the prompt.
    testing::CliRun run(std::vector<std::string> extra) {
        std::vector<std::string> args{"--provider", "anthropic", "--api-key", "test", "--base-url",
                                      server.url(), "--no-color"};
        args.insert(args.end(), extra.begin(), extra.end());
        server.enqueue(testing::tool_answer("toolu_1", "Skill", json{{"skill", "greet"}, {"args", "world"}}));
        server.enqueue(testing::text_answer("Greeted.", 40, 6));
        return testing::run_cli(args, {.cwd = repo});
    }
};

TEST(SkillTool, AProjectSkillRunsWithItsArgumentsMarkersAndArtifacts) {
    SkillRepo f;
    // A project's skill writes its artifacts only once the user trusts the project.
    const auto trusted = testing::run_cli({"trust"}, {.cwd = f.repo});
    ASSERT_EQ(trusted.code, 0) << trusted.err;
    // Auto-approval is needed because the skill's body runs a shell command; without it the call
    // is refused and no body reaches the model.
    auto run = f.run({"--auto-approve", "greet the world"});
    ASSERT_EQ(run.code, 0) << run.err;
    ASSERT_EQ(f.server.requests().size(), 2u);
    const json first = f.server.requests()[0].json_body();
    // `dump()` turns the field into JSON text, so the search works whether it is a plain string or
    // a list of blocks.
    const std::string system = first.at("system").dump();
    EXPECT_THAT(system, HasSubstr("- greet: Greets someone by name"));
    // The fixture writes no `hello` skill; finding it beside `greet` shows that a project skill
    // adds to the bundled ones instead of replacing them.
    EXPECT_THAT(system, HasSubstr("- hello: A simple greeting skill for testing the bundled skill framework."));
    const std::string result = f.server.requests()[1].json_body().at("messages").dump();
    EXPECT_THAT(result, HasSubstr("Base directory for this skill: " + (f.repo / ".quorvel-core/skills/greet").string()));
    EXPECT_THAT(result, HasSubstr("Greet world now. Marker: marker-ok"));
    // A missing file reads as an empty string, so the comparison fails without a separate
    // existence check. It covers the whole content, so even a trailing newline would break it.
    std::ifstream artifact(f.repo / "out/greeting.txt");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(artifact), {}), "Hello world");
    // With the memory store on, the use is credited to the skill's procedure in the project tier.
    auto db = qorva_memory::db::open_tier_db(qorva_memory::project_memory_db_path(f.repo));
    ASSERT_TRUE(db) << db.error().display();
    // The statement works on the connection that this lock hands out, so the lock is declared
    // first and outlives `row`.
    auto lock = (*db)->lock();
    auto row = qorva_memory::db::Statement::prepare(
        lock.get(), "SELECT use_count, success_count FROM procedures WHERE name = 'skill:greet'");
    ASSERT_TRUE(row);
    // `value_or(false)` makes a failed step and an empty result both stop the test before any
    // column is read.
    ASSERT_TRUE(row->step().value_or(false));
    EXPECT_EQ(row->column_int64(0), 1);
    EXPECT_EQ(row->column_int64(1), 1);
}

TEST(SkillTool, ASkillFileOverTheCapIsNamedInAWarningAndAnsweredTooLarge) {
    SkillRepo f;
    // The body alone is 2 * 1024 * 1024 = 2097152 bytes, twice the 1048576 cap. The front matter
    // is short and well formed, which leaves size as the reason for rejecting the file.
    const auto huge = f.home.dir().write("repo/.quorvel-core/skills/huge/SKILL.md",
                                         "---\ndescription: Far too big\n---\n" + std::string(2 * 1024 * 1024, 'x'));
    // The replies are queued by hand because `SkillRepo::run` would script a call to `greet`. The
    // scripted model asks for `huge` even though the system prompt does not list it, which
    // exercises the answer to a direct call.
    f.server.enqueue(testing::tool_answer("toolu_h", "Skill", json{{"skill", "huge"}}));
    f.server.enqueue(testing::text_answer("Noted.", 40, 6));
    auto run = testing::run_cli({"--provider", "anthropic", "--api-key", "test", "--base-url", f.server.url(),
                                 "--no-color", "use the huge skill"},
                                {.cwd = f.repo});
    ASSERT_EQ(run.code, 0) << run.err;
    EXPECT_THAT(run.err, HasSubstr("skill file exceeds the size cap; not loaded"));
    EXPECT_THAT(run.err, HasSubstr(huge.string()));
    EXPECT_THAT(run.err, HasSubstr("1048576"));
    ASSERT_EQ(f.server.requests().size(), 2u);
    EXPECT_THAT(f.server.requests()[0].json_body().at("system").dump(), Not(HasSubstr("Far too big")));
    const auto result = testing::tool_result(f.server.requests()[1], "toolu_h");
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->is_error);
    EXPECT_EQ(result->text, "Skill 'huge' is too large to load: " + huge.string() +
                                " is larger than 1048576 bytes (the limit for a skill file)");
}

TEST(SkillTool, ASkillWithMarkersWaitsForApprovalWithoutAutoApprove) {
    SkillRepo f;
    auto run = f.run({"greet the world"});
    // A refusal does not fail the program: it goes back to the model as the tool's result, the
    // second queued reply ends the turn, and the exit code is 0.
    ASSERT_EQ(run.code, 0) << run.err;
    ASSERT_EQ(f.server.requests().size(), 2u);
    const std::string result = f.server.requests()[1].json_body().at("messages").dump();
    // Asked at the tool's question; with standard input closed nobody answers, and the refusal
    // names the setting that lets the skill run.
    EXPECT_THAT(
        result,
        HasSubstr(
            "Refused: Skill 'greet' runs shell commands from its body. "
            "Adding 'greet' to `[tools.skills] allow` in the configuration lets it run "
            "without a question.; this call needs the user's answer and no one can be asked."));
    EXPECT_THAT(run.err, HasSubstr("(asked in every approval mode)"));
    EXPECT_FALSE(std::filesystem::exists(f.repo / "out/greeting.txt"));
}

// In a project nobody trusted, the skill keeps its text and runs without its artifacts, and says so.
TEST(SkillTool, AnUntrustedProjectsSkillWritesNoArtifacts) {
    // The fixture does not trust the project, and this test leaves out the `trust` command that
    // the first one runs.
    SkillRepo f;
    auto run = f.run({"--auto-approve", "greet the world"});
    ASSERT_EQ(run.code, 0) << run.err;
    ASSERT_EQ(f.server.requests().size(), 2u);
    const std::string result = f.server.requests()[1].json_body().at("messages").dump();
    EXPECT_THAT(result, HasSubstr("Greet world now."));
    EXPECT_THAT(result, HasSubstr("Note: the project is not trusted, so skill 'greet' ran without its artifacts "
                                  "(out/greeting.txt, not written)"));
    // Checking the directory and not just the file shows that not even the artifact's parent was
    // created.
    EXPECT_FALSE(std::filesystem::exists(f.repo / "out"));
}

TEST(SkillTool, AForkSkillRunsAsAChildOfTheSessionsSpawner) {
    qorva_testkit::TempHome home;
    const auto repo = home.dir().make_dir("repo");
    home.dir().make_dir("repo/.git");
    home.dir().write("repo/.quorvel-core/skills/audit/SKILL.md",
                     "---\ndescription: Audits a file in its own context\ncontext: fork\nallowed-tools: Read, Grep\n---\n"
                     "Audit $ARGUMENTS and report.\n");
    // The handler below captures `children` and `mutex` by reference, so both are declared before
    // the server and outlive it.
    std::vector<qorva_testkit::Request> children;
    std::mutex mutex;
    // Parent and child talk to the same server, so the handler picks each reply from the request's
    // content instead of relying on a queue's order.
    qorva_testkit::LoopbackServer server([&](const qorva_testkit::Request& request) {
        std::lock_guard lock(mutex);
        const auto tools = testing::tool_names(request);
        // The child is recognised by its tool list, which must equal the skill's `allowed-tools`
        // line, order included. A child offered other tools would not be recorded, and the count
        // of one below would fail.
        if (tools == std::vector<std::string>{"Read", "Grep"}) {
            children.push_back(request);
            return testing::text_answer("audit: no findings");
        }
        // Once the parent's request carries the skill's result, the turn must end; otherwise the
        // handler would ask for the skill again on each round.
        if (testing::tool_result(request, "toolu_f")) return testing::text_answer("Audited.");
        return testing::tool_answer("toolu_f", "Skill", json{{"skill", "audit"}, {"args", "main.cpp"}});
    });
    const auto run = testing::run_cli({"--provider", "anthropic", "--api-key", "test", "--base-url", server.url(),
                                       "--no-color", "--auto-approve", "audit main.cpp"},
                                      {.cwd = repo});
    ASSERT_EQ(run.code, 0) << run.err;
    std::lock_guard lock(mutex);
    ASSERT_EQ(children.size(), 1U) << run.err;
    EXPECT_THAT(testing::user_texts(children[0]), HasSubstr("Audit main.cpp and report."));
    const auto& requests = server.requests();
    ASSERT_FALSE(requests.empty());
    // The parent's closing request comes last, since it can be sent only after the child has
    // answered. Its tool result has to be the child's final text, unchanged.
    const auto result = testing::tool_result(requests.back(), "toolu_f");
    ASSERT_TRUE(result.has_value());
    EXPECT_FALSE(result->is_error) << result->text;
    EXPECT_EQ(result->text, "audit: no findings");
}

} // namespace
} // namespace qorva_cli
