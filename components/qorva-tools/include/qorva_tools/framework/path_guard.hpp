#pragma once
// The check that every file-touching tool applies to a path named by the model, before it opens
// anything.
//
//     qorva_tools::PathGuard guard({.denied_files = qorva_tools::credential_files(storage, env)});
//     auto path = guard.check(input_path);             // expected<std::filesystem::path, …>
//     if (!path)
//         return ToolOutput::error("Refused to read " + input_path + ": " +
//         path.error().display());
//     read(*path);                                     // always the normalised path
//
// Accepted are absolute paths without NUL and without `..` components. They come back normalised
// (`.` and repeated separators dropped). Refused are paths that lead, directly, through an
// existing link anywhere along them, or through a chain of up to 8 links at their end, into
// system credential stores, private keys, the user's cloud and package-manager credentials
// ("denied system location"), or into the program's own credential files (the fixed names, and
// the actual paths of this installation's plain and encrypted credential files given at
// construction) and its scheduled-job directory, which are refused as control files naming
// their rule ("credentials", "cron store").
//
// Refused as well, whatever the approval mode, are the program's other control files: the user
// and project configuration files, the project's `.quorvel-core` folder, its repository's Git
// configuration and hooks, the `.env` files, the plugin trust keys and plugin folders, the
// session folder with its index, the channel files and the OAuth token folder (`control_paths`
// lists them). Users change these through the
// program's commands and screens, never through a file tool, so that a model cannot raise its
// own permissions, read the keys or break the session index. They are matched by text without
// regard to ASCII letter case (a file system that folds case reaches them under any spelling),
// through links, and by identity (device and inode) of existing files and folders, which also
// covers hard links.
//
// A write to the program's own programs and modules (`program_code_paths`) is refused the same
// way. A write to what the program sends to the model as the user's own instructions (the data
// home's `AGENTS.md` with its imports, the other projects' memory folders: `instruction_places`)
// is asked for in every approval mode, wherever the data home lies.
//
// The guard keeps no state between calls and may be used from any number of threads. It reads
// the environment (`QUORVEL_HOME`, `HOME`) and resolves paths on every call, so a change of the
// data directory is seen at once.

#include <qorva_base/env.hpp>
#include <qorva_sandbox/sandbox.hpp>

#include <expected>
#include <filesystem>
#include <functional>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qorva_config {
struct CredentialsStorageConfig;
} // namespace qorva_config

namespace qorva_tools {

/// Why `PathGuard::check` refused a path. Each kind carries one path, shown in its debug form
/// (between double quotes, with `\"`, `\\`, `\t`, `\r`, `\n` and `\u{…}` escapes).
class PathGuardError {
public:
    enum class Kind {
        NotAbsolute, ///< "path must be absolute: {input}"
        NullByte,    ///< "path contains null byte: {input}"
        Traversal,   ///< "path contains traversal (..): {input}"
        Denied,      ///< "path targets a denied system location: {the path that matched}"
        /// "path targets a protected control file of quorvel-core ({rule}); change it through
        /// quorvel-core's own commands: {the path that matched}"
        ControlFile,
        /// "path lies in {place}, from which the host runs programs and settings later; a write
        /// there needs the user's yes in every approval mode: {input}", where place is "the
        /// home's dot entry {entry}" or "the PATH folder {folder}"
        HostProgramPlace,
        /// "path lies in {place}, which quorvel-core sends to the model as the user's
        /// instructions; a write there needs the user's yes in every approval mode: {input}",
        /// where place is "the data home's instruction file {file}", "the file {file} that the
        /// data home's AGENTS.md imports", "the memory folder of another project {folder}" or
        /// "the memory folders of the projects {projects folder}" (for the folder itself)
        InstructionPlace,
        /// "the configuration sets [default] read_only = true: no tool changes a file in this
        /// session: {input}"
        ReadOnlySetting,
    };

    PathGuardError(Kind kind, std::string path) : m_kind(kind), m_path(std::move(path)) {}
    /// A `ControlFile` refusal naming the rule that matched ("user configuration", …).
    PathGuardError(Kind kind, std::string path, std::string rule)
        : m_kind(kind), m_path(std::move(path)), m_rule(std::move(rule)) {}

    [[nodiscard]] Kind kind() const { return m_kind; }
    /// The carried path as text.
    [[nodiscard]] const std::string& path() const { return m_path; }
    /// The control-file rule of a `ControlFile` refusal, the place of a `HostProgramPlace` or
    /// `InstructionPlace` one ("the home's dot entry …"); empty otherwise.
    [[nodiscard]] const std::string& rule() const { return m_rule; }
    [[nodiscard]] std::string display() const;

    friend bool operator==(const PathGuardError&, const PathGuardError&) = default;

private:
    Kind m_kind;
    std::string m_path;
    std::string m_rule;
};

/// One of the program's own control files or folders, and the rule that protects it.
struct ControlPath {
    enum class Extent {
        File, ///< the path itself, and every path whose text begins with it (backups)
        Tree, ///< the folder and everything below it
    };
    std::filesystem::path path{};
    Extent extent = Extent::File;
    /// What the refusal names: "user configuration", "project configuration", "project
    /// folder", "Git configuration", "environment file", "credentials", "trusted projects", "plugin trust keys",
    /// "plugins", "sessions", "cron store", "channel files", "OAuth tokens", "user skills",
    /// "program code", "plugin bytecode", "agent definitions", "browser helper token".
    std::string rule;
    /// Who is kept from changing it.
    enum class Reach {
        /// The file tools refuse it; a sandboxed command sees it masked or read-only.
        FileToolsAndSandbox,
        /// The file tools refuse it; a sandboxed command may change it (the program and its
        /// helper, which a build in the workspace makes anew).
        FileToolsOnly,
    };
    Reach reach = Reach::FileToolsAndSandbox;

    friend bool operator==(const ControlPath&, const ControlPath&) = default;
};

/// Where the program keeps its control files, for `env` and the project at `project_root`:
///   - the data home (`qorva_config::config_home_dir`): `config.toml` and the legacy
///     `config.yaml` (user configuration), `trusted-projects.json` (trusted projects), `.env`, `credentials.toml`, `credentials.enc` and
///     `credentials.key.json`, and the `sessions` folder;
///   - the per-user directory (`QUORVEL_HOME`, else `~/.quorvel`) and `~/.quorvel` itself:
///     `.env`, `credentials.toml`, the `cron` store, `trusted-keys`, `channels` and `oauth`;
///   - `QUORVEL_TRUSTED_KEYS_DIR` and the plugins root (`QUORVEL_PLUGINS_DIR`, else the data
///     home's `plugins`, and then also the older `$XDG_DATA_HOME/quorvel/plugins`, else
///     `~/.local/share/quorvel/plugins`, which the loader still reads);
///   - the browser helper's token (`qorva_config::browser_helper_token_path`, "browser helper
///     token"), wherever its folder lies; the downloads folder beside it is not protected;
///   - the places the program loads code and definitions from: `program_code_paths(env)`;
///   - the project: `project_control_paths(project_root)`.
/// Relative locations count from the current directory. Nothing is touched on disk but the
/// runtime directory's owner and mode (which decide where the helper's folder lies).
[[nodiscard]] std::vector<ControlPath>
control_paths(const qorva_base::Environment& env, const std::filesystem::path& project_root);

/// Where this installation starts programs and loads code and definitions from, wherever it is
/// installed and whatever `QUORVEL_HOME` names: every place of `qorva_config::program_file_places`
/// ("program code": the program and its browser helper, `FileToolsOnly`; the modules, `vec0.so`
/// and the module folder `<prefix>/lib/quorvel-core`), the plugins' bytecode cache (the data
/// home's `cache/python`, "plugin bytecode") and the agent definitions (`agents` of the per-user
/// directory, "agent definitions"). The program's own folder is not among them as a whole: only
/// the named files in it.
[[nodiscard]] std::vector<ControlPath> program_code_paths(const qorva_base::Environment& env);

/// The control files of the project at `project_root` (the current directory when empty): its
/// configuration files (`.quorvel-core.toml`, `.quorvel-core/config.toml`, `.quorvel/config.toml`,
/// "project configuration") and its whole `.quorvel-core` folder ("project folder": the skills,
/// agents and plugins it holds start programs), together with the `.quorvel-core` folders of
/// the directories above it up to its repository's root (the nearest holding ".git", at most 32
/// levels up) when it lies in one; and that repository's `.git/config`, `.git/config.worktree`,
/// `.git/hooks` and `.git/commondir` ("Git configuration": git runs what they name), with the
/// folders a linked worktree's ".git" file and its "commondir" point to, and the same files of
/// every submodule's folder below their "modules" (at most 6 levels, 4096 entries), or the
/// project's own when it lies in no repository. Only the walk up, those two one-line files and
/// the "modules" folders touch the disk.
[[nodiscard]] std::vector<ControlPath> project_control_paths(const std::filesystem::path& project_root);

/// The Git configuration (`project_control_paths`' "Git configuration" entries) of every
/// repository nested below `root` (not `root`'s own), as `qorva_sandbox::workspace_git_entries`
/// finds them: searched at the first call, kept for the session, renewed on the watcher's notice.
[[nodiscard]] std::vector<ControlPath> nested_git_control_paths(const std::filesystem::path& root);

/// Where the program takes the instructions it sends to the model as the user's own, whatever
/// folder the data home is. A write there is asked for in every approval mode
/// (`PathGuard::check_write`), and a sandboxed command sees them read-only.
struct InstructionPlaces {
    /// The data home's `AGENTS.md`, then the files it imports as the instruction loader takes
    /// them in (from the source `set_instruction_imports_source` installed); absolute.
    std::vector<std::filesystem::path> files;
    /// The memory base's `projects` folder, whose `<slug>/memory/MEMORY.md` goes into the system
    /// prompt of the project of that slug; absolute, empty when there is no memory base.
    std::filesystem::path projects;
    /// The project's own folder in it (`<slug>`, holding the memory folder its session tells
    /// the model to write), which stays as it is; absolute, empty when there is no memory base.
    std::filesystem::path own_project;
};
[[nodiscard]] InstructionPlaces instruction_places(const qorva_base::Environment& env,
                                                   const std::filesystem::path& project_root);

/// The files the data home's `AGENTS.md` imports, as the instruction loader finds them now.
using InstructionImportsSource = std::function<std::vector<std::filesystem::path>()>;
/// Installs the source `instruction_places` asks (the bootstrap's instruction loader); an empty
/// one takes it away. None is installed at first. Safe from any thread.
void set_instruction_imports_source(InstructionImportsSource source);

/// True for the rules whose files hold keys or settings ("user configuration", "project
/// configuration", "environment file", "credentials", "OAuth tokens", "plugin trust keys",
/// "trusted projects", "browser helper token").
[[nodiscard]] bool is_secret_control_rule(std::string_view rule);

/// Whether the session's tools may change files at all (`[default] read_only` of the
/// configuration).
enum class FileChanges {
    Allowed,
    /// Every write `check_write` sees is refused as `ReadOnlySetting`, in every approval mode.
    RefusedBySetting,
};

/// What the bootstrap tells the guard about this installation.
struct PathGuardOptions {
    /// Files denied besides the fixed rules, as configured (a relative path counts from the
    /// current directory): the plain credentials file, the encrypted credentials file and its
    /// key-parameter file. Each is denied at its own path and at its resolved path, together with
    /// every path whose text begins with either (backups such as "credentials.toml.bak").
    std::vector<std::filesystem::path> denied_files;
    /// Where `QUORVEL_HOME` and `HOME` are read for the cron rule and the control files; the
    /// process environment when null. Must outlive the guard.
    const qorva_base::Environment* environment = nullptr;
    /// The project whose configuration files are protected; the current directory when empty.
    std::filesystem::path project_root{};
    /// Control files and folders besides `control_paths` (a session folder configured
    /// elsewhere).
    std::vector<ControlPath> extra_control_paths{};
    /// `RefusedBySetting` when the configuration says `[default] read_only = true`.
    FileChanges file_changes = FileChanges::Allowed;
};

/// The deny rules as they stand at one moment: the fixed prefixes and fragments, the resolved
/// cron directories and the resolved denied files. Built by `PathGuard::rules` for checking many
/// paths at once (a listing of search results) without resolving anything per path.
class DenyRules {
public:
    /// True when a normalised absolute path is denied (rules only, no link is followed).
    [[nodiscard]] bool denies(const std::filesystem::path& path) const;
    /// Why `path` is denied, or nothing: a `Denied` or `ControlFile` error carrying `path`.
    [[nodiscard]] std::optional<PathGuardError> refusal(const std::filesystem::path& path) const;
    /// The control rule of the existing file or folder with this identity; null when none. A
    /// file with more than one name (`links` > 1) is also looked for inside the protected
    /// folders, which a hard link may lead into.
    [[nodiscard]] const std::string* control_rule_of(std::uint64_t device, std::uint64_t inode,
                                                     std::uint64_t links = 1) const;

private:
    friend class PathGuard;
    struct Control {
        std::string folded; // normalised, ASCII lower case
        ControlPath::Extent extent;
        std::string rule;
    };
    struct Identity {
        std::uint64_t device;
        std::uint64_t inode;
        std::string rule;
    };
    struct Tree {
        std::filesystem::path path; // an existing protected folder
        std::string rule;
    };
    std::vector<std::string> m_cron_dirs;    // normalised; denied at and below
    std::vector<std::string> m_denied_files; // normalised; denied as text prefixes
    std::vector<Control> m_control;          // the control files, by text
    std::vector<Identity> m_control_ids;     // the existing ones, by identity
    std::vector<Tree> m_control_trees;       // the existing protected folders
};

/// What a writing tool tells `PathGuard::check_write` about one call.
struct WriteAccess {
    /// The user allowed this very call through a question (not by the approval mode).
    bool asked = false;
    /// The tool's own output folders, writable to it inside the home's dot entries (the speech
    /// output folder); absolute.
    std::vector<std::filesystem::path> owned_folders{};
};

class PathGuard {
public:
    /// The fixed rules and the cron rule over the process environment, no extra files.
    PathGuard();
    explicit PathGuard(PathGuardOptions options);

    /// The normalised form of `path`, or why it is refused. Steps, the first refusal winning:
    /// NUL, not absolute, a `..` component, the normalised path denied, the path through its
    /// nearest existing ancestor resolved and denied, the end of a link chain (at most 8 hops,
    /// dangling links included) denied. File-system errors only end the step they occur in.
    [[nodiscard]] std::expected<std::filesystem::path, PathGuardError>
    check(std::string_view path) const;

    /// The one check of every built-in tool that creates, changes, moves or extracts a file, before
    /// its first byte is written: a `ReadOnlySetting` refusal when the guard refuses file changes
    /// (a tool's owned folders excepted), `check`, then, unless `access` says the user was asked for this
    /// call or the path lies in one of its owned folders, a `HostProgramPlace` refusal for a path
    /// (resolved through its existing part) where a sandboxed command of this workspace could not
    /// write (`qorva_sandbox::host_program_place`: the home's dot entries, the PATH folders), and
    /// an `InstructionPlace` refusal for a path (as written or resolved, or the same file by
    /// identity) among the `instruction_places`.
    [[nodiscard]] std::expected<std::filesystem::path, PathGuardError>
    check_write(std::string_view path, const WriteAccess& access = {}) const;

    /// Why a write to `path` is asked for in every approval mode (the display of the
    /// `HostProgramPlace` or `InstructionPlace` refusal `check_write` gives without a question); nothing when the mode
    /// decides, or when the guard refuses the path whatever the answer.
    [[nodiscard]] std::optional<std::string> write_question(std::string_view path,
                                                            const WriteAccess& access = {}) const;

    /// Rules a (prefixes), b (fragments), c (cron directory) and the denied files, on `path` as
    /// it is.
    [[nodiscard]] bool is_denied(const std::filesystem::path& path) const;

    /// A snapshot of the rules for many checks.
    [[nodiscard]] DenyRules rules() const;

    /// True when the configuration holds every file still (`FileChanges::RefusedBySetting`).
    [[nodiscard]] bool refuses_file_changes() const {
        return m_options.file_changes == FileChanges::RefusedBySetting;
    }

    /// Where the guard reads `QUORVEL_HOME`, `HOME` and the other variables: the options' or the
    /// process environment.
    [[nodiscard]] const qorva_base::Environment& environment() const {
        return m_options.environment ? *m_options.environment : qorva_base::process_environment();
    }

    /// The project whose files the guard protects; empty for the current directory.
    [[nodiscard]] const std::filesystem::path& project_root() const { return m_options.project_root; }

    [[nodiscard]] const std::vector<std::filesystem::path>& denied_files() const {
        return m_options.denied_files;
    }

    /// Every protected file and folder of this program as it stands now, absolute and
    /// normalised: the control paths, the extra ones, the cron directory and the denied
    /// credential files, each with its rule. The one list that the checks above read and that
    /// the sandbox's view is made from (`sandbox_protected_paths`).
    [[nodiscard]] std::vector<ControlPath> protected_paths() const;

private:
    [[nodiscard]] std::vector<ControlPath> control_list(const qorva_base::Environment& env) const;

    PathGuardOptions m_options;
};

/// `guard.protected_paths()`, and the Git configuration of the repositories nested in the current
/// directory, as a sandboxed command sees them: the files and folders of a secret rule
/// (`is_secret_control_rule`) masked, the others read-only (those that reach the file tools only
/// left out); the `instruction_places` read-only (the `projects` folder by its existing entries
/// but the project's own); and, when the guard refuses file changes, the whole workspace (the
/// guard's project) read-only.
[[nodiscard]] std::vector<qorva_sandbox::ProtectedPath> sandbox_protected_paths(const PathGuard& guard);

/// `entries` as a sandboxed command sees them (the rule of `sandbox_protected_paths`), with the
/// Git configuration of a folder that does not exist, and the git pointer files that do not
/// exist, left out.
[[nodiscard]] std::vector<qorva_sandbox::ProtectedPath> sandbox_view_of(std::vector<ControlPath> entries);

/// Makes every sandboxed command of this process (Bash, the Script tool's shell steps, skill
/// shell blocks, the cloud command lines) see `guard`'s list so, read afresh at each run;
/// null takes the view away again.
void protect_sandboxed_commands(std::shared_ptr<const PathGuard> guard);

/// The line a tool that changes files by other means than `check_write` (the Git tool's writing
/// actions) answers with when `guard.refuses_file_changes()`: "Refused: the configuration sets
/// [default] read_only = true: no tool changes a file in this session."
[[nodiscard]] std::string read_only_refusal_line();

/// The guard with the fixed rules only (what `PathGuard()` builds), shared.
[[nodiscard]] const PathGuard& default_path_guard();
/// `default_path_guard().check(path)`.
[[nodiscard]] std::expected<std::filesystem::path, PathGuardError>
guard_tool_path(std::string_view path);
/// `default_path_guard().is_denied(path)`.
[[nodiscard]] bool is_denied_path(const std::filesystem::path& path);

/// The purely textual normalisation: the root kept, `.` dropped, `..` removing the last
/// component added (nothing at the root or at the start of a relative path), repeated and
/// trailing separators gone. No file-system access.
[[nodiscard]] std::filesystem::path normalize_lexically(const std::filesystem::path& path);

/// The credential files of this installation for `PathGuardOptions::denied_files`: the plain
/// credentials file of the data home (`qorva_config::credentials_path`), and, when the
/// configured backend is the encrypted file, its cipher and key-parameter files as configured.
[[nodiscard]] std::vector<std::filesystem::path>
credential_files(const qorva_config::CredentialsStorageConfig& storage,
                 const qorva_base::Environment& env = qorva_base::process_environment());

} // namespace qorva_tools
