#pragma once
// `quorvel-core workflow validate|list|run`: saved Weftline documents from the command line.
//
//     auto done = qorva_cli::workflow_command(command, cwd, spawner_factory, out, err);
//     if (!done) print("quorvel-core workflow: " + done.error().display_chain());
//
// Saved documents are the files "<name>.ron" in `.quorvel/workflows` of the nearest directory,
// from the working directory upwards, that has a `.quorvel` directory (else of the working
// directory itself). `validate` and `list` read and estimate documents with an empty starting
// state and run nothing; `run` prints the estimate line on standard error before the first
// request, then the run's outcome as pretty JSON on standard output.

#include <qorva_agent/orchestration/workflow/run.hpp>

#include <qorva_base/error.hpp>
#include <qorva_cli/cli.hpp>
#include <qorva_runtime/pool.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace qorva_cli {

/// The saved workflows directory for `cwd`.
[[nodiscard]] std::filesystem::path saved_workflows_dir(const std::filesystem::path& cwd);

/// Builds the spawner a `run` goes through (configuration, provider, an agent bus whose events
/// are printed on standard error).
using WorkflowSpawnerFactory =
    std::function<std::expected<std::shared_ptr<qorva_agent::orchestration::workflow::WorkflowSpawner>, qorva_base::Error>()>;

/// Where the command writes.
struct WorkflowStreams {
    std::function<void(std::string_view)> out;
    std::function<void(std::string_view)> err;
};

/// What the command line says of the agents' approvals: `--auto-approve` or nothing.
enum class WorkflowApprovals : std::uint8_t { AsConfigured, AutoApprove };

/// The factory of a real run: the configuration (the command line's `--auto-approve` its only
/// override), the egress guard it asks for, the configured provider chain, and a spawner wired as
/// a session's (executors, orchestration, approval state, the session's tools) with an agent bus
/// of 256 whose events the bus observer logs. A call the approval state does not let through is
/// refused, nobody being there to ask. Children run on `runtime`, which must outlive the spawner.
[[nodiscard]] WorkflowSpawnerFactory configured_workflow_spawner(qorva_runtime::Runtime& runtime,
                                                                 WorkflowApprovals approvals);

[[nodiscard]] std::expected<void, qorva_base::Error> workflow_command(const WorkflowCommand& command,
                                                                      const std::filesystem::path& cwd,
                                                                      const WorkflowSpawnerFactory& spawner_factory,
                                                                      const WorkflowStreams& streams);

} // namespace qorva_cli
