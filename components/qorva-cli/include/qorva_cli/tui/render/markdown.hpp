#pragma once
// Markdown (CommonMark with tables and strike-through) as styled terminal lines, for answers,
// plans and sub-agent transcripts.
//
//     auto md = qorva_cli::tui::render_markdown(text, 80, theme);   // 65535: no width limit
//     for (const auto& line : md.lines) ...;  md.links                 // link targets, in order
//
// Every source line of a paragraph stays its own output line (the caller wraps); headings get
// an empty line before them, loose list items one after them. Code blocks carry a gutter mark
// and are filled to the width on their background. Tables are a grid when they fit the width,
// else one bullet per row. Link text is a terminal hyperlink when its target is printable ASCII
// and not a mailto: address; the target also follows the text in parentheses.
//
// Results are kept in a per-thread cache of 4096 entries (first in, first out). A lookup hashes
// only the text's length, head and tail with the width and the palette, then compares the stored
// text, so a changed text is never answered from the cache. `render_markdown_shared` hands out
// the cached result itself: a redraw that takes it costs a comparison of the text, not a copy.

#include <qorva_cli/tui/render/theme.hpp>

#include <qorva_term/widgets/widgets.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace qorva_cli::tui {

struct RenderedMarkdown {
    std::vector<qorva_term::Line> lines;
    std::vector<std::string> links;
    friend bool operator==(const RenderedMarkdown&, const RenderedMarkdown&) = default;
};

inline constexpr std::uint16_t kNoWidthLimit = 65535;

[[nodiscard]] RenderedMarkdown render_markdown(std::string_view text, std::uint16_t width, const Theme& theme);
/// The same rendering without a copy: the result is shared with the cache and never changes.
[[nodiscard]] std::shared_ptr<const RenderedMarkdown> render_markdown_shared(std::string_view text, std::uint16_t width,
                                                                             const Theme& theme);

/// The text with the fences of every fenced block that holds fence lines as long as its own
/// lengthened by one past the longest inner run (the text itself when nothing needs it).
[[nodiscard]] std::string repair_nested_fences(std::string_view text);

/// How many renderings parsed the text on this thread (cache misses), for tests and benches.
[[nodiscard]] std::uint64_t markdown_parse_count();

} // namespace qorva_cli::tui
