#include <qorva_config/project_trust.hpp>

#include <qorva_base/thread.hpp>
#include <qorva_base/log.hpp>

#include <qorva_base/fs.hpp>
#include <qorva_base/utf8.hpp>
#include <qorva_config/loader.hpp>
#include <qorva_config/paths.hpp>

#include <qorva_json/source.hpp>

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
#include <atomic>
#include <thread>
#include <chrono>
#include <ctime>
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
bool parsed_by_a_loader(std::string_view text) {
    if (text == config_names[0] || text == config_names[1]) return true;
    const bool in_skills = text.starts_with(".quorvel-core/skills/") || text.starts_with(".quorvel-core/commands/");
    if (!in_skills) return false;
    const std::string_view name = text.substr(text.rfind('/') + 1);
    // As `path::extension` reads it: a name that is only ".md" has no extension.
    return (name.size() > 3 && name.ends_with(".md")) || name == "manifest.json";
}

/// One line of the record's stamps: "<device> <inode> <size> <mtime ns> <ctime ns> <sha256>
/// <relative>\n". A file whose name holds a line feed gets none (it is read at each start).
std::string stamp_line(const ProjectFile& file) {
    // A name no line or JSON text can hold goes without a stamp: its file is hashed each time.
    if (file.relative.find('\n') != std::string::npos || !qorva_base::is_valid_utf8(file.relative))
        return {};
    return std::to_string(file.stamp.device) + " " + std::to_string(file.stamp.inode) + " " +
           std::to_string(file.stamp.size) + " " + std::to_string(file.stamp.mtime_ns) + " " +
           std::to_string(file.stamp.ctime_ns) + " " + file.sha256 + " " + file.relative + "\n";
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

/// The record of a folder: its digest and its files' stamps.
struct FolderRecord {
    std::string digest;
    std::string stamps; ///< the record's lines
    Stamps files;       ///< views into `stamps`
};

struct Records {
    RecordRead state = RecordRead::Absent;
    /// The record as JSON, for a change under the lock (a start only reads `projects`).
    nlohmann::json json = nlohmann::json::object();
    /// By folder. The map's nodes stay where they are, so the views of `FolderRecord::files`
    /// stay valid.
    std::unordered_map<std::string, FolderRecord> projects;
    std::string error; ///< with Damaged
};

/// The records of `projects`, read by the program's own streaming JSON reader: the record of a
/// project of 10,000 files is about 1.7 MB, which the general parser reads a character at a
/// time into a tree at every start. Nothing when the text does not read (a damaged record,
/// which the general parser then judges, so that both readings agree).
std::optional<std::unordered_map<std::string, FolderRecord>> scan_records(std::string_view text) {
    using qorva_json::Kind;
    qorva_json::TextSource source(text);
    std::unordered_map<std::string, FolderRecord> projects;
    const auto kind = source.peek();
    if (!kind || *kind != Kind::Object || !source.begin_object()) return std::nullopt;
    for (;;) {
        auto key = source.next_key();
        if (!key) return std::nullopt;
        if (!*key) break;
        if (**key != "projects") {
            if (!source.skip()) return std::nullopt;
            continue;
        }
        projects.clear(); // a repeated key: the last one holds, as in the general parser
        const auto map = source.peek();
        if (!map || *map != Kind::Object || !source.begin_object()) return std::nullopt;
        for (;;) {
            auto folder_key = source.next_key();
            if (!folder_key) return std::nullopt;
            if (!*folder_key) break;
            std::string folder(**folder_key);
            FolderRecord record;
            const auto entry = source.peek();
            if (!entry) return std::nullopt;
            if (*entry == Kind::Object) {
                if (!source.begin_object()) return std::nullopt;
                for (;;) {
                    auto member = source.next_key();
                    if (!member) return std::nullopt;
                    if (!*member) break;
                    std::string* field = **member == "digest"   ? &record.digest
                                         : **member == "stamps" ? &record.stamps
                                                                : nullptr;
                    const auto value = source.peek();
                    if (!value) return std::nullopt;
                    if (field != nullptr && *value == Kind::String) {
                        auto read = source.read_string();
                        if (!read) return std::nullopt;
                        field->assign(*read);
                    } else {
                        if (field != nullptr) field->clear();
                        if (!source.skip()) return std::nullopt;
                    }
                }
            } else if (!source.skip()) { // an older record (a digest alone): no digest, asked again
                return std::nullopt;
            }
            projects.insert_or_assign(std::move(folder), std::move(record));
        }
    }
    if (!source.finish()) return std::nullopt;
    return projects;
}

/// The records of `projects` in a record read by the JSON library.
std::unordered_map<std::string, FolderRecord> projects_of(const nlohmann::json& records) {
    std::unordered_map<std::string, FolderRecord> out;
    const auto projects = records.find("projects");
    if (projects == records.end()) return out;
    for (const auto& [folder, entry] : projects->items()) {
        FolderRecord record;
        // An older record (a digest alone) stays a record with no digest: asked about again.
        if (entry.is_object()) {
            if (auto digest = entry.find("digest"); digest != entry.end() && digest->is_string())
                record.digest = digest->get<std::string>();
            if (auto stamps = entry.find("stamps"); stamps != entry.end() && stamps->is_string())
                record.stamps = stamps->get<std::string>();
        }
        out.insert_or_assign(folder, std::move(record));
    }
    return out;
}

/// Reads the record; `for_change` keeps it as JSON too, for a change under the lock.
Records read_records(const fs::path& path, bool for_change) {
    Records out;
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0 && errno == ENOENT) return out;
    auto text = qorva_base::read_file_capped(path, max_record_bytes);
    if (!text) {
        out.state = RecordRead::Damaged;
        out.error = text.error().display();
        return out;
    }
    std::optional<std::unordered_map<std::string, FolderRecord>> scanned;
    if (!for_change) scanned = scan_records(*text);
    if (scanned) {
        out.projects = std::move(*scanned);
    } else {
        auto records = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
        if (!records.is_object() || (records.contains("projects") && !records["projects"].is_object())) {
            out.state = RecordRead::Damaged;
            out.error = "not a record of trusted projects";
            return out;
        }
        out.projects = projects_of(records);
        if (for_change) out.json = std::move(records);
    }
    for (auto& [folder, record] : out.projects) record.files = parse_stamps(record.stamps);
    out.state = RecordRead::Read;
    return out;
}

/// The record as this process last read it, while the file is the same (a write replaces it
/// by a rename, so a new record is a new file): a start reads and parses it once however many
/// folders and loads ask.
std::shared_ptr<const Records> shared_records(const fs::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return std::make_shared<const Records>(read_records(path, false));
    const FileStamp stamp = stamp_of(info);
    // Held across the read: a second asker (the start reads the record beside its walk of the
    // project) waits for the first one's reading instead of doing it again.
    static std::mutex mutex;
    static fs::path cached_path;
    static FileStamp cached_stamp;
    static std::shared_ptr<const Records> cached;
    std::lock_guard lock(mutex);
    if (cached && cached_path == path && cached_stamp == stamp) return cached;
    auto records = std::make_shared<const Records>(read_records(path, false));
    cached_path = path;
    cached_stamp = stamp;
    cached = records;
    return records;
}

/// The record's name for `folder`: its path, or for a path that is not UTF-8 (which no JSON text
/// can hold) "bytes:" and its bytes in hexadecimal. A folder's path is absolute and so begins
/// with "/": no two folders share a name.
std::string record_key(const fs::path& folder) {
    const std::string& path = folder.native();
    if (qorva_base::is_valid_utf8(path)) return path;
    return "bytes:" + to_hex(reinterpret_cast<const unsigned char*>(path.data()), path.size());
}

/// The record of `folder`; null without one.
const FolderRecord* folder_record(const Records& records, const fs::path& folder) {
    if (records.state != RecordRead::Read) return nullptr;
    const auto entry = records.projects.find(record_key(folder));
    return entry == records.projects.end() ? nullptr : &entry->second;
}

// --- the list --------------------------------------------------------------------------------

/// Hashes `resolved` as it is read; keeps the bytes when `keep`. The stamp is taken from the
/// open file before and after the read: a file written meanwhile is an error, never a digest of
/// bytes the loaders do not see.
std::expected<void, std::string> hash_file(const std::string& resolved, bool keep, ProjectFile& file) {
    // Without waiting: a FIFO put in place of a listed file since the listing must not hang the
    // start.
    const int fd =
        ::open(resolved.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return std::unexpected(std::error_code(errno, std::generic_category()).message());
    struct stat before {};
    if (::fstat(fd, &before) != 0 || !S_ISREG(before.st_mode)) {
        ::close(fd);
        return std::unexpected(std::string("not a regular file"));
    }
    if (const int status = ::fcntl(fd, F_GETFL); status >= 0)
        (void)::fcntl(fd, F_SETFL, status & ~O_NONBLOCK);
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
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
    file.hashed_at_ns = static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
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
        stat_listed();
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
            std::vector<std::pair<std::string, unsigned char>> names;
            while (const dirent* item = ::readdir(dir)) {
                const std::string_view name = item->d_name;
                if (name != "." && name != "..") names.emplace_back(name, item->d_type);
            }
            std::sort(names.begin(), names.end());
            const int fd = ::dirfd(dir);
            std::optional<std::size_t> listed_in; // this folder in `m_listed_dirs`
            for (const auto& [name, type] : names) {
                if (type == DT_REG) {
                    // Its stat data is taken with the other plain files of the walk, on a few
                    // threads (`stat_listed`).
                    if (!listed_in) {
                        listed_in = m_listed_dirs.size();
                        m_listed_dirs.push_back(physical);
                    }
                    if (!add_file(physical + "/" + name, relative + "/" + name, {})) break;
                    m_listed.emplace_back(m_out.files.size() - 1, *listed_in);
                    continue;
                }
                struct stat child {};
                if (::fstatat(fd, name.c_str(), &child, AT_SYMLINK_NOFOLLOW) != 0) continue;
                visit(physical + "/" + name, relative + "/" + name, child, depth + 1);
                if (m_out.error) break;
            }
            ::closedir(dir);
            return;
        }
        if (!S_ISREG(info.st_mode)) {
            // A FIFO, a device or a socket under a name the loaders read: never opened.
            qorva_base::tell_not_regular(m_out.root / relative, info.st_mode);
            return;
        }
        m_bytes += static_cast<std::uint64_t>(info.st_size);
        (void)add_file(std::move(physical), relative, stamp_of(info));
    }

    bool add_file(std::string physical, const std::string& relative, const FileStamp& stamp) {
        if (m_out.files.size() >= max_project_trust_files || m_bytes > max_project_trust_bytes) {
            beyond_the_bound();
            return false;
        }
        ProjectFile file;
        file.relative = relative;
        file.resolved = std::move(physical);
        file.stamp = stamp;
        m_out.files.push_back(std::move(file));
        return true;
    }

    void beyond_the_bound() {
        m_out.error = m_out.folder.string() + " has more than " + std::to_string(max_project_trust_files) +
                      " files or " + std::to_string(max_project_trust_bytes >> 30) +
                      " GiB in the folders that trust covers; a project beyond that bound cannot be trusted";
    }

    /// The stat data of the plain files the listing named, relative to their folder's
    /// descriptor, on a few threads when there are many: a start in a project of many thousand
    /// files waits for each one's stat. A file that is no longer a plain file (replaced since the
    /// listing) makes the project one that cannot be trusted as it is now.
    void stat_listed() {
        const std::size_t count = m_listed.size();
        if (count == 0 || m_out.error) return;
        constexpr std::size_t chunk = 256;
        std::vector<unsigned char> failed(count, 0);
        std::atomic<std::size_t> next{0};
        const auto work = [&] {
            int dir_fd = -1;
            std::size_t open_dir = SIZE_MAX;
            for (std::size_t begin = next.fetch_add(chunk); begin < count; begin = next.fetch_add(chunk)) {
                for (std::size_t i = begin; i < std::min(count, begin + chunk); ++i) {
                    const auto [index, dir] = m_listed[i];
                    if (dir != open_dir) {
                        if (dir_fd >= 0) ::close(dir_fd);
                        dir_fd = ::open(m_listed_dirs[dir].c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
                        open_dir = dir;
                    }
                    ProjectFile& file = m_out.files[index];
                    const char* name = file.resolved.c_str() + m_listed_dirs[dir].size() + 1;
                    struct stat info {};
                    if (dir_fd < 0 || ::fstatat(dir_fd, name, &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode)) {
                        failed[i] = 1;
                        continue;
                    }
                    file.stamp = stamp_of(info);
                }
            }
            if (dir_fd >= 0) ::close(dir_fd);
        };
        const std::size_t threads =
            std::min<std::size_t>({count / 1024, 8, std::max(1u, std::thread::hardware_concurrency())});
        {
            std::vector<std::jthread> helpers;
            for (std::size_t t = 1; t < threads; ++t) helpers.push_back(qorva_base::start_jthread_or_throw(work));
            work();
        }
        for (std::size_t i = 0; i < count; ++i) {
            const ProjectFile& file = m_out.files[m_listed[i].first];
            if (failed[i] != 0) {
                m_out.error = (m_out.root / file.relative).string() + " changed while the project was listed";
                return;
            }
            m_bytes += file.stamp.size;
        }
        m_listed.clear();
        m_listed_dirs.clear();
        if (m_bytes > max_project_trust_bytes) beyond_the_bound();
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
    /// The plain files whose stat data `stat_listed` takes: their index in the list and their
    /// folder's in `m_listed_dirs`.
    std::vector<std::pair<std::size_t, std::size_t>> m_listed;
    std::vector<std::string> m_listed_dirs;
};

std::string digest_of(const std::vector<ProjectFile>& files, const fs::path& folder) {
    crypto_hash_sha256_state state;
    crypto_hash_sha256_init(&state);
    const auto feed = [&state](std::string_view bytes) {
        crypto_hash_sha256_update(&state, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    };
    for (const auto& file : files) {
        feed(file.relative);
        feed(std::string_view("\0", 1));
        // Where it resolves, below the folder: most often the path it is named by.
        const std::string& resolved = file.resolved;
        const std::string& base = folder.native();
        const bool as_named = resolved.size() == base.size() + 1 + file.relative.size() &&
                              resolved.compare(0, base.size(), base) == 0 && resolved[base.size()] == '/' &&
                              resolved.compare(base.size() + 1, std::string::npos, file.relative) == 0;
        // Empty when it is that path (a resolved path is never empty), which keeps what is
        // hashed at each start small.
        feed(as_named ? std::string() : fs::path(file.resolved).lexically_relative(folder).native());
        feed(std::string_view("\0", 1));
        feed(file.sha256);
        feed("\n");
    }
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256_final(&state, digest);
    return to_hex(digest, sizeof digest);
}

/// What a reading hashes: every file (for a digest to record), or what a comparison with the
/// folder's record needs (nothing but the parsed files without a usable record).
enum class Hashing { All, Compared };

/// Whether `record` holds a digest a start can match.
bool usable(const FolderRecord* record) { return record != nullptr && !record->digest.empty(); }

/// `record` gives the folder's record once the walk is done: the record can be read meanwhile.
ProjectFiles read_files(const fs::path& project_root, const std::function<const FolderRecord*()>& record_of,
                        Hashing hashing) {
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
        // The walk goes by sorted names, which is the order of the relative paths but where a
        // folder's name is a prefix of a file's beside it ("a/…" after "a.x").
        const auto by_path = [](const ProjectFile& a, const ProjectFile& b) { return a.relative < b.relative; };
        const auto first = out.files.begin() + static_cast<std::ptrdiff_t>(before);
        if (!std::is_sorted(first, out.files.end(), by_path)) std::sort(first, out.files.end(), by_path);
    }
    if (out.error) {
        out.files.clear();
        return out;
    }
    const FolderRecord* record = record_of();
    // A folder without a usable record is new whatever its digest: its other files are listed
    // (the bound holds) but not read.
    const bool digest_needed = hashing == Hashing::All || usable(record);
    for (auto& file : out.files) {
        const bool parsed = parsed_by_a_loader(file.relative);
        if (!parsed && !digest_needed) continue;
        if (!parsed && record) {
            // Unchanged since it was hashed: the same device, inode, size and times.
            if (auto known = record->files.find(file.relative);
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
    if (digest_needed) out.digest = digest_of(out.files, out.folder);
    return out;
}

ProjectFiles read_files(const fs::path& project_root, const FolderRecord* record, Hashing hashing) {
    return read_files(project_root, [record] { return record; }, hashing);
}

ProjectContent state_of(const ProjectFiles& files, const Records& records) {
    if (files.files.empty() && !files.error) return ProjectContent::None;
    const auto record = folder_record(records, files.folder);
    if (!record) return ProjectContent::New;
    if (record->digest.empty()) return ProjectContent::Earlier;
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
        else qorva_base::write_standard_error(*line + "\n");
    }
    Records records = read_records(path, true);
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
        if (file.relative == relative.native()) return &file;
    }
    return nullptr;
}

ProjectFiles read_project_files(const fs::path& project_root, const qorva_base::Environment& env) {
    const auto shared = shared_records(trusted_projects_path(env));
    const Records& records = *shared;
    return read_files(project_root, folder_record(records, folder_key(project_root)), Hashing::Compared);
}

std::vector<fs::path> project_trust_files(const fs::path& project_root) {
    std::vector<fs::path> out;
    for (auto& file : read_project_files(project_root).files) out.push_back(std::move(file.relative));
    return out;
}

std::expected<std::string, std::string> project_config_digest(const fs::path& project_root) {
    auto files = read_files(project_root, nullptr, Hashing::All);
    if (files.error) return std::unexpected(*files.error);
    return files.digest;
}

ProjectContent project_content_state(const ProjectFiles& files, const qorva_base::Environment& env) {
    return state_of(files, *shared_records(trusted_projects_path(env)));
}

ProjectContent project_content_state(const fs::path& project_root, const qorva_base::Environment& env) {
    const auto shared = shared_records(trusted_projects_path(env));
    const Records& records = *shared;
    return state_of(read_files(project_root, folder_record(records, folder_key(project_root)), Hashing::Compared),
                    records);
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

bool project_skills_declare_gated_keys(const ProjectFiles& files) {
    for (const auto& file : files.files) {
        if (!file.bytes || !file.relative.ends_with(".md") || !parsed_by_a_loader(file.relative)) continue;
        // The front matter: the lines between a first line "---" and the next "---".
        std::string_view text = *file.bytes;
        if (!text.starts_with("---\n") && !text.starts_with("---\r\n")) continue;
        text.remove_prefix(text.find('\n') + 1);
        while (!text.empty()) {
            const auto cut = text.find('\n');
            std::string_view line = text.substr(0, cut);
            text.remove_prefix(cut == std::string_view::npos ? text.size() : cut + 1);
            if (line.starts_with("---")) break;
            for (std::string_view key :
                 {"hooks:", "\"hooks\":", "'hooks':", "artifacts:", "\"artifacts\":", "'artifacts':"})
                if (line.starts_with(key)) return true;
        }
    }
    return false;
}

ProjectFolder project_folder(const fs::path& project_root, const qorva_base::Environment& env) {
    const auto shared = shared_records(trusted_projects_path(env));
    const Records& records = *shared;
    ProjectFolder folder;
    folder.files = read_files(project_root, folder_record(records, folder_key(project_root)), Hashing::Compared);
    folder.content = state_of(folder.files, records);
    return folder;
}

std::vector<ProjectFolder> project_folders(const fs::path& start, const qorva_base::Environment& env) {
    const auto repository = find_repository_root(start);
    const auto home = home_of(env);
    const fs::path home_key = home ? folder_key(*home) : fs::path();
    // Taken once the first walk is done (the start reads it meanwhile).
    std::shared_ptr<const Records> shared;
    const auto records_now = [&]() -> const Records& {
        if (!shared) shared = shared_records(trusted_projects_path(env));
        return *shared;
    };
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
            folder.files = read_files(
                current, [&] { return folder_record(records_now(), folder_key(current)); }, Hashing::Compared);
            folder.content = state_of(folder.files, records_now());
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

bool project_folder_accepted(const fs::path& project_root, const qorva_base::Environment& env) {
    const auto shared = shared_records(trusted_projects_path(env));
    const FolderRecord* record = folder_record(*shared, folder_key(project_root));
    if (!usable(record)) return false;
    const ProjectFiles files = read_files(project_root, record, Hashing::Compared);
    return !files.error && files.digest == record->digest;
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
    const ProjectFiles files = read_files(folder, folder_record(records, folder), Hashing::All);
    if (files.error) return std::unexpected(*files.error);
    records.json["projects"][record_key(folder)] = record_entry(files);
    return write_records(trusted_projects_path(env), records.json);
}

namespace {

/// Whether this reading hashed again a file whose recorded stamp no longer held: the files a
/// loader parses are read at every start and need none.
bool stamps_renewed(const ProjectFiles& files) {
    return std::any_of(files.files.begin(), files.files.end(), [](const ProjectFile& file) {
        return file.hashed_at_ns != 0 && !parsed_by_a_loader(file.relative);
    });
}

/// The record's stamps of `files`, leaving out each file whose stamp is less than a second older
/// than its hashing: a write within that second could leave size and times as they were.
/// Nothing when no file hashed again has a stamp that old yet.
std::optional<std::string> settled_stamps(const ProjectFiles& files) {
    constexpr std::int64_t settle_ns = 1'000'000'000;
    std::string stamps;
    bool renewed = false;
    for (const auto& file : files.files) {
        const bool fresh = file.hashed_at_ns != 0 && (file.stamp.mtime_ns > file.hashed_at_ns - settle_ns ||
                                                      file.stamp.ctime_ns > file.hashed_at_ns - settle_ns);
        if (fresh) continue;
        stamps += stamp_line(file);
        renewed = renewed || (file.hashed_at_ns != 0 && !parsed_by_a_loader(file.relative));
    }
    if (!renewed) return std::nullopt;
    return stamps;
}

} // namespace

std::expected<void, std::string> keep_project_stamps(const std::vector<ProjectFolder>& folders,
                                                     const RecordLock& lock, const qorva_base::Environment& env) {
    std::vector<const ProjectFolder*> renewed;
    for (const auto& folder : folders)
        if (folder.trusted() && !folder.files.error && stamps_renewed(folder.files)) renewed.push_back(&folder);
    if (renewed.empty()) return {};
    auto held = locked_records(lock, env, {});
    if (!held) return std::unexpected(held.error());
    Records& records = held->second;
    bool changed = false;
    for (const ProjectFolder* folder : renewed) {
        const FolderRecord* record = folder_record(records, folder->files.folder);
        // Accepted again, or trusted no more, since the start read the record: not this start's
        // to touch.
        if (!usable(record) || record->digest != folder->files.digest) continue;
        auto stamps = settled_stamps(folder->files);
        if (!stamps || *stamps == record->stamps) continue;
        records.json["projects"][record_key(folder->files.folder)]["stamps"] = std::move(*stamps);
        changed = true;
    }
    if (!changed) return {};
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
    const ProjectFiles before = read_files(folder, record, Hashing::Compared);
    // Nothing to accept before counts as accepted: the write then accepts only itself.
    const bool was_accepted = !before.error && ((usable(record) && record->digest == before.digest) ||
                                                (before.files.empty() && before.refused.empty()));
    if (auto done = write(); !done) return done;
    if (!was_accepted) return {};
    const ProjectFiles after = read_files(folder, record, Hashing::All);
    if (after.error) return {};
    records.json["projects"][record_key(folder)] = record_entry(after);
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
        auto parsed = parse_config_bytes(*config->bytes, review.folder / config->relative, env);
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
           "  files: " + list(review.files, [](const fs::path& file) { return file.string(); }) + "\n" +
           (review.tracked_memory ? "  memory: " + review.tracked_memory->string() +
                                        " (tracked by git: its facts are recalled as yours, and yours are "
                                        "written there)\n"
                                  : std::string());
}

std::string untrusted_content_warning(const fs::path& project_root, ProjectContent content,
                                      TrustEntry entry) {
    const auto folder = folder_key(project_root).string();
    if (content == ProjectContent::Earlier)
        return "Warning: the project configuration in " + folder +
               " was trusted by an earlier version, before trust recorded its files: run `quorvel-core trust " +
               folder + "` once to keep it. Until then it loads as untrusted (no hooks, MCP servers, endpoints, "
               "keys or project skills' programs).";
    const std::string what = content == ProjectContent::New && entry == TrustEntry::None
                                 ? " is new: you have never trusted this project"
                                 : " is new or changed since you trusted it";
    return "Warning: the project configuration in " + folder + what +
           "; it loads as untrusted (no hooks, MCP servers, "
           "endpoints, keys or project skills' programs) until you accept it with `quorvel-core "
           "trust " +
           folder + "`.";
}

} // namespace qorva_config
