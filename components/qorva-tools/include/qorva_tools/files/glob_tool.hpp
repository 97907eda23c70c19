#pragma once
// `Glob`: the model finds files by name pattern, newest first.
//
//     qorva_tools::glob::GlobTool glob(guard);
//     glob.execute({{"pattern", "**/*.log"}, {"path", "logs"}});
//     // {"b.log\nsub/a.log", false}: paths below the base, newest first, at most 100
//
// The matcher (`GlobWalk`) follows the usual glob syntax, component by component: `?` one
// character, `*` any run of characters within a name, `[…]` and `[!…]` classes with ranges, and
// `**` as a whole component for any number of directory levels. Matching is case-sensitive and
// wildcards match a leading dot. The walk is depth-first with each directory's entries in
// ascending byte order of their names; ignore files are not consulted. The tool keeps the first
// 100 regular files the walk meets and sorts them by modification time, newest first (stable).
//
// The base directory (or, for a pattern that begins with "/", its literal leading directories)
// passes the path guard first, and matches that the guard's rules deny are left out.

#include <qorva_tools/framework/catalog_tool.hpp>
#include <qorva_tools/framework/path_guard.hpp>
#include <qorva_runtime/cancel.hpp>

#include <nlohmann/json_fwd.hpp>
#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qorva_tools::glob {

/// The largest number of files one call lists.
inline constexpr std::size_t max_results = 100;

/// A pattern that does not compile: "Pattern syntax error near position {pos}: {reason}", the
/// position counted in characters from the pattern's start.
class GlobPatternError {
public:
    GlobPatternError(std::size_t position, std::string_view reason)
        : m_position(position), m_reason(reason) {}

    [[nodiscard]] std::size_t position() const { return m_position; }
    /// "recursive wildcards must form a single path component", "wildcards are either regular
    /// `*` or recursive `**`" or "invalid range pattern".
    [[nodiscard]] std::string_view reason() const { return m_reason; }
    [[nodiscard]] std::string display() const;

    friend bool operator==(const GlobPatternError&, const GlobPatternError&) = default;

private:
    std::size_t m_position;
    std::string_view m_reason;
};

/// One compiled pattern (a whole pattern, or one component of it).
class GlobPattern {
public:
    [[nodiscard]] static std::expected<GlobPattern, GlobPatternError>
    compile(std::string_view text);

    // Out of line: the tokens are complete only there.
    GlobPattern();
    ~GlobPattern();
    GlobPattern(const GlobPattern&);
    GlobPattern(GlobPattern&&) noexcept;
    GlobPattern& operator=(const GlobPattern&);
    GlobPattern& operator=(GlobPattern&&) noexcept;

    /// Whether `name` (UTF-8) matches as a whole.
    [[nodiscard]] bool matches(std::string_view name) const;
    /// True when the pattern holds a `**`.
    [[nodiscard]] bool is_recursive() const { return m_recursive; }
    /// The text when the pattern has no wildcard at all.
    [[nodiscard]] std::optional<std::string> literal() const;
    /// True when the first token is the character ".".
    [[nodiscard]] bool starts_with_dot() const;

    struct Token;

private:
    std::vector<Token> m_tokens;
    bool m_recursive = false;
};

/// What the walk knows of a matched path without asking the file system again, or a directory
/// it could not list.
struct GlobEntry {
    std::string path;
    /// Empty for a match. For a directory the walk could not list (a name too long for the
    /// system, a folder the user may not read), the system's reason; `path` is that directory.
    std::string unreadable = {};
    /// For a directory link the walk does not enter because it leads outside the folder searched
    /// (`walk_glob`'s `within`), the link's own text ("/" for a link to the root); `path` is the
    /// link.
    std::string not_followed = {};
};

/// Walks the matches of `pattern` in the order described above, handing each to `visit`, which
/// returns false to stop. A relative pattern is matched from the current directory and its
/// matches come without a leading "./". Unreadable directories are skipped (and handed to
/// `visit` with their reason in `unreadable`, for the caller to name), and so is a
/// directory link whose target the walk already listed for the same pattern component (a link
/// back up the tree). Names that are not valid UTF-8 are matched with U+FFFD for their bad
/// bytes. The walk ends early, with what it found so far, once `cancel` is cancelled. With
/// `within` (a folder), a directory link whose target lies outside it is not entered but handed
/// to `visit` once with its text in `not_followed`: a link to "/" would walk the whole host. Fails
/// only when the pattern does not compile.
[[nodiscard]] std::expected<void, GlobPatternError>
walk_glob(std::string_view pattern, const std::function<bool(const GlobEntry& entry)>& visit,
          const qorva_runtime::CancelToken& cancel = qorva_runtime::CancelToken::never(),
          const std::optional<std::filesystem::path>& within = std::nullopt);

class GlobTool final : public CatalogTool {
public:
    /// A null `guard` means the default guard.
    explicit GlobTool(std::shared_ptr<const PathGuard> guard = nullptr);

    [[nodiscard]] nlohmann::json input_schema() const override;
    [[nodiscard]] ToolOutput execute(nlohmann::json input) const override;
    /// Asks `context.fs` whether the base exists first; a failure refuses the call with "Glob
    /// refused: path {quoted} rejected by sandbox: {error}".
    [[nodiscard]] ToolOutput execute_with_context(nlohmann::json input,
                                                  const ToolContext& context) const override;
    /// "Search for {pattern}", or "Search for *".
    [[nodiscard]] std::string tool_call_summary(const nlohmann::json& input) const override;

private:
    /// The search; a cancelled `cancel` ends the walk and the call with "Glob cancelled".
    [[nodiscard]] ToolOutput run(const nlohmann::json& input,
                                 const qorva_runtime::CancelToken& cancel) const;

    std::shared_ptr<const PathGuard> m_guard;
};

} // namespace qorva_tools::glob
