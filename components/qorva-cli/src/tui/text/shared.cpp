/*
 * Small text helpers for the other text code: clipping with an ellipsis, tab expansion, indenting,
 * and counts of lines and distinct texts. Clipping counts code points, while tab expansion follows
 * screen columns by grapheme cluster.
 */
#include <qorva_cli/tui/text/shared.hpp>

#include <qorva_base/text.hpp>
#include <qorva_base/utf8.hpp>
#include <qorva_term/text/width.hpp>

#include <algorithm>
#include <set>

namespace qorva_cli::tui {

std::string clip_chars(std::string_view text, std::size_t limit) {
    // Needed because limit - 1 below would wrap around at zero.
    if (limit == 0) return {};
    if (qorva_base::code_point_count(text) <= limit) return std::string(text);
    // The ellipsis counts towards the limit: "abcdef" at 4 gives "abc…".
    return std::string(qorva_base::truncate_to_code_points(text, limit - 1)) + "\u2026";
}

// column is where the text starts on its row, so that the stops line up with what stands before
// it.
std::string expand_tabs(std::string_view text, std::size_t column) {
    if (text.find('\t') == std::string_view::npos) return std::string(text);
    std::string out;
    out.reserve(text.size() + kTabStop);
    std::size_t at = 0;
    for (const auto& extent : qorva_term::grapheme_extents(text)) {
        const std::string_view cluster = text.substr(at, extent.length);
        at += extent.length;
        if (cluster == "\t") {
            // Always at least one space: with a stop of 4, column 5 takes 3 spaces and column 8
            // takes 4.
            const std::size_t spaces = kTabStop - column % kTabStop;
            out.append(spaces, ' ');
            column += spaces;
            continue;
        }
        out += cluster;
        // A line feed starts a new row.
        column = cluster == "\n" ? 0 : column + extent.width;
    }
    return out;
}

std::string first_line_clipped(std::string_view text, std::size_t limit) {
    const std::string_view line = qorva_base::trim(text.substr(0, std::min(text.find('\n'), text.size())));
    return clip_chars(line, limit);
}

qorva_term::Line indent_line(qorva_term::Line line) {
    line.spans.insert(line.spans.begin(), qorva_term::Span{"  ", {}});
    return line;
}

bool is_shell_tool(std::string_view tool_name) { return tool_name == "Bash" || tool_name == "PowerShell"; }

std::uint16_t composer_line_count(std::string_view text) {
    std::size_t pieces = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
    // A final line feed opens no counted line, so "a\n" is 1; empty text drops to 0 and is raised
    // to 1 by the clamp.
    if (text.empty() || text.back() == '\n') --pieces;
    return static_cast<std::uint16_t>(std::clamp<std::size_t>(pieces, 1, 65535));
}

std::size_t count_distinct_texts(const std::vector<std::vector<std::string>>& lists) {
    // The views point into lists, which outlives the set, so no string is copied.
    std::set<std::string_view> seen;
    for (const auto& list : lists)
        for (const auto& text : list) seen.insert(text);
    return seen.size();
}

} // namespace qorva_cli::tui
