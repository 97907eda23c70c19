#include <qorva_tools/files/git_tool.hpp>

#include "files/file_tool_support.hpp"

#include <qorva_base/env.hpp>
#include <qorva_base/error.hpp>
#include <qorva_base/text.hpp>
#include <qorva_base/utf8.hpp>
#include <qorva_runtime/git_settings.hpp>
#include <qorva_sandbox/home_view.hpp>
#include <qorva_sandbox/select.hpp>
#include <qorva_tools/framework/path_guard.hpp>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <sys/stat.h>
#include <string_view>
#include <utility>

namespace qorva_tools::git {
namespace {

namespace support = file_tool_support;

using Setting = qorva_runtime::GitSetting;
using ListedScope = qorva_runtime::GitListedScope;

/// The variables of the user's own git set-up that a git child keeps besides the scrubbed
/// environment and the GIT_ ones (these hold "AUTH", which the scrub takes for a secret).
constexpr std::string_view identity_variables[] = {
    "GIT_AUTHOR_NAME",    "GIT_AUTHOR_EMAIL",    "GIT_AUTHOR_DATE",
    "GIT_COMMITTER_NAME", "GIT_COMMITTER_EMAIL", "GIT_COMMITTER_DATE",
};
constexpr std::string_view git_variable_prefixes[] = {"GIT_"};

/// Git may run for as long as the executor lets a call of its class run.
constexpr std::chrono::seconds git_time_limit{600};

/// `settings` added after any that the parent environment already passes to git.
void pass_settings(qorva_sandbox::EnvPairs& env, const std::vector<Setting>& settings) {
    std::size_t count = 0;
    if (auto given = qorva_sandbox::find_env(env, "GIT_CONFIG_COUNT")) {
        const auto* end = given->data() + given->size();
        if (std::from_chars(given->data(), end, count).ptr != end) count = 0;
    }
    std::erase_if(env, [](const auto& pair) { return pair.first == "GIT_CONFIG_COUNT"; });
    for (const auto& [name, value] : settings) {
        env.emplace_back("GIT_CONFIG_KEY_" + std::to_string(count), name);
        env.emplace_back("GIT_CONFIG_VALUE_" + std::to_string(count), value);
        ++count;
    }
    env.emplace_back("GIT_CONFIG_COUNT", std::to_string(count));
}

/// Whether `folder` is the git folder of a submodule of one of `folders`: it lies in that
/// folder's "modules". (The folder a submodule's own ".git" file names is its repository's.)
bool is_submodule_folder(const std::filesystem::path& folder, const std::vector<std::filesystem::path>& folders) {
    return std::any_of(folders.begin(), folders.end(), [&folder](const std::filesystem::path& own) {
        return own != folder && qorva_sandbox::path_at_or_below(folder, own / "modules");
    });
}

/// The git folders of the repository holding `dir` (its ".git", or the folder the ".git" file of
/// a linked worktree or a submodule names, and that folder's common one), found walking up from
/// `dir`.
std::vector<std::filesystem::path> git_folders_of(const std::filesystem::path& dir, std::filesystem::path& top) {
    std::vector<std::filesystem::path> folders;
    for (auto current = dir; !current.empty(); current = current.parent_path()) {
        const auto dot_git = current / ".git";
        struct stat info {};
        if (::lstat(dot_git.c_str(), &info) == 0) {
            top = current;
            // What git itself reads: "gitdir:" in the file, "commondir" in the folder.
            for (const auto& entry : project_control_paths(current)) {
                if (entry.rule != "Git configuration" || entry.path.filename() != "config") continue;
                auto folder = entry.path.parent_path();
                if (is_submodule_folder(folder, folders)) continue; // listed after the repository's own
                if (std::find(folders.begin(), folders.end(), folder) == folders.end())
                    folders.push_back(std::move(folder));
            }
            break;
        }
        if (current == current.root_path()) break;
    }
    return folders;
}

/// The git folders outside `workspace` that its own ".git" leads to (a linked worktree's, or a
/// workspace inside one), as they are now.
std::vector<std::filesystem::path> outside_git_folders(const std::filesystem::path& workspace, const std::filesystem::path& dir,
                                                       std::filesystem::path& top) {
    std::vector<std::filesystem::path> out;
    for (const auto& folder : git_folders_of(dir, top)) {
        std::error_code error;
        auto real = std::filesystem::weakly_canonical(folder, error);
        if (error) real = folder;
        if (!qorva_sandbox::path_at_or_below(real, workspace)) out.push_back(std::move(real));
    }
    return out;
}

/// The outside git folders of each workspace when it was first looked at: the tool is made as
/// the session starts, so a pointer the model writes into the workspace's root later is not among
/// them.
std::vector<std::filesystem::path> outside_git_folders_at_start(const std::filesystem::path& workspace) {
    static std::mutex mutex;
    static std::map<std::filesystem::path, std::vector<std::filesystem::path>> known;
    std::lock_guard lock(mutex);
    if (auto found = known.find(workspace); found != known.end()) return found->second;
    std::filesystem::path top;
    auto folders = outside_git_folders(workspace, workspace, top);
    known.emplace(workspace, folders);
    return folders;
}

/// Why git may not run in `dir`: its ".git" lies below the workspace's root and leads outside the
/// workspace, or lies at the root and leads somewhere it did not lead when the session started.
/// A ".git" above the root (a workspace inside a linked worktree) is honoured.
std::optional<std::string> outside_pointer_refusal(const std::filesystem::path& workspace, const std::filesystem::path& dir) {
    std::filesystem::path top;
    const auto outside = outside_git_folders(workspace, dir, top);
    if (outside.empty() || top.empty() || !qorva_sandbox::path_at_or_below(top, workspace)) return std::nullopt;
    const auto at_start = outside_git_folders_at_start(workspace);
    for (const auto& folder : outside) {
        if (top == workspace && std::find(at_start.begin(), at_start.end(), folder) != at_start.end()) continue;
        return "Git refused: " + qorva_base::debug_quote((top / ".git").string()) + " points outside the workspace " +
               qorva_base::debug_quote(workspace.string()) + " to " + qorva_base::debug_quote(folder.string()) +
               (top == workspace ? "; only a pointer that was there when the session started is honoured"
                                 : "; only one at or above the workspace's root is honoured");
    }
    return std::nullopt;
}

/// What one git run may see and change besides Bash's view.
struct GitView {
    qorva_sandbox::SandboxPolicy policy;
    /// The project configuration files, which the sandbox masks (existing or not).
    std::vector<std::filesystem::path> masked_files;
    /// The configuration files of the repository's submodules.
    std::vector<std::filesystem::path> submodule_configs;
    /// The top of the working tree of `dir`'s repository; empty when it lies in none.
    std::filesystem::path top;
    /// The configuration files whose settings the overrides come from, in a fixed order.
    std::vector<std::filesystem::path> config_files;
};

/// The overrides found for a set of configuration files as they stood (each file's identity,
/// size and change time), so that a repository's next call starts one sandbox, not two. A
/// listing that names an include is not kept: an included file may change unseen.
class OverrideCache {
public:
    std::optional<std::vector<Setting>> find(const std::string& key) {
        std::lock_guard lock(m_mutex);
        const auto found = m_entries.find(key);
        if (found == m_entries.end()) return std::nullopt;
        return found->second;
    }
    void keep(std::string key, std::vector<Setting> settings) {
        std::lock_guard lock(m_mutex);
        if (m_entries.size() >= max_entries) m_entries.clear();
        m_entries.insert_or_assign(std::move(key), std::move(settings));
    }

private:
    static constexpr std::size_t max_entries = 64;
    std::mutex m_mutex;
    std::map<std::string, std::vector<Setting>> m_entries;
};

OverrideCache& override_cache() {
    static OverrideCache cache;
    return cache;
}

/// The cache key of `dir` with `files` as they stand now.
std::string override_key(const std::filesystem::path& dir, const std::vector<std::filesystem::path>& files) {
    std::string key = dir.string();
    for (const auto& file : files) {
        struct stat info {};
        key += '\0';
        key += file.string();
        if (::stat(file.c_str(), &info) != 0) {
            key += ":-";
            continue;
        }
        key += ':' + std::to_string(info.st_dev) + ':' + std::to_string(info.st_ino) + ':' +
               std::to_string(info.st_size) + ':' + std::to_string(info.st_mtim.tv_sec) + '.' +
               std::to_string(info.st_mtim.tv_nsec) + ':' + std::to_string(info.st_ctim.tv_sec) + '.' +
               std::to_string(info.st_ctim.tv_nsec);
    }
    return key;
}

/// Bash's view made sure of for a git run in `dir` of `workspace`, even where no protected
/// list is installed: the control files of the workspace's project and of `dir`'s, the
/// configuration of `dir`'s repository, its submodules and the repositories nested in the
/// workspace read-only; the git folders of `dir`'s repository that lie outside the workspace
/// (a linked worktree's, or a submodule's in its parent's "modules") writable, their
/// configuration and hooks read-only as well.
GitView git_view(const std::filesystem::path& workspace, const std::filesystem::path& dir) {
    GitView view;
    auto entries = project_control_paths(workspace);
    if (dir != workspace) {
        auto own = project_control_paths(dir);
        entries.insert(entries.end(), own.begin(), own.end());
    }
    auto nested = nested_git_control_paths(workspace);
    entries.insert(entries.end(), nested.begin(), nested.end());
    std::vector<std::filesystem::path> git_folders;
    for (const auto& entry : entries) {
        if (entry.rule == "Git configuration" && entry.path.filename() == "config")
            git_folders.push_back(entry.path.parent_path());
    }
    for (const auto& entry : entries) {
        if (entry.rule == "project configuration" &&
            std::find(view.masked_files.begin(), view.masked_files.end(), entry.path) == view.masked_files.end())
            view.masked_files.push_back(entry.path);
        std::error_code error;
        if (!std::filesystem::is_regular_file(entry.path, error)) continue;
        if (entry.rule == "Git configuration" && entry.path.filename() == "config" &&
            is_submodule_folder(entry.path.parent_path(), git_folders) &&
            std::find(view.submodule_configs.begin(), view.submodule_configs.end(), entry.path) ==
                view.submodule_configs.end())
            view.submodule_configs.push_back(entry.path);
    }
    for (const auto& folder : git_folders_of(dir, view.top)) {
        view.config_files.push_back(folder / "config");
        view.config_files.push_back(folder / "config.worktree");
        std::error_code error;
        auto real = std::filesystem::canonical(folder, error);
        if (error || qorva_sandbox::path_at_or_below(real, workspace)) continue;
        if (std::find(view.policy.writable_paths.begin(), view.policy.writable_paths.end(), real) ==
            view.policy.writable_paths.end())
            view.policy.writable_paths.push_back(real);
    }
    view.config_files.insert(view.config_files.end(), view.submodule_configs.begin(), view.submodule_configs.end());
    view.policy.protected_paths = sandbox_view_of(std::move(entries));
    view.policy.network = qorva_sandbox::NetworkPolicy::deny();
    view.policy.timeout = git_time_limit;
    return view;
}

/// The pre-run's script, run with the directory and the submodules' configuration files: the
/// repository's configuration names, then, per submodule file, three NULs and its names.
constexpr std::string_view pre_run_script =
    "d=$1; shift; git -C \"$d\" config --list --name-only --includes --show-scope -z; "
    "for f; do printf '\\000\\000\\000'; git config --file \"$f\" --list --name-only --includes --show-scope -z; done; "
    "exit 0";

/// The operations that look at every file of the working tree, which a masked file (a device in
/// its place, or a stand-in where it is missing) would make fail or look changed.
bool looks_at_every_file(const std::vector<std::string>& args) {
    return args == std::vector<std::string>{"status", "--porcelain=v1", "-z", "--branch"} ||
           args == std::vector<std::string>{"add", "-A"} ||
           args == std::vector<std::string>{"stash", "push", "-m", "qorva-stash"} ||
           (!args.empty() && args.front() == "diff" && std::find(args.begin(), args.end(), "--") == args.end());
}

/// What `status --porcelain=v1 -z --branch` printed, as its lines without -z would read, but
/// with every name as the other tools print it (`qorva_base::name_as_text`), never quoted, so
/// that the name the model sees is one it can hand back.
std::string status_lines(std::string_view output) {
    std::string text;
    const auto branch_end = output.find('\0');
    if (output.starts_with("## ")) {
        text += qorva_base::name_as_text(output.substr(0, branch_end));
        text += '\n';
    }
    for (const auto& entry : qorva_runtime::git_status_entries(output)) {
        text += qorva_runtime::git_status_line(entry);
        text += '\n';
    }
    return text;
}

bool is_status(const std::vector<std::string>& args) { return !args.empty() && args.front() == "status"; }

/// git's answer when a name given to it matches no file: the model's input to mend, not a
/// fault of the tool.
bool names_nothing(std::string_view err) {
    return err.find("pathspec '") != std::string_view::npos &&
           err.find("' did not match any file") != std::string_view::npos;
}

/// `add -- <paths>` with each path that a tool printed in its text form ("\xNN" for a byte that
/// is not UTF-8) and that names no file as written taken as those bytes.
std::vector<std::string> with_named_paths(std::vector<std::string> args, const std::filesystem::path& dir) {
    if (args.size() < 3 || args[0] != "add" || args[1] != "--") return args;
    for (std::size_t i = 2; i < args.size(); ++i) {
        auto bytes = qorva_base::name_from_text(args[i]);
        if (!bytes) continue;
        std::error_code error;
        if (std::filesystem::symlink_status(dir / args[i], error).type() != std::filesystem::file_type::not_found)
            continue;
        if (std::filesystem::symlink_status(dir / *bytes, error).type() != std::filesystem::file_type::not_found)
            args[i] = std::move(*bytes);
    }
    return args;
}

/// The failure text of a run that did not end by itself or could not start.
ToolOutput run_failure(const qorva_sandbox::SandboxError& error, const qorva_runtime::CancelToken& cancel) {
    using Kind = qorva_sandbox::SandboxError::Kind;
    if (error.kind() == Kind::Abandoned) {
        return ToolOutput::error(cancel.is_cancelled() ? "Git: cancelled" : "Git: timed out");
    }
    if (error.kind() == Kind::Timeout) return ToolOutput::error("Git: timed out");
    return ToolOutput::error("Git: failed to spawn git: " + error.display());
}

std::expected<std::vector<std::string>, std::string> arguments_for(const std::string& op,
                                                                   const nlohmann::json& input) {
    using Args = std::vector<std::string>;
    if (op == "status") {
        // NUL-separated: git writes every name as its bytes, never quoted.
        return Args{"status", "--porcelain=v1", "-z", "--branch"};
    }
    if (op == "diff") {
        // The repository may name diff programs and text converters for its files.
        Args args{"diff", "--no-ext-diff", "--no-textconv"};
        if (support::true_member(input, "staged")) {
            args.emplace_back("--staged");
        }
        if (const auto* path = support::string_member(input, "path"); path && !path->empty()) {
            args.emplace_back("--");
            args.push_back(*path);
        }
        return args;
    }
    if (op == "log") {
        const auto limit = support::unsigned_member(input, "limit").value_or(20);
        return Args{"log", "--pretty=format:%H%x09%an%x09%s", "-n", std::to_string(limit)};
    }
    if (op == "blame") {
        const auto* path = support::string_member(input, "path");
        if (path == nullptr) {
            return std::unexpected("Git::Blame requires 'path'");
        }
        const auto line = std::to_string(support::unsigned_member(input, "line").value_or(1));
        return Args{"blame", "--no-textconv", "-L", line + "," + line, "--", *path};
    }
    if (op == "branch_list") {
        return Args{"branch", "--format=%(refname:short)"};
    }
    if (op == "branch_current") {
        return Args{"rev-parse", "--abbrev-ref", "HEAD"};
    }
    if (op == "add_all") {
        return Args{"add", "-A"};
    }
    if (op == "add_paths") {
        Args args{"add", "--"};
        if (input.is_object()) {
            if (auto paths = input.find("paths"); paths != input.end() && paths->is_array()) {
                for (const auto& item : *paths) {
                    if (item.is_string()) {
                        args.push_back(item.get<std::string>());
                    }
                }
            }
        }
        if (args.size() == 2) {
            return std::unexpected("Git::AddPaths requires non-empty 'paths'");
        }
        return args;
    }
    if (op == "commit") {
        const auto* message = support::string_member(input, "message");
        if (message == nullptr || message->empty()) {
            return std::unexpected("Git::Commit requires non-empty 'message'");
        }
        return Args{"commit", "-m", *message};
    }
    if (op == "branch_checkout") {
        const auto* name = support::string_member(input, "name");
        if (name == nullptr) {
            return std::unexpected("Git::BranchCheckout requires 'name'");
        }
        if (support::true_member(input, "create")) {
            // "-b" takes the name as its value, so a leading dash is no option.
            return Args{"checkout", "-b", *name, "--"};
        }
        if (!name->empty() && name->front() == '-') {
            // No branch name begins with a dash; `switch` honours the end-of-options marker
            // (this git's `checkout` does not), so git answers for the name instead of taking it
            // for an option.
            return Args{"switch", "--end-of-options", *name};
        }
        // Before "--", git reads the name as a branch, never as a path.
        return Args{"checkout", *name, "--"};
    }
    if (op == "stash_save") {
        return Args{"stash", "push", "-m", "qorva-stash"};
    }
    if (op == "stash_pop") {
        return Args{"stash", "pop"};
    }
    return std::unexpected("Git: unknown op '" + op + "'");
}

} // namespace

std::expected<std::vector<std::string>, std::string> git_arguments(const nlohmann::json& input) {
    const auto* op = support::string_member(input, "op");
    if (op == nullptr) {
        return std::unexpected("Git: missing 'op' field");
    }
    return arguments_for(*op, input);
}

ToolOutput run_git(const std::string& cwd, const std::vector<std::string>& given_args,
                   const qorva_runtime::CancelToken& cancel, const GitSources& given) {
    GitSources sources = given;
    if (!sources.select_backend) sources.select_backend = [] { return qorva_sandbox::select_sandbox_backend(); };
    if (!sources.parent_env) sources.parent_env = [] { return qorva_sandbox::process_env_pairs(); };
    if (!sources.workspace) sources.workspace = [] { return std::filesystem::current_path(); };

    // The workspace and the directory, both resolved: a link may not lead out of it.
    const auto refused = [&cwd](const std::string& why) {
        return ToolOutput::error("Git refused: cwd " + qorva_base::debug_quote(cwd) + " rejected by sandbox: " + why);
    };
    std::error_code error;
    const auto workspace = std::filesystem::canonical(sources.workspace(), error);
    if (error) return refused("io error: " + support::os_error_text(error));
    const auto dir = std::filesystem::canonical(workspace / cwd, error);
    if (error) return refused("io error: " + support::os_error_text(error));
    if (!qorva_sandbox::path_at_or_below(dir, workspace)) {
        return refused("outside the workspace " + qorva_base::debug_quote(workspace.string()) + " (workspace rule)");
    }

    if (auto refusal = outside_pointer_refusal(workspace, dir)) return ToolOutput::error(std::move(*refusal));
    const std::vector<std::string> args = with_named_paths(given_args, dir);

    const auto backend = sources.select_backend();
    GitView view = git_view(workspace, dir);
    auto env = qorva_sandbox::build_scrubbed_env_with_prefixes(identity_variables, git_variable_prefixes,
                                                               sources.parent_env());
    qorva_sandbox::RunBounds bounds{.cancel = cancel, .deadline = std::nullopt};

    // What the configuration of the repository and its submodules names, read in the sandbox:
    // listing runs nothing, but its includes may point anywhere.
    const auto fixed = qorva_runtime::git_fixed_settings();
    std::vector<Setting> settings(fixed.begin(), fixed.end());
    const std::string key = override_key(dir, view.config_files);
    if (auto known = override_cache().find(key)) {
        settings = std::move(*known);
    } else {
        auto pre = view.policy;
        pre.env = env;
        pass_settings(pre.env, settings);
        qorva_sandbox::SandboxCommand pre_command{
            .argv = {"/bin/sh", "-c", std::string(pre_run_script), "sh", dir.string()}, .cwd = workspace};
        for (const auto& file : view.submodule_configs) pre_command.argv.push_back(file.string());
        auto listed = backend->execute(pre, std::move(pre_command), bounds);
        if (!listed) return run_failure(listed.error(), cancel);
        const auto sections = qorva_base::split(listed->stdout_bytes, std::string_view("\0\0\0", 3));
        bool includes = false;
        for (std::size_t i = 0; i < sections.size(); ++i) {
            // Each list ends with a NUL, which the search for the three NULs after it leaves over.
            std::string_view section = sections[i];
            if (i > 0 && section.starts_with('\0')) section.remove_prefix(1);
            includes = includes || section.find(std::string_view("\0include", 8)) != std::string_view::npos;
            // A submodule's file is its own repository's local one: every git child (the one that
            // looks into the submodule included) gets these overrides through the environment.
            const auto scope = i == 0 ? ListedScope::RepositoryOnly : ListedScope::Any;
            for (auto& setting : qorva_runtime::git_repository_overrides(section, scope)) settings.push_back(std::move(setting));
        }
        // Only a listing that ran to its end is kept.
        if (!includes && listed->exit_code == 0) override_cache().keep(key, settings);
    }

    view.policy.env = std::move(env);
    pass_settings(view.policy.env, settings);
    // Names as their bytes in every answer (a diff's header, a commit's summary), not C-quoted
    // with octal escapes that no file tool takes back.
    qorva_sandbox::SandboxCommand command{.argv = {"git", "-C", dir.string(), "-c", "core.quotePath=false"},
                                          .cwd = workspace};
    command.argv.insert(command.argv.end(), args.begin(), args.end());
    // A masked file is a device to git, which it can neither hash nor add: the operations over
    // every file leave the masked ones out. A checkout or stash that would change one still
    // sees it as changed, and git refuses with its own message.
    if (looks_at_every_file(args)) {
        std::vector<std::string> excluded;
        for (const auto& file : view.masked_files) {
            if (!view.top.empty() && qorva_sandbox::path_at_or_below(file, view.top))
                excluded.push_back(":(exclude,literal)" + file.string());
        }
        if (!excluded.empty()) {
            command.argv.insert(command.argv.end(), {"--", ":/"});
            command.argv.insert(command.argv.end(), excluded.begin(), excluded.end());
        }
    }
    auto output = backend->execute(view.policy, std::move(command), bounds);
    if (!output) return run_failure(output.error(), cancel);
    // What the run left in the tree that the user must know of, after git's own answer.
    const auto with_notes = [&output](ToolOutput result) {
        for (const auto& note : output->notes) result.output += (result.output.empty() || result.output.ends_with('\n') ? "" : "\n") + note + "\n";
        result.chars_left_out = output->chars_past_capture;
        return result;
    };
    if (output->exit_code != 0) {
        const auto err = qorva_base::name_as_text(output->stderr_bytes);
        std::string text =
            "git exited " + std::to_string(output->exit_code) + ": " + std::string(qorva_base::trim(err));
        return with_notes(names_nothing(err) ? ToolOutput::input_error(std::move(text))
                                             : ToolOutput::error(std::move(text)));
    }
    if (is_status(args)) return with_notes(ToolOutput::success(status_lines(output->stdout_bytes)));
    if (!output->stdout_bytes.empty()) {
        return with_notes(ToolOutput::success(qorva_base::name_as_text(output->stdout_bytes)));
    }
    return with_notes(ToolOutput::success(qorva_base::name_as_text(output->stderr_bytes)));
}

GitTool::GitTool() : GitTool(GitSources{}) {}

GitTool::GitTool(GitSources sources) : CatalogTool(ToolKind::Git), m_sources(std::move(sources)) {
    // The session starts with the tool: what the workspace's own ".git" leads to is taken now.
    if (!m_sources.workspace) {
        std::error_code error;
        const auto workspace = std::filesystem::canonical(std::filesystem::current_path(error), error);
        if (!error) (void)outside_git_folders_at_start(workspace);
    }
}

nlohmann::json GitTool::input_schema() const {
    return {
        {"type", "object"},
        {"properties",
         {
             {"op", {{"type", "string"}}},
             {"path", {{"type", "string"}}},
             {"staged", {{"type", "boolean"}}},
             {"limit", {{"type", "integer"}}},
             {"line", {{"type", "integer"}}},
             {"paths", {{"type", "array"}, {"items", {{"type", "string"}}}}},
             {"message", {{"type", "string"}}},
             {"name", {{"type", "string"}}},
             {"create", {{"type", "boolean"}}},
             {"cwd", {{"type", "string"}}},
         }},
        {"required", nlohmann::json::array({"op"})},
    };
}

std::string GitTool::tool_call_summary(const nlohmann::json& input) const {
    const auto* op = support::string_member(input, "op");
    return "Git::" + (op ? *op : std::string("(missing op)"));
}

ToolOutput GitTool::execute(nlohmann::json input) const {
    return run(input, qorva_runtime::CancelToken::never());
}

ToolOutput GitTool::execute_with_context(nlohmann::json input, const ToolContext& context) const {
    const auto* cwd = support::string_member(input, "cwd");
    const std::string directory = cwd ? *cwd : std::string(".");
    if (auto exists = support::fs_of(context).exists(directory); !exists) {
        return ToolOutput::error("Git refused: cwd " + qorva_base::debug_quote(directory) +
                                 " rejected by sandbox: " + exists.error().display());
    }
    return run(input, context.cancel);
}

ToolOutput GitTool::run(const nlohmann::json& input,
                        const qorva_runtime::CancelToken& cancel) const {
    auto args = git_arguments(input);
    if (!args) {
        return ToolOutput::error(std::move(args.error()));
    }
    if (m_sources.guard && m_sources.guard->refuses_file_changes() &&
        !catalog_read_only(ToolKind::Git, input).value_or(false)) {
        return ToolOutput::error(read_only_refusal_line());
    }
    const auto* cwd = support::string_member(input, "cwd");
    return run_git(cwd ? *cwd : std::string("."), *args, cancel, m_sources);
}

} // namespace qorva_tools::git
