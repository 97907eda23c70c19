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
#include <qorva_providers/factory.hpp>
#include <qorva_providers/provider.hpp>

#include <qorva_config/loader.hpp>
#include <qorva_config/provider_type.hpp>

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
inline constexpr std::string_view default_chat_url = qorva_config::ollama_default_chat_url;
inline constexpr std::string_view default_model = qorva_config::ollama_default_model;
inline constexpr std::string_view model_prefix = qorva_config::ollama_model_prefix;
inline constexpr std::string_view provider_id = qorva_config::ollama_provider_name;
/// The wait for the server's model list.
inline constexpr std::chrono::seconds model_list_timeout{5};
/// The whole exchange, from the connection to the end of the streamed answer.
inline constexpr std::chrono::seconds request_timeout{120};
/// Bound of the event queue.
inline constexpr std::size_t event_capacity = 32;
/// Cap of one answer line.
inline constexpr std::size_t max_line_bytes = 1'048'576;

/// The HTTP client of every provider: library defaults with an overall time-out of 120 s.
/// Stops the program when the client cannot be built.
[[nodiscard]] qorva_egress::EgressClient build_ollama_client();

/// The texts of the message's text blocks: an assistant's joined as they streamed (nothing
/// between them), any other message's one a line.
[[nodiscard]] std::string message_text(const qorva_types::Message& message);

/// {"messages", "model", "stream": true}: the system text first (when not empty), then every
/// message with its role and text; the model after "ollama:", else `fallback_model`.
[[nodiscard]] nlohmann::json ollama_build_body(const ChatRequest& request, std::string_view fallback_model);

/// Cuts the body into lines and decodes them. Every result is an event: TextDelta per piece of
/// content, Done at the last line ("done": true); ErrorEvent for the server's error line (an
/// object of "error" alone), a line that is not JSON, a line over the cap, or a body that ends
/// before its last line.
class OllamaStreamDecoder {
public:
    OllamaStreamDecoder();

    /// Appends the events `chunk` completes; true once the stream is over (Done or ErrorEvent
    /// appended).
    [[nodiscard]] bool feed(std::string_view chunk, std::vector<StreamEvent>& out);
    /// The body ended: unless the stream was over, a last line without its line feed is decoded
    /// when it is whole JSON; a body still without its last line is cut, an ErrorEvent
    /// "Ollama NDJSON stream closed before its last line … response truncated".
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

/// The model names of a GET of the server's "/api/tags" answer: "models"[]."name" in order
/// (entries without a text name skipped); nothing when the body is not such an object.
[[nodiscard]] std::optional<std::vector<std::string>> parse_local_models(std::string_view body);

/// Whether a provider asks its server for the model list (the one the plugin registers only
/// shows that the plugin is loaded, and sends nothing).
enum class ModelListing : std::uint8_t { None, FromServer };

class OllamaProvider final : public qorva_providers::LlmProvider, public qorva_plugin_api::ProviderPlugin {
public:
    OllamaProvider(std::string chat_url, std::string model, qorva_egress::EgressClient client,
                   ModelListing listing = ModelListing::None);

    [[nodiscard]] std::expected<qorva_providers::EventStream, qorva_providers::ProviderError>
    stream(const ChatRequest& request, const qorva_runtime::CancelToken& cancel) const override;
    /// With FromServer: the server's models (ollama_tags_url beside the chat URL), each as id
    /// "ollama:<name>" and label "<name>"; empty when the server cannot be asked. With None:
    /// empty, nothing sent.
    [[nodiscard]] std::vector<qorva_providers::ModelInfo>
    list_models(const qorva_runtime::CancelToken& cancel) const override;
    /// "ollama".
    [[nodiscard]] std::string id() const override { return std::string(provider_id); }

    [[nodiscard]] const std::string& chat_url() const { return m_chat_url; }
    [[nodiscard]] const std::string& model() const { return m_model; }

private:
    std::string m_chat_url;
    std::string m_model;
    qorva_egress::EgressClient m_client;
    ModelListing m_listing;
};

/// A new OllamaProvider for `model_spec` "ollama:<model>" when the first registered object with
/// the id "ollama" is an OllamaProvider; its chat URL is OLLAMA_BASE_URL when set (as it is),
/// else the default. Null otherwise (another prefix, no such object, another type).
[[nodiscard]] qorva_providers::SharedProvider
ollama_provider_factory(std::string_view model_spec, const std::vector<qorva_plugin_api::SharedProviderPlugin>& plugins);

/// The provider of a run whose model the local server serves (`model_host` LocalOllama): chat
/// URL `config.base_url`, the model after "ollama:", listing from the server. Null for any other
/// run.
[[nodiscard]] qorva_providers::SharedProvider local_provider_for(const qorva_config::LoadedConfig& config);

/// The configured provider chain of `config`: around the local server's provider for a run it
/// serves, else `qorva_providers::build_provider_chain`.
[[nodiscard]] std::expected<qorva_providers::SharedProvider, qorva_providers::ProviderBuildError>
configured_provider_chain(const qorva_config::LoadedConfig& config);

} // namespace quorvel_ollama::provider
