#pragma once
// The lock of a session directory's index (index.lock), which every writer of index.json holds
// for the read, change and write of it.
//
//     auto lock = qorva_agent::session::acquire_index_lock(dir / "index.lock");   // expected
//     ... read, change and write index.json ...
//     lock->release();                               // or when the guard goes
//
// Writers of the index serialise on index.lock, which they hold only for the read, change and
// write of index.json: the session files are on the disk before a writer takes it. Exclusive
// creation, polled every 10 ms; a lock whose modification time lies more than 30 s before the
// wall clock, or whose process is gone, is abandoned and broken. So the wait is bounded by that
// age (31 s of the monotonic clock): many runs at once on a busy machine all get through, and
// only a lock that cannot be broken runs into the deadline. A writer that has waited 3 s says
// once what it waits for (set_index_lock_wait_notice). Writers of one process (the sessions of a server) queue for the file in the process
// first, within the same deadline, so that only one of them polls and the next takes the file
// as soon as it is free. Entries that the sessions of one process save while another of them
// writes the index wait for it and then go into the index together, in one write.

#include <qorva_agent/session/session.hpp>

#include <qorva_base/clock.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>

namespace qorva_agent::session {

/// The index lock, held while the guard lives; releasing deletes `index.lock` (a failure to
/// delete is ignored).
class IndexLock {
public:
    IndexLock(IndexLock&& other) noexcept;
    IndexLock& operator=(IndexLock&& other) noexcept;
    IndexLock(const IndexLock&) = delete;
    IndexLock& operator=(const IndexLock&) = delete;
    ~IndexLock();

    /// Releases now (no effect when already released).
    void release();

private:
    friend SessionResult<IndexLock> acquire_index_lock(const std::filesystem::path&,
                                                       const qorva_base::Clock&);
    struct Queue;
    IndexLock(std::filesystem::path path, std::shared_ptr<Queue> queue);
    std::filesystem::path m_path;
    std::shared_ptr<Queue> m_queue; ///< this process's turn at the file, while held
};

/// When a lock counts as abandoned, how long a writer waits for it (past that age, so that an
/// abandoned lock is always broken first), how often it looks, and when it says it waits.
inline constexpr std::chrono::seconds kIndexLockStaleAfter{30};
inline constexpr std::chrono::seconds kIndexLockDeadline = kIndexLockStaleAfter + std::chrono::seconds(1);
inline constexpr std::chrono::milliseconds kIndexLockPoll{10};
inline constexpr std::chrono::seconds kIndexLockNoticeAfter{3};
/// An empty lock file is a holder's that died before writing its id once it is this old.
inline constexpr std::chrono::seconds kEmptyIndexLockAbandonedAfter{1};

/// Where the line of a writer that waits for the index lock goes: standard error unless a front
/// end that owns the terminal sends it elsewhere (its log). Empty: standard error again.
void set_index_lock_wait_notice(std::function<void(std::string_view)> notice);

/// Takes the lock file `lock_path` (see the top of this file). Fails with LockTimeout, or with
/// the I/O error of a creation that failed for another reason than the file's existence.
[[nodiscard]] SessionResult<IndexLock>
acquire_index_lock(const std::filesystem::path& lock_path,
                   const qorva_base::Clock& clock = qorva_base::system_clock());

} // namespace qorva_agent::session
