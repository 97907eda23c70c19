/*
 * Turns plain text into styled terminal rows; text_lines drains the iterator that next_text_line
 * advances, and tool_view_added_lines puts a success-coloured plus sign before each line.
 */
#include <qorva_cli/tui/views/lines.hpp>

#include <qorva_base/text.hpp>

#include <limits>

namespace qorva_cli::tui {

using qorva_term::Line;
using qorva_term::Span;
using qorva_term::Style;

// Once done is set, or the limit or the text is used up, it returns nothing. A closing line feed
// makes no extra row: "a\n" gives one row, "a\n\nb" gives three, the middle one empty.
std::optional<Line> next_text_line(TextLineIter& it) {
    if (it.done || it.remaining == 0 || it.rest.empty()) {
        it.done = true;
        return std::nullopt;
    }
    const auto nl = it.rest.find('\n');
    std::string_view line = nl == std::string_view::npos ? it.rest : it.rest.substr(0, nl);
    it.rest = nl == std::string_view::npos ? std::string_view() : it.rest.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    --it.remaining;
    return Line{{Span{std::string(line), it.style}}};
}

std::vector<Line> text_lines(std::string_view text, std::size_t limit, Style style) {
    std::vector<Line> out;
    TextLineIter it(text, limit, style);
    while (auto line = next_text_line(it)) out.push_back(std::move(*line));
    return out;
}

std::vector<Line> tool_view_lines(std::string_view text, const Theme& theme) {
    return text_lines(text, std::numeric_limits<std::size_t>::max(), Style{}.fg(theme.text_muted));
}

std::vector<Line> tool_view_added_lines(std::string_view text, const Theme& theme) {
    std::vector<Line> out;
    for (auto line : qorva_base::lines(text))
        out.push_back(Line{{Span{"+ ", Style{}.fg(theme.success)}, Span{std::string(line), Style{}.fg(theme.text)}}});
    return out;
}

} // namespace qorva_cli::tui
