/*
 * Reads the host's inotify watch limit from procfs and derives a quarter or a half of it, passing
 * an unknown limit on as nullopt.
 */
#include <qorva_base/watch_share.hpp>

#include <algorithm>
#include <fstream>

namespace qorva_base {

std::optional<std::uint64_t> host_inotify_watch_limit() {
    std::ifstream in("/proc/sys/fs/inotify/max_user_watches");
    std::uint64_t limit = 0;
    if (in >> limit) return limit;
    return std::nullopt;
}

std::optional<std::uint64_t> inotify_watch_share(std::optional<std::uint64_t> host_limit) {
    if (!host_limit) return std::nullopt;
    // Integer division gives 0 for limits below 4, so the share is raised to one.
    return std::max<std::uint64_t>(1, *host_limit / 4);
}

std::optional<std::uint64_t> repository_walk_watch_share(std::optional<std::uint64_t> host_limit) {
    if (!host_limit) return std::nullopt;
    return std::max<std::uint64_t>(1, *host_limit / 2);
}

} // namespace qorva_base
