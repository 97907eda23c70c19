#pragma once
// Styled lines of a text, one per line (split at "\n", a "\r" before it dropped, no empty last
// line after a final "\n"), as the result views and previews draw them.
//
//     TextLineIter it(text, 20, Style{}.fg(theme.text_muted));
//     while (auto line = next_text_line(it)) out.push_back(std::move(*line));

#include <qorva_cli/tui/render/theme.hpp>

#include <qorva_term/widgets/widgets.hpp>

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

namespace qorva_cli::tui {

/// An iterator over the first `limit` lines of a text, each one span in `style`.
struct TextLineIter {
    TextLineIter(std::string_view text, std::size_t limit, qorva_term::Style style)
        : rest(text), remaining(limit), style(style) {}
    std::string_view rest;
    std::size_t remaining;
    qorva_term::Style style;
    bool done = false;
};

/// The next line, or nothing when the limit or the text is used up.
[[nodiscard]] std::optional<qorva_term::Line> next_text_line(TextLineIter& it);
/// Every line, one span in `text_muted`.
[[nodiscard]] std::vector<qorva_term::Line> tool_view_lines(std::string_view text, const Theme& theme);
/// Every line as "+ " in `success` and the line in `text`.
[[nodiscard]] std::vector<qorva_term::Line> tool_view_added_lines(std::string_view text, const Theme& theme);
/// The first `limit` lines in `style`.
[[nodiscard]] std::vector<qorva_term::Line> text_lines(std::string_view text, std::size_t limit, qorva_term::Style style);

} // namespace qorva_cli::tui
