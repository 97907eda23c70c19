/*
 * Keeps the cron jobs in one JSON document on disk, signed with a tag that is made from the jobs
 * and a key file in the same folder, so that a document whose tag is absent or does not match
 * yields no jobs for automatic firing. A change takes the folder's lock, loads the document,
 * alters it in memory, then computes a new tag and writes the document back whole. Reads take the
 * same lock and compare the stored tag with a fresh one. The free functions that load, save and
 * verify take no lock; the FileCronStore methods hold it around them. Claims are separate lock
 * files named after the job id, held as long as the returned object lives.
 */
#include <qorva_cron/store.hpp>

#include <qorva_base/fs.hpp>
#include <qorva_base/ids.hpp>
#include <qorva_base/log.hpp>
#include <qorva_config/paths.hpp>

#include <fmt/format.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <system_error>
#include <unistd.h>

namespace qorva_cron {

namespace {

constexpr std::string_view kStoreTarget = "qorva_cron::store";
constexpr std::string_view kKeyFileName = ".integrity.key";
constexpr std::string_view kLockFileName = ".jobs.lock";
constexpr std::string_view kClaimsDirName = ".claims";
/// Documents are small; a file beyond this is refused rather than read into memory.
constexpr std::size_t kMaxJobsFileBytes = 64u << 20;
// A key made here is far smaller; the cap only bounds what is read, and read_key accepts any
// non-empty content below it.
constexpr std::size_t kMaxKeyFileBytes = 1u << 20;

// The standard 64-bit FNV-1a parameters. Like the seed below, they go into the stored tags, so
// they cannot change without turning those tags into mismatches.
constexpr std::uint64_t kFnvOffsetBasis = 0xcbf29ce484222325ULL;
constexpr std::uint64_t kFnvPrime = 0x100000001b3ULL;
/// The start value of the tag's second hash. Changing it makes every stored tag a mismatch.
constexpr std::uint64_t kSecondHashSeed = 0x6a09e667f3bcc908ULL;

// A bare file name such as "jobs.json" has an empty parent; "." gives the folder-making calls a
// real path to work on.
std::filesystem::path dir_of(const std::filesystem::path& path) {
    auto parent = path.parent_path();
    return parent.empty() ? std::filesystem::path(".") : parent;
}

CronError io_error(std::error_code code) { return CronError::io(qorva_base::io_error_display(code)); }

// Call it straight after the failed system call, since a later call may overwrite errno.
std::error_code last_error() { return std::error_code(errno, std::generic_category()); }

/// An open descriptor, closed when it goes.
class Fd {
public:
    explicit Fd(int fd = -1) : m_fd(fd) {}
    // The source is left at -1, so its destructor closes nothing and the descriptor is closed
    // exactly once.
    Fd(Fd&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
    // Assigning over a held descriptor would have to close it first, and with it drop its lock; a
    // descriptor is only ever moved into a new object.
    Fd& operator=(Fd&&) = delete;
    ~Fd() {
        if (m_fd >= 0) ::close(m_fd);
    }
    [[nodiscard]] int get() const { return m_fd; }
    [[nodiscard]] bool valid() const { return m_fd >= 0; }

private:
    int m_fd;
};

// A signal can interrupt the wait for a lock, which is no refusal, so the call is repeated. On any
// other failure errno is still that of flock, and try_claim reads it.
int flock_retrying(int fd, int operation) {
    int rc;
    do {
        rc = ::flock(fd, operation);
    } while (rc != 0 && errno == EINTR);
    return rc;
}

/// Whether a failure to make the lock file stops the operation. A write without its lock could
/// lose another writer's change and still answer "done"; a read goes on unlocked (it changes
/// nothing).
enum class LockUse { Read, Write };

/// The errors that say the lock file could not be stored at all: the disk, not the folder's
/// rights (which the write itself will meet and name).
bool is_storage_failure(int error) { return error == ENOSPC || error == EIO || error == EDQUOT; }

/// The store's exclusive lock, held while one operation runs. When the lock file cannot be made
/// for want of rights (an unwritable directory) the operation goes on unlocked: it will fail at
/// its write anyway, and reads stay possible; a filesystem without `flock` goes on unlocked too.
class StoreLock {
public:
    // Waits until the present holder lets go. A returned lock may hold no descriptor, meaning the
    // operation runs unlocked; an error comes back only for a write on failing or full storage.
    // Never take it twice in one call chain: the second open gets its own flock and would wait for
    // the first forever.
    static std::expected<StoreLock, CronError> take(const std::filesystem::path& jobs_path, LockUse use) {
        StoreLock lock;
        const auto dir = dir_of(jobs_path);
        (void)qorva_base::ensure_dir(dir);
        // The lock sits on a file of its own because jobs.json is replaced by each save: a lock on
        // the replaced file would not hold back a process that opens the new one.
        const auto lock_path = dir / kLockFileName;
        // O_CLOEXEC keeps a started program from inheriting the descriptor, which would hold the
        // lock beyond the end of the operation.
        Fd fd(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
        if (!fd.valid()) {
            const auto error = last_error();
            if (use == LockUse::Write && is_storage_failure(error.value())) {
                return std::unexpected(CronError::io(fmt::format("cannot create the cron store's lock {}: {}",
                                                                 lock_path.string(),
                                                                 qorva_base::io_error_display(error))));
            }
            QLOG_DEBUG(kStoreTarget, "cron store lock unavailable; continuing unlocked",
                       {{"error", qorva_base::io_error_display(error)}});
            return lock;
        }
        if (flock_retrying(fd.get(), LOCK_EX) != 0) return lock;
        lock.m_fd.emplace(std::move(fd));
        return lock;
    }

private:
    StoreLock() = default;
    std::optional<Fd> m_fd; // closing the descriptor releases the lock
};

// Destroying the claim closes the descriptor and so releases the lock; the claim file itself stays
// on disk.
class FileClaim final : public CronClaim {
public:
    explicit FileClaim(Fd fd) : m_fd(std::move(fd)) {}

private:
    Fd m_fd;
};

// Returned when no claim lock could be set up. It is not null, so the caller can tell "go ahead
// without protection" from "someone else holds this job".
class UnguardedClaim final : public CronClaim {};

// Takes the running hash, so calls can be chained: hashing "ab" and then "c" gives the same as
// hashing "abc". The multiplication is meant to wrap at 64 bits. Bytes are read as unsigned
// because a signed 0xff would widen to all one bits and give another hash.
std::uint64_t fnv1a(std::uint64_t hash, std::string_view bytes) {
    for (unsigned char c : bytes) {
        hash ^= c;
        hash *= kFnvPrime;
    }
    return hash;
}

// The loop gathers differences without stopping at the first, so its running time does not show
// how much of the tag was right. Only a difference in length returns early.
bool equal_in_constant_time(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i)
        diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

// Joins the raw bytes of two random UUIDs. The result is binary and may contain zero bytes, so it
// must be handled with its size and not as a C string.
std::string new_key() {
    std::string key;
    for (int i = 0; i < 2; ++i) {
        const auto bytes = qorva_base::Uuid::new_v4().bytes();
        key.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    }
    return key;
}

/// Creates the key file only when no file is there, so two processes never both make one. A
/// failed write removes what it began, so no partial key is ever read back.
enum class CreateResult { Created, Exists, Failed };
CreateResult create_key_exclusively(const std::filesystem::path& key_path, std::string_view key,
                                    std::error_code& failure) {
    Fd fd(::open(key_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!fd.valid()) {
        if (errno == EEXIST) return CreateResult::Exists;
        failure = last_error();
        return CreateResult::Failed;
    }
    // The error code is passed in before unlink runs, since unlink may itself change errno.
    auto fail = [&](std::error_code code) {
        failure = code;
        ::unlink(key_path.c_str());
        return CreateResult::Failed;
    };
    std::size_t done = 0;
    // A write may take only part of the bytes: if 20 of 32 go out, done becomes 20 and the next
    // round writes the remaining 12.
    while (done < key.size()) {
        const ssize_t n = ::write(fd.get(), key.data() + done, key.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(last_error());
        // A write of zero bytes sets no errno and would otherwise repeat without end, so it is
        // reported as an I/O error.
        if (n == 0) return fail(std::make_error_code(std::errc::io_error));
        done += static_cast<std::size_t>(n);
    }
    // The key must have reached the disk before a tag is made with it; if it were lost in a crash,
    // the tag could not be matched again.
    if (::fsync(fd.get()) != 0) return fail(last_error());
    return CreateResult::Created;
}

/// The key file's bytes; nothing when it is missing or empty (both are made anew); an error when
/// it is there but cannot be read, which must not be taken for a missing key: a new one would
/// turn every tag made with the old one into a mismatch.
std::expected<std::optional<std::string>, CronError> read_key(const std::filesystem::path& key_path) {
    auto bytes = qorva_base::read_file_capped(key_path, kMaxKeyFileBytes);
    if (!bytes) {
        const auto& error = bytes.error();
        // Only "no such file" counts as missing. Other failures, such as denied access, go on to
        // the error below.
        if (error.kind() == qorva_base::FileReadError::Kind::Io &&
            error.code() == std::errc::no_such_file_or_directory)
            return std::nullopt;
        return std::unexpected(
            CronError::io(fmt::format("cannot read the cron key {}: {}", key_path.string(), error.display())));
    }
    if (bytes->empty()) return std::nullopt;
    return std::optional<std::string>(std::move(*bytes));
}

CronError key_not_stored(const std::filesystem::path& key_path, std::error_code code) {
    return CronError::io(fmt::format("cannot store the cron key {}: {}", key_path.string(),
                                     qorva_base::io_error_display(code)));
}

// Gives the first job with this id, or end(). The iterator points into the caller's vector and is
// no longer valid once that vector grows.
std::vector<CronJob>::iterator find_job(std::vector<CronJob>& jobs, std::string_view id) {
    return std::find_if(jobs.begin(), jobs.end(), [&](const CronJob& j) { return j.id == id; });
}

} // namespace

// The program's folder as every other command resolves it: with HOME unset, the account's home
// from the password database.
std::optional<std::filesystem::path> cron_base_dir(const qorva_base::Environment& env) {
    return qorva_config::program_dir(env);
}

// The folder chosen here also receives the key, the lock and the claims, since their paths are
// built from the parent of the jobs path.
std::optional<std::filesystem::path> default_cron_jobs_path(const qorva_base::Environment& env) {
    auto base = cron_base_dir(env);
    if (!base) return std::nullopt;
    return *base / "cron" / "jobs.json";
}

std::optional<std::filesystem::path> default_cron_history_path(const qorva_base::Environment& env) {
    auto base = cron_base_dir(env);
    if (!base) return std::nullopt;
    return *base / "cron" / "history.jsonl";
}

// A missing or empty file counts as a document with no jobs and no tag, so the first add can start
// from it. Other read failures are errors; taken as empty, they would let the next save replace
// existing jobs with almost nothing. The tag is not compared here: verify_jobs_tag does that.
std::expected<JobsFile, CronError> load_jobs_file(const std::filesystem::path& path) {
    auto bytes = qorva_base::read_file_capped(path, kMaxJobsFileBytes);
    if (!bytes) {
        const auto& error = bytes.error();
        if (error.kind() == qorva_base::FileReadError::Kind::Io &&
            error.code() == std::errc::no_such_file_or_directory)
            return JobsFile{};
        return std::unexpected(CronError::io(error.display()));
    }
    if (bytes->empty()) return JobsFile{};
    return read_jobs_document(*bytes);
}

// Returns the stored key, or makes and stores one. Verification calls it too, so even a read may
// create the key file; a tag made with an earlier, lost key then shows as a mismatch.
std::expected<std::string, CronError> ensure_integrity_key(const std::filesystem::path& path) {
    const auto dir = dir_of(path);
    const auto key_path = dir / kKeyFileName;
    auto existing = read_key(key_path);
    if (!existing) return std::unexpected(std::move(existing.error()));
    if (*existing) return std::move(**existing);
    (void)qorva_base::ensure_dir(dir);
    std::string key = new_key();
    std::error_code ec;
    // If this check itself fails it answers false, and the exclusive creation then meets and
    // reports the real error. A file that does exist here was read as empty and goes on to be
    // replaced.
    if (!std::filesystem::exists(key_path, ec)) {
        std::error_code failure;
        switch (create_key_exclusively(key_path, key, failure)) {
        case CreateResult::Created: return key;
        case CreateResult::Exists: {
            auto theirs = read_key(key_path);
            if (!theirs) return std::unexpected(std::move(theirs.error()));
            // Another process created the key in the meantime. Its key is used and ours dropped,
            // so that both sign with the same one.
            if (*theirs) return std::move(**theirs);
            break; // made empty by someone: replace it below
        }
        case CreateResult::Failed: return std::unexpected(key_not_stored(key_path, failure));
        }
    }
    // An empty key file is replaced whole.
    if (auto written = qorva_base::write_file_atomic(key_path, key, {.mode = qorva_base::kPrivateFileMode}); !written)
        return std::unexpected(key_not_stored(key_path, written.error()));
    return key;
}

// Hashes key, canonical text and key again, once from each of two seeds. Each hash is padded to 16
// hex digits, so a value of 0x1f still fills its half and the tag is always 32 characters. It
// covers the parsed jobs and not the file's bytes, so a mere change of layout does not alter it.
std::string compute_jobs_tag(std::string_view key, const std::vector<CronJob>& jobs) {
    const std::string canonical = canonical_jobs_json(jobs);
    auto hash = [&](std::uint64_t seed) { return fnv1a(fnv1a(fnv1a(seed, key), canonical), key); };
    return fmt::format("{:016x}{:016x}", hash(kFnvOffsetBasis), hash(kSecondHashSeed));
}

// Works on its own copy, so modify_job can still return a job with its reason while the document
// goes without it.
std::vector<CronJob> in_document_form(std::vector<CronJob> jobs) {
    // A `no_sink` result's reason stays in the history, whose readers pass over what they do not
    // know; in the document it would change the tag that every release computes over the
    // members it knows, and an older one would withhold every job as tampered with.
    for (auto& job : jobs) {
        if (!job.last_result) continue;
        if (auto* no_sink = std::get_if<CronFireNoSink>(&*job.last_result)) no_sink->reason.reset();
    }
    return jobs;
}

// The caller must hold the store's lock. The folder comes first because the key is stored in it,
// and the tag comes before the single write so that jobs and tag land together.
std::expected<void, CronError> save_jobs_file(const std::filesystem::path& path,
                                              const std::vector<CronJob>& held, Signing signing) {
    if (auto made = qorva_base::ensure_dir(dir_of(path)); !made) return std::unexpected(io_error(made.error()));
    const std::vector<CronJob> jobs = in_document_form(held);
    JobsFile document{jobs, std::nullopt};
    auto key = ensure_integrity_key(path);
    if (key) {
        // Signed over the jobs as they will be written, not over `held`: a tag that covered a
        // dropped reason would not match when the document is read back.
        document.integrity = compute_jobs_tag(*key, jobs);
    } else if (signing == Signing::Required) {
        // Unsigned, every job of the document would be withheld from auto-fire, while the
        // command that wrote it said it was done.
        return std::unexpected(CronError::io(key.error().detail() + "; jobs.json was not changed"));
    } else {
        QLOG_WARN(kStoreTarget, "cron jobs.json written without its integrity tag; no job fires until it is signed again",
                  {{"path", path.string()}, {"error", key.error().display()}});
    }
    if (auto written = qorva_base::write_file_atomic(path, write_jobs_document(document)); !written)
        return std::unexpected(io_error(written.error()));
    return {};
}

// Fails only when the document cannot be loaded; trouble with the key or the tag goes into the
// verdict instead. The caller should hold the store's lock, so that no other writer changes the
// document meanwhile.
std::expected<VerifiedJobsFile, CronError> verify_jobs_tag(const std::filesystem::path& path) {
    auto document = load_jobs_file(path);
    if (!document) return std::unexpected(std::move(document.error()));
    auto key = ensure_integrity_key(path);
    VerifiedJobsFile out{std::move(*document), TagVerification::Missing};
    if (!key) QLOG_DEBUG(kStoreTarget, "cron key unavailable", {{"error", key.error().display()}});
    // Without a tag there is nothing to compare, so the verdict stays Missing whether or not a key
    // could be had.
    if (!out.document.integrity) return out;
    // A tag that cannot be checked counts as a mismatch, so an unreadable key withholds the jobs
    // and does not let them fire unchecked.
    if (!key) {
        out.verification = TagVerification::Mismatch;
        return out;
    }
    const std::string computed = compute_jobs_tag(*key, out.document.jobs);
    out.verification = equal_in_constant_time(*out.document.integrity, computed)
                           ? TagVerification::Verified
                           : TagVerification::Mismatch;
    return out;
}

// Gives the text that explains why jobs are withheld, or nothing when the tag matched. The advice
// in it works because set_enabled saves through save_jobs_file, which signs the whole document
// anew.
std::optional<std::string_view> unsigned_jobs_text(TagVerification verification) {
    switch (verification) {
    case TagVerification::Verified: return std::nullopt;
    case TagVerification::Missing:
        return "will not fire: not signed; `cron disable` then `cron enable` signs it again";
    case TagVerification::Mismatch:
        return "will not fire: its signature does not match (jobs.json was changed outside the program); "
               "`cron disable` then `cron enable` signs it again";
    }
    return std::nullopt;
}

// --- FileCronStore ---------------------------------------------------------------------------

FileCronStore::FileCronStore(std::filesystem::path jobs_path) : m_jobs_path(std::move(jobs_path)) {}

// Drops the verdict on the tag; a caller that must know whether the jobs may fire uses
// list_checked.
std::expected<std::vector<CronJob>, CronError> FileCronStore::list() {
    auto checked = list_checked();
    if (!checked) return std::unexpected(std::move(checked.error()));
    return std::move(checked->jobs);
}

// Returns the jobs even when the tag is absent or wrong, with the verdict beside them, whereas
// verify_jobs_integrity gives back an empty list in those cases.
std::expected<CheckedJobs, CronError> FileCronStore::list_checked() {
    auto lock = StoreLock::take(m_jobs_path, LockUse::Read);
    if (!lock) return std::unexpected(std::move(lock.error()));
    auto verified = verify_jobs_tag(m_jobs_path);
    if (!verified) return std::unexpected(std::move(verified.error()));
    return CheckedJobs{std::move(verified->document.jobs), verified->verification};
}

// A job whose id is already present is replaced in its place, so adding the same id twice does not
// make a second entry.
std::expected<void, CronError> FileCronStore::add(CronJob job) {
    auto lock = StoreLock::take(m_jobs_path, LockUse::Write);
    if (!lock) return std::unexpected(std::move(lock.error()));
    // Load only once the lock is taken. The save writes the whole document, so a copy read earlier
    // would wipe out a job that another process added in between.
    auto document = load_jobs_file(m_jobs_path);
    if (!document) return std::unexpected(std::move(document.error()));
    auto& jobs = document->jobs;
    if (auto it = find_job(jobs, job.id); it != jobs.end()) {
        *it = std::move(job);
    } else {
        jobs.push_back(std::move(job));
    }
    return save_jobs_file(m_jobs_path, jobs);
}

// Unlike add, it refuses an unknown id, so a job that was removed in the meantime is not brought
// back.
std::expected<void, CronError> FileCronStore::update(CronJob job) {
    auto lock = StoreLock::take(m_jobs_path, LockUse::Write);
    if (!lock) return std::unexpected(std::move(lock.error()));
    auto document = load_jobs_file(m_jobs_path);
    if (!document) return std::unexpected(std::move(document.error()));
    auto& jobs = document->jobs;
    auto it = find_job(jobs, job.id);
    if (it == jobs.end()) return std::unexpected(CronError::job_not_found(job.id));
    *it = std::move(job);
    return save_jobs_file(m_jobs_path, jobs);
}

std::expected<void, CronError> FileCronStore::remove(std::string_view id) {
    auto lock = StoreLock::take(m_jobs_path, LockUse::Write);
    if (!lock) return std::unexpected(std::move(lock.error()));
    auto document = load_jobs_file(m_jobs_path);
    if (!document) return std::unexpected(std::move(document.error()));
    auto& jobs = document->jobs;
    // Removes all entries with this id, where find_job would reach only the first. When none
    // matched, the method returns before the save and the file stays untouched.
    const auto removed = std::erase_if(jobs, [&](const CronJob& j) { return j.id == id; });
    if (removed == 0) return std::unexpected(CronError::job_not_found(std::string(id)));
    return save_jobs_file(m_jobs_path, jobs);
}

std::expected<void, CronError> FileCronStore::set_enabled(std::string_view id, bool enabled) {
    auto changed = modify(id, [enabled](CronJob& job) -> std::expected<void, CronError> {
        job.enabled = enabled;
        return {};
    });
    if (!changed) return std::unexpected(std::move(changed.error()));
    return {};
}

// Gives the jobs that may fire automatically. A missing or wrong tag leads to an empty list and a
// log entry, not to an error; errors are for a lock or a document that could not be had.
std::expected<std::vector<CronJob>, CronError> FileCronStore::verify_jobs_integrity() {
    auto lock = StoreLock::take(m_jobs_path, LockUse::Read);
    if (!lock) return std::unexpected(std::move(lock.error()));
    auto verified = verify_jobs_tag(m_jobs_path);
    if (!verified) return std::unexpected(std::move(verified.error()));
    auto& jobs = verified->document.jobs;
    switch (verified->verification) {
    case TagVerification::Verified: return std::move(jobs);
    case TagVerification::Mismatch:
        QLOG_WARN(kStoreTarget,
                  "cron jobs.json integrity tag mismatch (tamper) — withholding ALL jobs from auto-fire",
                  {{"path", m_jobs_path.string()}});
        return std::vector<CronJob>{};
    case TagVerification::Missing:
        // A new store has neither file nor tag, and with no jobs there is nothing to withhold, so
        // it gives no warning.
        if (!jobs.empty()) {
            QLOG_WARN(kStoreTarget,
                      "cron jobs.json has no integrity tag — withholding from auto-fire until "
                      "rewritten by the engine",
                      {{"path", m_jobs_path.string()}, {"count", jobs.size()}});
        }
        return std::vector<CronJob>{};
    }
    return std::vector<CronJob>{};
}

// Signing is required here: if the key cannot be had, the change is refused and the document stays
// as it was.
std::expected<CronJob, CronError> FileCronStore::modify(std::string_view id, const JobChange& change) {
    return modify_job(id, change, Signing::Required);
}

// The change runs while the store's lock is held, so it must not call the store's other locking
// methods, which would wait on that same lock.
std::expected<CronJob, CronError> FileCronStore::modify_job(std::string_view id, const JobChange& change,
                                                            Signing signing) {
    // A record of a fire must land even on a failing disk's last bytes, signed or not: without
    // it the occurrence would be fired again.
    auto lock = StoreLock::take(m_jobs_path, signing == Signing::Required ? LockUse::Write : LockUse::Read);
    if (!lock) return std::unexpected(std::move(lock.error()));
    auto document = load_jobs_file(m_jobs_path);
    if (!document) return std::unexpected(std::move(document.error()));
    auto& jobs = document->jobs;
    auto it = find_job(jobs, id);
    if (it == jobs.end()) return std::unexpected(CronError::job_not_found(std::string(id)));
    // If the change reports an error, nothing has been written; its edits were made only to the
    // copy in memory.
    if (auto changed = change(*it); !changed) return std::unexpected(std::move(changed.error()));
    // Copied before the save but handed back only if the save succeeds, so the caller never gets a
    // job that was not stored.
    CronJob result = *it;
    if (auto saved = save_jobs_file(m_jobs_path, jobs, signing); !saved)
        return std::unexpected(std::move(saved.error()));
    return result;
}

// Stores the outcome of a fire. Without a usable key the document is written unsigned, and
// verify_jobs_integrity then withholds its jobs until a later save signs it.
std::expected<void, CronError> FileCronStore::record_fire(std::string_view id, const FireUpdate& update) {
    auto changed = modify_job(
        id,
        [&](CronJob& job) -> std::expected<void, CronError> {
            // An update without a fire time keeps the earlier one: a job last fired at 10:00 still
            // says 10:00, while its result is replaced in any case.
            if (update.last_fired) job.last_fired = update.last_fired;
            job.last_result = update.last_result;
            return {};
        },
        Signing::IfPossible);
    if (!changed) return std::unexpected(std::move(changed.error()));
    return {};
}

// Returns null only when another holder has this job's claim, in this process or a different one;
// it never waits. The claim is apart from the store's lock, so the job can be changed or recorded
// while it is held. The file is left in place on purpose: if it were deleted, a holder and a
// newcomer could each lock a different file under the same name.
std::unique_ptr<CronClaim> FileCronStore::try_claim(std::string_view id) {
    const auto dir = dir_of(m_jobs_path) / kClaimsDirName;
    if (!qorva_base::ensure_dir(dir, qorva_base::kPrivateDirMode)) return std::make_unique<UnguardedClaim>();
    // The id is hashed to 64 hex digits so that one with slashes or of great length still gives a
    // valid file name, the same for each process.
    std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
    crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(id.data()), id.size());
    std::string name;
    for (unsigned char byte : digest) name += fmt::format("{:02x}", byte);
    const auto claim_path = dir / name;
    Fd fd(::open(claim_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (!fd.valid()) return std::make_unique<UnguardedClaim>();
    if (flock_retrying(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        // Only this error says that someone else holds the claim. Others mean that locking does
        // not work here, and the job then goes on unguarded rather than never firing.
        if (errno == EWOULDBLOCK) return nullptr;
        return std::make_unique<UnguardedClaim>();
    }
    return std::make_unique<FileClaim>(std::move(fd));
}

// Only the path is settled here; the cron folder is made when the first operation takes the lock.
std::expected<FileCronStore, CronError> resolve_cron_store_dir(const qorva_base::Environment& env) {
    auto path = default_cron_jobs_path(env);
    if (!path) return std::unexpected(CronError::store("cannot resolve QUORVEL_HOME or $HOME for cron store"));
    return FileCronStore(std::move(*path));
}

} // namespace qorva_cron
