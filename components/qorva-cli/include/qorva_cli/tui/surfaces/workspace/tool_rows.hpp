#pragma once
// The transcript rows of one tool call: a spinner row while it runs, a header and up to seven
// result rows when it is done or failed, a struck-through row when the user declined it.
//
//     out.push_back(running_tool_row(card, app.frame_tick, theme));
//     finished_tool_header(out, card, theme, "done", theme.success);
//     tool_result_rows(out, card, theme, app.compact_tool_cards);

#include <qorva_cli/tui/app.hpp>
#include <qorva_cli/tui/render/theme.hpp>

#include <qorva_term/widgets/widgets.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace qorva_cli::tui {

/// The call's JSON input on one line, white space runs made single spaces, at most 60
/// characters; empty for an empty input, "null" and "{}".
[[nodiscard]] std::string tool_input_preview(std::string_view input_json);

/// "  ◐ Name(preview) · running…", the spinner stepping every third animation tick.
[[nodiscard]] qorva_term::Line running_tool_row(const ToolCard& card, std::uint64_t frame_tick, const Theme& theme);

/// "  ● Name(preview) · done" in `colour` (the card's status glyph).
void finished_tool_header(std::vector<qorva_term::Line>& out, const ToolCard& card, const Theme& theme,
                          std::string_view label, Colour colour);

/// The summary row and, unless compact, up to six body rows of the card's result view; nothing
/// for a result that says no more than "completed". Memoised per thread (2048 entries).
void tool_result_rows(std::vector<qorva_term::Line>& out, const ToolCard& card, const Theme& theme, bool compact);

/// "  ⊘ Name(preview) · rejected by user", name and preview struck through.
[[nodiscard]] qorva_term::Line cancelled_tool_row(const ToolCard& card, const Theme& theme);

} // namespace qorva_cli::tui
