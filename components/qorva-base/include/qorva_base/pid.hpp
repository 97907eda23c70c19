#pragma once
// Whether a process id still names a running process, for the files that record their writer
// or holder by pid (locks, claims, crash markers, owner files).

#include <sys/types.h>

namespace qorva_base {

/// True while some process has `pid`: signal 0 reaches it, or it exists but belongs to another
/// user. Only "no such process" counts as gone. Ids that are not positive are never running.
[[nodiscard]] bool process_exists(pid_t pid);

} // namespace qorva_base
