#pragma once
// The process entry: the `qorva-main` thread and the report of a run's result.
//
//     qorva_cli::RunResult result = qorva_cli::run_on_entry_thread([] { return work(); });
//     int status = qorva_cli::report_run_result(result, stderr);  // prints "Error: ..." on failure

#include <qorva_base/error.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <expected>
#include <functional>
#include <string>

namespace qorva_cli {

/// What a run ends with: the exit status it chose (0 for success; some paths choose 1 after
/// printing their own message), or a run error that the entry prints.
using RunResult = std::expected<std::uint32_t, qorva_base::Error>;

/// The stack of the `qorva-main` thread: 32 MiB.
inline constexpr std::size_t kEntryStackBytes = 33'554'432;
/// The name of the entry thread.
inline constexpr const char* kEntryThreadName = "qorva-main";

/// Whether the process ends through `exit` once the run is over (the sanitizer builds: their
/// leak and race reports come from it) instead of `_Exit`. Static destructors then run, so no
/// thread of the run may still be ending: the entry thread and the runtime's threads are
/// waited for.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kOrdinaryExit = true;
#else
inline constexpr bool kOrdinaryExit = false;
#endif

/// Runs `body` on a new thread named "qorva-main" with a stack of kEntryStackBytes and waits for
/// its result (not for the thread's end, which follows on its own, unless `kOrdinaryExit`). A thread that cannot be created gives the run error "failed to spawn qorva-cli entry
/// thread: {system error}"; an exception escaping `body` gives "qorva-cli entry thread panicked"
/// (its own message is discarded).
[[nodiscard]] RunResult run_on_entry_thread(std::function<RunResult()> body);

/// The report of a run error: "Error: {message}\n", then, when it has causes, a blank line,
/// "Caused by:" and the causes, one per line: a single cause indented by four spaces, several
/// each with its index right-aligned in five columns and ": ".
[[nodiscard]] std::string format_run_error(const qorva_base::Error& error);

/// Writes the report of an error to `err` and returns 1; returns the chosen status otherwise.
[[nodiscard]] int report_run_result(const RunResult& result, std::FILE* err);

} // namespace qorva_cli
