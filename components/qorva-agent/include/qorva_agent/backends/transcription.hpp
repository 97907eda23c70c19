#pragma once
// Speech to text over an OpenAI-compatible transcription endpoint (Groq or OpenAI), and the
// download of audio given by URL.
//
//     auto stt = qorva_agent::backends::select_transcription_backend();   // logs its choice
//     auto text = stt->transcribe("audio/ogg", bytes, std::nullopt, cancel);

#include <cstddef>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <qorva_agent/backends/shared_client.hpp>
#include <qorva_agent/backends/speech_endpoints.hpp>
#include <qorva_base/env.hpp>
#include <qorva_tools/speech/backends.hpp>
#include <string>
#include <string_view>

namespace qorva_agent::backends {

/// The file name a transcription upload carries for `mime` ("audio.mp3", ..., "audio.bin").
[[nodiscard]] std::string_view upload_file_name(std::string_view mime);

/// Whether `mime` is a media type "type/subtype" of token characters (parameters allowed).
[[nodiscard]] bool is_valid_media_type(std::string_view mime);

/// One multipart/form-data body.
struct MultipartForm {
    std::string boundary;
    std::string body;
    /// "multipart/form-data; boundary=…".
    [[nodiscard]] std::string content_type() const;
};

/// Builds forms part by part, with a random boundary.
class MultipartBuilder {
public:
    MultipartBuilder();
    explicit MultipartBuilder(std::string boundary);
    MultipartBuilder& text(std::string_view name, std::string_view value);
    /// A file part; without `file_name` and `content_type` only the bytes.
    MultipartBuilder& file(std::string_view name, std::string_view bytes,
                           std::optional<std::string_view> file_name,
                           std::optional<std::string_view> content_type);
    [[nodiscard]] MultipartForm finish() &&;

private:
    std::string m_boundary;
    std::string m_body;
};

/// A Whisper-style transcription service: multipart upload asking for "verbose_json".
class OpenAiCompatWhisper final : public qorva_tools::TranscriptionBackend {
public:
    OpenAiCompatWhisper(std::string api_key, std::string endpoint, std::string model,
                        std::string_view provider, qorva_egress::EgressClient client,
                        SpeechLimits limits = {});

    [[nodiscard]] std::expected<qorva_tools::Transcription, std::string>
    transcribe(std::string_view mime, std::string_view audio,
               const std::optional<std::string>& language,
               const qorva_runtime::CancelToken& cancel) const override;

    [[nodiscard]] std::string_view provider() const { return m_provider; }
    [[nodiscard]] const std::string& endpoint() const { return m_endpoint; }
    [[nodiscard]] const std::string& model() const { return m_model; }

private:
    std::string m_api_key;
    std::string m_endpoint;
    std::string m_model;
    std::string_view m_provider;
    qorva_egress::EgressClient m_client;
    SpeechLimits m_limits;
};

/// The transcription a verbose JSON answer holds (missing members empty).
[[nodiscard]] qorva_tools::Transcription transcription_from_json(const nlohmann::json& answer);

/// Downloads audio with a GET; bodies above `max_bytes` are refused (a larger Content-Length
/// before anything is read).
class HttpAudioFetcher final : public qorva_tools::AudioFetcher {
public:
    explicit HttpAudioFetcher(qorva_egress::EgressClient client, SpeechLimits limits = {},
                              std::size_t max_bytes = 26214400);

    [[nodiscard]] std::expected<std::string, std::string>
    fetch(std::string_view url, const qorva_runtime::CancelToken& cancel) const override;

private:
    qorva_egress::EgressClient m_client;
    SpeechLimits m_limits;
    std::size_t m_max_bytes;
};

/// Groq when `GROQ_API_KEY` is set, else OpenAI when `OPENAI_API_KEY` is set, else nothing; logs
/// the choice under `qorva_agent::tool_backends`.
[[nodiscard]] std::shared_ptr<const qorva_tools::TranscriptionBackend>
select_transcription_backend(const qorva_base::Environment& env = qorva_base::process_environment(),
                             const BackendNetwork& network = {},
                             const SpeechEndpoints& endpoints = {}, SpeechLimits limits = {});

} // namespace qorva_agent::backends
