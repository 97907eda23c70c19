#pragma once
// What a finished call's card shows: the built-in tools answer in their own forms (the Bash
// tool's "Exit code: N\nSTDOUT:…" text, the Read tool's numbered lines, the web tool's "data"
// object, …), while each result view reads fixed members ("cmd", "exit_code", "stdout", "path",
// "results", …). This module puts what the call really had, its input and its result, into the
// members its view reads, so that a card never contradicts the tool's answer.
//
//     const CardResult shown = card_result("Bash", R"({"command":"false"})", "Exit code: 1\nSTDOUT:\n\nSTDERR:\n");
//     shown.view->summary_line(shown.result, {});   // "Ran `false` · exit 1 · 0 bytes"
//
// An answer in a form the view does not know (an error text, the Read tool's "unchanged"
// notice, an operation the view is not about) goes to the default view instead: a plain-text
// failure as {"error": text}, anything else as the card body would read it.

#include <qorva_cli/tui/views/result_views.hpp>

#include <qorva_json/value.hpp>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qorva_cli::tui {

struct CardResult {
    const ToolResultView* view = nullptr;
    qorva_json::Value result;
};

enum class CallOutcome { Succeeded, Failed };

/// The view and the value a card of `tool_name` shows for a call with `input_json` that answered
/// `output` (none: the call has no result yet).
[[nodiscard]] CardResult card_result(std::string_view tool_name, std::string_view input_json,
                                     const std::optional<std::string>& output,
                                     CallOutcome outcome = CallOutcome::Succeeded);

/// The parts of a Bash tool answer; nothing when `text` is not in that form.
struct ShellAnswer {
    std::int64_t exit_code = 0;
    std::string stdout_text;
    std::string stderr_text;
};
[[nodiscard]] std::optional<ShellAnswer> parse_shell_answer(std::string_view text);

} // namespace qorva_cli::tui
