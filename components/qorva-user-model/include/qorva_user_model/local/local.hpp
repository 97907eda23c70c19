#pragma once
// The local user-model backend ("local"): the records in the process, written back whole to
// `user-model.json` after every observation.
//
//     auto path = qorva_user_model::resolve_user_model_file(working_dir);   // auto-memory dir, else .quorvel/
//     auto store = qorva_user_model::LocalUserModel::open(path);            // a missing file: no users
//     if (!store) warn(store.error().display());                             // "json: … at line 1 column 0"
//     auto backend = qorva_user_model::local_user_model_handle(std::move(*store));
//
// An observation counts, blends its style fingerprint into the stored scores (the running mean
// of the fingerprints and one starting 0.0), keeps the newest time and records an outcome under
// "{domain}.last_outcome". Name, summary, inferences and expertise are never changed here.
//
// Writes go through `write_file_atomic` (a reader sees the old or the new file, never a torn
// one) and are serialised, within the process by a write turn and across processes by an
// advisory lock on `user-model.json.lock` beside the file. Under that lock the writer reads the
// file again and folds the observations it has not written yet into what it finds, so runs that
// observe at the same time each add theirs (seven runs of one observation count seven). A file
// that cannot be read or parsed then is not taken as the truth: the records this store last
// read or wrote are. A failed write is logged (target qorva_user_model::local) and loses
// nothing: the observations stay pending and the next write carries them.

#include <qorva_user_model/backend.hpp>
#include <qorva_user_model/disk_state.hpp>

#include <qorva_base/env.hpp>

#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

namespace qorva_user_model {

inline constexpr std::string_view local_log_target = "qorva_user_model::local";

/// The largest `user-model.json` read (16 MiB).
inline constexpr std::size_t max_user_model_file_bytes = std::size_t{16} << 20;

class LocalUserModel final : public UserModelBackend {
public:
    /// The store of the file at `path` with its users read; a missing file (or one whose
    /// metadata cannot be read) gives no users. `Io` when it cannot be read, `Json` when it
    /// does not parse.
    [[nodiscard]] static std::expected<LocalUserModel, UserModelError> open(const std::filesystem::path& path);
    /// A store with no file: it never writes.
    [[nodiscard]] static LocalUserModel in_memory();

    LocalUserModel(LocalUserModel&& other) noexcept;
    LocalUserModel& operator=(LocalUserModel&&) = delete;

    [[nodiscard]] std::expected<UserBrief, UserModelError> brief(std::string_view user_id) const override;
    [[nodiscard]] std::expected<Preferences, UserModelError> preferences(std::string_view user_id) const override;
    /// Never fails.
    [[nodiscard]] std::expected<void, UserModelError> observe(std::string_view user_id,
                                                              const Observation& observation) const override;
    [[nodiscard]] std::string_view name() const override { return "local"; }

    [[nodiscard]] const std::optional<std::filesystem::path>& file() const { return m_file; }
    /// A copy of every record.
    [[nodiscard]] std::map<std::string, UserRecord> users() const;

private:
    LocalUserModel(std::optional<std::filesystem::path> file, std::map<std::string, UserRecord> users);
    /// Writes the file unless a write since change `change` already holds it.
    void persist(std::uint64_t change) const;

    /// An observation folded into `m_users` and not yet into the file.
    struct Pending {
        std::uint64_t change = 0;
        std::string user_id;
        Observation observation;
    };

    std::optional<std::filesystem::path> m_file;
    // Shared handles are const: the store guards its own state.
    mutable std::shared_mutex m_lock;
    mutable std::map<std::string, UserRecord> m_users;
    mutable std::uint64_t m_changes = 0;   ///< observations folded in; guarded by m_lock
    mutable std::vector<Pending> m_pending; ///< guarded by m_lock; only with a file
    mutable std::mutex m_persist;
    mutable std::map<std::string, UserRecord> m_base; ///< the file as last read or written; guarded by m_persist
    mutable std::uint64_t m_written = 0;    ///< changes the file holds; guarded by m_persist
    mutable bool m_dir_ready = false;       ///< guarded by m_persist
    mutable std::size_t m_last_bytes = 0; ///< guarded by m_persist
};

/// Folds one observation into `record` (count, blended scores, newest time, outcome tag). A
/// fingerprint with a value that is not finite leaves the scores unchanged.
void apply_observation(UserRecord& record, const Observation& observation);

/// `dir` / "user-model.json", or nothing without a directory.
[[nodiscard]] std::optional<std::filesystem::path> user_model_file_in(const std::optional<std::filesystem::path>& dir);
/// `file` when given, else `working_dir` / ".quorvel" / "user-model.json".
[[nodiscard]] std::filesystem::path user_model_path(const std::optional<std::filesystem::path>& file,
                                                    const std::filesystem::path& working_dir);
/// The user-model file of a working directory: in its project auto-memory directory, else in
/// ".quorvel" under it.
[[nodiscard]] std::filesystem::path
resolve_user_model_file(const std::filesystem::path& working_dir,
                        const qorva_base::Environment& env = qorva_base::process_environment());

/// A shared handle to the store, or nothing.
[[nodiscard]] SharedUserModel local_user_model_handle(std::optional<LocalUserModel> store);

/// The store of the file at `path`, one per file in the process: sessions of one process that
/// share a user-model file share its records (none overwrites another's observations with its
/// own older copy) and its writes. Opened as `LocalUserModel::open` does while no handle to it
/// is held; its errors when opening fails.
[[nodiscard]] std::expected<SharedUserModel, UserModelError> shared_local_user_model(const std::filesystem::path& path);

} // namespace qorva_user_model
