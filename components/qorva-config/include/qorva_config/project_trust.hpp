#pragma once
// Trust given to a project's files as the user accepted them: the data home's
// `trusted-projects.json` keeps, for each project folder the user trusted, the SHA-256 of every
// file the project loads (`read_project_files`). A project whose files are new or changed since
// then loads as untrusted until the user accepts it again (`quorvel-core trust [DIR]`, or the
// question of the terminal UI at its start).
//
//     auto files = qorva_config::read_project_files(root, env);       // read once, hashed
//     auto state = qorva_config::project_content_state(files, env);
//     if (state != qorva_config::ProjectContent::Accepted) warn(untrusted_content_warning(root));
//     if (auto* skill = files.find(root / ".quorvel-core/skills/x/SKILL.md")) parse(*skill->bytes);
//     auto done = qorva_config::record_project_trust(root, env, lock); // after the user accepted
//
// `read_project_files` is the one list of what a project loads: its configuration file, every
// file below `.quorvel-core/skills`, `.quorvel-core/commands`, `.quorvel-core/agents` and
// `.quorvel-core/plugins`. The loaders take the bytes of a file from that list (the bytes the
// digest was computed from) and load nothing it does not name. A symbolic link is followed only
// when it resolves inside the project folder; one that leads out is left out of the list, with
// one line naming it (`ProjectFiles::refused`).
//
// The file is {"projects": {"<folder>": {"digest": "<sha256 hex>", "stamps": "<device> <inode>
// <size> <mtime ns> <ctime ns> <sha256 hex> <relative>\n…"}, …}}, written 0600 through a
// temporary file and a rename under a lock beside it; the sandbox masks it, so a command there
// can neither read nor change it. A file whose identity and stat data are those recorded is not
// read again for the digest (the files a loader parses always are). Folders are absolute and
// resolved through links.

#include <qorva_base/env.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qorva_config {

/// `trusted-projects.json` in the data home of `env`.
[[nodiscard]] std::filesystem::path
trusted_projects_path(const qorva_base::Environment& env = qorva_base::process_environment());

/// `project_root` absolute and resolved through links (as the record keys it).
[[nodiscard]] std::filesystem::path project_folder_key(const std::filesystem::path& project_root);

/// The bound of what trust covers: a project with more files, or more bytes in them, is refused
/// trust (never trusted in part).
inline constexpr std::size_t max_project_trust_files = 100'000;
inline constexpr std::uint64_t max_project_trust_bytes = std::uint64_t{4} << 30;

/// What identifies a file's content without reading it.
struct FileStamp {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t size = 0;
    std::int64_t mtime_ns = 0;
    std::int64_t ctime_ns = 0;
    friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

/// One file a project loads.
struct ProjectFile {
    // Plain strings: a project of many thousand files is listed at every start, and a path
    // object splits itself into components on each construction.
    std::string relative; ///< below the project folder, as the loaders name it ('/'-separated)
    std::string resolved; ///< absolute, through links (inside the project folder)
    FileStamp stamp;
    std::string sha256; ///< lower-case hex; empty when its folder's state needs no digest
    /// When this reading hashed it (the wall clock's nanoseconds, taken before the read); 0 when
    /// the record's stamp spared the reading, or when it was not hashed.
    std::int64_t hashed_at_ns = 0;
    /// The bytes hashed, for the files a loader parses (the configuration files, the `.md`
    /// files of skills and commands); null for the others.
    std::shared_ptr<const std::string> bytes;
};

/// The files of one project folder, read once.
struct ProjectFiles {
    std::filesystem::path root;   ///< as given
    std::filesystem::path folder; ///< absolute, resolved: the record's key
    std::vector<ProjectFile> files;
    /// One line per link that leads out of the project (not loaded).
    std::vector<std::string> refused;
    /// Why the project cannot be trusted as it is (beyond the bound, a file that cannot be read);
    /// the digest is then empty.
    std::optional<std::string> error;
    /// Lower-case hex; empty with `error`, and for a folder with no record to compare it with
    /// (none, or one of the earlier form): its state is new whatever the digest, so only the
    /// files a loader parses are read, and accepting it hashes the rest.
    std::string digest;

    /// The entry of `path` (below `root` or `folder`, as the loaders spell it); null when the
    /// list does not name it.
    [[nodiscard]] const ProjectFile* find(const std::filesystem::path& path) const;
};

/// The files of `project_root` that it loads and that its trust covers, in the digest's order:
/// `.quorvel-core.toml`, `.quorvel-core/config.toml`, then every file below
/// `.quorvel-core/skills`, `commands`, `agents` and `plugins`, each folder's files sorted by their
/// relative path's bytes. The data home's stat record spares the reading of unchanged files
/// that no loader parses.
[[nodiscard]] ProjectFiles read_project_files(const std::filesystem::path& project_root,
                                              const qorva_base::Environment& env = qorva_base::process_environment());

/// The relative paths of `read_project_files`.
[[nodiscard]] std::vector<std::filesystem::path> project_trust_files(const std::filesystem::path& project_root);

/// The digest of `read_project_files`, or its error.
[[nodiscard]] std::expected<std::string, std::string> project_config_digest(const std::filesystem::path& project_root);

/// How a project's files stand against what the user accepted.
enum class ProjectContent {
    None,     ///< it has none of the files the trust covers
    Accepted, ///< its digest is the one recorded for its folder
    New,      ///< its folder has no record
    Changed,  ///< changed since its folder's record, or unreadable, or beyond the bound
    /// Its folder's record is of the earlier form, written before trust recorded the files (an
    /// empty digest): no start can match it, and the user keeps it by accepting it once.
    Earlier,
};
[[nodiscard]] ProjectContent project_content_state(const ProjectFiles& files,
                                                   const qorva_base::Environment& env = qorva_base::process_environment());
[[nodiscard]] ProjectContent
project_content_state(const std::filesystem::path& project_root,
                      const qorva_base::Environment& env = qorva_base::process_environment());

/// Whether a skill or command of `files` (its `.md` files below `.quorvel-core/skills` and
/// `.quorvel-core/commands`) declares hooks or artifacts in its front matter: what an untrusted
/// load drops.
[[nodiscard]] bool project_skills_declare_gated_keys(const ProjectFiles& files);

/// A project folder whose files load into the session, decided on its own record.
struct ProjectFolder {
    ProjectFiles files;
    ProjectContent content = ProjectContent::None;
    [[nodiscard]] bool trusted() const { return content == ProjectContent::Accepted; }
};

/// The folder `project_root` alone (a further root, a sibling project), on its own record.
[[nodiscard]] ProjectFolder project_folder(const std::filesystem::path& project_root,
                                           const qorva_base::Environment& env = qorva_base::process_environment());

/// Every folder from `start` up to the repository root (the nearest folder holding ".git"),
/// else up to the home folder, that holds files the trust covers, nearest first. The home's own
/// `.quorvel-core/` is the user's (as the data home is) and is not one of them.
[[nodiscard]] std::vector<ProjectFolder>
project_folders(const std::filesystem::path& start,
                const qorva_base::Environment& env = qorva_base::process_environment());

/// The nearest folder from `start` upwards (at most 32, the start included) holding ".git".
[[nodiscard]] std::optional<std::filesystem::path> find_repository_root(const std::filesystem::path& start);

/// Takes the lock at `lock_path` for a read-modify-write of the record; releasing the handle
/// releases the lock. Errors: the text of why it could not be taken.
using RecordLock =
    std::function<std::expected<std::shared_ptr<void>, std::string>(const std::filesystem::path& lock_path)>;

/// Records the digest of `project_root`'s files now as accepted, keeping the other records,
/// under `lock` (beside the record). Errors: the text of the step that failed (the lock, the
/// digest or the bound, the write). A record that cannot be read is set aside first
/// (`set_aside_damaged_record`).
[[nodiscard]] std::expected<void, std::string>
record_project_trust(const std::filesystem::path& project_root, const RecordLock& lock,
                     const qorva_base::Environment& env = qorva_base::process_environment(),
                     const std::function<void(std::string_view)>& warn = {});

/// For each trusted folder of `folders` whose files this start hashed again under new stamps
/// (touched, checked out again, copied with their times) and found with the recorded digest,
/// writes those stamps into the folder's record under `lock`, so that later starts read none of
/// them; the record keeps its form and digest. Only when the folder's digest under the lock is
/// still the one matched, and never a stamp less than a second older than its hashing (a file
/// written again within the same second could keep it). Nothing to do takes no lock. Errors:
/// the text of the step that failed (the lock, the write).
[[nodiscard]] std::expected<void, std::string>
keep_project_stamps(const std::vector<ProjectFolder>& folders, const RecordLock& lock,
                    const qorva_base::Environment& env = qorva_base::process_environment());

/// Runs `write` (the program's own write of a project file the user asked for) under `lock`;
/// when the project's digest just before it equals its record, the project is recorded as
/// accepted as written, so that the write accepts nothing else. Errors: `write`'s, or the
/// lock's.
[[nodiscard]] std::expected<void, std::string>
write_accepted_project_file(const std::filesystem::path& project_root, const RecordLock& lock,
                            const std::function<std::expected<void, std::string>()>& write,
                            const qorva_base::Environment& env = qorva_base::process_environment());

/// What accepting a project would turn on, as the `trust` command and the terminal UI's question
/// show it.
struct ProjectTrustReview {
    std::filesystem::path folder; ///< absolute, resolved
    /// The trust-gated settings its configuration file sets (the names the load's warning
    /// uses: "hooks", "mcp.servers", …), in the load's order.
    std::vector<std::string> settings;
    /// The files the trust covers (`read_project_files`).
    std::vector<std::filesystem::path> files;
    /// The project memory database the repository tracks, relative to the folder, when there is
    /// one: trusting the project lets memory recall from it and write to it. Set by the caller
    /// that knows the memory store (`review_project_trust` leaves it empty).
    std::optional<std::filesystem::path> tracked_memory;
};
/// The review of `project_root`; fails with the parse error's text when its file does not
/// parse, and with the bound's text when the project is beyond it.
[[nodiscard]] std::expected<ProjectTrustReview, std::string>
review_project_trust(const std::filesystem::path& project_root,
                     const qorva_base::Environment& env = qorva_base::process_environment());
/// The review as lines, each ending in a line feed:
///   "Trusting /p turns on, as its files are now:\n"
///   "  settings: hooks, mcp.servers\n"   (or "  settings: none\n")
///   "  files: .quorvel-core.toml, .quorvel-core/skills/x/SKILL.md\n"
///   "  memory: .quorvel-core/memory/memory.db (tracked by git: …)\n"   (only with `tracked_memory`)
[[nodiscard]] std::string render_project_trust_review(const ProjectTrustReview& review);

/// Whether the user ever trusted a project: an entry of `[security] trusted_projects` holds it.
enum class TrustEntry { Listed, None };

/// The one warning line of a project whose files wait for the user's acceptance; `content`
/// Earlier names a record of the earlier form as such rather than as new or changed, and New
/// with no entry (`TrustEntry::None`) a project never trusted as new.
[[nodiscard]] std::string
untrusted_content_warning(const std::filesystem::path& project_root,
                          ProjectContent content = ProjectContent::Changed,
                          TrustEntry entry = TrustEntry::Listed);

/// Whether the user accepted `project_root` as its files are now: its folder has a record (of
/// this form) whose digest is the one of its files. Unlike `project_content_state`, a folder with
/// none of the files the trust covers counts as accepted only once `trust` recorded it so: what
/// trust gates beyond those files (a project memory database the repository brought) waits for
/// the user's own word.
[[nodiscard]] bool project_folder_accepted(const std::filesystem::path& project_root,
                                           const qorva_base::Environment& env = qorva_base::process_environment());

/// When the record cannot be read (not JSON, not a record), renames it aside as
/// "trusted-projects.json.broken-<UTC time>" and gives the warning naming the new path; trust
/// then starts afresh from an empty record. Nothing when the record is readable or absent.
std::optional<std::string> set_aside_damaged_record(const qorva_base::Environment& env = qorva_base::process_environment());

} // namespace qorva_config
