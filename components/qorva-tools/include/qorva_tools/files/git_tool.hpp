#pragma once
// `Git`: the model reads and changes a git repository through twelve fixed operations.
//
//     qorva_tools::git::GitTool git;
//     git.execute({{"op", "log"}, {"limit", 5}, {"cwd", "/srv/repo"}});
//     // {"<hash>\t<author>\t<subject>\n…", false}
//     git.execute({{"op", "status"}, {"cwd", "/tmp"}});
//     // {"git exited 128: fatal: not a git repository …", true}
//
// Each operation is one fixed `git` command line (`git_arguments`) run in `cwd` with no standard
// input. Git runs on the host, so nothing the repository configures runs with it: no hook
// (core.hooksPath is /dev/null), no fsmonitor, no pager, and every setting of the repository's
// own configuration files that names a program (filters, merge drivers, editors, ssh, askpass,
// credential helpers, signing programs) is overridden; diff and blame take no external diff
// program or text converter. Six operations only read (status, diff, log, blame, branch_list, branch_current) and
// answer read-only; the six others change the repository. Exit 0 gives git's standard output
// (or, when that is empty, its standard error) untrimmed; any other exit gives "git exited
// {code}: " and the trimmed standard error. Cancelling the context's token kills git's whole
// process group.

#include <qorva_tools/framework/catalog_tool.hpp>

#include <nlohmann/json_fwd.hpp>
#include <nlohmann/json.hpp>

#include <expected>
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

/// Runs `git` with `args` in `cwd` and turns its end into the tool's output.
[[nodiscard]] ToolOutput run_git(const std::string& cwd, const std::vector<std::string>& args,
                                 const qorva_runtime::CancelToken& cancel);

class GitTool final : public CatalogTool {
public:
    GitTool();

    [[nodiscard]] nlohmann::json input_schema() const override;
    /// Runs without a cancellation token.
    [[nodiscard]] ToolOutput execute(nlohmann::json input) const override;
    /// Asks `context.fs` whether `cwd` exists first ("Git refused: cwd {quoted} rejected by
    /// sandbox: {error}" on failure); git is killed when `context.cancel` is cancelled.
    [[nodiscard]] ToolOutput execute_with_context(nlohmann::json input,
                                                  const ToolContext& context) const override;
    /// "Git::{op}", or "Git::(missing op)".
    [[nodiscard]] std::string tool_call_summary(const nlohmann::json& input) const override;

private:
    [[nodiscard]] ToolOutput run(const nlohmann::json& input,
                                 const qorva_runtime::CancelToken& cancel) const;
};

} // namespace qorva_tools::git
