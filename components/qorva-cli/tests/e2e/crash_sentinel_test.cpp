/*
 * Checks the marker by which a start learns that an earlier run ended without cleaning up, first
 * through the library calls, then in the real program. The marker holds the line "armed" and below
 * it a line per holder, with process id and start time; arming adds the caller's line, disarming
 * takes it off, and the file goes with the last holder. The library tests write such text by hand,
 * with ids of real processes. The program tests keep a run open, end it in some way, then look at
 * the marker and at what the next start prints. Program runs find their home through a `TempHome`,
 * which must exist before they are started.
 */
#include <qorva_cli/crash_sentinel.hpp>

#include "cli_process.hpp"

#include <qorva_base/fs.hpp>
#include <qorva_testkit/http_server.hpp>
#include <qorva_testkit/temp.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace qorva_cli {
namespace {

TEST(CrashSentinelPath, FromTheEnvironment) {
    struct Case {
        qorva_base::MapEnvironment env;
        std::filesystem::path path;
    };
    // QUORVEL_HOME goes before HOME and holds the marker directly, giving /q/.dirty-death. With
    // HOME alone a .quorvel folder comes in between.
    const std::vector<Case> cases = {
        {{{"QUORVEL_HOME", "/q"}, {"HOME", "/h"}}, "/q/.dirty-death"},
        {{{"QUORVEL_HOME", ""}, {"HOME", "/h"}}, ".dirty-death"},
        {{{"HOME", "/h"}}, "/h/.quorvel/.dirty-death"},
    };
    for (const auto& c : cases) EXPECT_EQ(crash_sentinel_path(c.env), c.path);
}

TEST(CrashSentinel, ArmWritesArmedAndDropRemoves) {
    qorva_testkit::TempDir dir;
    // Neither of the two folders exists yet, so arming has to create them.
    const auto path = dir.file("missing/dir/.dirty-death");
    {
        // The inner block is what is tested: at its end the guard is destroyed normally, and that
        // alone must remove the file.
        auto sentinel = CrashSentinel::arm(path);
        ASSERT_TRUE(sentinel.has_value());
        EXPECT_TRUE(sentinel->armed());
        EXPECT_EQ(dir.read("missing/dir/.dirty-death"),
                  "armed\n" + crash_sentinel_holder_line() + "\n");
    }
    EXPECT_FALSE(sentinel_present(path));
}

TEST(CrashSentinel, DisarmIsIdempotentAndToleratesAMissingMarker) {
    qorva_testkit::TempDir dir;
    auto sentinel = CrashSentinel::arm(dir.file(".dirty-death"));
    ASSERT_TRUE(sentinel.has_value());
    // Takes the file away behind the guard's back. Disarming must still succeed and leave the
    // guard unarmed, and doing it a second time must succeed as well.
    std::filesystem::remove(dir.file(".dirty-death"));
    EXPECT_TRUE(sentinel->disarm().has_value());
    EXPECT_FALSE(sentinel->armed());
    EXPECT_TRUE(sentinel->disarm().has_value());
}

TEST(CrashSentinel, AFaultUnwindingThroughTheGuardLeavesTheMarker) {
    qorva_testkit::TempDir dir;
    const auto path = dir.file(".dirty-death");
    try {
        auto sentinel = CrashSentinel::arm(path);
        ASSERT_TRUE(sentinel.has_value());
        // The guard is destroyed here too, but by an exception passing through its scope. In that
        // case the marker must stay, so that the next start reports the fault.
        throw std::runtime_error("fault");
    } catch (const std::runtime_error&) {
    }
    EXPECT_TRUE(sentinel_present(path));
}

TEST(CrashSentinel, ADirectoryAtThePathCountsAsPresentAndCannotBeArmed) {
    qorva_testkit::TempDir dir;
    const auto path = dir.make_dir(".dirty-death");
    // Presence does not ask what kind of entry is at the path. A start that finds a directory
    // there therefore sees a marker that it cannot replace with its own.
    EXPECT_TRUE(sentinel_present(path));
    EXPECT_FALSE(CrashSentinel::arm(path).has_value());
}

/// Process ids for holder lines: one of a process that runs while the object lives, one of a
/// process that has ended and was reaped.
struct OtherProcesses {
    // Keeps the process handle for as long as the object lives. The process sleeps for 60 seconds,
    // so a test must be done with `live_line` within that time.
    std::optional<qorva_runtime::Process> sleeper;
    pid_t live = 0;
    pid_t gone = 0;

    OtherProcesses() {
        auto started = qorva_runtime::ProcessBuilder("sleep").arg("60").stdin_null().stdout_null().stderr_null().spawn();
        EXPECT_TRUE(started.has_value());
        if (started) {
            live = started->pid();
            sleeper.emplace(std::move(*started));
        }
        auto ended = qorva_runtime::ProcessBuilder("true").stdin_null().stdout_null().stderr_null().spawn();
        EXPECT_TRUE(ended.has_value());
        if (ended) {
            // Taken before the wait, while the child is certain to exist. The wait then reaps it;
            // until that happens an ended child still occupies its process id and could pass for a
            // running one.
            gone = ended->pid();
            (void)ended->wait(qorva_runtime::CancelToken::never());
        }
    }
    /// The line of the running process; a start time of 0 is one that could not be read.
    std::string live_line() const { return std::to_string(live) + " 0"; }
    // Uses the same unknown start time as `live_line`, so the two lines differ only in whether the
    // process exists.
    std::string gone_line() const { return std::to_string(gone) + " 0"; }
};

TEST(CrashSentinel, AMarkerIsACrashOnlyWhenAHolderIsGone) {
    OtherProcesses others;
    struct Case {
        std::string name;
        std::optional<std::string> content; // none: no marker
        bool crash;
    };
    // A holder counts as running when its process exists and the start time fits. A start time of
    // 0 fits whatever process has the id, while 1 is not the real start time of these processes:
    // for a sleeper with id 4711, "4711 0" is no crash and "4711 1" is one, its id having passed
    // to a later process. One holder that is gone is enough, even beside one that runs.
    const std::vector<Case> cases = {
        {"no marker", std::nullopt, false},
        {"a marker of an older version", std::string("armed"), true},
        {"an empty marker", std::string(), true},
        {"a holder that runs", "armed\n" + others.live_line() + "\n", false},
        {"its id reused by a later process",
         "armed\n" + std::to_string(others.live) + " 1\n", true},
        {"a holder that is gone", "armed\n" + others.gone_line() + "\n", true},
        {"one runs, one is gone", "armed\n" + others.live_line() + "\n" + others.gone_line() + "\n",
         true},
        {"this process's id, from an earlier run",
         "armed\n" + std::to_string(::getpid()) + " 1\n", true},
        {"this process, armed", "armed\n" + crash_sentinel_holder_line() + "\n", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        qorva_testkit::TempDir dir;
        // A case without content writes nothing, which differs from the empty marker: no file is
        // no crash, an empty file is one.
        if (c.content) dir.write(".dirty-death", *c.content);
        EXPECT_EQ(left_by_crash(dir.file(".dirty-death")), c.crash);
    }
}

TEST(CrashSentinel, ArmKeepsTheRunningHoldersAndDisarmTakesOnlyItsOwnLine) {
    OtherProcesses others;
    qorva_testkit::TempDir dir;
    const auto path = dir.file(".dirty-death");
    const std::string own = crash_sentinel_holder_line();
    // Starts from a marker shared by two other processes, one running and one gone, so that arming
    // has a line to keep and a line to drop.
    dir.write(".dirty-death", "armed\n" + others.live_line() + "\n" + others.gone_line() + "\n");
    auto sentinel = CrashSentinel::arm(path);
    ASSERT_TRUE(sentinel.has_value());
    // The gone holder was this start's to report; the running one stays ahead of this one.
    EXPECT_EQ(dir.read(".dirty-death"), "armed\n" + others.live_line() + "\n" + own + "\n");
    // With the gone holder dropped, the two lines left both belong to running processes, so a
    // start at this moment would report nothing.
    EXPECT_FALSE(left_by_crash(path));

    // A run that died meanwhile is left for the next start to find.
    dir.write(".dirty-death", dir.read(".dirty-death") + others.gone_line() + "\n");
    ASSERT_TRUE(sentinel->disarm().has_value());
    EXPECT_EQ(dir.read(".dirty-death"),
              "armed\n" + others.live_line() + "\n" + others.gone_line() + "\n");
    EXPECT_TRUE(left_by_crash(path));

    // The last holder takes the file with it.
    dir.write(".dirty-death", "armed\n" + own + "\n");
    // Releases by path alone, without a guard, and still finds this process's line. As no other
    // holder is left, the file itself is removed and not just emptied.
    release_crash_sentinel(path);
    EXPECT_FALSE(sentinel_present(path));
}

TEST(LocalHostname, FromTheVariableOrTheFallback) {
    EXPECT_EQ(local_hostname("quorvel-core", qorva_base::MapEnvironment{}), "quorvel-core");
    EXPECT_EQ(local_hostname("quorvel-core", qorva_base::MapEnvironment{{"HOSTNAME", ""}}),
              "quorvel-core");
    // A HOSTNAME that names a host goes before the fallback passed in.
    EXPECT_EQ(local_hostname("quorvel-core", qorva_base::MapEnvironment{{"HOSTNAME", "box1"}}),
              "box1");
}

// --- the sentinel in the running program -----------------------------------------------------

/// A run that waits: `--replay` on a named pipe blocks until a writer opens it.
struct WaitingRun {
    // Declared first because the pipe's path is built from it and the child is started inside it.
    // Members are destroyed in reverse order, so the home outlasts the child handle.
    qorva_testkit::TempHome home;
    std::filesystem::path fifo = home.root() / "trace.fifo";
    std::optional<qorva_runtime::Process> child;

    WaitingRun() {
        // The pipe has to exist before the program is started, since its path is handed over as
        // the trace to replay.
        EXPECT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        auto spawned = testing::cli_builder({"--replay", fifo.string()}).spawn();
        EXPECT_TRUE(spawned.has_value());
        if (spawned) child.emplace(std::move(*spawned));
    }
    std::filesystem::path marker() const { return home.quorvel_home() / ".dirty-death"; }
    /// Waits until the program has armed its marker and reached the pipe: opening the pipe for
    /// writing blocks until the program opens it for reading.
    void wait_until_waiting() {
        // Once this returns, the program is blocked reading an empty trace, a fixed point at which
        // tests can look at the marker or send a signal.
        writer = std::fopen(fifo.c_str(), "w");
        ASSERT_NE(writer, nullptr);
    }
    // Not null while the test holds the pipe open. A test that closes it to let the program go on
    // must set it back to null, or the destructor would close it a second time.
    std::FILE* writer = nullptr;
    ~WaitingRun() {
        if (writer != nullptr) std::fclose(writer);
    }
};

TEST(CrashSentinelProcess, PresentWhileARunWaitsGoneAfterACleanEnd) {
    WaitingRun run;
    ASSERT_TRUE(run.child.has_value());
    run.wait_until_waiting();
    EXPECT_TRUE(sentinel_present(run.marker()));
    std::fputs(R"({"qorva_version":"0.10.0","session_id":"abc","events":[]})", run.writer);
    // The text sits in the stream's buffer until this call, which sends it and then ends the
    // input. Both must happen before the wait below, which has no time limit.
    std::fclose(run.writer);
    run.writer = nullptr;
    auto output = run.child->wait(qorva_runtime::CancelToken::never());
    ASSERT_TRUE(output.has_value());
    EXPECT_EQ(output->status.code(), 0);
    EXPECT_EQ(output->out.bytes, "trace ok: 0 events from session abc\n");
    EXPECT_FALSE(sentinel_present(run.marker()));
}

TEST(CrashSentinelProcess, LeftByKillNineAndWarnedAboutAtTheNextStart) {
    WaitingRun run;
    ASSERT_TRUE(run.child.has_value());
    run.wait_until_waiting();
    ::kill(run.child->pid(), SIGKILL);
    auto output = run.child->wait(qorva_runtime::CancelToken::never());
    ASSERT_TRUE(output.has_value());
    // Ended by the signal itself. SIGKILL cannot be caught, so no cleanup could run and the marker
    // had to stay.
    EXPECT_EQ(output->status.signal(), SIGKILL);
    EXPECT_TRUE(sentinel_present(run.marker()));

    // A short command is enough, because the check belongs to starting up. This start reports the
    // dead holder, arms the marker for itself and takes it off again at its end.
    auto next = testing::run_cli({"--config-path"});
    EXPECT_EQ(next.code, 0);
    EXPECT_EQ(next.err, "quorvel-core: warning: previous run did not shut down cleanly (crash "
                        "sentinel found at " +
                            run.marker().string() + ")\n");
    EXPECT_FALSE(sentinel_present(run.marker()));
    // One crash is reported once: the start before this one left no marker behind.
    auto quiet = testing::run_cli({"--config-path"});
    EXPECT_EQ(quiet.err, "");
}

TEST(CrashSentinelProcess, ARunBesideARunningOneInTheSameHomeIsNoCrash) {
    WaitingRun first;
    ASSERT_TRUE(first.child.has_value());
    first.wait_until_waiting();
    // Runs from start to end while the first is still blocked on its pipe, so it meets a marker
    // whose holder is alive and must not warn about it.
    auto second = testing::run_cli({"--config-path"});
    EXPECT_EQ(second.code, 0);
    EXPECT_EQ(second.err, "");
    // The second took only its own line off: the first's marker stands while it runs.
    const auto marker = qorva_base::read_file_capped(first.marker(), 4096);
    ASSERT_TRUE(marker.has_value());
    // The pattern has to match the whole content: the first run's id with its start time, and no
    // second holder line.
    EXPECT_THAT(*marker, ::testing::MatchesRegex("armed\n" + std::to_string(first.child->pid()) +
                                                 " [0-9]+\n"));

    std::fputs(R"({"qorva_version":"0.10.0","session_id":"abc","events":[]})", first.writer);
    std::fclose(first.writer);
    first.writer = nullptr;
    auto output = first.child->wait(qorva_runtime::CancelToken::never());
    ASSERT_TRUE(output.has_value());
    EXPECT_EQ(output->status.code(), 0);
    EXPECT_EQ(output->err.bytes, "");
    EXPECT_FALSE(sentinel_present(first.marker()));
}

TEST(CrashSentinelProcess, CtrlCAndSigtermOutsideATurnRemoveTheMarkerAndExitAsSignalled) {
    // The statuses follow the shell's convention of 128 plus the signal number: 128 + 2 = 130 for
    // SIGINT and 128 + 15 = 143 for SIGTERM.
    for (const auto& [signal_number, status] : {std::pair{SIGINT, 130}, std::pair{SIGTERM, 143}}) {
        SCOPED_TRACE(signal_number);
        WaitingRun run;
        ASSERT_TRUE(run.child.has_value());
        run.wait_until_waiting();
        ::kill(run.child->pid(), signal_number);
        auto output = run.child->wait(qorva_runtime::CancelToken::never());
        ASSERT_TRUE(output.has_value());
        // A normal exit with that status, not a death by signal: the program handles the signal
        // and so gets to remove its marker first.
        EXPECT_EQ(output->status.code(), status);
        EXPECT_FALSE(sentinel_present(run.marker()));
        auto next = testing::run_cli({"--config-path"});
        EXPECT_EQ(next.err, "");
    }
}

/// `mcp-serve` on `transport`, waited for until its signal handling is in place: over stdio
/// once it answered a ping, over HTTP once it announced its token.
struct ServingRun {
    std::optional<qorva_runtime::Process> child;
    // Guards `ready` and `out_lines`, which the line callback fills while the constructor waits or
    // the test reads.
    std::mutex mutex;
    std::condition_variable changed;
    bool ready = false;
    /// What the server wrote to standard output (stdio: its protocol stream).
    std::vector<std::string> out_lines;

    explicit ServingRun(const std::string& transport) {
        std::vector<std::string> args = {"mcp-serve", "--transport", transport};
        // The network transport alone needs an address. It gets an unused port, so that it does
        // not collide with another server on the machine.
        if (transport == "sse")
            args.insert(args.end(),
                        {"--bind", "127.0.0.1:" + std::to_string(qorva_testkit::unused_loopback_port())});
        auto builder = testing::cli_builder(args);
        // A token set in the caller's environment would otherwise be inherited, and readiness over
        // HTTP depends on the line in which the server announces one.
        builder.env_remove("QUORVEL_MCP_SERVE_TOKEN");
        // Shared by both transports: over stdio any line on standard output counts as ready, over
        // HTTP just the announcement on standard error. It captures `this`, so the object must
        // stay where it is; the mutex already makes it impossible to move.
        auto signal_ready = [this](std::string_view line) {
            std::lock_guard lock(mutex);
            out_lines.emplace_back(line);
            ready = true;
            changed.notify_all();
        };
        if (transport == "stdio") {
            builder.stdin_pipe().stdout_lines(signal_ready);
        } else {
            builder.stdin_null().stderr_lines([signal_ready](std::string_view line) {
                if (line.starts_with("mcp-serve: bearer token ")) signal_ready(line);
            });
        }
        auto spawned = builder.spawn();
        EXPECT_TRUE(spawned.has_value());
        // Leaves `child` empty, so a test must check it before use.
        if (!spawned) return;
        child.emplace(std::move(*spawned));
        // There is a writer only when standard input is a pipe, so the ping goes out over stdio
        // alone. Its reply is the line that marks that server as ready.
        if (auto* input = child->stdin_writer()) {
            EXPECT_TRUE(input->write("{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}\n",
                                     qorva_runtime::CancelToken::never()));
        }
        std::unique_lock lock(mutex);
        // The predicate covers a line that arrived before the wait began, whose notification would
        // otherwise be missed, as well as wakeups without a cause.
        EXPECT_TRUE(changed.wait_for(lock, std::chrono::seconds(30), [this] { return ready; }));
    }
};

TEST(CrashSentinelProcess, McpServeStoppedBySigtermOrCtrlCEndsCleanly) {
    struct Case {
        std::string transport;
        int signal;
    };
    for (const Case& c : {Case{"stdio", SIGTERM}, Case{"stdio", SIGINT}, Case{"sse", SIGTERM},
                          Case{"sse", SIGINT}}) {
        SCOPED_TRACE(c.transport + " " + strsignal(c.signal));
        // Declared before the server so that the server starts in this home and its handle is gone
        // before the home is. Each case gets a fresh one, free of markers from the case before.
        qorva_testkit::TempHome home;
        ServingRun serving(c.transport);
        ASSERT_TRUE(serving.child.has_value());
        ASSERT_TRUE(sentinel_present(home.quorvel_home() / ".dirty-death"));
        ::kill(serving.child->pid(), c.signal);
        // Standard input stays open until the child has ended: only the signal can end it.
        for (int i = 0; i < 3000 && !serving.child->has_finished(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // The loop above allows 3000 steps of 10 ms, 30 seconds. Asserted before the wait, which
        // has no limit and would hang on a server that ignored the signal.
        ASSERT_TRUE(serving.child->has_finished());
        auto output = serving.child->wait(qorva_runtime::CancelToken::never());
        ASSERT_TRUE(output.has_value());
        // A stopped server ends with 0, unlike a waiting replay run, which reports 130 or 143 for
        // the same signals.
        EXPECT_EQ(output->status.code(), 0);
        EXPECT_FALSE(sentinel_present(home.quorvel_home() / ".dirty-death"));
        if (c.transport == "stdio") {
            // The protocol stream ends with the last reply: nothing else is written to it.
            std::lock_guard lock(serving.mutex);
            // One ping was sent, so one line is expected. A farewell or log line on standard
            // output would make it two and break the protocol for a client.
            EXPECT_EQ(serving.out_lines.size(), 1U);
            for (const auto& line : serving.out_lines) EXPECT_TRUE(line.starts_with("{")) << line;
            EXPECT_TRUE(output->out.bytes.empty() ||
                        output->out.bytes.find('\x1b') == std::string::npos);
        }
        auto next = testing::run_cli({"--config-path"});
        EXPECT_EQ(next.err, "");
    }
}

/// Runs the program with QUORVEL_HOME on a full file system of its own (a private mount of a
/// small tmpfs, filled, the user's alone as a data home must be), then lists what the home holds
/// on standard error. Nothing when this machine does not let the test make such a mount.
std::optional<testing::CliRun> run_on_full_home(const qorva_testkit::TempHome& home,
                                                const std::vector<std::string>& args) {
    // The folder must exist beforehand, as it is the point the script mounts on.
    std::filesystem::create_directories(home.quorvel_home());
    // Exit code 90 is kept for a refused mount, so the caller can tell it from a failure of the
    // program. dd is meant to run out of space, hence its silenced output. The program's status is
    // saved before the listing is printed and is returned at the end.
    const std::string script =
        "mount -t tmpfs -o size=128k,mode=0700 tmpfs \"$QUORVEL_HOME\" || exit 90; "
        "dd if=/dev/zero of=\"$QUORVEL_HOME/fill\" bs=4k >/dev/null 2>&1; "
        "\"$0\" \"$@\"; status=$?; "
        "echo \"home holds: $(cd \"$QUORVEL_HOME\" && ls -A . sessions | tr '\\n' ' ')\" >&2; "
        "exit $status";
    // The mount is made in a namespace of its own, so it is not seen outside and goes away with
    // the processes. For `bash -c` the first argument after the script is `$0`, here the program,
    // and those that follow are `$@`.
    std::vector<std::string> command = {"unshare", "-m", "--propagation", "private", "bash", "-c",
                                        script, testing::cli_exe()};
    command.insert(command.end(), args.begin(), args.end());
    qorva_runtime::ProcessBuilder builder(command.front());
    builder.args(std::vector<std::string>(command.begin() + 1, command.end()));
    for (const char* name : {"API_KEY", "ANTHROPIC_API_KEY", "QUORVEL_LOG"}) builder.env_remove(name);
    builder.stdin_null().stdout_capture().stderr_capture().timeout(std::chrono::seconds(60));
    auto output = qorva_runtime::run(builder, qorva_runtime::CancelToken::never());
    // Sorts out the ways in which the set-up can fail: the command did not run, the mount was
    // refused (90), a command was not found (127), or unshare itself complained. The caller then
    // skips instead of failing.
    if (!output || output->status.code() == 90 || output->status.code() == 127 ||
        output->err.bytes.starts_with("unshare:"))
        return std::nullopt;
    // A run ended by a signal has no exit code and is given as -1.
    return testing::CliRun{output->status.code().value_or(-1), output->out.bytes, output->err.bytes};
}

TEST(CrashSentinelProcess, AFullDiskLeavesNoEmptyMarkerAndEveryErrorNamesItsFileAndCause) {
    qorva_testkit::TempHome home;
    qorva_testkit::LoopbackServer server(
        [](const qorva_testkit::Request&) { return testing::text_answer("ok"); });
    auto run = run_on_full_home(home, {"--provider", "anthropic", "--api-key", "test", "--base-url",
                                       server.url(), "--no-color", "hello"});
    if (!run) GTEST_SKIP() << "no private tmpfs mount on this machine";
    const std::string full = ": No space left on device (os error 28)";
    const auto q = home.quorvel_home();
    EXPECT_THAT(run->err, ::testing::HasSubstr("could not arm crash sentinel at " +
                                               (q / ".dirty-death").string() + full));
    // Matches the folder only, as the name of the session file is not known to the test.
    EXPECT_THAT(run->err, ::testing::HasSubstr("Failed to save session: session file " +
                                               (q / "sessions").string()));
    EXPECT_THAT(run->err, ::testing::HasSubstr(
                              "Failed to update session index: session index lock " +
                              (q / "sessions" / "index.lock").string() + full));
    // Error 5 is the general input/output error, which would hide that the disk is full.
    EXPECT_THAT(run->err, ::testing::Not(::testing::HasSubstr("os error 5")));
    // What the run could not write it did not leave behind half made.
    const auto listed = run->err.find("home holds: ");
    ASSERT_NE(listed, std::string::npos);
    // The search must start at the listing, because the warnings before it contain the names
    // .dirty-death and index.lock themselves.
    const std::string left = run->err.substr(listed);
    EXPECT_THAT(left, ::testing::Not(::testing::HasSubstr(".dirty-death")));
    EXPECT_THAT(left, ::testing::Not(::testing::HasSubstr("index.lock")));
    // The answer arrived but could not be saved, and the exit code has to show that.
    EXPECT_NE(run->code, 0);
}

TEST(CrashSentinelProcess, ADirectoryAtTheMarkerIsWarnedTwiceAndTheRunGoesOn) {
    qorva_testkit::TempHome home;
    const auto marker = home.quorvel_home() / ".dirty-death";
    std::filesystem::create_directories(marker);
    auto run = testing::run_cli({"--config-path"});
    EXPECT_EQ(run.code, 0);
    EXPECT_EQ(run.out, (home.quorvel_home() / "config.toml").string() + "\n");
    // Compared as a whole, which also fixes the order: the check for an old marker comes first and
    // finds the directory, then arming fails on it. Neither warning stops the command, whose
    // output and exit code are those of a normal run.
    EXPECT_EQ(run.err,
              "quorvel-core: warning: previous run did not shut down cleanly (crash sentinel "
              "found at " + marker.string() + ")\n"
              "quorvel-core: warning: could not arm crash sentinel at " + marker.string() +
                  ": Is a directory (os error 21)\n");
}

} // namespace
} // namespace qorva_cli
