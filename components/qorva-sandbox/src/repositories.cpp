#include <qorva_sandbox/repositories.hpp>

#include <qorva_base/fs.hpp>
#include <qorva_base/text.hpp>
#include <qorva_runtime/git_settings.hpp>

#include <fmt/format.h>

#include <sys/stat.h>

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

/// An index of a few hundred thousand entries is some tens of megabytes.
constexpr std::size_t max_index_bytes = 256u * 1024u * 1024u;
constexpr std::size_t max_config_bytes = 1024u * 1024u;

/// A walk's result with the change times of the folders it read: any folder that changed since
/// (a new entry in it, a new folder below it) makes it walk again.
struct Walk {
    GitEntrySearch found;
    std::vector<std::pair<fs::path, struct timespec>> folders;
    std::chrono::system_clock::time_point when;
};

/// The gitlinks of an index file, kept with the file's size and change time.
struct Links {
    std::vector<fs::path> entries;
    struct timespec time {};
    off_t size = -1;
};

struct Cache {
    std::mutex mutex;
    /// Per workspace: what the walk found and the gitlinks of its repository's index.
    std::map<fs::path, std::shared_ptr<const Walk>> walked;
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

std::uint32_t big_endian_32(const std::string& bytes, std::size_t at) {
    return (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at])) << 24) |
           (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 1])) << 16) |
           (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 2])) << 8) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 3]));
}

/// The folder a ".git" pointer file names, or the folder itself.
std::optional<fs::path> git_dir_of(const fs::path& dot_git) {
    std::error_code error;
    if (fs::is_directory(fs::symlink_status(dot_git, error))) return dot_git;
    return qorva_runtime::git_pointed_folder(dot_git, "gitdir:", dot_git.parent_path());
}

/// Whether the folders of `walk` are as it read them. A folder changed less than a second before
/// the walk may change again within the same tick of the file system's clock: it counts as
/// changed.
bool unchanged(const Walk& walk) {
    const auto racy = std::chrono::duration_cast<std::chrono::seconds>(walk.when.time_since_epoch()).count() - 1;
    for (const auto& [dir, time] : walk.folders) {
        struct stat info {};
        if (::stat(dir.c_str(), &info) != 0) return false;
        if (info.st_mtim.tv_sec != time.tv_sec || info.st_mtim.tv_nsec != time.tv_nsec) return false;
        if (time.tv_sec >= racy) return false;
    }
    return true;
}

/// The walk, noting in `times` (when given) the change time of each folder it read.
GitEntrySearch walk_recording(const fs::path& workspace, std::size_t max_folders,
                              std::vector<std::pair<fs::path, struct timespec>>* times) {
    GitEntrySearch found;
    std::vector<fs::path> queue{workspace};
    std::size_t next = 0;
    for (; next < queue.size() && next < max_folders; ++next) {
        const fs::path dir = queue[next];
        if (times != nullptr) {
            struct stat info {};
            if (::stat(dir.c_str(), &info) == 0) times->emplace_back(dir, info.st_mtim);
        }
        std::error_code error;
        for (fs::directory_iterator it(dir, fs::directory_options::skip_permission_denied, error), end;
             !error && it != end; it.increment(error)) {
            if (it->path().filename() == ".git") {
                found.entries.push_back(it->path());
                continue;
            }
            std::error_code kind_error;
            if (it->is_symlink(kind_error) || !it->is_directory(kind_error)) continue;
            queue.push_back(it->path());
        }
    }
    if (next < queue.size())
        found.cut_short = fmt::format(
            "Warning: nested git repositories were looked for in the first {} folders of {} only; "
            "the configuration of one further down is not protected from sandboxed commands.",
            max_folders, workspace.string());
    std::sort(found.entries.begin(), found.entries.end());
    return found;
}

/// The index file of the workspace's repository; nothing when it has none.
std::optional<fs::path> index_file_of(const fs::path& workspace) {
    const auto git_dir = git_dir_of(workspace / ".git");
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
    const auto git_dir = git_dir_of(dot_git);
    if (!git_dir) return out;
    struct stat info {};
    if (::stat((*git_dir / "index").c_str(), &info) != 0) return out;
    out.size = info.st_size;
    out.time = info.st_mtim;
    std::size_t hash_bytes = 20;
    if (auto config = qorva_base::read_file_capped(*git_dir / "config", max_config_bytes);
        config && qorva_base::to_ascii_lowercase(*config).find("objectformat = sha256") != std::string::npos)
        hash_bytes = 32;
    for (const auto& link : index_gitlinks(*git_dir / "index", hash_bytes)) {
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
    return walk_recording(workspace, max_folders, nullptr);
}

void renew_git_entries() {
    auto& holder = cache();
    std::lock_guard lock(holder.mutex);
    holder.walked.clear();
    holder.gitlinks.clear();
}

GitEntrySearch workspace_git_entries(const fs::path& workspace) {
    auto& holder = cache();
    std::shared_ptr<const Walk> walked;
    std::shared_ptr<const Links> links;
    {
        std::lock_guard lock(holder.mutex);
        if (auto found = holder.walked.find(workspace); found != holder.walked.end()) walked = found->second;
        if (auto found = holder.gitlinks.find(workspace); found != holder.gitlinks.end()) links = found->second;
    }
    // A kept walk counts while no folder it read has changed: one stat per folder.
    if (!walked || !unchanged(*walked)) {
        auto fresh = std::make_shared<Walk>();
        fresh->when = std::chrono::system_clock::now();
        fresh->found = walk_recording(workspace, max_searched_folders, &fresh->folders);
        walked = fresh;
        std::lock_guard lock(holder.mutex);
        holder.walked.insert_or_assign(workspace, walked);
    }
    GitEntrySearch result = walked->found;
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
    auto read = qorva_base::read_file_capped(index, max_index_bytes);
    if (!read || read->size() < 12 || read->compare(0, 4, "DIRC") != 0) return out;
    const std::string& bytes = *read;
    const std::uint32_t version = big_endian_32(bytes, 4);
    const std::uint32_t count = big_endian_32(bytes, 8);
    if (version < 2 || version > 4) return out;
    // ctime, mtime, dev, ino, mode, uid, gid, size: ten 32-bit fields; then the hash and flags.
    const std::size_t fixed = 40 + hash_bytes + 2;
    std::size_t at = 12;
    std::string previous;
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::size_t start = at;
        if (at + fixed > bytes.size()) return out;
        const std::uint32_t mode = big_endian_32(bytes, at + 24);
        const auto flags = static_cast<std::uint16_t>(
            (static_cast<unsigned char>(bytes[at + 40 + hash_bytes]) << 8) |
            static_cast<unsigned char>(bytes[at + 41 + hash_bytes]));
        at += fixed;
        if (version >= 3 && (flags & 0x4000) != 0) at += 2; // the extended flags
        std::string name;
        if (version == 4) {
            // How much of the previous name to drop, as git's offset varint, then the rest.
            std::size_t strip = 0;
            for (bool first = true;; first = false) {
                if (at >= bytes.size()) return out;
                const auto c = static_cast<unsigned char>(bytes[at++]);
                strip = first ? (c & 0x7f) : ((strip + 1) << 7) | (c & 0x7f);
                if ((c & 0x80) == 0) break;
            }
            if (strip > previous.size()) return out;
            const auto end = bytes.find('\0', at);
            if (end == std::string::npos) return out;
            name = previous.substr(0, previous.size() - strip) + bytes.substr(at, end - at);
            at = end + 1;
        } else {
            const auto end = bytes.find('\0', at);
            if (end == std::string::npos) return out;
            name = bytes.substr(at, end - at);
            // Padded with one to eight NULs to a multiple of eight bytes.
            at = start + ((end - start) / 8 + 1) * 8;
        }
        if ((mode & 0170000) == 0160000) out.push_back(name);
        previous = std::move(name);
    }
    return out;
}

std::vector<std::string> configured_programs(const fs::path& dot_git) {
    std::vector<std::string> out;
    const auto git_dir = git_dir_of(dot_git);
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
