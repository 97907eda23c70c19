#include <qorva_tools/files/glob_tool.hpp>

#include "files/file_test_support.hpp"

#include <qorva_base/text.hpp>
#include <qorva_testkit/temp.hpp>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <unistd.h>

namespace {
namespace glob_tool_test {

using nlohmann::json;
using qorva_tools::ToolContext;
using qorva_tools::ToolOutput;
using qorva_tools::glob::GlobTool;
namespace fs = std::filesystem;

ToolOutput ok(std::string text) {
    return ToolOutput::success(std::move(text));
}
ToolOutput fail(std::string text) {
    return ToolOutput::error(std::move(text));
}

std::vector<std::string> walk(const std::string& pattern) {
    std::vector<std::string> paths;
    auto walked = qorva_tools::glob::walk_glob(pattern, [&](const qorva_tools::glob::GlobEntry& e) {
        paths.push_back(e.path);
        return true;
    });
    EXPECT_TRUE(walked.has_value()) << walked.error().display();
    return paths;
}

class GlobToolTest : public ::testing::Test {
protected:
    void SetUp() override { m_root = fs::canonical(m_dir.path()); }

    json input(std::string pattern, std::optional<fs::path> base = std::nullopt) const {
        json call{{"pattern", std::move(pattern)}};
        if (base) {
            call["path"] = base->string();
        }
        return call;
    }

    qorva_testkit::TempDir m_dir;
    fs::path m_root;
    const qorva_base::MapEnvironment m_env;
    GlobTool m_glob{std::make_shared<const qorva_tools::PathGuard>(
        qorva_tools::PathGuardOptions{.denied_files = {}, .environment = &m_env})};
};

TEST_F(GlobToolTest, CatalogAnswersSchemaAndSummary) {
    EXPECT_EQ(m_glob.name(), "Glob");
    EXPECT_TRUE(m_glob.is_read_only(json::object()));
    EXPECT_EQ(
        m_glob.input_schema().dump(),
        R"js({"properties":{"path":{"description":"Root directory (default: cwd)","type":"string"},)js"
        R"js("pattern":{"description":"Glob pattern, e.g. \"**/*.rs\"","type":"string"}},)js"
        R"js("required":["pattern"],"type":"object"})js");
    EXPECT_EQ(m_glob.tool_call_summary({{"pattern", "**/*.rs"}}), "Search for **/*.rs");
    EXPECT_EQ(m_glob.tool_call_summary({{"pattern", 5}}), "Search for *");
    EXPECT_EQ(m_glob.execute({{"pattern", 5}}), fail("Missing required parameter: pattern"));
}

TEST_F(GlobToolTest, HundredFirstFilesOfTheWalkNewestFirst) {
    // 150 files; the walk meets them in name order, the modification times are shuffled.
    std::vector<std::pair<std::int64_t, std::string>> first_hundred;
    for (int i = 0; i < 150; ++i) {
        const auto name = fmt::format("f{:03}.txt", i);
        const auto path = m_dir.write(name, "x");
        const std::int64_t mtime = 1600000000 + (i * 37) % 150;
        qorva_tools_test::set_mtime(path, mtime);
        if (i < 100) {
            first_hundred.emplace_back(mtime, name);
        }
    }
    std::ranges::stable_sort(first_hundred,
                             [](const auto& a, const auto& b) { return a.first > b.first; });
    std::string expected;
    for (const auto& [mtime, name] : first_hundred) {
        expected += (expected.empty() ? "" : "\n") + name;
    }
    const auto result = m_glob.execute(input("*.txt", m_root));
    EXPECT_EQ(result, ok(expected));
    EXPECT_EQ(qorva_base::split(result.output, "\n").size(), 100u);
}

TEST_F(GlobToolTest, EqualTimesKeepWalkOrderAndUnknownBaseShowsWholePaths) {
    for (auto name : {"c.log", "a.log", "b.log"}) {
        qorva_tools_test::set_mtime(m_dir.write(std::string("logs/") + name, ""), 1000);
    }
    qorva_tools_test::set_mtime(m_dir.write("logs/new.log", ""), 2000);
    EXPECT_EQ(m_glob.execute(input("*.log", m_root / "logs")), ok("new.log\na.log\nb.log\nc.log"));
    // A relative base: matches shown below it.
    qorva_tools_test::CurrentDirectory cwd(m_root);
    EXPECT_EQ(m_glob.execute(input("*.log", "logs")), ok("new.log\na.log\nb.log\nc.log"));
    // Base ".": matches come without "./" and are shown whole.
    EXPECT_EQ(m_glob.execute(input("logs/a*")), ok("logs/a.log"));
    // An absolute pattern ignores the base.
    EXPECT_EQ(m_glob.execute(input((m_root / "logs/b.*").string(), "/nowhere")),
              ok((m_root / "logs/b.log").string()));
}

TEST_F(GlobToolTest, DirectoriesHiddenFilesAndEmptyPatterns) {
    m_dir.make_dir("only/dir1");
    m_dir.make_dir("only/dir2");
    m_dir.write(".env", "SECRET=1");
    EXPECT_EQ(m_glob.execute(input("only/*", m_root)), ok("No files matched the pattern"));
    EXPECT_EQ(m_glob.execute(input("", m_root)), ok("No files matched the pattern"));
    EXPECT_EQ(m_glob.execute(input("*", m_root)), ok(".env"));
    EXPECT_EQ(m_glob.execute(input("nothing-*", m_root)), ok("No files matched the pattern"));
}

TEST_F(GlobToolTest, RecursiveWildcardWalksDepthFirstInNameOrder) {
    for (auto name : {"b/z.rs", "b/c/y.rs", "a.rs", "b.rs", "b/a.txt", "d/deep/er/x.rs"}) {
        m_dir.write(name, "");
    }
    const auto root = m_root.string();
    EXPECT_EQ(walk(root + "/**/*.rs"),
              (std::vector<std::string>{root + "/a.rs", root + "/b/c/y.rs", root + "/b/z.rs",
                                        root + "/b.rs", root + "/d/deep/er/x.rs"}));
    // A final "**" yields the directories below, not the one it stands in.
    EXPECT_EQ(walk(root + "/b/**"), (std::vector<std::string>{root + "/b/c"}));
    EXPECT_EQ(walk(root + "/[ab].rs"), (std::vector<std::string>{root + "/a.rs", root + "/b.rs"}));
    EXPECT_EQ(walk(root + "/[!a]?rs"), (std::vector<std::string>{root + "/b.rs"}));
    EXPECT_EQ(walk(root + "/*/[a-c]*"),
              (std::vector<std::string>{root + "/b/a.txt", root + "/b/c"}));
}

TEST_F(GlobToolTest, InvalidPatterns) {
    struct Case {
        std::string pattern;
        std::string expected;
    };
    const Case cases[] = {
        {"/x/a**", "Invalid glob pattern: Pattern syntax error near position 3: recursive "
                   "wildcards must form a single path component"},
        {"/x/**a", "Invalid glob pattern: Pattern syntax error near position 5: recursive "
                   "wildcards must form a single path component"},
        {"/x/***", "Invalid glob pattern: Pattern syntax error near position 5: wildcards are "
                   "either regular `*` or recursive `**`"},
        {"/x/[ab", "Invalid glob pattern: Pattern syntax error near position 3: invalid range "
                   "pattern"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(m_glob.execute(input(c.pattern)), fail(c.expected)) << c.pattern;
    }
    // Positions count in the joined pattern: base, "/", pattern.
    EXPECT_EQ(m_glob.execute(input("é**", "/tmp")),
              fail("Invalid glob pattern: Pattern syntax error near position 5: recursive "
                   "wildcards must form a single path component"));
}

TEST_F(GlobToolTest, GuardRefusesTheBaseAndHidesDeniedMatches) {
    m_dir.write("keep.txt", "");
    m_dir.write(".netrc", "machine x password y");
    m_dir.write("cred.toml", "token");
    const GlobTool glob(
        std::make_shared<const qorva_tools::PathGuard>(qorva_tools::PathGuardOptions{
            .denied_files = {m_root / "cred.toml"}, .environment = &m_env}));
    EXPECT_EQ(glob.execute(input("*", m_root)), ok("keep.txt"));
    EXPECT_EQ(glob.execute(input((m_root / "*").string())), ok((m_root / "keep.txt").string()));
    // Through a link to the directory the denied files stay hidden.
    qorva_tools_test::make_link(m_root, m_root / "alias");
    EXPECT_EQ(glob.execute(input("*", m_root / "alias")), ok("keep.txt"));

    const qorva_base::MapEnvironment env{{"QUORVEL_HOME", m_root.string()}};
    m_dir.write("cron/jobs.json", "{}");
    const GlobTool cron_guarded(std::make_shared<const qorva_tools::PathGuard>(
        qorva_tools::PathGuardOptions{.denied_files = {}, .environment = &env}));
    EXPECT_EQ(cron_guarded.execute(input("*", m_root / "cron")),
              fail("Refused to search " + (m_root / "cron").string() +
                   ": path targets a protected control file of quorvel-core (cron store); change it "
                   "through quorvel-core's own commands: \"" + (m_root / "cron").string() +
                   "\""));
    EXPECT_EQ(cron_guarded.execute(input((m_root / "cron/*").string())).is_error, true);
    EXPECT_EQ(cron_guarded.execute(input("cron/*", m_root)), ok("No files matched the pattern"));
}

TEST_F(GlobToolTest, ContextRefusesABaseTheFileSystemRejects) {
    m_dir.write("file.txt", "");
    const auto base = (m_root / "file.txt/sub").string();
    EXPECT_EQ(m_glob.execute_with_context(input("*", base), ToolContext::detached()),
              fail("Glob refused: path \"" + base +
                   "\" rejected by sandbox: io error: Not a directory (os error 20)"));
    // A missing base is no refusal.
    EXPECT_EQ(m_glob.execute_with_context(input("*", m_root / "missing"), ToolContext::detached()),
              ok("No files matched the pattern"));
}

TEST_F(GlobToolTest, DirectoryLinksBackIntoTheWalkAreNotEnteredAgain) {
    qorva_testkit::TempDir outside;
    outside.write("shared/c.txt", "");
    m_dir.write("a.txt", "");
    m_dir.write("sub/b.txt", "");
    qorva_tools_test::make_link("..", m_root / "sub/self");           // up to the base
    qorva_tools_test::make_link("../sub", m_root / "sub/again");      // to its own directory
    qorva_tools_test::make_link("../sub", m_root / "zz-sibling");     // a directory walked before
    qorva_tools_test::make_link("sub", m_root / "aa-alias");          // one walked after
    qorva_tools_test::make_link(outside.path() / "shared", m_root / "ext"); // outside: not entered
    for (const auto& dir : {m_root, outside.path()}) {
        for (const auto& entry : fs::recursive_directory_iterator(dir)) {
            qorva_tools_test::set_mtime(entry.path(), 1000);
        }
    }
    // Real paths first, then what only a link reaches; a link out of the folder searched is
    // named, not entered.
    const std::string not_followed = "not followed: ext -> " + (outside.path() / "shared").string();
    EXPECT_EQ(m_glob.execute(input("**/*.txt", m_root)), ok("a.txt\nsub/b.txt\n" + not_followed));
    EXPECT_EQ(m_glob.execute(input("**/*.none", m_root)),
              ok("No files matched the pattern\n" + not_followed));
    EXPECT_EQ(m_glob.execute(input("*/*.txt", m_root)), ok("sub/b.txt\n" + not_followed));
    // Named by the pattern, it is not entered either; searched from its target's side, it is.
    EXPECT_EQ(m_glob.execute(input("ext/*.txt", m_root)),
              ok("No files matched the pattern\n" + not_followed));
    EXPECT_EQ(m_glob.execute(input("*.txt", m_root / "ext")), ok("c.txt"));
    EXPECT_EQ(m_glob.execute(input("aa-alias/*.txt", m_root)), ok("aa-alias/b.txt"));
    // A link is still followed where the pattern names it.
    EXPECT_EQ(m_glob.execute(input("sub/self/a.txt", m_root)), ok("sub/self/a.txt"));
}

TEST_F(GlobToolTest, ALinkToTheRootIsNamedAndNeverWalked) {
    m_dir.write("sub/a.txt", "");
    qorva_tools_test::make_link("/", m_root / "sub/root");
    const auto result = m_glob.execute(input("**/*", m_root));
    EXPECT_EQ(result, ok("sub/a.txt\nnot followed: sub/root -> /"));
}

TEST_F(GlobToolTest, NamesThatAreNotUtf8AreListedSoThatTheyNameTheFileAgain) {
    qorva_tools_test::write_bytes(m_root / "name\xff\xfe.txt", "x");
    qorva_tools_test::write_bytes(m_root / "dir\xff/inner.txt", "x");
    for (const auto& entry : fs::recursive_directory_iterator(m_root)) {
        qorva_tools_test::set_mtime(entry.path(), 1000);
    }
    struct Case {
        std::string pattern;
        std::string expected;
    };
    // Matching still sees a bad byte as U+FFFD; the listing spells it "\xNN".
    const Case cases[] = {
        {"**/*.txt", "dir\\xff/inner.txt\nname\\xff\\xfe.txt"},
        {"name*", "name\\xff\\xfe.txt"},
        {"name??.txt", "name\\xff\\xfe.txt"},
        {"*/inner.txt", "dir\\xff/inner.txt"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(m_glob.execute(input(c.pattern, m_root)), ok(c.expected)) << c.pattern;
    }
    // What was printed names the file for the file tools.
    const qorva_tools::PathGuard guard(qorva_tools::PathGuardOptions{.denied_files = {}, .environment = &m_env});
    EXPECT_EQ(guard.check((m_root / "name\\xff\\xfe.txt").string()), m_root / "name\xff\xfe.txt");
    EXPECT_EQ(guard.check((m_root / "dir\\xff/inner.txt").string()), m_root / "dir\xff/inner.txt");
    // A file to be made in such a folder lands in it.
    EXPECT_EQ(guard.check((m_root / "dir\\xff/new.txt").string()), m_root / "dir\xff/new.txt");
    // A name that really is spelled with a backslash and hex digits is found as written.
    qorva_tools_test::write_bytes(m_root / "real\\xff.txt", "x");
    qorva_tools_test::write_bytes(m_root / "real\xff.txt", "x");
    EXPECT_EQ(guard.check((m_root / "real\\xff.txt").string()), m_root / "real\\xff.txt");
}

TEST_F(GlobToolTest, WhatTheWalkCouldNotListIsNamed) {
    // A chain of folders deeper than a path may be: the walk cannot open the deepest ones.
    qorva_tools_test::write_bytes(m_root / "top.txt", "x");
    const std::string long_name(250, 'd');
    const qorva_tools_test::DeepTree deep(m_root, long_name, 18, "deep.txt");
    const auto result = m_glob.execute(input("**/*.txt", m_root));
    EXPECT_FALSE(result.is_error);
    const auto lines = qorva_base::lines(result.output);
    ASSERT_EQ(lines.size(), 2u) << result.output;
    EXPECT_EQ(lines[0], "top.txt");
    EXPECT_THAT(std::string(lines[1]), ::testing::StartsWith("Could not list " + deep.top().string() + "/" + long_name));
    EXPECT_THAT(std::string(lines[1]), ::testing::EndsWith(": File name too long")) << lines[1];
}

TEST_F(GlobToolTest, AFolderTheUserMayNotReadIsNamed) {
    if (::geteuid() == 0) GTEST_SKIP() << "every folder is readable to root";
    qorva_tools_test::write_bytes(m_root / "a.txt", "x");
    qorva_tools_test::write_bytes(m_root / "locked/b.txt", "x");
    fs::permissions(m_root / "locked", fs::perms::none);
    const auto result = m_glob.execute(input("**/*.txt", m_root));
    fs::permissions(m_root / "locked", fs::perms::owner_all);
    EXPECT_EQ(result, ok("a.txt\nCould not list " + (m_root / "locked").string() + ": Permission denied"));
}

TEST_F(GlobToolTest, ACancelledCallStopsItsWalk) {
    for (int i = 0; i < 20; ++i) {
        m_dir.write(fmt::format("d{:02}/f.txt", i), "");
    }
    qorva_tools_test::make_link("..", m_root / "d00/up");
    qorva_tools_test::make_link("..", m_root / "d19/up");
    // Cancelled after the third match: nothing more is visited.
    auto context = ToolContext::detached();
    std::vector<std::string> visited;
    auto walked = qorva_tools::glob::walk_glob(
        m_root.string() + "/**/*.txt",
        [&](const qorva_tools::glob::GlobEntry& entry) {
            visited.push_back(entry.path);
            if (visited.size() == 3) {
                context.cancel.cancel();
            }
            return true;
        },
        context.cancel);
    ASSERT_TRUE(walked.has_value());
    EXPECT_EQ(visited.size(), 3u);
    EXPECT_EQ(m_glob.execute_with_context(input("**/*.none", m_root), context),
              fail("Glob cancelled"));
    EXPECT_EQ(m_glob.execute_with_context(input("**/*.none", m_root), ToolContext::detached()),
              ok("No files matched the pattern"));
}

} // namespace glob_tool_test
} // namespace
