#pragma once
// The `agent` subcommand: the user agent files in `~/.quorvel/agents` (list, create, show, edit,
// delete) beside the read-only built-in pack.
//
//     auto done = qorva_cli::run_agent_command(AgentCreate{.name = "rev", .inherit_from = "architect"});
//     if (!done) print("quorvel-core agent: " + done.error().display());
//
// Built-ins can be shown and inherited from, never overwritten or deleted.

#include <qorva_base/error.hpp>
#include <qorva_cli/cli.hpp>

#include <expected>
#include <string>

namespace qorva_cli {

/// Runs one `agent` command; what it prints goes to standard output. Errors carry the text the
/// command ends with.
[[nodiscard]] std::expected<void, qorva_base::Error> run_agent_command(const AgentCommand& command);

} // namespace qorva_cli
