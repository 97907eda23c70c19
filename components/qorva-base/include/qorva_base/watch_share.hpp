#pragma once
// How many inotify watches this program may take: the host's `max_user_watches` is shared by
// every program of the user (editors, build watchers), so a watcher here takes at most a
// quarter of it, whatever tree it is asked to watch.
//
//     const auto share = qorva_base::inotify_watch_share(qorva_base::host_inotify_watch_limit());
//     if (share && watches_taken >= *share) ...   // stop registering; say so once

#include <cstdint>
#include <optional>

namespace qorva_base {

/// The host's `max_user_watches` (/proc/sys/fs/inotify/max_user_watches); nothing when it
/// cannot be read.
[[nodiscard]] std::optional<std::uint64_t> host_inotify_watch_limit();

/// The watches one watcher of this program may take on a host whose limit is `host_limit`: a
/// quarter of it, at least 1; nothing (no share to keep to) when the limit is unknown.
[[nodiscard]] std::optional<std::uint64_t> inotify_watch_share(std::optional<std::uint64_t> host_limit);

/// The watches the sandbox's repository walk may take: half of the host's limit, at least 1;
/// nothing when the limit is unknown. The walk is what every sandboxed command waits on, and
/// without its watches each command stats the whole tree; the session's file watcher keeps its
/// quarter beside it, and the user's other programs the rest.
[[nodiscard]] std::optional<std::uint64_t>
repository_walk_watch_share(std::optional<std::uint64_t> host_limit);

} // namespace qorva_base
