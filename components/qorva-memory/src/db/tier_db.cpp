#include <qorva_memory/db/tier_db.hpp>

#include <qorva_base/fs.hpp>
#include <qorva_base/log.hpp>
#include <qorva_base/siphash.hpp>
#include <qorva_base/utf8.hpp>
#include <qorva_memory/db/migrations.hpp>
#include <qorva_memory/db/sqlite.hpp>
#include <qorva_memory/db/vec_extension.hpp>
#include <qorva_memory/kg/schema.hpp>
#include <qorva_memory/notice.hpp>

#include <fmt/format.h>

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <chrono>
#include <future>
#include <thread>
#include <utility>

namespace qorva_memory::db {

namespace {

constexpr std::string_view log_target = "qorva_memory::db";

bool is_uri(const std::string& text) {
    return text.starts_with("file:");
}

/// Creates the file with 0600 before SQLite does, so that the database and the WAL and
/// shared-memory files SQLite derives from it are private.
void make_private_file(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) {
        (void)::fchmod(fd, 0600);
        ::close(fd);
    }
}

/// Waits for a lock another connection holds, trying again every few hundred microseconds
/// until `busy_timeout_ms` have passed. SQLite's own handler sleeps ever longer between tries
/// (up to 100 ms each), so with many writers at once (every session of a server writing its
/// audit rows) a waiter sleeps through the moments the lock is free, and a write of a tenth of
/// a millisecond waits for hundreds.
int wait_for_lock(void*, int attempts) {
    using Clock = std::chrono::steady_clock;
    // One statement waits on the thread running it, so the start of its wait lives there.
    thread_local Clock::time_point started;
    const auto now = Clock::now();
    if (attempts == 0) started = now;
    if (now - started >= std::chrono::milliseconds(busy_timeout_ms)) return 0;
    std::this_thread::sleep_for(std::chrono::microseconds(attempts < 20 ? 200 : 1000));
    return 1;
}

} // namespace

bool holds_no_database(const std::filesystem::path& path) {
    if (is_uri(path.native())) return false;
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return errno == ENOENT;
    return S_ISREG(info.st_mode) && info.st_size == 0;
}

std::launch opening_policy(const std::filesystem::path& path) {
    return holds_no_database(path) ? std::launch::async : std::launch::deferred;
}

TierDb::TierDb(std::filesystem::path path, sqlite3* conn, bool fold_log_on_close)
    : m_path(std::move(path)), m_conn(conn), m_fold_log_on_close(fold_log_on_close) {}

TierDb::~TierDb() {
    if (m_fold_log_on_close) {
        // A session's database outlives its session for as long as the session is kept, and
        // its log is many times the size of what it holds: folded in once, at the end, it is one
        // small file. Another process holding the file keeps the log files in place.
        (void)sqlite3_exec(m_conn, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr);
        (void)sqlite3_db_config(m_conn, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 0, nullptr);
    } else {
        fold_grown_log();
    }
    sqlite3_close_v2(m_conn);
}

void TierDb::fold_grown_log() const {
    // Every run's first opener reads the whole log back to index it, and SQLite folds it in by
    // itself only at 4 MB: the user model's few writes of each session grow the global
    // database's log by tens of kilobytes a run, and each megabyte of it costs every later start
    // half a millisecond per database. Past `fold_log_above_bytes` it is folded in here, once,
    // at the end of a run (the fold waits for the disk twice). Another program using the file
    // at that moment keeps it as it is: its locks are not waited for.
    if (is_uri(m_path.native())) return;
    struct stat log {};
    if (::stat((m_path.native() + "-wal").c_str(), &log) != 0 ||
        static_cast<std::uintmax_t>(log.st_size) <= fold_log_above_bytes)
        return;
    sqlite3_busy_handler(m_conn, nullptr, nullptr);
    (void)sqlite3_exec(m_conn, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr);
}

std::string image_record(std::string_view key, std::string_view image) {
    qorva_base::SipHasher13 sum;
    sum.write_str(image);
    return fmt::format("{} | sum {:016x}\n", key, sum.finish()) + std::string(image);
}

namespace {

/// Keeps `image` in `file` for the next run: written beside it and renamed over it, so that a
/// reader finds the old record or the new one. Nothing waits for the disk: the record is a copy
/// that the program can make again, and one that a power loss left short or torn does not match
/// its sum. One that cannot be written is made again next time.
void keep_session_image(const std::filesystem::path& file, std::string_view key, const std::string& image) {
    (void)qorva_base::remove_abandoned_temp_files(file.parent_path());
    (void)qorva_base::write_file_atomic(file, image_record(key, image),
                                        {.mode = 0600, .flush = qorva_base::Flush::None});
}

} // namespace

std::optional<std::string> remembered_image(const std::filesystem::path& file, std::string_view key,
                                                    const std::function<std::optional<std::string>()>& make) {
    if (file.empty()) return make();
    if (auto kept = qorva_base::read_file_capped(file, max_image_bytes)) {
        // The first line names what made the bytes and their sum: a file changed since it was
        // written, by a disk error or by hand, does not match it.
        const auto end_of_line = kept->find('\n');
        if (end_of_line != std::string::npos) {
            const std::string_view image = std::string_view(*kept).substr(end_of_line + 1);
            if (image.starts_with(std::string_view("SQLite format 3\0", 16)) &&
                image_record(key, image) == *kept)
                return std::string(image);
        }
    }
    auto made = make();
    if (made && file.has_parent_path() && made->size() < max_image_bytes) keep_session_image(file, key, *made);
    return made;
}

namespace {

/// What opening `path` checks and makes before SQLite sees it: the name, its directories
/// (0700) and, with `make_file`, the file (0600).
MemoryResult<void> prepare_private_file(const std::filesystem::path& path, bool make_file = true) {
    const std::string& text = path.native();
    if (text.find('\0') != std::string::npos)
        return std::unexpected(MemoryError::db({SQLITE_CANTOPEN, "path contains a NUL character"}));
    if (!qorva_base::is_valid_utf8(text))
        return std::unexpected(MemoryError::db({SQLITE_CANTOPEN, "path is not valid UTF-8"}));
    if (is_uri(text)) return {};
    if (path.has_parent_path()) {
        if (auto made = qorva_base::ensure_dir(path.parent_path(), qorva_base::kPrivateDirMode); !made)
            return std::unexpected(MemoryError::io(qorva_base::io_error_display(made.error())));
    }
    if (make_file) make_private_file(path);
    return {};
}

MemoryResult<sqlite3*> connect(const std::filesystem::path& path) {
    // The library is set up (its allocation statistics off, the vector extension registered)
    // before it first initialises, whichever database opens first.
    (void)ensure_sqlite_vec();
    sqlite3* conn = nullptr;
    const int rc = sqlite3_open_v2(
        path.c_str(), &conn,
        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        DbError error = error_of(conn, rc);
        sqlite3_close_v2(conn);
        return std::unexpected(MemoryError::db(std::move(error)));
    }
    sqlite3_busy_handler(conn, wait_for_lock, nullptr);
    return conn;
}

} // namespace

MemoryResult<sqlite3*> open_private_db(const std::filesystem::path& path) {
    if (auto prepared = prepare_private_file(path); !prepared) return std::unexpected(prepared.error());
    return connect(path);
}

MemoryError naming_file(MemoryError error, const std::filesystem::path& path) {
    const std::string file = qorva_base::to_utf8_lossy(path.native());
    switch (error.kind()) {
    case MemoryError::Kind::Db:
    case MemoryError::Kind::Migration: {
        DbError cause = error.db_error().value_or(DbError{});
        cause.message = file + ": " + cause.message;
        return error.kind() == MemoryError::Kind::Db
                   ? MemoryError::db(std::move(cause))
                   : MemoryError::migration(error.schema_version(), std::move(cause));
    }
    case MemoryError::Kind::Io:
        return MemoryError::io(file + ": " + error.detail());
    default:
        return error;
    }
}

namespace {

/// A database in memory holding `image` (a copy of its bytes), or null.
sqlite3* open_image_in_memory(const std::string& image) {
    if (image.size() < 100) return nullptr;
    const auto size = static_cast<sqlite3_int64>(image.size());
    auto* copy = static_cast<unsigned char*>(sqlite3_malloc64(static_cast<sqlite3_uint64>(size)));
    if (!copy) return nullptr;
    std::memcpy(copy, image.data(), image.size());
    copy[18] = copy[19] = 1; // a database in memory keeps its rollback journal
    sqlite3* conn = nullptr;
    if (sqlite3_open_v2(":memory:", &conn, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                        nullptr) != SQLITE_OK ||
        sqlite3_deserialize(conn, "main", copy, size, size, SQLITE_DESERIALIZE_FREEONCLOSE | SQLITE_DESERIALIZE_RESIZEABLE) !=
            SQLITE_OK) {
        sqlite3_close_v2(conn);
        return nullptr;
    }
    return conn;
}

/// The bytes of a new database as this build makes it: migrated, with the graph's tables when
/// `graph`, made in memory, from `start` (an image of the migration's schema) when given.
/// Nothing when they cannot be made.
std::optional<std::string> make_image(bool graph, const std::optional<std::string>& start = std::nullopt) {
    (void)ensure_sqlite_vec();
    sqlite3* conn = start ? open_image_in_memory(*start) : nullptr;
    if (!conn && sqlite3_open_v2(":memory:", &conn, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                                 nullptr) != SQLITE_OK) {
        sqlite3_close_v2(conn);
        return std::nullopt;
    }
    std::optional<std::string> image;
    bool made = migrate_memory_db(conn).has_value();
    if (made && graph) made = ensure_kg_schema(conn) && ensure_kg_staleness_table(conn);
    sqlite3_int64 size = 0;
    if (unsigned char* bytes = made ? sqlite3_serialize(conn, "main", &size, 0) : nullptr) {
        image.emplace(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(size));
        sqlite3_free(bytes);
        // The file format's read and write versions say WAL (2) where the database in memory
        // said its rollback journal (1): the copy opens in WAL at once, where the switch would
        // make, write and delete a rollback journal for every session.
        if (image->size() >= 100) (*image)[18] = (*image)[19] = 2;
    }
    sqlite3_close_v2(conn);
    return image;
}

/// What the remembered image's key names: this executable and the vector extension it loaded,
/// each by its file's identity, and for a session's image the graph switch (a tier's, without
/// `session_graph`, has no graph). Another build makes another image.
std::string image_key(std::optional<bool> session_graph) {
    auto identity = [](const std::string& file) {
        struct stat st {};
        if (::stat(file.c_str(), &st) != 0) return file;
        return fmt::format("{} {}:{} {} {}.{}", file, st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec,
                           st.st_mtim.tv_nsec);
    };
    return fmt::format("quorvel-core new {} image 1 | {} | {}{}", session_graph ? "session" : "tier",
                       identity("/proc/self/exe"), identity(ensure_sqlite_vec().source),
                       session_graph ? fmt::format(" | graph {}", *session_graph ? "on" : "off") : "");
}

/// The image a new global or project database starts as (the migration's schema alone), made
/// once a process, as `new_session_image` is; `remembered` is where it is kept between runs.
const std::optional<std::string>& new_tier_image(const std::filesystem::path& remembered) {
    static std::once_flag once;
    static std::optional<std::string> image;
    std::call_once(once, [&] {
        image = remembered_image(remembered, image_key(std::nullopt), [] { return make_image(false); });
    });
    return image;
}

/// The new session image of this process (see `remembered_image`), made once: every
/// session starts a database of its own and, copied from these bytes, gets its schema without
/// running the migration's statements again, which cost most of a new session's CPU time when
/// many start at once. `remembered` is where the image is kept between runs; a run that makes
/// the image in memory instead spends milliseconds of CPU beside the session's first request.
const std::optional<std::string>& new_session_image(bool graph, const std::filesystem::path& remembered) {
    static std::once_flag once[2];
    static std::optional<std::string> images[2];
    std::call_once(once[graph ? 1 : 0], [&, &image = images[graph ? 1 : 0]] {
        // A session's schema is a tier's and the graph's tables: made from the tier image, a
        // new home runs the migration's statements once for all its databases.
        const auto tier = remembered.has_parent_path() ? remembered.parent_path() / tier_image_file_name
                                                       : std::filesystem::path();
        image = remembered_image(remembered, image_key(graph), [graph, tier] {
            return make_image(graph, tier.empty() ? std::nullopt : new_tier_image(tier));
        });
    });
    return images[graph ? 1 : 0];
}

/// `image` with its vector table's registry row saying that the database was made now, as a
/// migration of its own would: stamped in memory, so that the new database's first write does
/// not go through its log (a log with anything in it is folded in with three flushes when the
/// session ends). Nothing when it cannot be stamped.
std::optional<std::string> stamped_image(const std::string& image) {
    sqlite3* conn = open_image_in_memory(image);
    if (!conn) return std::nullopt;
    std::optional<std::string> stamped;
    sqlite3_int64 out_size = 0;
    if (exec(conn, "UPDATE vec_episodes_registry SET created_at = strftime('%s','now')")) {
        if (unsigned char* bytes = sqlite3_serialize(conn, "main", &out_size, 0)) {
            stamped.emplace(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(out_size));
            sqlite3_free(bytes);
            if (stamped->size() >= 100) (*stamped)[18] = (*stamped)[19] = 2;
        }
    }
    sqlite3_close_v2(conn);
    return stamped;
}

/// Writes `image` into the empty file `path` and waits for it to reach the disk; false (the
/// file left empty) when it is not empty any more or the write fails. Unlike the migration's own
/// writes, which go to the checksummed write-ahead log, these bytes go straight into the file: a
/// power loss must not leave part of them there for the next run to read as a broken database.
/// The wait is on the thread that opens the session's database, which a new session's first
/// request does not wait for.
bool write_image(const std::filesystem::path& path, const std::string& image) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st {};
    const bool empty = ::fstat(fd, &st) == 0 && st.st_size == 0;
    // Opened just now, the descriptor writes from the file's start.
    bool written = empty && !qorva_base::write_all(fd, image);
    if (written && ::fdatasync(fd) != 0) written = false;
    // A part written is taken back, for the migration to start from an empty file.
    if (empty && !written) (void)::ftruncate(fd, 0);
    ::close(fd);
    return written;
}

/// The error of a file another program made: it is read, never written.
constexpr int foreign_database_code = SQLITE_CANTOPEN;

/// Fails when the database on `conn` cannot be read (the error SQLite gives, damaged or not) or is
/// another program's: it holds tables, and none of them is the `schema_version` table that every
/// database this program made has from its first migration on. Reads only.
DbResult<void> check_own_database(sqlite3* conn) {
    auto stmt = Statement::prepare(conn, "SELECT count(*), coalesce(sum(name = 'schema_version'), 0) "
                                         "FROM sqlite_schema WHERE type = 'table'");
    if (!stmt) return std::unexpected(stmt.error());
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (*row && stmt->column_int64(0) > 0 && stmt->column_int64(1) == 0)
        return std::unexpected(DbError{foreign_database_code,
                                       "holds another program's SQLite database (it has no schema_version "
                                       "table); it is left as it is"});
    return {};
}

/// `open_tier_db` once `prepare_private_file` has succeeded for `path`; `fresh` tells whether
/// the file held no database before. `image`, for a fresh file, is what it starts as.
MemoryResult<SharedTierDb> open_prepared_tier_db(const std::filesystem::path& path, bool fresh,
                                                 bool fold_log_on_close = false,
                                                 const std::optional<std::string>* image = nullptr) {
    (void)ensure_sqlite_vec();
    const std::optional<std::string> stamped = fresh && image && *image ? stamped_image(**image) : std::nullopt;
    const std::string* bytes = stamped ? &*stamped : fresh && image && *image ? &**image : nullptr;
    const bool from_image = bytes && write_image(path, *bytes);
    auto conn = connect(path);
    if (!conn) return std::unexpected(naming_file(conn.error(), path));
    // Nothing below folds a write-ahead log into the file when a failure closes the connection
    // again: a file that is not this program's stays as it was.
    (void)sqlite3_db_config(*conn, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    if (!fresh && !from_image) {
        if (auto mine = check_own_database(*conn); !mine) {
            sqlite3_close_v2(*conn);
            return std::unexpected(naming_file(MemoryError::db(mine.error()), path));
        }
    }
    // Owned from here on, so that every failure below closes it.
    auto db = std::make_shared<const TierDb>(path, *conn, fold_log_on_close);
    // A new file holds nothing but the schema the migration is about to write: creating it
    // waits for no flush (the switch to WAL alone would flush the journal, the directory and the
    // file, and the first WAL frames twice more; every session starts a new database). Should
    // the power fail before the system writes it out, the next run finds an empty file and
    // creates the schema again.
    if (fresh) {
        if (auto sync = exec(*conn, "PRAGMA synchronous = OFF"); !sync)
            return std::unexpected(naming_file(MemoryError::db(sync.error()), path));
    }
    if (auto migrated = migrate_memory_db(*conn); !migrated)
        return std::unexpected(naming_file(migrated.error(), path));
    // An image that could not be stamped in memory was made earlier (by this process or, kept,
    // by an earlier run): the vector table's registry row says when this database was made.
    if (from_image && !stamped) {
        if (auto stamped = exec(*conn, "UPDATE vec_episodes_registry SET created_at = strftime('%s','now')");
            !stamped)
            return std::unexpected(naming_file(MemoryError::db(stamped.error()), path));
    }
    // WAL with NORMAL sync: a commit no longer waits for the disk, and the database stays
    // consistent after a crash (only the last commits before a power loss can be lost).
    if (auto sync = exec(*conn, "PRAGMA synchronous = NORMAL"); !sync)
        return std::unexpected(naming_file(MemoryError::db(sync.error()), path));
    // Nor is the log folded into the database when the connection closes, which would flush the
    // log and the database at every exit: the next opener reads the log as it is, and SQLite
    // folds it in once it has grown (the same as the audit log). A session's own database is
    // the exception (`TierDb`): its session ends with it.
    (void)sqlite3_db_config(*conn, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    return db;
}

} // namespace

void prepare_graph_tables(const TierDb& db) {
    auto lock = db.lock();
    if (auto schema = ensure_kg_schema(lock.get()); !schema) {
        QLOG_WARN(log_target, "session database: init_kg failed (continuing without the graph)",
                  {{"error", schema.error().display()}, {"file", db.path().string()}});
    } else if (auto staleness = ensure_kg_staleness_table(lock.get()); !staleness) {
        QLOG_WARN(log_target, "session database: init_staleness failed (propagation will be a no-op)",
                  {{"error", staleness.error().display()}, {"file", db.path().string()}});
    }
}

namespace {

/// Makes the missing file `path` hold `image` (stamped with its making): written whole under a
/// temporary name beside it, flushed to the disk (a power loss must not leave a part of it
/// there, where the next run would read it as a broken database), then linked into place,
/// which fails when another opener made the file meanwhile. False when it is not there then.
bool place_image(const std::filesystem::path& path, const std::optional<std::string>& image) {
    const std::optional<std::string> stamped = image ? stamped_image(*image) : std::nullopt;
    if (!stamped) return false;
    const auto temp = qorva_base::process_temp_path(path.parent_path(), "tier-image");
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    bool written = !qorva_base::write_all(fd, *stamped) && ::fdatasync(fd) == 0;
    ::close(fd);
    written = written && ::link(temp.c_str(), path.c_str()) == 0;
    (void)::unlink(temp.c_str());
    return written;
}

} // namespace

MemoryResult<SharedTierDb> open_tier_db_snapshot(const std::filesystem::path& path) {
    (void)ensure_sqlite_vec();
    auto failed = [&](int code, std::string message) {
        return std::unexpected(naming_file(MemoryError::db(DbError{code, std::move(message)}), path));
    };
    // The file and its write-ahead log (which holds the latest records until a writer folds it
    // in) are copied, and the copy is opened: opening the file itself, even read-only, would
    // make or change the files SQLite keeps beside it.
    const auto scratch = qorva_base::ScopedTempDir::create("qorva-memory");
    if (!scratch) return failed(SQLITE_CANTOPEN, "no private temporary folder could be made");
    const auto copy = scratch->path() / "memory.db";
    std::error_code ec;
    std::filesystem::copy_file(path, copy, ec);
    if (ec) return failed(SQLITE_CANTOPEN, "it cannot be copied: " + ec.message());
    const std::filesystem::path log = path.native() + "-wal";
    if (std::filesystem::is_regular_file(log, ec)) {
        std::filesystem::copy_file(log, copy.native() + "-wal", ec);
        if (ec) return failed(SQLITE_CANTOPEN, "its log cannot be copied: " + ec.message());
    }
    auto source = connect(copy);
    if (!source) return std::unexpected(naming_file(source.error(), path));
    const auto close_source = [&] { sqlite3_close_v2(*source); };
    if (auto mine = check_own_database(*source); !mine) {
        close_source();
        return std::unexpected(naming_file(MemoryError::db(mine.error()), path));
    }
    // The copy's records move into a database in memory; the copies go with the folder.
    sqlite3* conn = nullptr;
    if (const int rc = sqlite3_open_v2(":memory:", &conn, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
        rc != SQLITE_OK) {
        DbError error = error_of(conn, rc);
        sqlite3_close_v2(conn);
        close_source();
        return std::unexpected(naming_file(MemoryError::db(std::move(error)), path));
    }
    sqlite3_backup* backup = sqlite3_backup_init(conn, "main", *source, "main");
    const int stepped = backup != nullptr ? sqlite3_backup_step(backup, -1) : sqlite3_errcode(conn);
    const int finished = backup != nullptr ? sqlite3_backup_finish(backup) : stepped;
    close_source();
    if ((stepped != SQLITE_DONE && stepped != SQLITE_OK) || finished != SQLITE_OK) {
        DbError error = error_of(conn, finished != SQLITE_OK ? finished : stepped);
        sqlite3_close_v2(conn);
        return std::unexpected(naming_file(MemoryError::db(std::move(error)), path));
    }
    // A statement that would write fails: the copy is for reading.
    (void)exec(conn, "PRAGMA query_only = ON");
    return std::make_shared<const TierDb>(path, conn);
}

MemoryResult<SharedTierDb> open_tier_db(const std::filesystem::path& path, const std::filesystem::path& image_file) {
    // A file that is not there yet starts as the image: the migration's statements (milliseconds
    // of CPU for each new database) ran once, when it was made.
    struct stat st {};
    if (!image_file.empty() && !is_uri(path.native()) && ::stat(path.c_str(), &st) != 0 && errno == ENOENT) {
        if (auto checked = prepare_private_file(path, false); !checked)
            return std::unexpected(naming_file(checked.error(), path));
        if (place_image(path, new_tier_image(image_file))) return open_prepared_tier_db(path, false);
    }
    const bool fresh = holds_no_database(path);
    if (auto prepared = prepare_private_file(path); !prepared)
        return std::unexpected(naming_file(prepared.error(), path));
    return open_prepared_tier_db(path, fresh);
}

namespace {

/// Whether SQLite found the file itself damaged: malformed, or not a database at all. A lock,
/// a permission or an I/O error says nothing of what the file holds.
bool reports_damage(const MemoryError& error) {
    if (error.kind() != MemoryError::Kind::Db && error.kind() != MemoryError::Kind::Migration) return false;
    const int code = error.db_error() ? error.db_error()->code & 0xff : 0;
    return code == SQLITE_CORRUPT || code == SQLITE_NOTADB;
}

/// The identity of the regular file `path` names (not following a link); nothing for anything else.
std::optional<std::pair<dev_t, ino_t>> regular_file_identity(const std::filesystem::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return std::pair{st.st_dev, st.st_ino};
}

/// An exclusive lock on a folder, held while it lives (nothing when the folder cannot be opened).
class FolderLock {
public:
    explicit FolderLock(const std::filesystem::path& dir)
        : m_fd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
        if (m_fd < 0) return;
        while (::flock(m_fd, LOCK_EX) != 0) {
            if (errno == EINTR) continue;
            ::close(m_fd);
            m_fd = -1;
            return;
        }
    }
    ~FolderLock() {
        if (m_fd >= 0) ::close(m_fd);
    }
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;
    [[nodiscard]] bool held() const { return m_fd >= 0; }

private:
    int m_fd;
};

/// What setting a damaged file aside came to.
struct SetAside {
    enum class Outcome { Renamed, AlreadyReplaced, Refused } outcome = Outcome::AlreadyReplaced;
    std::filesystem::path aside; ///< Renamed: where the file is now
    std::string refusal;         ///< Refused: why
};

/// Renames the damaged file `path` (the file `failed` identifies) beside itself, its -wal and
/// -shm first (a new database's own must never be taken with them), under the folder's lock and
/// only while `path` still names that file: another run may have set it aside and made the new
/// one meanwhile.
SetAside set_aside_damaged(const std::filesystem::path& path, std::pair<dev_t, ino_t> failed) {
    const FolderLock lock(path.parent_path());
    if (!lock.held())
        return {SetAside::Outcome::Refused, {}, qorva_base::io_error_display(std::error_code(errno, std::generic_category()))};
    if (regular_file_identity(path) != failed) return {};
    const std::string stamp = qorva_base::compact_utc_stamp(std::chrono::system_clock::now());
    // The main file's new name is chosen first (never over another file), so that its companions
    // go beside it; they move before it does.
    std::filesystem::path aside;
    for (int n = 1; n <= 100; ++n) {
        aside = qorva_base::broken_aside_path(path, stamp, n);
        struct stat st {};
        if (::lstat(aside.c_str(), &st) != 0 && errno == ENOENT) break;
        aside.clear();
    }
    if (aside.empty()) return {SetAside::Outcome::Refused, {}, "no free name beside it"};
    for (const char* companion : {"-wal", "-shm"}) {
        const std::filesystem::path from = path.native() + companion;
        if (!qorva_base::rename_no_replace(from, aside.native() + companion) && errno != ENOENT)
            return {SetAside::Outcome::Refused, {}, qorva_base::io_error_display(std::error_code(errno, std::generic_category()))};
    }
    if (!qorva_base::rename_no_replace(path, aside))
        return {SetAside::Outcome::Refused, {}, qorva_base::io_error_display(std::error_code(errno, std::generic_category()))};
    return {SetAside::Outcome::Renamed, std::move(aside), {}};
}

} // namespace

MemoryResult<SharedTierDb> open_or_set_aside(const std::filesystem::path& path, std::string_view tier,
                                             const std::filesystem::path& image_file) {
    const auto identity = is_uri(path.native()) ? std::nullopt : regular_file_identity(path);
    auto opened = open_tier_db(path, image_file);
    if (opened || !identity) return opened;
    if (!reports_damage(opened.error())) {
        // Another run may have been setting the file aside while this one read it (its log files
        // went first, and reading fails otherwise then): once that is done, a file that is not
        // the one read any more is opened again. Anything else is the error.
        {
            const FolderLock settled(path.parent_path());
            if (regular_file_identity(path) == identity) return opened;
        }
        return open_tier_db(path, image_file);
    }
    const int code = opened.error().db_error()->code;
    const SetAside outcome = set_aside_damaged(path, *identity);
    switch (outcome.outcome) {
    case SetAside::Outcome::Refused: {
        // The caller's line names the file from this error, and what the user can do about it.
        DbError cause = *opened.error().db_error();
        cause.message += fmt::format(", and it could not be set aside ({}): move it away to start afresh",
                                     outcome.refusal);
        return std::unexpected(MemoryError::db(std::move(cause)));
    }
    case SetAside::Outcome::Renamed:
        tell_user_once(fmt::format("memory: the {} memory database {} could not be read ({}); it was set aside as "
                                   "{} and a new one made",
                                   tier, qorva_base::to_utf8_lossy(path.native()), sqlite3_errstr(code),
                                   qorva_base::to_utf8_lossy(outcome.aside.native())));
        break;
    case SetAside::Outcome::AlreadyReplaced:
        break;
    }
    return open_tier_db(path, image_file);
}

MemoryError tier_off_error(std::string_view tier, const MemoryError& cause) {
    std::string reason = cause.display();
    if ((cause.kind() == MemoryError::Kind::Db || cause.kind() == MemoryError::Kind::Migration) && cause.db_error())
        reason = cause.db_error()->message;
    else if (cause.kind() == MemoryError::Kind::Io)
        reason = cause.detail();
    return MemoryError::db({SQLITE_CANTOPEN, fmt::format("the {} memory is off for this run ({})", tier, reason)});
}

MemoryError project_read_only_error() {
    return MemoryError::db(
        {SQLITE_READONLY, "the project memory is read-only in this session ([default] read_only = true)"});
}

bool is_project_read_only(const MemoryError& error) { return error == project_read_only_error(); }

TierDbSet::TierDbSet(SharedTierDb global, SharedTierDb project, SharedTierDb session,
                     std::optional<DefaultSession> default_session, std::optional<MemoryError> project_off,
                     std::optional<MemoryError> project_writes_refused)
    : m_global(std::move(global)), m_project(std::move(project)), m_project_off(std::move(project_off)),
      m_project_writes_refused(std::move(project_writes_refused)),
      m_session(std::move(session)), m_default_session(std::move(default_session)),
      m_has_default(m_default_session.has_value()) {}

std::optional<MemoryError> TierDbSet::session_off() const {
    std::shared_lock lock(m_session_mutex);
    if (m_session) return std::nullopt;
    return m_session_off;
}

TierDbSet::~TierDbSet() {
    // A database still opening writes to its file: the set goes only once that has finished.
    if (m_pending.valid()) m_pending.wait();
}

SharedTierDb TierDbSet::session() const {
    settle_pending_session();
    {
        std::shared_lock lock(m_session_mutex);
        if (m_session || !m_has_default.load(std::memory_order_acquire)) return m_session;
    }
    open_default_session();
    std::shared_lock lock(m_session_mutex);
    return m_session;
}

SharedTierDb TierDbSet::session_to_read() const {
    settle_pending_session();
    {
        std::shared_lock lock(m_session_mutex);
        if (m_session || !m_has_default.load(std::memory_order_acquire)) return m_session;
    }
    {
        std::lock_guard settle(m_pending_mutex);
        // A file that holds no database has nothing to read: it is made by the first writer.
        if (m_default_session && holds_no_database(m_default_session->path)) return nullptr;
    }
    return session();
}

void TierDbSet::open_default_session() const {
    std::lock_guard settle(m_pending_mutex);
    if (!m_default_session) return;
    {
        std::shared_lock lock(m_session_mutex);
        if (m_session) return;
    }
    const DefaultSession wanted = *std::exchange(m_default_session, std::nullopt);
    m_has_default.store(false, std::memory_order_release);
    auto opened = open_or_set_aside(wanted.path, "session");
    if (!opened) {
        tell_user_once(fmt::format("memory: the session memory database cannot be opened ({}); the "
                                   "session memory is off for this run",
                                   opened.error().display()));
        std::unique_lock lock(m_session_mutex);
        m_session_off = tier_off_error("session", opened.error());
        return;
    }
    if (wanted.graph) prepare_graph_tables(**opened);
    std::unique_lock lock(m_session_mutex);
    m_session = std::move(*opened);
}

void TierDbSet::bind_session(SharedTierDb db) const {
    // A rebind made while another was still opening comes after it.
    settle_pending_session();
    drop_default_session();
    SharedTierDb released;
    {
        std::unique_lock lock(m_session_mutex);
        released = std::exchange(m_session, std::move(db));
    }
    // `released` closes here, outside the slot's lock, when this was its last holder.
}

void TierDbSet::drop_default_session() const {
    if (!m_has_default.load(std::memory_order_acquire)) return;
    std::lock_guard settle(m_pending_mutex);
    m_default_session.reset();
    m_has_default.store(false, std::memory_order_release);
}

void TierDbSet::bind_session_later(std::future<MemoryResult<SharedTierDb>> opening) const {
    settle_pending_session();
    std::lock_guard settle(m_pending_mutex);
    m_pending = std::move(opening);
    m_has_pending.store(true, std::memory_order_release);
}

void TierDbSet::settle_pending_session() const {
    if (!m_has_pending.load(std::memory_order_acquire)) return;
    std::lock_guard settle(m_pending_mutex);
    if (!m_pending.valid()) return;
    auto opened = m_pending.get();
    m_has_pending.store(false, std::memory_order_release);
    if (!opened) {
        QLOG_WARN(log_target, "session memory rebind failed; session-tier writes stay on the boot DB",
                  {{"error", opened.error().display()}});
        return;
    }
    // The session bound now is the one the slot stands for: the default one is not needed.
    m_default_session.reset();
    m_has_default.store(false, std::memory_order_release);
    SharedTierDb released;
    {
        std::unique_lock lock(m_session_mutex);
        released = std::exchange(m_session, std::move(*opened));
    }
}

MemoryResult<std::shared_ptr<const TierDbSet>>
open_tier_dbs(const std::optional<std::filesystem::path>& session,
              const std::optional<std::filesystem::path>& project,
              const std::filesystem::path& global, const qorva_base::Environment& env,
              std::optional<MemoryError> project_off, ProjectAccess project_access) {
    // The files are independent. Each opens on this thread, in less time than starting a thread
    // takes while the program loads a library (every new thread waits for the loader), and
    // without the openers contending for SQLite's and the allocator's locks: a new one is copied
    // from the tier image. Without an image (a URI), a new one is created and migrated on a
    // thread of its own, beside the other.
    // The session database waits for its first use: most runs bind a session of their own
    // before that, and would open (or create) it only to close it again.
    const auto image_file = global.has_parent_path() && !is_uri(global.native())
                                ? global.parent_path() / tier_image_file_name
                                : std::filesystem::path();
    auto opening = [&image_file](const std::optional<std::filesystem::path>& path) {
        if (!path) return std::future<MemoryResult<SharedTierDb>>{};
        return std::async(image_file.empty() ? opening_policy(*path) : std::launch::deferred,
                          [file = *path, image_file] { return open_or_set_aside(file, "project", image_file); });
    };
    std::optional<MemoryError> project_writes_refused;
    std::future<MemoryResult<SharedTierDb>> project_opening;
    if (project_access == ProjectAccess::ReadOnly) {
        // Nothing is made for a tier that cannot be written: without a database it is off.
        project_writes_refused = project_read_only_error();
        if (!project_off && project && !holds_no_database(*project)) {
            project_opening = std::async(std::launch::deferred, [file = *project] { return open_tier_db_snapshot(file); });
        } else if (!project_off && project) {
            project_off = project_read_only_error();
        }
    } else if (!project_off) {
        project_opening = opening(project);
    }
    auto global_db = open_or_set_aside(global, "global", image_file);
    // A project database that cannot be opened (unreadable, another program's) takes only its
    // own tier away: its writes fail naming the file, and the user is told which file it is. The
    // global database is the one the store cannot do without.
    SharedTierDb project_db;
    if (project_opening.valid()) {
        auto opened = project_opening.get();
        if (opened) {
            project_db = std::move(*opened);
        } else {
            tell_user_once(fmt::format("memory: the project memory database cannot be opened ({}); the "
                                       "project memory is off for this run",
                                       opened.error().display()));
            project_off = tier_off_error("project", opened.error());
        }
    }
    if (!global_db) return std::unexpected(global_db.error());
    std::optional<DefaultSession> default_session;
    if (session) default_session = DefaultSession{.path = *session, .graph = kg_enabled(env)};
    return std::make_shared<const TierDbSet>(std::move(*global_db), std::move(project_db), nullptr,
                                             std::move(default_session), std::move(project_off),
                                             std::move(project_writes_refused));
}

MemoryResult<SharedTierDb> conn_for_tier(const TierDbSet& set, MemoryTier tier) {
    switch (tier) {
    case MemoryTier::Session:
        if (auto db = set.session()) return db;
        if (auto off = set.session_off()) return std::unexpected(std::move(*off));
        return set.global();
    case MemoryTier::Project:
        if (set.project_writes_refused()) return std::unexpected(*set.project_writes_refused());
        if (set.project()) return set.project();
        // Another database would take records its tier's own never sees again.
        if (set.project_off()) return std::unexpected(*set.project_off());
        return set.global();
    case MemoryTier::Global:
        break;
    }
    return set.global();
}

SharedTierDb conn_to_read(const TierDbSet& set, MemoryTier tier) {
    // A read-only session reads its project's records from the snapshot.
    if (tier == MemoryTier::Project && set.project_writes_refused()) return set.project();
    auto db = conn_for_tier(set, tier);
    return db ? std::move(*db) : nullptr;
}

MemoryResult<void> rebind_session(const TierDbSet& set, const std::filesystem::path& path,
                                  const qorva_base::Environment& env) {
    const bool fresh = holds_no_database(path);
    if (auto prepared = prepare_private_file(path); !prepared)
        return std::unexpected(naming_file(prepared.error(), path));
    const bool graph = kg_enabled(env);
    // A new session's database is created and migrated while the session goes on starting (its
    // file, hooks, the first message); whoever reads the slot first waits for what is left.
    // The image of a new session's database is kept in the folder above the sessions' own (the
    // memory folder), where it is not taken for a session's file.
    const auto sessions = path.parent_path();
    const auto remembered = sessions.has_parent_path() ? sessions.parent_path() / session_image_file_name
                                                       : std::filesystem::path();
    set.bind_session_later(std::async(std::launch::async, [path, fresh, graph, remembered]() -> MemoryResult<SharedTierDb> {
        auto opened = open_prepared_tier_db(path, fresh, true, fresh ? &new_session_image(graph, remembered) : nullptr);
        if (opened && graph) prepare_graph_tables(**opened);
        return opened;
    }));
    return {};
}

} // namespace qorva_memory::db
