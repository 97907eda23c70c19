#pragma once
// The provider for a local Ollama server, reached through models written "ollama:<name>".
//
//     auto provider = quorvel_ollama::provider::ollama_provider_factory("ollama:llama3", plugins);
//     if (provider) auto stream = provider->stream(request, cancel);
//
// One chat turn is one POST of {"messages", "model", "stream": true} to the chat URL, sent once
// (no retry, no key, no dumps); the answer's newline-delimited JSON lines give text deltas and
// end with one Done at the line whose "done" is true.

#include <qorva_plugin_api/registry/contributions.hpp>
#include <qorva_providers/provider.hpp>

#include <qorva_egress/client.hpp>
#include <qorva_egress/stream_decoders.hpp>

#include <qorva_json/value.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel_ollama::provider {

using qorva_providers::ChatRequest;
using qorva_providers::StreamEvent;

/// Where every chat request goes unless OLLAMA_BASE_URL names another URL.
inline constexpr std::string_view default_chat_url = "http://localhost:11434/api/chat";
inline constexpr std::string_view default_model = "llama3";
inline constexpr std::string_view model_prefix = "ollama:";
inline constexpr std::string_view provider_id = "ollama";
/// The whole exchange, from the connection to the end of the streamed answer.
inline constexpr std::chrono::seconds request_timeout{120};
/// Bound of the event queue.
inline constexpr std::size_t event_capacity = 32;
/// Cap of one answer line.
inline constexpr std::size_t max_line_bytes = 1'048'576;

/// The HTTP client of every provider: library defaults with an overall time-out of 120 s.
/// Stops the program when the client cannot be built.
[[nodiscard]] qorva_egress::EgressClient build_ollama_client();

/// The texts of the message's text blocks, joined by line feeds.
[[nodiscard]] std::string message_text(const qorva_types::Message& message);

/// {"messages", "model", "stream": true}: the system text first (when not empty), then every
/// message with its role and text; the model after "ollama:", else `fallback_model`.
[[nodiscard]] nlohmann::json ollama_build_body(const ChatRequest& request, std::string_view fallback_model);

/// Cuts the body into lines and decodes them. Every result is an event: TextDelta per piece of
/// content, Done at the last line (or at the end of a body without one); ErrorEvent for a line
/// that is not JSON or a line over the cap.
class OllamaStreamDecoder {
public:
    OllamaStreamDecoder();

    /// Appends the events `chunk` completes; true once the stream is over (Done or ErrorEvent
    /// appended).
    [[nodiscard]] bool feed(std::string_view chunk, std::vector<StreamEvent>& out);
    /// The body ended: unless the stream was over, Done with the counts so far (input 0 unless
    /// counted, output the number of text pieces), EndTurn and FinishReason::Stop.
    void finish(std::vector<StreamEvent>& out);

    [[nodiscard]] bool over() const { return m_over; }

private:
    [[nodiscard]] bool line(std::string_view text, std::vector<StreamEvent>& out);

    qorva_egress::NdjsonSplitter m_splitter;
    std::vector<std::string> m_lines;
    std::uint64_t m_input_tokens = 0;
    std::uint64_t m_output_tokens = 0;
    bool m_over = false;
};

class OllamaProvider final : public qorva_providers::LlmProvider, public qorva_plugin_api::ProviderPlugin {
public:
    OllamaProvider(std::string chat_url, std::string model, qorva_egress::EgressClient client);

    [[nodiscard]] std::expected<qorva_providers::EventStream, qorva_providers::ProviderError>
    stream(const ChatRequest& request, const qorva_runtime::CancelToken& cancel) const override;
    /// No listing: an empty list, nothing sent.
    [[nodiscard]] std::vector<qorva_providers::ModelInfo>
    list_models(const qorva_runtime::CancelToken&) const override {
        return {};
    }
    /// "ollama".
    [[nodiscard]] std::string id() const override { return std::string(provider_id); }

    [[nodiscard]] const std::string& chat_url() const { return m_chat_url; }
    [[nodiscard]] const std::string& model() const { return m_model; }

private:
    std::string m_chat_url;
    std::string m_model;
    qorva_egress::EgressClient m_client;
};

/// A new OllamaProvider for `model_spec` "ollama:<model>" when the first registered object with
/// the id "ollama" is an OllamaProvider; its chat URL is OLLAMA_BASE_URL when set (as it is),
/// else the default. Null otherwise (another prefix, no such object, another type).
[[nodiscard]] qorva_providers::SharedProvider
ollama_provider_factory(std::string_view model_spec, const std::vector<qorva_plugin_api::SharedProviderPlugin>& plugins);

} // namespace quorvel_ollama::provider
