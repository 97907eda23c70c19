#pragma once
// The Cohere chat API (version 1, streamed chat with newline-delimited JSON events).
//
//     auto provider = std::make_shared<qorva_providers::cohere::CohereProvider>(
//         key_text, "https://api.cohere.com/v1", "command-r-plus-08-2024", dumps);
//     auto stream = provider->stream(request, cancel);
//
// One chat turn is one POST to base URL + "/chat": the last user message as "message", the
// messages before it as "chat_history", sent with a bearer key under the retry policy; a turn
// that answers tool calls sends their results as "tool_results" with an empty message. The
// answer's lines give text deltas (the tool plan among them), tool calls and one Done at
// "stream-end". Only v1 is spoken: a base URL ending in "/v2" is refused before anything is sent.

#include <qorva_providers/chat_exchange.hpp>
#include <qorva_providers/factory.hpp>
#include <qorva_providers/key_rotation.hpp>
#include <qorva_providers/provider.hpp>

#include <qorva_config/sections/diagnostics.hpp>
#include <qorva_egress/client.hpp>
#include <qorva_egress/stream_decoders.hpp>

#include <qorva_json/value.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace qorva_providers::cohere {

/// The vendor's v1 API base.
inline constexpr std::string_view cohere_v1_base_url = "https://api.cohere.com/v1";

/// Cohere role names of the four message roles: "USER", "CHATBOT", "SYSTEM", "TOOL".
[[nodiscard]] std::string_view cohere_role(qorva_types::Role role);

/// The wire text of one message of `role`: its text blocks and tool-result contents, in order.
/// An assistant's are joined as they streamed, with nothing between them; any other role's by
/// line feeds (a piece adds one when something came before it).
[[nodiscard]] std::string cohere_message_text(const std::vector<qorva_types::ContentBlock>& blocks,
                                              qorva_types::Role role);

/// The chat body: chat_history, max_tokens (when not 0), message, model (the request's when it
/// is not blank, else `default_model`), preamble (when the system prompt is not empty), stream,
/// tool_results (when the conversation ends in tool results; the message is then empty), tools
/// (when there are any). A tool's `parameter_definitions` map each property of its schema to
/// {description, required, type} with v1's type names ("str", "int", "float", "bool", "Dict",
/// "List[…]"). In the history a CHATBOT turn carries its calls as `tool_calls`, and tool results
/// are TOOL turns of `tool_results`, each {"call": {name, parameters} of the call it answers,
/// "outputs": [{"result": content}] or [{"error": content}]}. A result is paired with the call of
/// its id in the assistant message it answers (the nearest one before it that holds that id;
/// the k-th result of an id with that message's k-th call of it), so a conversation whose ids
/// repeat across turns still sends each result with its own call.
[[nodiscard]] nlohmann::json cohere_build_request(const ChatRequest& request, std::string_view default_model);

/// A fresh tag for the calls of one answer: 12 random hexadecimal digits, so that the ids made
/// for v1's id-less calls do not repeat across the turns of a session.
[[nodiscard]] std::string cohere_call_tag();

/// Per-answer decoder state.
struct CohereStreamState {
    TokenUsage usage;
    bool saw_done = false;
    bool saw_tool_call = false;
    std::string model{}; ///< the model the request named, given with Done
    std::string call_tag = cohere_call_tag(); ///< the answer's part of the ids it makes
    std::size_t calls_made = 0;               ///< id-less calls given an id so far
};

/// The events of one parsed line: a TextDelta for "text-generation", for "tool-calls-generation"
/// a TextDelta of its tool plan ("text") and one ToolCall per element (without an id:
/// "call_cohere_{call_tag}_{place in the answer}", short enough and plain enough for every family's id
/// rules, whatever the tool's name), a Done for "stream-end"; nothing for
/// anything else.
void cohere_decode_event(const nlohmann::json& event, CohereStreamState& state, std::vector<StreamEvent>& out);

/// Cuts the body into lines (LF; white space trimmed; an optional "data: " prefix dropped) and
/// decodes them. A character split between chunks is kept whole. Each line goes to the response
/// dump before it is decoded.
class CohereStreamDecoder final : public chat_exchange::ChunkDecoder {
public:
    /// `model` is the model the request named, given with Done; `call_tag` goes into the ids
    /// of the answer's id-less calls.
    explicit CohereStreamDecoder(qorva_config::DebugConfig dumps = {}, std::string model = {},
                                 std::string call_tag = cohere_call_tag());

    /// Fails with SseParse "Cohere SSE line exceeded 1048576 bytes without a newline delimiter"
    /// when one line grows past the cap; stops at a "[DONE]" line.
    [[nodiscard]] std::expected<chat_exchange::Flow, ProviderError>
    feed(std::string_view chunk, std::vector<StreamEvent>& out) override;
    /// An unfinished last line is dropped. Never fails: a body that ended without a stream-end
    /// event simply has no Done.
    [[nodiscard]] std::expected<void, ProviderError> finish(std::vector<StreamEvent>& out) override;

    [[nodiscard]] const CohereStreamState& state() const { return m_state; }

private:
    qorva_config::DebugConfig m_dumps;
    qorva_egress::NdjsonSplitter m_splitter;
    std::vector<std::string> m_lines;
    CohereStreamState m_state;
};

/// Reads `body` through a CohereStreamDecoder and delivers the events to `sink`.
[[nodiscard]] std::expected<void, ProviderError>
cohere_read_stream(qorva_egress::ResponseStream& body, const qorva_config::DebugConfig& dumps, EventSink& sink,
                   std::string model = {});

class CohereProvider final : public LlmProvider {
public:
    /// Never fails; an empty key setting makes every request fail with NoApiKey.
    CohereProvider(std::string_view key_text, std::string base_url, std::string default_model,
                   qorva_config::DebugConfig dumps, chat_exchange::ClientEnvironment environment = {});

    /// Unsupported, nothing sent, when the base URL ends in "/v2" (trailing slashes aside).
    [[nodiscard]] std::expected<EventStream, ProviderError>
    stream(const ChatRequest& request, const qorva_runtime::CancelToken& cancel) const override;
    /// No listing: an empty list, nothing sent.
    [[nodiscard]] std::vector<ModelInfo> list_models(const qorva_runtime::CancelToken&) const override {
        return {};
    }

    [[nodiscard]] const std::string& base_url() const { return m_base_url; }
    [[nodiscard]] const std::string& default_model() const { return m_default_model; }
    [[nodiscard]] const key_rotation::SharedKeyPool& key_pool() const { return m_key_pool; }

private:
    std::string m_base_url;
    std::string m_default_model;
    qorva_config::DebugConfig m_dumps;
    qorva_egress::EgressClient m_client;
    key_rotation::SharedKeyPool m_key_pool;
    const qorva_base::Clock* m_clock;
    retry::RetryWait m_retry_wait;
};

/// The factory's constructor.
[[nodiscard]] std::shared_ptr<LlmProvider> make_cohere_provider(CohereArgs args,
                                                                chat_exchange::ClientEnvironment environment = {});

} // namespace qorva_providers::cohere
