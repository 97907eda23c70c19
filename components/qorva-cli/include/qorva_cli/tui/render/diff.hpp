#pragma once
// A file change as styled lines: one per line of a line-level diff of the old and new text, a
// two-character gutter ("  ", "+ ", "- "), the text coloured by the syntax highlighter of the
// file's extension, and a background that sets added and removed lines apart.
//
//     auto lines = qorva_cli::tui::render_diff(DiffRequest{"src/a.rs", old_text, new_text}, theme);
//
// Up to 4000 lines a side the diff is a longest-common-subsequence walk (removals before
// additions on a tie); beyond that lines are paired by position. Highlighted lines are kept in
// one process-wide cache of 64 requests (first in, first out), keyed by the path and both texts.

#include <qorva_cli/tui/render/theme.hpp>

#include <qorva_term/widgets/widgets.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace qorva_cli::tui {

struct DiffRequest {
    std::string path;
    std::string old_text;
    std::string new_text;
};

enum class DiffKind : std::uint8_t { Context = 0, Added = 1, Removed = 2 };

struct DiffLine {
    std::string text;
    DiffKind kind = DiffKind::Context;
    friend bool operator==(const DiffLine&, const DiffLine&) = default;
};

/// A run of one line's text and the foreground the highlighter gave it.
struct HighlightedPiece {
    std::string text;
    std::uint8_t r = 0, g = 0, b = 0;
    friend bool operator==(const HighlightedPiece&, const HighlightedPiece&) = default;
};

/// Colours the diff's lines, fed in diff order with one state across them.
class SyntaxHighlighter {
public:
    virtual ~SyntaxHighlighter() = default;
    /// One list of pieces per line; `extension` is empty for plain text.
    [[nodiscard]] virtual std::vector<std::vector<HighlightedPiece>>
    highlight(std::string_view extension, const std::vector<DiffLine>& lines) const = 0;
};

/// The highlighter in use: the syntax highlighter module of the program's module folder
/// (`qorva_config::ProgramFile::HighlighterModule`) when it can be opened, else plain text in the
/// scheme's foreground. Loaded once, on first use.
[[nodiscard]] const SyntaxHighlighter& default_highlighter();

/// What looking for the highlighter module found.
struct HighlighterModule {
    /// The first module of the candidates that opened with its entry point; null when none.
    std::shared_ptr<const SyntaxHighlighter> highlighter;
    /// One line for each module passed over because someone else may have put or changed it
    /// ("diffs: not loading /opt/q/lib/quorvel-core/libqorva-source-highlight.so: … writable by
    /// group or others"); it is not opened.
    std::vector<std::string> passed_over;
    /// Why the last candidate did not serve (one that is not there among them:
    /// "…/libqorva-source-highlight.so is not there: copy it from …"); empty when none did not.
    std::string why;
};

/// Tries `candidates` in order.
[[nodiscard]] HighlighterModule find_highlighter_module(const std::vector<std::filesystem::path>& candidates);

/// One line for each of `earlier` (the places earlier versions looked for the highlighter) that
/// holds a file, naming `module`, where this version opens it ("diffs: the highlighter at
/// /opt/q/lib/libqorva-source-highlight.so is where earlier versions looked; this one opens
/// /opt/q/lib/quorvel-core/libqorva-source-highlight.so: move it there"). Opens nothing.
[[nodiscard]] std::vector<std::string> earlier_highlighter_copies(const std::vector<std::filesystem::path>& earlier,
                                                                  const std::filesystem::path& module);

/// The lines of the look `default_highlighter` made for the UI to show once (the `passed_over`
/// lines, and `earlier_highlighter_copies` when no module served): the first call after the
/// look gives them, later calls nothing. Thread-safe.
[[nodiscard]] std::vector<std::string> take_highlighter_notices();

/// The line diff of two texts (lines split as `collect_lines`).
[[nodiscard]] std::vector<DiffLine> diff_lines(std::string_view old_text, std::string_view new_text);
/// The text after the last "." of the path's file name; empty for "..", no dot, or a leading
/// dot only.
[[nodiscard]] std::string path_extension(std::string_view path);
/// 18 % of an RGB colour over 13,13,13; other colours unchanged.
[[nodiscard]] Colour tint(Colour colour);

[[nodiscard]] std::vector<qorva_term::Line> render_diff(const DiffRequest& request, const Theme& theme);
/// The same with a given highlighter (tests); the cache is shared.
[[nodiscard]] std::vector<qorva_term::Line> render_diff(const DiffRequest& request, const Theme& theme,
                                                        const SyntaxHighlighter& highlighter);

/// How many requests the highlighter has run for (cache misses), for tests and benches.
[[nodiscard]] std::uint64_t diff_highlight_count();

} // namespace qorva_cli::tui
