/*
 * Turns an audio file, local or fetched from a URL, into a transcript returned as compact JSON.
 * Both entry points lead to run, which picks the one source, loads its bytes into memory, checks
 * their size, recognises the format from the leading bytes and only then calls the backend.
 * Failures found along the way come back as a JSON object with an error text and success set to
 * false. A URL must pass validation and the website policy before the fetcher is asked for it.
 */
#include <qorva_tools/speech/transcribe_tool.hpp>

#include <cmath>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <qorva_base/fs.hpp>
#include <qorva_base/text.hpp>
#include <qorva_json/writer.hpp>
#include <qorva_runtime/cancel.hpp>
#include <qorva_tools/media/url_check.hpp>

#include <sys/stat.h>
#include <utility>

namespace qorva_tools {
namespace {

using nlohmann::json;

constexpr std::string_view log_target = "qorva_tools::transcription_tools";

ToolOutput failure(std::string message) {
    return ToolOutput::error(
        qorva_json::to_compact(json{{"error", std::move(message)}, {"success", false}}));
}

/// A string member, trimmed; absent when missing, not a string or blank.
std::optional<std::string> trimmed_member(const json& input, std::string_view name) {
    if (!input.is_object()) return std::nullopt;
    const auto it = input.find(name);
    if (it == input.end() || !it->is_string()) return std::nullopt;
    // The trimmed view points into the JSON value, so the function copies it on return.
    const std::string_view value = qorva_base::trim(it->get_ref<const std::string&>());
    if (value.empty()) return std::nullopt;
    return std::string(value);
}

json seconds(float value) {
    const double widened = value;
    // JSON has no notation for NaN or infinity, so a segment time that isn't finite becomes null.
    return std::isfinite(widened) ? json(widened) : json(nullptr);
}

bool starts(std::string_view head, std::size_t at, std::string_view bytes) {
    // The length test must come first: substr throws when the offset lies past the end. Looking
    // for "WAVE" at offset 8 therefore needs at least 12 bytes, and a shorter head simply doesn't
    // match.
    return head.size() >= at + bytes.size() && head.substr(at, bytes.size()) == bytes;
}

std::expected<std::string, std::string> read_audio_file(const std::string& path) {
    struct stat info {};
    // Unlike lstat, stat follows symbolic links, so a link to a regular file is accepted and
    // measured by its target.
    if (::stat(path.c_str(), &info) != 0) {
        return std::unexpected(fmt::format(
            "Failed to stat audio file: {}",
            qorva_base::io_error_display(std::error_code(errno, std::generic_category()))));
    }
    // Directories, pipes and devices stop here, before the read; opening a pipe, for one, could
    // block waiting for a writer.
    if (!S_ISREG(info.st_mode)) {
        return std::unexpected(fmt::format("Audio path is not a regular file: {}", path));
    }
    const auto size = static_cast<std::uint64_t>(info.st_size);
    // A file of exactly max_audio_bytes still passes.
    if (size > max_audio_bytes) {
        return std::unexpected(fmt::format("Audio file too large: {} bytes (limit {} bytes)", size,
                                           max_audio_bytes));
    }
    // The cap also holds a file that grew since it was measured.
    auto bytes = qorva_base::read_file_capped(path, max_audio_bytes);
    if (!bytes) {
        // Gets its own message because the true size is unknown at this point; all that is certain
        // is that the file exceeds the cap.
        if (bytes.error().kind() == qorva_base::FileReadError::Kind::TooLarge) {
            return std::unexpected(fmt::format("Audio file too large: more than {} bytes (limit {} bytes)",
                                               max_audio_bytes, max_audio_bytes));
        }
        return std::unexpected(
            fmt::format("Failed to read audio file: {}", bytes.error().display()));
    }
    return *std::move(bytes);
}

} // namespace

// Matches known signatures at fixed offsets and returns nothing when none fits. It copes with a
// head of any length, even an empty one, since the offsets are checked before they are read.
std::optional<std::string_view> sniff_audio_mime(std::string_view head) {
    if (starts(head, 0, "\x1A\x45\xDF\xA3")) return "audio/webm";
    if (starts(head, 0, "OggS")) return "audio/ogg";
    if (starts(head, 0, "fLaC")) return "audio/flac";
    if (starts(head, 0, "ID3")) return "audio/mpeg";
    // RIFF is a general container, so the form type at offset 8 must also say WAVE; the four bytes
    // between hold the chunk size.
    if (starts(head, 0, "RIFF") && starts(head, 8, "WAVE")) return "audio/wav";
    // MP4 begins with a four-byte box size, which varies, so the signature is sought at offset 4.
    if (starts(head, 4, "ftyp")) return "audio/mp4";
    if (head.size() >= 2 && static_cast<unsigned char>(head[0]) == 0xFF) {
        const auto second = static_cast<unsigned char>(head[1]);
        // Must be tested before the wider MPEG rule below: 0xF1 and 0xF9 are also at least 0xE0
        // and would be taken for audio/mpeg.
        if (second == 0xF1 || second == 0xF9) return "audio/aac";
        // An MPEG frame starts with eleven set bits: 0xFF and then the top three bits of the
        // second byte. 0xFB passes, for example, while 0xD8 doesn't.
        if (second >= 0xE0) return "audio/mpeg";
    }
    return std::nullopt;
}

TranscriptionTool::TranscriptionTool(std::shared_ptr<const TranscriptionBackend> backend,
                                     std::shared_ptr<const AudioFetcher> fetcher,
                                     WebUrlChecks checks)
    : CatalogTool(ToolKind::TranscribeAudio), m_backend(std::move(backend)),
      m_fetcher(std::move(fetcher)), m_checks(std::move(checks)) {}

json TranscriptionTool::input_schema() const {
    json properties = json::object();
    properties["audio_path"] = json{{"type", "string"},
                                    {"description", "Absolute or relative path to a local audio file."}};
    properties["audio_url"] = json{{"type", "string"},
                                   {"description", "HTTP/HTTPS URL of the audio file to transcribe."}};
    properties["language"] =
        json{{"type", "string"},
             {"description", "Optional ISO-639-1 language hint (e.g. \"en\", \"fr\")."}};
    // Nothing is listed as required, because either audio_path or audio_url will do; run enforces
    // that exactly one is given.
    return json{{"type", "object"}, {"properties", std::move(properties)}};
}

ToolOutput TranscriptionTool::execute(json input) const {
    // This entry has no context to take a token from, so it passes a default-constructed one.
    return run(input, qorva_runtime::CancelToken());
}

ToolOutput TranscriptionTool::execute_with_context(json input, const ToolContext& context) const {
    return run(input, context.cancel);
}

ToolOutput TranscriptionTool::run(const json& input,
                                  const qorva_runtime::CancelToken& cancel) const {
    const auto path = trimmed_member(input, "audio_path");
    const auto url = trimmed_member(input, "audio_url");
    // Blank values were already dropped by trimmed_member, so an audio_path of "  " next to a real
    // audio_url counts as a URL request, not as both.
    if (path && url) return failure("Specify exactly one of 'audio_path' or 'audio_url', not both.");
    if (!path && !url) {
        return failure("Missing required parameter: provide either 'audio_path' or 'audio_url'.");
    }
    const auto language = trimmed_member(input, "language");

    std::string audio;
    if (path) {
        auto bytes = read_audio_file(*path);
        if (!bytes) return failure(std::move(bytes.error()));
        audio = *std::move(bytes);
    } else {
        // Both checks return a text when they refuse and nothing when the URL may be used. They
        // have to stay ahead of the fetch, which is the step that goes to the network.
        if (auto refused = validate_media_url(*url)) {
            return failure(std::move(*refused));
        }
        if (auto blocked = media_website_policy_step(*url, log_target, m_checks.website.get())) {
            return failure(std::move(*blocked));
        }
        auto bytes = m_fetcher->fetch(*url, cancel);
        if (!bytes) return failure(std::move(bytes.error()));
        audio = *std::move(bytes);
    }

    // Applies to both sources, so a tiny local file and a tiny download fail alike.
    if (audio.size() < min_audio_bytes) {
        return failure(fmt::format("Audio too small to be valid ({} bytes)", audio.size()));
    }
    // A local file was already held to this limit by read_audio_file; here it covers what the
    // fetcher returned.
    if (audio.size() > max_audio_bytes) {
        return failure(fmt::format("Audio too large: {} bytes (limit {} bytes)", audio.size(),
                                   max_audio_bytes));
    }
    // The type comes from the content, not from the file name or URL, so a WAV file named "a.mp3"
    // goes to the backend as audio/wav.
    const auto mime = sniff_audio_mime(audio);
    if (!mime) {
        return failure("Unsupported audio format (only MP3, MP4/M4A, AAC, WAV, OGG, WEBM, FLAC "
                       "are supported)");
    }
    auto transcript = m_backend->transcribe(*mime, audio, language, cancel);
    if (!transcript) return failure(std::move(transcript.error()));

    json segments = json::array();
    for (const auto& segment : transcript->segments) {
        segments.push_back(json{{"end_seconds", seconds(segment.end)},
                                {"start_seconds", seconds(segment.start)},
                                {"text", segment.text}});
    }
    const json result{
        {"bytes", audio.size()},
        {"language", transcript->language ? json(*transcript->language) : json(nullptr)},
        {"mime", *mime},
        {"segments", std::move(segments)},
        {"success", true},
        {"transcript", std::move(transcript->text)},
    };
    return ToolOutput::success(qorva_json::to_compact(result));
}

} // namespace qorva_tools
