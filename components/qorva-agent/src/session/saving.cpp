// Saving a session: whole or by rounds, joined with another writer of the same file.
#include <qorva_agent/session/store.hpp>
#include "store_internal.hpp"
#include <qorva_base/thread.hpp>

#include <charconv>
#include <csignal>
#include <cstdio>

#include <qorva_base/descriptor_reserve.hpp>
#include <qorva_base/fs.hpp>
#include <qorva_base/pid.hpp>
#include <qorva_base/ids.hpp>
#include <qorva_base/log.hpp>
#include <qorva_base/text.hpp>
#include <qorva_base/time.hpp>
#include <qorva_base/utf8.hpp>
#include <qorva_json/reader.hpp>
#include <qorva_json/writer.hpp>

#include <fmt/format.h>
#include <qorva_memory/paths/paths.hpp>
#include <qorva_runtime/pool.hpp>

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <system_error>
#include <ctime>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unordered_set>
#include <utility>


namespace qorva_agent::session {

using namespace detail;

// --- saving by rounds ----------------------------------------------------------------------------

namespace {

/// Whether two messages are the same turn as far as a join can tell: the same role, time and
/// number of blocks. What a writer changes in place (a cleared tool result, the producer of a
/// thinking block) leaves them the same; a replaced history does not.
bool same_turn(const qorva_types::Message& a, const qorva_types::Message& b) {
    return a.role == b.role && a.timestamp == b.timestamp && a.content.size() == b.content.size();
}

/// Whether `messages` begin with the turns of `prefix`.
bool leads_with(const std::vector<qorva_types::Message>& messages, const std::vector<qorva_types::Message>& prefix,
                std::size_t count) {
    if (messages.size() < count || prefix.size() < count) return false;
    for (std::size_t i = 0; i < count; ++i)
        if (!same_turn(messages[i], prefix[i])) return false;
    return true;
}

/// A session id of 12 lower-case hexadecimal digits, as a new session gets.
std::string new_session_id() { return qorva_base::Uuid::new_v4().to_simple_string().substr(0, 12); }

} // namespace

std::optional<SessionStore::WrittenView> SessionStore::as_written(const Session& session, const SessionOnDisk& disk) {
    const bool moved = disk.moved_from && session.id == *disk.moved_from && disk.written;
    const std::string& id = moved ? disk.written->id : session.id;
    const bool joins = !disk.joined.empty() && disk.written && id == disk.written->id;
    if (!moved && !joins) return WrittenView(session);
    Session view = session;
    if (moved) {
        view.id = disk.written->id;
        view.created_at = disk.written->created_at;
    }
    if (!joins) return WrittenView(std::move(view));
    std::vector<qorva_types::Message> messages;
    messages.reserve(session.messages.size());
    std::size_t from = 0;
    for (const auto& join : disk.joined) {
        if (join.at > session.messages.size()) return std::nullopt;
        messages.insert(messages.end(), session.messages.begin() + static_cast<std::ptrdiff_t>(from),
                        session.messages.begin() + static_cast<std::ptrdiff_t>(join.at));
        messages.insert(messages.end(), join.turns.begin(), join.turns.end());
        from = join.at;
    }
    const std::size_t joined_end = messages.size();
    messages.insert(messages.end(), session.messages.begin() + static_cast<std::ptrdiff_t>(from),
                    session.messages.end());
    // The history before the last joined turns must be the one they were joined to.
    if (!leads_with(messages, disk.written->messages, joined_end)) return std::nullopt;
    view.messages = std::move(messages);
    return WrittenView(std::move(view));
}

SessionOnDisk::FileSeen SessionStore::file_seen(const Session& session) const {
    const fs::path path = session_path(session);
    SessionOnDisk::FileSeen seen;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return seen;
    seen.exists = true;
    seen.device = static_cast<std::uint64_t>(st.st_dev);
    seen.inode = static_cast<std::uint64_t>(st.st_ino);
    seen.bytes = static_cast<std::uint64_t>(st.st_size);
    seen.updated_at = updated_at_near_start(path);
    return seen;
}

bool SessionStore::changed_on_disk(const Session& view, const SessionOnDisk& disk) const {
    // Nothing seen yet (a new session's first write), or another session: nothing to check.
    if (!disk.seen || !disk.written || disk.written->id != view.id || disk.directory != m_directory) return false;
    const auto now = file_seen(view);
    // A file that went (pruned, set aside) is written again: nothing of another writer is lost.
    if (!now.exists) return false;
    return now != *disk.seen;
}

std::optional<Session> SessionStore::join_with_disk(const Session& view, SessionOnDisk& disk) const {
    // The file alone: the lines of the log are this writer's own (the user's words of the turn
    // being saved, its rounds), which `view` holds already.
    auto text = read_if_exists(session_path(view), kMaxSessionFileBytes);
    if (!text || !*text) return std::nullopt;
    auto current = Session::from_json(**text);
    if (!current || current->id != view.id) return std::nullopt;
    const auto& before = disk.written->messages;
    const std::size_t shared = before.size();
    // Both sides must have only added to what both last had.
    if (!leads_with(current->messages, before, shared) || !leads_with(view.messages, before, shared))
        return std::nullopt;
    Session joined = view;
    joined.messages = current->messages;
    const std::size_t theirs = current->messages.size() - shared;
    joined.messages.insert(joined.messages.end(), view.messages.begin() + static_cast<std::ptrdiff_t>(shared),
                           view.messages.end());
    if (theirs > 0) {
        // Where they stand in this writer's own session: past its messages of that moment.
        std::size_t joined_before = 0;
        for (const auto& join : disk.joined) joined_before += join.turns.size();
        disk.joined.push_back({shared - joined_before,
                               std::vector<qorva_types::Message>(current->messages.begin() + static_cast<std::ptrdiff_t>(shared),
                                                                 current->messages.end())});
        disk.notices.push_back(fmt::format(
            "session {} was saved by another run meanwhile: its {} new message{} are kept in the session, before "
            "this run's",
            view.id, theirs, theirs == 1 ? "" : "s"));
    }
    return joined;
}

SessionStore::SaveOutcome SessionStore::write_and_record(const Session& view, SessionOnDisk& disk,
                                                         qorva_base::Flush flush, Pruning pruning, Entry entry) const {
    SaveOutcome outcome;
    if (entry == Entry::Deferred) {
        outcome = {save_session(view, flush), SessionResult<void>()};
    } else {
        outcome = write_file_and_entry(view, prunes(pruning, disk), flush);
    }
    if (!outcome.file) return outcome; // the file on disk and its log are as they were
    if (entry == Entry::Deferred) {
        disk.prune_pending = disk.prune_pending || pruning == Pruning::Run;
        disk.entry_pending = true;
    } else if (outcome.index) {
        disk.entry_pending = false;
        disk.prune_pending = false;
    }
    disk.written = view;
    disk.written_revision = 0;
    disk.directory = m_directory;
    disk.base = view.updated_at;
    disk.loaded = false;
    disk.seen = file_seen(view);
    disk.file_bytes = disk.seen->bytes;
    // The log goes only once the file that holds its lines is sure to be on the disk: a power
    // loss could otherwise keep the log's removal and undo the file's rename. A log left
    // behind is harmless: its rounds follow an older file, and loading adds only the user
    // lines the file lacks; the run's end writes the file again to take it away.
    const bool removable = flush == qorva_base::Flush::Durable && outcome.index;
    if (removable) remove_wal(view);
    disk.log_pending = !removable;
    return outcome;
}

SessionResult<void> SessionStore::save_first_file(const Session& session, SessionOnDisk& disk, Pruning pruning) const {
    auto found = as_written(session, disk);
    if (!found) return save_whole(session, disk, qorva_base::Flush::Durable, pruning).file;
    auto& view = *found;
    forget_other_session(disk, view->id);
    return write_whole(std::move(view).take(), disk, qorva_base::Flush::Durable, pruning, Entry::Deferred).file;
}

SessionStore::SaveOutcome SessionStore::write_whole(Session view, SessionOnDisk& disk, qorva_base::Flush flush,
                                                    Pruning pruning, Entry entry) const {
    if (!changed_on_disk(view, disk)) return write_and_record(view, disk, flush, pruning, entry);
    if (auto joined = join_with_disk(view, disk)) return write_and_record(*joined, disk, flush, pruning, entry);
    // The two cannot be joined: this writer's turns go to a new session, and the file stays
    // the other writer's.
    return write_as_new_session(std::move(view), disk, "was changed by another run meanwhile in a way this run's "
                                                       "turns cannot be joined with",
                                flush, pruning, entry);
}

SessionStore::SaveOutcome SessionStore::write_as_new_session(Session own, SessionOnDisk& disk, std::string_view why,
                                                             qorva_base::Flush flush, Pruning pruning,
                                                             Entry entry) const {
    const std::string from = disk.moved_from.value_or(own.id);
    const std::string left = disk.written ? disk.written->id : own.id;
    // The log of the session it leaves holds this writer's own lines (the words of the turn
    // being saved): they go with it into the new session's file.
    const fs::path left_log = wal_path(m_directory, own);
    own.id = new_session_id();
    own.created_at = m_clock->now_system();
    disk.seen.reset();
    disk.joined.clear();
    disk.moved_from = from;
    disk.notices.push_back(fmt::format("session {0} {2}: this run's conversation is saved as the new session {1} "
                                       "(--resume {1}), and {0} keeps what the other run saved",
                                       left, own.id, why));
    auto outcome = write_and_record(own, disk, flush, pruning, entry);
    if (outcome.file && outcome.index && flush == qorva_base::Flush::Durable) (void)::unlink(left_log.c_str());
    return outcome;
}

void SessionStore::forget_other_session(SessionOnDisk& disk, std::string_view id) {
    if (!disk.written || disk.written->id == id) return;
    disk.seen.reset();
    disk.joined.clear();
    disk.moved_from.reset();
}

SessionStore::SaveOutcome SessionStore::save_whole(const Session& session, SessionOnDisk& disk,
                                                   qorva_base::Flush flush, Pruning pruning) const {
    auto found = as_written(session, disk);
    // This writer replaced its history (a compaction) after turns of another were joined in:
    // written over them, the file would lose them, so its own goes to a new session.
    if (!found)
        return write_as_new_session(session, disk, "holds turns of another run that this run's conversation no longer "
                                                   "leads to",
                                    flush, pruning);
    forget_other_session(disk, (*found)->id);
    return write_whole(std::move(*found).take(), disk, flush, pruning);
}

SessionStore::SaveOutcome SessionStore::save_written(SessionOnDisk& disk) const {
    if (!disk.written) return {SessionResult<void>(), SessionResult<void>()};
    // A file written ahead of its entry gets the entry with this write.
    return write_whole(*disk.written, disk, qorva_base::Flush::Durable, Pruning::Skip);
}

SessionStore::SaveOutcome SessionStore::save_round(const Session& session, SessionOnDisk& disk,
                                                   qorva_base::Flush flush, const CopyRevision* copy) const {
    // Whatever this save does to `written`, it is the copy's revision only where said below.
    const std::uint64_t written_revision = std::exchange(disk.written_revision, 0);
    auto found = as_written(session, disk);
    if (!found) return save_whole(session, disk);
    auto& view = *found;
    // Another session in the same records: the one before keeps its messages in its file.
    if (disk.written && disk.written->id != view->id && disk.log_pending && disk.directory == m_directory)
        (void)save_written(disk);
    forget_other_session(disk, view->id);
    if (!disk.written || disk.directory != m_directory || disk.loaded || disk.written->id != view->id)
        return write_whole(std::move(view).take(), disk, qorva_base::Flush::Durable, Pruning::Skip);
    // A round line follows the file it was made against: another one there is read first.
    if (changed_on_disk(*view, disk)) return write_whole(std::move(view).take(), disk, qorva_base::Flush::Durable, Pruning::Skip);
    // The copy's revision before this one is what the disk holds: only the messages the copy
    // replaced since can differ from it. The session as its file holds it must be the copy
    // itself (no joined turns, no moved id), and nothing cut from it.
    const bool known = copy != nullptr && copy->base != 0 && copy->base == written_revision && &*view == &session &&
                       copy->base_size == disk.written->messages.size();
    auto change = round_change(*view, *disk.written, disk.base, known ? &copy->replaced : nullptr);
    if (!change) return write_whole(std::move(view).take(), disk, qorva_base::Flush::Durable, Pruning::Skip);
    std::string line = qorva_json::write(*change);
    line += '\n';
    // The log stays within the file's size (and its reader's cap): past that, the file is
    // written whole and the log goes, so a round costs about what it added.
    const std::uint64_t limit = std::min<std::uint64_t>(disk.file_bytes, kMaxWalFileBytes);
    if (auto made = ensure_directory(); !made) return {made, {}};
    auto appended = append_log_line(wal_path(m_directory, *view), line, limit);
    if (!appended) return {std::unexpected(appended.error().with_context("write-ahead log " +
                                                                         wal_path(m_directory, *view).string())),
                           {}};
    if (*appended == Appended::OverLimit) return write_whole(std::move(view).take(), disk, qorva_base::Flush::Durable, Pruning::Skip);
    const bool applied = apply_round(*disk.written, std::move(*change));
    disk.log_pending = true;
    if (applied && copy != nullptr && &*view == &session) disk.written_revision = copy->revision;
    auto indexed = commit_entry(meta_of(*view), prunes(Pruning::Skip, disk), flush);
    if (indexed) {
        release_claim(view->id);
        disk.entry_pending = false;
        disk.prune_pending = false;
    }
    return {SessionResult<void>(), std::move(indexed)};
}

} // namespace qorva_agent::session
