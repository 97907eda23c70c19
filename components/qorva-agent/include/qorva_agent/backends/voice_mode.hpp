#pragma once
// Voice mode's backends: the microphone recorder (`MicrophoneVoiceMode`), playback through
// `aplay`, the WAV-to-text adapter, and `wire_voice_mode_backend`, which puts them together
// when the start-up probe found an input device.
//
//     auto probe = std::make_shared<qorva_agent::backends::AudioInputProbe>();
//     environment.audio_input_available = [probe] { return probe->state() != nullptr; };
//     auto voice = qorva_agent::backends::wire_voice_mode_backend(*probe, env, network);

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <qorva_agent/backends/audio_capture.hpp>
#include <qorva_agent/backends/shared_client.hpp>
#include <qorva_agent/backends/speech_endpoints.hpp>
#include <qorva_base/env.hpp>
#include <qorva_runtime/channel.hpp>
#include <qorva_tools/speech/backends.hpp>
#include <span>
#include <string>
#include <thread>

namespace qorva_agent::backends {

/// The start-up probe of the default input device, run once and remembered: both the tool
/// environment's "audio input available" and the voice backend ask it. Logs the warning when
/// there is no device.
class AudioInputProbe {
public:
    explicit AudioInputProbe(std::shared_ptr<AudioInputHost> host = alsa_input_host());
    /// The capture record, or null without a device.
    [[nodiscard]] std::shared_ptr<CaptureState> state();
    [[nodiscard]] const std::shared_ptr<AudioInputHost>& host() const { return m_host; }

private:
    std::shared_ptr<AudioInputHost> m_host;
    std::once_flag m_once;
    std::shared_ptr<CaptureState> m_state;
};

/// Records from the default input device into `CaptureState` and writes WAV files.
class MicrophoneVoiceMode final : public qorva_tools::VoiceModeBackend {
public:
    /// `home`: the user's home for the recording roots; absent: from the environment.
    MicrophoneVoiceMode(std::shared_ptr<AudioInputHost> host, std::shared_ptr<CaptureState> state,
                        std::optional<std::filesystem::path> home = std::nullopt);
    ~MicrophoneVoiceMode() override;

    std::expected<void, std::string> start_capture() override;
    std::expected<std::optional<std::filesystem::path>, std::string> stop_capture() override;
    std::expected<void, std::string> cancel() override;
    [[nodiscard]] bool is_recording() const override;
    [[nodiscard]] std::int32_t current_rms() const override;

private:
    void stop_audio_thread();

    std::shared_ptr<AudioInputHost> m_host;
    std::shared_ptr<CaptureState> m_state;
    std::optional<std::filesystem::path> m_home;
    std::mutex m_stop_mutex;
    std::optional<qorva_runtime::UnboundedSender<std::monostate>> m_stop_sender;
    std::mutex m_thread_mutex;
    std::optional<std::thread> m_audio_thread;
};

/// The root mean square of `samples` as voice mode reports it.
[[nodiscard]] std::int32_t samples_rms(std::span<const std::int16_t> samples);

/// Plays a file with `aplay` (alsa-utils), started directly with the path as its one argument.
class AplayPlayer final : public qorva_tools::AudioPlayer {
public:
    explicit AplayPlayer(std::string program = "aplay") : m_program(std::move(program)) {}
    [[nodiscard]] bool play(const std::filesystem::path& path) const override;

private:
    std::string m_program;
};

/// Speech to text of a WAV file through a transcription backend (no language hint).
class WavTranscriber final : public qorva_tools::SpeechToText {
public:
    explicit WavTranscriber(std::shared_ptr<const qorva_tools::TranscriptionBackend> backend)
        : m_backend(std::move(backend)) {}
    [[nodiscard]] std::expected<std::string, std::string>
    transcribe_wav(const std::filesystem::path& path,
                   const qorva_runtime::CancelToken& cancel) const override;

private:
    std::shared_ptr<const qorva_tools::TranscriptionBackend> m_backend;
};

/// The voice-mode record when `probe` found an input device (else the warning was logged and
/// the result is null): the microphone, `aplay`, the transcription backend the environment
/// selects (its line is logged again) or `MissingTranscriber`, and the environment probe.
[[nodiscard]] std::shared_ptr<const qorva_tools::VoiceMode>
wire_voice_mode_backend(AudioInputProbe& probe,
                        const qorva_base::Environment& env = qorva_base::process_environment(),
                        const BackendNetwork& network = {}, const SpeechEndpoints& endpoints = {},
                        SpeechLimits limits = {});

} // namespace qorva_agent::backends
