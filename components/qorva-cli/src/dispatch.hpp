#pragma once
// Running a subcommand instead of the agent.

#include <qorva_cli/cli.hpp>
#include <qorva_cli/entry.hpp>

namespace qorva_runtime {
class Runtime;
} // namespace qorva_runtime

namespace qorva_cli {

/// Runs the subcommand; a failure is reported on standard error with the subcommand's own
/// prefix and gives the status 1 (`setup` returns its error instead). `no_color` is the
/// command line's `--no-color`, for the setup wizard's full-screen UI; `auto_approve` its
/// `--auto-approve`, for the agents of `workflow run`.
[[nodiscard]] RunResult dispatch_subcommand(const Commands& command, qorva_runtime::Runtime& runtime,
                                            bool no_color = false, bool auto_approve = false);

} // namespace qorva_cli
