#include <qorva_user_model/local/local.hpp>

#include <qorva_base/fs.hpp>
#include <qorva_base/log.hpp>
#include <qorva_memory/paths/paths.hpp>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>

namespace qorva_user_model {

LocalUserModel::LocalUserModel(std::optional<std::filesystem::path> file, std::map<std::string, UserRecord> users)
    : m_file(std::move(file)), m_users(users), m_base(std::move(users)) {}

LocalUserModel::LocalUserModel(LocalUserModel&& other) noexcept
    : m_file(std::move(other.m_file)), m_users(std::move(other.m_users)),
      m_pending(std::move(other.m_pending)), m_base(std::move(other.m_base)) {}

std::expected<LocalUserModel, UserModelError> LocalUserModel::open(const std::filesystem::path& path) {
    // A run killed while it wrote the file left its temporary copy beside it.
    if (path.has_parent_path()) qorva_base::remove_abandoned_temp_files(path.parent_path());
    std::error_code code;
    (void)std::filesystem::status(path, code);
    if (code || !std::filesystem::exists(path, code)) return LocalUserModel(path, {});
    auto text = qorva_base::read_file_capped(path, max_user_model_file_bytes);
    if (!text) return std::unexpected(UserModelError::io(text.error().display()));
    auto state = read_disk_state(*text);
    if (!state) return std::unexpected(std::move(state.error()));
    return LocalUserModel(path, std::move(state->users));
}

LocalUserModel LocalUserModel::in_memory() {
    return LocalUserModel(std::nullopt, {});
}

std::expected<UserBrief, UserModelError> LocalUserModel::brief(std::string_view user_id) const {
    std::shared_lock lock(m_lock);
    const auto found = m_users.find(std::string(user_id));
    return found == m_users.end() ? UserBrief{} : found->second.brief;
}

std::expected<Preferences, UserModelError> LocalUserModel::preferences(std::string_view user_id) const {
    std::shared_lock lock(m_lock);
    const auto found = m_users.find(std::string(user_id));
    return found == m_users.end() ? Preferences{} : found->second.preferences;
}

void apply_observation(UserRecord& record, const Observation& observation) {
    if (record.obs_count != std::numeric_limits<std::uint64_t>::max()) ++record.obs_count;
    if (const auto& f = observation.style_fingerprint;
        f && std::all_of(f->begin(), f->end(), [](float v) { return std::isfinite(v); })) {
        const float n = static_cast<float>(record.obs_count);
        const float a = 1.0F / std::max(n + 1.0F, 1.0F);
        UserStyle& style = record.brief.style;
        style.formality = a * (*f)[0] + (1.0F - a) * style.formality;
        style.energy = a * (*f)[1] + (1.0F - a) * style.energy;
        style.terseness = a * (*f)[2] + (1.0F - a) * style.terseness;
        style.emoji_use = a * (*f)[3] + (1.0F - a) * style.emoji_use;
    }
    if (observation.ts_secs > record.brief.last_observed_ts) record.brief.last_observed_ts = observation.ts_secs;
    if (observation.outcome && observation.hint.domain)
        record.preferences.tags[outcome_tag_key(*observation.hint.domain)] =
            std::string(outcome_text(*observation.outcome));
}

std::expected<void, UserModelError> LocalUserModel::observe(std::string_view user_id,
                                                            const Observation& observation) const {
    std::uint64_t change = 0;
    {
        std::unique_lock lock(m_lock);
        apply_observation(m_users[std::string(user_id)], observation);
        change = ++m_changes;
        if (m_file) m_pending.push_back({change, std::string(user_id), observation});
    }
    persist(change);
    return {};
}

std::map<std::string, UserRecord> LocalUserModel::users() const {
    std::shared_lock lock(m_lock);
    return m_users;
}

namespace {

/// An exclusive advisory lock on a file beside the user-model file, held while it lives; other
/// processes writing the same file wait for it. Without the lock file (a directory that cannot
/// take it) the write goes on unlocked, as it would on a file system without locks.
class WriterLock {
public:
    explicit WriterLock(const std::filesystem::path& path) {
        m_fd = ::open(path.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
        if (m_fd < 0) {
            QLOG_WARN(local_log_target, "persist lock: " + path.string() + ": " + std::strerror(errno));
            return;
        }
        while (::flock(m_fd, LOCK_EX) != 0) {
            if (errno == EINTR) continue;
            QLOG_WARN(local_log_target, "persist lock: " + path.string() + ": " + std::strerror(errno));
            break;
        }
    }
    ~WriterLock() {
        if (m_fd >= 0) ::close(m_fd); // closing releases the lock
    }
    WriterLock(const WriterLock&) = delete;
    WriterLock& operator=(const WriterLock&) = delete;

private:
    int m_fd = -1;
};

/// The records the file holds now: none for a missing file, nothing (logged) for one that cannot
/// be read or parsed.
std::optional<std::map<std::string, UserRecord>> read_current(const std::filesystem::path& file) {
    std::error_code code;
    if (!std::filesystem::exists(file, code)) {
        if (code) return std::nullopt;
        return std::map<std::string, UserRecord>{};
    }
    auto text = qorva_base::read_file_capped(file, max_user_model_file_bytes);
    if (!text) {
        QLOG_WARN(local_log_target, "persist re-read: " + text.error().display());
        return std::nullopt;
    }
    auto state = read_disk_state(*text);
    if (!state) {
        QLOG_WARN(local_log_target, "persist re-read: " + file.string() + ": " + state.error().display());
        return std::nullopt;
    }
    return std::move(state->users);
}

} // namespace

void LocalUserModel::persist(std::uint64_t change) const {
    if (!m_file) return;
    // One write at a time, each with the records as they stand when its turn comes. Sessions
    // observing at once (one server, many sessions) share writes: whoever waited while another
    // wrote finds its change in the file already, or writes every change made so far in one go.
    std::lock_guard turn(m_persist);
    if (m_written >= change) return;
    // The directories are made once; a failed write makes them again at the next persist.
    if (!m_dir_ready && m_file->has_parent_path()) {
        // The model describes its user: private, as the rest of the data home.
        if (auto made = qorva_base::ensure_dir(m_file->parent_path(), qorva_base::kPrivateDirMode);
            !made) {
            QLOG_WARN(local_log_target, "persist mkdir: " + qorva_base::io_error_display(made.error()));
            return;
        }
    }
    m_dir_ready = true;
    // Other processes write the same file: under their common lock, what the file holds now
    // with this store's unwritten observations folded in.
    const WriterLock lock_file(m_file->string() + ".lock");
    auto merged = read_current(*m_file).value_or(m_base);
    std::uint64_t holds = 0;
    {
        std::shared_lock lock(m_lock);
        for (const auto& pending : m_pending) apply_observation(merged[pending.user_id], pending.observation);
        holds = m_changes;
    }
    std::string bytes = write_users(merged, m_last_bytes + m_last_bytes / 8);
    m_last_bytes = bytes.size();
    // What the model learned is derived again from later sessions: a session start waits for the
    // new content alone, not for its rename to reach the disk (after a power loss the file holds
    // the older observations, whole).
    if (auto written = qorva_base::write_file_atomic(
            *m_file, bytes, {.mode = qorva_base::kPrivateFileMode, .flush = qorva_base::Flush::ContentOnly});
        !written) {
        // Not counted as written: the observations stay pending for the next write.
        m_dir_ready = false;
        QLOG_WARN(local_log_target, "persist write: " + qorva_base::io_error_display(written.error()));
        return;
    }
    m_written = holds;
    m_base = merged;
    // The records in memory become the file's, with the observations made since folded in.
    std::unique_lock lock(m_lock);
    std::erase_if(m_pending, [&](const Pending& pending) { return pending.change <= holds; });
    m_users = std::move(merged);
    for (const auto& pending : m_pending) apply_observation(m_users[pending.user_id], pending.observation);
}

std::optional<std::filesystem::path> user_model_file_in(const std::optional<std::filesystem::path>& dir) {
    if (!dir) return std::nullopt;
    return *dir / "user-model.json";
}

std::filesystem::path user_model_path(const std::optional<std::filesystem::path>& file,
                                      const std::filesystem::path& working_dir) {
    if (file) return *file;
    return working_dir / ".quorvel" / "user-model.json";
}

std::filesystem::path resolve_user_model_file(const std::filesystem::path& working_dir,
                                              const qorva_base::Environment& env) {
    return user_model_path(user_model_file_in(qorva_memory::project_auto_memory_dir(working_dir, env)), working_dir);
}

SharedUserModel local_user_model_handle(std::optional<LocalUserModel> store) {
    if (!store) return nullptr;
    return std::make_shared<const LocalUserModel>(std::move(*store));
}

std::expected<SharedUserModel, UserModelError> shared_local_user_model(const std::filesystem::path& path) {
    static std::mutex guard;
    static std::map<std::filesystem::path, std::weak_ptr<const LocalUserModel>> open_stores;
    std::error_code code;
    auto key = std::filesystem::weakly_canonical(path, code);
    if (code) key = path.lexically_normal();
    std::lock_guard lock(guard);
    if (auto found = open_stores.find(key); found != open_stores.end()) {
        if (auto store = found->second.lock()) return store;
    }
    auto store = LocalUserModel::open(path);
    if (!store) return std::unexpected(std::move(store.error()));
    auto handle = std::make_shared<const LocalUserModel>(std::move(*store));
    // Entries of stores no longer held go as new ones come.
    std::erase_if(open_stores, [](const auto& entry) { return entry.second.expired(); });
    open_stores[key] = handle;
    return handle;
}

} // namespace qorva_user_model
