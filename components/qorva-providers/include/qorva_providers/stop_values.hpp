#pragma once
// How an answer ends, from the stop value its vendor sent. Each provider family has one table
// of the values its vendor documents, and every decoder ends an answer through `answer_end`,
// so that a refusal, a filter or a vendor error is never taken for an answer in one family
// while another reports it.
//
//     const AnswerEnd end = answer_end(StopFamily::OpenAI, "content_filter", false);
//     done.stop_reason = end.stop;        // EndTurn
//     done.finish_reason = end.finish;    // Error
//     done.stopped = end.stopped;         // "content_filter"

#include <qorva_providers/provider.hpp>

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace qorva_providers {

/// The families whose vendors document their own stop values. Vertex serves Anthropic's
/// Messages format and shares its table; Bedrock's Claude adds its guardrail's values.
enum class StopFamily { Anthropic, Bedrock, BedrockMistral, OpenAI, Gemini, Cohere, Ollama };

/// What a stop value means for the turn.
enum class StopMeaning {
    EndTurn, ///< the answer is complete
    ToolUse, ///< the answer is complete and asks for tools
    Length,  ///< cut by an output or context limit
    Stopped, ///< refused, filtered, blocked by a guardrail, malformed or a vendor error
    Pause,   ///< the vendor paused a long turn; sending the answer back continues it
};

struct StopValue {
    std::string_view value;
    StopMeaning meaning;
};

/// The stop value an OpenAI-format decoder ends an answer with when its deltas carried
/// `refusal` text: OpenAI then sends the finish reason "stop", which would end a whole answer.
inline constexpr std::string_view refusal_stop_value = "refusal";

/// The vendor-documented stop values of `family` (compared exactly).
[[nodiscard]] std::span<const StopValue> stop_values(StopFamily family);

/// "anthropic", "bedrock", ... : the family's name in the warning of an unknown value.
[[nodiscard]] std::string_view to_string(StopFamily family);

/// How one answer ends.
struct AnswerEnd {
    StopReason stop = StopReason::EndTurn;
    FinishReason finish = FinishReason::Stop;
    std::optional<std::string> stopped; ///< the vendor's value, for a `Stopped` meaning
    bool paused = false;                ///< a `Pause` meaning
};

/// The end of an answer whose vendor sent `value` (nothing when the stop value was missing).
/// A value the family's table does not know, or a missing one, prints one warning line
/// "[qorva-providers] <family>: unrecognized stop value ..." on standard error and ends the
/// turn as complete: local servers speaking a vendor's format send values of their own.
/// `saw_tool_call` makes a complete answer that carried tool calls a `ToolUse` stop, for the
/// vendors whose success value does not say so.
[[nodiscard]] AnswerEnd answer_end(StopFamily family, std::optional<std::string_view> value,
                                   bool saw_tool_call);

/// The same, filled into `done`'s stop fields.
void end_answer(Done& done, StopFamily family, std::optional<std::string_view> value,
                bool saw_tool_call);

/// "the provider stopped the answer (<value>)": how a stopped answer is reported.
[[nodiscard]] std::string stopped_answer_text(std::string_view value);

} // namespace qorva_providers
