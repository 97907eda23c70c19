#pragma once
// The `swarm` subcommand: one job run several times at once over a git repository, each run in
// its own worktree on its own branch, the results reduced as the user chose and printed as JSON.
//
//     auto brief = qorva_cli::build_worker_spec(args);   // the brief file, or the options
//     if (auto done = qorva_cli::swarm_command(args); !done) print("error: " + done.error());
//
// It reads no configuration and uses no model. Standard output carries the JSON and nothing
// else; git's own clean-up messages follow it.

#include <qorva_base/error.hpp>
#include <qorva_cli/cli.hpp>
#include <qorva_swarm/dispatch.hpp>

#include <expected>
#include <string>
#include <string_view>

namespace qorva_cli {

/// The brief file's text as a SwarmBrief, or the TOML reader's error text (its reason reads
/// "missing field `timeout`", "invalid length 1, expected a tuple of size 2", …).
[[nodiscard]] std::expected<qorva_swarm::SwarmBrief, std::string> swarm_spec_read(std::string_view text);

/// The job: the `--brief` file when given (no other job option is looked at), else the options:
/// "either --worker-command or --brief is required", "--worker-command is empty after whitespace
/// split", "invalid --timeout '{}': {}", "failed to read --brief '{}': {}", "failed to parse
/// --brief TOML: {}". Touches no repository.
[[nodiscard]] std::expected<qorva_swarm::SwarmBrief, std::string> build_worker_spec(const SwarmArgs& args);

/// Runs the command to its end and prints the outcome on standard output. Errors: the brief's
/// text, "Swarm::new failed for {root}: {}", "swarm dispatch failed: {}", "swarm cleanup failed:
/// {}".
[[nodiscard]] std::expected<void, qorva_base::Error> swarm_command(const SwarmArgs& args);

} // namespace qorva_cli
