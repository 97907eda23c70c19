/*
 * Checks logging from the filter text to the bytes that arrive in a file or on a terminal. The
 * first tests take the parts alone: filter directives, the choice of destination from the
 * environment, the layout of a line, live captures and the bounded background writer. The later
 * ones install logging for real, which can happen once per process, so each does it in a child and
 * judges the result by the exit status and the text left behind. In those, the guard returned by
 * init_logging must stay alive while events are sent, because its end closes the destination.
 */
#include "base_test_support.hpp"
#include "log_writer.hpp"

#include <cmath>
#include <fcntl.h>
#include <pty.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <limits>
#include <map>
#include <qorva_base/log.hpp>
#include <qorva_base/text.hpp>
#include <qorva_base/time.hpp>
#include <regex>
#include <string>
#include <thread>
#include <vector>

// Nothing in this test process calls init_logging: the destination tests run in child processes
// (each a fresh start of the once-per-process installation), so in this process events reach
// only live captures.

namespace qorva_base {
namespace {

using test::read_text;
using test::run_in_child;
using test::TempDir;

// Each case parses one directive list and asks it several questions. Level names ignore case,
// numbers work too, and spaces and empty entries are skipped. A list without a bare level falls
// back to info for targets it does not name, and a target without a level lets everything through.
TEST(LogFilterTest, DirectivesDecideByLevelAndLongestTarget) {
    struct Check {
        LogLevel level;
        std::string target;
        bool enabled;
    };
    struct Case {
        std::string directives;
        std::vector<Check> checks;
    };
    // When several targets match, the longest one decides: under
    // `qorva_providers=warn,qorva_providers::anthropic=trace` the `anthropic::sse` path follows
    // trace while `openai` stays at warn. When the same target appears twice, the later entry
    // wins, as `a=trace,a=error` shows.
    const std::vector<Case> cases = {
        {"info",
         {{LogLevel::Error, "x", true},
          {LogLevel::Info, "x", true},
          {LogLevel::Debug, "x", false}}},
        {"", {{LogLevel::Info, "x", true}, {LogLevel::Debug, "x", false}}},
        {"debug",
         {{LogLevel::Debug, "qorva_agent", true}, {LogLevel::Trace, "qorva_agent", false}}},
        {"WARN", {{LogLevel::Warn, "x", true}, {LogLevel::Info, "x", false}}},
        {"off", {{LogLevel::Error, "x", false}}},
        {"4", {{LogLevel::Debug, "x", true}, {LogLevel::Trace, "x", false}}},
        {"qorva_agent=debug,info",
         {{LogLevel::Debug, "qorva_agent", true},
          {LogLevel::Debug, "qorva_agent::engine", true},
          {LogLevel::Trace, "qorva_agent::engine", false},
          {LogLevel::Debug, "qorva_agentic", false}, // a target covers only its own path
          {LogLevel::Debug, "qorva_tools", false},
          {LogLevel::Info, "qorva_tools", true}}},
        {"qorva_providers=warn,qorva_providers::anthropic=trace",
         {{LogLevel::Trace, "qorva_providers::anthropic", true},
          {LogLevel::Trace, "qorva_providers::anthropic::sse", true},
          {LogLevel::Info, "qorva_providers::openai", false},
          {LogLevel::Warn, "qorva_providers::openai", true},
          {LogLevel::Info, "elsewhere", true}}},
        {"qorva_agent",
         {{LogLevel::Trace, "qorva_agent::x", true}, {LogLevel::Debug, "other", false}}},
        {"qorva_agent=", {{LogLevel::Trace, "qorva_agent", true}}},
        {" qorva_agent = debug , warn ,",
         {{LogLevel::Debug, "qorva_agent", true},
          {LogLevel::Warn, "x", true},
          {LogLevel::Info, "x", false}}},
        {"a=trace,a=error", {{LogLevel::Warn, "a", false}, {LogLevel::Error, "a", true}}},
        {"off,quorvel_core=info",
         {{LogLevel::Info, "quorvel_core", true}, {LogLevel::Error, "x", false}}},
    };
    for (const Case& c : cases) {
        const auto filter = LogFilter::parse(c.directives);
        // The assertion stops the test before the filter is dereferenced below. The error text is
        // read only if parsing failed.
        ASSERT_TRUE(filter.has_value()) << c.directives << ": " << filter.error();
        for (const Check& check : c.checks) {
            EXPECT_EQ(filter->enabled(check.level, check.target), check.enabled)
                << c.directives << " / " << log_level_name(check.level) << " " << check.target;
        }
    }
}

TEST(LogFilterTest, InvalidDirectivesNameTheCulprit) {
    struct Case {
        std::string directives;
        std::string error;
    };
    // The error quotes the one bad directive, not the whole list, so `info,x=loud` names `x=loud`.
    // The split is at the first `=`: `a=b=c` has the valid target `a` and the unknown level `b=c`.
    // Text with no `=` that is not a level is taken as a target, so `two words` fails for its
    // space.
    const std::vector<Case> cases = {
        {"foo=bar", "invalid filter directive `foo=bar`: unknown level"},
        {"info,x=loud", "invalid filter directive `x=loud`: unknown level"},
        {"=info", "invalid filter directive `=info`: invalid target"},
        {"[span]=info", "invalid filter directive `[span]=info`: invalid target"},
        {"two words", "invalid filter directive `two words`: invalid target"},
        {"a=b=c", "invalid filter directive `a=b=c`: unknown level"},
        {"a.b=info", "invalid filter directive `a.b=info`: invalid target"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(LogFilter::parse(c.directives), std::unexpected(c.error)) << c.directives;
    }
}

// Levels count from 0 for off to 5 for trace, with info at 3. The result is the highest level that
// any directive allows, so one `a::b=trace` lifts a `warn` list to 5.
TEST(LogFilterTest, MaxLevel) {
    EXPECT_EQ(LogFilter().max_level(), 3);
    EXPECT_EQ(LogFilter::parse("off")->max_level(), 0);
    EXPECT_EQ(LogFilter::parse("warn,a::b=trace")->max_level(), 5);
}

// One start-up situation and the setup it must lead to. An empty `file` means that no log file is
// expected, and `env` holds every variable the case can see.
struct SetupCase {
    std::string name;
    bool tui_eligible;
    std::map<std::string, std::string> env; // "{tmp}" stands for the temporary directory
    LogDestination destination;
    std::string file; // relative to the temporary directory
    std::string filter;
};

TEST(LogSetupTest, StartUpDecision) {
    // A file is chosen only when the terminal interface may run and a home is known. QUORVEL_HOME
    // goes before HOME, and an empty value counts as unset. If the folder cannot be made, the
    // choice falls back to standard error. A blank or invalid filter becomes "info" and does not
    // stop start-up.
    const std::vector<SetupCase> cases = {
        {"no_tui",
         false,
         {{"HOME", "{tmp}/h"}, {"QUORVEL_HOME", "{tmp}/q"}},
         LogDestination::StandardError,
         "",
         "info"},
        {"quorvel_home_wins",
         true,
         {{"HOME", "{tmp}/h"}, {"QUORVEL_HOME", "{tmp}/q"}},
         LogDestination::File,
         "q/logs/quorvel-core.log",
         "info"},
        {"home_only",
         true,
         {{"HOME", "{tmp}/h"}},
         LogDestination::File,
         "h/logs/quorvel-core.log",
         "info"},
        {"empty_quorvel_home",
         true,
         {{"HOME", "{tmp}/h"}, {"QUORVEL_HOME", ""}},
         LogDestination::File,
         "h/logs/quorvel-core.log",
         "info"},
        {"neither", true, {}, LogDestination::StandardError, "", "info"},
        {"empty_home", true, {{"HOME", ""}}, LogDestination::StandardError, "", "info"},
        {"uncreatable_dir",
         true,
         {{"QUORVEL_HOME", "{tmp}/file"}},
         LogDestination::StandardError,
         "",
         "info"},
        {"filter_from_env",
         true,
         {{"HOME", "{tmp}/h"}, {"QUORVEL_LOG", "qorva_agent=debug,warn"}},
         LogDestination::File,
         "h/logs/quorvel-core.log",
         "qorva_agent=debug,warn"},
        {"invalid_filter",
         false,
         {{"QUORVEL_LOG", "qorva_agent=loud"}},
         LogDestination::StandardError,
         "",
         "info"},
        {"blank_filter", false, {{"QUORVEL_LOG", "  "}}, LogDestination::StandardError, "", "info"},
        {"level_filter",
         false,
         {{"QUORVEL_LOG", "trace"}},
         LogDestination::StandardError,
         "",
         "trace"},
    };
    for (const SetupCase& c : cases) {
        // Each case gets a fresh directory, so a folder made by one case cannot hide a mistake in
        // the next.
        TempDir tmp;
        // The `uncreatable_dir` case uses this file as its home, so creating `logs` beneath it
        // must fail.
        test::write_text(tmp.path() / "file", "a regular file where a directory would go");
        MapEnvironment env;
        for (const auto& [name, value] : c.env) {
            std::string v = value;
            // Only the first placeholder in a value is replaced. The 5 is the length of `{tmp}`.
            if (const auto at = v.find("{tmp}"); at != std::string::npos)
                v.replace(at, 5, tmp.path().string());
            env.set(name, v);
        }
        LogSetup expected;
        expected.destination = c.destination;
        if (!c.file.empty()) expected.file = tmp.path() / c.file;
        expected.filter = c.filter;
        // The whole setup is compared, so a case that falls back to standard error must also leave
        // the file path empty.
        EXPECT_EQ(log_setup_for(c.tui_eligible, env), expected) << c.name;
        // Deciding on a file also creates it, along with its folder, before any logging is
        // installed. When standard error is chosen, neither home may have been touched, even if
        // the variables named one.
        if (c.destination == LogDestination::File) {
            EXPECT_TRUE(std::filesystem::is_regular_file(expected.file)) << c.name;
            // The log tells what the user did: its folder is the user's alone, whatever the umask.
            EXPECT_EQ(test::mode_of(expected.file.parent_path()), 0700u) << c.name;
        } else {
            EXPECT_FALSE(std::filesystem::exists(tmp.path() / "h")) << c.name;
            EXPECT_FALSE(std::filesystem::exists(tmp.path() / "q")) << c.name;
        }
    }
}

TEST(LogLineTest, Layout) {
    // The line shows microseconds, so 589,793,200 ns appears as .589793 and the last 200 ns are
    // not shown.
    const SystemTime t =
        SystemTime(std::chrono::seconds(1'741'944'413) + std::chrono::nanoseconds(589'793'200));
    // Level names are padded on the left to five characters, which gives INFO and WARN a second
    // space. String fields are quoted and escaped, while a log_display value is written as it is,
    // so `/tmp/x y` keeps its bare space.
    EXPECT_EQ(format_log_line(t, LogLevel::Info, "qorva_agent::engine", "turn finished",
                              {{"turn", 3},
                               {"model", "opus \"4\""},
                               {"ok", true},
                               {"cost", 0.25},
                               {"delta", -2},
                               {"bytes", std::size_t{1024}},
                               {"path", log_display("/tmp/x y")}}),
              "2025-03-14T09:26:53.589793Z  INFO qorva_agent::engine: turn finished turn=3 "
              "model=\"opus \\\"4\\\"\" "
              "ok=true cost=0.25 delta=-2 bytes=1024 path=/tmp/x y\n");
    EXPECT_EQ(format_log_line(t, LogLevel::Error, "quorvel_core", "boom", {}),
              "2025-03-14T09:26:53.589793Z ERROR quorvel_core: boom\n");
    // With an empty message the fields follow the target directly, without a doubled space.
    EXPECT_EQ(format_log_line(t, LogLevel::Warn, "t", "", {{"a", 1}}),
              "2025-03-14T09:26:53.589793Z  WARN t: a=1\n");
    // A line break in the message is kept, but one inside a string field is escaped. One event can
    // therefore cover several lines of a log.
    EXPECT_EQ(format_log_line(t, LogLevel::Debug, "t", "multi\nline", {{"text", "a\nb"}}),
              "2025-03-14T09:26:53.589793Z DEBUG t: multi\nline text=\"a\\nb\"\n");
    EXPECT_EQ(format_log_line(t, LogLevel::Trace, "t", "m", {}),
              "2025-03-14T09:26:53.589793Z TRACE t: m\n");
}

TEST(LogLineTest, ValueTexts) {
    struct Case {
        LogValue value;
        std::string text;
    };
    // Floating-point values always show that they are not integers: 1.0 keeps its `.0`. The change
    // to exponent form lies between 1e15 and 1e16 at the large end, and between 0.0001 and 0.00001
    // at the small end. The integer limits check that neither signed nor unsigned 64-bit values
    // are narrowed on the way.
    const std::vector<Case> cases = {
        {LogValue(0), "0"},
        {LogValue(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
        {LogValue(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
        {LogValue(1.0), "1.0"},
        {LogValue(0.1), "0.1"},
        {LogValue(-0.0), "-0.0"},
        {LogValue(1e15), "1000000000000000.0"},
        {LogValue(1e16), "1e16"},
        {LogValue(1.5e-7), "1.5e-7"},
        {LogValue(0.0001), "0.0001"},
        {LogValue(0.00001), "1e-5"},
        {LogValue(123456789012345680.0), "1.2345678901234568e17"},
        {LogValue(std::nan("")), "NaN"},
        {LogValue(-std::numeric_limits<double>::infinity()), "-inf"},
        {LogValue(2.5f), "2.5"},
        {LogValue(false), "false"},
        {LogValue(""), "\"\""},
        {LogValue(std::string("tab\there")), "\"tab\\there\""},
        {log_display("raw \"text\""), "raw \"text\""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.value.to_text(), c.text);
}

TEST(LogCaptureTest, RecordsEveryLevelWithFields) {
    // A capture applies no filter, so trace events arrive as well. It receives events from its
    // construction until its destruction.
    LogCapture capture;
    QLOG_ERROR("qorva_base::test", "first", {{"n", 1}});
    QLOG_WARN("qorva_base::test", "second");
    QLOG_INFO("other", "third", {{"name", "x"}, {"flag", false}});
    QLOG_DEBUG("qorva_base::test", "fourth", {{"ratio", 0.5}});
    QLOG_TRACE("qorva_base::test", "fifth");
    using Fields = std::vector<std::pair<std::string, LogValue>>;
    // Records keep the order of the events, the order of the fields and the type of each value.
    // The comparison is on values, not on formatted text.
    const std::vector<LogRecord> expected = {
        {LogLevel::Error, "qorva_base::test", "first", Fields{{"n", 1}}},
        {LogLevel::Warn, "qorva_base::test", "second", {}},
        {LogLevel::Info, "other", "third", Fields{{"name", "x"}, {"flag", false}}},
        {LogLevel::Debug, "qorva_base::test", "fourth", Fields{{"ratio", 0.5}}},
        {LogLevel::Trace, "qorva_base::test", "fifth", {}},
    };
    EXPECT_EQ(capture.records(), expected);
    EXPECT_EQ(capture.records_for("other"), std::vector<LogRecord>{expected[2]});
    capture.clear();
    EXPECT_TRUE(capture.records().empty());
}

TEST(LogCaptureTest, NestedCapturesBothRecordAndDisabledEventsCostNothing) {
    int evaluated = 0;
    // The counter shows whether the logging macro evaluated its message argument at all.
    auto message = [&] {
        ++evaluated;
        return std::string("built");
    };
    QLOG_INFO("t", message()); // no destination in this process and no capture: not evaluated
    EXPECT_EQ(evaluated, 0);
    EXPECT_FALSE(log_enabled(LogLevel::Error, "t"));
    {
        LogCapture outer;
        {
            LogCapture inner;
            // One event reaches both captures, yet the message is built once, which is why the
            // final count is 1.
            QLOG_INFO("t", message());
            EXPECT_EQ(inner.records().size(), 1u);
        }
        QLOG_INFO("t", "after inner");
        // The outer capture holds the event sent while the inner one was alive and the one sent
        // after it ended.
        EXPECT_EQ(outer.records().size(), 2u);
    }
    EXPECT_EQ(evaluated, 1);
    // With the last capture gone, events are disabled again, so a capture leaves nothing switched
    // on for later tests.
    EXPECT_FALSE(log_enabled(LogLevel::Error, "t"));
}

TEST(LogCaptureTest, RecordsFromManyThreads) {
    // The capture is created on the test's thread but must also see events from other threads: 4
    // threads times 100 events gives 400. They are joined before the records are counted.
    LogCapture capture;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < 100; ++i)
                QLOG_DEBUG("worker", "tick", {{"thread", t}, {"i", i}});
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(capture.records_for("worker").size(), 400u);
}

TEST(BackgroundLineWriterTest, DropsLinesBeyondTheCapacityWithoutBlocking) {
    TempDir tmp;
    const auto path = tmp.path() / "out.log";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    ASSERT_GE(fd, 0);
    // The writer starts paused so that nothing drains the queue during the pushes. This makes the
    // outcome exact: with room for 5 lines, the first 5 of 8 are taken and the last 3 are refused
    // and counted.
    detail::BackgroundLineWriter writer(fd, 5, detail::BackgroundLineWriter::Start::Paused);
    std::vector<bool> accepted;
    for (int i = 0; i < 8; ++i)
        accepted.push_back(writer.push("line " + std::to_string(i) + "\n"));
    EXPECT_EQ(accepted, (std::vector<bool>{true, true, true, true, true, false, false, false}));
    EXPECT_EQ(writer.dropped(), 3u);
    writer.resume();
    writer.stop(); // writes everything pending
    EXPECT_EQ(read_text(path), "line 0\nline 1\nline 2\nline 3\nline 4\n");
    // After stop() a push is refused, since no one is left to write the line.
    EXPECT_FALSE(writer.push("late\n"));
}

TEST(BackgroundLineWriterTest, StopWritesWhatIsPendingEvenWhenPaused) {
    TempDir tmp;
    const auto path = tmp.path() / "out.log";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    ASSERT_GE(fd, 0);
    {
        // The writer is never resumed, so these lines can reach the file only through the stop at
        // the end of this scope. The file is read after the scope for that reason.
        detail::BackgroundLineWriter writer(fd, 10, detail::BackgroundLineWriter::Start::Paused);
        ASSERT_TRUE(writer.push("a\n"));
        ASSERT_TRUE(writer.push("b\n"));
    } // destructor stops
    EXPECT_EQ(read_text(path), "a\nb\n");
}

TEST(BackgroundLineWriterTest, AFileThatWouldPassItsBoundIsMovedAsideAndANewOneStarted) {
    TempDir tmp;
    const auto path = tmp.path() / "out.log";
    test::write_text(path, "old\n"); // what a run before left is counted
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    ASSERT_GE(fd, 0);
    {
        // The 100 is the queue's capacity in lines, and the 10 is the file's bound in bytes.
        detail::BackgroundLineWriter writer(fd, 100, detail::BackgroundLineWriter::Start::Paused,
                                            {path, 10});
        // The file starts with 4 bytes of "old". "aaa" makes it 8, "bbb" would make 12, so the
        // file is moved aside first. "ccc" fits at 8, "dddd" forces a move, and so does the
        // 13-byte line, which then fills a file alone. "e" moves that one aside, replacing the
        // earlier old file.
        for (const char* line : {"aaa\n", "bbb\n", "ccc\n", "dddd\n", "0123456789ab\n", "e\n"})
            ASSERT_TRUE(writer.push(line));
        writer.resume();
    } // stops: everything written
    // Each file stays within 10 bytes unless one line alone is longer; only one old file stays.
    EXPECT_EQ(read_text(path), "e\n");
    auto aside = path;
    aside += ".1";
    EXPECT_EQ(read_text(aside), "0123456789ab\n");
    // The new file must be as private as the first one, which was opened with mode 0600.
    EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

// --- installation, in child processes ----------------------------------------------------------

const std::regex kLinePattern(
    R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  INFO quorvel_core: run (\d) started pid=\d+)");

// Runs in a child and returns its exit status: 0 for success, 20 if the installation did not take
// effect, 21 if a second one did. The guard is destroyed on return, which writes out the queued
// lines before the result is handed back.
int log_one_run(const std::filesystem::path& home, int run) {
    const MapEnvironment env{{"QUORVEL_HOME", home.string()}, {"QUORVEL_LOG", "info"}};
    LogGuard guard = init_logging(log_setup_for(true, env));
    if (!guard.active()) return 20;
    // A second installation in the same process is ignored.
    LogSetup other;
    other.destination = LogDestination::File;
    other.file = home / "other.log";
    // The second setup differs in both file and filter. Had it replaced the first, `other.log`
    // would exist or the debug line below would get through.
    other.filter = "trace";
    if (init_logging(other).active()) return 21;
    QLOG_INFO("quorvel_core", fmt::format("run {} started", run),
              {{"pid", static_cast<std::int64_t>(::getpid())}});
    QLOG_DEBUG("quorvel_core", "filtered out");
    return 0;
}

TEST(LogInstallTest, TwoRunsAppendToTheSameFile) {
    TempDir home;
    ASSERT_EQ(run_in_child([&] { return log_one_run(home.path(), 1); }), 0);
    // The second run starts as a new process with the same home. If it truncated the file, the
    // first run's line would be missing.
    ASSERT_EQ(run_in_child([&] { return log_one_run(home.path(), 2); }), 0);
    const std::string text = read_text(home.path() / "logs" / "quorvel-core.log");
    std::vector<std::string> runs;
    for (std::string_view line : lines(text)) {
        std::smatch match;
        // The match refers into the string it was run on, so this copy must live until the
        // captured number has been stored.
        const std::string owned(line);
        ASSERT_TRUE(std::regex_match(owned, match, kLinePattern)) << owned;
        runs.push_back(match[1]);
    }
    EXPECT_EQ(runs, (std::vector<std::string>{"1", "2"}));
    EXPECT_FALSE(std::filesystem::exists(home.path() / "other.log"));
}

// Runs `body` in a child whose standard error goes to `stderr_file`.
int run_with_stderr_to(const std::filesystem::path& stderr_file, const std::function<int()>& body) {
    // The redirection happens inside the child, so the test process keeps its own standard error.
    // A result of 30 means the redirection failed and `body` never ran.
    return run_in_child([&] {
        const int fd = ::open(stderr_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd < 0 || ::dup2(fd, STDERR_FILENO) < 0) return 30;
        ::close(fd);
        return body();
    });
}

TEST(LogInstallTest, StandardErrorIsWrittenByTheEmittingThread) {
    TempDir tmp;
    const auto err = tmp.path() / "stderr.txt";
    const int status = run_with_stderr_to(err, [] {
        LogSetup setup; // standard error, "info"
        // Targets other than qorva_base are held to warn, so the info event from `elsewhere` must
        // not appear. The pattern has to match the whole text, so any extra line fails the test.
        setup.filter = "qorva_base=debug,warn";
        LogGuard guard = init_logging(setup);
        QLOG_DEBUG("qorva_base::log", "hello", {{"n", 1}, {"who", "w\"x"}});
        QLOG_INFO("elsewhere", "not shown");
        QLOG_WARN("elsewhere", "shown");
        return 0;
    });
    ASSERT_EQ(status, 0);
    const std::string text = read_text(err);
    const std::regex pattern(
        R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z DEBUG qorva_base::log: hello n=1 who="w\\"x"\n)"
        R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  WARN elsewhere: shown\n)");
    EXPECT_TRUE(std::regex_match(text, pattern)) << text;
}

/// What a child whose standard error is a terminal wrote there while running `body`.
std::string stderr_on_a_terminal(const std::function<int()>& body, int& status) {
    int master = -1;
    int slave = -1;
    if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return "no terminal";
    status = run_in_child([&] {
        ::close(master);
        if (::dup2(slave, STDERR_FILENO) < 0) return 30;
        ::close(slave);
        return body();
    });
    ::close(slave);
    // The child has ended: what it wrote waits in the terminal's buffer until read.
    (void)::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
    std::string screen;
    char buffer[4096];
    // The loop takes what is buffered and ends at the first read that brings nothing. The
    // descriptor was made non-blocking so that this read returns at once and does not wait for
    // more output.
    for (;;) {
        const ssize_t got = ::read(master, buffer, sizeof buffer);
        if (got <= 0) break;
        screen.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(master);
    return screen;
}

TEST(LogInstallTest, ATerminalSeesNoControlOfAMessageFieldOrNotice) {
    // A file name can hold a clipboard write or a screen clear; a log line or a notice showing it
    // on the user's terminal must not carry them out.
    const std::string osc = "osc\x1b]52;c;UFdORUQ=\x07.txt";
    const std::string clear = "clr\x1b[2Jx.txt";
    int status = -1;
    const std::string screen = stderr_on_a_terminal(
        [&] {
            LogGuard guard = init_logging(LogSetup{});
            QLOG_INFO("qorva_agent::watch", "User edited `" + osc + "`",
                      {{"path", clear}, {"shown", log_display("raw " + clear)}});
            // The bytes C2 9B encode U+009B, a single character that terminals may treat like ESC
            // followed by `[`. The literal is split after it because `2` is a hex digit and would
            // otherwise be read as part of the escape.
            write_standard_error("quorvel-core: memory: " + osc + " \xC2\x9B" "2J\n");
            return 0;
        },
        status);
    ASSERT_EQ(status, 0);
    EXPECT_EQ(screen.find('\x1b'), std::string::npos) << screen;
    EXPECT_EQ(screen.find("\xC2\x9B"), std::string::npos) << screen;
    // Each control character becomes one U+FFFD and the text around it stays, so the user can
    // still recognise the name.
    EXPECT_NE(screen.find("User edited `osc\uFFFD]52;c;UFdORUQ=\uFFFD.txt`"), std::string::npos) << screen;
    // A log_display value is not quoted or escaped by the line layout, so the replacement has to
    // happen on the way to the terminal.
    EXPECT_NE(screen.find("shown=raw clr\uFFFD[2Jx.txt"), std::string::npos) << screen;
    EXPECT_NE(screen.find("quorvel-core: memory: osc\uFFFD]52;c;UFdORUQ=\uFFFD.txt \uFFFD2J"),
              std::string::npos)
        << screen;
}

TEST(LogInstallTest, AFileOrAPipeKeepsEveryByte) {
    TempDir tmp;
    const auto err = tmp.path() / "stderr.txt";
    const auto file = tmp.path() / "q.log";
    // The same kind of name as in the terminal test, but here both destinations are regular files
    // and the escape character must come through unchanged.
    const std::string name = "clr\x1b[2Jx.txt";
    ASSERT_EQ(run_with_stderr_to(err,
                                 [&] {
                                     write_standard_error("notice " + name + "\n");
                                     LogSetup setup;
                                     setup.destination = LogDestination::File;
                                     setup.file = file;
                                     LogGuard guard = init_logging(setup);
                                     QLOG_WARN("t", "edited " + name);
                                     return 0;
                                 }),
              0);
    // The comparison is exact, so it also shows that the log event went to its file alone and left
    // nothing on standard error.
    EXPECT_EQ(read_text(err), "notice " + name + "\n");
    EXPECT_NE(read_text(file).find(" WARN t: edited " + name + "\n"), std::string::npos);
}

TEST(LogInstallTest, ANeighbourOnStandardErrorMakesWayAroundEachLine) {
    TempDir tmp;
    const auto err = tmp.path() / "stderr.txt";
    const int status = run_with_stderr_to(err, [] {
        // Stands for a spinner: its frame is cleared before each line and drawn after it.
        struct Frame final : StandardErrorNeighbour {
            // The logger passes in the writing of one line, and the neighbour decides what goes
            // before and after it. It has to call `write_line` itself, or the line is lost. The
            // markers are written directly to the descriptor, not through the logger.
            void around_line(const std::function<void()>& write_line) override {
                (void)::write(STDERR_FILENO, "[clear]", 7);
                write_line();
                (void)::write(STDERR_FILENO, "[frame]", 7);
            }
        } frame;
        LogGuard guard = init_logging(LogSetup{});
        // The frame is passed by address and called for later lines, so it must outlive its
        // registration. It is removed below before it goes out of scope.
        set_standard_error_neighbour(&frame);
        QLOG_WARN("elsewhere", "one");
        QLOG_WARN("elsewhere", "two");
        remove_standard_error_neighbour(&frame);
        QLOG_WARN("elsewhere", "after");
        return 0;
    });
    ASSERT_EQ(status, 0);
    // The third line has no markers around it, which shows that removal took effect. `\S+` stands
    // for the timestamp.
    const std::regex pattern(R"(\[clear\]\S+  WARN elsewhere: one\n\[frame\])"
                             R"(\[clear\]\S+  WARN elsewhere: two\n\[frame\])"
                             R"(\S+  WARN elsewhere: after\n)");
    EXPECT_TRUE(std::regex_match(read_text(err), pattern)) << read_text(err);
}

TEST(LogInstallTest, AnUnopenableFileFallsBackToStandardError) {
    TempDir tmp;
    const auto err = tmp.path() / "stderr.txt";
    // The failed open must not lose events: the guard still reports itself active, and the error
    // line arrives on standard error. A status of 31 would mean that no destination was installed.
    const int status = run_with_stderr_to(err, [&] {
        LogSetup setup;
        setup.destination = LogDestination::File;
        setup.file = tmp.path(); // a directory: cannot be opened for appending
        LogGuard guard = init_logging(setup);
        QLOG_ERROR("quorvel_core", "still reported");
        return guard.active() ? 0 : 31;
    });
    ASSERT_EQ(status, 0);
    EXPECT_NE(read_text(err).find(" ERROR quorvel_core: still reported\n"), std::string::npos)
        << read_text(err);
}

TEST(LogInstallTest, TheGuardFlushesEveryQueuedLineAndLaterEventsAreDropped) {
    TempDir tmp;
    const auto file = tmp.path() / "q.log";
    const int status = run_in_child([&] {
        LogSetup setup;
        setup.destination = LogDestination::File;
        setup.file = file;
        {
            // The inner scope ends the guard while the child is still running. That end must wait
            // for the queue to be written out, and the lines after it then test a closed
            // destination.
            LogGuard guard = init_logging(setup);
            for (int i = 0; i < 2000; ++i)
                QLOG_INFO("t", "line", {{"i", i}});
        }
        if (log_enabled(LogLevel::Error, "t")) return 40; // the destination is closed
        // This event must be dropped quietly. If it still reached the file, the count below would
        // be 2001.
        QLOG_ERROR("t", "after the guard");
        return 0;
    });
    ASSERT_EQ(status, 0);
    const std::string text = read_text(file);
    const auto all = lines(text);
    // Any line lost from the queue would make the count fall short of 2000. The first and last
    // lines then check that the order was kept.
    ASSERT_EQ(all.size(), 2000u);
    EXPECT_TRUE(all.front().ends_with(" INFO t: line i=0"));
    EXPECT_TRUE(all.back().ends_with(" INFO t: line i=1999"));
}

} // namespace
} // namespace qorva_base
