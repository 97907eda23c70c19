/*
 * Checks the default configuration template and the function that puts it on disk. The template
 * tests parse the text itself, first whole and then with its hook examples uncommented, so it has
 * to stay in step with both the parser and the built-in defaults. The other tests set QUORVEL_HOME
 * in a map environment, run the init function against a temporary directory, and compare the
 * resulting file with the lines the function passed to its sink.
 */
#include <qorva_config/default_template.hpp>

#include <qorva_config/config.hpp>
#include <qorva_config/toml/source.hpp>

#include <qorva_testkit/temp.hpp>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace {

struct Printed {
    std::vector<std::string> lines;
    // The closure keeps a pointer to this object, so the Printed must stay in place for as long as
    // the sink is used. The line is copied into a string because a view does not own its text.
    std::function<void(std::string_view)> sink() {
        return [this](std::string_view line) { lines.emplace_back(line); };
    }
};

TEST(DefaultTemplate, ShapeAndActiveSettings) {
    const std::string_view text = qorva_config::default_config_template();
    // Adding or removing a template line means changing this count too.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 147);
    EXPECT_TRUE(text.ends_with("# headers = { Authorization = \"Bearer xxx\" }\n"));
    EXPECT_EQ(text.find('\r'), std::string_view::npos);
    EXPECT_TRUE(text.starts_with("# quorvel-core configuration\n\n# Default provider settings\n[default]\n"));
    EXPECT_NE(text.find("# Provider compatibility overrides (usually not needed — defaults work)\n"),
              std::string_view::npos);

    qorva_config::Config expected = qorva_config::default_config();
    // Indexing alone inserts an entry with default settings, so the template may name the two
    // providers but must not change anything in them.
    expected.providers["anthropic"];
    expected.providers["openai"];
    expected.tools.allow_list = {"Read", "Grep", "Glob"};
    // Its active settings are the built-in defaults: the sessions stay where they were.
    EXPECT_EQ(qorva_config::parse_config_text(text).value(), expected);
    // Its MCP examples are ones the program accepts: no private address over HTTP.
    EXPECT_EQ(text.find("localhost:3001"), std::string_view::npos);
}

// Its hook examples, uncommented, are read as written and hand the formatter the model's path as
// one argument after "--", never split or globbed by the shell.
TEST(DefaultTemplate, HookExamplesQuoteThePath) {
    const std::string_view text = qorva_config::default_config_template();
    const auto from = text.find("# [[hooks.post_tool_use]]");
    const auto to = text.find("# MCP (Model Context Protocol) servers");
    ASSERT_NE(from, std::string_view::npos);
    ASSERT_NE(to, std::string_view::npos);
    std::string hooks;
    // `at` stands at the start of a line on each pass. Two characters go from "#
    // [[hooks.post_tool_use]]" to leave a live table header, while a bare "#" line stays a
    // comment. The search relies on the template ending in a newline.
    for (std::size_t at = from; at < to;) {
        const auto end = text.find('\n', at);
        std::string_view line = text.substr(at, end - at);
        if (line.starts_with("# ")) line.remove_prefix(2);
        hooks.append(line).push_back('\n');
        at = end + 1;
    }
    auto parsed = qorva_config::parse_config_text(hooks);
    ASSERT_TRUE(parsed.has_value()) << hooks;
    // The exact count also keeps the loop below from passing on an empty list.
    ASSERT_EQ(parsed->hooks.post_tool_use.size(), 2u);
    for (const auto& hook : parsed->hooks.post_tool_use)
        EXPECT_TRUE(hook.command.ends_with(R"( -- "${TOOL_INPUT_FILE_PATH}")")) << hook.command;
    EXPECT_EQ(parsed->hooks.stop.size(), 1u);
}

TEST(DefaultTemplate, WritesOnceAndNeverOverwrites) {
    qorva_testkit::TempDir dir;
    // Neither "not" nor "not/yet" exists yet, so the call has to create both levels.
    qorva_base::MapEnvironment env{{"QUORVEL_HOME", dir.file("not/yet").string()}};
    const auto path = dir.file("not/yet/config.toml");
    Printed printed;
    ASSERT_TRUE(qorva_config::init_config_file(env, printed.sink()).has_value());
    EXPECT_EQ(dir.read("not/yet/config.toml"), qorva_config::default_config_template());
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    // Different content makes a second write visible; with the template still there, an overwrite
    // would go unnoticed.
    dir.write("not/yet/config.toml", "# edited by hand\n");
    ASSERT_TRUE(qorva_config::init_config_file(env, printed.sink()).has_value());
    EXPECT_EQ(dir.read("not/yet/config.toml"), "# edited by hand\n");
    EXPECT_EQ(printed.lines, (std::vector<std::string>{"Config created: " + path.string(),
                                                       "Config already exists: " + path.string()}));
}

TEST(DefaultTemplate, ADirectoryAtThePathCountsAsExisting) {
    qorva_testkit::TempDir dir;
    dir.make_dir("config.toml");
    qorva_base::MapEnvironment env{{"QUORVEL_HOME", dir.path().string()}};
    Printed printed;
    ASSERT_TRUE(qorva_config::init_config_file(env, printed.sink()).has_value());
    EXPECT_EQ(printed.lines, std::vector<std::string>{"Config already exists: " + dir.file("config.toml").string()});
}

TEST(DefaultTemplate, FailuresAreTheSystemsErrors) {
    qorva_testkit::TempDir dir;
    // A regular file in the middle of the path makes creating the directory fail even for root,
    // which a permission-based setup would not.
    dir.write("blocker", "x");
    qorva_base::MapEnvironment env{{"QUORVEL_HOME", dir.file("blocker/home").string()}};
    Printed printed;
    auto done = qorva_config::init_config_file(env, printed.sink());
    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(done.error(), std::errc::not_a_directory);
    EXPECT_TRUE(printed.lines.empty());
}

TEST(DefaultTemplate, AnEmptyHomeWritesIntoTheWorkingDirectory) {
    qorva_testkit::TempDir dir;
    const auto previous = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    qorva_base::MapEnvironment env{{"QUORVEL_HOME", ""}};
    Printed printed;
    auto done = qorva_config::init_config_file(env, printed.sink());
    // The working directory belongs to the whole process. It is restored before the assertion,
    // which returns on failure and would leave later tests in a deleted directory.
    std::filesystem::current_path(previous);
    ASSERT_TRUE(done.has_value());
    EXPECT_EQ(dir.read("config.toml"), qorva_config::default_config_template());
    EXPECT_EQ(printed.lines, std::vector<std::string>{"Config created: config.toml"});
}

} // namespace
