#pragma once
// The job store: `cron/jobs.json` under the base directory (QUORVEL_HOME, else ~/.quorvel), with
// a keyed integrity tag and the key `.integrity.key` beside it.
//
//     auto store = qorva_cron::resolve_cron_store_dir();      // touches no file
//     if (!store) return store.error();                       // "store error: cannot resolve …"
//     if (auto added = store->add(job); !added) return added.error();
//     auto due = store->verify_jobs_integrity();              // empty unless the tag verifies
//
// Every operation reads the document, changes it and writes it whole; nothing is cached. A write
// that cannot be signed (the key cannot be made or read) or locked (the lock file cannot be
// stored) fails and leaves `jobs.json` as it was: an unsigned job would never fire. Every
// operation runs under an exclusive `flock` on `cron/.jobs.lock`, so the agent's runner, the
// cron tool, the command line and the daemon, in one process or several, never lose each
// other's changes. The document is written to a uniquely named temporary file, flushed and
// renamed over `jobs.json`, so a reader sees the old or the new document and nothing between.
// A document without a valid tag still lists and edits normally, but `verify_jobs_integrity`
// withholds all its jobs from auto-fire until a write through the store tags it again.

#include <qorva_base/env.hpp>
#include <qorva_cron/records.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qorva_cron {

/// The base directory: QUORVEL_HOME when present (even empty), else `.quorvel` in HOME.
[[nodiscard]] std::optional<std::filesystem::path>
cron_base_dir(const qorva_base::Environment& env = qorva_base::process_environment());
/// `cron/jobs.json` under the base directory.
[[nodiscard]] std::optional<std::filesystem::path>
default_cron_jobs_path(const qorva_base::Environment& env = qorva_base::process_environment());
/// `cron/history.jsonl` under the base directory.
[[nodiscard]] std::optional<std::filesystem::path>
default_cron_history_path(const qorva_base::Environment& env = qorva_base::process_environment());

// --- file functions (synchronous; they take the path of jobs.json; no lock of their own) -----

/// The document: no file or an empty one is an empty document; Io for other read errors
/// (including a file beyond 64 MiB); Serde when it reads neither strictly nor leniently.
[[nodiscard]] std::expected<JobsFile, CronError> load_jobs_file(const std::filesystem::path& path);
/// The jobs as the document holds them: a `no_sink` result without its reason (the history
/// keeps it), so that the document has only the members every release tags.
[[nodiscard]] std::vector<CronJob> in_document_form(std::vector<CronJob> jobs);
/// Whether a save may go out without its tag. An unsigned document fires nothing, so a write
/// the user asked for fails instead (`Required`); the runner's record of a fire is written all
/// the same (`IfPossible`), so that the occurrence is never fired twice.
enum class Signing { Required, IfPossible };

/// Writes `jobs` in their document form (`in_document_form`), tagged with the key. Without a
/// key a `Required` save is Io naming the key's failure and writes nothing; an `IfPossible` one
/// writes the document untagged. Io on failure, with the previous document intact.
[[nodiscard]] std::expected<void, CronError> save_jobs_file(const std::filesystem::path& path,
                                                            const std::vector<CronJob>& jobs,
                                                            Signing signing = Signing::Required);
/// The key in the directory of `path`, made (32 random bytes, 0600, created exclusively) when
/// missing or empty. Io when it cannot be stored, or when a key file is there but cannot be
/// read: that one is never replaced, since a new key would make every stored tag a mismatch.
[[nodiscard]] std::expected<std::string, CronError> ensure_integrity_key(const std::filesystem::path& path);
/// 32 lower-case hexadecimal characters: two FNV-1a 64 hashes over key, canonical JSON, key.
[[nodiscard]] std::string compute_jobs_tag(std::string_view key, const std::vector<CronJob>& jobs);

enum class TagVerification { Verified, Missing, Mismatch };

struct VerifiedJobsFile {
    JobsFile document;
    TagVerification verification = TagVerification::Missing;
};

/// Loads the document and checks its tag (making the key when it is missing).
[[nodiscard]] std::expected<VerifiedJobsFile, CronError>
verify_jobs_tag(const std::filesystem::path& path);

// --- the store interface ---------------------------------------------------------------------

/// Every job, with what the document's tag says of them: unless `Verified`, none fires by itself.
struct CheckedJobs {
    std::vector<CronJob> jobs;
    TagVerification verification = TagVerification::Verified;
};

/// What a user is told of jobs that will not fire by themselves; nothing when the tag verifies.
[[nodiscard]] std::optional<std::string_view> unsigned_jobs_text(TagVerification verification);

/// A runner's claim on one job: while it lives no other runner fires that job.
class CronClaim {
public:
    virtual ~CronClaim() = default;
};

/// What the runner records after a fire attempt: `last_result` always, `last_fired` when set.
struct FireUpdate {
    std::optional<Timestamp> last_fired;
    CronFireOutcome last_result;
};

class CronStore {
public:
    virtual ~CronStore() = default;

    /// All jobs, whatever the tag says.
    [[nodiscard]] virtual std::expected<std::vector<CronJob>, CronError> list() = 0;
    /// All jobs and whether the tag lets them fire. Stores that keep no tag say `Verified`.
    [[nodiscard]] virtual std::expected<CheckedJobs, CronError> list_checked() {
        auto jobs = list();
        if (!jobs) return std::unexpected(std::move(jobs.error()));
        return CheckedJobs{std::move(*jobs), TagVerification::Verified};
    }
    /// Appends `job`, or replaces the first job with its id in place.
    [[nodiscard]] virtual std::expected<void, CronError> add(CronJob job) = 0;
    /// Replaces the first job with `job`'s id; JobNotFound (nothing written) when none has it.
    [[nodiscard]] virtual std::expected<void, CronError> update(CronJob job) = 0;
    /// Drops every job with `id`; JobNotFound (nothing written) when none has it.
    [[nodiscard]] virtual std::expected<void, CronError> remove(std::string_view id) = 0;
    /// Sets `enabled` of the first job with `id` and saves, even when unchanged.
    [[nodiscard]] virtual std::expected<void, CronError> set_enabled(std::string_view id,
                                                                     bool enabled) = 0;
    /// The jobs that may fire by themselves: all of them when the tag verifies, else none (with
    /// a warning when there were jobs).
    [[nodiscard]] virtual std::expected<std::vector<CronJob>, CronError>
    verify_jobs_integrity() = 0;

    /// One locked read-modify-write of the first job with `id`: `change` edits it, the document
    /// is saved, and the changed job is returned. JobNotFound when none has it; an error that
    /// `change` returns ends the operation with nothing written.
    using JobChange = std::function<std::expected<void, CronError>(CronJob&)>;
    [[nodiscard]] virtual std::expected<CronJob, CronError> modify(std::string_view id,
                                                                   const JobChange& change) = 0;
    /// Records a fire attempt on the job as it is stored now: only `last_fired` (when the update
    /// has one) and `last_result` change. JobNotFound when the job was removed meanwhile.
    [[nodiscard]] virtual std::expected<void, CronError> record_fire(std::string_view id,
                                                                     const FireUpdate& update) = 0;
    /// A claim on `id` for one fire, or null when another runner holds it. Stores without
    /// cross-process runners may answer a claim that guards nothing.
    [[nodiscard]] virtual std::unique_ptr<CronClaim> try_claim(std::string_view id) = 0;
};

using SharedCronStore = std::shared_ptr<CronStore>;

/// The store over one `jobs.json`. Cheap to copy; copies share the files, not any memory.
class FileCronStore final : public CronStore {
public:
    explicit FileCronStore(std::filesystem::path jobs_path);

    [[nodiscard]] const std::filesystem::path& jobs_path() const { return m_jobs_path; }

    [[nodiscard]] std::expected<std::vector<CronJob>, CronError> list() override;
    [[nodiscard]] std::expected<CheckedJobs, CronError> list_checked() override;
    [[nodiscard]] std::expected<void, CronError> add(CronJob job) override;
    [[nodiscard]] std::expected<void, CronError> update(CronJob job) override;
    [[nodiscard]] std::expected<void, CronError> remove(std::string_view id) override;
    [[nodiscard]] std::expected<void, CronError> set_enabled(std::string_view id,
                                                             bool enabled) override;
    [[nodiscard]] std::expected<std::vector<CronJob>, CronError> verify_jobs_integrity() override;
    [[nodiscard]] std::expected<CronJob, CronError> modify(std::string_view id,
                                                           const JobChange& change) override;
    [[nodiscard]] std::expected<void, CronError> record_fire(std::string_view id,
                                                             const FireUpdate& update) override;
    /// A non-blocking `flock` on `cron/.claims/<sha-256 of the id>`; without a claims directory
    /// (it cannot be made) the claim guards nothing and the store's own re-check remains.
    [[nodiscard]] std::unique_ptr<CronClaim> try_claim(std::string_view id) override;

private:
    [[nodiscard]] std::expected<CronJob, CronError> modify_job(std::string_view id, const JobChange& change,
                                                               Signing signing);

    std::filesystem::path m_jobs_path;
};

/// The store at `default_cron_jobs_path`; Store "cannot resolve QUORVEL_HOME or $HOME for cron
/// store" without a base directory. Touches no file.
[[nodiscard]] std::expected<FileCronStore, CronError>
resolve_cron_store_dir(const qorva_base::Environment& env = qorva_base::process_environment());

} // namespace qorva_cron
