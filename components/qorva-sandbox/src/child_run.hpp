#pragma once
// Runs a prepared child under a caller's bounds and an optional limit of the backend's own, and
// says which of them ended it.

#include <qorva_runtime/process.hpp>
#include <qorva_sandbox/sandbox.hpp>

#include <chrono>
#include <expected>
#include <optional>

namespace qorva_sandbox::detail {

struct ChildRun {
    qorva_runtime::Output output;
    /// The backend's own limit ended the run (the group was killed).
    bool own_timeout = false;
};

/// Spawns `builder` (its stdout and stderr set up here: captured up to `max_captured_bytes`,
/// head and rolling tail, and handed line by line to `observer` when it is set) and waits for
/// it. A cancelled token or a passed deadline in `bounds` kills the group and gives `Abandoned`
/// holding what the child had printed (`SandboxError::printed`); passing `own_limit`
/// first kills it and sets `own_timeout`. A child that cannot be started gives `ChildFailed`
/// with the launcher's text.
[[nodiscard]] std::expected<ChildRun, SandboxError>
run_child(qorva_runtime::ProcessBuilder& builder, const RunBounds& bounds,
          std::optional<std::chrono::milliseconds> own_limit, const OutputObserver& observer);

} // namespace qorva_sandbox::detail
