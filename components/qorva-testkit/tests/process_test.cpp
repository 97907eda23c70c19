/*
 * Runs small real child processes through run_capture and compares exit status, fatal signal,
 * stdout and stderr with exact expected values. The cases depend on sh, cat and head being on the
 * PATH. Failures to start come back as an error string rather than as a CaptureResult, so the
 * tests check for a value before they read it.
 */
#include <csignal>
#include <gtest/gtest.h>
#include <qorva_testkit/process.hpp>

namespace qorva_testkit {
namespace {

TEST(RunCapture, CapturesOutputAndStatus) {
    struct Case {
        std::vector<std::string> argv;
        std::string input;
        // In order: exit status, signal, stdout, stderr. A child killed by a signal has status -1
        // and the signal number; a normal exit has signal 0.
        CaptureResult expected;
    };
    const std::vector<Case> cases = {
        {{"sh", "-c", "echo out; echo err >&2; exit 3"}, "", {3, 0, "out\n", "err\n"}},
        {{"cat"}, "fed\nthrough stdin", {0, 0, "fed\nthrough stdin", ""}},
        {{"cat"}, "", {0, 0, "", ""}}, // stdin is /dev/null unless fed
        {{"sh", "-c", "kill -TERM $$"}, "", {-1, SIGTERM, "", ""}},
        // The child closes its input early: the rest of the input is dropped without SIGPIPE.
        {{"sh", "-c", "exec 0<&-; echo closed"}, std::string(1 << 20, 'x'), {0, 0, "closed\n", ""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.argv.back());
        auto result = run_capture(c.argv, c.input);
        ASSERT_TRUE(result.has_value()) << result.error();
        EXPECT_EQ(*result, c.expected);
    }
}

TEST(RunCapture, ReadsLargeOutputOnBothStreams) {
    // Both amounts exceed the usual 64 KiB pipe buffer, and stdout is written in full first. A
    // capture that read stderr to its end before touching stdout would deadlock with the child.
    auto result =
        run_capture({"sh", "-c", "head -c 1000000 /dev/zero; head -c 700000 /dev/zero >&2"});
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(result->stdout_text, std::string(1000000, '\0'));
    EXPECT_EQ(result->stderr_text, std::string(700000, '\0'));
}

TEST(RunCapture, ReportsWhatCannotStart) {
    EXPECT_EQ(run_capture({}), std::unexpected(std::string("empty command")));
    EXPECT_EQ(run_capture({"qorva-testkit-no-such-program"}),
              std::unexpected(std::string(
                  "cannot start qorva-testkit-no-such-program: No such file or directory")));
}

} // namespace
} // namespace qorva_testkit
