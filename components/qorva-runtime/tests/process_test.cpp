/*
 * Starts real programs through ProcessBuilder and checks what comes back: stop reason, exit
 * status, captured or streamed output, and whether the whole process group is gone. The usual path
 * is build, spawn, then wait with a cancel token, or `run` for all of it in one call. Tests that
 * act on a running child wait for something it printed, not for a fixed delay. The test binary
 * doubles as its own helper program when an environment variable is set, and the fixture makes the
 * process adopt orphans so that it can reap them and see how they ended.
 */
#include "test_support.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <qorva_runtime/process.hpp>
#include <signal.h>
#include <string>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace qorva_runtime {
namespace {
namespace process_test {

using namespace std::chrono_literals;
using testing::Event;
using testing::kSafetyBound;

// When the test binary is started with this variable it acts as a helper instead: it starts
// `sleep`, prints its pid and dies at once without cleaning up, so that only the death signal
// can end the sleeper.
constexpr const char* kHelperVariable = "QORVA_RUNTIME_TEST_HELPER";

// Returns 0 in an ordinary test run, also when the variable holds some other text. In helper mode
// it does not return: it exits with 0 after printing the pid, or with 2 if the sleeper could not
// be started, which fails the status check in ChildDiesWithThisProgram.
int run_helper_if_asked() {
    const char* mode = std::getenv(kHelperVariable);
    if (mode == nullptr || std::string(mode) != "orphan-sleeper") return 0;
    auto child = ProcessBuilder("sleep").arg("600").stdout_null().stderr_null().spawn();
    if (!child) ::_exit(2);
    std::printf("%d\n", static_cast<int>(child->pid()));
    // _exit does not flush stdio buffers, and stdout is a pipe here, so without this the pid would
    // be lost.
    std::fflush(stdout);
    ::_exit(0);
}
// Initialised before main runs, so a helper has exited before any test can start. Only this side
// effect matters; the value is not used.
[[maybe_unused]] const int helper_mode = run_helper_if_asked();

// For waits that should end by the child's exit, its timeout or a kill, and not by a cancel.
const CancelToken kNever = CancelToken::never();

// Becoming a subreaper changes the whole test process, not one test, and stays in force after the
// suite has finished.
class ProcessTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Grandchildren orphaned by a killed shell come to this process (rather than to a
        // pid 1 that may never reap them), so that `group_is_gone` can reap them.
        ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    }

    /// True once no process of the group is left (reaping those that came to us), within the
    /// safety bound. Polled: the kernel finishes the kills on its own schedule.
    static bool group_is_gone(pid_t pgid) {
        const auto give_up = std::chrono::steady_clock::now() + kSafetyBound;
        for (;;) {
            // A killed process stays in its group as a zombie until it is reaped, and the check
            // below would keep finding it. Waiting on -pgid takes only members of this group and
            // leaves the exit statuses of other children alone.
            while (::waitpid(-pgid, nullptr, WNOHANG) > 0) {
            }
            // Signal 0 sends nothing and only asks whether the group has a member. ESRCH means it
            // has none; another error, such as EPERM, would mean that something is still there.
            if (::kill(-pgid, 0) != 0 && errno == ESRCH) return true;
            if (std::chrono::steady_clock::now() >= give_up) return false;
            std::this_thread::sleep_for(5ms);
        }
    }

    // The timeout turns a script that hangs into a TimedOut result, so the test fails instead of
    // blocking the suite.
    static std::expected<Output, ProcessError> sh(const std::string& script) {
        return run(ProcessBuilder("sh").args({"-c", script}).timeout(kSafetyBound), kNever);
    }
};

/// Collects streamed lines; read them after `wait` has returned.
struct LineLog {
    std::mutex mutex;
    std::vector<std::string> lines;
    Event ready; // set by a line "ready"

    // The callback keeps a pointer to this object, so a LineLog has to be declared before the
    // child that uses it and so outlive it.
    LineCallback callback() {
        return [this](std::string_view line) {
            {
                // The lock covers only the append and is released before the event is set. A
                // thread woken by `ready` therefore finds the line already stored and the mutex
                // free.
                std::lock_guard lock(mutex);
                lines.emplace_back(line);
            }
            if (line == "ready") ready.set();
        };
    }
};

TEST_F(ProcessTest, TimeoutKillsTheWholeGroup) {
    // The shell starts one sleep in the background and one in the foreground. Killing the shell
    // alone would leave both running, which is what the group check at the end would catch.
    auto child = ProcessBuilder("sh").args({"-c", "sleep 30 & sleep 30"}).timeout(200ms).spawn();
    ASSERT_TRUE(child) << child.error().display();
    // Noted before the wait, so that the group can still be looked up once the child is gone.
    const pid_t pgid = child->pgid();
    auto output = child->wait(kNever);
    ASSERT_TRUE(output);
    EXPECT_EQ(output->reason, StopReason::TimedOut);
    EXPECT_TRUE(output->timed_out());
    EXPECT_EQ(output->status, ExitStatus::signaled(SIGKILL));
    EXPECT_TRUE(group_is_gone(pgid));
}

TEST_F(ProcessTest, TimeoutHoldsAgainstAChildFloodingItsOutput) {
    // `yes` writes without pause, so the deadline has to be looked at between reads and not only
    // when the pipe is idle.
    auto output = run(ProcessBuilder("yes").stdout_capture(1024).timeout(200ms), kNever);
    ASSERT_TRUE(output);
    EXPECT_EQ(output->reason, StopReason::TimedOut);
    EXPECT_EQ(output->out.bytes.size(), 1024U);
    EXPECT_TRUE(output->out.truncated);
    // Reading goes on past the 1024-byte cap and the surplus is counted; if it stopped there, the
    // child would block on a full pipe.
    EXPECT_GT(output->out.total_bytes, 1024U);
}

TEST_F(ProcessTest, CancelFromAnotherThreadKillsTheWholeGroup) {
    LineLog log;
    auto child = ProcessBuilder("sh")
                     .args({"-c", "sleep 30 & echo ready; sleep 30"})
                     .stdout_lines(log.callback())
                     .spawn();
    ASSERT_TRUE(child) << child.error().display();
    const pid_t pgid = child->pgid();
    CancelToken token;
    std::jthread canceller([&] {
        // The shell prints "ready" after starting its background sleep, so the cancel meets a
        // group that already has a second member.
        if (log.ready.wait()) token.cancel();
    });
    auto output = child->wait(token);
    ASSERT_TRUE(output);
    EXPECT_EQ(output->reason, StopReason::Cancelled);
    EXPECT_EQ(output->status, ExitStatus::signaled(SIGKILL));
    // Read without the mutex, which is fine here because `wait` has returned and no more lines
    // come.
    EXPECT_EQ(log.lines, (std::vector<std::string>{"ready"}));
    EXPECT_TRUE(group_is_gone(pgid));
}

TEST_F(ProcessTest, DestroyingTheHandleKillsTheWholeGroup) {
    LineLog log;
    auto child = ProcessBuilder("sh")
                     .args({"-c", "sleep 30 & echo ready; sleep 30"})
                     .stdout_lines(log.callback())
                     .spawn();
    ASSERT_TRUE(child) << child.error().display();
    const pid_t pgid = child->pgid();
    // Without this the handle could be dropped before the background sleep exists, and the test
    // would no longer show that the kill reaches the whole group.
    ASSERT_TRUE(log.ready.wait());
    { auto dropped = std::move(*child); }
    EXPECT_TRUE(group_is_gone(pgid));
}

TEST_F(ProcessTest, KillReportsKilled) {
    auto child = ProcessBuilder("sleep").arg("30").spawn();
    ASSERT_TRUE(child);
    EXPECT_FALSE(child->has_finished());
    // kill gives no result of its own; the wait after it collects the status. The reason Killed
    // sets this apart from a timeout or a cancel, which end in the same SIGKILL status.
    child->kill();
    auto output = child->wait(kNever);
    ASSERT_TRUE(output);
    EXPECT_EQ(output->reason, StopReason::Killed);
    EXPECT_EQ(output->status, ExitStatus::signaled(SIGKILL));
    EXPECT_TRUE(child->has_finished());
}

TEST_F(ProcessTest, GraceLetsTheChildHandleSigterm) {
    LineLog log;
    // A shell runs its trap only when the current foreground command has ended, hence the loop of
    // 0.05 second sleeps: one `sleep 30` could hold the trap back.
    auto child =
        ProcessBuilder("sh")
            .args({"-c",
                   "trap 'echo got-term; exit 0' TERM; echo ready; while :; do sleep 0.05; done"})
            .stdout_lines(log.callback(), 1024)
            .kill_grace(kSafetyBound)
            .spawn();
    ASSERT_TRUE(child);
    CancelToken token;
    std::jthread canceller([&] {
        if (log.ready.wait()) token.cancel();
    });
    auto output = child->wait(token);
    ASSERT_TRUE(output);
    EXPECT_EQ(output->reason, StopReason::Cancelled);
    EXPECT_EQ(output->status, ExitStatus::exited(0)); // it left by itself on SIGTERM
    // The second argument of stdout_lines sets how much is captured as well as streamed. Both
    // lines, 15 bytes in all, fit in the 1024 given above.
    EXPECT_EQ(output->out.bytes, "ready\ngot-term\n");
}

TEST_F(ProcessTest, BoundedLinesAndTheEndOfOutput) {
    std::vector<std::string> lines;
    std::atomic<bool> ended{false};
    std::atomic<std::size_t> lines_at_end{0};
    auto child = ProcessBuilder("sh")
                     .args({"-c", "printf 'abc\\nabcdefghij'"})
                     .stdout_lines([&](std::string_view line) { lines.emplace_back(line); }, 4,
                                   [&] {
                                       // Taken inside the end callback, so it shows how many lines
                                       // had been delivered by then: 4 if the unended "ij" was
                                       // handed over first.
                                       lines_at_end = lines.size();
                                       ended = true;
                                   })
                     .spawn();
    ASSERT_TRUE(child);
    auto output = child->wait(kNever);
    ASSERT_TRUE(output);
    EXPECT_TRUE(ended.load());
    // An unended line beyond the bound comes in pieces of the bound; the rest at the end.
    EXPECT_EQ(lines, (std::vector<std::string>{"abc", "abcd", "efgh", "ij"}));
    EXPECT_EQ(lines_at_end.load(), lines.size()); // the end comes after the last line
}

TEST_F(ProcessTest, CappedProtocolLinesKeepTheirBytesAndStopAtAnOverLengthLine) {
    struct Case {
        std::string output;
        std::vector<std::string> lines;
    };
    // Cap 6, the newline counted: a line of exactly the cap with its newline passes; six bytes
    // without one are the over-length line, delivered once, and nothing after it comes.
    const Case cases[] = {
        {"ab\r\n\ncd", {"ab\r\n", "\n", "cd"}},
        {"abcde\nxy\n", {"abcde\n", "xy\n"}},
        {"abcdefgh\nzz\n", {"abcdef"}},
        {"\xff\xfe\n", {"\xff\xfe\n"}}, // raw bytes, not made valid
        {"", {}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> lines;
        std::atomic<bool> ended{false};
        // Each output is passed as printf's format string, so a new case must not contain a
        // percent sign or a backslash.
        auto child = ProcessBuilder("printf")
                         .arg(c.output)
                         .stdout_capped_lines([&](std::string_view bytes) { lines.emplace_back(bytes); }, 6,
                                              [&] { ended = true; })
                         .spawn();
        ASSERT_TRUE(child);
        auto output = child->wait(kNever);
        ASSERT_TRUE(output);
        EXPECT_TRUE(ended.load());
        EXPECT_EQ(lines, c.lines) << c.output;
        EXPECT_EQ(output->out.bytes, ""); // nothing captured
    }
}

TEST_F(ProcessTest, CappedLinesCanSkipAnOverLengthLineAndGoOn) {
    struct Case {
        std::string output;
        std::vector<std::string> lines;
    };
    // Cap 6: an over-length line gives its head, then its last bytes with the newline, and the
    // lines after it come as usual. A stream ending inside such a line gives no tail.
    const std::string long_tail(ProcessBuilder::kOverlongTailBytes + 40, 'y');
    // In the last case the remainder after the head is kOverlongTailBytes + 40 letters plus "end"
    // and a newline, 44 bytes more than the tail limit. The substr therefore starts at 44 and
    // leaves exactly the limit. In the second case the newline is the seventh byte, so the line is
    // over-length and its tail is the newline alone.
    const Case cases[] = {
        {"abcdefgh\nzz\n", {"abcdef", "gh\n", "zz\n"}},
        {"abcdef\nok\n", {"abcdef", "\n", "ok\n"}},
        {"abcdefgh", {"abcdef"}},
        {"abcdef" + long_tail + "end\nnext\n",
         {"abcdef", (long_tail + "end\n").substr(long_tail.size() + 4 - ProcessBuilder::kOverlongTailBytes),
          "next\n"}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> lines;
        // The "%s" format makes printf write the case text as it is.
        auto child = ProcessBuilder("printf")
                         .args({"%s", c.output})
                         .stdout_capped_lines([&](std::string_view bytes) { lines.emplace_back(bytes); }, 6, [] {},
                                              ProcessBuilder::OverlongLine::SkipToNextLine)
                         .spawn();
        ASSERT_TRUE(child);
        ASSERT_TRUE(child->wait(kNever));
        EXPECT_EQ(lines, c.lines) << c.output;
    }
}

TEST_F(ProcessTest, ExitIsAnnouncedWhileAnotherProcessStillHoldsTheOutput) {
    // The leader exits at once; a process it started keeps stdout open. The exit is announced
    // before the output ends.
    Event exited;
    std::atomic<bool> ended{false};
    auto child = ProcessBuilder("sh")
                     .args({"-c", "sleep 30 & exit 3"})
                     .stdout_capped_lines([](std::string_view) {}, 64, [&] { ended = true; })
                     .on_exit([&] { exited.set(); })
                     .spawn();
    ASSERT_TRUE(child);
    ASSERT_TRUE(exited.wait());
    EXPECT_FALSE(ended.load());
    // The shell is gone, but its background sleep would hold the pipe open for up to 30 seconds;
    // the kill is meant for that one.
    child->kill();
    ASSERT_TRUE(child->wait(kNever));
}

TEST_F(ProcessTest, CappedLinesSplitAcrossReads) {
    // The line reaches the reader in many small writes; it is delivered whole.
    std::vector<std::string> lines;
    // Five writes of two bytes and a newline make 11 bytes, well under the cap of 64, so the
    // pauses between the writes are the only thing that could split the line.
    auto child = ProcessBuilder("sh")
                     .args({"-c", "for i in 1 2 3 4 5; do printf ab; sleep 0.01; done; printf '\\n'"})
                     .stdout_capped_lines([&](std::string_view bytes) { lines.emplace_back(bytes); }, 64, [] {})
                     .spawn();
    ASSERT_TRUE(child);
    ASSERT_TRUE(child->wait(kNever));
    EXPECT_EQ(lines, std::vector<std::string>{"ababababab\n"});
}

TEST_F(ProcessTest, ChunksDeliverTheRawOutputAsItArrives) {
    // NUL-separated records across several writes: every byte arrives, in order and unchanged,
    // the first before the child has finished, and nothing is captured.
    std::mutex mutex;
    std::string seen;
    std::atomic<bool> early{false};
    std::atomic<bool> ended{false};
    Event first_seen;
    // `read line` stops the child between its two outputs until the test writes to its stdin. The
    // first part is five bytes: a, NUL, b, newline and 0xff.
    auto child = ProcessBuilder("sh")
                     .args({"-c", "printf 'a\\0b\\n\\377'; read line; printf 'c\\0'"})
                     .stdin_pipe()
                     .stdout_chunks(
                         [&](std::string_view bytes) {
                             std::lock_guard lock(mutex);
                             seen.append(bytes);
                             // Counts bytes instead of callbacks, because the five bytes may
                             // arrive in more than one chunk.
                             if (seen.size() >= 5) first_seen.set();
                         },
                         [&] { ended = true; })
                     .spawn();
    ASSERT_TRUE(child);
    ASSERT_TRUE(first_seen.wait());
    // Must be sampled before "go" is written: until then the child is held in `read`, afterwards
    // it may finish at any moment.
    early = !child->has_finished();
    ASSERT_TRUE(child->stdin_writer()->write("go\n", kNever));
    auto output = child->wait(kNever);
    ASSERT_TRUE(output);
    EXPECT_TRUE(early.load());
    EXPECT_TRUE(ended.load());
    // The length is given because the text contains NULs. The literal is split after \xff because
    // the c that follows would otherwise be read as another hex digit.
    EXPECT_EQ(seen, std::string("a\0b\n\xff" "c\0", 7));
    EXPECT_EQ(output->out.bytes, "");
    EXPECT_EQ(output->out.total_bytes, 7u);
}

TEST_F(ProcessTest, StdinIsDevNullByDefault) {
    auto output = run(ProcessBuilder("cat").timeout(kSafetyBound), kNever);
    ASSERT_TRUE(output);
    EXPECT_EQ(output->reason, StopReason::Exited); // EOF at once, not the timeout
    EXPECT_EQ(output->status, ExitStatus::exited(0));
    EXPECT_EQ(output->out, Captured{});
}

// A program that takes data on a numbered descriptor (bwrap's --seccomp) reads all of it from
// the start, more than a pipe holds, on every spawn of one builder; nothing else comes along.
TEST_F(ProcessTest, DataDescriptorHoldsItsBytesForEverySpawn) {
    std::string payload(200 * 1024, 'x');
    payload += "end";
    auto builder = ProcessBuilder("sh")
                       .args({"-c", "wc -c <&5; tail -c 3 <&5; echo; ls /proc/self/fd"})
                       .descriptor_bytes(5, payload)
                       .timeout(kSafetyBound);
    // One builder is spawned twice, so the first spawn must not use up the payload: both rounds
    // expect 200 * 1024 + 3 = 204803 bytes.
    for (int round = 0; round < 2; ++round) {
        auto output = run(builder, kNever);
        ASSERT_TRUE(output);
        EXPECT_EQ(output->status, ExitStatus::exited(0)) << output->err.bytes;
        // The descriptor is a file of its own on every spawn, whole: its size, and its last bytes
        // where tail seeks them. ls sees its own folder handle (3) besides what it was given.
        EXPECT_EQ(output->out.bytes, std::to_string(payload.size()) + "\nend\n0\n1\n2\n3\n5\n") << round;
    }
    // Number 2 is the child's stderr, so data cannot be placed there. The refusal has the kind Io,
    // not Spawn.
    auto low = run(ProcessBuilder("true").descriptor_bytes(2, "x"), kNever);
    ASSERT_FALSE(low);
    EXPECT_EQ(low.error().kind(), ProcessError::Kind::Io);
}

// A copy of one of this program's descriptors beside a memory file, on neighbouring numbers: the
// child writes through the copy into the file this program keeps, and gets nothing else.
TEST_F(ProcessTest, CopiedDescriptorsReachTheChildBesideDataOnes) {
    // Close-on-exec keeps this descriptor itself out of the child, which should see the file only
    // as its number 4.
    const int report = ::memfd_create("report", MFD_CLOEXEC);
    ASSERT_GE(report, 0);
    auto builder = ProcessBuilder("sh")
                       .args({"-c", "cat <&3 >&4; echo copied >&4; ls /proc/self/fd"})
                       .descriptor_bytes(3, "data ")
                       .descriptor_copy(4, report)
                       .timeout(kSafetyBound);
    auto output = run(builder, kNever);
    ASSERT_TRUE(output);
    EXPECT_EQ(output->status, ExitStatus::exited(0)) << output->err.bytes;
    // ls's own folder handle comes after what it was given.
    EXPECT_EQ(output->out.bytes, "0\n1\n2\n3\n4\n5\n");
    // Zero-filled, and the read leaves the last byte untouched, so the text is NUL-terminated for
    // the comparison.
    char text[64] = {};
    // The copy shares its file offset with `report`, and the child's writes have moved that to the
    // end. pread from 0 reads the text regardless: "data " and "copied" with its newline are 12
    // bytes.
    EXPECT_EQ(::pread(report, text, sizeof text - 1, 0), 12);
    EXPECT_STREQ(text, "data copied\n");
    ::close(report);
}

TEST_F(ProcessTest, StdinPipeIsWritableAndClosable) {
    auto child = ProcessBuilder("cat").stdin_pipe().spawn();
    ASSERT_TRUE(child);
    ProcessStdin* input = child->stdin_writer();
    ASSERT_NE(input, nullptr);
    ASSERT_TRUE(input->write("hello\n", kNever));
    ASSERT_TRUE(input->write("world", kNever));
    // cat runs until its stdin ends, so the pipe has to be closed before the wait below can see it
    // exit.
    input->close();
    auto refused = input->write("late", kNever);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), "stdin of `cat` is closed");
    auto output = child->wait(kNever);
    ASSERT_TRUE(output);
    EXPECT_EQ(output->out.bytes, "hello\nworld");
}

TEST_F(ProcessTest, StdinBytesAreFedWhileOutputIsRead) {
    // More than any pipe buffer in both directions: feeding and reading must interleave.
    std::string data;
    // Every line is a different number, so a lost, repeated or reordered block shows up in the
    // comparison.
    for (int i = 0; data.size() < 1024 * 1024; ++i)
        data += std::to_string(i) + '\n';
    // If all input were written before any output was read, cat would block on its full stdout and
    // stop reading, and both sides would wait until the timeout. The comparison below also needs
    // the default capture cap to exceed this 1 MiB.
    auto output = run(ProcessBuilder("cat").stdin_bytes(data).timeout(kSafetyBound), kNever);
    ASSERT_TRUE(output);
    EXPECT_EQ(output->reason, StopReason::Exited);
    EXPECT_EQ(output->out.bytes, data);
}

TEST_F(ProcessTest, WriteToAChildThatStoppedReadingIsABrokenPipeNotASignal) {
    auto child = ProcessBuilder("head").args({"-c", "1"}).stdin_pipe().stdout_null().spawn();
    ASSERT_TRUE(child);
    // Larger than the pipe can hold, so the write is still under way when head has taken its byte
    // and exits.
    const std::string big(1024 * 1024, 'x');
    // By default SIGPIPE would end the whole test program here; the write has to turn it into an
    // EPIPE error.
    auto written = child->stdin_writer()->write(big, kNever);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().kind(), ProcessError::Kind::Io);
    EXPECT_EQ(written.error().os_error(), EPIPE);
    EXPECT_EQ(written.error().display(), "failed to write to stdin for `head`: Broken pipe");
    EXPECT_TRUE(child->wait(kNever));
}

TEST_F(ProcessTest, StdinWriteEndsOnCancel) {
    auto child = ProcessBuilder("sleep").arg("30").stdin_pipe().spawn();
    ASSERT_TRUE(child);
    CancelToken token;
    // The cancel may come before the write starts or while it waits on the full pipe. Both must
    // give the same error, since the write can never complete.
    std::jthread canceller([&] { token.cancel(); });
    const std::string big(1024 * 1024, 'x'); // fills the pipe: sleep never reads
    auto written = child->stdin_writer()->write(big, token);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().display(), "write to stdin of `sleep` cancelled");
}

TEST_F(ProcessTest, StdinWriteEndsAtItsDeadline) {
    auto child = ProcessBuilder("sleep").arg("30").stdin_pipe().spawn();
    ASSERT_TRUE(child);
    const std::string big(1024 * 1024, 'x'); // fills the pipe: sleep never reads
    // The deadline is a point in time, not a duration. The kind TimedOut tells it apart from a
    // cancelled write.
    auto written = child->stdin_writer()->write_until(big, std::chrono::steady_clock::now() + 50ms, kNever);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().kind(), ProcessError::Kind::TimedOut);
    EXPECT_EQ(written.error().display(), "write to stdin of `sleep` timed out");
    // A write that fits goes through before any deadline is looked at.
    auto cat = ProcessBuilder("cat").stdin_pipe().spawn();
    ASSERT_TRUE(cat);
    // The deadline has already passed by the time the write begins, but two bytes fit into the
    // empty pipe and need no waiting.
    EXPECT_TRUE(cat->stdin_writer()->write_until("x\n", std::chrono::steady_clock::now(), kNever));
}

TEST_F(ProcessTest, OutputBeyondTheCapIsCutAndReported) {
    struct Case {
        std::size_t cap;
        Captured expected;
    };
    // The fields are the kept bytes, the truncated flag, the total and the dropped characters. A
    // cap of 100 drops 1000 - 100 = 900, and a cap of exactly 1000 is not a truncation. A cap of 0
    // still counts the total and sets the flag, but reports 0 dropped.
    const Case cases[] = {
        {100, {std::string(100, 'a'), true, 1000, 900}},
        {1000, {std::string(1000, 'a'), false, 1000, 0}},
        {0, {"", true, 1000, 0}},
    };
    for (const auto& c : cases) {
        auto output = run(ProcessBuilder("sh")
                              .args({"-c", "head -c 1000 /dev/zero | tr '\\0' a; "
                                           "head -c 10 /dev/zero | tr '\\0' e >&2"})
                              .stdout_capture(c.cap)
                              .stderr_capture(4),
                          kNever);
        ASSERT_TRUE(output);
        EXPECT_EQ(output->out, c.expected) << "cap " << c.cap;
        EXPECT_EQ(output->err, (Captured{"eeee", true, 10, 6}));
    }
    // What is dropped is counted in characters: 100 two-byte characters over a cap of 51 bytes
    // keep 25 of them and the first byte of the 26th.
    auto output = run(ProcessBuilder("sh")
                          .args({"-c", "for i in $(seq 100); do printf '\\303\\251'; done"})
                          .stdout_capture(51),
                      kNever);
    ASSERT_TRUE(output);
    EXPECT_EQ(output->out.total_bytes, 200u);
    // The 26th character is cut in half but counts as kept, so 100 - 26 = 74 are dropped.
    EXPECT_EQ(output->out.dropped_chars, 74u);
}

TEST_F(ProcessTest, AHeadAndTailCaptureKeepsTheStreamsLastBytes) {
    // 3000 numbered lines past a 1000-byte cap: the first 500 bytes and the last 500, on both
    // ways of capturing, with the count of what lies between them.
    const std::string script = "seq 1 3000; echo FINAL-LINE-MARK; seq 1 400 >&2";
    std::string all_out;
    for (int i = 1; i <= 3000; ++i) all_out += std::to_string(i) + "\n";
    all_out += "FINAL-LINE-MARK\n";
    std::string all_err;
    for (int i = 1; i <= 400; ++i) all_err += std::to_string(i) + "\n";
    // Builds the expected capture independently of the code under test. An odd cap gives the extra
    // byte to the tail: a cap of 5 keeps 2 bytes in front and 3 at the end.
    const auto ends = [](const std::string& text, std::size_t cap) {
        if (text.size() <= cap) return text;
        return text.substr(0, cap / 2) + text.substr(text.size() - (cap - cap / 2));
    };
    std::vector<std::string> lines;
    // The capture must come out the same whether stdout is also streamed as lines or only
    // captured.
    for (const bool by_lines : {false, true}) {
        ProcessBuilder builder("sh");
        builder.args({"-c", script}).capture_keeps(CaptureKeep::HeadAndTail).stderr_capture(4096);
        if (by_lines)
            builder.stdout_lines([&](std::string_view line) { lines.emplace_back(line); }, 1000);
        else
            builder.stdout_capture(1000);
        auto output = run(builder, kNever);
        ASSERT_TRUE(output);
        EXPECT_EQ(output->out.bytes, ends(all_out, 1000)) << by_lines;
        EXPECT_TRUE(output->out.bytes.ends_with("2999\n3000\nFINAL-LINE-MARK\n"));
        EXPECT_TRUE(output->out.truncated);
        EXPECT_EQ(output->out.total_bytes, all_out.size());
        // The text is plain ASCII, so characters equal bytes: 13909 in total, less the 1000 kept,
        // leaves 12909.
        EXPECT_EQ(output->out.dropped_chars, all_out.size() - 1000);
        EXPECT_EQ(output->err, (Captured{all_err, false, all_err.size(), 0})); // under its cap
    }
    // Only the second round streams lines, so this is one run's worth: 3000 numbers and the mark.
    EXPECT_EQ(lines.size(), 3001U); // every line is still delivered
}

TEST_F(ProcessTest, MergedStderrSharesThePipe) {
    // With a single pipe the kernel keeps the order of the three writes. Two separate pipes could
    // not show that "err" came between the others.
    auto output = run(ProcessBuilder("sh")
                          .args({"-c", "echo out; echo err >&2; echo out2"})
                          .merge_stderr_into_stdout(),
                      kNever);
    ASSERT_TRUE(output);
    EXPECT_EQ(output->out.bytes, "out\nerr\nout2\n");
    EXPECT_EQ(output->err, Captured{});
}

TEST_F(ProcessTest, EnvironmentEditsAreSeenByTheChild) {
    ::setenv("QORVA_RUNTIME_TEST_VAR", "parent", 1);
    // `${NAME-unset}` prints the word only when the variable does not exist, so a removed variable
    // is not confused with an empty one.
    const std::string script =
        "echo \"${QORVA_RUNTIME_TEST_VAR-unset} ${QORVA_RUNTIME_TEST_NEW-unset}\"";
    struct Case {
        std::function<void(ProcessBuilder&)> edit;
        std::string expected;
    };
    // The edits take effect in the order they were made: in the last case env_clear drops both the
    // inherited variable and the earlier "early", and only "late", set after it, reaches the
    // child.
    const std::vector<Case> cases = {
        {[](ProcessBuilder&) {}, "parent unset\n"},
        {[](ProcessBuilder& b) { b.env("QORVA_RUNTIME_TEST_VAR", "child"); }, "child unset\n"},
        {[](ProcessBuilder& b) {
             b.env_remove("QORVA_RUNTIME_TEST_VAR").env("QORVA_RUNTIME_TEST_NEW", "x");
         },
         "unset x\n"},
        {[](ProcessBuilder& b) {
             b.env("QORVA_RUNTIME_TEST_NEW", "early")
                 .env_clear()
                 .env("QORVA_RUNTIME_TEST_NEW", "late");
         },
         "unset late\n"},
    };
    for (const auto& c : cases) {
        ProcessBuilder builder("/bin/sh");
        builder.args({"-c", script});
        c.edit(builder);
        auto output = run(builder, kNever);
        ASSERT_TRUE(output);
        EXPECT_EQ(output->out.bytes, c.expected);
    }
    ::unsetenv("QORVA_RUNTIME_TEST_VAR");
}

TEST_F(ProcessTest, ClearedEnvironmentHoldsOnlyWhatWasAdded) {
    auto output =
        run(ProcessBuilder("env").env_clear().env("A", "1").env("B", "2").env("A", "3"), kNever);
    ASSERT_TRUE(output) << output.error().display();
    // Setting A again replaces its value and keeps its place, so A=3 still comes before B.
    EXPECT_EQ(output->out.bytes, "A=3\nB=2\n");
}

TEST_F(ProcessTest, WorkingDirectoryIsSeenByPwd) {
    // The pid in the name keeps test programs that run at the same time out of each other's
    // folder.
    const auto dir = std::filesystem::temp_directory_path() /
                     ("qorva-runtime-cwd-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    auto output = run(ProcessBuilder("pwd").cwd(dir), kNever);
    ASSERT_TRUE(output);
    // Compared in canonical form, because the temporary directory may itself be reached through a
    // symlink.
    EXPECT_EQ(output->out.bytes, std::filesystem::canonical(dir).string() + "\n");
    std::filesystem::remove_all(dir);
}

TEST_F(ProcessTest, ExitCodesAndSignalsAreReported) {
    struct Case {
        std::string script;
        ExitStatus status;
        std::string display;
    };
    // `$$` is the shell's own pid, so in the last two cases the child signals itself. The reason
    // is still Exited: it tells whether this side stopped the child, while the status tells how it
    // ended.
    const Case cases[] = {
        {"exit 0", ExitStatus::exited(0), "exit status: 0"},
        {"exit 3", ExitStatus::exited(3), "exit status: 3"},
        {"kill -TERM $$", ExitStatus::signaled(SIGTERM), "signal: 15 (SIGTERM)"},
        {"kill -KILL $$", ExitStatus::signaled(SIGKILL), "signal: 9 (SIGKILL)"},
    };
    for (const auto& c : cases) {
        auto output = sh(c.script);
        ASSERT_TRUE(output);
        EXPECT_EQ(output->reason, StopReason::Exited);
        EXPECT_EQ(output->status, c.status) << c.script;
        EXPECT_EQ(output->status.display(), c.display);
        EXPECT_EQ(output->success(), c.status.success());
    }
}

TEST_F(ProcessTest, LinesAreStreamedValidAndWithTheLastPartialLine) {
    LineLog out_log, err_log;
    auto output = run(ProcessBuilder("sh")
                          .args({"-c", "printf 'one\\ntwo\\r\\n\\377bad\\n\\n'; "
                                       "printf 'e1\\n' >&2; printf 'last'"})
                          .stdout_lines(out_log.callback())
                          .stderr_lines(err_log.callback()),
                      kNever);
    ASSERT_TRUE(output);
    // Line ends are removed, "\r\n" included, the invalid byte 0xff becomes U+FFFD, and the empty
    // line is kept. The literal is split because "bad" consists of hex digits and would be read as
    // part of the escape.
    EXPECT_EQ(out_log.lines, (std::vector<std::string>{"one", "two",
                                                       "\xEF\xBF\xBD"
                                                       "bad",
                                                       "", "last"}));
    EXPECT_EQ(err_log.lines, (std::vector<std::string>{"e1"}));
    // The total counts raw bytes as the child wrote them, line ends included: 4 + 5 + 5 + 1 + 4 =
    // 19.
    EXPECT_EQ(output->out, (Captured{"", true, 19})); // streamed, nothing captured
}

TEST_F(ProcessTest, OverlongLineArrivesInPieces) {
    LineLog log;
    // Ten bytes past the limit and no newline at all, so a full piece comes first and the
    // remaining ten follow when the stream ends.
    const std::size_t length = ProcessBuilder::kMaxLineBytes + 10;
    auto output =
        run(ProcessBuilder("sh")
                .args({"-c", "head -c " + std::to_string(length) + " /dev/zero | tr '\\0' z"})
                .stdout_lines(log.callback()),
            kNever);
    ASSERT_TRUE(output);
    EXPECT_EQ(log.lines, (std::vector<std::string>{std::string(ProcessBuilder::kMaxLineBytes, 'z'),
                                                   std::string(10, 'z')}));
}

TEST_F(ProcessTest, SpawnFailuresAreCleanErrors) {
    const auto dir = std::filesystem::temp_directory_path() /
                     ("qorva-runtime-spawn-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const auto not_executable = dir / "script.sh";
    // The temporary stream is closed at the end of this statement, so the script is complete on
    // disk before its mode is set. Mode 0644 has no execute bit, which gives EACCES.
    std::ofstream(not_executable) << "#!/bin/sh\necho hi\n";
    ::chmod(not_executable.c_str(), 0644);

    struct Case {
        ProcessBuilder builder;
        int os_error;
        std::string display;
    };
    // A missing program and a missing working directory both give ENOENT, so only the message
    // tells them apart: it names the directory in the second case.
    const std::vector<Case> cases = {
        {ProcessBuilder("qorva-no-such-program"), ENOENT,
         "failed to spawn `qorva-no-such-program`: No such file or directory"},
        {ProcessBuilder("/nonexistent/qorva-tool"), ENOENT,
         "failed to spawn `/nonexistent/qorva-tool`: No such file or directory"},
        {ProcessBuilder(not_executable.string()), EACCES,
         "failed to spawn `" + not_executable.string() + "`: Permission denied"},
        {ProcessBuilder("true").cwd("/nonexistent-qorva-dir"), ENOENT,
         "failed to spawn `true`: cannot change to directory `/nonexistent-qorva-dir`: No such "
         "file or directory"},
        {ProcessBuilder(""), ENOENT, "failed to spawn ``: No such file or directory"},
    };
    for (const auto& c : cases) {
        auto child = c.builder.spawn();
        ASSERT_FALSE(child) << c.display;
        EXPECT_EQ(child.error().kind(), ProcessError::Kind::Spawn);
        EXPECT_EQ(child.error().os_error(), c.os_error);
        EXPECT_EQ(child.error().display(), c.display);
    }
    std::filesystem::remove_all(dir);
}

TEST_F(ProcessTest, SystemLauncherRunsTheBuilder) {
    ProcessBuilder builder("sh");
    // With `sh -c`, the arguments after the script become $0 and $1, so the script prints "first
    // second".
    builder.args({"-c", "echo $0 $1", "first", "second"});
    // command_line joins the words with spaces and adds no quotes, so it suits messages but cannot
    // be pasted back into a shell.
    EXPECT_EQ(builder.command_line(), "sh -c echo $0 $1 first second");
    auto output = system_process_launcher().run(builder, kNever);
    ASSERT_TRUE(output);
    EXPECT_EQ(output->out.bytes, "first second\n");
}

TEST_F(ProcessTest, SecondWaitIsAnError) {
    auto child = ProcessBuilder("true").spawn();
    ASSERT_TRUE(child);
    ASSERT_TRUE(child->wait(kNever));
    // The first wait has handed out the result, so a second gets an error at once instead of
    // blocking on a child that no longer exists.
    auto again = child->wait(kNever);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().display(), "`true` was already waited for");
}

TEST_F(ProcessTest, ChildDiesWithThisProgram) {
    // The helper (this binary in helper mode) starts a sleeper and dies without killing it.
    const auto self = std::filesystem::read_symlink("/proc/self/exe");
    auto output = run(ProcessBuilder(self.string()).env(kHelperVariable, "orphan-sleeper"), kNever);
    ASSERT_TRUE(output) << output.error().display();
    ASSERT_EQ(output->status, ExitStatus::exited(0)) << output->err.bytes;
    // stoi stops at the newline that follows the pid.
    const pid_t sleeper = std::stoi(output->out.bytes);

    // As the subreaper we inherit the orphaned sleeper and see how it ended.
    int status = 0;
    pid_t reaped = 0;
    const auto give_up = std::chrono::steady_clock::now() + kSafetyBound;
    // waitpid gives 0 while the sleeper lives and its pid once it has ended. If the sleeper was
    // not passed on to this process it gives -1, which ends the loop too and fails the comparison
    // with `sleeper` below.
    while ((reaped = ::waitpid(sleeper, &status, WNOHANG)) == 0 &&
           std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(5ms);
    // Still alive at the deadline, so it is killed here; otherwise a failed test would leave it
    // running for the rest of its 600 seconds.
    if (reaped == 0) ::kill(sleeper, SIGKILL);
    ASSERT_EQ(reaped, sleeper);
    EXPECT_TRUE(WIFSIGNALED(status));
    // The helper sent no signal before it exited, so a sleeper ended by SIGKILL shows that its
    // parent's death was enough.
    EXPECT_EQ(WTERMSIG(status), SIGKILL);
}

} // namespace process_test
} // namespace
} // namespace qorva_runtime
