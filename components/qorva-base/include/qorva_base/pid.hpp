#pragma once
// Whether a process id still names a running process, for the files that record their writer
// or holder by pid (locks, claims, crash markers, owner files).
//
//     const auto start = qorva_base::own_start_time();          // written beside getpid()
//     if (!qorva_base::process_still_runs(pid, start)) ...       // its id may have been reused
//
// A process id alone can name another program once its holder is gone and the id was given
// out again; its start time (clock ticks since boot, from /proc) tells the two apart.

#include <sys/types.h>

#include <cstdint>
#include <optional>

namespace qorva_base {

/// True while some process has `pid`: signal 0 reaches it, or it exists but belongs to another
/// user. Only "no such process" counts as gone. Ids that are not positive are never running.
[[nodiscard]] bool process_exists(pid_t pid);

/// What /proc says of a process: its state letter and its start time in clock ticks since boot.
struct ProcessStat {
    char state = '?';
    std::uint64_t start = 0;
};

/// The /proc record of `pid`; nothing when there is none (no such process, or no /proc).
[[nodiscard]] std::optional<ProcessStat> process_stat(pid_t pid);

/// This process's start time as process_stat gives it; 0 when unknown.
[[nodiscard]] std::uint64_t own_start_time();

/// Whether the process `pid` that started at `start` still runs: one that ended (a zombie too)
/// or whose id now names a process started at another time is gone. A `start` of 0 (unknown,
/// or a record that kept only the id) makes it `process_exists`, as does a system without
/// /proc. This process's own id with another or an unknown start time is an earlier run's.
[[nodiscard]] bool process_still_runs(pid_t pid, std::uint64_t start);

} // namespace qorva_base
