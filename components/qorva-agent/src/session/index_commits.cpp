// Index entries committed in groups by one writer at a time, the file written beside its entry, and
// pruning.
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

// --- group commit of index entries ----------------------------------------------------------------

/// One index entry waiting to be written, and what became of it.
struct SessionStore::PendingEntry {
    SessionMeta meta;
    const SessionStore* store; ///< whose settings prune; lives while its saver waits
    bool pruning;
    bool durable;
    std::optional<FileInFlight> file; ///< the session file the entry waits for, if any
    std::optional<SessionError> left_out; ///< why the entry was kept out of the index
    std::optional<SessionResult<void>> result; ///< guarded by the group's mutex
};

/// The index writers of one directory in this process. The first that finds nobody writing
/// writes every entry waiting at that moment in one hold of the lock and one write of the index;
/// the others sleep until theirs is written. Fifty sessions of a server saving at once thus make
/// a few index writes instead of fifty one after another, each waiting for the disk.
struct SessionStore::IndexCommits {
    std::mutex mutex;
    std::condition_variable written;
    std::vector<std::shared_ptr<PendingEntry>> pending; ///< guarded by mutex
    bool writing = false;                                ///< guarded by mutex

    static std::shared_ptr<IndexCommits> of(const fs::path& lock_path) {
        static std::mutex guard;
        static std::map<fs::path, std::shared_ptr<IndexCommits>> groups; // one per directory
        std::lock_guard lock(guard);
        auto& group = groups[lock_path.lexically_normal()];
        if (!group) group = std::make_shared<IndexCommits>();
        return group;
    }
};

SessionResult<void> SessionStore::commit_entry(SessionMeta meta, bool pruning, qorva_base::Flush flush,
                                               std::optional<FileInFlight> file) const {
    auto group = IndexCommits::of(lock_path());
    auto mine = std::make_shared<PendingEntry>(PendingEntry{std::move(meta), this, pruning,
                                                            flush == qorva_base::Flush::Durable,
                                                            std::move(file), std::nullopt, std::nullopt});
    std::unique_lock lock(group->mutex);
    group->pending.push_back(mine);
    for (;;) {
        if (mine->result) return std::move(*mine->result);
        if (!group->writing) {
            group->writing = true;
            auto batch = std::exchange(group->pending, {});
            lock.unlock();
            auto outcome = write_entries(batch);
            lock.lock();
            // An index that could not be written says why; one that was written without an
            // entry says why that entry is not in it.
            for (auto& entry : batch) {
                if (outcome && entry->left_out) {
                    entry->result = std::unexpected(*entry->left_out);
                } else {
                    entry->result = outcome;
                }
            }
            group->writing = false;
            group->written.notify_all();
            continue;
        }
        group->written.wait(lock);
    }
}

namespace {

/// Whether the write of a session file that an entry waits for left a file there: its own, or,
/// when it failed, an older one of the same session.
bool file_in_place(const std::optional<SessionResult<void>>& written, const fs::path& path) {
    if (!written || written->has_value()) return true;
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

} // namespace

SessionResult<void>
SessionStore::write_entries(const std::vector<std::shared_ptr<PendingEntry>>& batch) const {
    const bool durable = std::ranges::any_of(batch, [](const auto& e) { return e->durable; });
    // The session files reach the disk before the lock is taken: a holder that waited for a
    // flush while others waited for it made the lock the bottleneck of every run at once. An
    // entry whose file failed is left out unless an older file of the session is there.
    for (const auto& entry : batch) {
        if (!entry->file || entry->left_out) continue;
        const auto& written = entry->file->wait();
        if (file_in_place(written, entry->file->path)) continue;
        entry->left_out = SessionError::io_text(
            fmt::format("left out, since its session file {} could not be written: {}",
                        entry->file->path.string(), written.error().display()));
    }
    std::vector<const SessionMeta*> metas;
    metas.reserve(batch.size());
    bool pruning = false;
    for (const auto& entry : batch) {
        if (entry->left_out) continue;
        metas.push_back(&entry->meta);
        pruning = pruning || entry->pruning;
    }
    SessionResult<void> outcome = [&]() -> SessionResult<void> {
        // Entries that the index on the disk holds as they are, with no pruning asked, change
        // nothing: a kept session saved again without news (its engine let go while it idles)
        // neither takes the lock nor writes. Seen without the lock, that is the index as it
        // stands at this moment; any later writer keeps these entries as every writer does.
        if (!pruning) {
            auto seen = read_index(index_path());
            if (!seen) return std::unexpected(seen.error());
            const auto& index = **seen;
            const bool unchanged = index.exists && index.in_written_form &&
                                   std::ranges::all_of(metas, [&index](const SessionMeta* meta) {
                                       const SessionMeta* listed = index.find(meta->id);
                                       return listed != nullptr && *listed == *meta;
                                   });
            if (unchanged) return {};
        }
        auto held = locked_index();
        if (!held) return std::unexpected(held.error());
        auto current = read_index(index_path());
        if (!current) return std::unexpected(current.error());
        // The new index from the one on the disk and the entries not left out, with what each
        // pruning store dropped from it. Unchanged entries stay shared with the index read.
        std::vector<std::pair<const SessionStore*, std::vector<SessionMeta>>> pruned;
        IndexEntries entries = (*current)->entries;
        upsert_entries(entries, metas);
        std::unordered_set<std::string> saved;
        for (const SessionMeta* meta : metas) saved.insert(meta->id);
        // Pruning by each set of settings the savers brought (the stores of one directory
        // share theirs as a rule); every session of the batch is kept.
        std::vector<const SessionStore*> pruned_by;
        for (const auto& entry : batch) {
            if (!entry->pruning || entry->left_out) continue;
            const bool same = std::ranges::any_of(pruned_by, [&](const SessionStore* other) {
                return other->m_max_sessions == entry->store->m_max_sessions &&
                       other->m_memory_dir == entry->store->m_memory_dir;
            });
            if (same) continue;
            pruned_by.push_back(entry->store);
            auto& dropped = pruned.emplace_back(entry->store, std::vector<SessionMeta>{}).second;
            entries = entry->store->prune(std::move(entries), saved, dropped);
        }
        // An index the entries leave byte for byte as it is is not written again. The rename is
        // made durable once the lock is let go, so that each holder makes the others wait for
        // one flush, not two.
        const bool same =
            (*current)->exists && (*current)->in_written_form && entries == (*current)->entries;
        if (!same) {
            const std::string bytes = index_text(entries);
            auto staged = qorva_base::stage_file(index_path(), bytes, qorva_base::kPrivateFileMode,
                                                       qorva_base::Flush::Durable, qorva_base::Reserve::Draw);
            if (!staged)
                return std::unexpected(
                    SessionError::io(staged.error()).with_context("session index " + index_path().string()));
            if (auto renamed = staged->commit(); !renamed) {
                forget_cached_index(index_path());
                return std::unexpected(
                    SessionError::io(renamed.error()).with_context("session index " + index_path().string()));
            }
        }
        // The pruned sessions' files go once no index in place names them: a crash before this
        // point leaves them listed and whole, after it unlisted.
        for (const auto& [store, dropped] : pruned) store->delete_pruned(dropped, entries);
        // The next reader of this process takes the index from here while the file keeps it.
        if (!same) remember_written_index(index_path(), std::move(entries));
        return {};
    }();
    // The session files were renamed before their entries came here: whatever became of the
    // index, one flush of the directory puts them on the disk too.
    if (durable) qorva_base::sync_directory(m_directory, qorva_base::Reserve::Draw);
    return outcome;
}

namespace {

/// A session file's write that runs once, on the first thread to ask for it.
struct OnceWrite {
    std::atomic<bool> begun{false};
    std::function<SessionResult<void>()> body;
    std::promise<SessionResult<void>> outcome;

    void run() {
        if (begun.exchange(true)) return;
        try {
            outcome.set_value(body());
        } catch (...) {
            outcome.set_exception(std::current_exception());
        }
    }
};

} // namespace

SessionStore::SaveOutcome SessionStore::write_file_and_entry(const Session& session, bool pruning,
                                                             qorva_base::Flush flush) const {
    if (auto made = ensure_directory(); !made) return {made, made};
    // The session file's content goes to the disk on a thread of its own while this one writes
    // the index's, so that the two flushes overlap (they share the file system's journal
    // commit) instead of following each other. Its rename is made durable by the flush of the
    // directory after the index's.
    const auto file_flush = flush == qorva_base::Flush::Durable ? qorva_base::Flush::ContentOnly : flush;
    FileInFlight file{.written = {}, .path = session_path(session), .take_over = {}};
    // The thread that writes the file when there is no runtime, and where it leaves the outcome;
    // joined before the call returns, so that `session` and the promise outlive it.
    std::promise<SessionResult<void>> written_promise;
    std::thread writer;
    if (m_file_runtime != nullptr) {
        // The write goes to whichever comes first: an idle pool thread, or this thread once it
        // needs the outcome. Either way this call waits for it, so `session` outlives it.
        auto write = std::make_shared<OnceWrite>();
        write->body = [this, &session, file_flush] { return save_session(session, file_flush); };
        file.written = write->outcome.get_future().share();
        file.take_over = [write] { write->run(); };
        (void)m_file_runtime->spawn_blocking([write] { write->run(); });
    } else {
        file.written = written_promise.get_future().share();
        if (auto started = qorva_base::start_thread(
                [this, &session, file_flush, &written_promise] { written_promise.set_value(save_session(session, file_flush)); }))
            writer = std::move(*started);
        else // no thread to be had (the process is short of them): the file is written here
            written_promise.set_value(save_session(session, file_flush));
    }
    auto indexed = commit_entry(meta_of(session), pruning, flush, file);
    // Listed in the index, the id needs its claim no longer.
    if (indexed) release_claim(session.id);
    auto written = file.wait();
    if (writer.joinable()) writer.join();
    return {std::move(written), std::move(indexed)};
}

SessionStore::SaveOutcome SessionStore::save_with_entry(const Session& session, qorva_base::Flush flush) const {
    return write_file_and_entry(session, false, flush);
}

SessionResult<void> SessionStore::save(const Session& session) const {
    auto saved = write_file_and_entry(session, true, qorva_base::Flush::Durable);
    if (!saved.file) return saved.file;
    return saved.index;
}

void SessionStore::delete_pruned(const std::vector<SessionMeta>& dropped,
                                 const IndexEntries& kept) const {
    for (const auto& entry : dropped) {
        if (!validate_session_id(entry.id)) continue; // never build a path from a foreign id
        (void)::unlink((m_directory / dated_name(entry.created_at, entry.id, ".json")).c_str());
        (void)::unlink((m_directory / dated_name(entry.created_at, entry.id, ".wal")).c_str());
        delete_memory_database(entry.id);
    }
    delete_orphan_memory_databases(kept);
}

IndexEntries SessionStore::prune(IndexEntries entries, const std::unordered_set<std::string>& saved,
                                 std::vector<SessionMeta>& dropped) const {
    auto drop = [&](const std::shared_ptr<const IndexEntry>& entry) {
        dropped.push_back(entry->meta);
    };
    // Exempt from both passes below: the sessions being saved, whose turns have just been
    // written, and every session a live process holds open, whose engine may be let go while
    // it idles and built again from its file. Asked last, it reads a claim only for an entry
    // that would go.
    const auto exempt = [&](const SessionMeta& entry) { return saved.contains(entry.id) || held_open(entry.id); };

    const auto now = m_clock->now_system();
    IndexEntries kept;
    kept.reserve(entries.size());
    for (auto& entry : entries) {
        const SessionMeta& meta = entry->meta;
        const auto age = now - meta.created_at; // a future created_at: negative, i.e. new
        if (meta.message_count != 0 || age < kEmptySessionMaxAge || exempt(meta)) {
            kept.push_back(std::move(entry));
        } else {
            drop(entry);
        }
    }

    if (kept.size() > m_max_sessions) {
        std::stable_sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) {
            return a->meta.created_at < b->meta.created_at;
        });
        std::size_t excess = kept.size() - static_cast<std::size_t>(m_max_sessions);
        IndexEntries remaining;
        remaining.reserve(kept.size());
        for (auto& entry : kept) {
            if (excess > 0 && !exempt(entry->meta)) {
                drop(entry);
                --excess;
            } else {
                remaining.push_back(std::move(entry));
            }
        }
        kept = std::move(remaining);
    }
    return kept;
}

} // namespace qorva_agent::session
