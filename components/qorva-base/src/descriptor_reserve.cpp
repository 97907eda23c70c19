#include <qorva_base/descriptor_reserve.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <mutex>
#include <unistd.h>
#include <vector>

namespace qorva_base {
namespace {

struct Reserve {
    std::mutex mutex;
    std::vector<int> held;          ///< guarded by mutex
    std::size_t wanted = 0;         ///< guarded by mutex: how many the reserve is to hold
    std::atomic<std::size_t> short_by{0}; ///< wanted − held, read without the lock
};

Reserve& reserve() {
    static Reserve* const r = new Reserve(); // lives to the end: writers may run during exit
    return *r;
}

/// Records how many the reserve lacks, for the check made without the lock. Called with the
/// lock held.
void note_short_by(Reserve& r) {
    r.short_by.store(r.wanted - std::min(r.wanted, r.held.size()), std::memory_order_relaxed);
}

/// Opens reserved descriptors until the reserve holds what it should or none can be had.
/// Called with the lock held.
void top_up(Reserve& r) {
    while (r.held.size() < r.wanted) {
        const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (fd < 0) break;
        r.held.push_back(fd);
    }
    note_short_by(r);
}

bool out_of_descriptors(int error) { return error == EMFILE || error == ENFILE; }

template <typename Open>
int open_drawing_on_reserve(Open open) {
    Reserve& r = reserve();
    if (r.short_by.load(std::memory_order_relaxed) != 0) {
        // Descriptors freed since the reserve was drawn on go back into it first; when none is
        // free this costs one failing open.
        std::lock_guard lock(r.mutex);
        const int saved = errno;
        top_up(r);
        errno = saved;
    }
    int fd = open();
    if (fd >= 0 || !out_of_descriptors(errno)) return fd;
    std::lock_guard lock(r.mutex);
    // Another thread may take the number just freed before this one opens: each retry gives up
    // one more.
    while (fd < 0 && out_of_descriptors(errno) && !r.held.empty()) {
        ::close(r.held.back());
        r.held.pop_back();
        note_short_by(r);
        fd = open();
    }
    return fd;
}

} // namespace

void keep_descriptor_reserve(std::size_t count) {
    Reserve& r = reserve();
    std::lock_guard lock(r.mutex);
    r.wanted = std::max(r.wanted, count);
    const int saved = errno;
    top_up(r);
    errno = saved;
}

std::size_t reserved_descriptors() {
    Reserve& r = reserve();
    std::lock_guard lock(r.mutex);
    return r.held.size();
}

int open_reserved(const char* path, int flags, mode_t mode) {
    return open_drawing_on_reserve([&] { return ::open(path, flags, mode); });
}

int openat_reserved(int dir_fd, const char* path, int flags, mode_t mode) {
    return open_drawing_on_reserve([&] { return ::openat(dir_fd, path, flags, mode); });
}

} // namespace qorva_base
