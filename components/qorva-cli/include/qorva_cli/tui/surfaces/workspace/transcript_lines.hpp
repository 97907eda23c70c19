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

/// Where the prompt of the first call awaiting approval lies among the lines: its head (the
/// title), the body line its answer is about (a command's first line, a question's highlighted
/// choice; the head when the body is empty) and its key hint.
struct PromptPlacement {
    std::string call_id;
    std::size_t head = 0;
    std::size_t subject = 0;
    std::size_t hint = 0;
    /// The prompt approves only once every one of its rows has been drawn (a shell command's):
    /// what runs is what was on screen.
    bool every_row = false;
    /// Whether its body shows the whole of what it asks about (a command not cut at its rows).
    bool whole = true;
    friend bool operator==(const PromptPlacement&, const PromptPlacement&) = default;
};

/// With `placement`, it is given where the prompt lies (none when no prompt is shown).
[[nodiscard]] std::vector<qorva_term::Line> transcript_lines(const App& app, const Theme& theme, std::uint16_t width,
                                                             const ApprovalPromptState& prompt,
                                                             std::optional<PromptPlacement>* placement = nullptr);

/// The lines of a text split at "\n", one "\r" before each dropped; a final "\n" starts no
/// further line and the empty text has none.
[[nodiscard]] std::vector<std::string_view> split_text_lines(std::string_view text);

/// The host of a source URL: between "://" and the first "/", "?" or "#"; the whole URL when
/// it has no "://" or nothing there.
[[nodiscard]] std::string source_host(std::string_view url);

} // namespace qorva_cli::tui
