#include <algorithm>

#include <qorva_base/thread.hpp>
#include <array>
#include <cerrno>
#include <cstring>
#include <condition_variable>
#include <deque>
#include <fmt/format.h>
#include <fstream>
#include <map>
#include <poll.h>
#include <pthread.h>
#include <qorva_agent/watch/file_watcher.hpp>
#include <qorva_base/log.hpp>
#include <qorva_base/utf8.hpp>
#include <qorva_base/watch_share.hpp>
#include <qorva_tools/files/glob_tool.hpp>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <system_error>
#include <ctime>
#include <thread>
#include <unistd.h>
#include <unordered_map>
#include <unordered_set>

namespace qorva_agent {

namespace fs = std::filesystem;

namespace {

constexpr auto kSelfWriteWindow = std::chrono::milliseconds(250);
constexpr auto kSelfWriteRetention = std::chrono::seconds(300);
constexpr std::size_t kNoticePathLimit = 20;

// The program's own state directories: changes there never reach the queue.
constexpr std::array<std::string_view, 2> kStateDirs = {".quorvel", ".quorvel-core"};
// Directories whose changes are never worth a notice.
constexpr std::array<std::string_view, 8> kIgnoredComponents = {
    ".git", "dist", "build", "target", "sessions", ".planning", ".blackboard", "node_modules"};
// Further build, cache and dependency directories that are not watched at all: a user does not
// edit them, and in a large project they hold most of the folders.
constexpr std::array<std::string_view, 13> kUnwatchedDirs = {
    "venv", ".venv", "__pycache__", ".tox", ".mypy_cache", ".pytest_cache", ".gradle",
    ".next", ".cache", ".hg", ".svn", "bower_components", ".terraform"};

constexpr std::uint32_t kWatchMask = IN_CREATE | IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE |
                                     IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF |
                                     IN_MOVE_SELF;

std::string errno_text(int error) {
    return std::error_code(error, std::generic_category()).message();
}

bool has_component_in(const fs::path& path, std::span<const std::string_view> names) {
    for (const auto& part : path) {
        const std::string text = part.native();
        if (std::find(names.begin(), names.end(), text) != names.end()) return true;
    }
    return false;
}

bool is_ignored_dir_name(std::string_view name) {
    return std::find(kStateDirs.begin(), kStateDirs.end(), name) != kStateDirs.end() ||
           std::find(kIgnoredComponents.begin(), kIgnoredComponents.end(), name) !=
               kIgnoredComponents.end() ||
           std::find(kUnwatchedDirs.begin(), kUnwatchedDirs.end(), name) != kUnwatchedDirs.end();
}

/// True when `path` is `dir` or lies below it, compared component by component.
bool is_within(const fs::path& path, const fs::path& dir) {
    auto left = path.begin();
    for (auto right = dir.begin(); right != dir.end(); ++right, ++left) {
        if (right->empty()) continue; // the empty last component of "a/b/"
        if (left == path.end() || *left != *right) return false;
    }
    return true;
}

/// The program's own folders as the watcher compares them: absolute and normalised, each also
/// in its canonical form when that differs (a data home reached through a link). A folder that
/// holds the root itself is left out: it would hide the whole project.
std::vector<fs::path> own_folders_for(const fs::path& root, std::span<const fs::path> folders) {
    std::vector<fs::path> out;
    auto add = [&](fs::path dir) {
        if (dir.empty() || is_within(root, dir)) return;
        if (std::find(out.begin(), out.end(), dir) == out.end()) out.push_back(std::move(dir));
    };
    for (const auto& folder : folders) {
        std::error_code ec;
        const fs::path absolute = fs::absolute(folder, ec);
        if (ec) continue;
        add(absolute.lexically_normal());
        const fs::path canonical = fs::weakly_canonical(absolute, ec);
        if (!ec) add(canonical.lexically_normal());
    }
    return out;
}

/// The directory rules of the project's root `.gitignore`: what the user keeps out of the
/// project is not the user's editing either, and generated trees are where a large project
/// keeps most of its folders. Rules for files, and the ignore files of sub-folders, are not
/// read; a folder the rules leave out is simply not watched.
class DirIgnoreRules {
public:
    static DirIgnoreRules load(const fs::path& root) {
        constexpr std::size_t max_bytes = 1 << 20;
        DirIgnoreRules rules;
        std::ifstream in(root / ".gitignore", std::ios::binary);
        if (!in) return rules;
        std::string text(max_bytes, '\0');
        in.read(text.data(), static_cast<std::streamsize>(text.size()));
        text.resize(static_cast<std::size_t>(in.gcount()));
        std::size_t start = 0;
        while (start < text.size()) {
            auto end = text.find('\n', start);
            if (end == std::string::npos) end = text.size();
            rules.add(std::string_view(text).substr(start, end - start));
            start = end + 1;
        }
        return rules;
    }

    /// Whether the last rule that matches the folder `parts` (below the root) leaves it out.
    [[nodiscard]] bool ignores(std::span<const std::string> parts) const {
        bool ignored = false;
        for (const auto& rule : m_rules) {
            const bool hit = rule.anchored ? matches(rule.parts, 0, parts, 0)
                                           : !parts.empty() && rule.parts[0].pattern.matches(parts.back());
            if (hit) ignored = !rule.negated;
        }
        return ignored;
    }

    [[nodiscard]] bool empty() const { return m_rules.empty(); }

private:
    struct Part {
        qorva_tools::glob::GlobPattern pattern;
        bool any_depth = false; // "**"
    };
    struct Rule {
        std::vector<Part> parts;
        bool negated = false;
        bool anchored = false;
    };

    void add(std::string_view line) {
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
            line.remove_suffix(1);
        if (line.empty() || line.front() == '#') return;
        Rule rule;
        if (line.front() == '!') {
            rule.negated = true;
            line.remove_prefix(1);
        }
        if (!line.empty() && line.front() == '\\') line.remove_prefix(1);
        while (!line.empty() && line.back() == '/') line.remove_suffix(1);
        // A slash at the start or inside ties the rule to the root; otherwise it names a folder
        // at any depth.
        rule.anchored = line.find('/') != std::string_view::npos;
        while (!line.empty() && line.front() == '/') line.remove_prefix(1);
        if (line.empty()) return;
        std::size_t start = 0;
        while (start <= line.size()) {
            auto end = line.find('/', start);
            if (end == std::string_view::npos) end = line.size();
            const auto text = line.substr(start, end - start);
            auto compiled = qorva_tools::glob::GlobPattern::compile(text);
            if (!compiled) return; // a rule this reader does not understand leaves nothing out
            rule.parts.push_back(Part{std::move(*compiled), text == "**"});
            start = end + 1;
        }
        m_rules.push_back(std::move(rule));
    }

    static bool matches(const std::vector<Part>& rule, std::size_t r,
                        std::span<const std::string> parts, std::size_t p) {
        if (r == rule.size()) return p == parts.size();
        if (rule[r].any_depth) {
            for (std::size_t skip = p; skip <= parts.size(); ++skip)
                if (matches(rule, r + 1, parts, skip)) return true;
            return false;
        }
        return p < parts.size() && rule[r].pattern.matches(parts[p]) &&
               matches(rule, r + 1, parts, p + 1);
    }

    std::vector<Rule> m_rules;
};

/// Lowers the calling thread to idle CPU and I/O priority, so that the watcher's walks take only
/// what the run leaves. Failures keep the normal priority.
void yield_to_the_run() {
    const auto tid = static_cast<id_t>(::syscall(SYS_gettid));
    (void)::setpriority(PRIO_PROCESS, tid, 19);
    constexpr int ioprio_who_process = 1;
    constexpr int ioprio_class_idle = 3;
    constexpr int ioprio_class_shift = 13;
    (void)::syscall(SYS_ioprio_set, ioprio_who_process, static_cast<int>(tid),
                    ioprio_class_idle << ioprio_class_shift);
}

bool all_of_class(std::string_view text, bool (*pred)(char)) {
    return !text.empty() && std::all_of(text.begin(), text.end(), pred);
}

// "<digits>.<hex digits>" after the first ".tmp." (the atomic-write temporaries).
bool is_atomic_temp_name(std::string_view name) {
    const auto at = name.find(".tmp.");
    if (at == std::string_view::npos) return false;
    const auto rest = name.substr(at + 5);
    const auto dot = rest.find('.');
    if (dot == std::string_view::npos) return false;
    return all_of_class(rest.substr(0, dot), [](char c) { return c >= '0' && c <= '9'; }) &&
           all_of_class(rest.substr(dot + 1), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
           });
}

bool is_ignored_file_name(std::string_view name) {
    if (is_atomic_temp_name(name)) return true;
    for (std::string_view suffix : {".wal", ".shm", "-wal", "-shm", ".lock"}) {
        if (name.ends_with(suffix)) return true;
    }
    return name.starts_with(".tmp");
}

ChangeKind kind_of(std::uint32_t mask) {
    if (mask & IN_CREATE) return ChangeKind::Create;
    if (mask & (IN_DELETE | IN_DELETE_SELF)) return ChangeKind::Remove;
    if (mask & IN_MOVED_TO) return ChangeKind::MovedIn;
    if (mask & (IN_MOVED_FROM | IN_MOVE_SELF)) return ChangeKind::MovedOut;
    if (mask & (IN_MODIFY | IN_CLOSE_WRITE)) return ChangeKind::Modify;
    if (mask & IN_ATTRIB) return ChangeKind::Metadata;
    return ChangeKind::Other;
}

} // namespace

std::string FileWatcherError::display() const {
    switch (m_kind) {
    case Kind::Init:
        return fmt::format("inotify init failed: {}", m_detail);
    case Kind::Watch:
        return fmt::format("cannot watch {}", m_detail);
    }
    return m_detail;
}

namespace {

/// How long a retired inotify descriptor stays open after its watches are removed.
constexpr auto kInotifyCloseDelay = std::chrono::seconds(1);

/// Removes every watch of `fd` and closes it a while later, on a thread of its own. Closing an
/// inotify descriptor waits until the kernel has retired its watches, a grace period of 10–20 ms
/// here, even when they were removed just before. A second later that is long done; a process
/// that ends sooner leaves the descriptor to the kernel, whose closing it then waits for nothing.
void retire_inotify(int fd, const std::unordered_map<int, std::string>& watches) {
    for (const auto& [wd, dir] : watches)
        inotify_rm_watch(fd, wd);
    auto closer = qorva_base::start_thread([fd] {
        std::this_thread::sleep_for(kInotifyCloseDelay);
        ::close(fd);
    });
    if (closer) {
        closer->detach();
    } else {
        ::close(fd);
    }
}

} // namespace

struct FileWatcher::State {
    const qorva_base::Clock* clock = nullptr;
    /// Files the first walk finds changed after this are queued as modified (`start`).
    std::optional<fs::file_time_type> changed_since;
    /// The program's own folders (data home, logs, sessions, …): never watched, never reported.
    std::vector<fs::path> own_folders;
    /// The watched root, and the folders its ignore rules leave out.
    fs::path root;
    DirIgnoreRules ignore_rules;
    int inotify_fd = -1;
    int wake_fd = -1;
    std::thread thread;

    // Held while events are read and handled: by the notification thread, and by a drain that
    // takes in what the kernel has queued but that thread has not read yet.
    std::mutex events_mutex;
    // Guarded by `events_mutex` once the thread runs (`start` fills them before).
    // The folders as plain strings: a tree of a hundred thousand folders is watched whole, and
    // a path object keeps each of its components apart besides.
    std::unordered_map<int, std::string> watches;
    std::atomic<std::size_t> watch_count{0};
    /// The most folders registered (`watch_bound`), and whether a folder was left out for it
    /// (said once in the log).
    std::size_t max_folders = kMaxWatchedFolders;
    /// Read by the drain on the engine's thread: the notice then says that tracking is partial.
    std::atomic<bool> bound_reached{false};

    // The changes since the last drain, each path once in the order first seen. Written by the
    // event handling, taken by the drain; `changed` wakes `wait_for_change`.
    std::mutex changes_mutex;
    std::condition_variable changed;
    std::vector<ChangeEntry> changes;
    std::unordered_map<std::string, std::size_t> change_index; // path -> position in `changes`
    std::uint64_t uncounted = 0; // changes of paths past the bound, or lost by the kernel

    /// A write the agent announced: when, on the steady clock and on the wall clock.
    struct SelfWrite {
        qorva_base::SteadyTime time;
        qorva_base::SystemTime wall;
    };
    std::mutex self_write_mutex;
    std::map<fs::path, SelfWrite> self_writes;

    /// The regular files that the process's standard output and error write to (device and
    /// inode), taken at the start: `quorvel-core "…" > answer.txt` writes the answer into the
    /// project, which is the program's own writing, not the user's.
    std::vector<std::pair<dev_t, ino_t>> output_files;

    ~State() {
        if (inotify_fd >= 0) retire_inotify(inotify_fd, watches);
        if (wake_fd >= 0) ::close(wake_fd);
    }

    bool is_own(const fs::path& path) const {
        return std::any_of(own_folders.begin(), own_folders.end(),
                           [&](const fs::path& dir) { return is_within(path, dir); });
    }

    bool is_unwatched_dir(const fs::path& dir) const {
        return is_ignored_dir_name(dir.filename().native()) ||
               std::find(own_folders.begin(), own_folders.end(), dir) != own_folders.end() ||
               ignored_by_rules(dir);
    }

    bool ignored_by_rules(const fs::path& dir) const {
        if (ignore_rules.empty()) return false;
        const auto [left, right] = std::mismatch(root.begin(), root.end(), dir.begin(), dir.end());
        std::vector<std::string> parts;
        for (auto it = right; it != dir.end(); ++it)
            if (!it->empty()) parts.push_back(it->native());
        return left == root.end() && ignore_rules.ignores(parts);
    }

    bool is_output_file(const fs::path& path) const {
        if (output_files.empty()) return false;
        struct stat info {};
        if (::stat(path.c_str(), &info) != 0) return false;
        return std::find(output_files.begin(), output_files.end(),
                         std::pair{info.st_dev, info.st_ino}) != output_files.end();
    }

    void offer(fs::path path, qorva_base::SteadyTime time, ChangeKind kind) {
        if (has_component_in(path, kStateDirs) || is_own(path) || is_output_file(path)) return;
        {
            std::lock_guard lock(changes_mutex);
            const auto known = change_index.find(path.native());
            if (known != change_index.end()) {
                changes[known->second].time = time; // its first kind and time stay
            } else if (changes.size() < kFileWatchQueueCapacity) {
                change_index.emplace(path.native(), changes.size());
                changes.push_back(ChangeEntry{std::move(path), time, kind, time});
            } else {
                ++uncounted; // only counted: the notice will say that its list is cut
            }
        }
        changed.notify_all();
    }

    /// The kernel's own queue overflowed: changes were lost, and the notice must say so.
    void count_lost_changes() {
        {
            std::lock_guard lock(changes_mutex);
            ++uncounted;
        }
        changed.notify_all();
    }

    /// Whether one more folder may be registered; the first refusal is logged.
    bool may_watch_another() {
        if (!bound_reached.load() && watch_count.load() < max_folders) return true;
        stop_registering();
        return false;
    }

    /// No further folder is registered: the session's bound, or the kernel's (a limit of the
    /// user or of the container's namespace, or its memory) is reached. Logged once.
    void stop_registering() {
        if (bound_reached.exchange(true)) return;
        max_folders = watch_count.load();
        QLOG_WARN("qorva_agent::watch",
                  fmt::format("watching {} folders of {}, the most this session registers; "
                              "changes in the folders beyond them are not tracked",
                              max_folders, root.string()));
    }

    // Watches `dir` and every directory below it that is not ignored, nearest folders first
    // and at most `max_folders` in all. Returns the first error for `dir` itself; failures below
    // it only lose those subtrees. When `report` is set, the entries found are queued as created
    // (they may have appeared before their watch did).
    std::expected<void, FileWatcherError> add_tree(const fs::path& dir, bool report,
                                                   qorva_base::SteadyTime time) {
        std::deque<fs::path> waiting{dir};
        bool first = true;
        while (!waiting.empty()) {
            const fs::path folder = std::move(waiting.front());
            waiting.pop_front();
            if (!may_watch_another()) break;
            const int wd = inotify_add_watch(inotify_fd, folder.c_str(), kWatchMask | IN_ONLYDIR);
            if (wd < 0) {
                const int error = errno;
                if (first) {
                    return std::unexpected(FileWatcherError(
                        FileWatcherError::Kind::Watch,
                        fmt::format("{}: {}", folder.string(), errno_text(error))));
                }
                // Out of watches or memory: every later folder would fail alike. A folder that
                // cannot be read or is gone loses only itself.
                if (error == ENOSPC || error == ENOMEM) {
                    stop_registering();
                    break;
                }
                continue;
            }
            first = false;
            if (watches.insert_or_assign(wd, folder.native()).second) ++watch_count;
            std::error_code ec;
            for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
                const fs::path child = it->path();
                std::error_code type_ec;
                const bool is_dir = it->is_directory(type_ec) && !it->is_symlink(type_ec);
                if (is_dir) {
                    if (!is_unwatched_dir(child)) waiting.push_back(child);
                } else if (report) { // a folder is no edited file: its files are offered
                    offer(child, time, ChangeKind::Create);
                } else if (changed_since) {
                    std::error_code time_ec;
                    const auto written = it->last_write_time(time_ec);
                    if (!time_ec && written >= *changed_since) offer(child, time, ChangeKind::Modify);
                }
            }
        }
        return {};
    }

    // A directory moved away: its watches would go on reporting paths under the old name, so
    // they go; when it moved within the tree, the move's arrival watches it again.
    void drop_tree(const fs::path& dir) {
        const std::string& gone = dir.native();
        const auto below = [&gone](const std::string& watched) {
            if (!watched.starts_with(gone)) return false;
            return watched.size() == gone.size() || gone.ends_with('/') || watched[gone.size()] == '/';
        };
        for (auto it = watches.begin(); it != watches.end();) {
            if (below(it->second)) {
                inotify_rm_watch(inotify_fd, it->first);
                it = watches.erase(it);
                --watch_count;
            } else {
                ++it;
            }
        }
    }

    void handle_events(const char* buffer, std::size_t length) {
        const auto now = clock->now_steady();
        for (std::size_t at = 0; at + sizeof(inotify_event) <= length;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            at += sizeof(inotify_event) + event->len;
            if (event->mask & IN_Q_OVERFLOW) { // the kernel dropped events: say the list is cut
                count_lost_changes();
                continue;
            }
            if (event->mask & IN_IGNORED) {
                if (watches.erase(event->wd) > 0) --watch_count;
                continue;
            }
            const auto dir = watches.find(event->wd);
            if (dir == watches.end()) continue;
            fs::path path = dir->second;
            if (event->len > 0 && event->name[0] != '\0') path /= event->name;
            if ((event->mask & IN_ISDIR) && (event->mask & IN_MOVED_FROM)) drop_tree(path);
            if ((event->mask & IN_ISDIR) && (event->mask & (IN_CREATE | IN_MOVED_TO)) &&
                !is_unwatched_dir(path)) {
                (void)add_tree(path, true, now);
            }
            // A folder made, removed or touched is no edited file: its files' own events tell
            // what changed in it. A folder moved is reported, as nothing else tells of its files.
            // An event without a name is about the watched folder itself.
            const bool about_itself = event->len == 0 || event->name[0] == '\0';
            if (about_itself || ((event->mask & IN_ISDIR) && !(event->mask & (IN_MOVED_FROM | IN_MOVED_TO))))
                continue;
            offer(std::move(path), now, kind_of(event->mask));
        }
    }

    /// Reads and handles what the kernel has queued, without waiting. False when the descriptor
    /// failed (not for an empty queue).
    bool read_queued_events() {
        alignas(inotify_event) std::array<char, 64 * 1024> buffer;
        std::lock_guard lock(events_mutex);
        while (true) {
            const ssize_t got = ::read(inotify_fd, buffer.data(), buffer.size());
            if (got < 0) return errno == EINTR || errno == EAGAIN;
            if (got == 0) return true;
            handle_events(buffer.data(), static_cast<std::size_t>(got));
        }
    }

    void run() {
        std::array<pollfd, 2> fds{pollfd{inotify_fd, POLLIN, 0}, pollfd{wake_fd, POLLIN, 0}};
        while (true) {
            const int ready = ::poll(fds.data(), fds.size(), -1);
            if (ready < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (fds[1].revents != 0) return;
            if (fds[0].revents & POLLIN) {
                if (!read_queued_events()) return;
            } else if (fds[0].revents != 0) {
                return;
            }
        }
    }
};

FileWatcher::FileWatcher(std::shared_ptr<State> state) : m_state(std::move(state)) {}

std::expected<std::unique_ptr<FileWatcher>, FileWatcherError>
FileWatcher::start(const fs::path& root, const qorva_base::Clock& clock,
                   std::optional<fs::file_time_type> changed_since,
                   std::span<const fs::path> own_folders, std::optional<std::size_t> max_folders) {
    auto state = std::make_shared<State>();
    state->clock = &clock;
    state->max_folders = std::max<std::size_t>(1, max_folders.value_or(kMaxWatchedFolders));
    state->changed_since = changed_since;
    state->inotify_fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (state->inotify_fd < 0) {
        return std::unexpected(FileWatcherError(FileWatcherError::Kind::Init, errno_text(errno)));
    }
    state->wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (state->wake_fd < 0) {
        return std::unexpected(FileWatcherError(FileWatcherError::Kind::Init, errno_text(errno)));
    }
    std::error_code ec;
    fs::path absolute = fs::absolute(root, ec);
    if (ec) absolute = root;
    absolute = absolute.lexically_normal();
    state->own_folders = own_folders_for(absolute, own_folders);
    for (const int fd : {STDOUT_FILENO, STDERR_FILENO}) {
        struct stat info {};
        if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode))
            state->output_files.emplace_back(info.st_dev, info.st_ino);
    }
    state->root = absolute;
    state->ignore_rules = DirIgnoreRules::load(absolute);
    if (auto added = state->add_tree(absolute, false, clock.now_steady()); !added) {
        return std::unexpected(added.error());
    }
    auto started = qorva_base::start_thread([raw = state.get()] { raw->run(); });
    if (!started) return std::unexpected(FileWatcherError(FileWatcherError::Kind::Init, started.error().display()));
    state->thread = std::move(*started);
    return std::unique_ptr<FileWatcher>(new FileWatcher(std::move(state)));
}

FileWatcher::~FileWatcher() {
    if (!m_state) return;
    const std::uint64_t one = 1;
    if (::write(m_state->wake_fd, &one, sizeof one) < 0) {
        // eventfd writes only fail on counter overflow, which one write cannot reach
    }
    if (m_state->thread.joinable()) m_state->thread.join();
}

ChangeBatch FileWatcher::drain_changes() {
    // A change made before the drain is in the kernel's queue already; the notification thread
    // (at idle priority) may not have read it yet on a busy machine.
    (void)m_state->read_queued_events();
    ChangeBatch taken;
    {
        std::lock_guard lock(m_state->changes_mutex);
        taken.entries = std::exchange(m_state->changes, {});
        m_state->change_index.clear();
        taken.uncounted = std::exchange(m_state->uncounted, 0);
    }
    ChangeBatch batch{{}, taken.uncounted, std::nullopt};
    if (m_state->bound_reached.load()) batch.watched_folders = m_state->watch_count.load();
    for (auto& entry : taken.entries) {
        // The agent's own write only when the path's first and last change both were.
        ChangeEntry first = entry;
        first.time = entry.first_time.value_or(entry.time);
        if (is_self_write(entry) && is_self_write(first)) continue;
        struct stat info {};
        entry.now = ::lstat(entry.path.c_str(), &info) == 0 ? PathNow::Present : PathNow::Gone;
        batch.entries.push_back(std::move(entry));
    }
    return batch;
}

bool FileWatcher::wait_for_change(std::chrono::milliseconds timeout) {
    std::unique_lock lock(m_state->changes_mutex);
    return m_state->changed.wait_for(lock, timeout, [&] {
        return !m_state->changes.empty() || m_state->uncounted > 0;
    });
}

void FileWatcher::note_change(const fs::path& path) {
    note_change_at(path, m_state->clock->now_steady());
}

namespace {

/// One key per file: "a//b", "a/./b" and "a/b/" are all "a/b".
fs::path record_key(const fs::path& path) {
    fs::path key = path.lexically_normal();
    if (!key.has_filename() && key.has_relative_path()) key = key.parent_path();
    return key;
}

} // namespace

void FileWatcher::note_change_at(const fs::path& path, qorva_base::SteadyTime time) {
    auto key = record_key(path);
    const auto& clock = *m_state->clock;
    const auto wall = clock.now_system() - (clock.now_steady() - time);
    std::lock_guard lock(m_state->self_write_mutex);
    m_state->self_writes[std::move(key)] = State::SelfWrite{time, wall};
}

namespace {

/// Whether the file at `path` was last modified within the self-write window after `wall` (a
/// little before, too: the file system's clock is coarse). This holds however late the
/// notification of that write is handled on a busy machine; a later edit moves the time on.
bool last_written_near(const fs::path& path, qorva_base::SystemTime wall) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return false;
    const qorva_base::SystemTime written{std::chrono::seconds(info.st_mtim.tv_sec) +
                                         std::chrono::nanoseconds(info.st_mtim.tv_nsec)};
    constexpr auto coarse = std::chrono::milliseconds(50);
    return written + coarse >= wall && written <= wall + kSelfWriteWindow;
}

} // namespace

bool FileWatcher::is_self_write(const ChangeEntry& entry) {
    const auto now = m_state->clock->now_steady();
    std::error_code ec;
    const fs::path canonical = fs::weakly_canonical(entry.path, ec);
    std::lock_guard lock(m_state->self_write_mutex);
    std::erase_if(m_state->self_writes,
                  [&](const auto& item) { return now - item.second.time > kSelfWriteRetention; });
    auto within = [&](const fs::path& path) {
        const auto found = m_state->self_writes.find(record_key(path));
        if (found == m_state->self_writes.end()) return false;
        const auto noted = found->second.time;
        const auto gap = noted > entry.time ? noted - entry.time : entry.time - noted;
        return gap <= kSelfWriteWindow || last_written_near(path, found->second.wall);
    };
    return within(entry.path) || (!ec && within(canonical));
}

std::size_t FileWatcher::watch_count() const {
    return m_state->watch_count.load();
}

namespace {

/// The first `kNoticePathLimit` paths quoted and joined, and how many more there are.
std::string quoted_list(const std::vector<std::string>& paths) {
    std::string list;
    for (std::size_t i = 0; i < std::min(paths.size(), kNoticePathLimit); ++i) {
        if (i > 0) list += ", ";
        list += fmt::format("`{}`", paths[i]);
    }
    if (paths.size() > kNoticePathLimit)
        list += fmt::format(", …and {} more", paths.size() - kNoticePathLimit);
    return list;
}

bool made_by_its_change(ChangeKind kind) {
    return kind == ChangeKind::Create || kind == ChangeKind::MovedIn;
}

} // namespace

std::optional<std::string> detect_external_edits(std::span<const ChangeEntry> entries,
                                                 std::uint64_t uncounted) {
    std::vector<std::string> edited;
    std::vector<std::string> deleted;
    std::unordered_set<std::string> seen;
    for (const auto& entry : entries) {
        if (has_component_in(entry.path, kIgnoredComponents)) continue;
        const std::string name = entry.path.filename().native();
        if (!name.empty() && qorva_base::is_valid_utf8(name) && is_ignored_file_name(name)) {
            continue;
        }
        // Made and gone again before the notice (a formatter's or an editor's temporary file,
        // renamed over the real one, which is reported under its own name): no change.
        if (entry.now == PathNow::Gone && made_by_its_change(entry.kind)) continue;
        std::string shown = qorva_base::to_utf8_lossy(entry.path.native());
        if (!seen.insert(shown).second) continue;
        (entry.now == PathNow::Gone ? deleted : edited).push_back(std::move(shown));
    }
    if (uncounted > 0) {
        return fmt::format("More than {} files changed while I was thinking; the list is cut — "
                           "re-read what you use before proceeding.",
                           entries.size());
    }
    std::string notice;
    if (edited.size() == 1) {
        notice = fmt::format("User edited {} while I was thinking — re-read it before proceeding.",
                             quoted_list(edited));
    } else if (edited.size() > 1) {
        notice = fmt::format(
            "User edited {} files while I was thinking ({}) — re-read each before proceeding.",
            edited.size(), quoted_list(edited));
    }
    if (!deleted.empty()) {
        if (!notice.empty()) notice += ' ';
        notice += deleted.size() == 1
                      ? fmt::format("User deleted {} while I was thinking — it no longer exists; "
                                    "do not re-read it.",
                                    quoted_list(deleted))
                      : fmt::format("User deleted {} files while I was thinking ({}) — they no "
                                    "longer exist; do not re-read them.",
                                    deleted.size(), quoted_list(deleted));
    }
    if (notice.empty()) return std::nullopt;
    return notice;
}

std::optional<std::string> detect_external_edits(const ChangeBatch& batch) {
    auto notice = detect_external_edits(batch.entries, batch.uncounted);
    if (notice && batch.watched_folders) {
        *notice += fmt::format(" Only {} folders of the project are watched: changes in the "
                               "folders beyond them are not seen, so re-read what you use there.",
                               *batch.watched_folders);
    }
    return notice;
}

std::size_t watch_bound(std::optional<std::uint64_t> host_limit) {
    const auto share = qorva_base::inotify_watch_share(host_limit);
    if (!share) return kMaxWatchedFolders;
    return static_cast<std::size_t>(std::min<std::uint64_t>(kMaxWatchedFolders, *share));
}

void start_file_watcher_thread(std::string root, std::shared_ptr<WatcherSlot> watcher_slot,
                               std::shared_ptr<NotifierSlot> notifier_slot,
                               std::optional<fs::file_time_type> changed_since,
                               std::vector<fs::path> own_folders) {
    auto started = FileWatcher::start(root, qorva_base::system_clock(), changed_since, own_folders,
                                      watch_bound(qorva_base::host_inotify_watch_limit()));
    if (started) {
        std::shared_ptr<FileWatcher> watcher = std::move(*started);
        watcher_slot->offer(watcher);
        notifier_slot->offer(std::make_shared<WatcherChangeNotifier>(watcher));
    } else {
        QLOG_WARN("qorva_agent::engine",
                  "FileWatcher init failed; continuing without external-edit tracking",
                  {{"error", started.error().display()}});
    }
}

fs::file_time_type file_watch_start_time() {
    // The kernel stamps a write with its coarse clock, up to a tick behind the fine one. Read
    // from that clock, the start is never later than the time of a write made after it, and a
    // file written a tick or more before the start (a moment before the program ran) does not
    // count as changed; a fixed margin on the fine clock took those in too.
    timespec fine{};
    timespec coarse{};
    const auto now = fs::file_time_type::clock::now();
    if (::clock_gettime(CLOCK_REALTIME, &fine) != 0 || ::clock_gettime(CLOCK_REALTIME_COARSE, &coarse) != 0)
        return now - std::chrono::milliseconds(20);
    const auto behind = std::chrono::seconds(fine.tv_sec - coarse.tv_sec) +
                        std::chrono::nanoseconds(fine.tv_nsec - coarse.tv_nsec);
    // `now` was read first, so this is never later than the coarse clock's reading.
    return now - std::chrono::duration_cast<fs::file_time_type::duration>(behind);
}

std::expected<std::thread, std::string>
spawn_file_watcher_init(std::string root, std::shared_ptr<WatcherSlot> watcher_slot,
                        std::shared_ptr<NotifierSlot> notifier_slot,
                        std::vector<fs::path> own_folders,
                        std::optional<fs::file_time_type> changed_since) {
    try {
        // The walk that arms the watches takes a while in a large tree, and the session goes on
        // meanwhile: a file written from the start on, before its directory is watched, is
        // found by its time.
        const auto since = changed_since.value_or(file_watch_start_time());
        std::thread init = qorva_base::start_thread_or_throw([root = std::move(root), watcher_slot = std::move(watcher_slot),
                          notifier_slot = std::move(notifier_slot), since,
                          own_folders = std::move(own_folders)]() mutable {
            // Linux keeps 15 bytes of a thread's name and refuses a longer one outright.
            const std::string name(kFileWatcherInitThreadName.substr(0, 15));
            pthread_setname_np(pthread_self(), name.c_str());
            // The first walk of a large tree costs a good share of a second of CPU and many
            // directory reads; the first tool calls of the run come first. The notification
            // thread started from here keeps the same low priority.
            yield_to_the_run();
            start_file_watcher_thread(std::move(root), std::move(watcher_slot),
                                      std::move(notifier_slot), since, std::move(own_folders));
        });
        // Named by its maker as well, so that the name is there from the moment the thread is.
        (void)pthread_setname_np(init.native_handle(),
                                 std::string(kFileWatcherInitThreadName.substr(0, 15)).c_str());
        return init;
    } catch (const std::system_error& error) {
        return std::unexpected(std::string(error.what()));
    }
}

} // namespace qorva_agent
