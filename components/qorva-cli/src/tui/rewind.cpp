/*
 * Keeps checkpoints of files on disk so that a conversation turn can be undone. Each checkpoint is
 * a numbered folder under the store's root, with the copies in "blobs" and a meta.json that ties
 * them to their paths, modes and owners. CheckpointStore creates, extends, lists and restores such
 * folders. TurnStartCopies sits in front of it during a turn and copies a file before its first
 * write, gathering the copies in one checkpoint. The root comes from checkpoint_root and is
 * usually a temporary folder that goes away when its last holder lets go.
 */
#include <qorva_cli/tui/rewind.hpp>

#include <qorva_base/fs.hpp>
#include <qorva_base/log.hpp>
#include <qorva_config/records/exchange.hpp>
#include <qorva_json/source.hpp>
#include <qorva_tools/framework/vfs.hpp>

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <sys/stat.h>

namespace qorva_cli::tui {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMetaCap = 4 * 1024 * 1024;
constexpr std::size_t kBlobCap = 256 * 1024 * 1024;

// Sets the folder to owner-only access even when it already existed, and can therefore be called
// again before each copy.
std::expected<void, qorva_base::Error> make_private_dirs(const fs::path& dir) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return std::unexpected(qorva_base::Error(fmt::format("creating {}: {}", dir.string(), ec.message())));
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
    return {};
}

std::optional<std::string> read_capped(const fs::path& path, std::size_t cap) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string text;
    // One byte more than the cap is requested so that a file of exactly `cap` bytes can be told
    // from a longer one. The longer one yields nothing, just like a file that cannot be opened.
    text.resize(cap + 1);
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(in.gcount()));
    if (text.size() > cap) return std::nullopt;
    return text;
}

struct Meta {
    CheckpointMeta meta;
    std::vector<CheckpointFile> files;
};

/// A whole number of 32 bits at `key` of `object`; nothing when absent or of another kind.
std::optional<std::uint32_t> u32_member(const nlohmann::json& object, const char* key) {
    const auto found = object.find(key);
    if (found == object.end() || !found->is_number_unsigned()) return std::nullopt;
    const auto value = found->get<std::uint64_t>();
    // 4294967295 is accepted and 4294967296 is not; without this test the cast would wrap the
    // latter to 0.
    if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    return static_cast<std::uint32_t>(value);
}

// Returns nothing when the record is missing, too long, not valid JSON or lacks a required member.
// list then passes over the folder, while restore reports an error.
std::optional<Meta> read_meta(const fs::path& dir) {
    const auto text = read_capped(dir / "meta.json", kMetaCap);
    if (!text) return std::nullopt;
    const auto doc = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
    if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
    const auto id = doc.find("id");
    const auto label = doc.find("label");
    const auto created = doc.find("created_at");
    const auto files = doc.find("files");
    if (id == doc.end() || !id->is_string() || label == doc.end() || !label->is_string() || created == doc.end() ||
        !created->is_number_unsigned() || files == doc.end())
        return std::nullopt;
    // The file list goes back to text because read_checkpoint_files reads from a source, not from
    // a parsed document.
    const std::string files_text = files->dump();
    qorva_json::TextSource source(files_text);
    auto entries = qorva_config::read_checkpoint_files(source);
    if (!entries) return std::nullopt;
    Meta m;
    m.meta = CheckpointMeta{id->get<std::string>(), label->get<std::string>(), entries->size(),
                            created->get<std::uint64_t>()};
    // The parsed entries and the raw array are matched by index, so read_checkpoint_files has to
    // keep the order and number of the elements.
    for (std::size_t i = 0; i < entries->size(); ++i) {
        CheckpointFile file{.entry = std::move((*entries)[i])};
        // What the file was beside its path and copy; records of earlier versions have none.
        if (const auto& raw = (*files)[i]; raw.is_object()) {
            file.mode = u32_member(raw, "mode");
            file.uid = u32_member(raw, "uid");
            file.gid = u32_member(raw, "gid");
            const auto link = raw.find("is_link");
            file.is_link = link != raw.end() && link->is_boolean() && link->get<bool>();
        }
        m.files.push_back(std::move(file));
    }
    return m;
}

// A clock set before 1970 gives 0 instead of wrapping to a huge unsigned value.
std::uint64_t unix_seconds() {
    const auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

} // namespace

namespace {

/// Copies the file at `source` (through a link, to its target) into `blobs/<blob>` of `dir` and
/// describes it: path, copy, mode, owner, group, whether it was a link. A path with nothing
/// behind it gets no copy: it did not exist.
std::expected<nlohmann::json, qorva_base::Error> copy_into(const fs::path& dir, const fs::path& source,
                                                          std::size_t& blobs) {
    nlohmann::json entry = {{"path", source.lexically_normal().string()}};
    struct stat link {};
    struct stat target {};
    // lstat describes the path itself and stat what it leads to: is_link below comes from the
    // first, mode and owner from the second.
    if (::lstat(source.c_str(), &link) != 0 || ::stat(source.c_str(), &target) != 0 || !S_ISREG(target.st_mode))
        return entry;
    if (auto made = make_private_dirs(dir / "blobs"); !made) return std::unexpected(made.error());
    // The counter belongs to the caller and moves on only when a file is really copied, so the
    // names in a checkpoint run 0, 1, 2 without gaps.
    const std::string blob = std::to_string(blobs++);
    std::error_code ec;
    // Overwriting matters for add: if an earlier add failed after copying, its blob was never
    // recorded, and the next add counts up to the same number again.
    fs::copy_file(source, dir / "blobs" / blob, fs::copy_options::overwrite_existing, ec);
    if (ec) return std::unexpected(qorva_base::Error(fmt::format("copying {}: {}", source.string(), ec.message())));
    // The copy holds what the file held, so it is as private as the copies' folder.
    fs::permissions(dir / "blobs" / blob, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace, ec);
    entry["blob"] = blob;
    // The mask keeps the permission, set-id and sticky bits and drops the file type.
    entry["mode"] = static_cast<std::uint32_t>(target.st_mode & 07777);
    entry["uid"] = static_cast<std::uint32_t>(target.st_uid);
    entry["gid"] = static_cast<std::uint32_t>(target.st_gid);
    entry["is_link"] = S_ISLNK(link.st_mode);
    return entry;
}

// Both create and add end here, and the record is written whole each time, so `files` must hold
// the old entries as well as the new ones.
std::expected<void, qorva_base::Error> write_meta(const fs::path& dir, const std::string& id, std::string_view label,
                                                  const nlohmann::json& files, std::uint64_t created) {
    const nlohmann::json meta = {{"id", id}, {"label", std::string(label)}, {"files", files}, {"created_at", created}};
    if (auto written = qorva_base::write_file_atomic(dir / "meta.json", meta.dump(2) + "\n", {.mode = 0600}); !written)
        return std::unexpected(qorva_base::Error(fmt::format("writing the checkpoint record: {}", written.error().message())));
    return {};
}

} // namespace

// Relative paths are taken from the project folder, not from the process's current directory.
fs::path CheckpointStore::source_of(const std::string& path) const {
    const fs::path p(path);
    return p.is_absolute() ? p : m_project / p;
}

std::expected<CheckpointMeta, qorva_base::Error>
CheckpointStore::create(std::string_view label, const std::vector<std::string>& paths) const {
    if (auto made = make_private_dirs(m_root); !made) return std::unexpected(made.error());
    fs::path dir;
    std::string id;
    // mkdir both tests and claims a number, so two processes sharing a root cannot get the same
    // folder. The lowest free number wins: with 1, 2 and 4 present the new id is 3, which is why
    // ids alone do not tell the age of a checkpoint.
    for (unsigned n = 1;; ++n) {
        id = std::to_string(n);
        dir = m_root / id;
        if (::mkdir(dir.c_str(), 0700) == 0) break;
        if (errno != EEXIST)
            return std::unexpected(qorva_base::Error(fmt::format("creating {}: {}", dir.string(), std::strerror(errno))));
    }
    nlohmann::json files = nlohmann::json::array();
    std::size_t blobs = 0;
    for (const auto& p : paths) {
        auto entry = copy_into(dir, source_of(p), blobs);
        if (!entry) return std::unexpected(entry.error());
        files.push_back(std::move(*entry));
    }
    const std::uint64_t created = unix_seconds();
    // The record comes last. If a copy fails before this, the folder has no meta.json and list
    // does not show it.
    if (auto written = write_meta(dir, id, label, files, created); !written) return std::unexpected(written.error());
    return CheckpointMeta{id, std::string(label), paths.size(), created};
}

// Appends copies to an existing checkpoint. The label is replaced and created_at is kept, so a
// growing checkpoint holds its place in the list. The old entries are carried over as raw JSON,
// with any members this code does not know.
std::expected<CheckpointMeta, qorva_base::Error>
CheckpointStore::add(std::string_view id, std::string_view label, const std::vector<std::string>& paths) const {
    const fs::path dir = m_root / std::string(id);
    const auto text = read_capped(dir / "meta.json", kMetaCap);
    if (!text) return std::unexpected(qorva_base::Error(fmt::format("the record of checkpoint `{}` cannot be read", id)));
    auto doc = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
    if (doc.is_discarded() || !doc.is_object() || !doc.contains("files") || !doc["files"].is_array() ||
        !doc.contains("created_at") || !doc["created_at"].is_number_unsigned())
        return std::unexpected(qorva_base::Error(fmt::format("the record of checkpoint `{}` cannot be read", id)));
    nlohmann::json files = doc["files"];
    // Blob names are dense, so the number of entries with a copy is the next free name. Two
    // copies, 0 and 1, and one entry without a copy give 2.
    std::size_t blobs = 0;
    for (const auto& file : files)
        if (file.contains("blob")) ++blobs;
    for (const auto& p : paths) {
        auto entry = copy_into(dir, source_of(p), blobs);
        if (!entry) return std::unexpected(entry.error());
        files.push_back(std::move(*entry));
    }
    const auto created = doc["created_at"].get<std::uint64_t>();
    if (auto written = write_meta(dir, std::string(id), label, files, created); !written)
        return std::unexpected(written.error());
    return CheckpointMeta{std::string(id), std::string(label), files.size(), created};
}

// A root that does not exist yet means no checkpoints, not an error, and folders without a
// readable record are skipped.
std::expected<std::vector<CheckpointMeta>, RewindError> CheckpointStore::list() const {
    std::vector<CheckpointMeta> out;
    std::error_code ec;
    if (!fs::exists(m_root, ec)) return out;
    fs::directory_iterator it(m_root, ec);
    if (ec) return std::unexpected(RewindError{RewindError::Kind::Other, fmt::format("{}: {}", m_root.string(), ec.message())});
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        if (!it->is_directory(ec)) continue;
        if (auto m = read_meta(it->path())) out.push_back(std::move(m->meta));
    }
    // Ids are compared as numbers because as text "9" would sort after "10".
    auto number = [](const std::string& id) {
        char* end = nullptr;
        return std::strtoull(id.c_str(), &end, 10);
    };
    std::sort(out.begin(), out.end(), [&](const CheckpointMeta& a, const CheckpointMeta& b) {
        // Newest first; the id breaks the tie between checkpoints made in the same second.
        if (a.created_at != b.created_at) return a.created_at > b.created_at;
        return number(a.id) > number(b.id);
    });
    return out;
}

// Works through the record in order and stops at the first failure; files already put back by then
// stay that way.
std::expected<void, RewindError> CheckpointStore::restore(std::string_view id) const {
    const RewindError not_found{RewindError::Kind::NotFound, fmt::format("no checkpoint with id `{}`", id)};
    // The id becomes a folder name under m_root, so it has to be a single name without path parts.
    if (!qorva_base::is_plain_file_name(id)) return std::unexpected(not_found);
    const fs::path dir = m_root / std::string(id);
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) return std::unexpected(not_found);
    auto meta = read_meta(dir);
    if (!meta) return std::unexpected(RewindError{RewindError::Kind::Other, "the checkpoint's record cannot be read"});
    for (const auto& checkpoint_file : meta->files) {
        const auto& file = checkpoint_file.entry;
        // An entry without a copy stands for a path that did not exist, so undoing means removing
        // it. ec is not looked at, and a file already gone is no failure.
        if (!file.blob) {
            fs::remove(file.path, ec);
            continue;
        }
        if (!qorva_base::is_plain_file_name(*file.blob))
            return std::unexpected(RewindError{RewindError::Kind::Other, "the checkpoint's record names a bad copy"});
        const auto bytes = read_capped(dir / "blobs" / *file.blob, kBlobCap);
        if (!bytes)
            return std::unexpected(RewindError{RewindError::Kind::Other, fmt::format("the copy of {} cannot be read", file.path.string())});
        if (auto put = put_back(checkpoint_file, *bytes); !put)
            return std::unexpected(RewindError{RewindError::Kind::Other, fmt::format("{}: {}", file.path.string(), put.error())});
    }
    return {};
}

// Writes the content first, then compares the file's owner and mode with the recorded ones and
// changes only what differs. An ordinary user restoring their own file thus needs no chown call.
// Owner and group are restored only when both were recorded.
std::expected<void, std::string> put_back(const CheckpointFile& copy, std::string_view bytes) {
    const auto& file = copy.entry;
    std::error_code ec;
    if (file.path.has_parent_path()) fs::create_directories(file.path.parent_path(), ec);
    // The writer the tools use: the file (through a link, its target) keeps what it is and
    // holds the old content or the copy, never a part; a file made again gets its mode at once.
    if (auto written = qorva_tools::replace_file_contents(file.path, bytes, copy.mode); !written)
        return std::unexpected(written.error().display());
    // Records of earlier versions name no mode or owner: the file keeps what it has.
    struct stat now {};
    if (::stat(file.path.c_str(), &now) != 0) return std::unexpected(std::string(std::strerror(errno)));
    if (copy.uid && copy.gid && (now.st_uid != *copy.uid || now.st_gid != *copy.gid) &&
        ::chown(file.path.c_str(), *copy.uid, *copy.gid) != 0)
        return std::unexpected(fmt::format("cannot give back its owner: {}", std::strerror(errno)));
    if (copy.mode && (now.st_mode & 07777) != *copy.mode && ::chmod(file.path.c_str(), *copy.mode) != 0)
        return std::unexpected(fmt::format("cannot give back its mode: {}", std::strerror(errno)));
    return {};
}

// Picks the root once and remembers it in app.checkpoint_root, so later calls return the same
// folder. A root already set there is used as it is.
fs::path checkpoint_root(App& app) {
    if (!app.checkpoint_root.empty()) return app.checkpoint_root;
    std::error_code ec;
    std::string pattern = (fs::temp_directory_path(ec) / "quorvel-rewind-XXXXXX").string();
    // mkdtemp replaces the X characters inside `pattern`, so afterwards it holds the real folder
    // name.
    if (!ec && ::mkdtemp(pattern.data()) != nullptr) {
        app.checkpoint_root = pattern;
        // The custom deleter ties the folder's life to this pointer: when the last copy is
        // released, the folder is removed with everything in it. The error-code overload keeps the
        // deleter from throwing.
        app.rewind_temp_dir = std::shared_ptr<const std::string>(new std::string(pattern), [](const std::string* p) {
            std::error_code ignored;
            fs::remove_all(*p, ignored);
            delete p;
        });
        return pattern;
    }
    const char* home = std::getenv("HOME");
    // The fallback sets no rewind_temp_dir, so these checkpoints stay on disk after the run.
    app.checkpoint_root = (fs::path(home != nullptr ? home : ".") / ".cache" / "quorvel-core" / "rewind").string();
    return app.checkpoint_root;
}

// A checkpoint that cannot be written is only logged, so the caller gets no failure to handle.
void write_turn_checkpoint(App& app, std::string label, std::vector<std::string> paths) {
    std::error_code ec;
    fs::path project = fs::current_path(ec);
    if (ec) project = ".";
    const CheckpointStore store(checkpoint_root(app), project);
    if (auto made = store.create(label, paths); !made)
        QLOG_WARN("qorva_cli::tui::rewind", fmt::format("turn checkpoint not written: {}", made.error().display()));
}

void TurnStartCopies::open_turn(std::filesystem::path root, std::filesystem::path project) {
    std::lock_guard lock(m_mutex);
    // An open turn keeps its root and its list of copies; a second open_turn has no effect until
    // close_turn. A non-empty m_root is what marks a turn as open.
    if (!m_root.empty()) return;
    m_root = std::move(root);
    m_project = std::move(project);
    m_checkpoint.reset();
    m_copied.clear();
}

void TurnStartCopies::close_turn() {
    std::lock_guard lock(m_mutex);
    m_root.clear();
    m_checkpoint.reset();
    m_copied.clear();
}

// Must run before the file changes, since it copies what is on disk at that moment. The lock is
// held during the copy, so a second writer of the same path waits until the old content is stored.
void TurnStartCopies::before_write(const std::filesystem::path& path) const {
    std::lock_guard lock(m_mutex);
    if (m_root.empty()) return;
    // Normalising makes "src/./a.cpp" and "src/a.cpp" one key, so the file is copied once.
    const std::string key = path.lexically_normal().string();
    if (std::find(m_copied.begin(), m_copied.end(), key) != m_copied.end()) return;
    // The UI has ended and taken its folder: nothing is made again.
    std::error_code ec;
    if (!fs::is_directory(m_root, ec)) return;
    // Noted before the copy is tried, so a failed copy is not repeated: by the next write the file
    // may hold this turn's changes instead of its content at turn start.
    m_copied.push_back(key);
    const CheckpointStore store(m_root, m_project);
    const std::string label = fmt::format("turn start · {} file(s)", m_copied.size());
    // The first file of a turn creates the checkpoint and later ones join it. If that first create
    // fails, m_checkpoint stays empty and the next new path tries create again.
    auto made = m_checkpoint ? store.add(*m_checkpoint, label, {key}) : store.create(label, {key});
    if (!made) {
        QLOG_WARN("qorva_cli::tui::rewind", fmt::format("turn start copy not written: {}", made.error().display()));
        return;
    }
    m_checkpoint = made->id;
}

// Gives up only the app's own hold: the folder disappears once no other copy of the pointer is
// left. app.checkpoint_root keeps the path, and before_write then finds no folder there and makes
// nothing.
void remove_checkpoint_folder(App& app) {
    app.rewind_temp_dir.reset();
}

} // namespace qorva_cli::tui
