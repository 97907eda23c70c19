/*
 * Watches skill directory trees through inotify and publishes a rising generation number once a
 * burst of changes has settled. A reader thread, running from construction, turns kernel events
 * into change signals and adds watches for new subdirectories. A second thread, begun by start,
 * waits for a signal, sleeps for the debounce time and sends the next generation to the receiver
 * handed out by create. The mutex guards the watch map and the directory list. An eventfd wakes
 * the reader so the destructor can join it.
 */
#include <qorva_skills/watcher/watcher.hpp>

#include <qorva_base/thread.hpp>

#include <qorva_base/log.hpp>
#include <qorva_base/utf8.hpp>
#include <qorva_skills/dirs/dirs.hpp>

#include <cerrno>
#include <dirent.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qorva_skills {
namespace {

constexpr std::uint32_t watch_mask = IN_CREATE | IN_MODIFY | IN_ATTRIB | IN_MOVED_FROM |
                                     IN_MOVED_TO | IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF;

std::string display(const std::filesystem::path& path) {
    return qorva_base::to_utf8_lossy(path.native());
}

// lstat does not follow links, so a link to a directory is not listed and the walk does not
// descend through it. A directory that cannot be opened counts as having no children.
std::vector<std::string> subdirectories(const std::filesystem::path& dir) {
    std::vector<std::string> names;
    DIR* handle = ::opendir(dir.c_str());
    if (handle == nullptr) return names;
    while (const dirent* entry = ::readdir(handle)) {
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        struct stat info {};
        const auto path = dir / std::string(name);
        if (::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) names.emplace_back(name);
    }
    ::closedir(handle);
    return names;
}

// Whether the tree below `dir` holds anything but directories whose own name is not hidden:
// files that arrived before the new directory's watches did.
bool tree_has_visible_files(const std::filesystem::path& dir, int depth = 0) {
    // Bounds the recursion on very deep trees; anything further down is treated as absent.
    if (depth > 64) return false;
    DIR* handle = ::opendir(dir.c_str());
    if (handle == nullptr) return false;
    std::vector<std::string> subdirs;
    bool any = false;
    while (const dirent* entry = ::readdir(handle)) {
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        struct stat info {};
        const auto path = dir / std::string(name);
        // A link counts as a file here. Hidden files are passed over, but hidden directories are
        // still searched, so a visible file below one counts.
        if (::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) subdirs.emplace_back(name);
        else if (!name.starts_with('.')) any = true;
    }
    ::closedir(handle);
    // The directory handle is already closed, so the recursion keeps only one directory open at a
    // time.
    for (const auto& sub : subdirs) {
        if (any) break;
        any = tree_has_visible_files(dir / sub, depth + 1);
    }
    return any;
}

} // namespace

// Decides whether one event means a skill change. The name is that of the entry, or of the watched
// directory when the event is about the directory itself. Events that pass the filters count
// unless this name is hidden.
bool skill_event_signals(std::uint32_t mask, std::string_view name) {
    if ((mask & IN_Q_OVERFLOW) != 0) return true; // events were lost: assume a change
    // IN_ISDIR only qualifies an event, so it is masked out when checking that nothing but
    // attributes changed.
    if ((mask & IN_ATTRIB) != 0 && (mask & ~(IN_ATTRIB | IN_ISDIR)) == 0) return false;
    // A new directory is no change by itself; read_events looks for files inside it. One moved in
    // carries IN_MOVED_TO instead and does signal.
    if ((mask & IN_CREATE) != 0 && (mask & IN_ISDIR) != 0) return false;
    if ((mask & (IN_ACCESS | IN_OPEN | IN_CLOSE_NOWRITE | IN_CLOSE_WRITE)) != 0 &&
        (mask & (IN_CREATE | IN_MODIFY | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE | IN_DELETE_SELF |
                 IN_MOVE_SELF)) == 0)
        return false;
    // IN_IGNORED alone only reports that the kernel has removed a watch.
    if ((mask & IN_IGNORED) != 0 && (mask & ~IN_IGNORED) == 0) return false;
    return !name.starts_with('.');
}

std::expected<SkillWatcher::Created, SkillIoError> SkillWatcher::create() {
    const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0) return std::unexpected(SkillIoError::from_errno(errno));
    const int wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wake < 0) {
        // close may overwrite errno, so the eventfd error is saved first.
        const int error = errno;
        ::close(fd);
        return std::unexpected(SkillIoError::from_errno(error));
    }
    auto [sender, receiver] = qorva_runtime::watch_channel<std::uint64_t>(0);
    std::unique_ptr<SkillWatcher> watcher(new SkillWatcher(fd, wake, std::move(sender)));
    return Created{std::move(watcher), std::move(receiver)};
}

namespace {

/// Named by its maker, so that the name is there from the moment the thread is.
void name_thread(std::jthread& thread) {
    (void)pthread_setname_np(thread.native_handle(), std::string(kSkillWatcherThreadName).c_str());
}

} // namespace

SkillWatcher::SkillWatcher(int inotify_fd, int wake_fd,
                           qorva_runtime::WatchSender<std::uint64_t> generations)
    : m_fd(inotify_fd), m_wake_fd(wake_fd),
      m_changes(qorva_runtime::watch_channel<std::uint64_t>(0).first),
      m_generations(std::make_shared<qorva_runtime::WatchSender<std::uint64_t>>(std::move(generations))) {
    // The reader starts in the body, after the initialisers, because it uses the descriptors and
    // the change channel at once.
    m_reader = qorva_base::start_jthread_or_throw([this] { read_events(); });
    name_thread(m_reader);
}

// The order matters. Cancelling stops the debouncer, the write wakes the reader from a poll
// without a timeout, and both threads are joined before the descriptors close; otherwise the
// reader could poll a closed or reused descriptor.
SkillWatcher::~SkillWatcher() {
    m_stop.cancel();
    const std::uint64_t one = 1;
    (void)!::write(m_wake_fd, &one, sizeof(one));
    if (m_reader.joinable()) m_reader.join();
    if (m_debouncer.joinable()) m_debouncer.join();
    ::close(m_fd);
    ::close(m_wake_fd);
    std::lock_guard lock(m_mutex);
    m_watched.clear();
}

std::vector<std::filesystem::path> SkillWatcher::watched_directories() const {
    std::lock_guard lock(m_mutex);
    return m_watched;
}

// Adds the watch before listing the children, so a subdirectory made in between is either listed
// or reported as an event. inotify watches one directory level only, hence the recursion. If a
// child fails, the watches already added stay in place.
std::expected<void, SkillIoError> SkillWatcher::add_tree(const std::filesystem::path& dir) {
    const int wd = ::inotify_add_watch(m_fd, dir.c_str(), watch_mask);
    if (wd < 0) return std::unexpected(SkillIoError::from_errno(errno));
    {
        // The lock ends before the recursion, which takes it again on the same thread. inotify
        // returns the same descriptor for a directory it already watches, so the lookup detects
        // repeats.
        std::lock_guard lock(m_mutex);
        if (m_watch_dirs.contains(wd)) return {}; // already watched (a link loop ends here)
        m_watch_dirs[wd] = dir;
    }
    for (const auto& name : subdirectories(dir)) {
        if (auto added = add_tree(dir / name); !added) return added;
    }
    return {};
}

// A missing directory is reported on stderr and counts as success. A directory enters the list
// only after its whole tree has been added, so a failed attempt can be repeated.
std::expected<void, SkillIoError> SkillWatcher::watch_skill_dir(const std::filesystem::path& dir) {
    if (!is_directory_followed(dir)) {
        write_stderr_line("[skills/watcher] Skipped non-existent directory: " + display(dir));
        return {};
    }
    {
        std::lock_guard lock(m_mutex);
        for (const auto& watched : m_watched) {
            if (same_path(watched, dir)) return {};
        }
    }
    if (auto added = add_tree(dir); !added) return added;
    {
        std::lock_guard lock(m_mutex);
        m_watched.push_back(dir);
    }
    QLOG_INFO("skills.watcher", "watching skill directory", {{"dir", display(dir)}});
    return {};
}

// Stops at the first directory that fails, before touching the debouncer; directories added
// earlier stay watched. A repeated call replaces the running debouncer, and generations continue
// from the shared counter.
std::expected<void, SkillIoError> SkillWatcher::start(const std::vector<std::filesystem::path>& dirs) {
    for (const auto& dir : dirs) {
        if (auto watched = watch_skill_dir(dir); !watched) return watched;
    }
    if (m_debouncer.joinable()) {
        m_debouncer.request_stop();
        m_debouncer.join();
    }
    auto changes = m_changes.subscribe();
    m_debouncer = qorva_base::start_jthread_or_throw([changes = std::move(changes), generations = m_generations,
                                counter = m_generation, stop = m_stop](std::stop_token own) mutable {
        // The child token ends the waits both when the watcher is destroyed and when this thread
        // alone is asked to stop. The callback refers to the token, so it is declared after it and
        // destroyed before it.
        const qorva_runtime::CancelToken token = stop.child();
        std::stop_callback on_stop(own, [&token] { token.cancel(); });
        while (changes.changed(token)) {
            // The window starts at the first change and is not extended by later ones, so steady
            // activity still produces generations.
            if (qorva_runtime::sleep_for(debounce, token) != qorva_runtime::WaitStatus::Elapsed)
                return;
            (void)changes.borrow_and_update(); // the burst's later changes fold into this one
            const std::uint64_t generation = counter->fetch_add(1) + 1;
            (void)generations->send(generation);
        }
    });
    name_thread(m_debouncer);
    return {};
}

// The value stays 0; the send itself is the signal.
void SkillWatcher::signal_change() { m_changes.send_replace(0); }

void SkillWatcher::read_events() {
    alignas(inotify_event) char buffer[16384];
    // The second descriptor is the wake-up; readiness there ends the loop before any further
    // events are read.
    pollfd fds[2] = {{m_fd, POLLIN, 0}, {m_wake_fd, POLLIN, 0}};
    while (!m_stop.is_cancelled()) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if ((fds[1].revents & POLLIN) != 0) return;
        const ssize_t length = ::read(m_fd, buffer, sizeof(buffer));
        // The descriptor is non-blocking, so a read with nothing to deliver fails and the loop
        // goes back to poll.
        if (length <= 0) continue;
        bool changed = false;
        for (ssize_t offset = 0; offset < length;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
            // Events vary in length: a 16-byte header plus len bytes of padded name, so len 16
            // advances the offset by 32.
            offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            const std::string_view name = event->len > 0 ? std::string_view(event->name) : "";
            std::filesystem::path dir;
            {
                std::lock_guard lock(m_mutex);
                // The directory is looked up before an IN_IGNORED event erases its entry, so that
                // event can still be given a name below.
                if (auto it = m_watch_dirs.find(event->wd); it != m_watch_dirs.end()) dir = it->second;
                if ((event->mask & IN_IGNORED) != 0) m_watch_dirs.erase(event->wd);
            }
            // A directory created or moved in needs watches of its own. An empty dir means the
            // descriptor is no longer in the map, so no path can be built.
            const bool new_dir = (event->mask & IN_ISDIR) != 0 &&
                                 (event->mask & (IN_CREATE | IN_MOVED_TO)) != 0 && !dir.empty();
            if (new_dir) {
                const auto sub = dir / std::string(name);
                (void)add_tree(sub);
                // Files may have arrived before the watch did.
                if (tree_has_visible_files(sub)) changed = true;
            }
            const std::string_view own_name =
                name.empty() ? std::string_view() : name;
            // An event on the watched directory itself has no name, so the directory's own name
            // stands in for the hidden-name test.
            const std::string last = own_name.empty() ? display(dir.filename()) : std::string(own_name);
            if (skill_event_signals(event->mask, last)) changed = true;
        }
        // One read may hold many events, and together they raise a single signal.
        if (changed) signal_change();
    }
}

} // namespace qorva_skills
