/*
 * Turns the body of a streamed Anthropic answer into StreamEvents. Chunks pass through an SSE
 * decoder that cuts them into frames; each frame is decoded against one AnthropicSseState, which
 * carries the open block, the partial tool arguments and signatures, the token counts and the
 * finished tool calls from event to event, so frames must arrive in stream order. Text and
 * thinking go out as they come, while tool calls wait until message_delta tells how the answer
 * ended. The framer remembers whether a Done or an ErrorEvent has come out, and finish() reports a
 * body that ends without either as a connection error.
 */
#include <qorva_providers/anthropic/shared.hpp>

#include "payload_scan.hpp"

#include <qorva_providers/retry.hpp>
#include <qorva_providers/stop_values.hpp>

#include <qorva_base/error.hpp>
#include <qorva_base/log.hpp>
#include <qorva_base/saturating.hpp>
#include <qorva_base/utf8.hpp>
#include <qorva_egress/client.hpp>
#include <qorva_json/reader.hpp>

#include <algorithm>
#include <cstdio>
#include <utility>

namespace qorva_providers::anthropic_shared {

using nlohmann::json;

namespace {

constexpr std::string_view log_target = "qorva_providers::anthropic";
constexpr std::string_view truncated_text =
    "Anthropic SSE stream closed before a terminal event (message_delta / error) \u2014 response "
    "truncated";

// Gives null both for a missing key and for a value that is not an object, so lookups can be
// chained without type checks. The pointer leads into the document and lasts no longer than it
// does.
const json* member(const json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

const std::string* string_member(const json& object, std::string_view key) {
    const json* value = member(object, key);
    // get_ref throws on another type, so the string check must come first; a number or null under
    // the key reads as absent.
    return value != nullptr && value->is_string() ? &value->get_ref<const std::string&>() : nullptr;
}

// A token count: a non-negative integer, else 0.
std::uint64_t count_member(const json& object, std::string_view key) {
    const json* value = member(object, key);
    // The parser stores whole numbers without a sign as unsigned, so 12 is read as 12, while -5
    // and 12.0 both give 0.
    return value != nullptr && value->is_number_unsigned() ? value->get<std::uint64_t>() : 0;
}

// Opens a block and clears what an earlier block of the same kind may have left, so that pieces of
// two blocks are never joined. Emits nothing: the content follows in deltas or goes out at the
// block's stop.
void on_block_start(const json& payload, AnthropicSseState& state) {
    const json* block = member(payload, "content_block");
    const std::string* type = block != nullptr ? string_member(*block, "type") : nullptr;
    // A block without a readable type is still recorded as open, with an empty type, which matches
    // none of the kinds below. Those branches may therefore dereference block: a non-empty type
    // proves it is not null.
    state.current_block_type = type != nullptr ? *type : std::string();
    // Numbers blocks from 0 by counting starts, not by reading an index from the payload. Blocks
    // that are left out take a number too: after a text block and a left-out one, a tool call gets
    // block 2.
    state.block = state.block ? *state.block + 1 : 0;
    const std::string& kind = *state.current_block_type;
    if (kind != "text" && kind != "tool_use" && kind != "thinking" && kind != "redacted_thinking") {
        // Server tools' calls and results come in pairs the program never asks for: the
        // conversation leaves them out whole.
        QLOG_DEBUG(log_target, "leaving out a content block the conversation cannot hold",
                   {{"type", kind}, {"block", *state.block}});
    }
    if (*state.current_block_type == "tool_use") {
        const std::string* id = string_member(*block, "id");
        const std::string* name = string_member(*block, "name");
        state.tool_id = id != nullptr ? *id : std::string();
        state.tool_name = name != nullptr ? *name : std::string();
        state.tool_arguments.clear();
    } else if (*state.current_block_type == "thinking") {
        state.thinking_signature.clear();
        // A thinking block may arrive with its signature already in place.
        if (const std::string* signature = string_member(*block, "signature")) {
            // Later signature deltas are appended to this value, they do not replace it.
            state.thinking_signature = *signature;
        }
    } else if (*state.current_block_type == "redacted_thinking") {
        const std::string* data = string_member(*block, "data");
        state.redacted_data = data != nullptr ? *data : std::string();
    }
}

// Closes the open block. Signatures and redacted data go out at once, but a finished tool call is
// only put in held_calls, because on_message_delta may still have to withdraw it. A stop with no
// open block has an empty type and emits nothing.
void on_block_stop(AnthropicSseState& state, std::vector<StreamEvent>& out) {
    const std::string type = state.current_block_type.value_or("");
    // The type is copied out before the reset; from here on on_message_delta no longer sees an
    // open call and goes by last_block_was_call instead.
    state.current_block_type.reset();
    state.last_block_was_call = type == "tool_use";
    if (type == "tool_use") {
        auto input = qorva_json::parse(state.tool_arguments);
        state.tool_arguments.clear();
        ToolCall call;
        call.id = std::move(state.tool_id);
        call.name = std::move(state.tool_name);
        // Arguments that do not parse become an empty object, so the call keeps its place in the
        // answer.
        call.input = input ? std::move(*input) : json::object();
        call.block = state.block;
        // A moved-from string has an unspecified value, so both are cleared explicitly before the
        // next block.
        state.tool_id.clear();
        state.tool_name.clear();
        if (call.id.empty()) {
            // The call enters the conversation here: give it its id once.
            call.id = generate_tool_use_id(*state.clock, state.generated_ids++);
        }
        state.held_calls.push_back(std::move(call));
    } else if (type == "thinking") {
        // Without a signature the block ends silently; its text has already gone out as deltas.
        if (!state.thinking_signature.empty()) {
            out.emplace_back(
                ThinkingSignature{std::exchange(state.thinking_signature, {}), state.block});
        }
    } else if (type == "redacted_thinking") {
        out.emplace_back(RedactedThinking{std::exchange(state.redacted_data, {}), state.block});
    }
}

/// Adds a partial piece of the block being received, unless that takes it past the answer's
/// bound: then the answer ends with the bound's error.
void append_partial(std::string& held, std::string_view piece, AnthropicSseState& state,
                    std::vector<StreamEvent>& out) {
    // Compares with the room left instead of adding sizes, so nothing can overflow. With a bound
    // of 100 and 90 bytes held, a piece of 10 fits and one of 11 does not. The min keeps the
    // subtraction from wrapping when held is already past the bound, as a signature taken from the
    // block's start can be, since that one is not measured.
    if (piece.size() > state.max_partial_bytes - std::min(held.size(), state.max_partial_bytes)) {
        // Makes decode_event ignore everything that follows, so no Done comes after this error and
        // the held calls are never sent.
        state.over_bound = true;
        held.clear();
        out.emplace_back(ErrorEvent{answer_bound_error(state.max_partial_bytes)});
        return;
    }
    held += piece;
}

// The document-based way to read a delta, taken when the scan in decode_event gives no result.
// Both ways must treat the four kinds alike, or the same delta would yield different events
// depending on the path.
void on_delta(const json& payload, AnthropicSseState& state, std::vector<StreamEvent>& out) {
    const json* delta = member(payload, "delta");
    if (delta == nullptr) return;
    const std::string* type = string_member(*delta, "type");
    if (type == nullptr) return;
    if (*type == "text_delta") {
        if (const std::string* text = string_member(*delta, "text"))
            out.emplace_back(TextDelta{*text, state.block});
    } else if (*type == "thinking_delta") {
        if (const std::string* text = string_member(*delta, "thinking"))
            out.emplace_back(ThinkingDelta{*text, state.block});
    } else if (*type == "input_json_delta") {
        if (const std::string* piece = string_member(*delta, "partial_json"))
            append_partial(state.tool_arguments, *piece, state, out);
    } else if (*type == "signature_delta") {
        if (const std::string* piece = string_member(*delta, "signature"))
            append_partial(state.thinking_signature, *piece, state, out);
    }
}

// Ends the answer: fixes the usage and the finish reason, decides which held calls are whole, then
// sends those calls and last of all Done.
void on_message_delta(const json& payload, AnthropicSseState& state,
                      std::vector<StreamEvent>& out) {
    const json* delta = member(payload, "delta");
    const std::string* stop_value = delta != nullptr ? string_member(*delta, "stop_reason") : nullptr;
    if (const json* usage = member(payload, "usage")) {
        // The count replaces the earlier one and is not added to it.
        state.output_tokens = count_member(*usage, "output_tokens");
    }
    Done done;
    // Anthropic's input_tokens are the prompt's tokens after the last cache breakpoint; the
    // usage counts the whole prompt, its cache writes and reads included, as the other vendors do.
    const std::uint64_t prompt = qorva_base::saturating_add(
        qorva_base::saturating_add(state.input_tokens, state.cache_creation_tokens), state.cache_read_tokens);
    done.usage = {prompt, state.output_tokens, state.cache_creation_tokens, state.cache_read_tokens};
    // Must run before held_calls is emptied, since it is told whether the answer holds calls, and
    // before the check below, which reads the finish reason from done.
    end_answer(done, state.family,
               stop_value != nullptr ? std::optional<std::string_view>(*stop_value) : std::nullopt,
               !state.held_calls.empty());
    done.cache_ttl = state.cache_ttl;
    // An answer cut at its limit cut the call it was writing, when its last block was one (or
    // one is still open): that call is named and not run; the calls before it are whole.
    if (done.finish_reason == FinishReason::Length) {
        done.calls_whole = true;
        const bool open_call = state.current_block_type == std::optional<std::string>("tool_use");
        // Take calls A and B, with the limit reached in B. If B is still open, its name is in
        // tool_name and A is the only held call. If B was closed, it is the last held call and is
        // taken out here. If a text block closed after both, neither was cut and both are sent.
        if (open_call) {
            done.cut_call = state.tool_name;
        } else if (state.last_block_was_call && !state.held_calls.empty()) {
            done.cut_call = std::move(state.held_calls.back().name);
            state.held_calls.pop_back();
        }
    }
    for (auto& call : state.held_calls)
        out.emplace_back(std::move(call));
    state.held_calls.clear();
    out.emplace_back(std::move(done));
}

// Handles one parsed event. message_start only stores the prompt's counts, which on_message_delta
// needs for the usage, so nothing goes out for it.
void decode_document(std::string_view event, const json& payload, AnthropicSseState& state,
                     std::vector<StreamEvent>& out) {
    if (event == "message_start") {
        const json* message = member(payload, "message");
        const json* usage = message != nullptr ? member(*message, "usage") : nullptr;
        if (usage != nullptr) {
            state.input_tokens = count_member(*usage, "input_tokens");
            state.cache_creation_tokens = count_member(*usage, "cache_creation_input_tokens");
            state.cache_read_tokens = count_member(*usage, "cache_read_input_tokens");
        }
    } else if (event == "content_block_start") {
        on_block_start(payload, state);
    } else if (event == "content_block_delta") {
        on_delta(payload, state, out);
    } else if (event == "content_block_stop") {
        on_block_stop(state, out);
    } else if (event == "message_delta") {
        on_message_delta(payload, state, out);
    } else if (event == "error") {
        const json* error = member(payload, "error");
        const std::string* message = error != nullptr ? string_member(*error, "message") : nullptr;
        out.emplace_back(ErrorEvent{message != nullptr ? *message : "Unknown API error"});
    }
    // "ping", "message_stop" and any other name give nothing.
}

} // namespace

namespace {

// Decodes one event, first by the quick scan for deltas and otherwise through a full parse. The
// check argument tells the scan whether the data still needs its UTF-8 verified.
void decode_event(std::string_view event, std::string_view data, AnthropicSseState& state,
                  std::vector<StreamEvent>& out, detail::Utf8Check check) {
    if (state.over_bound) return; // the answer ended at its bound
    // The bulk of an answer is text deltas: those are read without building a document.
    if (event == "content_block_delta") {
        if (auto delta = detail::scan_content_block_delta(data, check)) {
            switch (delta->kind) {
            case detail::DeltaKind::Text:
                out.emplace_back(TextDelta{std::move(delta->value), state.block});
                break;
            case detail::DeltaKind::Thinking:
                out.emplace_back(ThinkingDelta{std::move(delta->value), state.block});
                break;
            case detail::DeltaKind::InputJson:
                append_partial(state.tool_arguments, delta->value, state, out);
                break;
            case detail::DeltaKind::Signature:
                append_partial(state.thinking_signature, delta->value, state, out);
                break;
            // The scan did read the delta but it carries nothing to emit; returning below saves a
            // pointless parse.
            case detail::DeltaKind::None: break;
            }
            return;
        }
    }
    auto payload = qorva_json::parse(data);
    if (!payload) {
        // One unreadable frame does not end the answer: it is logged, with its payload cut to 200
        // code points, and the state stays as it was.
        QLOG_WARN(log_target, "discarding malformed Anthropic SSE data frame",
                  {{"error", payload.error().display()},
                   {"payload", std::string(qorva_base::truncate_to_code_points(data, 200))}});
        return;
    }
    decode_document(event, *payload, state, out);
}

} // namespace

// Decodes a single event for callers that keep the state themselves. Nothing is known about where
// the data comes from, so its UTF-8 is checked, unlike in the framer. The caller must also watch
// for the end of the answer on its own.
void anthropic_decode_sse(std::string_view event, std::string_view data, AnthropicSseState& state,
                          std::vector<StreamEvent>& out) {
    decode_event(event, data, state, out, detail::Utf8Check::Check);
}

// ---------------------------------------------------------------------------------------------
// Framing

AnthropicSseFramer::AnthropicSseFramer(qorva_config::DebugConfig dumps,
                                       const qorva_base::Clock& clock)
    : m_dumps(std::move(dumps)), m_decoder(max_sse_event_bytes) {
    // Only the address is kept, so the clock must outlive the framer.
    m_state.clock = &clock;
}

// Decodes the frames in order and empties the list, so the same buffer can serve the next chunk.
void AnthropicSseFramer::decode(std::vector<qorva_egress::SseEvent>& frames,
                                std::vector<StreamEvent>& out) {
    for (auto& frame : frames) {
        // Dumped before decoding, so a frame that turns out malformed is passed to the dump as
        // well.
        retry::dump_response_text(m_dumps, frame.data);
        // out may already hold events from earlier calls; only those added by this frame are
        // searched for a terminal one.
        const std::size_t before = out.size();
        // The SSE decoder hands out valid UTF-8 only.
        decode_event(frame.event, frame.data, m_state, out, detail::Utf8Check::AlreadyValid);
        for (std::size_t i = before; i < out.size(); ++i) {
            if (std::holds_alternative<Done>(out[i]) || std::holds_alternative<ErrorEvent>(out[i]))
                m_terminal = true;
        }
    }
    frames.clear();
}

std::expected<void, ProviderError> AnthropicSseFramer::feed(std::string_view chunk,
                                                            std::vector<StreamEvent>& out) {
    auto fed = m_decoder.feed(chunk, m_frames);
    // Frames completed before the decoder failed are decoded first, so the caller gets their
    // events along with the error.
    decode(m_frames, out);
    if (!fed) {
        return std::unexpected(ProviderError::sse_parse(
            "SSE event exceeded " + std::to_string(max_sse_event_bytes) +
            " bytes without a \\n\\n delimiter"));
    }
    return {};
}

std::expected<void, ProviderError> AnthropicSseFramer::finish(std::vector<StreamEvent>& out) {
    // Ending the input can still release a last frame, and that frame may hold the terminal event,
    // so it is decoded before m_terminal is tested.
    auto finished = m_decoder.finish(m_frames);
    decode(m_frames, out);
    if (!finished) {
        return std::unexpected(ProviderError::sse_parse(
            "SSE event exceeded " + std::to_string(max_sse_event_bytes) +
            " bytes without a \\n\\n delimiter"));
    }
    // An ErrorEvent counts as an ending too, including the one for an answer past its bound, so
    // such a stream is not reported as truncated on top.
    if (!m_terminal) return std::unexpected(ProviderError::connection(std::string(truncated_text)));
    return {};
}

// Reads the body to its end and passes the events to the sink. Success also covers a cancelled
// turn and a sink that takes no more events; an error is returned only when the connection or the
// framing failed, or the body ended too early.
std::expected<void, ProviderError> anthropic_sse_stream(qorva_egress::ResponseStream& body,
                                                        const qorva_config::DebugConfig& dumps,
                                                        EventSink& sink,
                                                        const qorva_base::Clock& clock,
                                                        std::optional<CacheTtl> cache_ttl) {
    AnthropicSseFramer framer(dumps, clock);
    framer.set_answer_bound(sink.answer_bound());
    framer.set_cache_ttl(cache_ttl);
    std::vector<StreamEvent> events;
    // Returns false as soon as the sink refuses an event; the callers then leave at once, so the
    // events not yet sent are dropped with the vector.
    auto deliver = [&]() {
        for (auto& event : events) {
            if (!sink.send(std::move(event))) return false;
        }
        events.clear();
        return true;
    };
    for (;;) {
        auto chunk = body.next_chunk(sink.token());
        if (!chunk) {
            // Cancelled: the consumer went away or the turn was cancelled; nobody is waiting
            // for an error then.
            if (sink.token().is_cancelled() ||
                chunk.error().kind() == qorva_egress::EgressError::Kind::Cancelled) {
                return {};
            }
            return std::unexpected(ProviderError::connection(chunk.error().text_without_url()));
        }
        // The outer level holds a read error, the inner one the data: an empty inner value marks
        // the end of the body.
        if (!*chunk) break;
        auto fed = framer.feed(**chunk, events);
        // Delivery comes before the error check, so what was decoded ahead of a framing error
        // still reaches the consumer. If the sink refuses, the framing error is not reported
        // either.
        if (!deliver()) return {};
        if (!fed) return std::unexpected(fed.error());
    }
    auto finished = framer.finish(events);
    // The same order as in the loop: the last events go out first, then the result of finish() is
    // returned.
    if (!deliver()) return {};
    return finished;
}

} // namespace qorva_providers::anthropic_shared
