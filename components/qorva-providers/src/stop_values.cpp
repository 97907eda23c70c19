/*
 * Translates the stop word a provider sends at the end of an answer into the program's own stop
 * and finish reasons. Each provider family has a constant table that pairs its words with a
 * StopMeaning. answer_end picks the table, looks the word up and turns the meaning into an
 * AnswerEnd, and end_answer copies that result into a Done. A missing or unlisted word is not an
 * error: it causes a warning on standard error and the turn ends as complete. The tables are
 * constant and no state is kept between calls.
 */
#include <qorva_providers/stop_values.hpp>
#include <qorva_base/log.hpp>

#include <qorva_base/error.hpp>

#include <algorithm>
#include <array>

namespace qorva_providers {

namespace {

using enum StopMeaning;

// Anthropic Messages: https://docs.anthropic.com/en/api/handling-stop-reasons
constexpr std::array<StopValue, 7> anthropic_values{{
    {"end_turn", EndTurn},
    {"stop_sequence", EndTurn},
    {"tool_use", ToolUse},
    {"max_tokens", Length},
    {"model_context_window_exceeded", Length},
    {"refusal", Stopped},
    {"pause_turn", Pause},
}};

// Concatenates two tables at compile time, first's entries before second's. For bedrock_values
// that is 7 + 2 = 9 entries, so a word added to anthropic_values also reaches Bedrock.
template <std::size_t A, std::size_t B>
constexpr std::array<StopValue, A + B> joined(const std::array<StopValue, A>& first,
                                              const std::array<StopValue, B>& second) {
    std::array<StopValue, A + B> out{};
    for (std::size_t i = 0; i < A; ++i) out[i] = first[i];
    for (std::size_t i = 0; i < B; ++i) out[A + i] = second[i];
    return out;
}

// Claude on Bedrock: Anthropic's values and those of a Bedrock guardrail.
constexpr auto bedrock_values = joined(anthropic_values, std::array<StopValue, 2>{{
                                                             {"guardrail_intervened", Stopped},
                                                             {"content_filtered", Stopped},
                                                         }});

// Mistral models on Bedrock (chat completion shape).
constexpr std::array<StopValue, 5> bedrock_mistral_values{{
    {"stop", EndTurn},
    {"tool_calls", ToolUse},
    {"length", Length},
    {"model_length", Length},
    {"error", Stopped},
}};

// OpenAI chat completions, with the values of the compatible vendors that document more.
constexpr std::array<StopValue, 7> openai_values{{
    {"stop", EndTurn},
    {"tool_calls", ToolUse},
    {"function_call", ToolUse}, // the legacy functions interface
    {"length", Length},
    {"content_filter", Stopped},
    {"insufficient_system_resource", Stopped}, // DeepSeek: the answer broke off
    {refusal_stop_value, Stopped},             // an answer whose deltas carried `refusal`
}};

// Gemini's FinishReason enumeration.
constexpr std::array<StopValue, 18> gemini_values{{
    {"STOP", EndTurn},
    {"MAX_TOKENS", Length},
    {"FINISH_REASON_UNSPECIFIED", Stopped},
    {"SAFETY", Stopped},
    {"RECITATION", Stopped},
    {"LANGUAGE", Stopped},
    {"OTHER", Stopped},
    {"BLOCKLIST", Stopped},
    {"PROHIBITED_CONTENT", Stopped},
    {"SPII", Stopped},
    {"MALFORMED_FUNCTION_CALL", Stopped},
    {"IMAGE_SAFETY", Stopped},
    {"IMAGE_PROHIBITED_CONTENT", Stopped},
    {"IMAGE_RECITATION", Stopped},
    {"IMAGE_OTHER", Stopped},
    {"UNEXPECTED_TOOL_CALL", Stopped},
    {"TOO_MANY_TOOL_CALLS", Stopped},
    {"NO_IMAGE", Stopped},
}};

// Cohere chat (v1 stream-end and v2 message-end).
constexpr std::array<StopValue, 9> cohere_values{{
    {"COMPLETE", EndTurn},
    {"STOP_SEQUENCE", EndTurn},
    {"TOOL_CALL", ToolUse},
    {"MAX_TOKENS", Length},
    {"ERROR", Stopped},
    {"ERROR_TOXIC", Stopped},
    {"ERROR_LIMIT", Stopped},
    {"USER_CANCEL", Stopped},
    {"TIMEOUT", Stopped},
}};

// Ollama's done_reason; "load" and "unload" answer requests that only (un)load a model.
constexpr std::array<StopValue, 4> ollama_values{{
    {"stop", EndTurn},
    {"length", Length},
    {"load", EndTurn},
    {"unload", EndTurn},
}};

void warn(const std::string& line) {
    // Standard error directly, not the log: it must be seen even when logging is off.
    qorva_base::write_standard_error(line);
}

} // namespace

// The spans point at constants with static storage, so callers may keep them for the life of the
// program.
std::span<const StopValue> stop_values(StopFamily family) {
    switch (family) {
    case StopFamily::Anthropic: return anthropic_values;
    case StopFamily::Bedrock: return bedrock_values;
    case StopFamily::BedrockMistral: return bedrock_mistral_values;
    case StopFamily::OpenAI: return openai_values;
    case StopFamily::Gemini: return gemini_values;
    case StopFamily::Cohere: return cohere_values;
    case StopFamily::Ollama: return ollama_values;
    }
    // Reached only for a value outside the cases above. The empty span makes answer_end treat
    // every word as unrecognized.
    return {};
}

std::string_view to_string(StopFamily family) {
    switch (family) {
    case StopFamily::Anthropic: return "anthropic";
    case StopFamily::Bedrock: return "bedrock";
    case StopFamily::BedrockMistral: return "bedrock mistral";
    case StopFamily::OpenAI: return "openai";
    case StopFamily::Gemini: return "gemini";
    case StopFamily::Cohere: return "cohere";
    case StopFamily::Ollama: return "ollama";
    }
    return "provider";
}

// The match is exact and case-sensitive within one family: "STOP" is known for Gemini but
// unrecognized for OpenAI, which lists "stop".
AnswerEnd answer_end(StopFamily family, std::optional<std::string_view> value, bool saw_tool_call) {
    AnswerEnd end;
    const auto values = stop_values(family);
    // An absent value takes the same path as an unlisted one. Past the check below, value is
    // therefore certain to be set, which the dereference in the Stopped case relies on.
    const auto known = value ? std::find_if(values.begin(), values.end(),
                                            [&](const StopValue& entry) { return entry.value == *value; })
                             : values.end();
    if (known == values.end()) {
        warn(std::string("[qorva-providers] ") + std::string(to_string(family)) + ": " +
             (value ? "unrecognized stop value " + qorva_base::debug_quote(*value)
                    : std::string("the answer ended without a stop value")) +
             ", ending the turn as complete\n");
        // Without a usable word, the tool calls seen in the answer decide whether the turn ends
        // for tool use.
        end.stop = saw_tool_call ? StopReason::ToolUse : StopReason::EndTurn;
        return end;
    }
    switch (known->meaning) {
    // A normal end still counts as tool use if a call was seen. Ollama's table has no tool word,
    // so "stop" with saw_tool_call set is the way its tool calls give StopReason::ToolUse.
    case EndTurn: end.stop = saw_tool_call ? StopReason::ToolUse : StopReason::EndTurn; break;
    case ToolUse: end.stop = StopReason::ToolUse; break;
    // saw_tool_call is ignored here: an answer cut off by a length limit is reported as MaxTokens
    // even if it held a tool call.
    case Length:
        end.stop = StopReason::MaxTokens;
        end.finish = FinishReason::Length;
        break;
    case Stopped:
        // The provider's own word is copied into the result, so it outlives the view passed in.
        // The stop field keeps its default.
        end.finish = FinishReason::Error;
        end.stopped = std::string(*value);
        break;
    case Pause: end.paused = true; break;
    }
    return end;
}

void end_answer(Done& done, StopFamily family, std::optional<std::string_view> value,
                bool saw_tool_call) {
    // All four fields are overwritten, so nothing from an earlier end remains in done.
    AnswerEnd end = answer_end(family, value, saw_tool_call);
    done.stop_reason = end.stop;
    done.finish_reason = end.finish;
    done.stopped = std::move(end.stopped);
    done.paused = end.paused;
}

// The word is inserted unchanged: "refusal" gives "the provider stopped the answer (refusal)".
std::string stopped_answer_text(std::string_view value) {
    return "the provider stopped the answer (" + std::string(value) + ")";
}

} // namespace qorva_providers
