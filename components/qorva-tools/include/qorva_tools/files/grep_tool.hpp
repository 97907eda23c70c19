#pragma once
// `Grep`: the model searches file contents with a regular expression, through ripgrep.
//
//     qorva_tools::grep::GrepTool grep(guard);
//     grep.execute({{"pattern", "fn\\s+main"}, {"path", "src"}, {"glob", "*.rs"}});
//     // {"src/main.rs:3:fn main() {", false}: ripgrep's match lines, at most 250
//
// The child is `rg` with line numbers, the optional glob filter and case switch, the pattern as
// its explicit pattern argument and the path after "--" (neither is ever read as an option);
// ripgrep's own defaults for ignore files, hidden and binary files apply. When `rg` cannot be
// started, `grep -r -n` takes the same inputs (without the glob filter). Exit code 1 with no
// output is "No matches found"; any other code but 0 is "rg error: " and ripgrep's standard error.
//
// The search path passes the path guard first, and match lines of files that the guard's rules
// deny are left out. Cancelling the context's token (the executor does at its time limit) kills
// the child's whole process group. Output is read as it comes and only the kept lines are held.

#include <chrono>
#include <cstddef>
#include <memory>
#include <nlohmann/json.hpp>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <qorva_tools/framework/catalog_tool.hpp>
#include <qorva_tools/framework/path_guard.hpp>
#include <string>
#include <vector>

namespace qorva_runtime {
class CancelToken;
} // namespace qorva_runtime

namespace qorva_tools::grep {

/// The most match lines one call returns.
inline constexpr std::size_t max_output_lines = 250;

/// The programs the tool starts (looked up in PATH unless they hold a "/").
struct GrepPrograms {
    std::string search = "rg";
    std::string fallback = "grep";
    /// How long a search may run before it is stopped and answers with what it found: a few
    /// seconds under the call's 30 s limit, since `rg` has no bound on one file's read (a file
    /// that never ends on a FUSE mount).
    std::chrono::milliseconds deadline = std::chrono::seconds(25);
};

/// The line after the matches of a search stopped at its deadline.
[[nodiscard]] std::string stopped_search_line(std::chrono::milliseconds deadline);

/// The arguments of the `rg` child, in order.
[[nodiscard]] std::vector<std::string> search_arguments(const std::string& pattern,
                                                        const std::string& path,
                                                        const std::optional<std::string>& glob,
                                                        bool case_insensitive);
/// The arguments of the fallback child, in order.
[[nodiscard]] std::vector<std::string>
fallback_arguments(const std::string& pattern, const std::string& path, bool case_insensitive);

class GrepTool final : public CatalogTool {
public:
    /// A null `guard` means the default guard.
    explicit GrepTool(std::shared_ptr<const PathGuard> guard = nullptr, GrepPrograms programs = {});

    [[nodiscard]] nlohmann::json input_schema() const override;
    /// Runs without a cancellation token: the child runs to its end.
    [[nodiscard]] ToolOutput execute(nlohmann::json input) const override;
    /// Asks `context.fs` whether the path exists first ("Grep refused: path {quoted} rejected by
    /// sandbox: {error}" on failure); the child is killed when `context.cancel` is cancelled.
    [[nodiscard]] ToolOutput execute_with_context(nlohmann::json input,
                                                  const ToolContext& context) const override;
    /// "Grep '{pattern}' in {path}".
    [[nodiscard]] std::string tool_call_summary(const nlohmann::json& input) const override;

private:
    [[nodiscard]] ToolOutput run(const nlohmann::json& input,
                                 const qorva_runtime::CancelToken& cancel) const;

    std::shared_ptr<const PathGuard> m_guard;
    GrepPrograms m_programs;
};

} // namespace qorva_tools::grep
