#pragma once
// Where the log file lives, for the logger and for the parts that must leave that folder alone
// (the external-edit watcher).
//
//     qorva_base::log_dir(env);   // "$QUORVEL_HOME/logs", else "$HOME/logs"

#include <qorva_base/env.hpp>

#include <filesystem>
#include <optional>

namespace qorva_base {

/// The folder of the log file: `logs` under QUORVEL_HOME, else under HOME (an empty value counts
/// as unset); nothing without either. Computed only; nothing is created.
[[nodiscard]] std::optional<std::filesystem::path>
log_dir(const Environment& env = process_environment());

} // namespace qorva_base
