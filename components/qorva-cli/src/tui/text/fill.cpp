/*
 * Pads text to a number of code points, and wraps and draws styled lines. The wrapping trims white
 * space from the start of each row and leaves the line breaking to wrap_styled_lines; the drawing
 * takes rows that are already laid out.
 */
#include <qorva_cli/tui/text/fill.hpp>

#include <qorva_cli/tui/text/wrap.hpp>

#include <qorva_base/text.hpp>
#include <qorva_base/utf8.hpp>

namespace qorva_cli::tui {

// Counts code points, not bytes or screen columns; longer text comes back whole, never cut.
std::string pad_chars(std::string_view text, std::size_t chars) {
    std::string out(text);
    const std::size_t have = qorva_base::code_point_count(text);
    if (have < chars) out.append(chars - have, ' ');
    return out;
}

std::string pad_chars_left(std::string_view text, std::size_t chars) {
    const std::size_t have = qorva_base::code_point_count(text);
    std::string out;
    if (have < chars) out.append(chars - have, ' ');
    out += text;
    return out;
}

namespace {

/// Drops the white space at the start of the line, span by span.
void trim_line_start(qorva_term::Line& line) {
    std::size_t i = 0;
    for (; i < line.spans.size(); ++i) {
        auto& text = line.spans[i].text;
        const std::string_view rest = qorva_base::trim_start(text);
        if (!rest.empty()) {
            text = std::string(rest);
            break;
        }
    }
    // Spans before i held only white space. In a blank line i reaches the span count, so the line
    // stays but without spans.
    line.spans.erase(line.spans.begin(), line.spans.begin() + static_cast<std::ptrdiff_t>(std::min(i, line.spans.size())));
}

} // namespace

std::vector<qorva_term::Line> wrap_trimmed(const std::vector<qorva_term::Line>& lines, std::uint16_t width) {
    std::vector<qorva_term::Line> out;
    for (qorva_term::Line line : lines) {
        // Trimmed before wrapping, so that an indent takes no width from the first row.
        trim_line_start(line);
        auto rows = wrap_styled_lines({std::move(line)}, width);
        for (std::size_t r = 0; r < rows.size(); ++r) {
            // A break can leave a space at the head of the next row: "abcd ef" at width 4 wraps to
            // "abcd" and " ef".
            if (r > 0) trim_line_start(rows[r]);
            out.push_back(std::move(rows[r]));
        }
    }
    return out;
}

void draw_lines(qorva_term::Buffer& buf, qorva_term::Rect area, std::vector<qorva_term::Line> rows,
                qorva_term::Style base) {
    qorva_term::draw_paragraph(buf, area, qorva_term::Paragraph{std::move(rows), false, 0, base});
}

} // namespace qorva_cli::tui
