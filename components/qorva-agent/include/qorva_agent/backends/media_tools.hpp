#pragma once
// Hooks the speech tools up to their backends for the bootstrap: `transcribe_audio` over the
// transcription backend the environment selects and an audio downloader, `text_to_speech` over
// the speech backend, `voice_mode` over the microphone the start-up probe found.
//
//     auto probe = std::make_shared<qorva_agent::backends::AudioInputProbe>();
//     environment.audio_input_available = [probe] { return probe->state() != nullptr; };
//     qorva_agent::backends::set_media_tool_factories(factories, probe);

#include <memory>
#include <qorva_agent/backends/shared_client.hpp>
#include <qorva_agent/backends/speech_endpoints.hpp>
#include <qorva_agent/backends/voice_mode.hpp>
#include <qorva_tools/framework/tool_sets.hpp>
#include <qorva_tools/web/web_tool.hpp>

namespace qorva_agent::backends {

struct MediaToolOptions {
    BackendNetwork network;
    SpeechEndpoints endpoints;
    SpeechLimits limits;
    /// The transcription tool's URL checks (production checks by default).
    qorva_tools::WebUrlChecks url_checks;
};

/// Sets the factories of `TranscribeAudio`, `TextToSpeech` and `VoiceMode`. Each backend is
/// chosen (and its choice logged) when the registry builds the tool, from the build context's
/// environment; a missing backend makes the factory decline.
void set_media_tool_factories(qorva_tools::ToolFactories& factories,
                              std::shared_ptr<AudioInputProbe> probe, MediaToolOptions options = {});

} // namespace qorva_agent::backends
