#pragma once
// The lines of the turn in progress, shown under the finished transcript: the reasoning as it
// arrives, the answer as it arrives (the settled part as Markdown, the rest raw) and the
// thinking line (glyph, phrase, elapsed time, tokens, activity, a tip after a while), or the
// notice that a call waits for approval.
//
//     live_turn_lines(app, theme, app.stream_text, lines);

#include <qorva_cli/tui/app.hpp>
#include <qorva_cli/tui/render/theme.hpp>

#include <qorva_term/widgets/widgets.hpp>

#include <string_view>
#include <vector>

namespace qorva_cli::tui {

/// Appends the live lines for `answer` (the whole streamed text or a tail of it).
void live_turn_lines(const App& app, const Theme& theme, std::string_view answer, std::vector<qorva_term::Line>& out);

/// Phrase `n` of the 180 thinking phrases (taken modulo 180).
[[nodiscard]] std::string_view thinking_phrase(std::uint64_t n);
/// Tip `n` of the 8 thinking tips (taken modulo 8).
[[nodiscard]] std::string_view thinking_tip(std::uint64_t n);
/// "59s", "1m 0s", "1h 2m".
[[nodiscard]] std::string thinking_elapsed(std::uint64_t seconds);
/// The glyph's colour `since_delta` seconds after the last answer text: the accent, drifting
/// to the error colour between 3 and 8 seconds.
[[nodiscard]] Colour stall_colour(const Theme& theme, double since_delta);

} // namespace qorva_cli::tui
