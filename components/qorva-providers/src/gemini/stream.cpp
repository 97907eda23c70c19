/*
 * Turns the bytes of a Gemini SSE answer into stream events. gemini_read_stream pumps the body
 * through a GeminiSseDecoder, which cuts it into frames and passes each data line to
 * gemini_decode_sse. That function appends text, thinking and tool call events at once, but keeps
 * token counts, the finish reason and a refusal in GeminiSseState. When the body ends, finish
 * turns that state into the closing event or an error; a refusal ends the answer earlier, from
 * feed.
 */
#include <qorva_providers/gemini/provider.hpp>
#include <qorva_providers/stop_values.hpp>

#include <qorva_providers/retry.hpp>

#include <qorva_base/error.hpp>
#include <qorva_base/log.hpp>
#include <qorva_base/saturating.hpp>
#include <qorva_base/utf8.hpp>
#include <qorva_egress/client.hpp>
#include <qorva_json/reader.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <utility>

namespace qorva_providers::gemini {

using chat_exchange::Flow;
using nlohmann::json;

namespace {

constexpr std::string_view log_target = "qorva_providers::gemini";
constexpr std::string_view truncated_text =
    "Gemini SSE stream closed before a finishReason \u2014 response truncated";

// Returns null for a missing key and for a value that is not an object, so lookups can run over
// unchecked JSON. The type of the value found is still for the caller to test, and the pointer
// lives no longer than the object.
const json* member(const json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// A count replaces the earlier one and is not added to it: 10 in one frame and 25 in a later one
// leave 25. A missing value, or one that is not an unsigned integer, leaves the field as it was.
void take_count(const json& usage, std::string_view key, std::uint64_t& field) {
    const json* value = member(usage, key);
    if (value != nullptr && value->is_number_unsigned()) field = value->get<std::uint64_t>();
}

std::uint64_t unix_nanos(const qorva_base::Clock& clock) {
    const auto since = clock.now_system().time_since_epoch();
    // A time before the epoch would wrap to a huge number in the unsigned cast.
    if (since.count() < 0) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(since).count());
}

// The part must be an object that contains functionCall, because operator[] on a const json may
// not be used with a missing key; gemini_decode_sse checks this before the call. A missing name
// stays empty and missing args stay an empty object.
ToolCall function_call(const json& part, GeminiSseState& state) {
    ToolCall call;
    call.input = json::object();
    const json& function = part["functionCall"];
    if (function.is_object()) {
        if (const json* name = member(function, "name"); name != nullptr && name->is_string()) {
            call.name = name->get<std::string>();
        }
        if (const json* args = member(function, "args")) call.input = *args;
    }
    if (const json* signature = member(part, "thoughtSignature"); signature != nullptr && signature->is_string()) {
        // Kept so that part_of can send the signature back with the call in a later request.
        call.extra = json{{"thoughtSignature", *signature}};
    }
    // Gemini's own id goes back with the result; a call without one gets an id of ours, which
    // is never sent.
    const json* given = member(function, "id");
    if (given != nullptr && given->is_string() && !given->get_ref<const std::string&>().empty()) {
        call.id = given->get<std::string>();
        // The object may already exist and hold the signature, so it is created only when absent.
        if (!call.extra) call.extra = json::object();
        (*call.extra)[std::string(function_call_id_key)] = call.id;
    } else {
        // The counter separates calls that read the same time: at nanosecond 5, with the counter
        // at 0, two calls become gemini_call_5_0 and gemini_call_5_1.
        call.id = "gemini_call_" + std::to_string(unix_nanos(*state.clock)) + "_" + std::to_string(state.calls_named++);
    }
    state.saw_tool_call = true;
    return call;
}

} // namespace

// Decodes one payload, appending its events to out and updating the state. A payload that does not
// parse is logged, cut to 200 code points, and skipped, so one bad frame does not end the answer.
void gemini_decode_sse(std::string_view payload, GeminiSseState& state, std::vector<StreamEvent>& out) {
    auto parsed = qorva_json::parse(payload);
    if (!parsed) {
        QLOG_WARN(log_target, "discarding malformed Gemini SSE data frame",
                  {{"error", parsed.error().display()},
                   {"payload", std::string(qorva_base::truncate_to_code_points(payload, 200))}});
        return;
    }
    const json& chunk = *parsed;
    if (!chunk.is_object()) return;
    if (const json* feedback = member(chunk, "promptFeedback")) {
        const json* reason = member(*feedback, "blockReason");
        // Only recorded here; feed or gemini_end_of_stream makes the ErrorEvent from it.
        if (reason != nullptr && reason->is_string() && !reason->get_ref<const std::string&>().empty())
            state.refusal = "the provider blocked the prompt (" + reason->get<std::string>() + ")";
    }
    // Read ahead of the candidates, because a frame that carries usage alone returns early below.
    if (const json* usage = member(chunk, "usageMetadata"); usage != nullptr && usage->is_object()) {
        take_count(*usage, "promptTokenCount", state.input_tokens);
        take_count(*usage, "candidatesTokenCount", state.output_tokens);
        // Thinking is billed as output, and the candidates' count leaves it out.
        take_count(*usage, "thoughtsTokenCount", state.thought_tokens);
        take_count(*usage, "cachedContentTokenCount", state.cache_read_tokens);
    }
    const json* candidates = member(chunk, "candidates");
    if (candidates == nullptr || !candidates->is_array() || candidates->empty() ||
        !(*candidates)[0].is_object()) {
        return;
    }
    // Only the first candidate is read; others in the array are ignored.
    const json& candidate = (*candidates)[0];
    if (const json* content = member(candidate, "content")) {
        const json* parts = member(*content, "parts");
        if (parts != nullptr && parts->is_array()) {
            for (const auto& part : *parts) {
                if (!part.is_object()) continue;
                const json* thought = member(part, "thought");
                const bool is_thought = thought != nullptr && thought->is_boolean() && thought->get<bool>();
                // Text and functionCall are tested independently, so a part that has both gives
                // its text event first and then the call.
                if (const json* text = member(part, "text"); text != nullptr && text->is_string() &&
                                                             !text->get_ref<const std::string&>().empty()) {
                    if (is_thought) {
                        out.emplace_back(ThinkingDelta{text->get<std::string>()});
                    } else {
                        out.emplace_back(TextDelta{text->get<std::string>()});
                    }
                }
                if (part.contains("functionCall")) out.emplace_back(function_call(part, state));
            }
        }
    }
    // The reason is stored without ending the stream, so usage in later frames still counts. A
    // later non-empty reason replaces it.
    if (const json* reason = member(candidate, "finishReason");
        reason != nullptr && reason->is_string() && !reason->get_ref<const std::string&>().empty()) {
        state.finish_reason_text = reason->get<std::string>();
    }
}

std::expected<StreamEvent, ProviderError> gemini_end_of_stream(const GeminiSseState& state) {
    // A refusal comes first, since a blocked prompt may leave no finish reason and would otherwise
    // be reported as a truncated answer.
    if (state.refusal) return ErrorEvent{*state.refusal, ErrorKind::Refusal};
    if (!state.finish_reason_text) {
        return std::unexpected(ProviderError::connection(std::string(truncated_text)));
    }
    Done done;
    // Thought tokens are added to the output: 200 candidate tokens and 50 thought tokens are
    // reported as 250. The addition saturates, so oversized counts cannot wrap to a small number.
    done.usage = {state.input_tokens, qorva_base::saturating_add(state.output_tokens, state.thought_tokens), 0,
                  state.cache_read_tokens};
    end_answer(done, StopFamily::Gemini, *state.finish_reason_text, state.saw_tool_call);
    return done;
}

// ---------------------------------------------------------------------------------------------
// Framing

GeminiSseDecoder::GeminiSseDecoder(qorva_config::DebugConfig dumps, const qorva_base::Clock& clock)
    : m_dumps(std::move(dumps)), m_decoder(chat_exchange::max_stream_line_bytes) {
    // The state keeps a pointer, so the clock must outlive the decoder.
    m_state.clock = &clock;
}

void GeminiSseDecoder::decode(std::vector<StreamEvent>& out) {
    for (const auto& frame : m_frames) {
        // Each data line of a frame is a payload of its own; the decoder joined them with LF,
        // which no line holds.
        std::string_view data = frame.data;
        for (;;) {
            // For the data "a\nb" the first pass takes "a" and the second "b"; with no LF left,
            // end is npos and substr takes the whole rest.
            const std::size_t end = data.find('\n');
            const std::string_view payload = data.substr(0, end);
            retry::dump_response_text(m_dumps, payload);
            gemini_decode_sse(payload, m_state, out);
            // After a refusal nothing of the answer counts, whatever else arrived with it.
            if (m_state.refusal || end == std::string_view::npos) break;
            data.remove_prefix(end + 1);
        }
        if (m_state.refusal) break;
    }
    // Cleared after a refusal as well, so no frame is decoded twice.
    m_frames.clear();
}

std::expected<Flow, ProviderError> GeminiSseDecoder::feed(std::string_view chunk, std::vector<StreamEvent>& out) {
    // Keeps a further chunk from adding a second ErrorEvent.
    if (m_refused) return Flow::Stop;
    auto fed = m_decoder.feed(chunk, m_frames);
    // Runs before the framing error is looked at, so frames completed ahead of an oversized one
    // still give their events, and a refusal among them takes precedence over the error.
    decode(out);
    if (m_state.refusal) {
        // Nothing more of this answer is wanted: the turn ends on the refusal now.
        out.emplace_back(ErrorEvent{*m_state.refusal, ErrorKind::Refusal});
        m_refused = true;
        return Flow::Stop;
    }
    if (!fed) {
        return std::unexpected(ProviderError::sse_parse("SSE frame exceeded " +
                                                        std::to_string(chat_exchange::max_stream_line_bytes) +
                                                        " bytes without a \\n\\n delimiter"));
    }
    return Flow::Continue;
}

std::expected<void, ProviderError> GeminiSseDecoder::finish(std::vector<StreamEvent>& out) {
    // The refusal has already been sent as the last event, so neither a Done nor a truncation
    // error may follow it.
    if (m_refused) return {};
    (void)m_decoder.finish(m_frames); // an event that was not closed is dropped
    decode(out);
    auto done = gemini_end_of_stream(m_state);
    if (!done) return std::unexpected(std::move(done.error()));
    out.emplace_back(*done);
    return {};
}

std::expected<void, ProviderError> gemini_read_stream(qorva_egress::ResponseStream& body,
                                                      const qorva_config::DebugConfig& dumps, EventSink& sink,
                                                      const qorva_base::Clock& clock) {
    // Each answer needs a new decoder, because counts, finish reason and refusal belong to one
    // answer and are not reset.
    GeminiSseDecoder decoder(dumps, clock);
    return chat_exchange::pump_body(body, sink, decoder);
}

} // namespace qorva_providers::gemini
