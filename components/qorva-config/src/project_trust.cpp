#include <qorva_config/project_trust.hpp>

#include <qorva_base/fs.hpp>
#include <qorva_config/loader.hpp>
#include <qorva_config/paths.hpp>

#include <nlohmann/json.hpp>
#include <sodium.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <mutex>
#include <chrono>
#include <cstdio>
#include <unordered_map>
#include <set>
#include <system_error>

namespace qorva_config {

namespace {

namespace fs = std::filesystem;

/// The record holds a line per covered file of every trusted project.
constexpr std::size_t max_record_bytes = std::size_t{256} << 20;
/// The files a loader parses are kept in memory; one larger than this is hashed as it is read
/// and its bytes are not kept (no loader takes a file this large).
constexpr std::size_t max_parsed_bytes = std::size_t{16} << 20;
/// Folders below a covered folder (links followed inside the project included).
constexpr int max_depth = 64;

constexpr std::array<const char*, 2> config_names{".quorvel-core.toml", ".quorvel-core/config.toml"};
constexpr std::array<const char*, 4> covered_folders{"skills", "commands", "agents", "plugins"};

/// `project_root` absolute and resolved, or as absolute as it gets when it does not exist.
fs::path folder_key(const fs::path& project_root) {
    std::error_code error;
    auto real = fs::canonical(project_root, error);
    if (!error) return real;
    return fs::absolute(project_root, error).lexically_normal();
}

bool inside(const fs::path& path, const fs::path& folder) {
    auto p = path.begin();
    for (auto f = folder.begin(); f != folder.end(); ++f) {
        if (f->empty()) continue; // a trailing separator
        if (p == path.end() || *p != *f) return false;
        ++p;
    }
    return true;
}

FileStamp stamp_of(const struct stat& info) {
    return {static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino),
            static_cast<std::uint64_t>(info.st_size),
            static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec,
            static_cast<std::int64_t>(info.st_ctim.tv_sec) * 1'000'000'000 + info.st_ctim.tv_nsec};
}

std::string to_hex(const unsigned char* bytes, std::size_t size) {
    std::string hex(size * 2 + 1, '\0');
    sodium_bin2hex(hex.data(), hex.size(), bytes, size);
    hex.pop_back();
    return hex;
}

/// Whether a loader parses the file at `relative`: its bytes are then kept and always read.
bool parsed_by_a_loader(const fs::path& relative) {
    const std::string& text = relative.native();
    if (text == config_names[0] || text == config_names[1]) return true;
    const bool in_skills = text.starts_with(".quorvel-core/skills/") || text.starts_with(".quorvel-core/commands/");
    return in_skills && (relative.extension() == ".md" || relative.filename() == "manifest.json");
}

/// One line of the record's stamps: "<device> <inode> <size> <mtime ns> <ctime ns> <sha256>
/// <relative>\n". A file whose name holds a line feed gets none (it is read at each start).
std::string stamp_line(const ProjectFile& file) {
    if (file.relative.native().find('\n') != std::string::npos) return {};
    return std::to_string(file.stamp.device) + " " + std::to_string(file.stamp.inode) + " " +
           std::to_string(file.stamp.size) + " " + std::to_string(file.stamp.mtime_ns) + " " +
           std::to_string(file.stamp.ctime_ns) + " " + file.sha256 + " " + file.relative.native() + "\n";
}

template <class T> bool take_number(std::string_view& text, T& value) {
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end == text.data() + text.size() || *end != ' ') return false;
    text.remove_prefix(static_cast<std::size_t>(end - text.data()) + 1);
    return true;
}

/// The stamps of a record's lines, by relative path; lines that do not read are skipped. The
/// views point into `text`, which outlives them (the record as read).
using Stamps = std::unordered_map<std::string_view, std::pair<FileStamp, std::string_view>>;
Stamps parse_stamps(std::string_view text) {
    Stamps out;
    out.reserve(static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')));
    constexpr std::size_t sha_chars = crypto_hash_sha256_BYTES * 2;
    while (!text.empty()) {
        const auto cut = text.find('\n');
        std::string_view line = text.substr(0, cut);
        text.remove_prefix(cut == std::string_view::npos ? text.size() : cut + 1);
        FileStamp stamp;
        if (!take_number(line, stamp.device) || !take_number(line, stamp.inode) || !take_number(line, stamp.size) ||
            !take_number(line, stamp.mtime_ns) || !take_number(line, stamp.ctime_ns))
            continue;
        if (line.size() < sha_chars + 2 || line[sha_chars] != ' ') continue;
        out.emplace(line.substr(sha_chars + 1), std::pair{stamp, line.substr(0, sha_chars)});
    }
    return out;
}

// --- the record ------------------------------------------------------------------------------

enum class RecordRead { Absent, Read, Damaged };

struct Records {
    RecordRead state = RecordRead::Absent;
    nlohmann::json json = nlohmann::json::object();
    std::string error; ///< with Damaged
};

Records read_records(const fs::path& path) {
    Records out;
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0 && errno == ENOENT) return out;
    auto text = qorva_base::read_file_capped(path, max_record_bytes);
    if (!text) {
        out.state = RecordRead::Damaged;
        out.error = text.error().display();
        return out;
    }
    auto records = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
    if (!records.is_object() || (records.contains("projects") && !records["projects"].is_object())) {
        out.state = RecordRead::Damaged;
        out.error = "not a record of trusted projects";
        return out;
    }
    out.state = RecordRead::Read;
    out.json = std::move(records);
    return out;
}

/// The record as this process last read it, while the file is the same (a write replaces it
/// by a rename, so a new record is a new file): a start reads and parses it once however many
/// folders and loads ask.
std::shared_ptr<const Records> shared_records(const fs::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return std::make_shared<const Records>(read_records(path));
    const FileStamp stamp = stamp_of(info);
    static std::mutex mutex;
    static fs::path cached_path;
    static FileStamp cached_stamp;
    static std::shared_ptr<const Records> cached;
    {
        std::lock_guard lock(mutex);
        if (cached && cached_path == path && cached_stamp == stamp) return cached;
    }
    auto records = std::make_shared<const Records>(read_records(path));
    std::lock_guard lock(mutex);
    cached_path = path;
    cached_stamp = stamp;
    cached = records;
    return records;
}

/// The record of `folder`: its digest and its files' stamps; nothing without one.
struct FolderRecord {
    std::string digest;
    Stamps files; ///< views into the record as read
};

std::optional<FolderRecord> folder_record(const Records& records, const fs::path& folder) {
    if (records.state != RecordRead::Read) return std::nullopt;
    const auto projects = records.json.find("projects");
    if (projects == records.json.end()) return std::nullopt;
    const auto entry = projects->find(folder.string());
    if (entry == projects->end()) return std::nullopt;
    FolderRecord record;
    // A record of an older version holds the digest alone, of fewer files: it stays a record,
    // and its project is asked about again.
    if (entry->is_string()) {
        record.digest = "";
        return record;
    }
    if (!entry->is_object()) return record;
    if (auto digest = entry->find("digest"); digest != entry->end() && digest->is_string())
        record.digest = digest->get<std::string>();
    if (auto stamps = entry->find("stamps"); stamps != entry->end() && stamps->is_string())
        record.files = parse_stamps(stamps->get_ref<const std::string&>());
    return record;
}

// --- the list --------------------------------------------------------------------------------

/// Hashes `resolved` as it is read; keeps the bytes when `keep`. The stamp is taken from the
/// open file before and after the read: a file written meanwhile is an error, never a digest of
/// bytes the loaders do not see.
std::expected<void, std::string> hash_file(const fs::path& resolved, bool keep, ProjectFile& file) {
    const int fd = ::open(resolved.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return std::unexpected(std::error_code(errno, std::generic_category()).message());
    struct stat before {};
    if (::fstat(fd, &before) != 0 || !S_ISREG(before.st_mode)) {
        ::close(fd);
        return std::unexpected(std::string("not a regular file"));
    }
    crypto_hash_sha256_state state;
    crypto_hash_sha256_init(&state);
    std::string kept;
    keep = keep && static_cast<std::uint64_t>(before.st_size) <= max_parsed_bytes;
    if (keep) kept.reserve(static_cast<std::size_t>(before.st_size));
    thread_local std::vector<unsigned char> buffer(std::size_t{256} << 10);
    for (;;) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int error = errno;
            ::close(fd);
            return std::unexpected(std::error_code(error, std::generic_category()).message());
        }
        if (n == 0) break;
        crypto_hash_sha256_update(&state, buffer.data(), static_cast<unsigned long long>(n));
        if (keep) kept.append(reinterpret_cast<const char*>(buffer.data()), static_cast<std::size_t>(n));
    }
    struct stat after {};
    const bool same = ::fstat(fd, &after) == 0 && stamp_of(after) == stamp_of(before);
    ::close(fd);
    if (!same) return std::unexpected(std::string("changed while it was read"));
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256_final(&state, digest);
    file.stamp = stamp_of(before);
    file.sha256 = to_hex(digest, sizeof digest);
    if (keep) file.bytes = std::make_shared<const std::string>(std::move(kept));
    return {};
}

class Walk {
public:
    Walk(ProjectFiles& out) : m_out(out) {}

    /// A top entry of the list: the folder above it resolved first, so that a linked
    /// `.quorvel-core` leads nowhere outside either.
    void top(const fs::path& relative) {
        fs::path parent = m_out.folder;
        if (!relative.parent_path().empty()) {
            std::error_code error;
            parent = fs::canonical(m_out.folder / relative.parent_path(), error);
            if (error) return;
            if (!inside(parent, m_out.folder)) {
                refuse(relative.parent_path(), parent);
                return;
            }
        }
        entry(parent / relative.filename(), relative, 0);
    }

    /// `relative` (below the root) as the loaders name it; `physical` where it is now (links
    /// resolved above it).
    void entry(const fs::path& physical, const fs::path& relative, int depth) {
        struct stat info {};
        if (::lstat(physical.c_str(), &info) != 0) return;
        visit(physical.native(), relative.native(), info, depth);
    }

private:
    /// One entry whose lstat is `info`. The walk goes by strings and directory descriptors: a
    /// project of many thousand files is walked at each start.
    void visit(std::string physical, const std::string& relative, struct stat info, int depth) {
        if (m_out.error) return;
        if (S_ISLNK(info.st_mode)) {
            std::error_code error;
            const fs::path real = fs::canonical(physical, error);
            if (error) return; // a dangling link loads nothing
            if (!inside(real, m_out.folder)) {
                refuse(relative, real);
                return;
            }
            if (::stat(real.c_str(), &info) != 0) return;
            physical = real.native();
        }
        if (S_ISDIR(info.st_mode)) {
            if (!m_dirs.insert({info.st_dev, info.st_ino}).second) return; // reached twice
            if (depth > max_depth) {
                m_out.error = (m_out.root / relative).string() + " is more than " + std::to_string(max_depth) +
                              " folders deep; trust covers a project only as a whole";
                return;
            }
            DIR* dir = ::opendir(physical.c_str());
            if (dir == nullptr) return;
            std::vector<std::string> names;
            while (const dirent* item = ::readdir(dir)) {
                const std::string_view name = item->d_name;
                if (name != "." && name != "..") names.emplace_back(name);
            }
            std::sort(names.begin(), names.end());
            const int fd = ::dirfd(dir);
            for (const auto& name : names) {
                struct stat child {};
                if (::fstatat(fd, name.c_str(), &child, AT_SYMLINK_NOFOLLOW) != 0) continue;
                visit(physical + "/" + name, relative + "/" + name, child, depth + 1);
                if (m_out.error) break;
            }
            ::closedir(dir);
            return;
        }
        if (!S_ISREG(info.st_mode)) return;
        m_bytes += static_cast<std::uint64_t>(info.st_size);
        if (m_out.files.size() >= max_project_trust_files || m_bytes > max_project_trust_bytes) {
            m_out.error = m_out.folder.string() + " has more than " + std::to_string(max_project_trust_files) +
                          " files or " + std::to_string(max_project_trust_bytes >> 30) +
                          " GiB in the folders that trust covers; a project beyond that bound cannot be trusted";
            return;
        }
        ProjectFile file;
        file.relative = relative;
        file.resolved = std::move(physical);
        file.stamp = stamp_of(info);
        m_out.files.push_back(std::move(file));
    }

    void refuse(const fs::path& relative, const fs::path& target) {
        std::string line = "Warning: " + (m_out.root / relative).string() + " is a link that leads out of the project (to " +
                           target.string() + "); it is not loaded.";
        if (std::find(m_out.refused.begin(), m_out.refused.end(), line) == m_out.refused.end())
            m_out.refused.push_back(std::move(line));
    }

    ProjectFiles& m_out;
    std::set<std::pair<dev_t, ino_t>> m_dirs;
    std::uint64_t m_bytes = 0;
};

std::string digest_of(const std::vector<ProjectFile>& files, const fs::path& folder) {
    crypto_hash_sha256_state state;
    crypto_hash_sha256_init(&state);
    const auto feed = [&state](std::string_view bytes) {
        crypto_hash_sha256_update(&state, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    };
    for (const auto& file : files) {
        feed(file.relative.native());
        feed(std::string_view("\0", 1));
        // Where it resolves, below the folder: most often the path it is named by.
        const std::string& resolved = file.resolved.native();
        const std::string& base = folder.native();
        const bool as_named = resolved.size() == base.size() + 1 + file.relative.native().size() &&
                              resolved.compare(0, base.size(), base) == 0 && resolved[base.size()] == '/' &&
                              resolved.compare(base.size() + 1, std::string::npos, file.relative.native()) == 0;
        feed(as_named ? file.relative.native() : file.resolved.lexically_relative(folder).native());
        feed(std::string_view("\0", 1));
        feed(file.sha256);
        feed("\n");
    }
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256_final(&state, digest);
    return to_hex(digest, sizeof digest);
}

ProjectFiles read_files(const fs::path& project_root, const std::optional<FolderRecord>& record) {
    ProjectFiles out;
    out.root = project_root;
    out.folder = folder_key(project_root);
    if (sodium_init() < 0) {
        out.error = "libsodium could not be initialised";
        return out;
    }
    Walk walk(out);
    for (const char* name : config_names) walk.top(name);
    for (const char* folder : covered_folders) {
        const fs::path relative = fs::path(".quorvel-core") / folder;
        const auto before = out.files.size();
        walk.top(relative);
        std::sort(out.files.begin() + static_cast<std::ptrdiff_t>(before), out.files.end(),
                  [](const ProjectFile& a, const ProjectFile& b) { return a.relative.native() < b.relative.native(); });
    }
    if (out.error) {
        out.files.clear();
        return out;
    }
    for (auto& file : out.files) {
        const bool parsed = parsed_by_a_loader(file.relative);
        if (!parsed && record) {
            // Unchanged since it was hashed: the same device, inode, size and times.
            if (auto known = record->files.find(file.relative.native());
                known != record->files.end() && known->second.first == file.stamp) {
                file.sha256 = std::string(known->second.second);
                continue;
            }
        }
        if (auto hashed = hash_file(file.resolved, parsed, file); !hashed) {
            out.error = (out.root / file.relative).string() + ": " + hashed.error();
            return out;
        }
    }
    out.digest = digest_of(out.files, out.folder);
    return out;
}

ProjectContent state_of(const ProjectFiles& files, const Records& records) {
    if (files.files.empty() && !files.error) return ProjectContent::None;
    const auto record = folder_record(records, files.folder);
    if (!record) return ProjectContent::New;
    if (files.error || record->digest != files.digest) return ProjectContent::Changed;
    return ProjectContent::Accepted;
}

std::optional<fs::path> home_of(const qorva_base::Environment& env) {
    if (auto home = env.get("HOME"); home && !home->empty()) return fs::path(*home);
    return std::nullopt;
}

bool holds_project_files(const fs::path& dir) {
    struct stat info {};
    return ::lstat((dir / ".quorvel-core.toml").c_str(), &info) == 0 ||
           ::lstat((dir / ".quorvel-core").c_str(), &info) == 0;
}

/// The record written: the digest and every file's stamp.
nlohmann::json record_entry(const ProjectFiles& files) {
    std::string stamps;
    for (const auto& file : files.files) stamps += stamp_line(file);
    return {{"digest", files.digest}, {"stamps", std::move(stamps)}};
}

std::expected<void, std::string> write_records(const fs::path& path, const nlohmann::json& records) {
    if (auto made = qorva_base::ensure_dir(path.parent_path()); !made)
        return std::unexpected(path.parent_path().string() + ": " + qorva_base::io_error_display(made.error()));
    if (auto written = qorva_base::write_file_atomic(path, records.dump() + "\n", {.mode = 0600}); !written)
        return std::unexpected(path.string() + ": " + qorva_base::io_error_display(written.error()));
    return {};
}

/// The record under the lock: set aside when damaged, and the data home's abandoned
/// temporaries removed.
std::expected<std::pair<std::shared_ptr<void>, Records>, std::string>
locked_records(const RecordLock& lock, const qorva_base::Environment& env,
               const std::function<void(std::string_view)>& warn) {
    const auto path = trusted_projects_path(env);
    if (auto made = qorva_base::ensure_dir(path.parent_path()); !made)
        return std::unexpected(path.parent_path().string() + ": " + qorva_base::io_error_display(made.error()));
    if (!lock) return std::unexpected(std::string("no lock for ") + path.string());
    auto held = lock(fs::path(path.native() + ".lock"));
    if (!held) return std::unexpected(held.error());
    (void)qorva_base::remove_abandoned_temp_files(path.parent_path());
    if (auto line = set_aside_damaged_record(env)) {
        if (warn) warn(*line);
        else std::fprintf(stderr, "%s\n", line->c_str());
    }
    Records records = read_records(path);
    if (records.state == RecordRead::Damaged) return std::unexpected(path.string() + ": " + records.error);
    return std::pair{std::move(*held), std::move(records)};
}

} // namespace

fs::path project_folder_key(const fs::path& project_root) { return folder_key(project_root); }

fs::path trusted_projects_path(const qorva_base::Environment& env) {
    return config_home_dir(env) / "trusted-projects.json";
}

const ProjectFile* ProjectFiles::find(const fs::path& path) const {
    fs::path relative;
    std::error_code ec;
    const fs::path normal = (path.is_relative() ? fs::absolute(path, ec) : path).lexically_normal();
    if (!root.empty() && inside(normal, root.lexically_normal())) {
        relative = normal.lexically_relative(root.lexically_normal());
    } else if (inside(normal, folder)) {
        relative = normal.lexically_relative(folder);
    } else {
        // The root spelled another way (through a link above it): the ancestor that resolves to
        // the folder.
        for (fs::path above = normal.parent_path(); !above.empty() && above != above.parent_path();
             above = above.parent_path()) {
            if (folder_key(above) == folder) {
                relative = normal.lexically_relative(above);
                break;
            }
        }
        if (relative.empty()) return nullptr;
    }
    for (const auto& file : files) {
        if (file.relative == relative) return &file;
    }
    return nullptr;
}

ProjectFiles read_project_files(const fs::path& project_root, const qorva_base::Environment& env) {
    const auto shared = shared_records(trusted_projects_path(env));
    const Records& records = *shared;
    return read_files(project_root, folder_record(records, folder_key(project_root)));
}

std::vector<fs::path> project_trust_files(const fs::path& project_root) {
    std::vector<fs::path> out;
    for (auto& file : read_project_files(project_root).files) out.push_back(std::move(file.relative));
    return out;
}

std::expected<std::string, std::string> project_config_digest(const fs::path& project_root) {
    auto files = read_files(project_root, std::nullopt);
    if (files.error) return std::unexpected(*files.error);
    return files.digest;
}

ProjectContent project_content_state(const ProjectFiles& files, const qorva_base::Environment& env) {
    return state_of(files, *shared_records(trusted_projects_path(env)));
}

ProjectContent project_content_state(const fs::path& project_root, const qorva_base::Environment& env) {
    const auto shared = shared_records(trusted_projects_path(env));
    const Records& records = *shared;
    return state_of(read_files(project_root, folder_record(records, folder_key(project_root))), records);
}

std::optional<fs::path> find_repository_root(const fs::path& start) {
    fs::path current = start.lexically_normal();
    while (current.has_relative_path() && current.filename().empty()) current = current.parent_path();
    for (int i = 0; i < 32; ++i) {
        struct stat info {};
        if (::stat((current / ".git").c_str(), &info) == 0) return current;
        if (!current.has_relative_path()) return std::nullopt;
        fs::path parent = current.parent_path();
        if (parent.empty() || parent == current) return std::nullopt;
        current = std::move(parent);
    }
    return std::nullopt;
}

bool project_skills_declare_hooks(const ProjectFiles& files) {
    for (const auto& file : files.files) {
        if (!file.bytes || file.relative.extension() != ".md" || !parsed_by_a_loader(file.relative)) continue;
        // The front matter: the lines between a first line "---" and the next "---".
        std::string_view text = *file.bytes;
        if (!text.starts_with("---\n") && !text.starts_with("---\r\n")) continue;
        text.remove_prefix(text.find('\n') + 1);
        while (!text.empty()) {
            const auto cut = text.find('\n');
            std::string_view line = text.substr(0, cut);
            text.remove_prefix(cut == std::string_view::npos ? text.size() : cut + 1);
            if (line.starts_with("---")) break;
            for (std::string_view key : {"hooks:", "\"hooks\":", "'hooks':"})
                if (line.starts_with(key)) return true;
        }
    }
    return false;
}

ProjectFolder project_folder(const fs::path& project_root, const qorva_base::Environment& env) {
    const auto shared = shared_records(trusted_projects_path(env));
    const Records& records = *shared;
    ProjectFolder folder;
    folder.files = read_files(project_root, folder_record(records, folder_key(project_root)));
    folder.content = state_of(folder.files, records);
    return folder;
}

std::vector<ProjectFolder> project_folders(const fs::path& start, const qorva_base::Environment& env) {
    const auto repository = find_repository_root(start);
    const auto home = home_of(env);
    const fs::path home_key = home ? folder_key(*home) : fs::path();
    const auto shared = shared_records(trusted_projects_path(env));
    const Records& records = *shared;
    std::vector<ProjectFolder> folders;
    fs::path current = start.lexically_normal();
    while (current.has_relative_path() && current.filename().empty()) current = current.parent_path();
    for (int i = 0; i < 64; ++i) {
        const bool is_home = home && folder_key(current) == home_key;
        // Above the start, the home's own files are the user's, and no project lies above it;
        // a session started in the home still reads its project file.
        if (is_home && !repository && i > 0) break;
        if ((!is_home || i == 0) && holds_project_files(current)) {
            ProjectFolder folder;
            folder.files = read_files(current, folder_record(records, folder_key(current)));
            folder.content = state_of(folder.files, records);
            if (folder.content != ProjectContent::None || !folder.files.refused.empty())
                folders.push_back(std::move(folder));
        }
        if (repository && current == *repository) break;
        if (is_home && !repository) break;
        if (!current.has_relative_path()) break;
        fs::path parent = current.parent_path();
        if (parent.empty() || parent == current) break;
        current = std::move(parent);
    }
    return folders;
}

std::optional<std::string> set_aside_damaged_record(const qorva_base::Environment& env) {
    const auto path = trusted_projects_path(env);
    struct stat before {};
    if (::lstat(path.c_str(), &before) != 0) return std::nullopt;
    if (shared_records(path)->state != RecordRead::Damaged) return std::nullopt;
    // Only the file that was read: one written by a `trust` meanwhile stays.
    struct stat now {};
    if (::lstat(path.c_str(), &now) != 0 || now.st_ino != before.st_ino || now.st_dev != before.st_dev)
        return std::nullopt;
    auto aside = qorva_base::rename_aside_broken(path, qorva_base::compact_utc_stamp(std::chrono::system_clock::now()));
    if (!aside)
        return "Warning: the record of trusted projects " + path.string() + " cannot be read and could not be set aside (" +
               qorva_base::io_error_display(aside.error()) + "); every project loads as untrusted.";
    return "Warning: the record of trusted projects " + path.string() + " could not be read; it was set aside as " +
           aside->string() + " and trust starts afresh: accept each project again with `quorvel-core trust DIR`.";
}

std::expected<void, std::string> record_project_trust(const fs::path& project_root, const RecordLock& lock,
                                                      const qorva_base::Environment& env,
                                                      const std::function<void(std::string_view)>& warn) {
    auto held = locked_records(lock, env, warn);
    if (!held) return std::unexpected(held.error());
    Records& records = held->second;
    const fs::path folder = folder_key(project_root);
    const ProjectFiles files = read_files(folder, folder_record(records, folder));
    if (files.error) return std::unexpected(*files.error);
    records.json["projects"][folder.string()] = record_entry(files);
    return write_records(trusted_projects_path(env), records.json);
}

std::expected<void, std::string>
write_accepted_project_file(const fs::path& project_root, const RecordLock& lock,
                            const std::function<std::expected<void, std::string>()>& write,
                            const qorva_base::Environment& env) {
    auto held = locked_records(lock, env, {});
    if (!held) {
        // Without the record the write still happens; it accepts nothing.
        return write();
    }
    Records& records = held->second;
    const fs::path folder = folder_key(project_root);
    const auto record = folder_record(records, folder);
    const ProjectFiles before = read_files(folder, record);
    // Nothing to accept before counts as accepted: the write then accepts only itself.
    const bool was_accepted =
        !before.error && ((record && record->digest == before.digest) || (before.files.empty() && before.refused.empty()));
    if (auto done = write(); !done) return done;
    if (!was_accepted) return {};
    const ProjectFiles after = read_files(folder, record);
    if (after.error) return {};
    records.json["projects"][folder.string()] = record_entry(after);
    if (auto written = write_records(trusted_projects_path(env), records.json); !written) return written;
    return {};
}

std::expected<ProjectTrustReview, std::string> review_project_trust(const fs::path& project_root,
                                                                    const qorva_base::Environment& env) {
    ProjectTrustReview review;
    review.folder = folder_key(project_root);
    const ProjectFiles files = read_project_files(review.folder, env);
    if (files.error) return std::unexpected(*files.error);
    for (const auto& file : files.files) review.files.push_back(file.relative);
    const ProjectFile* config = nullptr;
    for (const char* name : config_names) {
        if ((config = files.find(review.folder / name)) != nullptr) break;
    }
    Config project = default_config();
    if (config != nullptr && config->bytes) {
        auto parsed = parse_config_bytes(*config->bytes, review.folder / config->relative);
        if (!parsed) return std::unexpected(parsed.error().display());
        project = std::move(*parsed);
    }
    const Config user = load_user_config(user_config_path(env), [](std::string_view) {});
    // What an untrusted load drops and a trusted one keeps.
    std::vector<std::string> untrusted;
    std::vector<std::string> trusted;
    (void)merge_config_layers(user, project, ProjectTrust::Untrusted, &untrusted, env);
    (void)merge_config_layers(user, project, ProjectTrust::Trusted, &trusted, env);
    for (auto& name : untrusted) {
        if (std::find(trusted.begin(), trusted.end(), name) == trusted.end()) review.settings.push_back(std::move(name));
    }
    return review;
}

std::string render_project_trust_review(const ProjectTrustReview& review) {
    const auto list = [](const auto& items, auto text) {
        std::string out;
        for (const auto& item : items) out += (out.empty() ? "" : ", ") + text(item);
        return out.empty() ? std::string("none") : out;
    };
    return "Trusting " + review.folder.string() + " turns on, as its files are now:\n" +
           "  settings: " + list(review.settings, [](const std::string& name) { return name; }) + "\n" +
           "  files: " + list(review.files, [](const fs::path& file) { return file.string(); }) + "\n";
}

std::string untrusted_content_warning(const fs::path& project_root) {
    const auto folder = folder_key(project_root).string();
    return "Warning: the project configuration in " + folder +
           " is new or changed since you trusted it; it loads as untrusted (no hooks, MCP servers, "
           "endpoints, keys or project skills' programs) until you accept it with `quorvel-core trust " +
           folder + "`.";
}

} // namespace qorva_config
