#pragma once
// The command line's memory jobs: `--skills-promote` / `--skills-archive` (a procedure's status
// change, checked against the lifecycle) and `--memory-show` (a session's episodes, the project
// tier's facts and procedures, and the user model). Each opens the tiered store for the working
// directory.
//
//     auto done = qorva_cli::change_procedure_status(id, ProcedureStatus::Active, write_out);
//     // "promoted procedure 'seq:Read→Edit' (id=…): staged → active"

#include <qorva_cli/entry.hpp>
#include <qorva_memory/records.hpp>

#include <functional>
#include <string_view>

namespace qorva_cli {

using OutputWriter = std::function<void(std::string_view)>;

/// Whether the lifecycle allows `from` → `to`.
[[nodiscard]] bool procedure_transition_allowed(qorva_memory::ProcedureStatus from,
                                                qorva_memory::ProcedureStatus to);

/// Moves the project-tier procedure `id_text` to `target` (Active: "promote", Archived:
/// "archive"). A text that is not a UUID fails before any file is opened.
[[nodiscard]] RunResult change_procedure_status(std::string_view id_text,
                                                qorva_memory::ProcedureStatus target,
                                                const OutputWriter& out);

/// Prints the session heading, the session's episodes in the session and project tiers (saying so
/// when the id names no session), the project tier's facts and procedures, and the user model.
/// An id that names no session creates no session database.
[[nodiscard]] RunResult show_memory(std::string_view session_id, const OutputWriter& out);

} // namespace qorva_cli
