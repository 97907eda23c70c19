// The RepoMap tool over generated trees in temporary directories (a git repository with a real
// .gitignore), through ripgrep's listing as the program runs it.

#include <qorva_tools/files/repomap.hpp>

#include <qorva_base/text.hpp>
#include <qorva_runtime/process.hpp>
#include <qorva_testkit/temp.hpp>

#include <nlohmann/json.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <limits>

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using qorva_tools::ToolOutput;
using qorva_tools::repomap::RepoMapTool;

constexpr std::string_view note = "... (truncated; raise file_limit/symbol_limit to see more)";

std::size_t line_count(std::string_view text) {
    if (text.empty()) return 0;
    const auto feeds = static_cast<std::size_t>(std::ranges::count(text, '\n'));
    return text.back() == '\n' ? feeds : feeds + 1;
}

std::vector<std::string> lines_of(std::string_view text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        lines.emplace_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

/// The text without its "indexed_at: " line, which changes with the second of the build.
std::string without_time(const std::string& text) {
    std::string out;
    for (const auto& line : lines_of(text))
        if (!line.starts_with("indexed_at: ")) out += line + "\n";
    return out;
}

struct Project {
    qorva_testkit::TempDir dir{"qorva-repomap-tool"};
    fs::path root = dir.make_dir("app");

    /// `files` Rust files of `symbols` functions each, plus a .gitignore'd build directory.
    Project(int files, int symbols) {
        auto ran = qorva_runtime::run(
            qorva_runtime::ProcessBuilder("git").args({"init", "-q", root.string()}).stdout_null().stderr_null(),
            qorva_runtime::CancelToken::never());
        EXPECT_TRUE(ran && ran->success());
        dir.write("app/.gitignore", "build/\n");
        dir.write("app/build/skipped.rs", "fn skipped() {}\n");
        for (int f = 0; f < files; ++f) {
            std::string text;
            for (int s = 0; s < symbols; ++s)
                text += "pub fn parse_args_" + std::to_string(f) + "_" + std::to_string(s) + "() {}\n";
            dir.write("app/src/m" + std::to_string(f) + ".rs", text);
        }
    }

    RepoMapTool tool() const { return RepoMapTool(root, nullptr); }
};

TEST(RepoMapTool, TheWholeIndexIsCutAtTheDefaultBudget) {
    // 110 Rust files of 50 symbols: about 5,800 lines, beyond the 5101 of the defaults.
    Project project(110, 50);
    const auto output = project.tool().execute(json::object());
    ASSERT_FALSE(output.is_error) << output.output;
    const auto lines = lines_of(output.output);
    ASSERT_EQ(lines.size(), 5102u);
    EXPECT_EQ(lines.back(), note);
    EXPECT_EQ(lines[0], "repo: " + fs::canonical(project.root).string());
    EXPECT_THAT(lines[2], ::testing::StartsWith("files: "));
    EXPECT_THAT(output.output, ::testing::Not(::testing::HasSubstr("skipped")));
    EXPECT_THAT(output.output, ::testing::HasSubstr("\n.gitignore  [lang=other  lines=1  size=7]\n"
                                                    "  first: build/\n"));
}

TEST(RepoMapTool, BudgetsQueriesAndExactFits) {
    Project project(3, 4);
    const auto tool = project.tool();
    const auto whole = tool.execute(json::object()).output;
    const auto whole_lines = line_count(whole);

    // file_limit 0: one line, then the note.
    EXPECT_EQ(tool.execute({{"file_limit", 0}}),
              ToolOutput::success("repo: " + fs::canonical(project.root).string() + "\n" +
                                  std::string(note)));
    // file_limit 2, symbol_limit 0: 3 lines.
    const auto three = tool.execute({{"file_limit", 2}, {"symbol_limit", 0}});
    EXPECT_EQ(lines_of(three.output).size(), 4u);
    EXPECT_EQ(lines_of(three.output).back(), note);
    // An index of exactly the budget's lines comes back whole, without the note.
    // (file_limit 1: a budget of symbol_limit + 2 lines.)
    const auto fit = tool.execute({{"file_limit", 1}, {"symbol_limit", whole_lines - 2}});
    EXPECT_FALSE(fit.is_error);
    EXPECT_EQ(without_time(fit.output), without_time(whole));
    const auto one_short = tool.execute({{"file_limit", 1}, {"symbol_limit", whole_lines - 3}});
    EXPECT_EQ(line_count(one_short.output), whole_lines);
    EXPECT_THAT(one_short.output, ::testing::EndsWith("\n" + std::string(note)));
    // Huge limits saturate the budget instead of wrapping around.
    const auto huge = tool.execute({{"file_limit", std::numeric_limits<std::uint64_t>::max()},
                                    {"symbol_limit", std::numeric_limits<std::uint64_t>::max()}});
    EXPECT_EQ(line_count(huge.output), whole_lines);
    // null counts as absent.
    EXPECT_EQ(line_count(tool.execute({{"file_limit", nullptr}}).output), whole_lines);

    // Case is folded on both sides; each line is filtered on its own; no final line feed.
    const auto parse = tool.execute({{"query", "PARSE_ARGS_1_"}});
    ASSERT_FALSE(parse.is_error);
    EXPECT_EQ(parse.output, "  fn: parse_args_1_0@1\n  fn: parse_args_1_1@2\n"
                            "  fn: parse_args_1_2@3\n  fn: parse_args_1_3@4");
    const auto files = tool.execute({{"query", "FILES"}}).output;
    EXPECT_THAT(lines_of(files), ::testing::Contains(::testing::MatchesRegex("files: [0-9]+")));
    for (const auto& line : lines_of(files))
        EXPECT_THAT(qorva_base::to_lowercase(line), ::testing::HasSubstr("files"));
    EXPECT_EQ(tool.execute({{"query", "no such text"}}), ToolOutput::success(""));
    EXPECT_EQ(line_count(tool.execute({{"query", ""}}).output), whole_lines);
}

TEST(RepoMapTool, InvalidInputAndMissingRoot) {
    Project project(1, 1);
    const auto tool = project.tool();
    for (const json& input : {json{{"file_limit", 1.5}}, json{{"file_limit", -1}},
                              json{{"symbol_limit", "3"}}, json{{"query", 5}}, json("src")}) {
        const auto output = tool.execute(input);
        EXPECT_TRUE(output.is_error) << input.dump();
        EXPECT_THAT(output.output, ::testing::StartsWith("invalid RepoMap input: ")) << input.dump();
    }
    const RepoMapTool missing(project.dir.path() / "nowhere", nullptr);
    const auto context = qorva_tools::ToolContext::detached();
    const auto output = missing.execute_with_context(json::object(), context);
    EXPECT_TRUE(output.is_error);
    EXPECT_THAT(output.output,
                ::testing::StartsWith("RepoMap::build failed: repo root not accessible: "));
}

TEST(RepoMapTool, AnEmptyProjectIsFourLines) {
    qorva_testkit::TempDir dir;
    const RepoMapTool tool(dir.path(), nullptr);
    const auto output = tool.execute(json::object());
    ASSERT_FALSE(output.is_error);
    EXPECT_EQ(line_count(output.output), 4u);
    EXPECT_THAT(output.output, ::testing::EndsWith("\nfiles: 0\n\n"));
}

// Regression: the map printed the first line of every file of no known language, so a
// project's credential files showed their token although Read refuses them.
TEST(RepoMapTool, FilesThePathGuardDeniesHaveNoFirstLine) {
    qorva_testkit::TempDir dir;
    dir.write(".npmrc", "//registry.npmjs.org/:_authToken=npm_SECRET\n");
    dir.write(".netrc", "machine example.com login u password SECRET\n");
    dir.write(".kube/config", "apiVersion: v1 token SECRET\n");
    dir.write("notes.txt", "plain notes\n");
    const RepoMapTool tool(dir.path(), std::make_shared<const qorva_tools::PathGuard>());
    const auto output = tool.execute(json::object());
    ASSERT_FALSE(output.is_error) << output.output;
    EXPECT_THAT(output.output, ::testing::Not(::testing::HasSubstr("SECRET")));
    EXPECT_THAT(output.output, ::testing::HasSubstr("\n.npmrc  [lang=other  lines=1  size=44]\n\n"));
    EXPECT_THAT(output.output, ::testing::HasSubstr("\n.kube/config  [lang=other"));
    EXPECT_THAT(output.output, ::testing::HasSubstr("  first: plain notes\n"));
}

// Regression: the build could not be interrupted and kept its thread after the call's deadline.
TEST(RepoMapTool, ACancelledCallStopsTheBuild) {
    Project project(20, 2);
    auto context = qorva_tools::ToolContext::detached();
    context.cancel = qorva_runtime::CancelToken::never().child();
    context.cancel.cancel();
    EXPECT_EQ(project.tool().execute_with_context(json::object(), context),
              ToolOutput::error("RepoMap task join error: repo map build cancelled"));
}

TEST(LineBudget, Cases) {
    using qorva_tools::repomap::line_budget;
    constexpr auto max = std::numeric_limits<std::uint64_t>::max();
    EXPECT_EQ(line_budget(100, 50), 5101u);
    EXPECT_EQ(line_budget(0, 50), 1u);
    EXPECT_EQ(line_budget(100, 0), 101u);
    EXPECT_EQ(line_budget(0, max), 1u);
    EXPECT_EQ(line_budget(2, max), max);
    EXPECT_EQ(line_budget(max, 1), max);
}

} // namespace
