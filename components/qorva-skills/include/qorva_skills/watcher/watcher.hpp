#pragma once
// The skills watcher: changes in the skill directories become numbered generations (1, 2, …)
// on a latest-value channel. It reloads nothing itself.
//
//     auto [watcher, generations] = *qorva_skills::SkillWatcher::create();
//     if (auto started = watcher->start(dirs); !started) log(started.error().display());
//     while (generations.changed(token)) log(*generations.borrow());   // "version={n}"
//
// One inotify watch per directory, subdirectories included (and those created later). The
// first change of a burst opens a 300 ms window; everything that arrives within it folds into
// one generation. Changes to names beginning with "." are ignored, and so are directory
// creations, metadata changes and accesses. Destroying the watcher stops it.

#include <qorva_runtime/cancel.hpp>
#include <qorva_runtime/channel.hpp>
#include <qorva_skills/bundled/bundled.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace qorva_skills {

/// Whether one inotify event (its mask and the name it carries, empty for the watched
/// directory itself) counts as a change of the skills.
[[nodiscard]] bool skill_event_signals(std::uint32_t mask, std::string_view name);

/// The name of the watcher's threads (the event reader and the debouncer), as the process's
/// thread list shows them.
inline constexpr std::string_view kSkillWatcherThreadName = "qorva-skills";

class SkillWatcher {
public:
    static constexpr std::chrono::milliseconds debounce{300};

    using Created = std::pair<std::unique_ptr<SkillWatcher>, qorva_runtime::WatchReceiver<std::uint64_t>>;

    /// The watcher (watching nothing yet) and a receiver of the generations at version 0, or
    /// the notifier's creation error.
    [[nodiscard]] static std::expected<Created, SkillIoError> create();

    ~SkillWatcher();
    SkillWatcher(const SkillWatcher&) = delete;
    SkillWatcher& operator=(const SkillWatcher&) = delete;

    /// Watches each existing directory of `dirs` (a missing one or a file is reported on
    /// standard error and skipped; a repeated one is watched once) and starts the debounce
    /// task. The first watch error ends it.
    [[nodiscard]] std::expected<void, SkillIoError>
    start(const std::vector<std::filesystem::path>& dirs);

    [[nodiscard]] std::vector<std::filesystem::path> watched_directories() const;
    /// Generations published so far.
    [[nodiscard]] std::uint64_t generation() const { return m_generation->load(); }

private:
    SkillWatcher(int inotify_fd, int wake_fd, qorva_runtime::WatchSender<std::uint64_t> generations);

    std::expected<void, SkillIoError> watch_skill_dir(const std::filesystem::path& dir);
    std::expected<void, SkillIoError> add_tree(const std::filesystem::path& dir);
    void read_events();
    void signal_change();

    int m_fd;
    int m_wake_fd;
    mutable std::mutex m_mutex;
    std::vector<std::filesystem::path> m_watched;      // registered by start, in order
    std::map<int, std::filesystem::path> m_watch_dirs; // inotify watch → directory
    qorva_runtime::WatchSender<std::uint64_t> m_changes;
    std::shared_ptr<qorva_runtime::WatchSender<std::uint64_t>> m_generations;
    std::shared_ptr<std::atomic<std::uint64_t>> m_generation =
        std::make_shared<std::atomic<std::uint64_t>>(0);
    qorva_runtime::CancelToken m_stop;
    std::jthread m_reader;
    std::jthread m_debouncer;
};

} // namespace qorva_skills
