#pragma once
// The speech backends: OpenAI's /v1/audio/speech and ElevenLabs' /v1/text-to-speech. Each call
// checks the output path, sends one request, and writes the whole audio body through a private
// temporary file renamed into place, checking again where it landed.
//
//     auto tts = qorva_agent::backends::select_tts_backend();   // logs its choice
//     if (tts) auto written = tts->synthesize(request, cancel);

#include <filesystem>
#include <memory>
#include <optional>
#include <qorva_agent/backends/shared_client.hpp>
#include <qorva_agent/backends/speech_endpoints.hpp>
#include <qorva_base/env.hpp>
#include <qorva_tools/speech/backends.hpp>
#include <string>
#include <string_view>

namespace qorva_agent::backends {

/// Where and what a speech backend writes: the user's home for `~/.quorvel/tts` (absent: none).
struct TtsOutputRules {
    std::optional<std::filesystem::path> home;
};

/// The default rules: the user's home directory from the environment.
[[nodiscard]] TtsOutputRules default_tts_output_rules(const qorva_base::Environment& env);

/// What both speech services' backends hold: the user's key, the service's endpoint, the model
/// chosen at construction, a client, the limits and the output rules. Each service builds its
/// own request in `synthesize`.
class HttpTtsBackend : public qorva_tools::TtsBackend {
public:
    [[nodiscard]] const std::string& model() const { return m_model; }

protected:
    HttpTtsBackend(std::string api_key, std::string endpoint, std::string model,
                   qorva_egress::EgressClient client, SpeechLimits limits, TtsOutputRules rules);

    std::string m_api_key;
    std::string m_endpoint;
    std::string m_model;
    qorva_egress::EgressClient m_client;
    SpeechLimits m_limits;
    TtsOutputRules m_rules;
};

class OpenAiTtsBackend final : public HttpTtsBackend {
public:
    /// The model is `QUORVEL_OPENAI_TTS_MODEL` when it is set and valid UTF-8 (even empty),
    /// else "tts-1".
    OpenAiTtsBackend(std::string api_key, const qorva_base::Environment& env,
                     qorva_egress::EgressClient client, const SpeechEndpoints& endpoints = {},
                     SpeechLimits limits = {}, TtsOutputRules rules = {});

    [[nodiscard]] std::expected<qorva_tools::TtsOutput, qorva_tools::TtsError>
    synthesize(qorva_tools::TtsRequest request,
               const qorva_runtime::CancelToken& cancel) const override;
};

class ElevenLabsTtsBackend final : public HttpTtsBackend {
public:
    /// The model is `QUORVEL_ELEVENLABS_MODEL` when set and valid UTF-8, else
    /// "eleven_turbo_v2_5".
    ElevenLabsTtsBackend(std::string api_key, const qorva_base::Environment& env,
                         qorva_egress::EgressClient client, const SpeechEndpoints& endpoints = {},
                         SpeechLimits limits = {}, TtsOutputRules rules = {});

    [[nodiscard]] std::expected<qorva_tools::TtsOutput, qorva_tools::TtsError>
    synthesize(qorva_tools::TtsRequest request,
               const qorva_runtime::CancelToken& cancel) const override;
};

/// Writes `audio` so that `target` holds all of it or nothing new: a private (0600) temporary
/// file in `dir`, written, flushed to the disk and renamed over `target`; then the target's real
/// path must still lie under a permitted prefix, else it is removed again.
[[nodiscard]] std::expected<void, qorva_tools::TtsError>
write_audio_atomically(const std::filesystem::path& dir, const std::filesystem::path& target,
                       std::string_view audio, const TtsOutputRules& rules);

/// OpenAI when `OPENAI_API_KEY` is set, else ElevenLabs when `ELEVENLABS_API_KEY` is set, else
/// nothing; logs the choice under `qorva_agent::tool_backends::tts`.
[[nodiscard]] std::shared_ptr<const qorva_tools::TtsBackend>
select_tts_backend(const qorva_base::Environment& env = qorva_base::process_environment(),
                   const BackendNetwork& network = {}, const SpeechEndpoints& endpoints = {},
                   SpeechLimits limits = {});

} // namespace qorva_agent::backends
