#include <qorva_sandbox/repositories.hpp>

#include <qorva_base/fs.hpp>
#include <qorva_base/log.hpp>
#include <qorva_base/text.hpp>
#include <qorva_base/watch_share.hpp>
#include <qorva_runtime/git_index.hpp>
#include <qorva_runtime/git_settings.hpp>

#include <fmt/format.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>

namespace qorva_sandbox {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLogTarget = "qorva_sandbox::repositories";
constexpr std::size_t max_config_bytes = 1024u * 1024u;

/// The gitlinks of an index file, kept with the file's size and change time.
struct Links {
    std::vector<fs::path> entries;
    struct timespec time {};
    off_t size = -1;
};

struct Walk;

/// The workspaces whose walks are kept at once.
constexpr std::size_t max_kept_walks = 8;

struct Cache {
    std::mutex mutex;
    /// Per workspace: its walk, kept current, and the gitlinks of its repository's index.
    std::map<fs::path, std::shared_ptr<Walk>> walked;
    std::map<fs::path, std::shared_ptr<const Links>> gitlinks;
};

Cache& cache() {
    static Cache holder;
    return holder;
}

bool exists_no_follow(const fs::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}


/// The folders a walk read, compact: each by its parent's index and its own name, the names in
/// one buffer. A tree of a hundred thousand folders takes a few megabytes, not a parsed path
/// per folder twice over.
class FolderTree {
public:
    static constexpr std::uint32_t no_parent = UINT32_MAX;

    explicit FolderTree(std::string_view root) { (void)add(no_parent, root); }

    std::uint32_t add(std::uint32_t parent, std::string_view name) {
        m_parent.push_back(parent);
        m_names.append(name);
        m_name_end.push_back(static_cast<std::uint32_t>(m_names.size()));
        return static_cast<std::uint32_t>(m_parent.size() - 1);
    }
    [[nodiscard]] std::size_t size() const { return m_parent.size(); }
    /// The folder's absolute path.
    [[nodiscard]] std::string path(std::uint32_t folder) const {
        std::vector<std::uint32_t> chain;
        for (std::uint32_t at = folder; at != no_parent; at = m_parent[at]) chain.push_back(at);
        std::string out;
        for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
            if (it != chain.rbegin()) out += '/';
            const std::uint32_t begin = *it == 0 ? 0 : m_name_end[*it - 1];
            out.append(m_names, begin, m_name_end[*it] - begin);
        }
        return out;
    }

private:
    std::vector<std::uint32_t> m_parent;
    std::vector<std::uint32_t> m_name_end;
    std::string m_names;
};

/// The change events a walk listens to on each folder it read: an entry that appears or goes.
constexpr std::uint32_t watched_events = IN_CREATE | IN_MOVED_TO | IN_DELETE | IN_MOVED_FROM | IN_DELETE_SELF |
                                         IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW | IN_EXCL_UNLINK;

/// One workspace's walk, kept current. Each folder the walk read has an inotify watch, so a look
/// reads the queued changes (a new folder is watched and walked; a folder that went, or a queue
/// that overflowed, walks again) instead of stating the tree. Where the watches run out
/// (`max_user_watches`), the walk keeps each folder's change time instead and a look stats them
/// all (`unchanged_by_stat`).
struct Walk {
    explicit Walk(fs::path root) : workspace(std::move(root)), folders(workspace.native()) {}
    Walk(const Walk&) = delete;
    Walk& operator=(const Walk&) = delete;
    ~Walk() {
        if (inotify >= 0) ::close(inotify);
    }

    fs::path workspace;
    FolderTree folders;
    /// The host's watch limit, and the most folders watched: past them the walk keeps change
    /// times instead.
    std::optional<std::uint64_t> watch_limit = qorva_base::host_inotify_watch_limit();
    std::optional<std::uint64_t> watch_share = qorva_base::repository_walk_watch_share(watch_limit);
    /// Whether the user was told that this workspace's commands stat every folder.
    bool told_unwatched = false;
    /// The ".git" entries the walk found.
    std::set<std::string> entries;
    std::optional<std::string> cut_short;
    /// The inotify instance, or -1 without one (watches ran out, or none is to be had).
    int inotify = -1;
    /// The folder of each watch descriptor (the kernel numbers them from 1 up).
    std::vector<std::uint32_t> folder_of_watch;
    /// Without watches: each folder's change time, in folder order.
    std::vector<struct timespec> times;
    std::chrono::system_clock::time_point when;
    bool walked = false;
    /// Guards every member: looks from several threads take their turn.
    std::mutex mutex;
};

std::string cut_short_line(std::size_t max_folders, const fs::path& workspace) {
    return fmt::format("Warning: nested git repositories were looked for in the first {} folders of {} only; "
                       "the configuration of one further down is not protected from sandboxed commands.",
                       max_folders, workspace.string());
}

/// What a walk of the folders from `first` on in `walk.folders` met.
enum class WalkEnd { Done, OutOfWatches };
/// Whether a walk watches the folders it reads, or notes their change times.
enum class Watching { Watch, Times, Neither };

/// Reads the folders from index `first` on (and those it finds below them, breadth first),
/// watching each one before it is read, so that an entry made while it is read is either listed
/// or queued.
WalkEnd walk_from(Walk& walk, std::uint32_t first, std::size_t max_folders, Watching watching) {
    for (std::uint32_t next = first; next < walk.folders.size(); ++next) {
        const std::string dir = walk.folders.path(next);
        if (watching == Watching::Watch) {
            // Past the program's share of the host's watches the walk keeps change times
            // instead, as where the watches run out: the user's other programs keep theirs.
            if (walk.watch_share && next >= *walk.watch_share) return WalkEnd::OutOfWatches;
            const int descriptor = ::inotify_add_watch(walk.inotify, dir.c_str(), watched_events);
            if (descriptor < 0 && (errno == ENOSPC || errno == ENOMEM)) return WalkEnd::OutOfWatches;
            if (descriptor >= 0) {
                const auto at = static_cast<std::size_t>(descriptor);
                if (walk.folder_of_watch.size() <= at) walk.folder_of_watch.resize(at + 1, FolderTree::no_parent);
                walk.folder_of_watch[at] = next;
            }
        } else if (watching == Watching::Times) {
            struct stat info {};
            walk.times.push_back(::stat(dir.c_str(), &info) == 0 ? info.st_mtim : timespec{-1, -1});
        }
        DIR* listing = ::opendir(dir.c_str());
        if (listing == nullptr) continue;
        while (const dirent* item = ::readdir(listing)) {
            const std::string_view name = item->d_name;
            if (name == "." || name == "..") continue;
            if (name == ".git") {
                walk.entries.insert(dir + "/.git");
                continue;
            }
            bool folder = item->d_type == DT_DIR;
            if (item->d_type == DT_UNKNOWN) {
                struct stat info {};
                folder = ::fstatat(::dirfd(listing), item->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 &&
                         S_ISDIR(info.st_mode);
            }
            if (!folder) continue;
            if (walk.folders.size() >= max_folders) {
                walk.cut_short = cut_short_line(max_folders, walk.workspace);
                continue;
            }
            (void)walk.folders.add(next, name);
        }
        ::closedir(listing);
    }
    return WalkEnd::Done;
}

/// Forgets what `walk` read.
void clear(Walk& walk) {
    if (walk.inotify >= 0) ::close(walk.inotify);
    walk.inotify = -1;
    walk.folders = FolderTree(walk.workspace.native());
    walk.entries.clear();
    walk.cut_short.reset();
    walk.folder_of_watch.clear();
    walk.times.clear();
}

/// Walks the workspace afresh: with watches when they are to be had, else with change times.
void walk_again(Walk& walk, std::size_t max_folders) {
    clear(walk);
    walk.when = std::chrono::system_clock::now();
    walk.walked = true;
    walk.inotify = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (walk.inotify >= 0 && walk_from(walk, 0, max_folders, Watching::Watch) == WalkEnd::Done) return;
    clear(walk);
    (void)walk_from(walk, 0, max_folders, Watching::Times);
    if (!walk.told_unwatched) {
        walk.told_unwatched = true;
        QLOG_WARN(kLogTarget,
                  "the workspace has more folders than the inotify watches the sandbox may take (half of "
                  "fs.inotify.max_user_watches): each sandboxed command now checks every folder for new git "
                  "repositories, which costs more; raise fs.inotify.max_user_watches to lift it",
                  {{"workspace", walk.workspace.string()},
                   {"folders", walk.folders.size()},
                   {"max_user_watches", walk.watch_limit ? std::to_string(*walk.watch_limit) : std::string("unknown")}});
    }
}

/// Whether the folders of a walk without watches are as it read them. A folder changed less
/// than a second before the walk may change again within the same tick of the file system's
/// clock: it counts as changed.
bool unchanged_by_stat(const Walk& walk) {
    const auto racy = std::chrono::duration_cast<std::chrono::seconds>(walk.when.time_since_epoch()).count() - 1;
    for (std::uint32_t i = 0; i < walk.folders.size(); ++i) {
        const auto& time = walk.times[i];
        struct stat info {};
        if (::stat(walk.folders.path(i).c_str(), &info) != 0) return time.tv_sec == -1;
        if (info.st_mtim.tv_sec != time.tv_sec || info.st_mtim.tv_nsec != time.tv_nsec) return false;
        if (time.tv_sec >= racy) return false;
    }
    return true;
}

/// What the queued changes of a watched walk asked for.
enum class Changes { Applied, WalkAgain };

/// Reads the changes queued since the last look: a new ".git" is an entry, a new folder is
/// watched and walked; a ".git" that went is no entry; a folder that went or moved, or a queue
/// that overflowed, walks again.
Changes apply_queued_changes(Walk& walk, std::size_t max_folders) {
    alignas(struct inotify_event) char buffer[64 * 1024];
    const auto new_from = static_cast<std::uint32_t>(walk.folders.size());
    for (;;) {
        const ssize_t n = ::read(walk.inotify, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break; // EAGAIN: nothing more is queued
        for (ssize_t at = 0; at < n;) {
            const auto* event = reinterpret_cast<const struct inotify_event*>(buffer + at);
            at += static_cast<ssize_t>(sizeof(struct inotify_event) + event->len);
            if ((event->mask & IN_Q_OVERFLOW) != 0) return Changes::WalkAgain;
            if ((event->mask & IN_IGNORED) != 0 || event->wd < 0) continue;
            const auto descriptor = static_cast<std::size_t>(event->wd);
            if (descriptor >= walk.folder_of_watch.size() || walk.folder_of_watch[descriptor] == FolderTree::no_parent)
                continue;
            const std::uint32_t folder = walk.folder_of_watch[descriptor];
            if ((event->mask & (IN_DELETE_SELF | IN_MOVE_SELF)) != 0) return Changes::WalkAgain;
            if (event->len == 0) continue;
            const std::string_view name(event->name);
            const bool appeared = (event->mask & (IN_CREATE | IN_MOVED_TO)) != 0;
            const bool went = (event->mask & (IN_DELETE | IN_MOVED_FROM)) != 0;
            if (name == ".git") {
                const std::string entry = walk.folders.path(folder) + "/.git";
                if (appeared) walk.entries.insert(entry);
                if (went && !exists_no_follow(entry)) walk.entries.erase(entry);
                continue;
            }
            if ((event->mask & IN_ISDIR) == 0) continue;
            // The entries below a folder that went would have to be sought among all of them:
            // walking again is simpler, and a tree seldom loses folders.
            if (went) return Changes::WalkAgain;
            if (walk.folders.size() >= max_folders) {
                walk.cut_short = cut_short_line(max_folders, walk.workspace);
                continue;
            }
            (void)walk.folders.add(folder, name);
        }
    }
    if (walk.folders.size() > new_from &&
        walk_from(walk, new_from, max_folders, Watching::Watch) == WalkEnd::OutOfWatches)
        return Changes::WalkAgain;
    return Changes::Applied;
}

/// Brings a workspace's walk up to date: the first look walks; a later one reads what changed.
void look(Walk& walk, std::size_t max_folders) {
    if (!walk.walked) return walk_again(walk, max_folders);
    if (walk.inotify < 0) {
        if (!unchanged_by_stat(walk)) walk_again(walk, max_folders);
        return;
    }
    if (apply_queued_changes(walk, max_folders) == Changes::WalkAgain) walk_again(walk, max_folders);
}

/// The ".git" entries a walk found, sorted.
GitEntrySearch found_by(const Walk& walk) {
    GitEntrySearch found;
    found.entries.assign(walk.entries.begin(), walk.entries.end());
    std::sort(found.entries.begin(), found.entries.end());
    found.cut_short = walk.cut_short;
    return found;
}

/// The index file of the workspace's repository; nothing when it has none.
std::optional<fs::path> index_file_of(const fs::path& workspace) {
    const auto git_dir = qorva_runtime::git_folder_of(workspace / ".git");
    if (!git_dir) return std::nullopt;
    return *git_dir / "index";
}

/// Whether `links` still describes the index file as it is.
bool unchanged(const Links& links, const fs::path& workspace) {
    const auto index = index_file_of(workspace);
    struct stat info {};
    if (!index || ::stat(index->c_str(), &info) != 0) return links.size < 0;
    return info.st_size == links.size && info.st_mtim.tv_sec == links.time.tv_sec &&
           info.st_mtim.tv_nsec == links.time.tv_nsec;
}

/// The gitlinks of the workspace repository's index, as ".git" entries below the workspace.
Links gitlink_entries(const fs::path& workspace) {
    Links out;
    const auto dot_git = workspace / ".git";
    const auto git_dir = qorva_runtime::git_folder_of(dot_git);
    if (!git_dir) return out;
    struct stat info {};
    if (::stat((*git_dir / "index").c_str(), &info) != 0) return out;
    out.size = info.st_size;
    out.time = info.st_mtim;
    for (const auto& link : index_gitlinks(*git_dir / "index", qorva_runtime::git_hash_bytes(*git_dir))) {
        auto entry = (workspace / link / ".git").lexically_normal();
        if (exists_no_follow(entry)) out.entries.push_back(std::move(entry));
    }
    return out;
}

/// A value as git reads it: double quotes removed, `\"`, `\\`, `\n` and `\t` unescaped.
std::string config_value(std::string_view raw) {
    std::string value;
    for (std::size_t i = 0; i < raw.size(); ++i) {
        const char c = raw[i];
        if (c == '"') continue;
        if (c == '\\' && i + 1 < raw.size()) {
            const char next = raw[++i];
            value += next == 'n' ? '\n' : next == 't' ? '\t' : next;
            continue;
        }
        value += c;
    }
    return value;
}

/// A configuration file read as git's own format names settings: "[section]",
/// "[section \"sub\"]" or "[section.sub]", then "key = value" lines. Names as
/// `git config --list` gives them (section and key lower case).
std::vector<std::pair<std::string, std::string>> config_settings(std::string_view text) {
    std::vector<std::pair<std::string, std::string>> out;
    std::string section;
    for (auto line : qorva_base::lines(text)) {
        line = qorva_base::trim(line);
        if (line.empty() || line.front() == '#' || line.front() == ';') continue;
        if (line.front() == '[') {
            const auto close = line.find(']');
            if (close == std::string_view::npos) continue;
            auto head = qorva_base::trim(line.substr(1, close - 1));
            const auto quote = head.find('"');
            if (quote != std::string_view::npos) {
                auto sub = head.substr(quote + 1);
                if (!sub.empty() && sub.back() == '"') sub.remove_suffix(1);
                section = qorva_base::to_ascii_lowercase(qorva_base::trim(head.substr(0, quote))) + "." +
                          std::string(sub);
            } else {
                const auto dot = head.find('.');
                section = qorva_base::to_ascii_lowercase(head.substr(0, dot));
                if (dot != std::string_view::npos) section += "." + std::string(head.substr(dot + 1));
            }
            line = qorva_base::trim(line.substr(close + 1));
            if (line.empty()) continue;
        }
        const auto equals = line.find('=');
        const auto key = qorva_base::to_ascii_lowercase(qorva_base::trim(line.substr(0, equals)));
        std::string value = equals == std::string_view::npos ? "true" : config_value(qorva_base::trim(line.substr(equals + 1)));
        if (!section.empty() && !key.empty()) out.emplace_back(section + "." + key, std::move(value));
    }
    return out;
}

} // namespace

GitEntrySearch walk_git_entries(const fs::path& workspace, std::size_t max_folders) {
    Walk walk(workspace);
    (void)walk_from(walk, 0, max_folders, Watching::Neither);
    return found_by(walk);
}

void renew_git_entries() {
    auto& holder = cache();
    std::lock_guard lock(holder.mutex);
    holder.walked.clear();
    holder.gitlinks.clear();
}

GitEntrySearch workspace_git_entries(const fs::path& workspace) {
    auto& holder = cache();
    std::shared_ptr<Walk> walk;
    std::shared_ptr<const Links> links;
    {
        std::lock_guard lock(holder.mutex);
        auto found = holder.walked.find(workspace);
        if (found == holder.walked.end()) {
            // Each walk holds an inotify instance, of which a user has few: the walks of
            // workspaces this process no longer looks at give theirs back.
            if (holder.walked.size() >= max_kept_walks) holder.walked.erase(holder.walked.begin());
            found = holder.walked.emplace(workspace, std::make_shared<Walk>(workspace)).first;
        }
        walk = found->second;
        if (auto found = holder.gitlinks.find(workspace); found != holder.gitlinks.end()) links = found->second;
    }
    GitEntrySearch result;
    {
        // One walk per workspace and session; a later look costs what changed since.
        std::lock_guard lock(walk->mutex);
        look(*walk, max_searched_folders);
        result = found_by(*walk);
    }
    if (!links || !unchanged(*links, workspace)) {
        links = std::make_shared<const Links>(gitlink_entries(workspace));
        std::lock_guard lock(holder.mutex);
        holder.gitlinks.insert_or_assign(workspace, links);
    }
    result.entries.insert(result.entries.end(), links->entries.begin(), links->entries.end());
    if (exists_no_follow(workspace / ".git")) result.entries.push_back(workspace / ".git");
    std::sort(result.entries.begin(), result.entries.end());
    result.entries.erase(std::unique(result.entries.begin(), result.entries.end()), result.entries.end());
    return result;
}

std::vector<std::string> index_gitlinks(const fs::path& index, std::size_t hash_bytes) {
    std::vector<std::string> out;
    for (auto& entry : qorva_runtime::git_index_entries(index, hash_bytes))
        if ((entry.mode & 0170000) == 0160000) out.push_back(std::move(entry.path));
    return out;
}

std::vector<std::string> configured_programs(const fs::path& dot_git) {
    std::vector<std::string> out;
    const auto git_dir = qorva_runtime::git_folder_of(dot_git);
    if (!git_dir) return out;
    for (const char* file : {"config", "config.worktree"}) {
        auto text = qorva_base::read_file_capped(*git_dir / file, max_config_bytes);
        if (!text) continue;
        for (const auto& [name, value] : config_settings(*text)) {
            const bool runs = name == "core.fsmonitor" || name == "core.hookspath" ||
                              qorva_runtime::git_neutral_value(name).has_value();
            if (runs && !value.empty() && value != "false") out.push_back(name + "=" + value);
        }
    }
    std::error_code error;
    std::vector<std::string> hooks;
    for (fs::directory_iterator it(*git_dir / "hooks", error), end; !error && it != end; it.increment(error)) {
        const auto name = it->path().filename().string();
        if (!name.ends_with(".sample")) hooks.push_back("hooks/" + name);
    }
    std::sort(hooks.begin(), hooks.end());
    out.insert(out.end(), hooks.begin(), hooks.end());
    return out;
}

std::string new_repository_note(const fs::path& dot_git) {
    const auto programs = configured_programs(dot_git);
    std::string line = fmt::format("Note: this command left a new git repository at {}", dot_git.parent_path().string());
    if (programs.empty()) return line + ".";
    line += "; git runs what its configuration names when anyone works there:";
    for (const auto& program : programs) line += " " + program + ";";
    line.back() = '.';
    return line;
}

} // namespace qorva_sandbox
