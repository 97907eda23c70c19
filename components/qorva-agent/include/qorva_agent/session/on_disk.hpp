#pragma once
// What the session store reports of its files (a mended index, a set-aside session), the caps
// of what it reads, and what the disk holds of a session that this process writes.
//
//     SessionOnDisk disk;                          // empty: the first save writes the file whole
//     store.save_round(session, disk);             // later rounds go to the round log

#include <qorva_agent/session/session.hpp>

#include <qorva_base/clock.hpp>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace qorva_agent::session {

/// What `SessionStore::mend_index` did with an index that could not be read.
struct IndexMend {
    /// Why the index could not be read: the error its load gave, which names the file.
    std::string cause;
    /// Where the broken index lies now, beside the new one.
    std::filesystem::path set_aside;
    /// Entries of the rebuilt index: one per session file that could be read.
    std::size_t sessions = 0;
    /// Session files that could not be read, in name order; they stay where they are, unlisted.
    std::vector<std::filesystem::path> unreadable;
};

/// Where `SessionStore::set_aside_session` put an unreadable session's files.
struct SetAside {
    std::filesystem::path file;  ///< the session file as it was named
    std::filesystem::path aside; ///< its new name beside it
    std::optional<std::filesystem::path> wal_aside; ///< where its write-ahead log went, if it had one
};

/// Byte caps of the files the store reads.
inline constexpr std::size_t kMaxSessionFileBytes = std::size_t{512} << 20;
inline constexpr std::size_t kMaxIndexFileBytes = std::size_t{64} << 20;
inline constexpr std::size_t kMaxWalFileBytes = std::size_t{256} << 20;
/// What the disk holds of one session that this process writes: the session as its file and
/// log give it (`written`), the `updated_at` of the file that the log's round lines follow, and
/// the file's size. Empty until a whole write (`save_whole`) or a load (`load_session` with a
/// record) fills it; the rounds after a load go to the log as the rounds after a whole write
/// do (its lines and theirs give the session on the next load). Touched by one save at a time.
///
/// Another program may write the session meanwhile (an older release, which knows no claim; a
/// sync tool; a restored backup): `seen` is the file as this process last read or wrote it, and
/// a save that finds another file there reads it again and keeps both sides' turns, the other's
/// as saved and then its own (`joined` remembers where they went), or, where the two cannot be
/// joined, writes its own as a new session (`moved_from`). Either way `notices` says so.
/// What a save copy (the session a save beside the run writes, brought up to date message by
/// message) changed since the copy's revision `base`: the earlier messages it replaced, by
/// index. A save of revision `revision` whose `base` is what the disk last took from the copy
/// compares only those with the disk's; `base` 0 tells nothing.
struct CopyRevision {
    std::uint64_t base = 0;
    std::uint64_t revision = 0;
    /// How many messages the copy had at `base`; it kept them all (none was cut away).
    std::size_t base_size = 0;
    std::vector<std::size_t> replaced;
};

struct SessionOnDisk {
    std::optional<Session> written;
    /// The revision of the save copy that `written` is, message for message (its last round
    /// line was made from it); 0 when not known, as after any other write.
    std::uint64_t written_revision = 0;
    /// The session directory they are in: a store of another one writes the session whole.
    std::filesystem::path directory;
    qorva_base::SystemTime base{};
    std::uint64_t file_bytes = 0;
    /// Round lines appended since the whole write: a run that ends writes the file whole again.
    bool log_pending = false;
    /// Set by a load whose session the file and its log alone do not give (a file of an older
    /// schema, rewritten; an older store's undated log beside it): the next save writes the
    /// file whole.
    bool loaded = false;
    /// The file was written without its index entry (`save_first_file`): the next save writes
    /// the entry, pruning as `prune_pending` says, in its one pass over the index.
    bool entry_pending = false;
    bool prune_pending = false;

    /// A session file as a save checks it: its identity, size and the `updated_at` its header
    /// gives; `exists` false for no file.
    struct FileSeen {
        bool exists = false;
        std::uint64_t device = 0;
        std::uint64_t inode = 0;
        std::uint64_t bytes = 0;
        std::optional<qorva_base::SystemTime> updated_at;
        friend bool operator==(const FileSeen&, const FileSeen&) = default;
    };
    /// The file as this process last read or wrote it; nothing before either.
    std::optional<FileSeen> seen;
    /// Turns another writer had saved, kept in the file: they stand before this writer's
    /// message `at` (counted in the session this writer saves), in this order.
    struct Joined {
        std::size_t at = 0;
        std::vector<qorva_types::Message> turns;
    };
    std::vector<Joined> joined;
    /// The id of the session this writer began as, once its turns went to a new session
    /// (`written` is that one): its saves of that id go to the new one.
    std::optional<std::string> moved_from;
    /// What the saves did that the user is to be told; the caller takes them.
    std::vector<std::string> notices;
};

/// A session as one load read it, with what the disk holds of it (`load_session` with a
/// record): a run that resumes it goes on from here without reading the file again.
struct LoadedSession {
    Session session;
    SessionOnDisk read;
};

} // namespace qorva_agent::session
