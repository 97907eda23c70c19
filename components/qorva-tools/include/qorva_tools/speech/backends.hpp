#pragma once
// The interfaces of the speech backends behind `text_to_speech`, `transcribe_audio` and
// `voice_mode`. The tools know only these; the implementations (the speech and transcription
// services, the microphone) live with the other tool backends and are chosen at start-up.
//
//     std::shared_ptr<const qorva_tools::TtsBackend> tts = ...;
//     auto written = tts->synthesize(request, cancel);   // expected<TtsOutput, TtsError>
//     if (!written) return error_text(written.error().display());
//
// Backends are immutable (the microphone guards its own state) and shared: any number of calls
// may run at once on one object. Each operation blocks until done, failed, or `cancel` is
// cancelled (which ends it as a failure).

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qorva_base {
class Environment;
}

namespace qorva_runtime {
class CancelToken;
}

namespace qorva_tools {

/// What start-up logs when a speech tool is hidden for want of a key, and where.
inline constexpr std::string_view speech_selection_log_target = "qorva_agent::tool_backends";
inline constexpr std::string_view tts_selection_log_target = "qorva_agent::tool_backends::tts";
inline constexpr std::string_view transcription_missing_text =
    "transcription: no API key found (GROQ_API_KEY or OPENAI_API_KEY) \u2014 tool hidden";
inline constexpr std::string_view tts_missing_text =
    "tts: no TTS backend configured \u2014 set OPENAI_API_KEY or ELEVENLABS_API_KEY (or download "
    "Piper voices via piper_download). Tool hidden.";

// ---- speech synthesis ----

/// The audio formats asked for and written; Opus audio is written in an OGG container.
enum class AudioFormat : std::uint8_t { Mp3 = 0, Wav = 1, Opus = 2 };

/// "mp3", "wav" or "opus": the name sent to a speech service.
[[nodiscard]] std::string_view audio_format_name(AudioFormat format);
/// "mp3", "wav" or "ogg": the file extension.
[[nodiscard]] std::string_view audio_format_extension(AudioFormat format);

/// The speech providers a call may name. Only ElevenLabs and OpenAI have backends here; the
/// others label file names and are served by the backend chosen at start-up.
enum class TtsProvider : std::uint8_t {
    Edge = 0,
    ElevenLabs = 1,
    OpenAi = 2,
    Minimax = 3,
    Xai = 4,
    Mistral = 5,
    Piper = 6,
};

/// "edge", "elevenlabs", "openai", "minimax", "xai", "mistral" or "piper".
[[nodiscard]] std::string_view tts_provider_name(TtsProvider provider);

/// One synthesis.
struct TtsRequest {
    std::string text;                  ///< sent unchanged
    std::filesystem::path output_path; ///< "~/" already expanded by the tool
    std::optional<std::string> voice;
    std::optional<std::string> model; ///< the caller's wish; the backends use their own model
    std::optional<float> speed;
    AudioFormat format = AudioFormat::Mp3;
    TtsProvider provider = TtsProvider::Edge;
};

/// A written audio file.
struct TtsOutput {
    std::filesystem::path path; ///< the request's output path, unchanged
    std::uint64_t bytes = 0;
    AudioFormat format = AudioFormat::Mp3;
    TtsProvider provider = TtsProvider::Edge;
};

/// Why a synthesis failed.
struct TtsError {
    enum class Kind : std::uint8_t {
        NotConfigured = 0,
        Configuration = 1,
        DependencyMissing = 2,
        Synthesis = 3,
    };
    Kind kind = Kind::Synthesis;
    std::string message;

    [[nodiscard]] static TtsError configuration(std::string message) {
        return {Kind::Configuration, std::move(message)};
    }
    [[nodiscard]] static TtsError synthesis(std::string message) {
        return {Kind::Synthesis, std::move(message)};
    }
    /// The kind's prefix ("tts configuration error: ", ...) and the message.
    [[nodiscard]] std::string display() const;

    friend bool operator==(const TtsError&, const TtsError&) = default;
};

class TtsBackend {
public:
    virtual ~TtsBackend() = default;
    [[nodiscard]] virtual std::expected<TtsOutput, TtsError>
    synthesize(TtsRequest request, const qorva_runtime::CancelToken& cancel) const = 0;
};

// ---- transcription ----

struct TranscriptSegment {
    std::string text;
    float start = 0.0F; ///< seconds from the start of the audio
    float end = 0.0F;
    friend bool operator==(const TranscriptSegment&, const TranscriptSegment&) = default;
};

struct Transcription {
    std::string text;
    std::vector<TranscriptSegment> segments;
    std::optional<std::string> language;
    friend bool operator==(const Transcription&, const Transcription&) = default;
};

/// Speech to text.
class TranscriptionBackend {
public:
    virtual ~TranscriptionBackend() = default;
    /// `audio` in the format `mime` names; `language` an ISO-639-1 hint. Failures are one text
    /// that begins with the service's name.
    [[nodiscard]] virtual std::expected<Transcription, std::string>
    transcribe(std::string_view mime, std::string_view audio,
               const std::optional<std::string>& language,
               const qorva_runtime::CancelToken& cancel) const = 0;
};

/// Downloads the audio of a URL that the caller has already vetted.
class AudioFetcher {
public:
    virtual ~AudioFetcher() = default;
    [[nodiscard]] virtual std::expected<std::string, std::string>
    fetch(std::string_view url, const qorva_runtime::CancelToken& cancel) const = 0;
};

// ---- voice mode ----

/// The microphone side of voice mode: records 16 kHz mono samples and writes them to a WAV file.
/// Thread-safe; at most one recording at a time.
class VoiceModeBackend {
public:
    virtual ~VoiceModeBackend() = default;
    /// Starts a recording; succeeds at once when one is running.
    [[nodiscard]] virtual std::expected<void, std::string> start_capture() = 0;
    /// Ends the recording: the WAV file's path, or nothing when no samples were kept.
    [[nodiscard]] virtual std::expected<std::optional<std::filesystem::path>, std::string>
    stop_capture() = 0;
    /// Ends the recording and discards its samples.
    [[nodiscard]] virtual std::expected<void, std::string> cancel() = 0;
    [[nodiscard]] virtual std::expected<void, std::string> shutdown() { return cancel(); }
    [[nodiscard]] virtual bool is_recording() const = 0;
    /// The root mean square of every sample buffered so far; 0 with none.
    [[nodiscard]] virtual std::int32_t current_rms() const = 0;
};

/// Plays an audio file to the user.
class AudioPlayer {
public:
    virtual ~AudioPlayer() = default;
    /// True when the player program exited with success.
    [[nodiscard]] virtual bool play(const std::filesystem::path& path) const = 0;
    virtual void stop_playback() const {}
};

/// Speech to text of a recorded WAV file.
class SpeechToText {
public:
    virtual ~SpeechToText() = default;
    [[nodiscard]] virtual std::expected<std::string, std::string>
    transcribe_wav(const std::filesystem::path& path,
                   const qorva_runtime::CancelToken& cancel) const = 0;
};

/// What stands in for speech to text when no transcription backend is configured.
class MissingTranscriber final : public SpeechToText {
public:
    [[nodiscard]] std::expected<std::string, std::string>
    transcribe_wav(const std::filesystem::path& path,
                   const qorva_runtime::CancelToken& cancel) const override;
};

/// The text every `MissingTranscriber` call fails with.
inline constexpr std::string_view missing_transcriber_text =
    "No TranscriptionBackend configured. Wire a backend (Whisper / Groq / OpenAI) when "
    "constructing VoiceMode to enable transcription.";

/// What `check_audio_environment` found.
struct AudioEnvironmentReport {
    std::vector<std::string> blocking; ///< reasons no audio device can be expected
    std::vector<std::string> notes;
    bool ok = true; ///< no blocking reason
    friend bool operator==(const AudioEnvironmentReport&, const AudioEnvironmentReport&) = default;
};

/// Whether audio devices can be expected here: not over SSH, not in a container, and under WSL
/// only with a PulseAudio bridge.
class VoiceEnvironmentProbe {
public:
    struct Sources {
        /// The variables; null: the process environment.
        const qorva_base::Environment* env = nullptr;
        /// Where "/.dockerenv", "/run/.containerenv" and "/proc/version" are looked up.
        std::filesystem::path root = "/";
    };
    VoiceEnvironmentProbe();
    explicit VoiceEnvironmentProbe(Sources sources);
    [[nodiscard]] AudioEnvironmentReport check_audio_environment() const;

private:
    Sources m_sources;
};

/// The voice-mode record one engine holds.
struct VoiceMode {
    std::filesystem::path recording_dir; ///< `quorvel_voice` under the temporary directory
    std::shared_ptr<VoiceModeBackend> capture;
    std::shared_ptr<const SpeechToText> transcriber;
    std::shared_ptr<const AudioPlayer> player;
    std::shared_ptr<const VoiceEnvironmentProbe> probe;
};

/// The record over the four handles; touches no file.
[[nodiscard]] VoiceMode voice_mode_temp_dir(std::shared_ptr<VoiceModeBackend> capture,
                                            std::shared_ptr<const SpeechToText> transcriber,
                                            std::shared_ptr<const AudioPlayer> player,
                                            std::shared_ptr<const VoiceEnvironmentProbe> probe);

} // namespace qorva_tools
