#pragma once
// The provider for every vendor that speaks the OpenAI chat-completions protocol: OpenAI
// itself, the catalog vendors, and (wrapped) the thirteen preset vendors and Azure OpenAI.
//
//     auto provider = std::make_shared<qorva_providers::openai::OpenAIProvider>(
//         key_text, "https://api.openai.com", compat, dumps);
//     auto stream = provider->stream(request, cancel);
//
// One chat turn is one streaming POST to base URL + (`api_path`, else "/v1/chat/completions")
// with a bearer key from the provider's pool, sent through the retry policy; a 2xx answer's
// server-sent events are decoded by `OpenAiSseDecoder` in one producer task feeding a queue of
// 64 events. The model list comes from the vendor's "/models" endpoint next to the chat path,
// else the built-in aliases of the provider's name.

#include <qorva_providers/chat_exchange.hpp>
#include <qorva_providers/conversation_rules.hpp>
#include <qorva_providers/key_rotation.hpp>
#include <qorva_providers/provider.hpp>

#include <qorva_base/utf8.hpp>
#include <qorva_config/sections/diagnostics.hpp>
#include <qorva_config/sections/providers.hpp>
#include <qorva_egress/client.hpp>

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qorva_providers::openai {

using qorva_config::ProviderCompat;

/// The vendor's public API base.
inline constexpr std::string_view openai_default_base_url = "https://api.openai.com";
/// The chat path when the compatibility record names none.
inline constexpr std::string_view default_chat_path = "/v1/chat/completions";
/// Largest argument text of one streamed tool call.
inline constexpr std::size_t max_tool_arguments_bytes = 8'388'608;
/// Tool-call slots one answer may open.
inline constexpr std::size_t max_tool_call_slots = 256;

// ---------------------------------------------------------------------------------------------
// Request

/// The chat-completions body: model, messages, stream, stream_options, the token-limit key
/// ("max_completion_tokens" for reasoning models, else the compat `max_tokens_field`, else
/// "max_tokens"), tools when there are any (each schema shaped by OpenAI's rules,
/// `shape_tool_schema`: an object root, an item schema for every array), reasoning_effort for
/// reasoning models.
[[nodiscard]] nlohmann::json openai_build_body(const ProviderCompat& compat, const ChatRequest& request);

/// The "messages" array: the system text first (when not empty), then the conversation, then
/// the repair passes the compat record switches on (dedup_tool_results,
/// clean_orphan_tool_calls, merge_assistant_messages, in that order). A user message holding
/// tool results becomes one tool message per result followed by one user message with its
/// texts (when they are not empty).
///
/// The conversation is written for the vendor (`compat.provider_type`) and `model` it goes to:
/// tool call ids take the vendor's form (`openai_tool_id_rule`), and reasoning goes back as
/// "reasoning_content" only to vendors that take it (`takes_reasoning_content`), only from the
/// thinking `model` produced; once an assistant message carries it, every one does.
[[nodiscard]] nlohmann::json openai_build_messages(const std::vector<qorva_types::Message>& messages,
                                                   std::string_view system,
                                                   const ProviderCompat& compat, std::string_view model);

/// The tool call id form of a vendor of the OpenAI request format: Mistral's nine letters and
/// digits for "mistral", OpenAI's 40 characters for every other.
[[nodiscard]] ToolIdRule openai_tool_id_rule(const ProviderCompat& compat);

/// Whether the vendor takes the model's reasoning back as "reasoning_content" on assistant
/// messages: DeepSeek and Moonshot document it, and an endpoint of the user's own
/// ("openai-compatible", "vllm", "lmstudio", "litellm", or no provider type) is given it as
/// before; every other vendor refuses the member (Mistral, Cerebras) or has no use for it.
[[nodiscard]] bool takes_reasoning_content(const ProviderCompat& compat);

/// `text` with every occurrence of each `strip_patterns` entry removed, pattern after pattern.
[[nodiscard]] std::string apply_strip_patterns(std::string_view text, const ProviderCompat& compat);

/// The repair passes on a built "messages" array.
void dedup_tool_results(nlohmann::json& messages);
void clean_orphan_tool_calls(nlohmann::json& messages);
void merge_assistant_messages(nlohmann::json& messages);

/// Authorization: "Bearer KEY" (sensitive), then Content-Type: application/json. A key holding
/// a control byte fails with Connection "Invalid authorization header: failed to parse header
/// value".
[[nodiscard]] std::expected<qorva_egress::Headers, ProviderError> openai_headers(std::string_view key);

// ---------------------------------------------------------------------------------------------
// Answer

/// One tool call being assembled from streamed fragments.
struct ToolCallAccumulator {
    std::string id;
    std::string name;
    std::string arguments;
    std::optional<nlohmann::json> extra;

    friend bool operator==(const ToolCallAccumulator&, const ToolCallAccumulator&) = default;
};

/// Per-answer decoder state; created empty.
struct OpenAISseState {
    std::vector<ToolCallAccumulator> tool_calls; ///< by the fragments' `index`
    std::optional<Done> pending;                 ///< built from a finish reason, sent at [DONE]
    /// Every prompt token (`prompt_tokens`), those read from the vendor's cache included.
    std::uint64_t input_tokens = 0;
    std::uint64_t output_tokens = 0;
    /// The prompt tokens served from the cache: DeepSeek's `prompt_cache_hit_tokens`, else
    /// OpenAI's `prompt_tokens_details.cached_tokens`.
    std::uint64_t cache_read_tokens = 0;
    /// Set when a payload ended the answer with an error (argument cap, bad tool-call index).
    bool aborted = false;
    /// Set when a delta carried `refusal` text: the answer ends as refused.
    bool refused = false;
    /// The answer's bound (`EventSink::answer_bound`) on the arguments of all calls held
    /// together; past it the answer ends with `answer_bound_error`.
    std::size_t max_held_arguments = std::numeric_limits<std::size_t>::max();
    std::size_t held_arguments = 0;
};

/// Decodes one data payload into `out`: reasoning and text deltas, tool calls at a finish
/// reason that flushes them, an ErrorEvent for an `error` object. A payload that is not JSON
/// is skipped with a WARN under `qorva_providers::openai`. An unrecognised finish reason prints
/// one line beginning "[qorva-providers] openai: " on standard error.
void openai_decode_sse(std::string_view payload, OpenAISseState& state, std::vector<StreamEvent>& out);

/// The held Done with the usage counted so far; nothing when no finish reason arrived.
[[nodiscard]] std::optional<Done> take_pending_done(OpenAISseState& state);

/// Frames an answer body into "data: " lines and decodes them. A line ends at LF (white space,
/// CR included, is trimmed); a character split between chunks is kept whole; each payload goes
/// to the response dump before it is decoded.
class OpenAiSseDecoder final : public chat_exchange::ChunkDecoder {
public:
    explicit OpenAiSseDecoder(qorva_config::DebugConfig dumps = {});

    /// Fails with SseParse "SSE frame exceeded 1048576 bytes without a newline delimiter" when
    /// one line grows past the cap, and with SseParse "OpenAI SSE stream sent [DONE] with no
    /// finish_reason — response truncated before completion"; stops at [DONE] and after an
    /// aborting error event.
    [[nodiscard]] std::expected<chat_exchange::Flow, ProviderError>
    feed(std::string_view chunk, std::vector<StreamEvent>& out) override;
    /// Delivers a held Done; fails with Connection "OpenAI SSE stream closed before any terminal
    /// event ([DONE] / finish_reason / error) — response truncated" when nothing ended the
    /// answer.
    [[nodiscard]] std::expected<void, ProviderError> finish(std::vector<StreamEvent>& out) override;

    [[nodiscard]] const OpenAISseState& state() const { return m_state; }
    /// Bounds the tool-call arguments held (see `OpenAISseState`).
    void set_answer_bound(std::size_t bytes) { m_state.max_held_arguments = bytes; }

private:
    [[nodiscard]] std::expected<chat_exchange::Flow, ProviderError>
    line(std::string_view text, std::vector<StreamEvent>& out);

    qorva_config::DebugConfig m_dumps;
    qorva_base::Utf8StreamDecoder m_utf8;
    std::string m_decoded;
    std::string m_partial;
    OpenAISseState m_state;
    bool m_terminal = false;
};

/// Reads `body` to its end through an OpenAiSseDecoder and delivers the events to `sink`.
[[nodiscard]] std::expected<void, ProviderError>
openai_read_stream(qorva_egress::ResponseStream& body, const qorva_config::DebugConfig& dumps,
                   EventSink& sink);

// ---------------------------------------------------------------------------------------------
// Provider

/// The models URL for a base and chat path: a path ending in "/chat/completions" lists at the
/// base + that path's prefix + "/models", any other at base + "/v1/models" (the base without
/// trailing slashes). A chat path that leads away from the base's server is refused as
/// `chat_exchange::join_versioned_path` refuses it.
[[nodiscard]] std::expected<std::string, ProviderError> openai_models_url(std::string_view base_url,
                                                                          std::string_view chat_path);

/// One ModelInfo (id as label) per `data` element with a non-empty string `id`.
[[nodiscard]] std::vector<ModelInfo> openai_model_entries(const nlohmann::json& data);

class OpenAIProvider final : public LlmProvider {
public:
    /// Splits `key_text` into the key pool; `base_url` is kept as given. Never fails.
    OpenAIProvider(std::string_view key_text, std::string base_url, ProviderCompat compat,
                   qorva_config::DebugConfig dumps, chat_exchange::ClientEnvironment environment = {});

    [[nodiscard]] std::expected<EventStream, ProviderError>
    stream(const ChatRequest& request, const qorva_runtime::CancelToken& cancel) const override;
    /// The compat record's `provider_type`, else "unknown".
    [[nodiscard]] std::string name() const override;
    /// OpenAI's limit, which the compatible vendors take with its request format.
    [[nodiscard]] std::size_t max_tools() const override;
    /// The endpoint's models, or the aliases of `name()` when they cannot be had.
    [[nodiscard]] std::vector<ModelInfo>
    list_models(const qorva_runtime::CancelToken& cancel) const override;

    /// The chat path: `api_path` of the compat record, else "/v1/chat/completions".
    [[nodiscard]] std::string chat_path() const;
    /// base URL + chat path, concatenated as they are, except that a base already ending in
    /// the path's version segment ("…/v1") does not get a second one; a chat path that leads to
    /// another server is refused (`chat_exchange::join_versioned_path`).
    [[nodiscard]] std::expected<std::string, ProviderError> chat_url() const {
        return chat_exchange::join_versioned_path(m_base_url, chat_path());
    }

    [[nodiscard]] const std::string& base_url() const { return m_base_url; }
    [[nodiscard]] const ProviderCompat& compat() const { return m_compat; }
    [[nodiscard]] const qorva_config::DebugConfig& dumps() const { return m_dumps; }
    [[nodiscard]] const key_rotation::SharedKeyPool& key_pool() const { return m_key_pool; }

private:
    ProviderCompat m_compat;
    std::string m_base_url;
    qorva_config::DebugConfig m_dumps;
    qorva_egress::EgressClient m_client;
    key_rotation::SharedKeyPool m_key_pool;
    const qorva_base::Clock* m_clock;
    retry::RetryWait m_retry_wait;
};

} // namespace qorva_providers::openai
