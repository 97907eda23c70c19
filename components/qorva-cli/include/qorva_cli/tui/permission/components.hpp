#pragma once
// Permission prompts: what a tool card waiting for the user's approval shows, per family of
// tools: an icon, a title line, body lines and a line of key hints. Components are pure: they
// read the card and the context, tolerate any input (malformed JSON included) and never fail.
//
//     PromptContext ctx{.card = card, .theme = theme, .width = 80};
//     auto lines = qorva_cli::tui::permission_card_lines(permission_component_for(card.tool_name), ctx);
//
// The card's frame: an empty line, a rule across the width in `accent`, " <icon> " and the
// title, the body lines behind one space, an empty line, the hint behind one space. Keys are
// the workspace's; each hint promises what they do.

#include <qorva_cli/tui/app.hpp>
#include <qorva_cli/tui/render/theme.hpp>
#include <qorva_cli/tui/text/shared.hpp>

#include <qorva_json/value.hpp>
#include <qorva_term/widgets/widgets.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qorva_cli::tui {

struct PromptContext {
    /// The command prefix being edited while the prefix editor is open for this call.
    std::optional<std::string> prefix_input;
    /// The highlighted choice of a question.
    std::size_t selected = 0;
    const ToolCard& card;
    const Theme& theme;
    std::uint16_t width = 80;
    bool offer_always = true;
    bool expanded = false;
};

class PermissionComponent {
public:
    virtual ~PermissionComponent() = default;
    [[nodiscard]] virtual std::string icon() const = 0;
    [[nodiscard]] virtual qorva_term::Line title(const PromptContext& ctx) const = 0;
    [[nodiscard]] virtual std::vector<qorva_term::Line> body(const PromptContext& ctx) const = 0;
    [[nodiscard]] virtual qorva_term::Line hint(const PromptContext& ctx) const = 0;
};

/// The component of a tool name (exact comparison; every other name gets the fallback).
[[nodiscard]] const PermissionComponent& permission_component_for(std::string_view tool_name);
/// The component's name ("shell", "PowerShell", "file edit", …, "fallback"), for tests and logs.
[[nodiscard]] std::string_view permission_component_name(std::string_view tool_name);
[[nodiscard]] std::vector<qorva_term::Line> permission_card_lines(const PermissionComponent& component,
                                                                  const PromptContext& ctx);
/// Every character of the lines' spans that would draw as nothing (`qorva_base::marked_call_text`)
/// replaced by a mark: the lines show a call's text, whose every byte is approved.
void mark_unseen_characters(std::vector<qorva_term::Line>& lines);
/// Whether the shell card of `card`, `width` columns wide, shows the whole command: always when
/// `expanded`, else when it fits in the card's rows.
[[nodiscard]] bool shell_command_shown_whole(const ToolCard& card, std::uint16_t width,
                                             bool expanded);

/// Marks the first card of `call_id` that still awaits approval running (approved) or
/// cancelled, and recomputes the activity from the cards.
void resolve_tool_card(App& app, std::string_view call_id, bool approved);

// ---- readers shared by the components and the workspace's keys ------------------------------

/// The trimmed summary, else the trimmed input JSON.
[[nodiscard]] std::string bash_command_text(const ToolCard& card);
/// The first word of `bash_command_text`.
[[nodiscard]] std::string bash_command_lines(const ToolCard& card);
/// "git commit" for "git commit -m x", "ls" for "ls -la"; empty without words.
[[nodiscard]] std::string command_first_word(std::string_view command);
[[nodiscard]] std::optional<std::string> sed_in_place_target(std::string_view command);
[[nodiscard]] std::optional<std::string> is_destructive_command(std::string_view command);

struct QuestionChoice {
    std::string label;
    std::optional<std::string> description;
    friend bool operator==(const QuestionChoice&, const QuestionChoice&) = default;
};
struct QuestionPrompt {
    std::string text;
    std::vector<QuestionChoice> choices;
    friend bool operator==(const QuestionPrompt&, const QuestionPrompt&) = default;
};
[[nodiscard]] QuestionPrompt describe_tool_input(const ToolCard& card);

struct NotebookCellEdit {
    std::string label;
    std::string cell_type;
    std::string source;
    friend bool operator==(const NotebookCellEdit&, const NotebookCellEdit&) = default;
};
[[nodiscard]] std::optional<NotebookCellEdit> notebook_cell_edit(const qorva_json::Value& cell, std::size_t position);
[[nodiscard]] std::optional<std::string> json_label_text(const qorva_json::Value& value);
/// The string member `key` of the input when the input is an object.
[[nodiscard]] std::optional<std::string> parse_tool_input(std::string_view input_json, std::string_view key);
[[nodiscard]] std::optional<qorva_json::Value> input_field_value(const ToolCard& card, std::string_view key);
[[nodiscard]] std::optional<std::string> input_string_field(const ToolCard& card, std::string_view key);
/// False (trusted) only for https:// URLs on the code host, its raw-content host, the package
/// registry or its documentation site (or a subdomain of one).
[[nodiscard]] bool is_external_url(std::string_view url);
[[nodiscard]] std::string web_call_url(const ToolCard& card);
[[nodiscard]] std::string workflow_input_summary(const ToolCard& card);
/// All lines when expanded or 12 or fewer; else 12 and "… (N more lines · ctrl+f to expand)".
[[nodiscard]] std::vector<qorva_term::Line> clip_preview_lines(std::vector<qorva_term::Line> lines, bool expanded,
                                                               const Theme& theme,
                                                               std::string_view overflow = "… ({} more lines · ctrl+f to expand)");

} // namespace qorva_cli::tui
