// `quorvel-core init`: the starter files, idempotence, --force, --skip-context, the model's
// precedence, and failures reported as failures.

#include "../cli_process.hpp"

#include <qorva_cli/init/init.hpp>

#include <qorva_cli/providers/config_table.hpp>
#include <qorva_testkit/temp.hpp>

#include <gtest/gtest.h>

namespace qorva_cli {
namespace {

namespace fs = std::filesystem;
using testing::run_cli;

TEST(InitSettings, RootAndModelPrecedence) {
    qorva_testkit::TempDir dir;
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

    auto blank = resolve_init_settings(InitArgs{false, "  ", false, dir.path()}, without_env);
    ASSERT_FALSE(blank);
    EXPECT_EQ(blank.error().display_chain(), "--model must not be empty");

    const fs::path file = dir.write("plain", "x");
    auto not_dir = resolve_init_settings(InitArgs{false, std::nullopt, false, file}, without_env);
    ASSERT_FALSE(not_dir);
    EXPECT_EQ(not_dir.error().display_chain(), "project root '" + file.string() + "' is not a directory");
    EXPECT_FALSE(resolve_init_settings(InitArgs{false, std::nullopt, false, dir.path() / "missing"}, without_env));
}

TEST(InitConfig, ModelTextIsQuotedSoTheFileReadsBack) {
    const std::string model = "we\"ird\\model\n";
    qorva_testkit::TempDir dir;
    const std::string text = init_config_text(model);
    auto table = providers::read_config_table(dir.write("config.toml", text));
    ASSERT_TRUE(table) << text;
    EXPECT_EQ(table->at("default").at("model").get<std::string>(), model);
}

TEST(InitRun, WritesThenSkipsThenForces) {
    qorva_testkit::TempDir dir;
    std::string log;
    const auto err = [&](std::string_view text) { log += text; };
    InitSettings settings{dir.path(), "m-1", false, false};

    ASSERT_TRUE(run_init(settings, err));
    EXPECT_EQ(log, "quorvel-core: wrote .quorvel/config.toml\nquorvel-core: wrote QUORVEL.md\n");
    EXPECT_EQ(dir.read(".quorvel/config.toml"), init_config_text("m-1"));
    EXPECT_EQ(dir.read("QUORVEL.md"), init_context_template());

    dir.write("QUORVEL.md", "mine\n");
    log.clear();
    settings.model = "m-2";
    ASSERT_TRUE(run_init(settings, err));
    EXPECT_EQ(log, "quorvel-core: .quorvel/config.toml skipped (exists)\nquorvel-core: QUORVEL.md skipped (exists)\n");
    EXPECT_EQ(dir.read("QUORVEL.md"), "mine\n");
    EXPECT_EQ(dir.read(".quorvel/config.toml"), init_config_text("m-1"));

    log.clear();
    settings.skip_context = true;
    ASSERT_TRUE(run_init(settings, err));
    EXPECT_EQ(log, "quorvel-core: nothing to do (--skip-context and config exists)\n");

    log.clear();
    settings.force = true;
    ASSERT_TRUE(run_init(settings, err));
    EXPECT_EQ(log, "quorvel-core: wrote .quorvel/config.toml\n");
    EXPECT_EQ(dir.read(".quorvel/config.toml"), init_config_text("m-2"));
    EXPECT_EQ(dir.read("QUORVEL.md"), "mine\n");

    log.clear();
    settings.skip_context = false;
    ASSERT_TRUE(run_init(settings, err));
    EXPECT_EQ(log, "quorvel-core: wrote .quorvel/config.toml\nquorvel-core: wrote QUORVEL.md\n");
    EXPECT_EQ(dir.read("QUORVEL.md"), init_context_template());
}

TEST(InitRun, ALinkInTheWayIsLeftAloneWithoutForce) {
    qorva_testkit::TempDir dir;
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
    auto done = run_cli({"init", "--model", "claude-x"}, {.cwd = project.path()});
    EXPECT_EQ(done.code, 0) << done.err;
    EXPECT_EQ(done.out, "");
    EXPECT_EQ(done.err, "quorvel-core: wrote .quorvel/config.toml\nquorvel-core: wrote QUORVEL.md\n");
    EXPECT_EQ(project.read(".quorvel/config.toml"), init_config_text("claude-x"));

    // ".quorvel" taken by a file: the config cannot be written, and that is an error, status 1.
    qorva_testkit::TempDir blocked;
    blocked.write(".quorvel", "not a directory");
    auto failed = run_cli({"init", "--root", blocked.path().string()});
    EXPECT_EQ(failed.code, 1);
    EXPECT_EQ(failed.err.rfind("quorvel-core: init failed: cannot create '", 0), 0u) << failed.err;
    EXPECT_FALSE(fs::exists(blocked.path() / "QUORVEL.md"));

    auto missing = run_cli({"init", "--root", (project.path() / "absent").string()});
    EXPECT_EQ(missing.code, 1);
    EXPECT_EQ(missing.err, "quorvel-core: init failed: project root '" + (project.path() / "absent").string() +
                               "' is not a directory\n");
}

} // namespace
} // namespace qorva_cli
