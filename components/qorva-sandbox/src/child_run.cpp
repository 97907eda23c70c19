/*
 * Reduces the caller's deadline and the backend's own limit to one timeout, runs the child, then
 * sorts the result by why it stopped. The launcher's stop reason says that time ran out but not
 * whose time it was, so `limit_is_own` carries that choice across the run. The backend's own
 * timeout returns as a value, the caller's deadline or cancellation as an error.
 */
#include "child_run.hpp"

#include <algorithm>

namespace qorva_sandbox::detail {

std::expected<ChildRun, SandboxError> run_child(qorva_runtime::ProcessBuilder& builder,
                                                const RunBounds& bounds,
                                                std::optional<std::chrono::milliseconds> own_limit,
                                                const OutputObserver& observer) {
    using std::chrono::milliseconds;
    const SandboxError abandoned(SandboxError::Kind::Abandoned);
    // Nothing has been spawned yet, so this exit and the deadline one below carry no output.
    if (bounds.cancel.is_cancelled()) return std::unexpected(abandoned);

    std::optional<milliseconds> caller_left;
    if (bounds.deadline) {
        const auto left = *bounds.deadline - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero()) return std::unexpected(abandoned);
        // Rounding up turns 0.3 ms left into 1 ms; truncating would give a zero timeout.
        caller_left = std::chrono::ceil<milliseconds>(left);
    }
    // The earlier limit is the one the launcher enforces; remember whose it is.
    bool limit_is_own = false;
    // A tie goes to the caller: 500 ms on both sides ends as abandoned, not as an own timeout.
    if (own_limit && (!caller_left || *own_limit < *caller_left)) {
        builder.timeout(std::max(*own_limit, milliseconds(0)));
        limit_is_own = true;
    } else if (caller_left) {
        builder.timeout(*caller_left);
    }

    if (observer) {
        // `builder` outlives this call but its callbacks hold `observer` by reference, so they
        // must not fire after the return.
        builder.stdout_lines(
            [&observer](std::string_view line) { observer(OutputStream::Stdout, line); },
            max_captured_bytes);
        builder.stderr_lines(
            [&observer](std::string_view line) { observer(OutputStream::Stderr, line); },
            max_captured_bytes);
    } else {
        builder.stdout_capture(max_captured_bytes);
        builder.stderr_capture(max_captured_bytes);
    }
    // A command's last lines usually say how it ended: past the cap they are what is kept.
    builder.capture_keeps(qorva_runtime::CaptureKeep::HeadAndTail);

    auto output = qorva_runtime::run(builder, bounds.cancel);
    if (!output) return std::unexpected(SandboxError::child_failed(output.error().display()));
    // A run stopped from outside hands back what it had printed by then.
    const auto stopped = [&output] {
        // The moves below empty `output`, so call this once and return straight away.
        const std::uint64_t dropped = output->out.dropped_chars + output->err.dropped_chars;
        return SandboxError::abandoned(SandboxOutput{std::move(output->out.bytes),
                                                     std::move(output->err.bytes), 0,
                                                     SandboxKind::Unsandboxed, {}, dropped});
    };
    switch (output->reason) {
    case qorva_runtime::StopReason::Exited:
        break;
    case qorva_runtime::StopReason::TimedOut:
        if (limit_is_own) return ChildRun{std::move(*output), true};
        return std::unexpected(stopped());
    case qorva_runtime::StopReason::Cancelled:
    case qorva_runtime::StopReason::Killed:
        return std::unexpected(stopped());
    }
    // Only `Exited` gets here; the exit status is left for the caller to judge.
    return ChildRun{std::move(*output), false};
}

} // namespace qorva_sandbox::detail
