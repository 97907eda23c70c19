#pragma once
// The file read cache: for each file the model read or wrote through `Read`, `Write` and `Edit`,
// the window of lines last returned, the text returned and the file's modification time then.
//
//     auto cache = qorva_tools::FileCache::from_config(config.file_cache);   // null: disabled
//     qorva_tools::record_written_file(cache, path, content);               // after a write
//     auto hit = cache->with_entries([&](qorva_tools::FileCacheEntries& entries) {
//         const auto* entry = entries.get(path);                             // most recent now
//         return entry != nullptr && entry->mtime_ms == now_ms;
//     });                                                                   // nullopt: broken
//
// `Read` answers a repeated request for an unchanged window with a notice, `Edit` refuses a file
// that was never read or changed on disk since, and both writers record what they wrote so that
// reading it back is answered with the notice too.
//
// One cache serves one engine; its entries sit behind one exclusive lock, taken for one lookup,
// one insertion or one check at a time and never across a file read or write. When a holder
// fails inside (an exception unwinds through the lock), the lock is broken for good and every
// user treats the cache as absent.

#include <qorva_runtime/poison.hpp>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

namespace qorva_config {
struct FileCacheConfig;
} // namespace qorva_config

namespace qorva_tools {

/// What the file's metadata says of its content (links followed): a file whose size, identity,
/// modification or change time (to the nanosecond) differs has changed.
struct FileStamp {
    std::uint64_t size = 0;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t mtime_sec = 0;
    std::int64_t mtime_nsec = 0;
    std::int64_t ctime_sec = 0;
    std::int64_t ctime_nsec = 0;

    friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

/// One entry of the cache.
struct CachedRead {
    /// The `offset` and `limit` of the read that made the entry; both absent for a whole-file
    /// read and for an entry recorded after a write.
    std::optional<std::uint64_t> offset;
    std::optional<std::uint64_t> limit;
    /// The numbered text that read returned; its length in bytes is the entry's weight.
    std::string content;
    /// The file's modification time then, in milliseconds since the Unix epoch.
    std::uint64_t mtime_ms = 0;
    /// Whether `content` is still in the conversation, so that a repeated read may point at it.
    /// The entry itself (the model has read the file at `mtime_ms`, which Edit and Write check)
    /// outlives this mark.
    bool in_conversation = true;
    /// The file's metadata then; an entry without one (made by hand) never matches a file.
    std::optional<FileStamp> stamp;
    /// For an entry made less than 2 s after the file's modification time (a file system whose
    /// time stamps are coarse may show a later change with the same time and size): the digest
    /// of the file's bytes then, which decides at the entry's next use (empty: they could not
    /// be hashed, and the entry counts as changed). Absent for an entry that is not racy.
    std::optional<std::string> racy_digest;

    friend bool operator==(const CachedRead&, const CachedRead&) = default;
};

/// The path every cache operation keys by: `.` components dropped, a `..` after an ordinary
/// component removing it, a `..` right after the root dropped, any other `..` kept. No file-system
/// access: "a/./b" is "a/b", "/.." is "/", "a/../b" is "b", "../a" stays "../a".
[[nodiscard]] std::filesystem::path cache_key_path(const std::filesystem::path& path);

/// The entries with their recency order (least recently used first to go), unlocked: reach them
/// through `FileCache::with_entries`.
class FileCacheEntries {
public:
    /// Room for `max_entries` entries (100 when 0) within a budget of `max_size_bytes` bytes of
    /// content.
    FileCacheEntries(std::uint64_t max_entries, std::uint64_t max_size_bytes);

    /// Inserts `entry` for `path` as the most recently used, replacing the path's entry. Before
    /// that, least recently used entries go while the budget cannot take the new weight, and one
    /// more when the entry count is full. An entry heavier than the whole budget is still kept
    /// (alone).
    void put(const std::filesystem::path& path, CachedRead entry);
    /// The entry of `path`, which becomes the most recently used; null when there is none. Valid
    /// until the next change.
    [[nodiscard]] const CachedRead* get(const std::filesystem::path& path);
    /// The entry of `path` without touching the order; null when there is none.
    [[nodiscard]] const CachedRead* peek(const std::filesystem::path& path) const;

    /// Drops every entry.
    void clear();
    /// Clears every entry's `in_conversation` mark; the entries stay.
    void forget_served();

    [[nodiscard]] std::size_t size() const { return m_order.size(); }
    [[nodiscard]] std::size_t capacity() const { return m_capacity; }
    [[nodiscard]] std::uint64_t byte_budget() const { return m_byte_budget; }
    [[nodiscard]] std::uint64_t total_bytes() const { return m_total_bytes; }
    /// The key paths, most recently used first.
    [[nodiscard]] std::vector<std::string> keys() const;

private:
    using Order = std::list<std::pair<std::string, CachedRead>>;

    void remove(Order::iterator position);

    std::size_t m_capacity;
    std::uint64_t m_byte_budget;
    std::uint64_t m_total_bytes = 0;
    Order m_order; // most recently used first
    std::unordered_map<std::string, Order::iterator> m_index;
};

/// The cache behind its lock: what `Read`, `Write` and `Edit` of one engine share through a
/// `FileStateHandle`.
class FileCache {
public:
    /// An empty cache (`FileCache::new`): capacity `max_entries` (100 when 0), byte budget
    /// `max_size_bytes`.
    FileCache(std::uint64_t max_entries, std::uint64_t max_size_bytes);

    /// The engine's cache for the `[file_cache]` section: null when `enabled` is false.
    [[nodiscard]] static std::shared_ptr<FileCache>
    from_config(const qorva_config::FileCacheConfig& config);

    /// Runs `action` with the entries under the lock and returns what it returns; nothing (and
    /// `action` not run) when the lock is broken. An exception from `action` breaks the lock
    /// and propagates.
    template <class Action>
    auto with_entries(Action&& action) -> std::optional<
        std::conditional_t<std::is_void_v<std::invoke_result_t<Action, FileCacheEntries&>>, bool,
                           std::invoke_result_t<Action, FileCacheEntries&>>>;

    /// False once the lock is broken.
    [[nodiscard]] bool is_usable() const { return !m_entries.is_poisoned(); }

private:
    mutable qorva_runtime::PoisonableMutex<FileCacheEntries> m_entries;
};

/// The file's modification time in whole milliseconds since the Unix epoch (links followed);
/// nothing when the query fails or the time lies before the epoch.
[[nodiscard]] std::optional<std::uint64_t> file_mtime_ms(const std::filesystem::path& path);

/// The file's stamp (links followed); nothing when the query fails or its modification time lies
/// before the epoch.
[[nodiscard]] std::optional<FileStamp> file_stamp(const std::filesystem::path& path);

/// The entry for what the model now knows of `path` (a read's window or a written content),
/// stamped with `stamp`, taken before the bytes were read (or after they were written). When the
/// entry is racy (made less than 2 s after the stamp's modification time, git's rule), its
/// digest: of `written` when given, else of the file's bytes as they are now.
[[nodiscard]] CachedRead make_cached_read(const std::filesystem::path& path, const FileStamp& stamp,
                                          std::optional<std::uint64_t> offset,
                                          std::optional<std::uint64_t> limit, std::string content,
                                          std::optional<std::string_view> written = std::nullopt);

/// `entry` without its text: what `file_state_since` needs, copied out of the lock.
[[nodiscard]] CachedRead stamp_of(const CachedRead& entry);

/// Whether the file at `path` still holds what `entry` was made from.
enum class FileState {
    Unchanged,
    Changed,
    Unknown, ///< its metadata cannot be had
};
/// The one comparison every user of the cache makes: the stamp first; a racy entry with an equal
/// stamp then by the digest of the file's bytes. Reads the file, so call it without the lock.
[[nodiscard]] FileState file_state_since(const CachedRead& entry,
                                         const std::filesystem::path& path);

/// `text` as `Read` shows it: split at line feeds (a carriage return right before one removed, no
/// line after a final line feed), the lines from index `offset` (0 when absent) up to but not
/// including `offset` + `limit` (the end when absent; saturating), each as its 1-based number
/// right-aligned in 6 columns, a tab and the line, joined by line feeds without a final one.
[[nodiscard]] std::string format_numbered_lines(std::string_view text,
                                                std::optional<std::uint64_t> offset,
                                                std::optional<std::uint64_t> limit);

/// After a successful write of `path` with `content`: under the lock, records `content` as if
/// the whole file had just been read (its numbered text, no window, the file's stamp now). Does
/// nothing without a cache, with a broken lock or when the time cannot be had.
void record_written_file(const std::shared_ptr<FileCache>& cache, const std::filesystem::path& path,
                         std::string_view content);

/// Forgets that the conversation holds what the cache served: for when it may no longer hold
/// those reads (cleared, compacted, rewound or replaced by another session's), so that a repeated
/// read returns the content instead of pointing at a result the model cannot see. What the model
/// has read stays known (Edit and Write still find the entries). Does nothing without a cache or
/// with a broken lock.
void forget_served_reads(const std::shared_ptr<FileCache>& cache);

// ---- inline definitions ----

template <class Action>
auto FileCache::with_entries(Action&& action) -> std::optional<
    std::conditional_t<std::is_void_v<std::invoke_result_t<Action, FileCacheEntries&>>, bool,
                       std::invoke_result_t<Action, FileCacheEntries&>>> {
    auto guard = m_entries.lock();
    if (!guard) {
        return std::nullopt;
    }
    if constexpr (std::is_void_v<std::invoke_result_t<Action, FileCacheEntries&>>) {
        std::forward<Action>(action)(**guard);
        return true;
    } else {
        return std::forward<Action>(action)(**guard);
    }
}

} // namespace qorva_tools
