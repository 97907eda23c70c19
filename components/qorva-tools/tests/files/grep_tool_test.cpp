#include <qorva_tools/files/grep_tool.hpp>

#include "files/file_test_support.hpp"

#include <qorva_base/text.hpp>
#include <qorva_base/secrets.hpp>
#include <qorva_testkit/env.hpp>
#include <qorva_testkit/temp.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <qorva_tools/framework/vfs.hpp>

#include <csignal>
#include <sys/stat.h>
#include <sstream>
#include <thread>

namespace {
namespace grep_tool_test {

using nlohmann::json;
using qorva_tools::ToolContext;
using qorva_tools::ToolOutput;
using qorva_tools::grep::GrepPrograms;
using qorva_tools::grep::GrepTool;
namespace fs = std::filesystem;

ToolOutput ok(std::string text) {
    return ToolOutput::success(std::move(text));
}
ToolOutput fail(std::string text) {
    return ToolOutput::error(std::move(text));
}

std::vector<std::string> sorted_lines(const std::string& text) {
    std::vector<std::string> lines;
    for (auto line : qorva_base::split(text, "\n")) {
        lines.emplace_back(line);
    }
    std::ranges::sort(lines);
    return lines;
}

/// True while `pid` runs (a zombie that no one has reaped yet counts as gone).
bool is_alive(pid_t pid) {
    if (::kill(pid, 0) != 0) {
        return false;
    }
    const auto stat = qorva_tools_test::read_bytes("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size()) {
        return false;
    }
    const char state = stat[close + 2];
    return state != 'Z' && state != 'X';
}

class GrepToolTest : public ::testing::Test {
protected:
    void SetUp() override { m_root = fs::canonical(m_dir.path()); }

    json input(std::string pattern, const fs::path& path) const {
        return {{"pattern", std::move(pattern)}, {"path", path.string()}};
    }

    std::shared_ptr<const qorva_tools::PathGuard> guard(std::vector<fs::path> denied = {}) const {
        return std::make_shared<const qorva_tools::PathGuard>(qorva_tools::PathGuardOptions{
            .denied_files = std::move(denied), .environment = &m_env});
    }

    qorva_testkit::TempDir m_dir;
    fs::path m_root;
    const qorva_base::MapEnvironment m_env;
};

TEST_F(GrepToolTest, CatalogAnswersSchemaSummaryAndArguments) {
    const GrepTool grep;
    EXPECT_EQ(grep.name(), "Grep");
    EXPECT_TRUE(grep.is_read_only(json::object()));
    EXPECT_EQ(grep.max_result_size(), 20000u);
    EXPECT_EQ(
        grep.input_schema().dump(),
        R"js({"properties":{"case_insensitive":{"description":"Case insensitive search","type":"boolean"},)js"
        R"js("glob":{"description":"File filter pattern, e.g. \"*.rs\"","type":"string"},)js"
        R"js("path":{"description":"Directory to search in (default: cwd)","type":"string"},)js"
        R"js("pattern":{"description":"The regex pattern to search for","type":"string"}},)js"
        R"js("required":["pattern"],"type":"object"})js");
    EXPECT_EQ(grep.tool_call_summary({{"pattern", "fn main"}}), "Grep 'fn main' in .");
    EXPECT_EQ(grep.tool_call_summary({{"path", "src"}}), "Grep '' in src");
    EXPECT_EQ(grep.execute({{"path", "src"}}), fail("Missing required parameter: pattern"));
    EXPECT_EQ(qorva_tools::grep::search_arguments("-x", "src/", std::string(), true),
              (std::vector<std::string>{"--line-number", "--null", "--glob", "", "--ignore-case",
                                        "--regexp", "-x", "--", "src/"}));
    EXPECT_EQ(qorva_tools::grep::fallback_arguments("p", ".", false),
              (std::vector<std::string>{"-r", "-n", "-Z", "-e", "p", "--", "."}));
}

class RipgrepTest : public GrepToolTest {
protected:
    void SetUp() override {
        if (!qorva_tools_test::program_available("rg")) {
            GTEST_SKIP() << "rg (ripgrep) is not installed";
        }
        GrepToolTest::SetUp();
    }
};

TEST_F(RipgrepTest, OutputIsCutAtTwoHundredFiftyLines) {
    std::string text;
    for (int i = 1; i <= 300; ++i) {
        text += "match " + std::to_string(i) + "\n";
    }
    m_dir.write("many.txt", text);
    const GrepTool grep(guard());
    const auto result = grep.execute(input("match", m_root));
    ASSERT_FALSE(result.is_error) << result.output;
    const auto lines = qorva_base::split(result.output, "\n");
    ASSERT_EQ(lines.size(), 250u);
    EXPECT_EQ(lines.front(), (m_root / "many.txt").string() + ":1:match 1");
    EXPECT_EQ(lines.back(), (m_root / "many.txt").string() + ":250:match 250");
    // One file named as the path: no file names.
    const auto single = grep.execute(input("match 30", m_root / "many.txt"));
    EXPECT_EQ(single, ok("30:match 30\n300:match 300"));
}

TEST_F(RipgrepTest, MatchesCasesGlobsAndLineEndings) {
    m_dir.write("src/a.rs", "fn main() {}\r\nFN OTHER\n");
    m_dir.write("src/b.txt", "fn main in text\n");
    const GrepTool grep(guard());
    const auto src = (m_root / "src").string();
    struct Case {
        json extra;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {json::object(), {src + "/a.rs:1:fn main() {}", src + "/b.txt:1:fn main in text"}},
        {{{"glob", "*.rs"}}, {src + "/a.rs:1:fn main() {}"}},
        {{{"glob", 5}}, {src + "/a.rs:1:fn main() {}", src + "/b.txt:1:fn main in text"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.extra.dump());
        auto call = input("fn main", src);
        call.update(c.extra);
        const auto result = grep.execute(call);
        ASSERT_FALSE(result.is_error) << result.output;
        EXPECT_EQ(sorted_lines(result.output), c.expected);
    }
    auto insensitive = input("fn other", m_root / "src/a.rs");
    insensitive["case_insensitive"] = true;
    EXPECT_EQ(grep.execute(insensitive), ok("2:FN OTHER"));
    insensitive["case_insensitive"] = "true";
    EXPECT_EQ(grep.execute(insensitive), ok("No matches found"));
    // An empty glob is still passed; ripgrep lets it filter nothing out.
    auto empty_glob = input("fn main", src);
    empty_glob["glob"] = "";
    EXPECT_EQ(
        sorted_lines(grep.execute(empty_glob).output),
        (std::vector<std::string>{src + "/a.rs:1:fn main() {}", src + "/b.txt:1:fn main in text"}));
}

TEST_F(RipgrepTest, NoMatchesDashPatternsAndErrors) {
    m_dir.write("notes.txt", "a -v line\nplain\n");
    const GrepTool grep(guard());
    const auto notes = m_root / "notes.txt";
    EXPECT_EQ(grep.execute(input("absent", m_root)), ok("No matches found"));
    EXPECT_EQ(grep.execute(input("-v", notes)), ok("1:a -v line"));
    EXPECT_EQ(grep.execute(input("--files", notes)), ok("No matches found"));

    const auto invalid = grep.execute(input("(", m_root));
    EXPECT_TRUE(invalid.is_error);
    EXPECT_THAT(invalid.output, ::testing::StartsWith("rg error: regex parse error:"));
    EXPECT_THAT(invalid.output, ::testing::HasSubstr("unclosed group"));

    const auto missing = (m_root / "missing").string();
    EXPECT_EQ(grep.execute(input("x", missing)),
              fail("rg error: " + missing + ": No such file or directory (os error 2)\n"));
    EXPECT_EQ(
        grep.execute_with_context(input("x", m_root / "notes.txt/under"), ToolContext::detached()),
        fail("Grep refused: path \"" + (m_root / "notes.txt/under").string() +
             "\" rejected by sandbox: io error: Not a directory (os error 20)"));
}

TEST_F(RipgrepTest, APathRipgrepCannotSearchIsNamedBesideTheMatchesItFound) {
    // A chain of folders deeper than a path may be: rg searches the rest and ends with code 2.
    m_dir.write("top.txt", "needle\n");
    const std::string long_name(250, 'd');
    const qorva_tools_test::DeepTree deep(m_root, long_name, 18, "deep.txt");
    const GrepTool grep(guard());
    const auto result = grep.execute(input("needle", m_root));
    EXPECT_FALSE(result.is_error) << result.output;
    const auto lines = qorva_base::lines(result.output);
    ASSERT_EQ(lines.size(), 2u) << result.output;
    EXPECT_EQ(lines[0], (m_root / "top.txt").string() + ":1:needle");
    EXPECT_THAT(std::string(lines[1]), ::testing::StartsWith("Could not search " + deep.top().string() + "/"));
    EXPECT_THAT(std::string(lines[1]), ::testing::HasSubstr("File name too long")) << lines[1];
    // With no match anywhere the failure stays the search's answer.
    EXPECT_TRUE(grep.execute(input("absent-word", m_root)).is_error);
}

TEST_F(RipgrepTest, ANameThatIsNotUtf8IsPrintedSoThatReadTakesItBack) {
    qorva_tools_test::write_bytes(m_root / "bad\xff\xfename.txt", "needle\n");
    const GrepTool grep(guard());
    const auto found = grep.execute(input("needle", m_root));
    EXPECT_EQ(found.output, (m_root / "bad\\xff\\xfename.txt").string() + ":1:needle");
    EXPECT_FALSE(found.is_error);
}

TEST_F(RipgrepTest, DeniedFilesAreNeitherSearchedNorShown) {
    m_dir.write("data/credentials.toml", "token = \"secret-value\"\n");
    m_dir.write("data/notes.txt", "no secret-value here\n");
    const auto credentials = m_root / "data/credentials.toml";
    const GrepTool grep(guard({credentials}));

    EXPECT_EQ(grep.execute(input("secret-value", credentials)),
              fail("Refused to search " + credentials.string() +
                   ": path targets a protected control file of quorvel-core (credentials); change it "
                   "through quorvel-core's own commands: \"" + credentials.string() + "\""));
    EXPECT_EQ(grep.execute(input("secret-value", m_root / "data")),
              ok((m_root / "data/notes.txt").string() + ":1:no secret-value here"));
    EXPECT_EQ(grep.execute(input("token", m_root / "data")), ok("No matches found"));
    // Through a link to the directory the file stays hidden.
    qorva_tools_test::make_link(m_root / "data", m_root / "alias");
    EXPECT_EQ(grep.execute(input("token", m_root / "alias")), ok("No matches found"));
    // And through a relative path from the current directory.
    qorva_tools_test::CurrentDirectory cwd(m_root);
    EXPECT_EQ(grep.execute(input("token", "data")), ok("No matches found"));
    EXPECT_EQ(grep.execute(input("secret-value", "data")),
              ok("data/notes.txt:1:no secret-value here"));
}

TEST_F(GrepToolTest, FallbackRunsGrepWhenRipgrepCannotStart) {
    if (!qorva_tools_test::program_available("grep")) {
        GTEST_SKIP() << "grep is not installed";
    }
    m_dir.write("f.txt", "one\r\nTwo\n");
    m_dir.write("g.rs", "two\n");
    const GrepTool grep(guard(), GrepPrograms{.search = "/nonexistent/rg", .fallback = "grep"});
    auto call = input("two", m_root);
    call["glob"] = "*.txt"; // not used by the fallback
    call["case_insensitive"] = true;
    EXPECT_EQ(sorted_lines(grep.execute(call).output),
              (std::vector<std::string>{m_root.string() + "/f.txt:2:Two",
                                        m_root.string() + "/g.rs:1:two"}));
    EXPECT_EQ(grep.execute(input("one", m_root / "f.txt")), ok("1:one"));
    EXPECT_EQ(grep.execute(input("zzz", m_root)), ok("No matches found"));

    const GrepTool neither(
        guard(), GrepPrograms{.search = "/nonexistent/rg", .fallback = "/nonexistent/grep"});
    EXPECT_EQ(neither.execute(input("x", m_root)),
              fail("grep failed: No such file or directory (os error 2)"));
}

TEST_F(GrepToolTest, APathThatIsNeitherFileNorFolderIsRefusedAsReadRefusesIt) {
    // Links are followed first: a link to a device is the device.
    const fs::path fifo = m_root / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const fs::path link = m_root / "zero-link";
    fs::create_symlink("/dev/zero", link);
    m_dir.write("plain.txt", "needle\n");
    const GrepTool grep(guard());
    struct Case {
        fs::path path;
        std::string refusal; // "" when the search runs
    };
    const Case cases[] = {
        {"/dev/zero", "Refused to search /dev/zero: not a regular file but a character device"},
        {link, "Refused to search " + link.string() + ": not a regular file but a character device"},
        {fifo, "Refused to search " + fifo.string() + ": not a regular file but a named pipe (FIFO)"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(grep.execute(input("x", c.path)), fail(c.refusal)) << c.path;
    }
    EXPECT_EQ(qorva_tools::refuse_special_file(m_root), std::nullopt);
    EXPECT_EQ(qorva_tools::refuse_special_file(m_root / "plain.txt"), std::nullopt);
    EXPECT_EQ(qorva_tools::refuse_special_file(m_root / "missing"), std::nullopt);
}

TEST_F(GrepToolTest, CancellingTheCallKillsTheSearchGroup) {
    // A stand-in for rg that reports its own and a child's process ids, then waits for ever.
    const auto pids = m_root / "pids";
    const auto script = m_dir.write("slow-rg", "#!/bin/sh\nsleep 1000 &\necho $$ $! > " +
                                                   pids.string() + ".tmp\nmv " + pids.string() +
                                                   ".tmp " + pids.string() + "\nwait\n");
    fs::permissions(script, fs::perms(0700));
    const GrepTool grep(guard(), GrepPrograms{.search = script.string(), .fallback = "grep"});

    auto context = ToolContext::detached();
    ToolOutput result;
    std::thread call([&] { result = grep.execute_with_context(input("x", m_root), context); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!fs::exists(pids) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
    }
    ASSERT_TRUE(fs::exists(pids)) << "the search never started";
    context.cancel.cancel();
    call.join();
    EXPECT_EQ(result, fail("Grep cancelled"));

    std::istringstream ids(qorva_tools_test::read_bytes(pids));
    pid_t shell = 0;
    pid_t sleeper = 0;
    ids >> shell >> sleeper;
    ASSERT_GT(sleeper, 0);
    // The grandchild went with the group: it is gone once it has been reaped by init.
    while (is_alive(sleeper) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
    }
    EXPECT_FALSE(is_alive(sleeper)) << "the search's child is still running";
    EXPECT_FALSE(is_alive(shell));
}

TEST_F(GrepToolTest, ASearchStoppedAtItsDeadlineAnswersWithWhatItFound) {
    // A stand-in for rg (and for grep) that finds one line, then reads a file that never ends.
    const auto file = m_root / "ok.txt";
    const auto script = m_dir.write("stuck-rg", "#!/bin/sh\nprintf '%s\\000%d:found\\n' " +
                                                    file.string() + " 1\nexec sleep 1000\n");
    fs::permissions(script, fs::perms(0700));
    const auto silent = m_dir.write("silent-rg", "#!/bin/sh\nexec sleep 1000\n");
    fs::permissions(silent, fs::perms(0700));
    const std::string stop =
        "Search stopped after 1 s, before it ended: the matches above are those found until then.";
    struct Case {
        GrepPrograms programs;
        std::string expected;
    };
    const Case cases[] = {
        {{.search = script.string(), .fallback = "grep", .deadline = std::chrono::seconds(1)},
         file.string() + ":1:found\n" + stop},
        {{.search = "/nonexistent/rg",
          .fallback = script.string(),
          .deadline = std::chrono::seconds(1)},
         file.string() + ":1:found\n" + stop},
        {{.search = silent.string(), .fallback = "grep", .deadline = std::chrono::seconds(1)},
         "No matches found\n" + stop},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.programs.search + " " + c.programs.fallback);
        const GrepTool grep(guard(), c.programs);
        EXPECT_EQ(grep.execute(input("found", m_root)), ok(c.expected));
    }
    EXPECT_EQ(qorva_tools::grep::stopped_search_line(GrepPrograms{}.deadline),
              "Search stopped after 25 s, before it ended: the matches above are those found until "
              "then.");
}

TEST_F(GrepToolTest, AFullAnswerEndsTheSearch) {
    // A stand-in for rg (and for its grep fallback) that finds 300 lines and would then search
    // for ever, with a child that would outlive it.
    const auto file = m_root / "f.txt";
    const auto pids = m_root / "pids";
    const std::string body = "sleep 1000 &\necho $! > " + pids.string() + ".tmp\nmv " + pids.string() +
                             ".tmp " + pids.string() + "\ni=1\nwhile [ $i -le 300 ]; do printf '%s\\000%d:match\\n' " +
                             file.string() + " $i; i=$((i+1)); done\nwait\n";
    const auto script = m_dir.write("endless-rg", "#!/bin/sh\n" + body);
    fs::permissions(script, fs::perms(0700));
    std::string expected;
    for (int i = 1; i <= 250; ++i) {
        expected += (i > 1 ? "\n" : "") + file.string() + ":" + std::to_string(i) + ":match";
    }
    const GrepPrograms roads[] = {{.search = script.string(), .fallback = "grep"},
                                  {.search = "/nonexistent/rg", .fallback = script.string()}};
    for (const auto& programs : roads) {
        SCOPED_TRACE(programs.search);
        fs::remove(pids);
        const GrepTool grep(guard(), programs);
        // Should the search not end by itself, the call is given up (and the test fails).
        auto context = ToolContext::detached();
        const qorva_runtime::CancelToken answered;
        std::thread watchdog([&] {
            if (answered.wait_for(std::chrono::seconds(60)) != qorva_runtime::WaitStatus::Cancelled) {
                context.cancel.cancel();
            }
        });
        const auto result = grep.execute_with_context(input("match", m_root), context);
        answered.cancel();
        watchdog.join();
        EXPECT_EQ(result, ok(expected));

        std::istringstream ids(qorva_tools_test::read_bytes(pids));
        pid_t sleeper = 0;
        ids >> sleeper;
        ASSERT_GT(sleeper, 0);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (is_alive(sleeper) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::yield();
        }
        EXPECT_FALSE(is_alive(sleeper)) << "the ended search left its child running";
    }
}

TEST_F(GrepToolTest, TheSearchProgramSeesNoKeyTheProgramKnows) {
    // An rg found first on PATH that writes down the environment it was given.
    const auto shim_dir = m_dir.make_dir("shim");
    const auto seen = m_root / "seen-env";
    const auto shim = m_dir.write("shim/rg", "#!/bin/sh\nenv > " + seen.string() + "\nexit 1\n");
    fs::permissions(shim, fs::perms(0700));
    const std::string key = "sk-ant-api03-grep-shim-0123456789";
    qorva_testkit::EnvScope env;
    env.set("PATH", shim_dir.string() + ":" + qorva_testkit::EnvScope::get("PATH").value_or("/usr/bin:/bin"))
        .set("ANTHROPIC_API_KEY", key)
        .set("QORVA_TEST_HEADER", "Authorization: Bearer " + key)
        .set("QORVA_TEST_PLAIN", "kept");
    qorva_base::register_secret(key);

    const GrepTool grep(guard());
    EXPECT_EQ(grep.execute_with_context(input("x", m_root), ToolContext::detached()), ok("No matches found"));
    const auto text = qorva_tools_test::read_bytes(seen);
    qorva_base::clear_registered_secrets();
    EXPECT_EQ(text.find(key), std::string::npos) << text;
    EXPECT_EQ(text.find("ANTHROPIC_API_KEY"), std::string::npos) << text;
    EXPECT_EQ(text.find("QORVA_TEST_HEADER"), std::string::npos) << text;
    EXPECT_NE(text.find("QORVA_TEST_PLAIN=kept"), std::string::npos) << text;
}

} // namespace grep_tool_test
} // namespace
