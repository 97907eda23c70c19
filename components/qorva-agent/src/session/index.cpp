// The session index: reading and writing it, mending it, re-entering sessions and setting aside
// unreadable ones.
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
#include <span>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>


namespace qorva_agent::session {

using namespace detail;

// --- the index -----------------------------------------------------------------------------------


SessionResult<std::vector<SessionMeta>> SessionStore::load_index() const {
    auto read = read_index(index_path());
    if (!read) return std::unexpected(read.error());
    return (*read)->metas();
}

namespace {

/// A failure to read the index that says nothing of the file: it may read the next time.
bool passing_failure(const SessionError& error) {
    if (error.kind() != SessionError::Kind::Io || !error.code()) return false;
    const int code = error.code().value();
    return code == EMFILE || code == ENFILE || code == ENOMEM || code == EAGAIN || code == EINTR;
}

/// "20261229T010203Z": the UTC second of `time`, usable in a file name.
std::string compact_utc_stamp(qorva_base::SystemTime time) {
    return qorva_base::compact_utc_stamp(std::chrono::time_point_cast<std::chrono::system_clock::duration>(time));
}

/// Renames `path` beside itself as "<name>.broken-<stamp>" (then "-2", "-3", …), never over
/// another file; the new path.
SessionResult<fs::path> rename_aside(const fs::path& path, const std::string& stamp) {
    auto aside = qorva_base::rename_aside_broken(path, stamp);
    if (!aside) return std::unexpected(errno_error(aside.error().value()));
    return *aside;
}

/// The identifier a session file's name gives: "<date>_<id>.json" or "<id>.json".
std::optional<std::string> id_of_session_file(std::string_view name) {
    if (!name.ends_with(".json")) return std::nullopt;
    std::string_view stem = name.substr(0, name.size() - 5);
    if (auto cut = stem.find('_'); cut != std::string_view::npos) {
        if (!parse_date(stem.substr(0, cut))) return std::nullopt;
        stem = stem.substr(cut + 1);
    }
    if (!validate_session_id(stem)) return std::nullopt;
    return std::string(stem);
}

} // namespace

SessionResult<std::optional<IndexMend>> SessionStore::mend_index() const {
    auto first = load_index();
    if (first || passing_failure(first.error())) return std::optional<IndexMend>();
    auto lock = locked_index();
    if (!lock) return std::unexpected(lock.error());
    // Read again under the lock: another run may have mended it, or rewritten it whole.
    auto again = load_index();
    if (again || passing_failure(again.error())) return std::optional<IndexMend>();

    IndexMend mend;
    mend.cause = again.error().display();
    auto aside = rename_aside(index_path(), compact_utc_stamp(m_clock->now_system()));
    if (!aside) return std::unexpected(aside.error().with_context("session index " + index_path().string()));
    mend.set_aside = std::move(*aside);

    const auto files = session_files();
    std::vector<SessionMeta> entries;
    for (const auto& [id, path] : files) {
        auto session = read_with_log(path, id);
        if (!session) {
            mend.unreadable.push_back(path);
            continue;
        }
        entries.push_back(meta_of(*session));
    }
    std::stable_sort(entries.begin(), entries.end(), [](const SessionMeta& a, const SessionMeta& b) {
        return a.created_at < b.created_at;
    });
    std::sort(mend.unreadable.begin(), mend.unreadable.end());
    mend.sessions = entries.size();
    if (auto written = write_index(std::move(entries)); !written) {
        // Nothing rebuilt: the broken file goes back, for the next run to try again.
        (void)::rename(mend.set_aside.c_str(), index_path().c_str());
        return std::unexpected(written.error());
    }
    // The caller tells the user, in the way its run mode talks to them.
    QLOG_DEBUG(kLogTarget, "rebuilt a session index that could not be read",
              {{"cause", mend.cause},
               {"set_aside", mend.set_aside.string()},
               {"sessions", static_cast<std::uint64_t>(mend.sessions)},
               {"unreadable", static_cast<std::uint64_t>(mend.unreadable.size())}});
    return std::optional<IndexMend>(std::move(mend));
}

std::map<std::string, fs::path> SessionStore::session_files() const {
    // For each id the file a load reads: the first dated name in name order, else the undated.
    std::map<std::string, fs::path> files;
    std::error_code ec;
    std::vector<fs::path> names;
    for (fs::directory_iterator it(m_directory, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
        names.push_back(it->path());
    std::sort(names.begin(), names.end());
    for (const auto& path : names) {
        const std::string name = path.filename().string();
        auto id = id_of_session_file(name);
        if (!id) continue;
        const bool dated = name.find('_') != std::string::npos;
        if (auto known = files.find(*id); known != files.end()) {
            const bool known_dated = known->second.filename().string().find('_') != std::string::npos;
            if (known_dated || !dated) continue;
        }
        std::error_code type_error;
        if (!fs::is_regular_file(path, type_error)) continue;
        files.insert_or_assign(std::move(*id), path);
    }
    return files;
}

namespace detail {

/// The "updated_at" of a session file as its writer puts it near the start (a top-level key of
/// the pretty form, fourth of the record); nothing when the start holds no such line.
std::optional<qorva_base::SystemTime> updated_at_near_start(const fs::path& path) {
    constexpr std::size_t kHead = 4096;
    const int fd = qorva_base::open_reserved(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string head(kHead, '\0');
    const ssize_t n = ::pread(fd, head.data(), head.size(), 0);
    ::close(fd);
    if (n <= 0) return std::nullopt;
    head.resize(static_cast<std::size_t>(n));
    constexpr std::string_view key = "\n  \"updated_at\": \"";
    const auto at = head.find(key);
    if (at == std::string::npos) return std::nullopt;
    const auto begin = at + key.size();
    const auto end = head.find('"', begin);
    if (end == std::string::npos) return std::nullopt;
    auto time = qorva_base::parse_rfc3339(std::string_view(head).substr(begin, end - begin));
    if (!time) return std::nullopt;
    return *time;
}

} // namespace detail

std::unordered_map<std::string, std::size_t> positions_by_id(const std::vector<SessionMeta>& entries) {
    std::unordered_map<std::string, std::size_t> positions;
    positions.reserve(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) positions.emplace(entries[i].id, i);
    return positions;
}

SessionResult<std::size_t> SessionStore::reenter_sessions() const {
    const auto files = session_files();
    if (files.empty()) return std::size_t{0};
    // The files whose entry is missing or names another update; a file that says nothing near
    // its start is looked at whole.
    // A session whose log holds rounds is as new as its log's last round that follows the file.
    const auto log_of = [](const fs::path& file) -> std::optional<fs::path> {
        fs::path log = file;
        log.replace_extension(".wal");
        struct stat st {};
        if (::stat(log.c_str(), &st) != 0) return std::nullopt;
        return log;
    };
    const auto logged_update = [&](const fs::path& file, std::optional<qorva_base::SystemTime> file_updated)
        -> std::optional<qorva_base::SystemTime> {
        const auto log = log_of(file);
        if (!log || !file_updated) return file_updated;
        auto text = read_if_exists(*log, kMaxWalFileBytes);
        if (!text || !*text) return file_updated;
        std::optional<qorva_base::SystemTime> last = file_updated;
        std::string_view rest = **text;
        while (!rest.empty()) {
            const auto end = rest.find('\n');
            if (end == std::string_view::npos) break; // a torn last line is no round
            if (const auto stamps = round_line_stamps(rest.substr(0, end)); stamps && stamps->first == *file_updated)
                last = stamps->second;
            rest.remove_prefix(end + 1);
        }
        return last;
    };
    // The index and the files are joined by id (`positions` of `entries`), one look each.
    auto unlisted = [&](const std::vector<SessionMeta>& entries,
                        const std::unordered_map<std::string, std::size_t>& positions) {
        std::vector<std::pair<std::string, fs::path>> out;
        for (const auto& [id, path] : files) {
            const auto entry = positions.find(id);
            if (entry != positions.end() &&
                logged_update(path, updated_at_near_start(path)) == entries[entry->second].updated_at)
                continue;
            out.emplace_back(id, path);
        }
        return out;
    };
    auto listed = load_index();
    if (!listed) return std::unexpected(listed.error());
    if (unlisted(*listed, positions_by_id(*listed)).empty()) return std::size_t{0};

    auto lock = locked_index();
    if (!lock) return std::unexpected(lock.error());
    // Again under the lock: a writer may have entered them meanwhile.
    auto current = read_index(index_path());
    if (!current) return std::unexpected(current.error());
    auto entries = (*current)->metas();
    std::vector<SessionMeta> added;
    std::size_t mended = 0;
    const auto positions = positions_by_id(entries);
    for (const auto& [id, path] : unlisted(entries, positions)) {
        auto session = read_with_log(path, id);
        // One that cannot be read stays as it is: a load that meets it sets it aside.
        if (!session) continue;
        SessionMeta meta = meta_of(*session);
        const auto entry = positions.find(id);
        if (entry == positions.end()) {
            added.push_back(std::move(meta));
        } else if (entries[entry->second] != meta) {
            entries[entry->second] = std::move(meta);
            ++mended;
        }
    }
    if (added.empty() && mended == 0) return std::size_t{0};
    std::stable_sort(added.begin(), added.end(),
                     [](const SessionMeta& a, const SessionMeta& b) { return a.created_at < b.created_at; });
    const std::size_t count = added.size() + mended;
    for (auto& meta : added) entries.push_back(std::move(meta));
    if (auto written = write_index(std::move(entries)); !written) return std::unexpected(written.error());
    QLOG_DEBUG(kLogTarget, "entered sessions again that the index missed or had stale",
               {{"directory", m_directory.string()}, {"count", static_cast<std::uint64_t>(count)}});
    return count;
}

std::optional<SessionError> SessionStore::unreadable_file(const fs::path& path) {
    const auto in_file = [&path](const SessionError& error) {
        return error.with_context("session file " + path.string());
    };
    auto text = read_if_exists(path, kMaxSessionFileBytes);
    if (!text) return in_file(text.error());
    if (!*text) return std::nullopt;
    auto session = Session::from_json(**text);
    if (!session) return in_file(session.error());
    return std::nullopt;
}

SessionResult<SetAside> SessionStore::set_aside_session(std::string_view id) const {
    if (auto valid = validate_session_id(id); !valid) return std::unexpected(valid.error());
    auto lock = locked_index();
    if (!lock) return std::unexpected(lock.error());
    const std::string stamp = compact_utc_stamp(m_clock->now_system());
    const auto found = [&](std::string_view extension) -> std::optional<fs::path> {
        if (auto dated = find_by_suffix(id, extension)) return dated;
        fs::path legacy = m_directory / (std::string(id) + std::string(extension));
        struct stat st {};
        if (::lstat(legacy.c_str(), &st) == 0) return legacy;
        return std::nullopt;
    };
    auto file = found(".json");
    if (!file) return std::unexpected(SessionError::not_found(id));
    // The steps go in the order that leaves a usable directory wherever a kill stops them: the
    // entry first (an unlisted file is never the one `--continue` takes, and the next load that
    // meets it sets it aside again), the log next (a log left alone would rebuild a session of
    // its last turns only), the file last.
    auto current = read_index(index_path());
    if (!current) return std::unexpected(current.error());
    auto entries = (*current)->metas();
    const auto before = entries.size();
    std::erase_if(entries, [&id](const SessionMeta& e) { return e.id == id; });
    if (entries.size() != before) {
        if (auto written = write_index(std::move(entries)); !written) return std::unexpected(written.error());
    }
    SetAside out;
    out.file = *file;
    // Its log holds messages of the same conversation: it goes with the file, so that a new
    // session of the id does not take them up.
    if (auto log = found(".wal")) {
        if (auto moved = rename_aside(*log, stamp)) {
            out.wal_aside = std::move(*moved);
        } else {
            QLOG_WARN(kLogTarget, "could not set aside the log of an unreadable session",
                      {{"path", log->string()}, {"error", moved.error().display()}});
        }
    }
    auto aside = rename_aside(*file, stamp);
    if (!aside) return std::unexpected(aside.error().with_context("session file " + file->string()));
    out.aside = std::move(*aside);
    return out;
}

namespace {

/// The ids of the directory's session files and logs ("<date>_<id>.json", "<id>.wal", …).
std::set<std::string> ids_on_disk(const fs::path& directory) {
    std::set<std::string> ids;
    std::error_code ec;
    for (fs::directory_iterator it(directory, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        std::string name = it->path().filename().string();
        if (name.ends_with(".wal")) name.replace(name.size() - 4, 4, ".json");
        if (auto id = id_of_session_file(name)) ids.insert(std::move(*id));
    }
    return ids;
}

} // namespace

SessionResult<std::vector<std::string>> SessionStore::drop_entries_without_files() const {
    const auto orphans = [this](const std::vector<SessionMeta>& entries) {
        std::vector<std::string> out;
        if (entries.empty()) return out;
        const auto ids = ids_on_disk(m_directory);
        for (const auto& entry : entries)
            if (!ids.contains(entry.id)) out.push_back(entry.id);
        return out;
    };
    auto listed = load_index();
    if (!listed) return std::unexpected(listed.error());
    if (orphans(*listed).empty()) return std::vector<std::string>();
    auto lock = locked_index();
    if (!lock) return std::unexpected(lock.error());
    // Again under the lock: a writer may have saved one of them meanwhile.
    auto current = read_index(index_path());
    if (!current) return std::unexpected(current.error());
    auto entries = (*current)->metas();
    auto dropped = orphans(entries);
    if (dropped.empty()) return dropped;
    std::erase_if(entries, [&dropped](const SessionMeta& e) {
        return std::find(dropped.begin(), dropped.end(), e.id) != dropped.end();
    });
    if (auto written = write_index(std::move(entries)); !written) return std::unexpected(written.error());
    return dropped;
}

std::vector<fs::path> SessionStore::set_aside_files(std::string_view id) const {
    std::vector<fs::path> out;
    const std::string dated = "_" + std::string(id) + ".json.broken-";
    const std::string legacy = std::string(id) + ".json.broken-";
    std::error_code ec;
    for (fs::directory_iterator it(m_directory, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.starts_with(legacy) || name.find(dated) != std::string::npos) out.push_back(it->path());
    }
    std::sort(out.begin(), out.end());
    return out;
}

SessionResult<void> SessionStore::update_index(const Session& session, qorva_base::Flush flush) const {
    if (auto made = ensure_directory(); !made) return made;
    auto indexed = commit_entry(meta_of(session), false, flush);
    if (indexed) release_claim(session.id);
    return indexed;
}

namespace detail {

void upsert_entries(IndexEntries& entries, std::span<const SessionMeta* const> metas) {
    // Where the first entry of each id of `metas` stands: one pass over the index, however many
    // saves share the write.
    constexpr std::size_t kUnlisted = std::numeric_limits<std::size_t>::max();
    std::unordered_map<std::string, std::size_t> at;
    for (const SessionMeta* meta : metas) at.emplace(meta->id, kUnlisted);
    std::size_t unplaced = at.size();
    for (std::size_t i = 0; i < entries.size() && unplaced > 0; ++i) {
        auto it = at.find(entries[i]->meta.id);
        if (it == at.end() || it->second != kUnlisted) continue;
        it->second = i;
        --unplaced;
    }
    for (const SessionMeta* meta : metas) {
        auto& place = at.at(meta->id);
        if (place == kUnlisted) {
            place = entries.size();
            entries.push_back(index_entry(*meta));
        } else if (entries[place]->meta != *meta) {
            entries[place] = index_entry(*meta);
        }
    }
}

} // namespace detail

SessionResult<void> SessionStore::write_index(std::vector<SessionMeta> entries,
                                              qorva_base::Flush flush) const {
    IndexEntries index;
    index.reserve(entries.size());
    for (auto& meta : entries) index.push_back(index_entry(std::move(meta)));
    const std::string bytes = index_text(index);
    if (auto written = qorva_base::write_file_atomic(index_path(), bytes,
                                                     {.mode = qorva_base::kPrivateFileMode, .flush = flush, .reserve = qorva_base::Reserve::Draw});
        !written) {
        forget_cached_index(index_path());
        return std::unexpected(
            SessionError::io(written.error()).with_context("session index " + index_path().string()));
    }
    remember_written_index(index_path(), std::move(index));
    return {};
}

SessionResult<IndexLock> SessionStore::locked_index() const {
    auto lock = acquire_index_lock(lock_path(), *m_clock);
    // A waiting writer's timeout is the lock's own text; a failure to make the file names it.
    if (!lock && lock.error().kind() == SessionError::Kind::Io)
        return std::unexpected(lock.error().with_context("session index lock " + lock_path().string()));
    return lock;
}

} // namespace qorva_agent::session
