#pragma once
// A finished response's reasoning as a foldable block: a header "▶ Thought: <summary> · 12s ·
// 340 tok" and, expanded, the reasoning's lines below it; and the compact elapsed-time text.
//
//     auto lines = qorva_cli::tui::render_thinking_block(text, 12, 340, /*expanded=*/false, theme);
//     qorva_cli::tui::format_elapsed(150) == "2m30s"

#include <qorva_cli/tui/render/theme.hpp>

#include <qorva_term/widgets/widgets.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qorva_cli::tui {

[[nodiscard]] std::vector<qorva_term::Line> render_thinking_block(std::string_view text, std::uint64_t elapsed_secs,
                                                                  std::uint64_t tokens, bool expanded,
                                                                  const Theme& theme);
/// A leading **bold title**, else the first sentence; white space runs made single spaces; at
/// most 50 characters (49 and "…").
[[nodiscard]] std::string reasoning_summary(std::string_view text);
/// The text before its first ".", "!" or "?".
[[nodiscard]] std::string_view first_sentence(std::string_view text);
/// "59s", "2m30s", "25h1m".
[[nodiscard]] std::string format_elapsed(std::uint64_t seconds);

/// The first `n` characters of `text` (all of it when shorter); never cuts a character.
[[nodiscard]] std::string truncate_chars(std::string_view text, std::size_t n);
/// The number of characters (Unicode scalar values) of UTF-8 text.
[[nodiscard]] std::size_t char_count(std::string_view text);

} // namespace qorva_cli::tui
