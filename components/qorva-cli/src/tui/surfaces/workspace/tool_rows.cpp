/*
 * Turns a tool card into transcript rows, with one row shape for a running call, one for a
 * finished call and one for a cancelled call. Each of them shows the tool name followed by a
 * one-line preview of its input in brackets, which tool_input_preview makes. The caller picks the
 * function that fits the card's status; for a finished call it adds the header first and the
 * result rows after it.
 */
#include <qorva_cli/tui/surfaces/workspace/tool_rows.hpp>

#include <qorva_cli/tui/render/thinking.hpp>
#include <qorva_cli/tui/views/result_views.hpp>

#include <qorva_base/text.hpp>
#include <qorva_base/utf8.hpp>

#include <array>

namespace qorva_cli::tui {

using qorva_term::Line;
using qorva_term::Modifier;
using qorva_term::Span;
using qorva_term::Style;

namespace {

// The return after the switch covers a value outside the enum, which gives an empty glyph. With no
// default case, a compiler can warn when a new status is left out.
std::string_view status_glyph(ToolCardStatus s) {
    switch (s) {
        case ToolCardStatus::AwaitingApproval: return "⊘";
        case ToolCardStatus::Running: return "◐";
        case ToolCardStatus::Done: return "●";
        case ToolCardStatus::Failed: return "✗";
        case ToolCardStatus::Cancelled: return "○";
    }
    return "";
}

} // namespace

// Flattens the input to one line of at most 60 characters by turning each run of whitespace into
// one space. The text is not parsed as JSON, so runs inside quoted strings shrink too.
std::string tool_input_preview(std::string_view input_json) {
    const std::string_view trimmed = qorva_base::trim(input_json);
    // Inputs that carry no arguments give an empty preview, so the row shows just "()".
    if (trimmed.empty() || trimmed == "null" || trimmed == "{}") return {};
    std::string flat;
    flat.reserve(trimmed.size());
    bool in_space = false;
    std::size_t chars = 0;
    for (std::size_t i = 0; i < trimmed.size();) {
        const auto d = qorva_base::decode_utf8_char(trimmed, i);
        // Advancing by at least one byte keeps the loop moving even if the decoder reports a
        // length of 0.
        const std::size_t len = std::max<std::size_t>(1, d.length);
        if (qorva_base::is_whitespace(d.code_point)) {
            if (!in_space) {
                flat += ' ';
                ++chars;
            }
            in_space = true;
        } else {
            flat.append(trimmed.substr(i, len));
            ++chars;
            in_space = false;
        }
        i += len;
        // Only the first 60 characters can be shown; one more tells that the text was cut.
        if (chars > 60) break;
    }
    // Exactly 60 characters fit whole; from 61 on the text is cut to 59 and the ellipsis takes the
    // last place.
    if (chars <= 60) return flat;
    return truncate_chars(flat, 59) + "…";
}

Line running_tool_row(const ToolCard& card, std::uint64_t frame_tick, const Theme& theme) {
    static constexpr std::array<std::string_view, 4> kFrames = {"◐", "◓", "◑", "◒"};
    // Each frame lasts 3 ticks, so a full turn takes 12.
    const auto frame = kFrames[(frame_tick / 3) % 4];
    return Line{{Span{"  " + std::string(frame) + " ", Style{}.fg(theme.text_muted).add(Modifier::Bold)},
                 Span{card.tool_name, Style{}.fg(theme.text).add(Modifier::Bold)},
                 Span{"(" + tool_input_preview(card.input_json) + ")", Style{}.fg(theme.text_muted)},
                 Span{" · ", Style{}.fg(theme.text_faint)}, Span{"running…", Style{}.fg(theme.text_faint)}}};
}

// The glyph comes from card.status, but the label and colour come from the caller, who must pass
// ones that match that status. The colour is used for both the glyph and the label.
void finished_tool_header(std::vector<Line>& out, const ToolCard& card, const Theme& theme, std::string_view label,
                          Colour colour) {
    out.push_back(Line{{Span{"  " + std::string(status_glyph(card.status)) + " ", Style{}.fg(colour).add(Modifier::Bold)},
                        Span{card.tool_name, Style{}.fg(theme.text).add(Modifier::Bold)},
                        Span{"(" + tool_input_preview(card.input_json) + ")", Style{}.fg(theme.text_muted)},
                        Span{" · ", Style{}.fg(theme.text_faint)}, Span{std::string(label), Style{}.fg(colour)}}});
}

void tool_result_rows(std::vector<Line>& out, const ToolCard& card, const Theme& theme, bool compact) {
    for (auto& line : render_tool_card_body(card, theme, compact)) out.push_back(std::move(line));
}

Line cancelled_tool_row(const ToolCard& card, const Theme& theme) {
    // This base style is const and add returns a new style, so the strike-through reaches only the
    // name and the preview, not the glyph or the reason.
    const Style faint = Style{}.fg(theme.text_faint);
    return Line{{Span{"  ⊘ ", faint}, Span{card.tool_name, faint.add(Modifier::CrossedOut)},
                 Span{"(" + tool_input_preview(card.input_json) + ")", faint.add(Modifier::CrossedOut)},
                 Span{" · ", faint}, Span{"rejected by user", faint}}};
}

} // namespace qorva_cli::tui
