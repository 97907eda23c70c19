#pragma once
// `Git`: the model reads and changes a git repository through twelve fixed operations.
//
//     qorva_tools::git::GitTool git;
//     git.execute({{"op", "log"}, {"limit", 5}, {"cwd", "/srv/repo"}});
//     // {"<hash>\t<author>\t<subject>\n…", false}
//     git.execute({{"op", "status"}, {"cwd", "/tmp"}});
//     // {"git exited 128: fatal: not a git repository …", true}
//
// Each operation is one fixed `git` command line (`git_arguments`) run in `cwd`, which must lie
// in the workspace (this program's current directory), with no standard input. Git runs inside
// the sandbox, through the runner Bash uses and with the view Bash gets: the workspace writable,
// this program's secrets masked, its control files, every repository's and submodule's
// configuration, hooks and "commondir" read-only; a git folder of the repository that lies
// outside the workspace (a linked worktree's, or a submodule's in its parent's ".git/modules")
// is bound writable as the workspace's own ".git" is. The host's sockets are out of reach, so a
// signing agent is too: a signed commit fails with git's message. Without a sandbox it runs only where Bash would (QUORVEL_ALLOW_NO_SANDBOX). Nothing the
// repository configures runs with it either: no hook (core.hooksPath is /dev/null), no
// fsmonitor, no pager, no submodule recursion, and every setting of the repository's own
// configuration files that names a program (filters, merge drivers, editors, ssh, askpass,
// credential helpers, signing programs and key commands) is overridden; diff and blame take no
// external diff program or text converter. The user's own identity and signing settings apply.
// Six operations only read (status, diff, log, blame, branch_list, branch_current) and answer
// read-only; the six others change the repository. Exit 0 gives git's standard output (or,
// when that is empty, its standard error) untrimmed; any other exit gives "git exited {code}: "
// and the trimmed standard error. Cancelling the context's token kills git's whole process tree.

#include <qorva_tools/framework/catalog_tool.hpp>
#include <qorva_tools/framework/path_guard.hpp>

#include <nlohmann/json_fwd.hpp>
#include <nlohmann/json.hpp>

#include <qorva_sandbox/env.hpp>
#include <qorva_sandbox/sandbox.hpp>

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace qorva_runtime {
class CancelToken;
} // namespace qorva_runtime

namespace qorva_tools::git {

/// The argument list (after the program name) of the operation in `input`, or the tool's refusal
/// text when `op` is missing, unknown or its required inputs are not there.
[[nodiscard]] std::expected<std::vector<std::string>, std::string>
git_arguments(const nlohmann::json& input);

/// Where a call gets what it reads at call time. The defaults are the program's own.
struct GitSources {
    /// Chooses the backend, once per call that passes the checks.
    std::function<std::shared_ptr<const qorva_sandbox::SandboxBackend>()> select_backend;
    /// The parent environment that git's is scrubbed from.
    std::function<qorva_sandbox::EnvPairs()> parent_env;
    /// The workspace that every `cwd` must lie in (a relative `cwd` counts from it).
    std::function<std::filesystem::path()> workspace;
    /// The session's write guard: when it refuses file changes (`[default] read_only`), the six
    /// operations that change the repository answer `read_only_refusal_line()` unrun.
    std::shared_ptr<const PathGuard> guard;
};

/// Runs `git` with `args` in `cwd` (inside the workspace of `sources`) and turns its end into
/// the tool's output.
[[nodiscard]] ToolOutput run_git(const std::string& cwd, const std::vector<std::string>& args,
                                 const qorva_runtime::CancelToken& cancel,
                                 const GitSources& sources = {});

class GitTool final : public CatalogTool {
public:
    GitTool();
    explicit GitTool(GitSources sources);

    [[nodiscard]] nlohmann::json input_schema() const override;
    /// Runs without a cancellation token.
    [[nodiscard]] ToolOutput execute(nlohmann::json input) const override;
    /// Asks `context.fs` whether `cwd` exists first ("Git refused: cwd {quoted} rejected by
    /// sandbox: {error}" on failure), then whether it lies in the workspace ("… rejected by
    /// sandbox: outside the workspace {quoted} (workspace rule)"); git is killed when
    /// `context.cancel` is cancelled.
    [[nodiscard]] ToolOutput execute_with_context(nlohmann::json input,
                                                  const ToolContext& context) const override;
    /// "Git::{op}", or "Git::(missing op)".
    [[nodiscard]] std::string tool_call_summary(const nlohmann::json& input) const override;

private:
    [[nodiscard]] ToolOutput run(const nlohmann::json& input,
                                 const qorva_runtime::CancelToken& cancel) const;

    GitSources m_sources;
};

} // namespace qorva_tools::git
