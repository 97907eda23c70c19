/*
 * Decodes the streamed answer of an OpenAI-style service into events. Bytes are cut into lines,
 * each data line is parsed as JSON, and text and reasoning go out at once, while tool calls are
 * gathered in the shared state until a finish reason arrives. That reason only stores a pending
 * end event, which is released with the token counts at [DONE] or when the body closes. An answer
 * that ends without a finish reason or a reported error is treated as truncated. Memory is bounded
 * per line, per call and per answer.
 */
#include <qorva_providers/openai/provider.hpp>

#include <qorva_providers/retry.hpp>
#include <qorva_providers/stop_values.hpp>

#include <qorva_base/error.hpp>
#include <qorva_base/log.hpp>
#include <qorva_base/saturating.hpp>
#include <qorva_base/text.hpp>
#include <qorva_egress/client.hpp>
#include <qorva_json/reader.hpp>
#include <qorva_json/writer.hpp>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <utility>

namespace qorva_providers::openai {

using chat_exchange::Flow;
using nlohmann::json;

namespace {

constexpr std::string_view log_target = "qorva_providers::openai";
constexpr std::string_view truncated_text =
    "OpenAI SSE stream closed before any terminal event ([DONE] / finish_reason / error) \u2014 "
    "response truncated";
constexpr std::string_view done_without_finish_text =
    "OpenAI SSE stream sent [DONE] with no finish_reason \u2014 response truncated before completion";


// Null stands for a missing key and for a value that is not an object, so lookups can be chained
// without checking each level.
const json* member(const json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

const std::string* string_member(const json& object, std::string_view key) {
    const json* value = member(object, key);
    return value != nullptr && value->is_string() ? &value->get_ref<const std::string&>() : nullptr;
}

// A negative, fractional or quoted number gives no value, and the callers then keep the count they
// already had.
std::optional<std::uint64_t> count_member(const json& object, std::string_view key) {
    const json* value = member(object, key);
    if (value == nullptr || !value->is_number_unsigned()) return std::nullopt;
    return value->get<std::uint64_t>();
}


// Moves the gathered calls out as events in slot order and empties the list, so a later finish
// reason does not emit them again.
void flush_tool_calls(OpenAISseState& state, std::vector<StreamEvent>& out) {
    for (auto& slot : state.tool_calls) {
        ToolCall call;
        call.id = std::move(slot.id);
        call.name = std::move(slot.name);
        auto input = qorva_json::parse(slot.arguments);
        // Arguments that do not parse become an empty object; the call is still emitted with its
        // id and name.
        call.input = input ? std::move(*input) : json::object();
        call.extra = std::move(slot.extra);
        out.emplace_back(std::move(call));
    }
    state.tool_calls.clear();
}

// The flag is what makes the line decoder stop reading; the event alone would only mark the answer
// as failed.
void abort_answer(OpenAISseState& state, std::string message, std::vector<StreamEvent>& out) {
    state.aborted = true;
    out.emplace_back(ErrorEvent{std::move(message)});
}

// False when the payload aborted the answer.
bool take_tool_fragments(const json& fragments, OpenAISseState& state, std::vector<StreamEvent>& out) {
    for (const auto& fragment : fragments) {
        // A fragment without an index belongs to slot 0, so all such fragments add to the same
        // call.
        std::size_t slot = 0;
        if (const json* index = member(fragment, "index")) {
            // Only a small index that opens at most one new slot: a remote value must not make
            // the reader allocate without bound.
            const std::size_t in_use = state.tool_calls.size();
            // With two slots in use, 0 and 1 continue a call, 2 opens a new one and 3 aborts. The
            // type is tested first because the conversions after it need an unsigned number.
            if (!index->is_number_unsigned() || index->get<std::uint64_t>() > in_use ||
                index->get<std::uint64_t>() >= max_tool_call_slots) {
                abort_answer(state,
                             "tool-call index " + qorva_json::to_compact(*index) +
                                 " is out of range (expected at most " +
                                 std::to_string(std::min(in_use, max_tool_call_slots - 1)) +
                                 ") \u2014 aborting stream",
                             out);
                return false;
            }
            slot = static_cast<std::size_t>(index->get<std::uint64_t>());
        }
        // The slot is at most the current size here, so adding one entry is enough to make the
        // access below valid, also for slot 0 of an empty list.
        if (slot == state.tool_calls.size()) state.tool_calls.emplace_back();
        ToolCallAccumulator& call = state.tool_calls[slot];
        // An id replaces the earlier one, while argument text is appended, since arguments arrive
        // in pieces. An empty name is ignored so that a later fragment cannot wipe the name
        // already received.
        if (const std::string* id = string_member(fragment, "id")) call.id = *id;
        if (const json* function = member(fragment, "function")) {
            if (const std::string* name = string_member(*function, "name"); name != nullptr && !name->empty()) {
                call.name = *name;
            }
            if (const std::string* arguments = string_member(*function, "arguments")) {
                // This limit is per call and is tested before appending; reaching it exactly is
                // allowed.
                if (call.arguments.size() + arguments->size() > max_tool_arguments_bytes) {
                    abort_answer(state,
                                 "tool-call arguments exceeded " + std::to_string(max_tool_arguments_bytes) +
                                     " bytes \u2014 aborting stream to bound memory",
                                 out);
                    return false;
                }
                // This limit covers the arguments of all calls together. Each accepted piece keeps
                // the held count within the maximum, so the subtraction does not wrap, whereas a
                // sum of the two sizes could overflow. With a maximum of 100 and 90 held, a piece
                // of 10 passes and one of 11 aborts.
                if (arguments->size() > state.max_held_arguments - state.held_arguments) {
                    abort_answer(state, answer_bound_error(state.max_held_arguments), out);
                    return false;
                }
                state.held_arguments += arguments->size();
                call.arguments += *arguments;
            }
        }
        if (const json* extra = member(fragment, "extra_content"); extra != nullptr && !extra->is_null()) {
            call.extra = *extra;
        }
    }
    return true;
}

void take_finish_reason(const std::string& reason, OpenAISseState& state, std::vector<StreamEvent>& out) {
    Done done;
    // A model that refuses writes its refusal in the delta's own member and still ends with
    // "stop": the answer ends as refused, whatever the finish reason says.
    const std::string_view value = state.refused ? refusal_stop_value : std::string_view(reason);
    // The last argument is taken before a cut call is removed, so an answer whose only call was
    // cut still counts as having calls.
    end_answer(done, StopFamily::OpenAI, value, !state.tool_calls.empty());
    // An answer cut at its limit was writing its last call: that one is named and not run, the
    // calls before it are whole.
    if (done.finish_reason == FinishReason::Length) {
        done.calls_whole = true;
        if (!state.tool_calls.empty()) {
            done.cut_call = std::move(state.tool_calls.back().name);
            state.tool_calls.pop_back();
        }
    }
    // Flushing must follow the removal above, or the cut call would be emitted like a whole one.
    flush_tool_calls(state, out);
    // The end is held back rather than emitted because the token counts can arrive in a later
    // frame. A further finish reason replaces the stored one.
    state.pending = done;
}

} // namespace

void openai_decode_sse(std::string_view payload, OpenAISseState& state, std::vector<StreamEvent>& out) {
    auto parsed = qorva_json::parse(payload);
    // A frame that does not parse is logged, with its payload shortened, and skipped; the rest of
    // the stream is still read.
    if (!parsed) {
        QLOG_WARN(log_target, "discarding malformed OpenAI SSE data frame",
                  {{"error", parsed.error().display()},
                   {"payload", std::string(qorva_base::truncate_to_code_points(payload, 200))}});
        return;
    }
    const json& chunk = *parsed;
    // A reported error produces an event but does not set the aborted flag, so reading goes on. An
    // error without a message string is shown as its JSON.
    if (const json* error = member(chunk, "error")) {
        const std::string* message = string_member(*error, "message");
        out.emplace_back(ErrorEvent{message != nullptr ? *message : qorva_json::to_compact(*error)});
        return;
    }
    // Usage is read before the choices are checked, because the frame that carries it can have an
    // empty choices array and would leave the function there.
    if (const json* usage = member(chunk, "usage"); usage != nullptr && usage->is_object()) {
        // `prompt_tokens` counts the whole prompt, the part served from the cache included.
        state.input_tokens = count_member(*usage, "prompt_tokens").value_or(state.input_tokens);
        // The cached count comes in two shapes, and the flat member wins over the nested one when
        // both are present.
        if (auto hit = count_member(*usage, "prompt_cache_hit_tokens")) {
            state.cache_read_tokens = *hit;
        } else if (const json* details = member(*usage, "prompt_tokens_details")) {
            if (auto cached = count_member(*details, "cached_tokens")) state.cache_read_tokens = *cached;
        }
        state.output_tokens = count_member(*usage, "completion_tokens").value_or(state.output_tokens);
    }
    const json* choices = member(chunk, "choices");
    if (choices == nullptr || !choices->is_array() || choices->empty()) return;
    // Only the first choice is decoded.
    const json& choice = (*choices)[0];
    if (const json* delta = member(choice, "delta")) {
        // Services use either name for reasoning text. The second is tried only when the first is
        // not a string, so a frame with both does not show the reasoning twice.
        const std::string* reasoning = string_member(*delta, "reasoning_content");
        if (reasoning == nullptr) reasoning = string_member(*delta, "reasoning");
        if (reasoning != nullptr && !reasoning->empty()) out.emplace_back(ThinkingDelta{*reasoning});

        // The refusal is what the user is shown in place of an answer.
        if (const std::string* refusal = string_member(*delta, "refusal");
            refusal != nullptr && !refusal->empty()) {
            state.refused = true;
            out.emplace_back(TextDelta{*refusal});
        }
        if (const std::string* content = string_member(*delta, "content"); content != nullptr && !content->empty()) {
            bool thought = false;
            if (const json* extra = member(*delta, "extra_content")) {
                if (const json* google = member(*extra, "google")) {
                    const json* flag = member(*google, "thought");
                    // Content flagged this way is reasoning sent in the ordinary text member, so
                    // it must not reach the user as part of the answer.
                    thought = flag != nullptr && flag->is_boolean() && flag->get<bool>();
                }
            }
            if (thought) {
                out.emplace_back(ThinkingDelta{*content});
            } else {
                out.emplace_back(TextDelta{*content});
            }
        }
        if (const json* fragments = member(*delta, "tool_calls"); fragments != nullptr && fragments->is_array()) {
            // Leaving here after an abort skips the finish reason, so no normal end is stored for
            // an aborted answer.
            if (!take_tool_fragments(*fragments, state, out)) return;
        }
    }
    // The finish reason is handled after the delta so that tool fragments in the same frame are
    // part of the flushed calls. It is null in frames before the end, which the string check
    // passes over.
    if (const std::string* reason = string_member(choice, "finish_reason")) {
        take_finish_reason(*reason, state, out);
    }
}

// Hands out the stored end once and clears it. The counts are filled in now, not when the reason
// arrived, so usage from later frames is included.
std::optional<Done> take_pending_done(OpenAISseState& state) {
    if (!state.pending) return std::nullopt;
    Done done = *state.pending;
    state.pending.reset();
    done.usage = {state.input_tokens, state.output_tokens, 0, state.cache_read_tokens};
    return done;
}

// ---------------------------------------------------------------------------------------------
// Framing

OpenAiSseDecoder::OpenAiSseDecoder(qorva_config::DebugConfig dumps) : m_dumps(std::move(dumps)) {}

std::expected<Flow, ProviderError> OpenAiSseDecoder::line(std::string_view text,
                                                          std::vector<StreamEvent>& out) {
    const std::string_view trimmed = qorva_base::trim(text);
    // A leading colon marks a comment in the event stream format, often sent just to keep the
    // connection open.
    if (trimmed.empty() || trimmed.front() == ':') return Flow::Continue;
    if (trimmed.size() < 6 || !trimmed.starts_with("data: ")) return Flow::Continue;
    const std::string_view payload = trimmed.substr(6);
    retry::dump_response_text(m_dumps, payload);
    if (payload == "[DONE]") {
        // The marker alone does not prove a complete answer: without a stored finish reason it is
        // reported as an error.
        auto done = take_pending_done(m_state);
        if (!done) return std::unexpected(ProviderError::sse_parse(std::string(done_without_finish_text)));
        out.emplace_back(*done);
        return Flow::Stop;
    }
    // The list may already hold events from earlier lines of the same chunk, so only those added
    // from here on are examined.
    const std::size_t before = out.size();
    openai_decode_sse(payload, m_state, out);
    for (std::size_t i = before; i < out.size(); ++i) {
        // Remembered for finish(), which then accepts a body that closes without a normal end, as
        // the error has already been passed on.
        if (std::holds_alternative<ErrorEvent>(out[i])) m_terminal = true;
    }
    return m_state.aborted ? Flow::Stop : Flow::Continue;
}

// Splits a chunk into lines and carries an unfinished one over to the next call in m_partial. The
// text being split is a view into m_decoded, so that buffer must not change while the loop runs.
std::expected<Flow, ProviderError> OpenAiSseDecoder::feed(std::string_view chunk,
                                                          std::vector<StreamEvent>& out) {
    m_decoded.clear();
    m_utf8.feed_into(chunk, m_decoded);
    std::string_view text = m_decoded;
    while (!text.empty()) {
        const void* hit = std::memchr(text.data(), '\n', text.size());
        if (hit == nullptr) {
            // The size is checked before appending, so a sender that leaves out newlines cannot
            // grow the buffer past the limit.
            if (m_partial.size() + text.size() > chat_exchange::max_stream_line_bytes) {
                return std::unexpected(ProviderError::sse_parse(
                    "SSE frame exceeded " + std::to_string(chat_exchange::max_stream_line_bytes) +
                    " bytes without a newline delimiter"));
            }
            m_partial.append(text);
            break;
        }
        const auto end = static_cast<std::size_t>(static_cast<const char*>(hit) - text.data());
        std::expected<Flow, ProviderError> flow;
        // A line that lies wholly in this chunk is decoded in place. One split as "data: {" and
        // "}" plus a newline is joined in m_partial first.
        if (m_partial.empty()) {
            flow = line(text.substr(0, end), out);
        } else {
            if (m_partial.size() + end > chat_exchange::max_stream_line_bytes) {
                return std::unexpected(ProviderError::sse_parse(
                    "SSE frame exceeded " + std::to_string(chat_exchange::max_stream_line_bytes) +
                    " bytes without a newline delimiter"));
            }
            m_partial.append(text.substr(0, end));
            flow = line(m_partial, out);
            // Clearing has to wait until line() returns, since it reads through a view of this
            // buffer.
            m_partial.clear();
        }
        // On a stop or an error the remaining text of the chunk is left undecoded.
        if (!flow || *flow == Flow::Stop) return flow;
        text.remove_prefix(end + 1);
    }
    return Flow::Continue;
}

std::expected<void, ProviderError> OpenAiSseDecoder::finish(std::vector<StreamEvent>& out) {
    // An unterminated last line is never decoded.
    if (m_terminal) return {};
    // A service that closes the body after its finish reason without sending [DONE] has still
    // given a whole answer, so the stored end is emitted here.
    if (auto done = take_pending_done(m_state)) {
        out.emplace_back(*done);
        return {};
    }
    return std::unexpected(ProviderError::connection(std::string(truncated_text)));
}

std::expected<void, ProviderError> openai_read_stream(qorva_egress::ResponseStream& body,
                                                      const qorva_config::DebugConfig& dumps,
                                                      EventSink& sink) {
    OpenAiSseDecoder decoder(dumps);
    // The bound is set before reading starts, so it applies from the first chunk. The decoder is
    // local to this call, so no state carries over from one answer to the next.
    decoder.set_answer_bound(sink.answer_bound());
    return chat_exchange::pump_body(body, sink, decoder);
}

} // namespace qorva_providers::openai
