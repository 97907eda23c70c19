#pragma once
// Runs a command to its end and captures what it printed, for tests that need a quick result
// from a real program (git, sh, a test helper binary).
//
//     auto result = qorva_testkit::run_capture({"sh", "-c", "echo hi; exit 3"});
//     ASSERT_TRUE(result.has_value()) << result.error();
//     EXPECT_EQ(result->stdout_text, "hi\n");
//     EXPECT_EQ(result->exit_code, 3);
//
// Code under test starts processes through qorva-runtime; this helper is only the tests' own
// quick tool.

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

} // namespace qorva_testkit
