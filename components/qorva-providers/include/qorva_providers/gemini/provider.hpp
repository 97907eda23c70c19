#pragma once
// Google Gemini: the generateContent request body, the streamed answer's decoder (shared with
// Vertex AI's Gemini models) and the Gemini API client.
//
//     nlohmann::json body = gemini_build_request(request, compat, {}, request.system);
//     auto provider = std::make_shared<qorva_providers::gemini::GeminiProvider>(args);
//     auto stream = provider->stream(request, cancel);
//
// One chat turn is one POST to base + "/v1beta/models/{model}:streamGenerateContent?alt=sse"
// with an `x-goog-api-key` from the provider's pool, sent through the retry policy. The answer's
// server-sent events end with one Done built from the last finish reason and usage.

#include <qorva_providers/chat_exchange.hpp>
#include <qorva_providers/factory.hpp>
#include <qorva_providers/key_rotation.hpp>
#include <qorva_providers/provider.hpp>

#include <qorva_base/clock.hpp>
#include <qorva_config/sections/diagnostics.hpp>
#include <qorva_config/sections/providers.hpp>
#include <qorva_egress/client.hpp>
#include <qorva_egress/stream_decoders.hpp>

#include <qorva_json/value.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qorva_providers::gemini {

using qorva_config::ProviderCompat;

/// The vendor's public Gemini API base.
inline constexpr std::string_view gemini_default_base_url = "https://generativelanguage.googleapis.com";

// ---------------------------------------------------------------------------------------------
// Request

struct SafetySetting {
    std::string category;
    std::string threshold;
    friend bool operator==(const SafetySetting&, const SafetySetting&) = default;
};

/// The streamGenerateContent body: contents, generationConfig (maxOutputTokens, thinkingConfig
/// from the effort), safetySettings when given, systemInstruction (`extra_system`, then the
/// texts of system messages) and tools. A tool result's functionResponse is named after the
/// function of the call it answers; a call and its result carry the call's "id" only when
/// Gemini gave it one. Reads `strip_patterns` and `merge_same_role` of `compat`. Never fails.
[[nodiscard]] nlohmann::json gemini_build_request(const ChatRequest& request, const ProviderCompat& compat,
                                                  const std::vector<SafetySetting>& safety_settings,
                                                  std::string_view extra_system);

/// A tool's JSON schema in the OpenAPI subset Gemini's `parameters` take
/// (`shape_tool_schema(SchemaFamily::Gemini, …)`): no "$schema", "$id", "$comment",
/// "additionalProperties" or other keyword its Schema object lacks, "$ref" resolved, one type
/// name with "nullable" for a null one, only string enums (the values of others named in the
/// description), only the formats documented for the type, an item schema for every array.
[[nodiscard]] nlohmann::json convert_gemini_schema(const nlohmann::json& schema);

// ---------------------------------------------------------------------------------------------
// Answer

/// Per-answer decoder state; created empty.
struct GeminiSseState {
    std::optional<std::string> finish_reason_text;
    std::uint64_t input_tokens = 0;
    std::uint64_t output_tokens = 0;
    std::uint64_t cache_read_tokens = 0;
    std::uint64_t thought_tokens = 0; ///< `thoughtsTokenCount`, billed as output
    bool saw_tool_call = false;
    /// The calls of the answer so far that got an id of ours.
    std::uint64_t calls_named = 0;
    /// Set once Gemini refused the request: "the provider blocked the prompt (<blockReason>)".
    /// An answer Gemini stopped ends in a Done whose `stopped` holds the finish reason.
    std::optional<std::string> refusal;
    /// The clock read for tool-call ids.
    const qorva_base::Clock* clock = &qorva_base::system_clock();
};

/// The member of a tool call's `extra` that holds the id Gemini gave the call; a call without
/// it had no id from Gemini, and none is sent back for it.
inline constexpr std::string_view function_call_id_key = "functionCallId";

/// Decodes one data payload into `out`: text and thought deltas, and tool calls. A call keeps
/// the id Gemini gave it (also under `function_call_id_key` of its `extra`); one without gets
/// "gemini_call_{unix ns}_{place among those calls}", short enough and plain enough for every
/// family's id rules, whatever the tool's name (a conversation may go on with another vendor).
/// A `promptFeedback.blockReason` sets `refusal`. A payload that is not JSON is skipped with a
/// WARN under `qorva_providers::gemini`.
void gemini_decode_sse(std::string_view payload, GeminiSseState& state, std::vector<StreamEvent>& out);

/// The event the end of the body gives: a blocked prompt's ErrorEvent (ErrorKind::Refusal);
/// else the Done of the finish reason, read through `answer_end` (ToolUse after a function
/// call; output tokens with the thinking's); Connection
/// "Gemini SSE stream closed before a finishReason — response truncated" without one.
[[nodiscard]] std::expected<StreamEvent, ProviderError> gemini_end_of_stream(const GeminiSseState& state);

/// Frames the body into server-sent events (lines may end in LF, CR LF or CR; a character split
/// between chunks is kept whole) and decodes each data line on its own. Each payload goes to the
/// response dump before it is decoded.
class GeminiSseDecoder final : public chat_exchange::ChunkDecoder {
public:
    explicit GeminiSseDecoder(qorva_config::DebugConfig dumps = {},
                              const qorva_base::Clock& clock = qorva_base::system_clock());

    /// Fails with SseParse "SSE frame exceeded 1048576 bytes without a \n\n delimiter" when one
    /// event grows past the cap. Stops, after the refusal's ErrorEvent, once Gemini refused.
    [[nodiscard]] std::expected<chat_exchange::Flow, ProviderError>
    feed(std::string_view chunk, std::vector<StreamEvent>& out) override;
    /// An unfinished last event is dropped; then the end-of-stream rule.
    [[nodiscard]] std::expected<void, ProviderError> finish(std::vector<StreamEvent>& out) override;

    [[nodiscard]] const GeminiSseState& state() const { return m_state; }

private:
    void decode(std::vector<StreamEvent>& out);

    qorva_config::DebugConfig m_dumps;
    qorva_egress::SseDecoder m_decoder;
    std::vector<qorva_egress::SseEvent> m_frames;
    GeminiSseState m_state;
    /// The refusal's ErrorEvent was sent: the answer is over.
    bool m_refused = false;
};

/// Reads `body` through a GeminiSseDecoder and delivers the events to `sink`.
[[nodiscard]] std::expected<void, ProviderError>
gemini_read_stream(qorva_egress::ResponseStream& body, const qorva_config::DebugConfig& dumps,
                   EventSink& sink, const qorva_base::Clock& clock = qorva_base::system_clock());

// ---------------------------------------------------------------------------------------------
// Provider

/// base (trailing slashes removed) + "/v1beta/models/" + the model as one percent-encoded path
/// segment + ":streamGenerateContent?alt=sse".
/// (The join is `chat_exchange::join_versioned_path`'s.)
[[nodiscard]] std::expected<std::string, ProviderError> gemini_stream_url(std::string_view base_url,
                                                                          std::string_view model);

/// content-type: application/json, then x-goog-api-key (sensitive). A key holding a control byte
/// fails with Connection "invalid Gemini API key header value: failed to parse header value".
[[nodiscard]] std::expected<qorva_egress::Headers, ProviderError> gemini_headers(std::string_view key);

class GeminiProvider final : public LlmProvider {
public:
    /// An empty base URL means the vendor's public API base. Never fails.
    explicit GeminiProvider(GeminiArgs args, chat_exchange::ClientEnvironment environment = {});

    [[nodiscard]] std::expected<EventStream, ProviderError>
    stream(const ChatRequest& request, const qorva_runtime::CancelToken& cancel) const override;
    /// No listing: an empty list, nothing sent.
    [[nodiscard]] std::vector<ModelInfo> list_models(const qorva_runtime::CancelToken&) const override {
        return {};
    }

    [[nodiscard]] const std::string& base_url() const { return m_base_url; }
    [[nodiscard]] const key_rotation::SharedKeyPool& key_pool() const { return m_key_pool; }

private:
    ProviderCompat m_compat;
    std::string m_base_url;
    std::vector<SafetySetting> m_safety_settings;
    qorva_config::DebugConfig m_dumps;
    qorva_egress::EgressClient m_client;
    key_rotation::SharedKeyPool m_key_pool;
    const qorva_base::Clock* m_clock;
    retry::RetryWait m_retry_wait;
};

} // namespace qorva_providers::gemini
