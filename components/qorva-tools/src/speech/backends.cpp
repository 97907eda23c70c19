/*
 * Supplies the shared pieces of the speech tools: the text names of audio formats and TTS
 * providers, the display form of TTS errors, a transcriber that answers each call with one fixed
 * error, and a check for conditions that rule out audio devices. The check reads environment
 * variables and a few marker files, sorts what it finds into blocking reasons and mere notes, and
 * derives the verdict from the blocking list. The voice mode factory only bundles the backends it
 * is handed with a recording directory; it starts nothing.
 */
#include <qorva_tools/speech/backends.hpp>

#include <fmt/format.h>
#include <qorva_base/env.hpp>
#include <qorva_base/fs.hpp>
#include <qorva_base/text.hpp>

#include <array>
#include <sys/stat.h>
#include <utility>

namespace qorva_tools {

std::string_view audio_format_name(AudioFormat format) {
    switch (format) {
    case AudioFormat::Mp3: return "mp3";
    case AudioFormat::Wav: return "wav";
    case AudioFormat::Opus: return "opus";
    }
    return "mp3";
}

std::string_view audio_format_extension(AudioFormat format) {
    // Opus audio is stored in an Ogg container, so the file ends in "ogg" while the format is
    // still named "opus"; mp3 and wav use their name as the extension.
    return format == AudioFormat::Opus ? "ogg" : audio_format_name(format);
}

std::string_view tts_provider_name(TtsProvider provider) {
    // The enum value is the index here, so the order must match the enumerators of TtsProvider.
    // parse_tts_provider compares against these same strings, so changing one also changes what
    // callers may type.
    static constexpr std::array<std::string_view, 7> names{
        "edge", "elevenlabs", "openai", "minimax", "xai", "mistral", "piper"};
    const auto index = static_cast<std::size_t>(provider);
    return index < names.size() ? names[index] : names[0];
}

std::string TtsError::display() const {
    static constexpr std::array<std::string_view, 4> prefixes{
        "tts backend is not configured: ", "tts configuration error: ",
        "tts dependency missing: ", "tts synthesis failed: "};
    const auto index = static_cast<std::size_t>(kind);
    // A kind beyond the table is shown as a synthesis failure instead of reading past the array.
    return fmt::format("{}{}", index < prefixes.size() ? prefixes[index] : prefixes[3], message);
}

std::expected<std::string, std::string>
MissingTranscriber::transcribe_wav(const std::filesystem::path&,
                                   const qorva_runtime::CancelToken&) const {
    return std::unexpected(std::string(missing_transcriber_text));
}

// ---- the audio environment ----

namespace {

/// A regular file: it exists and is neither a directory nor a symbolic link.
bool is_plain_file(const std::filesystem::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

std::filesystem::path under(const std::filesystem::path& root, std::string_view absolute) {
    // The leading slash has to go, because joining an absolute path would replace the root:
    // "/tmp/fake" and "/proc/version" give "/tmp/fake/proc/version".
    return root / std::filesystem::path(absolute).relative_path();
}

} // namespace

VoiceEnvironmentProbe::VoiceEnvironmentProbe() = default;

VoiceEnvironmentProbe::VoiceEnvironmentProbe(Sources sources) : m_sources(std::move(sources)) {}

AudioEnvironmentReport VoiceEnvironmentProbe::check_audio_environment() const {
    const qorva_base::Environment& env =
        m_sources.env != nullptr ? *m_sources.env : qorva_base::process_environment();
    AudioEnvironmentReport report;
    for (std::string_view name : {"SSH_CLIENT", "SSH_TTY", "SSH_CONNECTION"}) {
        if (env.get(name)) {
            report.blocking.emplace_back("Running over SSH -- no audio devices available");
            // One SSH variable is enough; going on would list the same reason up to three times.
            break;
        }
    }
    if (is_plain_file(under(m_sources.root, "/.dockerenv")) ||
        is_plain_file(under(m_sources.root, "/run/.containerenv"))) {
        report.blocking.emplace_back("Running inside a container -- no audio devices available");
    }
    // When the file can't be read, the WSL check is skipped and nothing is reported.
    if (auto version = qorva_base::read_file_capped(under(m_sources.root, "/proc/version"), 65536)) {
        const std::string lowered = qorva_base::to_ascii_lowercase(*version);
        if (lowered.find("microsoft") != std::string::npos) {
            if (!env.get("PULSE_SERVER")) {
                report.blocking.emplace_back(
                    "Running in WSL -- audio requires PulseAudio bridge.\n"
                    "  1. Set PULSE_SERVER=unix:/mnt/wslg/PulseServer\n"
                    "  2. Create ~/.asoundrc pointing ALSA at PulseAudio\n"
                    "  3. Verify with: arecord -d 3 /tmp/test.wav && aplay /tmp/test.wav");
            } else {
                report.notes.emplace_back("Running in WSL with PulseAudio bridge");
            }
        }
    }
    // Notes don't count here: WSL with PULSE_SERVER set still gives ok.
    report.ok = report.blocking.empty();
    return report;
}

VoiceMode voice_mode_temp_dir(std::shared_ptr<VoiceModeBackend> capture,
                              std::shared_ptr<const SpeechToText> transcriber,
                              std::shared_ptr<const AudioPlayer> player,
                              std::shared_ptr<const VoiceEnvironmentProbe> probe) {
    // Selects the overload that reports failure through the code instead of throwing.
    std::error_code ignored;
    return VoiceMode{
        .recording_dir = std::filesystem::temp_directory_path(ignored) / "quorvel_voice",
        .capture = std::move(capture),
        .transcriber = std::move(transcriber),
        .player = std::move(player),
        .probe = std::move(probe),
    };
}

} // namespace qorva_tools
