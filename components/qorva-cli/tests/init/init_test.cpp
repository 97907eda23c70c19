// `quorvel-core init`: the starter files, idempotence, --force, --skip-context, the model's
// precedence, and failures reported as failures.

#include "../cli_process.hpp"

#include <qorva_cli/init/init.hpp>

#include <qorva_cli/providers/config_table.hpp>
#include <qorva_testkit/http_server.hpp>
#include <qorva_testkit/temp.hpp>

#include <gtest/gtest.h>

namespace qorva_cli {
namespace {

namespace fs = std::filesystem;
using testing::run_cli;

// The model is taken from the argument first, then from the environment, and last from the
// placeholder. The first case sets both argument and environment, so it shows which one wins.
TEST(InitSettings, RootAndModelPrecedence) {
    qorva_testkit::TempDir dir;
    // The spaces around the value are deliberate: the second case expects them trimmed, giving
    // "gpt-5-mini".
    const qorva_base::MapEnvironment with_env{{"QUORVEL_MODEL", "  gpt-5-mini "}};
    const qorva_base::MapEnvironment without_env{};
    struct Case {
        std::optional<std::string> model;
        const qorva_base::Environment* env;
        std::string expected;
    };
    const Case cases[] = {
        {"claude-opus-4", &with_env, "claude-opus-4"},
        {std::nullopt, &with_env, "gpt-5-mini"},
        {std::nullopt, &without_env, std::string(init_placeholder_model())},
    };
    for (const auto& c : cases) {
        auto settings = resolve_init_settings(InitArgs{false, c.model, false, dir.path()}, *c.env);
        ASSERT_TRUE(settings) << settings.error().display_chain();
        EXPECT_EQ(settings->model, c.expected);
        EXPECT_EQ(settings->root, dir.path());
    }
    EXPECT_FALSE(init_placeholder_model().empty());

    // A model of nothing but spaces is an error; it does not fall through to the placeholder as an
    // absent one does.
    auto blank = resolve_init_settings(InitArgs{false, "  ", false, dir.path()}, without_env);
    ASSERT_FALSE(blank);
    EXPECT_EQ(blank.error().display_chain(), "--model must not be empty");

    // The path exists but is a regular file, so a check for mere existence would not be enough to
    // reject it.
    const fs::path file = dir.write("plain", "x");
    auto not_dir = resolve_init_settings(InitArgs{false, std::nullopt, false, file}, without_env);
    ASSERT_FALSE(not_dir);
    EXPECT_EQ(not_dir.error().display_chain(), "project root '" + file.string() + "' is not a directory");
    EXPECT_FALSE(resolve_init_settings(InitArgs{false, std::nullopt, false, dir.path() / "missing"}, without_env));
}

TEST(InitConfig, ModelTextIsQuotedSoTheFileReadsBack) {
    // A quote, a backslash and a newline each need escaping in a TOML basic string; written raw,
    // they would end the string early or change its content.
    const std::string model = "we\"ird\\model\n";
    qorva_testkit::TempDir dir;
    const std::string text = init_config_text(model);
    // Reading the file back through the config reader, instead of comparing text, accepts
    // whichever escaping is used as long as the value survives.
    auto table = providers::read_config_table(dir.write("config.toml", text));
    ASSERT_TRUE(table) << text;
    EXPECT_EQ(table->at("default").at("model").get<std::string>(), model);
}

// One directory goes through five runs, and each step depends on the files the previous one left,
// so the steps cannot be reordered. The log is cleared between runs so that each comparison covers
// one run only.
TEST(InitRun, WritesThenSkipsThenForces) {
    qorva_testkit::TempDir dir;
    std::string log;
    // Collects all messages in one string, which makes the comparisons below check their order as
    // well: config first, then the context file.
    const auto err = [&](std::string_view text) { log += text; };
    InitSettings settings{dir.path(), "m-1", false, false};

    ASSERT_TRUE(run_init(settings, err));
    EXPECT_EQ(log, "quorvel-core: wrote .quorvel-core.toml\nquorvel-core: wrote QUORVEL.md\n");
    EXPECT_EQ(dir.read(".quorvel-core.toml"), init_config_text("m-1"));
    EXPECT_EQ(dir.read("QUORVEL.md"), init_context_template());

    // Stands for a file the user has edited; its content tells a skipped file from a rewritten
    // one.
    dir.write("QUORVEL.md", "mine\n");
    log.clear();
    // With a new model, a config that was rewritten by mistake would hold "m-2"; the check below
    // still expects "m-1".
    settings.model = "m-2";
    ASSERT_TRUE(run_init(settings, err));
    EXPECT_EQ(log, "quorvel-core: .quorvel-core.toml skipped (exists)\nquorvel-core: QUORVEL.md skipped (exists)\n");
    EXPECT_EQ(dir.read("QUORVEL.md"), "mine\n");
    EXPECT_EQ(dir.read(".quorvel-core.toml"), init_config_text("m-1"));

    log.clear();
    // With the context file left out and the config already present, no file remains to write, and
    // a single line says so in place of the two "skipped" lines.
    settings.skip_context = true;
    ASSERT_TRUE(run_init(settings, err));
    EXPECT_EQ(log, "quorvel-core: nothing to do (--skip-context and config exists)\n");

    log.clear();
    // Force is added while skip_context is still set: the config is replaced and now holds "m-2",
    // but the edited context file keeps "mine".
    settings.force = true;
    ASSERT_TRUE(run_init(settings, err));
    EXPECT_EQ(log, "quorvel-core: wrote .quorvel-core.toml\n");
    EXPECT_EQ(dir.read(".quorvel-core.toml"), init_config_text("m-2"));
    EXPECT_EQ(dir.read("QUORVEL.md"), "mine\n");

    log.clear();
    // Only now, with force on and nothing skipped, is the user's text replaced by the template.
    settings.skip_context = false;
    ASSERT_TRUE(run_init(settings, err));
    EXPECT_EQ(log, "quorvel-core: wrote .quorvel-core.toml\nquorvel-core: wrote QUORVEL.md\n");
    EXPECT_EQ(dir.read("QUORVEL.md"), init_context_template());
}

TEST(InitRun, ALinkInTheWayIsLeftAloneWithoutForce) {
    qorva_testkit::TempDir dir;
    // The link's target does not exist. A test that follows links would report the name as free,
    // and writing would then create "nowhere" through the link, which the last check rules out.
    fs::create_symlink(dir.path() / "nowhere", dir.path() / "QUORVEL.md");
    std::string log;
    ASSERT_TRUE(run_init(InitSettings{dir.path(), "m", false, false}, [&](std::string_view t) { log += t; }));
    EXPECT_NE(log.find("QUORVEL.md skipped (exists)"), std::string::npos) << log;
    EXPECT_TRUE(fs::is_symlink(dir.path() / "QUORVEL.md"));
    EXPECT_FALSE(fs::exists(dir.path() / "nowhere"));
}

TEST(InitProgram, ReportsOnStderrAndFailsWhenItCannotWrite) {
    qorva_testkit::TempHome home;
    qorva_testkit::TempDir project;
    // No --root is given, so the files land in the working directory.
    auto done = run_cli({"init", "--model", "claude-x"}, {.cwd = project.path()});
    EXPECT_EQ(done.code, 0) << done.err;
    EXPECT_EQ(done.out, "");
    EXPECT_EQ(done.err, "quorvel-core: wrote .quorvel-core.toml\nquorvel-core: wrote QUORVEL.md\n");
    EXPECT_EQ(project.read(".quorvel-core.toml"), init_config_text("claude-x"));

    // The directory form's file is a directory: it cannot be replaced, and that is an error, status 1.
    qorva_testkit::TempDir blocked;
    fs::create_directories(blocked.path() / ".quorvel-core" / "config.toml");
    auto failed = run_cli({"init", "--force", "--root", blocked.path().string()});
    EXPECT_EQ(failed.code, 1);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test;
    // the path and the reason that follow are left open.
    EXPECT_EQ(failed.err.rfind("quorvel-core: init failed: cannot write '", 0), 0u) << failed.err;
    // The context file is missing too, so a failure on the config ends the run before anything
    // else is written.
    EXPECT_FALSE(fs::exists(blocked.path() / "QUORVEL.md"));

    auto missing = run_cli({"init", "--root", (project.path() / "absent").string()});
    EXPECT_EQ(missing.code, 1);
    EXPECT_EQ(missing.err, "quorvel-core: init failed: project root '" + (project.path() / "absent").string() +
                               "' is not a directory\n");
}

TEST(InitProgram, TheNextRunInTheProjectUsesTheModelInitWrote) {
    qorva_testkit::TempHome home;
    qorva_testkit::TempDir project;
    auto done = run_cli({"init", "--model", "claude-from-init"}, {.cwd = project.path()});
    ASSERT_EQ(done.code, 0) << done.err;
    EXPECT_NE(done.err.find("wrote .quorvel-core.toml"), std::string::npos) << done.err;
    // The mode must be exactly 0600, readable and writable by the owner alone. The mask drops bits
    // outside the nine permission bits before comparing.
    EXPECT_EQ(fs::status(project.path() / ".quorvel-core.toml").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);

    qorva_testkit::LoopbackServer server;
    // Queued before the program starts, because its request needs an answer waiting.
    server.enqueue(testing::text_answer("ok"));
    // No --model is passed, so the name checked in the request below has to come from the file
    // that init wrote.
    auto run = run_cli({"--provider", "anthropic", "--api-key", "test", "--base-url", server.url(), "hi"},
                       {.cwd = project.path()});
    ASSERT_EQ(run.code, 0) << run.err;
    ASSERT_EQ(server.request_count(), 1U);
    EXPECT_EQ(server.requests()[0].json_body().at("model"), "claude-from-init");
}

TEST(InitConfigProgram, TheTemplateLeavesSavedSessionsWhereTheyWere) {
    qorva_testkit::TempHome home;
    qorva_testkit::TempDir project;
    qorva_testkit::LoopbackServer server;
    server.enqueue(testing::text_answer("ok"));
    // All three runs share this environment and directory, so the only thing that changes between
    // saving and listing is the config written in the middle.
    const testing::CliOptions options{.env = {{"ANTHROPIC_API_KEY", "test"}}, .cwd = project.path()};
    // The session is saved before any config file exists; a template that set another place for
    // sessions would make the listing below miss it.
    auto run = run_cli({"--base-url", server.url(), "remember this session"}, options);
    ASSERT_EQ(run.code, 0) << run.err;
    auto made = run_cli({"--init-config"}, options);
    ASSERT_EQ(made.code, 0) << made.err;
    auto listed = run_cli({"--list-sessions"}, options);
    ASSERT_EQ(listed.code, 0) << listed.err;
    EXPECT_NE(listed.out.find("remember this session"), std::string::npos) << listed.out;
}

} // namespace
} // namespace qorva_cli
