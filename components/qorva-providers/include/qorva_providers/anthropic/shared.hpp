#pragma once
// The Anthropic Messages wire protocol in both directions, shared by the Anthropic client and
// the Bedrock and Vertex AI paths for Anthropic models.
//
// Request side:
//
//     nlohmann::json body = anthropic_build_body(request, compat);   // model, messages, ...
//     if (prompt_caching) apply_prompt_cache_markers(body, request.cache_ttl);
//     std::string wire = qorva_json::to_compact(body);                // members in byte order
//
// Answer side, fed with the body as it arrives:
//
//     AnthropicSseFramer framer(dumps);
//     std::vector<StreamEvent> events;
//     auto fed = framer.feed(chunk, events);          // SseParse error past 1 MiB in one event
//     ...
//     auto end = framer.finish(events);               // Connection error when truncated
//
// Every JSON object built here is a `nlohmann::json` map: its members come out in ascending
// byte order of their names.

#include <qorva_providers/conversation_rules.hpp>
#include <qorva_providers/error.hpp>
#include <qorva_providers/provider.hpp>
#include <qorva_providers/stop_values.hpp>

#include <qorva_base/clock.hpp>
#include <qorva_config/sections/diagnostics.hpp>
#include <qorva_config/sections/providers.hpp>
#include <qorva_egress/stream_decoders.hpp>

#include <qorva_json/value.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qorva_egress {
class ResponseStream;
}

namespace qorva_providers::anthropic_shared {

using qorva_config::ProviderCompat;

// ---------------------------------------------------------------------------------------------
// Requests

/// The "messages" array for `messages` under the switches `auto_tool_id`, `merge_same_role`,
/// `cache_message_breakpoints`, `ensure_alternation` (each on only when true) and
/// `strip_patterns`. System messages are skipped; "tool" messages go as "user" messages.
///
/// With `auto_tool_id` on, a tool_use block without an id gets one derived from its place in
/// the conversation ("toolu_auto_<message>_<block>"), so the id is the same in every request and
/// unique within its message; a tool_result without a tool_use_id takes the id of the next such
/// call of the latest assistant message, in order, so results still match their calls.
///
/// The conversation is written for `model`, the model the request goes to: every call id takes
/// Anthropic's form (`ToolIdRule::Anthropic`), and a thinking block goes back only when `model`
/// produced it (`reasoning_belongs_to`) and it is signed or redacted, as the vendor checks
/// both; reasoning another vendor or model produced is left out. A message left without a block
/// is left out.
[[nodiscard]] nlohmann::json anthropic_build_messages(const std::vector<qorva_types::Message>& messages,
                                                      const ProviderCompat& compat, std::string_view model);

/// Sets what every Claude body (Anthropic's, Bedrock's, Vertex AI's) carries of `request`'s
/// conversation: "messages" (`anthropic_build_messages` for `request.model`), "max_tokens" and,
/// with thinking on, "thinking" with the limits the vendor takes (`fit_claude_token_limits`).
/// Thinking stays off while a tool loop is open (the last message carries tool results) and the
/// assistant message that made its calls does not begin with a thinking block, which the vendor
/// refuses (a conversation that began on another vendor or model, a fallback of the chain).
void put_claude_conversation(nlohmann::json& body, const ChatRequest& request, const ProviderCompat& compat);

/// The "tools" array: {"description", "input_schema", "name"} per definition, in order. A
/// deferred tool gets "(Deferred) " + its summary + " — Use ToolSearch to load full schema
/// before calling." and the schema {"properties": {}, "type": "object"}; other schemas are
/// shaped by Anthropic's rules (`shape_tool_schema`): an object root without top-level
/// "oneOf", "allOf" and "anyOf".
[[nodiscard]] nlohmann::json anthropic_build_tools(const std::vector<ToolDefinition>& tools);

/// The chat-turn body without caching markers: max_tokens, messages, model, stream (true),
/// system ([] or one text block), thinking (when enabled), tools (when there are any).
[[nodiscard]] nlohmann::json anthropic_build_body(const ChatRequest& request,
                                                  const ProviderCompat& compat);

/// Sets "cache_control" ({"type": "ephemeral"}, with "ttl": "1h" for OneHour, nothing at all
/// for Disabled) on the last system block, the last tool, and the last content block of the
/// last message (or that message itself when it has no object block last). Does nothing when
/// `body` is not an object.
void apply_prompt_cache_markers(nlohmann::json& body, std::optional<CacheTtl> ttl);

/// The lifetime the markers of `ttl` give the cache entries they write: OneHour for OneHour,
/// else FiveMinutes (a marker without "ttl"; Disabled writes none).
[[nodiscard]] CacheTtl sent_cache_ttl(std::optional<CacheTtl> ttl);

/// The compact JSON of the chat-turn body, with the caching markers of `request.cache_ttl` when
/// `prompt_caching`: the bytes of `anthropic_build_body` and `apply_prompt_cache_markers`, the
/// tools written from their definitions without a copy of every schema in between.
[[nodiscard]] std::string anthropic_body_text(const ChatRequest& request, const ProviderCompat& compat,
                                              bool prompt_caching);

/// A tool_use id for a call that arrives without one: "toolu_" + the clock's Unix milliseconds
/// in hex + "_" + eight hex digits mixed from those milliseconds and `sequence`. Distinct
/// sequences within one millisecond give distinct ids.
[[nodiscard]] std::string generate_tool_use_id(const qorva_base::Clock& clock,
                                               std::uint32_t sequence);

/// Gives every tool_use block of `blocks` whose id is empty an id of `generate_tool_use_id`,
/// unique within `blocks`; returns how many it gave. For the engine to call where a call enters
/// the conversation, so the id is given once and kept.
std::size_t assign_missing_tool_ids(std::vector<qorva_types::ContentBlock>& blocks,
                                    const qorva_base::Clock& clock = qorva_base::system_clock());

// ---------------------------------------------------------------------------------------------
// Answers

/// Largest single server-sent event of an answer.
inline constexpr std::size_t max_sse_event_bytes = 1'048'576;

/// Per-answer decoder state; created empty, used for one answer.
struct AnthropicSseState {
    std::string tool_arguments; ///< partial_json pieces of the tool_use block being received
    std::string tool_id;
    std::string tool_name;
    std::optional<std::string> current_block_type; ///< absent between blocks
    std::uint64_t input_tokens = 0;
    std::uint64_t output_tokens = 0;
    std::uint64_t cache_creation_tokens = 0;
    std::uint64_t cache_read_tokens = 0;
    std::string thinking_signature; ///< signature_delta pieces of the thinking block
    std::string redacted_data;      ///< data of the redacted_thinking block being received
    std::uint32_t generated_ids = 0;
    const qorva_base::Clock* clock = &qorva_base::system_clock(); ///< for generated tool ids
    /// The answer's bound (`EventSink::answer_bound`): partial tool input or signature pieces
    /// beyond it end the answer with `answer_bound_error`, and every later event is ignored.
    std::size_t max_partial_bytes = std::numeric_limits<std::size_t>::max();
    bool over_bound = false;
    /// The table the stop value is read with: Bedrock's Claude adds its guardrail's values.
    StopFamily family = StopFamily::Anthropic;
    /// The lifetime the request's cache markers carried, passed on in Done.
    std::optional<CacheTtl> cache_ttl{};
    /// Tool calls whose blocks ended: they go out with the stop value; when it says the answer
    /// was cut inside the last of them, that one is named and left out.
    std::vector<ToolCall> held_calls{};
    /// Whether the block that ended last was a call: a limit then cut that call.
    bool last_block_was_call = false;
    /// The number of the block being received (the latest started): blocks are numbered in the
    /// order they start, and every piece carries its block's number. Absent before the first.
    BlockIndex block{};
};

/// Decodes one event (name and data payload) into `out`: text and thinking deltas, the
/// ToolCalls of the ended tool_use blocks just before Done (none when the answer was cut), a
/// ThinkingSignature at the end of a signed thinking block, a RedactedThinking at the end of a
/// redacted one, Done at "message_delta", ErrorEvent at "error". Every piece carries the number
/// of its block (a held call its own), so that the answer can be rebuilt in the order it came.
/// A block of a kind the conversation cannot hold (server tools and their results) gives
/// nothing and is named in a DEBUG line.
/// A payload that is not JSON is skipped with a WARN under `qorva_providers::anthropic`. The
/// stop value is read through `answer_end` with the state's family. Never fails.
void anthropic_decode_sse(std::string_view event, std::string_view data,
                          AnthropicSseState& state, std::vector<StreamEvent>& out);

/// Frames an answer body into events and decodes them. Lines may end in LF, CR LF or CR; a
/// character split between chunks is kept whole. Each data payload goes to the response dump
/// before it is decoded.
class AnthropicSseFramer {
public:
    explicit AnthropicSseFramer(qorva_config::DebugConfig dumps = {},
                                const qorva_base::Clock& clock = qorva_base::system_clock());

    /// Appends the events `chunk` completes. Fails with SseParse "SSE event exceeded 1048576
    /// bytes without a \n\n delimiter" when one event grows past the cap (events completed
    /// before it are still appended); the framer stays failed.
    [[nodiscard]] std::expected<void, ProviderError> feed(std::string_view chunk,
                                                          std::vector<StreamEvent>& out);
    /// The body ended: an unfinished last event is dropped. Fails with Connection "Anthropic SSE
    /// stream closed before a terminal event (message_delta / error) — response truncated" when
    /// no Done or ErrorEvent was produced.
    [[nodiscard]] std::expected<void, ProviderError> finish(std::vector<StreamEvent>& out);

    [[nodiscard]] bool saw_terminal() const { return m_terminal; }
    [[nodiscard]] const AnthropicSseState& state() const { return m_state; }
    /// Bounds the partial pieces held for one block (see `AnthropicSseState`).
    void set_answer_bound(std::size_t bytes) { m_state.max_partial_bytes = bytes; }
    /// The lifetime the request's cache markers carried (see `AnthropicSseState`).
    void set_cache_ttl(std::optional<CacheTtl> ttl) { m_state.cache_ttl = ttl; }

private:
    void decode(std::vector<qorva_egress::SseEvent>& frames, std::vector<StreamEvent>& out);

    qorva_config::DebugConfig m_dumps;
    qorva_egress::SseDecoder m_decoder;
    AnthropicSseState m_state;
    std::vector<qorva_egress::SseEvent> m_frames;
    bool m_terminal = false;
};

/// Reads `body` to its end through an AnthropicSseFramer and delivers the events to `sink` in
/// order. Ends normally at the end of the body after a terminal event, or quietly when the
/// consumer is gone; otherwise with the framer's error or Connection carrying the transport
/// failure's text (without the URL).
[[nodiscard]] std::expected<void, ProviderError>
anthropic_sse_stream(qorva_egress::ResponseStream& body, const qorva_config::DebugConfig& dumps,
                     EventSink& sink, const qorva_base::Clock& clock = qorva_base::system_clock(),
                     std::optional<CacheTtl> cache_ttl = std::nullopt);

} // namespace qorva_providers::anthropic_shared
