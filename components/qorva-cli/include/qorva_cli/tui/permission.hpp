#pragma once
// Permission prompts: the lines drawn inside a tool card that waits for the user's approval, and
// the pure readers that pull what a prompt shows out of the card (the command and its suggested
// always-allow prefix, an in-place sed target, a destructive-command warning, an ask-user
// question with its choices, notebook cells, a fetch URL and whether it is external).
//
//     auto lines = qorva_cli::tui::render_permission_prompt(card, PromptContext{.width = 80});
//
// The frame is fixed: a blank line, a rule, " <glyph> " and the header, the body lines each
// indented by one space, a blank line, the indented key hints. The per-tool components here are
// plain text; richer views replace them without changing the frame.

#include <qorva_cli/tui/app.hpp>

#include <qorva_json/value.hpp>
#include <qorva_term/widgets/widgets.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qorva_cli::tui {

struct PromptContext {
    std::uint16_t width = 80;
    /// The always-allow prefix being edited, when its editor is open.
    std::optional<std::string> prefix{};
    bool offer_always = true;
    bool expanded = false;
};

class PermissionComponent {
public:
    virtual ~PermissionComponent() = default;
    [[nodiscard]] virtual std::string glyph() const = 0;
    [[nodiscard]] virtual qorva_term::Line header(const ToolCard& card, const PromptContext& ctx) const = 0;
    [[nodiscard]] virtual std::vector<qorva_term::Line> body(const ToolCard& card, const PromptContext& ctx) const = 0;
    [[nodiscard]] virtual qorva_term::Line footer(const ToolCard& card, const PromptContext& ctx) const;
};

/// The component of a tool name (exact comparison; unknown names get the fallback).
[[nodiscard]] const PermissionComponent& permission_component_for(std::string_view tool_name);
/// The component's name ("shell command", "file edit", ..., "fallback"), for tests and logs.
[[nodiscard]] std::string_view permission_component_name(std::string_view tool_name);
[[nodiscard]] std::vector<qorva_term::Line> render_permission_prompt(const ToolCard& card,
                                                                     const PromptContext& ctx);
/// At most 12 lines unless `expanded`, then "… (N more lines · ctrl+f to expand)".
[[nodiscard]] std::vector<qorva_term::Line> cap_body_lines(std::vector<qorva_term::Line> lines, bool expanded);

[[nodiscard]] std::string call_text(const ToolCard& card);
[[nodiscard]] std::string call_first_word(const ToolCard& card);
[[nodiscard]] std::string suggested_prefix(std::string_view command);
[[nodiscard]] std::optional<std::string> sed_in_place_target(std::string_view command);
[[nodiscard]] std::optional<std::string> is_destructive_command(std::string_view command);

struct QuestionChoice {
    std::string label;
    std::optional<std::string> description;
    friend bool operator==(const QuestionChoice&, const QuestionChoice&) = default;
};
struct QuestionPrompt {
    std::string question;
    std::vector<QuestionChoice> choices;
    friend bool operator==(const QuestionPrompt&, const QuestionPrompt&) = default;
};
[[nodiscard]] QuestionPrompt read_question(const ToolCard& card);

struct NotebookCellView {
    std::string cell;
    std::string cell_type;
    std::string source;
    friend bool operator==(const NotebookCellView&, const NotebookCellView&) = default;
};
[[nodiscard]] std::optional<NotebookCellView> notebook_cell_view(const qorva_json::Value& cell,
                                                                 std::size_t default_index);
[[nodiscard]] std::optional<std::string> parse_tool_input(std::string_view input, std::string_view key);
[[nodiscard]] std::optional<qorva_json::Value> input_field_value(std::string_view input, std::string_view key);
[[nodiscard]] std::optional<std::string> input_field_text(std::string_view input, std::string_view key);
[[nodiscard]] std::string fetch_url_text(const ToolCard& card);
[[nodiscard]] bool is_external_url(std::string_view url);
[[nodiscard]] std::string workflow_input_summary(const ToolCard& card);

} // namespace qorva_cli::tui
