#pragma once
// The sandbox step: the first program bwrap starts in every run, once the run's mounts are made.
// It is this program's own binary, bound at a fixed place of the sandbox (so it starts however
// the binary's path is hidden, masked or replaced), and it holds the command to the Unix sockets
// of socket_rule.hpp before the command starts:
//
//     /dev/quorvel-core/sandbox-step --sandbox-step landlock 4 -- /bin/sh -c 'make'
//
// - `landlock`: restricts itself with `unix_socket_ruleset` and runs the command in its place;
// - `seccomp`: installs the Unix-socket filter with a listener, runs the command as its child,
//   refuses each call the filter hands over, counts them and ends as the command ended.
// Either way it reports on its descriptor (a file the backend reads after the run, closed to the
// command) and never starts the command unrestricted: when it cannot restrict, it reports why
// and ends with `sandbox_step_failed_exit`. The command keeps descriptors 0, 1 and 2 only.
//
// The step runs before `main`, from a constructor of this file, in every program that links the
// sandbox's backends (the program itself and the test programs alike).

#include <cstdint>
#include <optional>
#include <qorva_sandbox/socket_rule.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace qorva_sandbox {

/// The first argument that makes this program the step.
inline constexpr std::string_view sandbox_step_flag = "--sandbox-step";
/// Where the program's binary is inside every sandbox: bwrap's own /dev, which no bind covers.
inline constexpr std::string_view sandbox_step_path = "/dev/quorvel-core/sandbox-step";
/// The step's exit code when it could not restrict itself (the command never started).
inline constexpr int sandbox_step_failed_exit = 125;

/// The step's command line: the step, its rule and report descriptor, then `argv`.
[[nodiscard]] std::vector<std::string> sandbox_step_argv(SocketRule rule, int report_fd,
                                                         const std::vector<std::string>& argv);

/// What a run's step reported.
struct StepReport {
    /// The rule it restricted the command with; nothing when it reported nothing (bwrap failed
    /// before it, or it never ran).
    std::optional<SocketRule> restricted;
    /// Why it could not restrict, when it could not.
    std::optional<std::string> failure;
    /// Calls refused under `NoUnixSockets`.
    std::uint64_t refusals = 0;

    friend bool operator==(const StepReport&, const StepReport&) = default;
};

/// Reads the step's report (its lines "restricted landlock", "restricted seccomp",
/// "failed <why>", "refused <n>"); unknown lines are skipped.
[[nodiscard]] StepReport read_step_report(std::string_view text);

/// Runs the step for `argv` when its first argument is `sandbox_step_flag`, and never returns
/// then; returns at once otherwise. The constructor of step.cpp calls it.
void run_sandbox_step_if_asked(int argc, char** argv);

} // namespace qorva_sandbox
