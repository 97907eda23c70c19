#pragma once
// Descriptors kept aside for the program's own state files.
//
//     qorva_base::keep_descriptor_reserve();            // at start, or when a store is made
//     const int fd = qorva_base::open_reserved(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
//
// A process that runs out of descriptors in the middle of a turn (many sessions at work, a tool
// that opened many files) must still be able to write the answer it just received. The reserve
// is a few descriptors held open on /dev/null; when `open_reserved` finds no descriptor free
// (EMFILE, or ENFILE for the whole system) it closes reserved ones, one at a time, and tries
// again. The reserve fills up again at the next `open_reserved` that finds descriptors free.
// Only writes of state the program must not lose go through it: a tool the model runs, or a
// request the server accepts, never draws on it.

#include <cstddef>
#include <sys/types.h>

namespace qorva_base {

/// How many descriptors are kept aside unless a caller asks for more.
inline constexpr std::size_t kDescriptorReserve = 8;

/// Makes the reserve hold at least `count` descriptors (as many as can be opened now). Safe from
/// any thread; a second call with the same count only tops the reserve up.
void keep_descriptor_reserve(std::size_t count = kDescriptorReserve);

/// How many descriptors the reserve holds now.
[[nodiscard]] std::size_t reserved_descriptors();

/// open(2), which draws on the reserve when the process or the system has no descriptor free.
/// The result and errno are those of the last attempt.
[[nodiscard]] int open_reserved(const char* path, int flags, mode_t mode = 0);

/// openat(2) likewise.
[[nodiscard]] int openat_reserved(int dir_fd, const char* path, int flags, mode_t mode = 0);

} // namespace qorva_base
