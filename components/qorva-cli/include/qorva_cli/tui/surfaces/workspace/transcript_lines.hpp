#pragma once
// The finished part of the conversation as styled lines, before wrapping: user messages as
// full-width bands, notices, Markdown answers, thinking blocks, the sources block (terminal
// hyperlinks), changed files and one block per tool call (the approval prompt of the first
// waiting call, the rows of the others).
//
//     auto lines = transcript_lines(app, theme, width, ApprovalPromptState{});

#include <qorva_cli/tui/app.hpp>
#include <qorva_cli/tui/render/theme.hpp>

#include <qorva_term/widgets/widgets.hpp>

#include <optional>
#include <string>
#include <vector>

namespace qorva_cli::tui {

/// What the workspace hands the approval prompt: the prefix being edited, the selected answer
/// of a question and whether the details are shown.
struct ApprovalPromptState {
    std::optional<std::string> prefix;
    std::size_t question_selection = 0;
    bool details = false;
};

[[nodiscard]] std::vector<qorva_term::Line> transcript_lines(const App& app, const Theme& theme, std::uint16_t width,
                                                             const ApprovalPromptState& prompt);

/// The lines of a text split at "\n", one "\r" before each dropped; a final "\n" starts no
/// further line and the empty text has none.
[[nodiscard]] std::vector<std::string_view> split_text_lines(std::string_view text);

/// The host of a source URL: between "://" and the first "/", "?" or "#"; the whole URL when
/// it has no "://" or nothing there.
[[nodiscard]] std::string source_host(std::string_view url);

} // namespace qorva_cli::tui
