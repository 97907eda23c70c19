#include <qorva_tools/framework/path_guard.hpp>

#include <qorva_base/error.hpp>
#include <qorva_base/fs.hpp>
#include <qorva_base/text.hpp>
#include <qorva_base/utf8.hpp>
#include <qorva_config/paths.hpp>
#include <qorva_config/sections/storage.hpp>
#include <qorva_config/program_files.hpp>
#include <qorva_memory/paths/paths.hpp>
#include <qorva_sandbox/repositories.hpp>
#include <qorva_sandbox/home_view.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <mutex>
#include <iterator>
#include <climits>
#include <cstdlib>
#include <optional>
#include <span>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <variant>

namespace qorva_tools {
namespace {

constexpr std::array<std::string_view, 7> denied_prefixes{
    "/etc/shadow",         "/etc/sudoers",         "/etc/sudoers.d",       "/etc/ssh/ssh_host_",
    "/private/etc/shadow", "/private/etc/sudoers", "/private/var/db/sudo",
};

/// A path fragment that is refused wherever it occurs, with the rule a refusal names: empty for
/// the system's and other programs' secrets, the control rule for this program's own files.
struct Fragment {
    std::string_view text;
    std::string_view rule;
};

constexpr std::array<Fragment, 21> denied_fragments{{
    {"/.ssh/id_rsa", ""},
    {"/.ssh/id_ed25519", ""},
    {"/.ssh/id_ecdsa", ""},
    {"/.ssh/id_dsa", ""},
    {"/.ssh/authorized_keys", ""},
    {"/.ssh/known_hosts", ""},
    {"/.aws/credentials", ""},
    {"/.gnupg/private-keys-v1.d", ""},
    {"/.kube/config", ""},
    {"/.config/quorvel-core/credentials.toml", "credentials"},
    {"/.quorvel/credentials.toml", "credentials"},
    {"/quorvel-core/auth.json", "credentials"},
    {"/quorvel-core/credentials.enc", "credentials"},
    {"/quorvel-core/credentials.key.json", "credentials"},
    {"/.quorvel/cron/", "cron store"},
    {"/.netrc", ""},
    {"/.npmrc", ""},
    {"/.pypirc", ""},
    {"/.docker/config.json", ""},
    {"/.gcloud/credentials.db", ""},
    {"/.azure/", ""},
}};

/// The rules whose files hold keys or settings that start programs: a sandboxed command sees an
/// empty stand-in in their place. The other protected paths it sees read-only.
constexpr std::array<std::string_view, 8> secret_rules{
    "user configuration", "project configuration", "environment file",    "credentials",
    "OAuth tokens",       "plugin trust keys",     "trusted projects",    "browser helper token",
};

/// How far up from a project root its enclosing repository (a folder with ".git") is looked
/// for, whose ".quorvel-core" folders on the way load skills as well.
constexpr int max_project_walk = 32;

/// The most a ".git" file or a "commondir" file (one line naming a folder) is read.
constexpr std::size_t max_git_pointer_bytes = 4096;

/// The longest link chain the guard follows at the end of a path.
constexpr int max_link_hops = 8;

/// The most entries of one protected folder looked at for a hard link.
constexpr std::size_t max_tree_entries = 100000;

/// A repository's submodule folders (below "modules") are looked for at most this deep and
/// among at most this many entries.
constexpr int max_submodule_depth = 6;
constexpr std::size_t max_submodule_entries = 4096;

/// `path` at or below `dir`, both normalised texts.
bool at_or_below(std::string_view path, std::string_view dir) {
    if (dir.empty()) {
        return false;
    }
    if (dir == "/") {
        return !path.empty() && path.front() == '/';
    }
    if (!path.starts_with(dir)) {
        return false;
    }
    return path.size() == dir.size() || path[dir.size()] == '/';
}

std::optional<std::filesystem::path> real_path(const std::filesystem::path& path) {
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (resolved == nullptr) {
        return std::nullopt;
    }
    std::filesystem::path result(resolved);
    std::free(resolved);
    return result;
}

/// The user's home directory: HOME when set and not empty, else the account database.
std::optional<std::filesystem::path> home_directory(const qorva_base::Environment& env) {
    if (auto home = env.get("HOME"); home && !home->empty()) {
        return std::filesystem::path(*home);
    }
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::string buffer(size > 0 ? static_cast<std::size_t>(size) : 16384, '\0');
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
        found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] == '\0') {
        return std::nullopt;
    }
    return std::filesystem::path(found->pw_dir);
}

/// The data directory of the cron rule: QUORVEL_HOME as it is, else the home with ".quorvel".
std::optional<std::filesystem::path> cron_data_directory(const qorva_base::Environment& env) {
    if (auto value = env.get("QUORVEL_HOME")) {
        return std::filesystem::path(*value);
    }
    if (auto home = home_directory(env)) {
        return *home / ".quorvel";
    }
    return std::nullopt;
}

void add_unique(std::vector<std::string>& list, std::string value) {
    if (value.empty()) {
        return;
    }
    for (const auto& present : list) {
        if (present == value) {
            return;
        }
    }
    list.push_back(std::move(value));
}

std::filesystem::path parent_of(const std::filesystem::path& path) {
    // The parent of "/" is none; `parent_path` would give "/" again.
    if (path == path.root_path()) {
        return {};
    }
    return path.parent_path();
}

/// `path` made absolute against the current directory and normalised; empty when the current
/// directory cannot be had for a relative path.
std::filesystem::path absolute_normal(const std::filesystem::path& path) {
    if (path.is_absolute()) {
        return normalize_lexically(path);
    }
    std::error_code error;
    const auto cwd = std::filesystem::current_path(error);
    if (error) {
        return {};
    }
    return normalize_lexically(cwd / path);
}

/// A variable's value when it is set and not empty.
std::optional<std::string> non_empty(const qorva_base::Environment& env, std::string_view name) {
    auto value = env.get(name);
    if (!value || value->empty()) {
        return std::nullopt;
    }
    return value;
}

bool has_traversal_component(std::string_view path) {
    std::size_t start = 0;
    while (start <= path.size()) {
        const auto end = path.find('/', start);
        const auto component = path.substr(
            start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (component == "..") {
            return true;
        }
        if (end == std::string_view::npos) {
            break;
        }
        start = end + 1;
    }
    return false;
}

/// The folder that the first line of `file` names after `prefix` (relative to `base`), for the
/// one-line pointer files of git: ".git" of a linked worktree or submodule ("gitdir: …") and
/// the worktree's "commondir".
std::optional<std::filesystem::path> pointed_folder(const std::filesystem::path& file,
                                                    std::string_view prefix,
                                                    const std::filesystem::path& base) {
    auto text = qorva_base::read_file_capped(file, max_git_pointer_bytes);
    if (!text || !text->starts_with(prefix)) {
        return std::nullopt;
    }
    std::string target = text->substr(prefix.size(), text->find_first_of("\r\n") - prefix.size());
    if (target.empty()) {
        return std::nullopt;
    }
    std::filesystem::path dir(target);
    return dir.is_absolute() ? dir : base / dir;
}

/// The files of one git folder that make git run programs or read another configuration: its
/// configuration (the worktree's own one as well), its hooks, and "commondir", which would give
/// it the configuration of another folder.
void add_git_folder_control_paths(const std::filesystem::path& dir, std::vector<ControlPath>& out) {
    using Extent = ControlPath::Extent;
    out.push_back({.path = dir / "config", .extent = Extent::File, .rule = "Git configuration"});
    out.push_back({.path = dir / "config.worktree", .extent = Extent::File, .rule = "Git configuration"});
    out.push_back({.path = dir / "hooks", .extent = Extent::Tree, .rule = "Git configuration"});
    out.push_back({.path = dir / "commondir", .extent = Extent::File, .rule = "Git configuration"});
}

/// The submodules' own git folders below `dir`'s "modules" (and theirs, to a bounded depth): git
/// runs what their configuration names while it works in the outer repository (status, diff).
void add_submodule_control_paths(const std::filesystem::path& dir, std::vector<ControlPath>& out, int level) {
    if (level > max_submodule_depth) return;
    std::error_code error;
    std::size_t seen = 0;
    for (std::filesystem::recursive_directory_iterator it(dir / "modules", error), end;
         !error && it != end && seen < max_submodule_entries; it.increment(error), ++seen) {
        if (it.depth() > max_submodule_depth) {
            it.disable_recursion_pending();
            continue;
        }
        std::error_code kind_error;
        if (!it->is_directory(kind_error) || it->is_symlink(kind_error)) continue;
        if (!std::filesystem::is_regular_file(it->path() / "HEAD", kind_error)) continue;
        // A git folder: its own submodules are below its "modules", not among its objects.
        it.disable_recursion_pending();
        add_git_folder_control_paths(it->path(), out);
        add_submodule_control_paths(it->path(), out, level + 1);
    }
}

/// Git's configuration and hooks of the repository whose ".git" entry is `dot_git`: git runs
/// the commands they name (hooks, `core.fsmonitor`, filters) on the host, so the model must not
/// write them. A linked worktree's own folder and the repository's common folder both count.
void add_git_control_paths(const std::filesystem::path& dot_git, std::vector<ControlPath>& out) {
    std::vector<std::filesystem::path> dirs{dot_git};
    struct stat info {};
    if (::stat(dot_git.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
        // The pointer of a linked worktree or a checked-out submodule: another folder it named
        // would bring that folder's configuration. (As a tree, so that its name's text does not
        // also cover ".gitignore" and ".github".)
        out.push_back({.path = dot_git, .extent = ControlPath::Extent::Tree, .rule = "Git configuration"});
        if (auto linked = pointed_folder(dot_git, "gitdir: ", dot_git.parent_path())) {
            dirs.push_back(*linked);
            if (auto common = pointed_folder(*linked / "commondir", "", *linked)) {
                dirs.push_back(*common);
            }
        }
    }
    for (const auto& dir : dirs) add_git_folder_control_paths(dir, out);
    for (const auto& dir : dirs) add_submodule_control_paths(dir, out, 0);
}

} // namespace

constexpr std::string_view read_only_setting_text =
    "the configuration sets [default] read_only = true: no tool changes a file in this session";

// ---- PathGuardError ----

std::string PathGuardError::display() const {
    const auto quoted = qorva_base::debug_quote(m_path);
    switch (m_kind) {
    case Kind::NotAbsolute:
        return "path must be absolute: " + quoted;
    case Kind::NullByte:
        return "path contains null byte: " + quoted;
    case Kind::Traversal:
        return "path contains traversal (..): " + quoted;
    case Kind::Denied:
        return "path targets a denied system location: " + quoted;
    case Kind::ControlFile:
        return "path targets a protected control file of quorvel-core (" + m_rule +
               "); change it through quorvel-core's own commands: " + quoted;
    case Kind::HostProgramPlace:
        return "path lies in " + m_rule +
               ", from which the host runs programs and settings later; a write there needs the "
               "user's yes in every approval mode: " +
               quoted;
    case Kind::InstructionPlace:
        return "path lies in " + m_rule +
               ", which quorvel-core sends to the model as the user's instructions; a write there needs the "
               "user's yes in every approval mode: " +
               quoted;
    case Kind::ReadOnlySetting:
        return std::string(read_only_setting_text) + ": " + quoted;
    }
    return "path targets a denied system location: " + quoted;
}

// ---- control files ----

std::vector<ControlPath> control_paths(const qorva_base::Environment& env,
                                       const std::filesystem::path& project_root) {
    using Extent = ControlPath::Extent;
    std::vector<ControlPath> out;
    auto add = [&out](std::filesystem::path path, Extent extent, std::string_view rule) {
        out.push_back(ControlPath{std::move(path), extent, std::string(rule)});
    };

    struct Entry {
        std::string_view name;
        Extent extent;
        std::string_view rule;
    };
    // The user's skills run in every project (their hooks and shell blocks included).
    // The old content of files written in place, kept until their writes are done.
    static constexpr std::array<Entry, 11> in_data_home{{
        {"config.toml", Extent::File, "user configuration"},
        {"trusted-projects.json", Extent::File, "trusted projects"},
        {"config.yaml", Extent::File, "user configuration"},
        {".env", Extent::File, "environment file"},
        {"credentials.toml", Extent::File, "credentials"},
        {"credentials.enc", Extent::File, "credentials"},
        {"credentials.key.json", Extent::File, "credentials"},
        {"sessions", Extent::Tree, "sessions"},
        {"skills", Extent::Tree, "user skills"},
        {"commands", Extent::Tree, "user skills"},
        {"write-backups", Extent::Tree, "write backups"},
    }};
    static constexpr std::array<Entry, 7> in_user_dir{{
        {".env", Extent::File, "environment file"},
        {"credentials.toml", Extent::File, "credentials"},
        {"cron", Extent::Tree, "cron store"},
        {"trusted-keys", Extent::Tree, "plugin trust keys"},
        {"channels", Extent::Tree, "channel files"},
        {"oauth", Extent::Tree, "OAuth tokens"},
        {"skills", Extent::Tree, "user skills"},
    }};
    auto add_all = [&add](const std::filesystem::path& dir, std::span<const Entry> entries) {
        for (const auto& entry : entries) add(dir / entry.name, entry.extent, entry.rule);
    };

    add_all(qorva_config::config_home_dir(env), in_data_home);
    const auto home = qorva_config::user_home_dir(env);
    if (auto quorvel_home = env.get("QUORVEL_HOME")) {
        add_all(*quorvel_home, in_user_dir);
    }
    if (home) {
        // Channel files and OAuth tokens stay in the profile folder whatever QUORVEL_HOME says.
        add_all(*home / ".quorvel", in_user_dir);
    }
    auto code = program_code_paths(env);
    out.insert(out.end(), std::make_move_iterator(code.begin()), std::make_move_iterator(code.end()));
    if (auto keys = non_empty(env, "QUORVEL_TRUSTED_KEYS_DIR")) {
        add(*keys, Extent::Tree, "plugin trust keys");
    }
    // The plugins root the loader reads, and the older folder it still reads.
    add(qorva_config::plugins_dir(env), Extent::Tree, "plugins");
    if (!non_empty(env, "QUORVEL_PLUGINS_DIR")) {
        if (auto legacy = qorva_config::legacy_plugins_dir(env)) add(*legacy, Extent::Tree, "plugins");
    }
    // The browser helper's token keeps its server on loopback closed to anyone but this program;
    // its downloads folder beside it stays the model's.
    add(qorva_config::browser_helper_token_path(env), Extent::File, "browser helper token");

    auto project = project_control_paths(project_root);
    out.insert(out.end(), std::make_move_iterator(project.begin()),
               std::make_move_iterator(project.end()));
    return out;
}

std::vector<ControlPath> program_code_paths(const qorva_base::Environment& env) {
    using Extent = ControlPath::Extent;
    std::vector<ControlPath> out;
    // A program placed at any of these runs as the user in the next session, outside the
    // sandbox; a library runs its constructor in it. A build in the workspace may make the
    // program and its helper anew, so the sandbox leaves those two to its commands.
    for (auto& place : qorva_config::program_file_places(env)) {
        out.push_back({.path = std::move(place.path),
                       .extent = place.extent == qorva_config::ProgramFilePlace::Extent::Folder ? Extent::Tree
                                                                                                : Extent::File,
                       .rule = "program code",
                       .reach = place.use == qorva_config::ProgramFileUse::Started
                                    ? ControlPath::Reach::FileToolsOnly
                                    : ControlPath::Reach::FileToolsAndSandbox});
    }
    // Python runs the bytecode it finds here in place of the plugins' own sources.
    out.push_back({.path = qorva_config::config_home_dir(env) / "cache" / "python",
                   .extent = Extent::Tree,
                   .rule = "plugin bytecode"});
    if (auto dir = qorva_config::program_dir(env))
        out.push_back({.path = *dir / "agents", .extent = Extent::Tree, .rule = "agent definitions"});
    return out;
}

std::vector<ControlPath> project_control_paths(const std::filesystem::path& project_root) {
    using Extent = ControlPath::Extent;
    const auto project = project_root.empty() ? std::filesystem::path(".") : project_root;
    std::vector<ControlPath> out{
        {.path = project / ".quorvel-core.toml", .extent = Extent::File, .rule = "project configuration"},
        {.path = project / ".quorvel-core" / "config.toml", .extent = Extent::File,
         .rule = "project configuration"},
        {.path = project / ".quorvel" / "config.toml", .extent = Extent::File, .rule = "project configuration"},
        {.path = project / ".quorvel-core", .extent = Extent::Tree, .rule = "project folder"},
    };
    // The folders between the project and its repository's root load skills and agents too.
    const auto start = absolute_normal(project);
    if (start.empty()) {
        add_git_control_paths(project / ".git", out);
        return out;
    }
    std::vector<std::filesystem::path> above;
    auto current = start;
    bool in_repository = false;
    for (int step = 0; step < max_project_walk; ++step) {
        struct stat info {};
        if (::stat((current / ".git").c_str(), &info) == 0) {
            for (const auto& dir : above) {
                out.push_back({.path = dir / ".quorvel-core", .extent = Extent::Tree, .rule = "project folder"});
            }
            add_git_control_paths(current / ".git", out);
            in_repository = current == start;
            break;
        }
        current = parent_of(current);
        if (current.empty()) {
            break;
        }
        above.push_back(current);
    }
    // A repository made later in the project itself gets the same protection from the start.
    if (!in_repository) {
        add_git_control_paths(start / ".git", out);
    }
    return out;
}

std::vector<ControlPath> nested_git_control_paths(const std::filesystem::path& root) {
    std::vector<ControlPath> out;
    const auto start = absolute_normal(root);
    if (start.empty()) return out;
    const auto real = real_path(start).value_or(start);
    for (const auto& dot_git : qorva_sandbox::workspace_git_entries(real).entries) {
        if (dot_git.parent_path() != real) add_git_control_paths(dot_git, out);
    }
    return out;
}

namespace {

struct ImportsSource {
    std::mutex mutex;
    InstructionImportsSource source;
};

ImportsSource& imports_source() {
    static ImportsSource source;
    return source;
}

/// The most entries of the memory base's `projects` folder a sandboxed command's view lists.
constexpr std::size_t max_memory_projects = 4096;

/// The project whose memory folder is its own: the guard's project, else the current directory.
std::filesystem::path own_project(const std::filesystem::path& project_root) {
    return absolute_normal(project_root.empty() ? std::filesystem::path(".") : project_root);
}

} // namespace

void set_instruction_imports_source(InstructionImportsSource source) {
    auto& slot = imports_source();
    std::lock_guard lock(slot.mutex);
    slot.source = std::move(source);
}

InstructionPlaces instruction_places(const qorva_base::Environment& env, const std::filesystem::path& project_root) {
    InstructionPlaces out;
    if (auto agents = absolute_normal(qorva_config::config_home_dir(env) / "AGENTS.md"); !agents.empty())
        out.files.push_back(std::move(agents));
    InstructionImportsSource source;
    {
        auto& slot = imports_source();
        std::lock_guard lock(slot.mutex);
        source = slot.source;
    }
    if (source) {
        for (auto& file : source()) {
            auto absolute = absolute_normal(file);
            if (absolute.empty() || std::find(out.files.begin(), out.files.end(), absolute) != out.files.end())
                continue;
            out.files.push_back(std::move(absolute));
        }
    }
    if (auto base = qorva_memory::memory_base_dir(env)) {
        out.projects = absolute_normal(*base / "projects");
        if (const auto project = own_project(project_root); !project.empty())
            if (auto own = qorva_memory::project_auto_memory_dir(project, env))
                out.own_project = absolute_normal(*own).parent_path();
    }
    return out;
}

bool is_secret_control_rule(std::string_view rule) {
    return std::find(secret_rules.begin(), secret_rules.end(), rule) != secret_rules.end();
}

// ---- normalisation ----

std::filesystem::path normalize_lexically(const std::filesystem::path& path) {
    const std::string& text = path.native();
    const bool rooted = !text.empty() && text.front() == '/';
    std::vector<std::string_view> parts;
    std::string_view rest(text);
    while (!rest.empty()) {
        const auto end = rest.find('/');
        const auto part = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        if (part.empty() || part == ".") {
            continue;
        }
        if (part == "..") {
            // At the root, or before anything was added, there is nothing to remove.
            if (!parts.empty()) {
                parts.pop_back();
            }
            continue;
        }
        parts.push_back(part);
    }
    std::string out = rooted ? "/" : "";
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) {
            out += '/';
        }
        out += parts[i];
    }
    return std::filesystem::path(std::move(out));
}

// ---- DenyRules ----

bool DenyRules::denies(const std::filesystem::path& path) const {
    return refusal(path).has_value();
}

std::optional<PathGuardError> DenyRules::refusal(const std::filesystem::path& path) const {
    using Kind = PathGuardError::Kind;
    const std::string& raw = path.native();
    const std::string text = qorva_base::to_utf8_lossy(raw);
    const auto denied = [&raw] { return PathGuardError(Kind::Denied, raw); };
    for (auto prefix : denied_prefixes) {
        if (text.starts_with(prefix)) {
            return denied();
        }
    }
    for (const auto& fragment : denied_fragments) {
        if (text.find(fragment.text) != std::string::npos) {
            if (fragment.rule.empty()) {
                return denied();
            }
            return PathGuardError(Kind::ControlFile, raw, std::string(fragment.rule));
        }
    }
    if (m_cron_dirs.empty() && m_denied_files.empty() && m_control.empty()) {
        return std::nullopt;
    }
    const std::string normal = normalize_lexically(path).native();
    for (const auto& dir : m_cron_dirs) {
        if (at_or_below(normal, dir)) {
            return PathGuardError(Kind::ControlFile, raw, "cron store");
        }
    }
    for (const auto& file : m_denied_files) {
        if (normal.starts_with(file)) {
            return PathGuardError(Kind::ControlFile, raw, "credentials");
        }
    }
    // Without regard to letter case: on a file system that folds it, every spelling is the
    // same file; on one that does not, refusing the other spellings costs nothing.
    const std::string folded = qorva_base::to_ascii_lowercase(normal);
    for (const auto& control : m_control) {
        const bool hit = control.extent == ControlPath::Extent::Tree
                             ? at_or_below(folded, control.folded)
                             : folded.starts_with(control.folded);
        if (hit) {
            return PathGuardError(Kind::ControlFile, raw, control.rule);
        }
    }
    return std::nullopt;
}

const std::string* DenyRules::control_rule_of(std::uint64_t device, std::uint64_t inode,
                                              std::uint64_t links) const {
    for (const auto& identity : m_control_ids) {
        if (identity.device == device && identity.inode == inode) {
            return &identity.rule;
        }
    }
    if (links <= 1) {
        return nullptr;
    }
    // Only a file with several names can be a hard link into a protected folder; those are few,
    // so walking the folders for them costs little.
    for (const auto& tree : m_control_trees) {
        std::error_code error;
        std::size_t seen = 0;
        for (std::filesystem::recursive_directory_iterator
                 it(tree.path, std::filesystem::directory_options::skip_permission_denied, error),
             end;
             !error && it != end && seen < max_tree_entries; it.increment(error), ++seen) {
            struct stat info {};
            if (::lstat(it->path().c_str(), &info) == 0 &&
                static_cast<std::uint64_t>(info.st_dev) == device &&
                static_cast<std::uint64_t>(info.st_ino) == inode) {
                return &tree.rule;
            }
        }
    }
    return nullptr;
}

// ---- PathGuard ----

PathGuard::PathGuard() = default;

PathGuard::PathGuard(PathGuardOptions options) : m_options(std::move(options)) {}

DenyRules PathGuard::rules() const {
    const auto& env = environment();
    DenyRules rules;
    if (auto data = cron_data_directory(env)) {
        const auto cron = *data / "cron";
        // A relative data directory gives a relative cron directory, which no absolute path is
        // below; only its resolved form can match.
        if (cron.is_absolute()) {
            add_unique(rules.m_cron_dirs, normalize_lexically(cron).native());
        }
        if (auto resolved = real_path(*data)) {
            add_unique(rules.m_cron_dirs, normalize_lexically(*resolved / "cron").native());
        }
    }
    for (const auto& file : m_options.denied_files) {
        if (file.empty()) {
            continue;
        }
        std::error_code error;
        auto absolute = std::filesystem::absolute(file, error);
        if (error) {
            continue;
        }
        absolute = normalize_lexically(absolute);
        add_unique(rules.m_denied_files, absolute.native());
        auto resolved = std::filesystem::weakly_canonical(absolute, error);
        if (!error) {
            add_unique(rules.m_denied_files, normalize_lexically(resolved).native());
        }
    }

    const auto controls = control_list(env);
    auto add_control = [&rules](const std::filesystem::path& path, const ControlPath& control) {
        auto folded = qorva_base::to_ascii_lowercase(path.native());
        for (const auto& present : rules.m_control) {
            if (present.folded == folded && present.extent == control.extent) {
                return;
            }
        }
        rules.m_control.push_back({std::move(folded), control.extent, control.rule});
    };
    for (const auto& control : controls) {
        const auto absolute = absolute_normal(control.path);
        if (absolute.empty() || absolute == absolute.root_path()) {
            continue; // an empty or root location would protect everything
        }
        add_control(absolute, control);
        std::error_code error;
        if (auto resolved = std::filesystem::weakly_canonical(absolute, error); !error) {
            add_control(normalize_lexically(resolved), control);
        }
        struct stat info {};
        if (::stat(absolute.c_str(), &info) == 0) {
            rules.m_control_ids.push_back({static_cast<std::uint64_t>(info.st_dev),
                                           static_cast<std::uint64_t>(info.st_ino),
                                           control.rule});
            if (control.extent == ControlPath::Extent::Tree && S_ISDIR(info.st_mode)) {
                rules.m_control_trees.push_back({absolute, control.rule});
            }
        }
    }
    return rules;
}

std::vector<ControlPath> PathGuard::control_list(const qorva_base::Environment& env) const {
    auto controls = control_paths(env, m_options.project_root);
    controls.insert(controls.end(), m_options.extra_control_paths.begin(),
                    m_options.extra_control_paths.end());
    return controls;
}

std::vector<ControlPath> PathGuard::protected_paths() const {
    const auto& env = environment();
    auto out = control_list(env);
    if (auto data = cron_data_directory(env)) {
        out.push_back({.path = *data / "cron", .extent = ControlPath::Extent::Tree, .rule = "cron store"});
    }
    for (const auto& file : m_options.denied_files) {
        if (!file.empty()) {
            out.push_back({.path = file, .extent = ControlPath::Extent::File, .rule = "credentials"});
        }
    }
    for (auto& entry : out) {
        entry.path = absolute_normal(entry.path);
    }
    std::erase_if(out, [](const ControlPath& entry) {
        return entry.path.empty() || entry.path == entry.path.root_path();
    });
    return out;
}

std::vector<qorva_sandbox::ProtectedPath> sandbox_protected_paths(const PathGuard& guard) {
    auto entries = guard.protected_paths();
    auto nested = nested_git_control_paths(std::filesystem::path("."));
    entries.insert(entries.end(), std::make_move_iterator(nested.begin()), std::make_move_iterator(nested.end()));
    auto view = sandbox_view_of(std::move(entries));
    const auto& env = guard.environment();
    const auto places = instruction_places(env, guard.project_root());
    for (const auto& file : places.files)
        view.push_back({.path = file, .view = qorva_sandbox::ProtectedPath::View::ReadOnly, .folder = false});
    // Each other project's folder as it stands; the own one is the model's to write.
    std::error_code error;
    std::size_t seen = 0;
    const auto& own = places.own_project;
    for (std::filesystem::directory_iterator it(places.projects, error), end;
         !places.projects.empty() && !error && it != end && seen < max_memory_projects; it.increment(error), ++seen) {
        if (it->path() == own) continue;
        std::error_code kind;
        view.push_back({.path = it->path(),
                        .view = qorva_sandbox::ProtectedPath::View::ReadOnly,
                        .folder = it->is_directory(kind)});
    }
    // With `[default] read_only` the commands the model runs see the workspace as it is, unable
    // to change it; what the sandbox gives them besides (its own /tmp) stays theirs.
    if (guard.refuses_file_changes()) {
        if (auto workspace = absolute_normal(guard.project_root().empty() ? std::filesystem::path(".")
                                                                         : guard.project_root());
            !workspace.empty() && workspace != workspace.root_path())
            view.push_back({.path = std::move(workspace),
                            .view = qorva_sandbox::ProtectedPath::View::ReadOnly,
                            .folder = true});
    }
    return view;
}

std::vector<qorva_sandbox::ProtectedPath> sandbox_view_of(std::vector<ControlPath> entries) {
    std::vector<qorva_sandbox::ProtectedPath> out;
    for (auto& entry : entries) {
        if (entry.reach == ControlPath::Reach::FileToolsOnly) continue;
        // A repository that a command makes itself (`git init`) stays possible; once it exists
        // its configuration and hooks are frozen like the rest.
        std::error_code ec;
        if (entry.rule == "Git configuration" && !std::filesystem::is_directory(entry.path.parent_path(), ec))
            continue;
        // An empty stand-in for these would break git, which reads them whenever they exist.
        const auto name = entry.path.filename();
        if (entry.rule == "Git configuration" && (name == "commondir" || name == "config.worktree") &&
            !std::filesystem::exists(entry.path, ec))
            continue;
        out.push_back({.path = std::move(entry.path),
                       .view = is_secret_control_rule(entry.rule)
                                   ? qorva_sandbox::ProtectedPath::View::Masked
                                   : qorva_sandbox::ProtectedPath::View::ReadOnly,
                       .folder = entry.extent == ControlPath::Extent::Tree});
    }
    return out;
}

void protect_sandboxed_commands(std::shared_ptr<const PathGuard> guard) {
    if (!guard) {
        qorva_sandbox::set_protected_paths_source({});
        return;
    }
    qorva_sandbox::set_protected_paths_source(
        [guard = std::move(guard)] { return sandbox_protected_paths(*guard); });
}

bool PathGuard::is_denied(const std::filesystem::path& path) const {
    return rules().denies(path);
}

namespace {

bool path_exists(const std::string& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}

/// The path `written` names: a name a tool printed in its text form ("\xNN" for each byte that
/// is not UTF-8, `qorva_base::name_as_text`) stands for the file with those bytes, unless a
/// file is spelled exactly as written, which is tried first.
std::string named_path(std::string_view written) {
    std::string literal(written);
    auto bytes = qorva_base::name_from_text(written);
    if (!bytes || path_exists(literal)) return literal;
    if (path_exists(*bytes)) return std::move(*bytes);
    // A file to be made: in the folder that exists.
    const auto parent = [](const std::string& path) {
        return std::filesystem::path(path).parent_path().native();
    };
    if (!path_exists(parent(literal)) && path_exists(parent(*bytes))) return std::move(*bytes);
    return literal;
}

} // namespace

std::expected<std::filesystem::path, PathGuardError> PathGuard::check(std::string_view written) const {
    using Kind = PathGuardError::Kind;
    const std::string spelled = named_path(written);
    const std::string_view path = spelled;
    // The input as written.
    if (path.find('\0') != std::string_view::npos) {
        return std::unexpected(PathGuardError(Kind::NullByte, std::string(path)));
    }
    if (path.empty() || path.front() != '/') {
        return std::unexpected(PathGuardError(Kind::NotAbsolute, std::string(path)));
    }
    if (has_traversal_component(path)) {
        return std::unexpected(PathGuardError(Kind::Traversal, std::string(path)));
    }

    // The normalised path.
    const auto normalised = normalize_lexically(std::filesystem::path(std::string(path)));
    const auto rules = this->rules();
    if (auto refused = rules.refusal(normalised)) {
        return std::unexpected(std::move(*refused));
    }

    // Through the nearest existing ancestor, so that a link anywhere along the existing part
    // cannot lead into a denied place even when the file itself does not exist yet.
    for (auto candidate = normalised; !candidate.empty(); candidate = parent_of(candidate)) {
        auto canonical = real_path(candidate);
        if (!canonical) {
            continue;
        }
        auto resolved = *canonical;
        if (candidate != normalised) {
            resolved /= normalised.lexically_relative(candidate);
        }
        resolved = normalize_lexically(resolved);
        if (resolved != normalised) {
            if (auto refused = rules.refusal(resolved)) {
                return std::unexpected(std::move(*refused));
            }
        }
        break;
    }

    // The end of a chain of links at the path itself, which catches dangling links whose
    // target does not exist yet.
    auto current = normalised;
    int followed = 0;
    for (int hop = 0; hop < max_link_hops; ++hop) {
        struct stat info {};
        if (::lstat(current.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) {
            break;
        }
        std::error_code error;
        const auto target = std::filesystem::read_symlink(current, error);
        if (error) {
            break;
        }
        std::filesystem::path next;
        if (target.is_absolute()) {
            next = target;
        } else {
            const auto parent = parent_of(current);
            next = parent.empty() ? target : parent / target;
        }
        current = normalize_lexically(next);
        ++followed;
    }
    if (followed > 0) {
        if (auto refused = rules.refusal(current)) {
            return std::unexpected(std::move(*refused));
        }
    }

    // By identity: the file itself (links followed) and every existing folder above it, so
    // that a hard link, a bind mount or another spelling on a case-folding file system cannot
    // reach a control file under a name the rules above do not know.
    for (auto candidate = normalised; !candidate.empty(); candidate = parent_of(candidate)) {
        struct stat info {};
        if (::stat(candidate.c_str(), &info) != 0) {
            continue;
        }
        const std::uint64_t links =
            candidate == normalised && S_ISREG(info.st_mode) ? info.st_nlink : 1;
        if (const auto* rule = rules.control_rule_of(static_cast<std::uint64_t>(info.st_dev),
                                                     static_cast<std::uint64_t>(info.st_ino),
                                                     links)) {
            return std::unexpected(PathGuardError(Kind::ControlFile, normalised.native(), *rule));
        }
    }

    return normalised;
}

namespace {

/// The path with its existing part resolved through links and the rest as written.
std::filesystem::path resolved_for_write(const std::filesystem::path& normalised) {
    for (auto candidate = normalised; !candidate.empty(); candidate = parent_of(candidate)) {
        auto canonical = real_path(candidate);
        if (!canonical) continue;
        if (candidate == normalised) return normalize_lexically(*canonical);
        return normalize_lexically(*canonical / normalised.lexically_relative(candidate));
    }
    return normalised;
}

/// Whether `path` (as the model wrote it) lies in one of a tool's own output folders.
bool in_owned_folder(std::string_view path, const std::vector<std::filesystem::path>& owned) {
    if (path.empty() || path.front() != '/' || has_traversal_component(path)) return false;
    const auto normal = normalize_lexically(std::filesystem::path(std::string(path)));
    const auto resolved = resolved_for_write(normal);
    return std::any_of(owned.begin(), owned.end(), [&](const std::filesystem::path& folder) {
        if (folder.empty()) return false;
        return qorva_sandbox::path_at_or_below(normal, normalize_lexically(folder)) &&
               qorva_sandbox::path_at_or_below(resolved, resolved_for_write(normalize_lexically(folder)));
    });
}

/// The place among `places` that a write to `path` (normalised; `resolved` through its existing
/// part) would change, as an `InstructionPlace` refusal names it: by the path as written or
/// resolved, against each place as written or resolved, and, for an existing file, by identity
/// (a hard link to the data home's AGENTS.md is that file).
std::optional<std::string> instruction_place(const std::filesystem::path& path, const std::filesystem::path& resolved,
                                             const InstructionPlaces& places) {
    const auto shown = [](const std::filesystem::path& p) { return qorva_base::to_utf8_lossy(p.native()); };
    struct stat target {};
    const bool exists = ::stat(path.c_str(), &target) == 0 && S_ISREG(target.st_mode);
    for (std::size_t i = 0; i < places.files.size(); ++i) {
        const auto& file = places.files[i];
        const auto real = resolved_for_write(file);
        struct stat info {};
        const bool same = path == file || resolved == file || path == real || resolved == real ||
                          (exists && ::stat(file.c_str(), &info) == 0 && info.st_dev == target.st_dev &&
                           info.st_ino == target.st_ino);
        if (!same) continue;
        return i == 0 ? "the data home's instruction file " + shown(file)
                      : "the file " + shown(file) + " that the data home's AGENTS.md imports";
    }
    if (places.projects.empty()) return std::nullopt;
    // One project's memory folder is `projects/<slug>/memory`; the own project's folder stays
    // the model's to write.
    const auto& own = places.own_project;
    for (const auto& projects : {places.projects, resolved_for_write(places.projects)}) {
        for (const auto& candidate : {path, resolved}) {
            if (!qorva_sandbox::path_at_or_below(candidate, projects)) continue;
            if (!own.empty() && (qorva_sandbox::path_at_or_below(candidate, own) ||
                                 qorva_sandbox::path_at_or_below(candidate, resolved_for_write(own))))
                continue;
            const auto rest = candidate.lexically_relative(projects);
            if (rest.empty() || *rest.begin() == ".") return "the memory folders of the projects " + shown(projects);
            return "the memory folder of another project " + shown(projects / *rest.begin() / "memory");
        }
    }
    return std::nullopt;
}

std::optional<std::filesystem::path> resolved_home(const qorva_base::Environment& env) {
    const auto home = env.get("HOME");
    if (!home || home->empty() || home->front() != '/') return std::nullopt;
    auto real = real_path(std::filesystem::path(*home));
    if (!real || *real == real->root_path()) return std::nullopt;
    return normalize_lexically(*real);
}

} // namespace

std::expected<std::filesystem::path, PathGuardError> PathGuard::check_write(std::string_view path,
                                                                             const WriteAccess& access) const {
    if (refuses_file_changes() && !in_owned_folder(path, access.owned_folders))
        return std::unexpected(PathGuardError(PathGuardError::Kind::ReadOnlySetting, std::string(path)));
    auto checked = check(path);
    if (!checked || access.asked) return checked;
    const auto resolved = resolved_for_write(*checked);
    for (const auto& owned : access.owned_folders) {
        if (owned.empty()) continue;
        const auto folder = resolved_for_write(normalize_lexically(owned));
        if (qorva_sandbox::path_at_or_below(resolved, folder) || qorva_sandbox::path_at_or_below(*checked, owned))
            return checked;
    }
    const auto& env = environment();
    std::error_code error;
    const auto root = m_options.project_root.empty() ? std::filesystem::current_path(error)
                                                     : std::filesystem::absolute(m_options.project_root, error);
    std::vector<std::filesystem::path> workspace;
    if (!error && !root.empty()) workspace.push_back(resolved_for_write(normalize_lexically(root)));
    if (auto place = instruction_place(*checked, resolved, instruction_places(env, m_options.project_root)))
        return std::unexpected(
            PathGuardError(PathGuardError::Kind::InstructionPlace, std::string(path), std::move(*place)));
    const auto home = resolved_home(env);
    const auto place = qorva_sandbox::host_program_place(resolved, home.value_or(std::filesystem::path()), workspace,
                                                         env.get("PATH").value_or(""),
                                                         workspace.empty() ? std::filesystem::path() : workspace.front());
    if (!place) return checked;
    const auto shown = qorva_base::to_utf8_lossy(place->place.native());
    std::string where = place->kind == qorva_sandbox::HostProgramPlace::Kind::HomeDotEntry
                            ? "the home's dot entry " + shown
                            : "the PATH folder " + shown;
    return std::unexpected(
        PathGuardError(PathGuardError::Kind::HostProgramPlace, std::string(path), std::move(where)));
}

std::optional<std::string> PathGuard::write_question(std::string_view path, const WriteAccess& access) const {
    auto checked = check_write(path, access);
    if (checked || (checked.error().kind() != PathGuardError::Kind::HostProgramPlace &&
                    checked.error().kind() != PathGuardError::Kind::InstructionPlace))
        return std::nullopt;
    return checked.error().display();
}

std::string read_only_refusal_line() {
    return "Refused: " + std::string(read_only_setting_text) + ".";
}

const PathGuard& default_path_guard() {
    static const PathGuard guard;
    return guard;
}

std::expected<std::filesystem::path, PathGuardError> guard_tool_path(std::string_view path) {
    return default_path_guard().check(path);
}

bool is_denied_path(const std::filesystem::path& path) {
    return default_path_guard().is_denied(path);
}

std::vector<std::filesystem::path>
credential_files(const qorva_config::CredentialsStorageConfig& storage,
                 const qorva_base::Environment& env) {
    std::vector<std::filesystem::path> files{qorva_config::credentials_path(env)};
    if (const auto* encrypted = std::get_if<qorva_config::EncryptedFileBackend>(&storage.backend)) {
        files.push_back(encrypted->cipher_path);
        files.push_back(encrypted->key_params_path);
    }
    return files;
}

} // namespace qorva_tools
