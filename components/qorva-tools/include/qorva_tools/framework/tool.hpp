#pragma once
// The `Tool` interface that every capability the model can call implements, and the records that
// pass through it.
//
// A tool needs only its name, description, schema, read-only answer and `execute`; every other
// operation has a default:
//
//     class Echo final : public qorva_tools::Tool {
//     public:
//         std::string_view name() const override { return "echo"; }
//         std::string_view description() const override { return "Echoes its input."; }
//         nlohmann::json input_schema() const override { return {{"type", "object"}}; }
//         bool is_read_only(const nlohmann::json&) const override { return true; }
//         qorva_tools::ToolOutput execute(nlohmann::json input) const override {
//             return qorva_tools::ToolOutput::success(input.dump());
//         }
//     };
//
// Asynchrony: an execution operation is a blocking call. A tool that must stop early watches the
// cancellation token of its `ToolContext`; one that does not is stopped only by its caller giving
// up on it (the executor's time limit).
//
// Sharing: one tool object serves every call of it at the same time, on any thread, so every
// operation is `const`; a tool with mutable state guards it itself.

#include <qorva_tools/framework/context.hpp>

#include <qorva_json/value.hpp>
#include <qorva_protocol/event_enums.hpp>
#include <qorva_types/effort.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Named here only; a tool that builds or reads them includes the header given beside each. The
// interface stays light because a third of the program's files include it.
namespace qorva_config {
enum class ApprovalMode : std::uint8_t; ///< <qorva_config/sections/default.hpp>
} // namespace qorva_config
namespace qorva_types {
struct ToolDefinition; ///< <qorva_types/tool_definition.hpp>
} // namespace qorva_types

namespace qorva_tools {

struct ActivationContributions; ///< <qorva_tools/framework/activation.hpp>

/// What a call may do to the world; decides the executor's time limit, the approval request's
/// category and what plan mode offers. One enumeration with the host protocol's, which carries it
/// in tool requests: "info" (30 s), "edit" (30 s), "exec" (600 s), "mcp" (120 s).
using qorva_protocol::ToolCategory;
/// "info", "edit", "exec" or "mcp" (the protocol's `tool_category_name`): the form carried by
/// approval requests; `parse_tool_category` reads it back.
using qorva_protocol::parse_tool_category;

/// "Info", "Edit", "Exec" or "Mcp".
[[nodiscard]] std::string_view display_name(ToolCategory category);
/// "info", "edit", "exec" or "mcp".
[[nodiscard]] inline std::string_view serialised_name(ToolCategory category) {
    return qorva_protocol::tool_category_name(category);
}
/// The per-call time limit the executor applies: 30 s, 30 s, 600 s and 120 s.
[[nodiscard]] std::chrono::seconds category_timeout(ToolCategory category);
/// A time limit in seconds as the timeout texts give it: "30", "1.5", "0.05".
[[nodiscard]] std::string limit_seconds_text(std::chrono::milliseconds limit);
/// The answer of a call cut at its time limit: "Tool '{tool}' timed out after {s}s and was
/// cancelled. The operation may be hung; consider a narrower request."
[[nodiscard]] std::string timed_out_text(std::string_view tool, std::chrono::milliseconds limit);

/// Who cuts a result to its tool's result cap (`cut_result`).
enum class ResultCutBy : std::uint8_t {
    Executor, ///< the executor, after the call
    Tool,     ///< the tool itself, which never held the whole text (Read); the executor keeps it
};

/// What an error output says of its tool.
enum class ErrorSource : std::uint8_t {
    Tool,  ///< the tool or what it runs failed: counts toward the tool's circuit
    Input, ///< the call's input was wrong (a name that matches no file): says nothing of the tool
};

/// The result of every execution. A tool reports each of its failures here (bad input, backend
/// errors, cancellation) with `is_error` set; executions have no other failure channel.
struct ToolOutput {
    std::string output;
    bool is_error = false;
    ErrorSource error_source = ErrorSource::Tool;
    /// Characters of what the tool produced that `output` lacks: output read past a capture's
    /// cap and dropped. The executor's cut counts them in its marker.
    std::uint64_t chars_left_out = 0;
    /// Who cuts `output` to the tool's result cap.
    ResultCutBy cut_by = ResultCutBy::Executor;

    [[nodiscard]] static ToolOutput success(std::string text) { return {std::move(text), false}; }
    [[nodiscard]] static ToolOutput error(std::string text) { return {std::move(text), true}; }
    /// An error the model makes good by changing its input; the tool's circuit stays as it was.
    [[nodiscard]] static ToolOutput input_error(std::string text) {
        return {std::move(text), true, ErrorSource::Input};
    }

    friend bool operator==(const ToolOutput&, const ToolOutput&) = default;
};

/// How a successful call changes the plan mode of the session.
enum class PlanModeChange : std::uint8_t {
    Enter,    ///< returned by `EnterPlanMode`
    Exit,     ///< returned by `ExitPlanMode`
    NoChange, ///< returned by the skill tool
};

/// What a successful call asks the engine to change for the rest of the session. Only the skill
/// tool and the two plan-mode tools answer one; the skill tool fills the list, the optional text
/// and the effort from the skill's front matter (never the approval setting: a skill's effort is
/// no approval mode).
struct ContextOverride {
    std::vector<std::string> allowed_tools; ///< empty for the plan-mode tools
    std::optional<std::string> model;       ///< absent for the plan-mode tools
    PlanModeChange plan_mode = PlanModeChange::NoChange;
    std::optional<qorva_config::ApprovalMode> approval_mode; ///< absent: unchanged
    std::optional<qorva_types::EffortLevel> effort; ///< absent for the plan-mode tools

    friend bool operator==(const ContextOverride&, const ContextOverride&) = default;
};

/// The result-size cap of a tool that names none of its own, in bytes.
inline constexpr std::size_t default_max_result_size = 50000;

/// The interface of every tool. The operations are listed in their fixed order; the ones that
/// take the call's input cannot fail: a missing or mistyped member simply yields the tool's
/// answer for it.
class Tool {
public:
    virtual ~Tool() = default;

    /// 1. The name the model calls; lookups compare it byte for byte.
    [[nodiscard]] virtual std::string_view name() const = 0;
    /// 2. The description the model is shown.
    [[nodiscard]] virtual std::string_view description() const = 0;
    /// 3. A JSON Schema object, built anew on every call.
    [[nodiscard]] virtual nlohmann::json input_schema() const = 0;
    /// 4. Whether this call may run concurrently with other read-only calls.
    [[nodiscard]] virtual bool is_read_only(const nlohmann::json& input) const = 0;
    /// 5. False when the tool's backend is not configured; such a tool is never registered.
    [[nodiscard]] virtual bool is_available() const { return true; }
    /// 6. Runs the call.
    [[nodiscard]] virtual ToolOutput execute(nlohmann::json input) const = 0;
    /// 7. Runs the call with its context. Default: `execute`, the context unread.
    [[nodiscard]] virtual ToolOutput execute_with_context(nlohmann::json input,
                                                          const ToolContext& context) const;
    /// 8. Runs the call, handing partial output to `sink`. Default: `execute`, the sink never
    /// called.
    [[nodiscard]] virtual ToolOutput execute_streaming(nlohmann::json input,
                                                       ToolStreamSink& sink) const;
    /// 9. Both. Default: this tool's `execute_streaming` (not `execute_with_context`), the
    /// context unread.
    [[nodiscard]] virtual ToolOutput execute_streaming_with_context(nlohmann::json input,
                                                                    const ToolContext& context,
                                                                    ToolStreamSink& sink) const;
    /// 10. Whether the streaming operations produce chunks. Default false.
    [[nodiscard]] virtual bool supports_streaming() const { return false; }
    /// 11. Asked after a successful call only. Default absent.
    [[nodiscard]] virtual std::optional<ContextOverride>
    context_override(const nlohmann::json& input) const;
    /// 12. Asked before a skill call runs. Default absent.
    [[nodiscard]] virtual std::optional<ActivationContributions>
    activation_contributions(const nlohmann::json& input) const;
    /// 13. The executor shortens a longer output. Default 50000 bytes.
    [[nodiscard]] virtual std::size_t max_result_size() const { return default_max_result_size; }
    /// 14. Default `Info`.
    [[nodiscard]] virtual ToolCategory category() const { return ToolCategory::Info; }
    /// 15. The category of one call, for its time limit. Default: `category()`.
    [[nodiscard]] virtual ToolCategory category_for(const nlohmann::json& input) const;
    /// 16. Deferred tools are announced briefly and found through `ToolSearch`. Default false.
    [[nodiscard]] virtual bool is_deferred() const { return false; }
    /// 17. The one-line description of a call put to the host for approval. Default:
    /// `default_tool_call_summary(name(), input)`.
    [[nodiscard]] virtual std::string tool_call_summary(const nlohmann::json& input) const;
    /// 18. Why this call must be put to the user in every approval mode (whatever
    /// --auto-approve, an allow list, an approval mode or an "always" answer grants), or nothing.
    /// Where no one can be asked the call is refused with this reason. Default nothing.
    [[nodiscard]] virtual std::optional<std::string>
    question_in_every_mode(const nlohmann::json& input) const {
        (void)input;
        return std::nullopt;
    }
    /// 19. The category the approval gate reads for one call (what a mode lets run unasked).
    /// Default: `category()`.
    [[nodiscard]] virtual ToolCategory approval_category(const nlohmann::json& input) const {
        (void)input;
        return category();
    }
    /// 20. The names besides `name()` that a user's hook may know this tool by (an MCP tool's
    /// "mcp__<server>__<tool>" with both names as listed); the model is never offered them.
    /// Default none.
    [[nodiscard]] virtual std::vector<std::string> other_names() const { return {}; }
    /// 21. Why this input is refused before anyone is asked about it (what would run could not
    /// be what a question shows), or nothing. A call refused here is put to no one; it goes on
    /// to the tool, whose run refuses it with the same text. Default nothing.
    [[nodiscard]] virtual std::optional<std::string>
    refusal_before_asking(const nlohmann::json& input) const {
        (void)input;
        return std::nullopt;
    }
};

/// `name`, ": " and `input` as compact JSON (members of every object in byte order of their
/// names, only `"`, `\` and control characters escaped, never cut). An input that cannot be
/// written leaves the JSON part empty.
[[nodiscard]] std::string default_tool_call_summary(std::string_view name,
                                                    const nlohmann::json& input);

/// The definition of `tool` as the model is shown it (copies of name, description, schema and
/// the deferred flag).
[[nodiscard]] qorva_types::ToolDefinition definition_of(const Tool& tool);

} // namespace qorva_tools
