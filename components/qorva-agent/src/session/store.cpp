// The session store: its folder, the session files, creating and loading sessions.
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

namespace detail {

// Takes the errno value as an argument: the caller must save it before another call overwrites it.
SessionError errno_error(int error) {
    return SessionError::io(std::error_code(error, std::system_category()));
}

/// The whole file, or nothing when it does not exist.
SessionResult<std::optional<std::string>> read_if_exists(const fs::path& path, std::size_t cap) {
    // The read may use the descriptors that the store's constructor has set aside, so a session
    // can still be read when the process has run out of its own.
    auto text = qorva_base::read_file_capped(path, cap, qorva_base::Reserve::Draw);
    if (text) return std::optional<std::string>(std::move(*text));
    const auto& error = text.error();
    if (error.kind() == qorva_base::FileReadError::Kind::Io &&
        error.code() == std::errc::no_such_file_or_directory) {
        return std::optional<std::string>();
    }
    // System errors keep their code for the caller; other failures of the capped read are passed
    // on as text only.
    if (error.kind() == qorva_base::FileReadError::Kind::Io) {
        return std::unexpected(SessionError::io(error.code()));
    }
    return std::unexpected(SessionError::io_text(error.display()));
}

// Depends on nothing but its arguments: a session's file and log differ only in the extension, and
// both keep their names as long as created_at stays the same. Changing created_at would make the
// store look for other files.
std::string dated_name(qorva_base::SystemTime created_at, std::string_view id,
                       std::string_view extension) {
    std::string name = qorva_base::format_utc_date(created_at);
    name += '_';
    name += id;
    name += extension;
    return name;
}

qorva_base::SystemTime mtime_of(const struct stat& st) {
    // Keeps the nanoseconds of the stamp, so that two changes within one second can still be told
    // apart where the file system records them.
    return qorva_base::SystemTime(std::chrono::seconds(st.st_mtim.tv_sec) +
                                  std::chrono::nanoseconds(st.st_mtim.tv_nsec));
}

bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        // One call may take fewer bytes than offered. If 4096 of 5000 are taken, the next turn
        // offers the remaining 904.
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            // A signal arrived before a byte was written: the same bytes are offered again. After
            // any other failure errno is left untouched for the caller.
            if (errno == EINTR) continue;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

/// 00:00:00 UTC of a "%Y-%m-%d" date, when the text is one.
std::optional<qorva_base::SystemTime> parse_date(std::string_view text) {
    // Checked before the time is appended: text that already carries a time or a zone holds a
    // letter or a colon and is turned away here. Whether the digits form a real date is left to
    // the parser.
    if (text.empty() || text.find_first_not_of("0123456789-") != std::string_view::npos) {
        return std::nullopt;
    }
    auto t = qorva_base::parse_plain_datetime_utc(std::string(text) + "T00:00:00");
    if (!t) return std::nullopt;
    return *t;
}

} // namespace detail

// --- the store -----------------------------------------------------------------------------------

SessionStore::SessionStore(fs::path directory, std::uint64_t max_sessions,
                           const qorva_base::Clock& clock)
    : m_directory(std::move(directory)), m_max_sessions(max_sessions), m_clock(&clock) {
    // The answer a turn received is written even when the process has run out of descriptors
    // meanwhile: the store's files may draw on the few kept aside.
    qorva_base::keep_descriptor_reserve();
}

SessionResult<void> SessionStore::ensure_directory() const {
    if (auto made = qorva_base::ensure_dir(m_directory, qorva_base::kPrivateDirMode); !made) {
        return std::unexpected(SessionError::io(made.error()));
    }
    return {};
}

void SessionStore::remove_abandoned_temp_files() const {
    if (const auto removed = qorva_base::remove_abandoned_temp_files(m_directory); removed > 0) {
        QLOG_INFO(kLogTarget, "removed temporary files of writers that were killed",
                  {{"directory", m_directory.string()}, {"count", static_cast<std::uint64_t>(removed)}});
    }
}

fs::path SessionStore::wal_path(const fs::path& directory, const Session& session) {
    return directory / dated_name(session.created_at, session.id, ".wal");
}

fs::path SessionStore::session_path(const Session& session) const {
    return m_directory / dated_name(session.created_at, session.id, ".json");
}

// The underscore in front of the id is part of the match, so looking for "a1b2c3" does not pick up
// the file of "ffa1b2c3". A folder that cannot be read gives nothing, the same as no match.
std::optional<fs::path> SessionStore::find_by_suffix(std::string_view id,
                                                     std::string_view extension) const {
    const std::string suffix = "_" + std::string(id) + std::string(extension);
    std::error_code ec;
    fs::directory_iterator it(m_directory, ec);
    if (ec) return std::nullopt;
    std::optional<std::string> first;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return std::nullopt;
        std::string name = it->path().filename().string();
        if (name.size() < suffix.size() || !name.ends_with(suffix)) continue;
        // A directory is listed in no fixed order. Taking the smallest name makes repeated lookups
        // agree, and since names start with the date, the earliest date wins.
        if (!first || name < *first) first = std::move(name);
    }
    if (!first) return std::nullopt;
    return m_directory / *first;
}

// --- session files -------------------------------------------------------------------------------

SessionResult<void> SessionStore::save_session(const Session& session, qorva_base::Flush flush) const {
    // Done at each save, so a folder removed while the process runs is made again.
    if (auto made = ensure_directory(); !made) return made;
    // The text is complete before the file is touched, and the write then replaces the file in one
    // step: a reader finds the old session or the new one, not a mixture.
    const std::string text = session.to_json();
    const fs::path path = session_path(session);
    if (auto written = qorva_base::write_file_atomic(path, text,
                                                     {.mode = qorva_base::kPrivateFileMode, .flush = flush, .reserve = qorva_base::Reserve::Draw});
        !written) {
        return std::unexpected(SessionError::io(written.error()).with_context("session file " + path.string()));
    }
    return {};
}

// Makes the session in memory only: neither a file nor an index entry is written here. A requested
// id is still claimed when the session is returned, whereas each failure after the claim gives it
// back.
SessionResult<Session> SessionStore::create_session(std::string provider, std::string model,
                                                    std::string cwd,
                                                    std::optional<std::string> requested_id) const {
    std::string id;
    if (requested_id) {
        if (auto valid = validate_session_id(*requested_id); !valid) {
            return std::unexpected(valid.error());
        }
        // The claim first, then the index: a run that saves and lets its claim go in between is
        // then found in the index.
        if (auto claimed = claim_id(*requested_id); !claimed) return std::unexpected(claimed.error());
        auto entries = read_index(index_path());
        const bool listed = entries && (*entries)->find(*requested_id) != nullptr;
        if (!entries || listed) {
            // Both ways out below give the claim back first; otherwise the id would stay taken by
            // a session that was not created.
            release_claim(*requested_id);
            if (!entries) return std::unexpected(entries.error());
            return std::unexpected(SessionError::duplicate_id(*requested_id));
        }
        id = std::move(*requested_id);
    } else {
        // The simple form is 32 hex digits without hyphens, and its fixed version digit is the
        // thirteenth, so these twelve are all random: 48 bits. Twelve characters also pass
        // validate_session_id.
        id = qorva_base::Uuid::new_v4().to_simple_string().substr(0, 12);
    }
    Session session;
    session.schema_version = kSchemaVersion;
    session.id = std::move(id);
    session.created_at = m_clock->now_system();
    session.updated_at = m_clock->now_system();
    session.provider = std::move(provider);
    session.model = std::move(model);
    session.cwd = std::move(cwd);
    return session;
}

SessionResult<Session> SessionStore::load_session(std::string_view reference) const {
    return load(reference, nullptr);
}

SessionResult<Session> SessionStore::load_session(std::string_view reference, SessionOnDisk& read) const {
    return load(reference, &read);
}

// Finds the index entry, reads the session file it leads to and replays the logs on top. When the
// entry or the file is missing, the session is rebuilt from its log if there is one. `read` may be
// null; otherwise it is filled only when the session came from its file.
SessionResult<Session> SessionStore::load(std::string_view reference, SessionOnDisk* read) const {
    // The word holds letters outside the hex digits, so it cannot be mistaken for a real id.
    if (reference != "latest") {
        if (auto valid = validate_session_id(reference); !valid) return std::unexpected(valid.error());
    }
    // The index as this process shares it, not a copy: the entry below lives as long as it.
    auto index = read_index(index_path());
    if (!index) return std::unexpected(index.error());
    const auto& entries = (*index)->entries;

    const SessionMeta* entry = nullptr;
    if (reference == "latest") {
        if (entries.empty()) return std::unexpected(SessionError::no_sessions());
        // The last entry in list order; the time stamps are not compared.
        entry = &entries.back()->meta;
        // The id names files below: one that is not a session id never reaches a path.
        if (auto valid = validate_session_id(entry->id); !valid) return std::unexpected(valid.error());
    } else {
        entry = (*index)->find(reference);
        if (entry == nullptr) {
            // An id the index does not know may still have a log. Only when that is missing too is
            // the session reported as not found.
            auto rebuilt = recover_from_wal(reference, std::nullopt);
            if (!rebuilt) return std::unexpected(rebuilt.error());
            if (!*rebuilt) return std::unexpected(SessionError::not_found(reference));
            return std::move(**rebuilt);
        }
    }

    const std::string id = entry->id;
    const fs::path legacy_file = m_directory / (id + ".json");
    // The dated name is tried first. The undated one is the fallback, and also the name an error
    // shows when no dated file is there.
    const fs::path file = find_by_suffix(id, ".json").value_or(legacy_file);
    // Whoever reads the error must learn which file it is about.
    const auto in_file = [&file](const SessionError& error) {
        return error.with_context("session file " + file.string());
    };
    auto text = read_if_exists(file, kMaxSessionFileBytes);
    if (!text) return std::unexpected(in_file(text.error()));
    // Reached only when the file does not exist; a file that exists but cannot be read has already
    // returned its error. The index entry supplies dates and model that the log may lack.
    if (!*text) {
        auto rebuilt = recover_from_wal(id, *entry);
        if (!rebuilt) return std::unexpected(rebuilt.error());
        if (!*rebuilt) return std::unexpected(SessionError::missing_files(id));
        return std::move(**rebuilt);
    }

    auto session = Session::from_json(**text);
    if (!session) return std::unexpected(in_file(session.error()));

    // Remembered before the version is overwritten, since the rewrite and the `loaded` flag
    // further down still depend on it.
    const bool raised = session->schema_version == 0;
    if (raised) {
        session->schema_version = kSchemaVersion;
        if (session->provider.empty()) session->provider = "unknown";
        if (session->model.empty()) session->model = "unknown";
    }
    // Taken before the replay, because log lines can move updated_at on. The second replay and the
    // later saves need the stamp the file itself carries.
    const auto file_updated_at = session->updated_at;
    if (auto replayed = replay_wal(*session); !replayed) return std::unexpected(replayed.error());
    // An older store's undated log may hold messages of the same session too.
    const fs::path legacy_log = m_directory / (id + ".wal");
    bool legacy_lines = false;
    // Compared so that one log is not replayed twice when both names are the same.
    if (legacy_log != wal_path(m_directory, *session)) {
        struct stat st {};
        // Notes that the old log exists, even if replaying it adds nothing.
        legacy_lines = ::stat(legacy_log.c_str(), &st) == 0;
        if (auto replayed = replay_file(*session, legacy_log, file_updated_at); !replayed) {
            return std::unexpected(replayed.error());
        }
    }
    if (raised) {
        // A failed rewrite is only logged: the caller has the whole session in memory, and the
        // next load finds the old version and raises it again.
        if (auto saved = save_session(*session); !saved) {
            QLOG_WARN(kLogTarget, "could not rewrite an upgraded session file",
                      {{"id", id}, {"error", saved.error().display()}});
        }
    }
    if (read != nullptr) {
        // What this writer goes on from: its saves check that the file is still this one.
        *read = SessionOnDisk{};
        // A copy of the session with its log lines applied, against which later changes can be
        // measured.
        read->written = *session;
        read->directory = m_directory;
        read->base = file_updated_at;
        read->file_bytes = (**text).size();
        // The file and its log give the session as loaded, and the next round's line follows
        // them both: only what lies elsewhere (an upgraded file written here, an older store's
        // log) needs the file written whole first.
        read->loaded = raised || legacy_lines;
        // Comes after the possible rewrite above, so that it looks at the file as it now stands.
        read->seen = file_seen(*session);
    }
    return std::move(*session);
}

// Returns nothing when there is no log and an error when the log cannot be replayed. Otherwise the
// session is returned, even if saving or indexing it failed.
SessionResult<std::optional<Session>>
SessionStore::recover_from_wal(std::string_view id, const std::optional<SessionMeta>& entry) const {
    std::optional<fs::path> log = find_by_suffix(id, ".wal");
    if (!log) {
        fs::path legacy = m_directory / (std::string(id) + ".wal");
        std::error_code ec;
        // A failure to look counts as no log.
        if (!fs::exists(legacy, ec)) return std::optional<Session>();
        log = std::move(legacy);
    }

    const std::string stem = log->stem().string();
    std::optional<qorva_base::SystemTime> dated;
    // An undated log has no underscore in its name and leaves the date unset.
    if (auto cut = stem.find('_'); cut != std::string::npos) dated = parse_date(stem.substr(0, cut));

    const auto now = m_clock->now_system();
    Session session;
    session.schema_version = kSchemaVersion;
    session.id = std::string(id);
    // The date in the log's name goes first, so that names built from created_at start with the
    // same date as the log. The index entry comes next, and the present time is the last resort.
    session.created_at = dated ? *dated : (entry ? entry->created_at : now);
    session.updated_at = entry ? entry->updated_at : now;
    session.provider = "unknown";
    session.model = entry ? entry->model : "unknown";
    session.extra_fields.emplace(std::string(kRecoveredFromWal), true);

    // The file found is the one replayed, whatever its name says; nothing of the session is on
    // disk, so every line counts.
    if (auto replayed = replay_file(session, *log, std::nullopt); !replayed) {
        return std::unexpected(replayed.error());
    }
    // The file is written before the index entry that leads to it. Failures of either are only
    // logged, since this code leaves the log in place and a later load can rebuild from it again.
    if (auto saved = save_session(session); !saved) {
        QLOG_WARN(kLogTarget, "could not write a session rebuilt from its log",
                  {{"id", session.id}, {"error", saved.error().display()}});
    }
    if (auto indexed = update_index(session); !indexed) {
        QLOG_WARN(kLogTarget, "could not index a session rebuilt from its log",
                  {{"id", session.id}, {"error", indexed.error().display()}});
    }
    return std::optional<Session>(std::move(session));
}

} // namespace qorva_agent::session
