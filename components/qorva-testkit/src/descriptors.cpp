/*
 * Uses up the process's file descriptors so that tests can see how code copes when none is left.
 * The constructor lowers the soft limit and opens /dev/null until that fails; the destructor
 * closes what it holds and restores the limit.
 */
#include <qorva_testkit/descriptors.hpp>

#include <cerrno>
#include <charconv>
#include <filesystem>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace qorva_testkit {
namespace {

/// The highest descriptor number the process has open.
int highest_open() {
    int highest = 2;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().string();
        int fd = -1;
        if (std::from_chars(name.data(), name.data() + name.size(), fd).ec == std::errc() && fd > highest)
            highest = fd;
    }
    return highest;
}

} // namespace

TakenDescriptors::TakenDescriptors() {
    if (::getrlimit(RLIMIT_NOFILE, &m_saved) == 0) {
        rlimit lower = m_saved;
        // The limit is one above the highest number allowed: with 10 the highest open, room is 75
        // and numbers up to 74 can be opened. This keeps the number of opens below small even
        // under a huge or infinite limit.
        const auto room = static_cast<rlim_t>(highest_open()) + 1 + 64;
        if (lower.rlim_cur == RLIM_INFINITY || lower.rlim_cur > room) lower.rlim_cur = room;
        m_lowered = ::setrlimit(RLIMIT_NOFILE, &lower) == 0;
    }
    for (;;) {
        const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (fd < 0) break;
        m_held.push_back(fd);
    }
}

TakenDescriptors::~TakenDescriptors() {
    give_back();
    if (m_lowered) (void)::setrlimit(RLIMIT_NOFILE, &m_saved);
}

bool TakenDescriptors::all_taken() const {
    const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        ::close(fd);
        return false;
    }
    // Only EMFILE means the process limit was reached; another failure to open proves nothing.
    return errno == EMFILE;
}

void TakenDescriptors::give_back() {
    for (const int fd : m_held) ::close(fd);
    m_held.clear();
}

} // namespace qorva_testkit
