#pragma once
// `RepoMap`: a compact text index of the project the tool is bound to: every file with its
// language, line count and size, and the declarations and imports of Rust, TypeScript and
// JavaScript sources, optionally narrowed to the lines that contain a search text.
//
//     qorva_tools::repomap::RepoMapTool tool("/src/app", guard);
//     tool.execute({{"query", "parse"}});     // the index's lines that contain "parse", any case
//     tool.execute({{"file_limit", 0}});      // "repo: /src/app\n... (truncated; …)"
//
// Each call builds the index afresh (nothing is cached). The limits act only through a line
// budget of file_limit × (symbol_limit + 1) + 1 lines (5101 by default, saturating instead of
// overflowing); a longer text is cut there and ends with the truncation note.
//
// Files that the path guard denies to the file tools (credential files such as `.netrc`,
// `.npmrc` or `.kube/config`) are listed, but without the `first:` line that would show their
// content. The build watches the call's cancellation between files, so a call abandoned at its
// deadline does not keep walking the tree.

#include <qorva_repomap/build.hpp>
#include <qorva_tools/framework/catalog_tool.hpp>
#include <qorva_tools/framework/path_guard.hpp>

#include <nlohmann/json_fwd.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace qorva_tools::repomap {

inline constexpr std::string_view truncation_note =
    "... (truncated; raise file_limit/symbol_limit to see more)";

/// file_limit × (symbol_limit + 1) + 1, the largest 64-bit value where that overflows.
[[nodiscard]] std::uint64_t line_budget(std::uint64_t file_limit, std::uint64_t symbol_limit);

/// The lines of `text` whose Unicode-lower-cased form contains the lower-cased `query`, joined by
/// line feeds (none after the last); the empty text when none does.
[[nodiscard]] std::string filter_lines(std::string_view text, std::string_view query);

/// `text` when it has at most `budget` lines (a final line feed ends the last line), else its
/// first `budget` lines, a line feed and the truncation note.
[[nodiscard]] std::string cut_to_budget(std::string text, std::uint64_t budget);

class RepoMapTool final : public CatalogTool {
public:
    /// `guard` null: the default rules. `options` are the build's (tests name another ripgrep).
    RepoMapTool(std::filesystem::path root, std::shared_ptr<const PathGuard> guard,
                qorva_repomap::RepoMapOptions options = {});

    [[nodiscard]] nlohmann::json input_schema() const override;
    [[nodiscard]] ToolOutput execute(nlohmann::json input) const override;
    /// Asks the context's file system about the root first ("RepoMap refused: root <root>
    /// rejected by sandbox: <error>"), then runs as `execute` under the call's cancellation.
    [[nodiscard]] ToolOutput execute_with_context(nlohmann::json input,
                                                  const ToolContext& context) const override;

private:
    [[nodiscard]] ToolOutput run(const nlohmann::json& input,
                                 const qorva_runtime::CancelToken& cancel) const;

    std::filesystem::path m_root;
    std::shared_ptr<const PathGuard> m_guard;
    qorva_repomap::RepoMapOptions m_options;
};

} // namespace qorva_tools::repomap
