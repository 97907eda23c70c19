#pragma once
// External-edit tracking: a recursive watch over the project root that queues changed paths,
// leaves out the agent's own writes, and turns what changed since the last turn into one short
// notice for the model.
//
//     auto watcher = qorva_agent::FileWatcher::start(root);        // inotify, own thread
//     watcher.value()->note_change(path);                           // the agent wrote `path`
//     auto notice = qorva_agent::detect_external_edits((*watcher)->drain_changes());
//
// Each changed path is kept once between two drains, with what first happened to it; past
// `kFileWatchQueueCapacity` paths only a count is kept, and the notice says its list is cut.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <qorva_agent/watch/set_once_cell.hpp>
#include <qorva_base/clock.hpp>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace qorva_agent {

/// What a notification said happened to a path.
enum class ChangeKind { Create, Modify, Remove, MovedIn, MovedOut, Metadata, Other };

/// Whether a changed path still exists when the changes are drained.
enum class PathNow { Present, Gone };

/// One changed path: what happened to it since the last drain, however many events that took.
struct ChangeEntry {
    std::filesystem::path path; // as the notification reported it (absolute under the root)
    /// When the path's last change was seen.
    qorva_base::SteadyTime time;
    /// The first thing that happened to it since the last drain: a path whose first event made
    /// it (created, or the end of a rename) and that is gone again was never a change.
    ChangeKind kind = ChangeKind::Other;
    /// When its first change was seen (the same as `time` when left unset).
    std::optional<qorva_base::SteadyTime> first_time = std::nullopt;
    /// Set by the drain: whether the path exists then.
    PathNow now = PathNow::Present;

    friend bool operator==(const ChangeEntry&, const ChangeEntry&) = default;
};

/// What changed since the last drain: each path once, in the order first seen, and how many
/// further changes were only counted (past the queue's bound, or lost by the kernel's queue).
struct ChangeBatch {
    std::vector<ChangeEntry> entries;
    std::uint64_t uncounted = 0;
    /// When tracking is partial (the session's bound or the kernel's limit on watches stopped
    /// the registration), how many folders are watched.
    std::optional<std::size_t> watched_folders;

    friend bool operator==(const ChangeBatch&, const ChangeBatch&) = default;
};

/// Creating the notification service or registering the root failed.
class FileWatcherError {
public:
    enum class Kind { Init, Watch };

    FileWatcherError(Kind kind, std::string detail) : m_kind(kind), m_detail(std::move(detail)) {}

    [[nodiscard]] Kind kind() const { return m_kind; }
    /// "inotify init failed: …" or "cannot watch <path>: …".
    [[nodiscard]] std::string display() const;

private:
    Kind m_kind;
    std::string m_detail;
};

/// The most paths kept between two drains; changes of further paths are only counted, and the
/// notice then says that its list is cut.
inline constexpr std::size_t kFileWatchQueueCapacity = 1024;

/// The most folders one watcher registers: a workspace such as the home folder or "/" is
/// watched near its root only, and says so once in the log.
inline constexpr std::size_t kMaxWatchedFolders = 16384;

/// The folders a watcher may register on a host whose `max_user_watches` is `host_limit`
/// (nothing when unknown): `kMaxWatchedFolders`, and never more than the program's share of the
/// host's limit (`qorva_base::inotify_watch_share`), so that the user's editors and build
/// watchers keep theirs.
[[nodiscard]] std::size_t watch_bound(std::optional<std::uint64_t> host_limit);

/// Watches a directory tree with inotify: one watch per directory, directories that appear later
/// are added as they appear; the program's own state directories (by name, and the folders given
/// to `start`) and the usual build, VCS, cache and dependency directories are not descended
/// into, and changes below the program's own folders are never queued, nor changes of the files
/// that the process's standard output and error write to when they are regular files (compared
/// by device and inode as they were at the start). Directory links are not followed.
/// Thread-safe.
class FileWatcher {
public:
    /// Starts watching `root` recursively (nearest folders first, at most `max_folders`) on a
    /// notification thread of its own. With
    /// `changed_since`, the files the first walk finds written after that time are queued as
    /// modified (they changed before their directory was watched). `own_folders` are the
    /// program's own folders (`own_state_folders`); one that holds `root` itself is not applied.
    [[nodiscard]] static std::expected<std::unique_ptr<FileWatcher>, FileWatcherError>
    start(const std::filesystem::path& root,
          const qorva_base::Clock& clock = qorva_base::system_clock(),
          std::optional<std::filesystem::file_time_type> changed_since = std::nullopt,
          std::span<const std::filesystem::path> own_folders = {},
          std::optional<std::size_t> max_folders = std::nullopt);

    /// Stops the notification thread and closes every watch.
    ~FileWatcher();
    FileWatcher(const FileWatcher&) = delete;
    FileWatcher& operator=(const FileWatcher&) = delete;

    /// Every changed path in the order first seen, without waiting, less the agent's own
    /// writes, each with whether it exists now; and the count of changes past the bound.
    [[nodiscard]] ChangeBatch drain_changes();

    /// Waits until at least one change is queued (true) or `timeout` passes (false). The change
    /// stays queued for the next drain.
    [[nodiscard]] bool wait_for_change(std::chrono::milliseconds timeout);

    /// Records that the agent itself wrote `path` now.
    void note_change(const std::filesystem::path& path);
    /// Records that the agent itself wrote `path` at `time`.
    void note_change_at(const std::filesystem::path& path, qorva_base::SteadyTime time);

    /// Forgets recorded writes older than 300 seconds, then answers whether the entry's path (or
    /// its canonical form) was written by the agent within 250 milliseconds of the entry's time,
    /// or the file's last modification lies within 250 milliseconds after the agent's write (so
    /// a notification handled late on a busy machine is still known for the agent's own).
    [[nodiscard]] bool is_self_write(const ChangeEntry& entry);

    /// The number of directories watched now.
    [[nodiscard]] std::size_t watch_count() const;

    struct State;

private:
    explicit FileWatcher(std::shared_ptr<State> state);
    std::shared_ptr<State> m_state;
};

/// The notice for the model about `entries`, or nothing when every entry is filtered out (VCS,
/// build and dependency directories, temporary and database companion files, repeats, paths
/// made and gone again). Paths that exist are to be re-read; those gone are named as deleted.
/// With `uncounted` changes past the list, the notice says instead that the list is cut.
[[nodiscard]] std::optional<std::string>
detect_external_edits(std::span<const ChangeEntry> entries, std::uint64_t uncounted = 0);

/// `detect_external_edits` over a drained batch.
[[nodiscard]] std::optional<std::string> detect_external_edits(const ChangeBatch& batch);

/// Records a path as changed now in the watcher behind it.
class FileChangeNotifier {
public:
    virtual ~FileChangeNotifier() = default;
    virtual void note_change(const std::filesystem::path& path) = 0;
};

/// The notifier over a shared watcher.
class WatcherChangeNotifier final : public FileChangeNotifier {
public:
    explicit WatcherChangeNotifier(std::shared_ptr<FileWatcher> watcher)
        : m_watcher(std::move(watcher)) {}
    void note_change(const std::filesystem::path& path) override { m_watcher->note_change(path); }

private:
    std::shared_ptr<FileWatcher> m_watcher;
};

using WatcherSlot = SetOnceCell<FileWatcher>;
using NotifierSlot = SetOnceCell<FileChangeNotifier>;

/// The body of the "qorva-filewatcher-init" thread: starts the watcher over `root` and offers it,
/// and a notifier over it, to the two slots; on failure logs a warning and leaves them empty.
void start_file_watcher_thread(std::string root, std::shared_ptr<WatcherSlot> watcher_slot,
                               std::shared_ptr<NotifierSlot> notifier_slot,
                               std::optional<std::filesystem::file_time_type> changed_since = std::nullopt,
                               std::vector<std::filesystem::path> own_folders = {});

/// The thread name given to `start_file_watcher_thread`'s thread.
inline constexpr std::string_view kFileWatcherInitThreadName = "qorva-filewatcher-init";

/// The moment from which a watcher started now counts a file as changed: now on the coarse clock
/// that stamps file times, so that an edit of the first moments does not look older and a file
/// written a tick before does not look newer.
[[nodiscard]] std::filesystem::file_time_type file_watch_start_time();

/// Runs `start_file_watcher_thread` on a new thread named "qorva-filewatcher-init" at idle CPU
/// and I/O priority (the notification thread it starts inherits both) and returns it (the
/// caller detaches or joins it); the error text when the thread cannot be started. Files
/// written from `since` on (by default `file_watch_start_time()` at the call) count as changed
/// even when the walk reaches them before their watch exists.
[[nodiscard]] std::expected<std::thread, std::string>
spawn_file_watcher_init(std::string root, std::shared_ptr<WatcherSlot> watcher_slot,
                        std::shared_ptr<NotifierSlot> notifier_slot,
                        std::vector<std::filesystem::path> own_folders = {},
                        std::optional<std::filesystem::file_time_type> since = std::nullopt);

} // namespace qorva_agent
