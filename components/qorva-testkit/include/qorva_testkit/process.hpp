#pragma once
// Runs a command to its end and captures what it printed, for tests that need a quick result
// from a real program (git, sh, a test helper binary).
//
//     auto result = qorva_testkit::run_capture({"sh", "-c", "echo hi; exit 3"});
//     ASSERT_TRUE(result.has_value()) << result.error();
//     EXPECT_EQ(result->stdout_text, "hi\n");
//     EXPECT_EQ(result->exit_code, 3);
//
//     auto pids = qorva_testkit::processes_with("marker-7f3a");   // who still runs with it
//
// Code under test starts processes through qorva-runtime; these helpers are only the tests' own
// quick tools.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qorva_testkit {

struct CaptureResult {
    int exit_code = -1; // the exit status, or -1 when a signal ended the process
    int signal = 0;     // the signal that ended it, else 0
    std::string stdout_text;
    std::string stderr_text;

    friend bool operator==(const CaptureResult&, const CaptureResult&) = default;
};

/// Runs argv[0] (looked up in PATH) with the current environment and `input` on its standard
/// input (closed after it), and waits for it. The error is a text such as
/// "cannot start nosuchprog: No such file or directory" or "empty command".
[[nodiscard]] std::expected<CaptureResult, std::string>
run_capture(const std::vector<std::string>& argv, std::string_view input = {});

/// A process of this machine and its command line (arguments separated by NUL bytes).
struct RunningProcess {
    std::string pid;
    std::string cmdline;
};

/// The machine's processes, read from /proc. A process that ends while it is read is left out
/// (reading its command line then fails with ESRCH, which a stream would throw on).
[[nodiscard]] std::vector<RunningProcess> running_processes();

/// The ids of the processes whose command line holds `marker`.
[[nodiscard]] std::vector<std::string> processes_with(std::string_view marker);

} // namespace qorva_testkit
