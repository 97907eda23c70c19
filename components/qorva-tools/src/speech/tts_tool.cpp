/*
 * Turns text into a speech file through a TTS backend and reports the file as compact JSON. Both
 * entry points lead to run, which reads the text and options, settles the output path, consults
 * the write guard, prepares the directory and then hands a request to the backend. The order
 * matters: the guard comes before any directory is made, and both come before synthesis. The final
 * report is built from what the backend says it wrote, not from the request.
 */
#include <qorva_tools/speech/tts_tool.hpp>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <qorva_base/fs.hpp>
#include <qorva_base/log.hpp>
#include <qorva_base/text.hpp>
#include <qorva_base/utf8.hpp>
#include <qorva_config/paths.hpp>
#include <qorva_json/writer.hpp>
#include <qorva_runtime/cancel.hpp>
#include <qorva_tools/speech/tts_paths.hpp>

#include <algorithm>
#include <system_error>
#include <utility>

namespace qorva_tools {
namespace {

using nlohmann::json;

constexpr std::string_view log_target = "qorva_tools::tts_tool";

ToolOutput failure(std::string message) {
    return ToolOutput::error(
        qorva_json::to_compact(json{{"error", std::move(message)}, {"success", false}}));
}

// Returns a pointer into the input, valid only as long as that JSON value lives; null stands for a
// missing member or an input that isn't an object.
const json* member(const json& input, std::string_view name) {
    if (!input.is_object()) return nullptr;
    const auto it = input.find(name);
    return it == input.end() ? nullptr : &*it;
}

const std::string* string_member(const json& input, std::string_view name) {
    const json* value = member(input, name);
    // A member of another type is treated as missing, so a numeric "voice" is ignored without an
    // error.
    return value != nullptr && value->is_string() ? &value->get_ref<const std::string&>() : nullptr;
}

/// A non-empty string member, unchanged.
std::optional<std::string> non_empty(const json& input, std::string_view name) {
    const std::string* value = string_member(input, name);
    // Only an empty string counts as absent; a value of spaces is passed on, since nothing is
    // trimmed here.
    if (value == nullptr || value->empty()) return std::nullopt;
    return *value;
}

} // namespace

TtsProvider parse_tts_provider(std::string_view text) {
    const std::string name = qorva_base::to_ascii_lowercase(qorva_base::trim(text));
    // Edge is left out of the list because it is the fallback: "edge", an empty text and an
    // unknown name all reach the last return. A new provider must be added here, or its name would
    // select Edge.
    for (TtsProvider provider : {TtsProvider::ElevenLabs, TtsProvider::OpenAi, TtsProvider::Minimax,
                                 TtsProvider::Xai, TtsProvider::Mistral, TtsProvider::Piper}) {
        if (name == tts_provider_name(provider)) return provider;
    }
    return TtsProvider::Edge;
}

// Unlike an unknown provider, an unknown format is an error. Case and outer spaces don't matter,
// so " OGG " gives Opus, and the message quotes the text as the caller wrote it.
std::expected<AudioFormat, std::string> parse_tts_format(std::string_view text) {
    const std::string name = qorva_base::to_ascii_lowercase(qorva_base::trim(text));
    if (name == "mp3") return AudioFormat::Mp3;
    if (name == "wav") return AudioFormat::Wav;
    if (name == "opus" || name == "ogg") return AudioFormat::Opus;
    return std::unexpected(
        fmt::format("Unsupported TTS format '{}'. Supported: mp3, wav, opus, ogg", text));
}

TextToSpeechTool::TextToSpeechTool(std::shared_ptr<const TtsBackend> backend,
                                   std::filesystem::path output_dir,
                                   std::optional<std::filesystem::path> home,
                                   std::shared_ptr<const PathGuard> guard)
    : CatalogTool(ToolKind::TextToSpeech), m_backend(std::move(backend)),
      m_output_dir(std::move(output_dir)), m_home(std::move(home)), m_guard(std::move(guard)) {
    // An empty directory means the caller has no preference, so default files go to the system
    // temp directory.
    if (m_output_dir.empty()) {
        std::error_code ignored;
        m_output_dir = std::filesystem::temp_directory_path(ignored);
    }
    // Looked up only when no home was passed at all. It serves both the "~" expansion and the
    // permitted output prefixes, so the two agree.
    if (!m_home) m_home = qorva_config::user_home_dir();
}

json TextToSpeechTool::input_schema() const {
    json properties = json::object();
    properties["text"] =
        json{{"type", "string"}, {"description", "Text to convert to speech. Required."}};
    properties["provider"] = json{
        {"type", "string"},
        {"description",
         "TTS provider: edge (default), elevenlabs, openai, minimax, xai, mistral, or piper."},
        {"enum", {"edge", "elevenlabs", "openai", "minimax", "xai", "mistral", "piper"}}};
    properties["voice"] = json{
        {"type", "string"},
        {"description",
         "Voice / speaker ID \u2014 provider-specific (e.g. 'en-US-AriaNeural' for edge)."}};
    properties["model"] = json{{"type", "string"},
                               {"description", "Model / engine ID \u2014 provider-specific (e.g. "
                                               "'eleven_multilingual_v2', 'gpt-4o-mini-tts')."}};
    properties["format"] = json{
        {"type", "string"},
        {"description", "Output audio format. 'opus' / 'ogg' produces an OGG Opus file suitable "
                        "for messaging-platform voice bubbles."},
        {"enum", {"mp3", "wav", "opus", "ogg"}}};
    properties["output_path"] =
        json{{"type", "string"},
             {"description", "Optional explicit output path. Defaults to a stable filename in the "
                             "configured output directory. Supports '~/' expansion."}};
    properties["speed"] =
        json{{"type", "number"},
             {"description", "Speech rate multiplier (1.0 = normal). Backend may ignore on "
                             "providers that don't support it."}};
    // Only the text is required; run fills in edge and mp3 when provider and format are missing.
    return json{{"type", "object"},
                {"properties", std::move(properties)},
                {"required", json::array({"text"})}};
}

std::string TextToSpeechTool::tool_call_summary(const json& input) const {
    const std::string* provider = string_member(input, "provider");
    const std::string* text = string_member(input, "text");
    // Shows the provider as typed and counts code points rather than bytes, so "é" is one
    // character. The count covers the whole text, before run shortens it.
    return fmt::format("text_to_speech: provider={} chars={}",
                       provider != nullptr ? *provider : std::string("edge"),
                       text != nullptr ? qorva_base::code_point_count(*text) : 0);
}

ToolOutput TextToSpeechTool::execute(json input) const {
    // Without a context there is no record of the user having asked, so the guard is told false.
    return run(input, qorva_runtime::CancelToken(), false);
}

ToolOutput TextToSpeechTool::execute_with_context(json input, const ToolContext& context) const {
    return run(input, context.cancel, context.asked);
}

std::filesystem::path TextToSpeechTool::output_path(const json& input, TtsProvider provider,
                                                    AudioFormat format) const {
    const std::string* given = string_member(input, "output_path");
    const std::string_view trimmed = given != nullptr ? qorva_base::trim(*given) : std::string_view();
    if (trimmed.empty()) {
        // The name depends only on provider and format, for example "tts_edge.mp3" or
        // "tts_openai.ogg", so a second call with the same pair aims at the same file.
        return m_output_dir / fmt::format("tts_{}.{}", tts_provider_name(provider),
                                          audio_format_extension(format));
    }
    // Expands only a lone "~" and a leading "~/": with home "/home/u", "~/a.mp3" becomes
    // "/home/u/a.mp3". A form such as "~bob/a.mp3" is kept as written, and without a home nothing
    // is expanded.
    if (m_home) {
        if (trimmed == "~") return *m_home;
        if (trimmed.starts_with("~/")) return *m_home / std::string(trimmed.substr(2));
    }
    return std::filesystem::path(std::string(trimmed));
}

ToolOutput TextToSpeechTool::run(const json& input, const qorva_runtime::CancelToken& cancel,
                                 bool asked) const {
    const std::string* text = string_member(input, "text");
    // Trimming is only for this test; the text that is spoken keeps its outer spaces.
    if (text == nullptr || qorva_base::trim(*text).empty()) return failure("text is required");
    std::string spoken = *text;
    // The limit counts code points, and the cut is made in the same unit, so a multi-byte
    // character isn't split. Text of exactly tts_max_chars passes unchanged; longer text is
    // shortened with a log warning rather than refused.
    if (const std::size_t count = qorva_base::code_point_count(spoken); count > tts_max_chars) {
        QLOG_WARN(log_target,
                  fmt::format("TTS text too long ({} chars), truncating to {}", count, tts_max_chars));
        spoken = std::string(qorva_base::truncate_to_code_points(spoken, tts_max_chars));
    }

    const std::string* provider_text = string_member(input, "provider");
    const TtsProvider provider =
        provider_text != nullptr ? parse_tts_provider(*provider_text) : TtsProvider::Edge;
    // Stands when "format" is missing or not a string; a string that names no known format ends
    // the call.
    AudioFormat format = AudioFormat::Mp3;
    if (const std::string* format_text = string_member(input, "format")) {
        auto parsed = parse_tts_format(*format_text);
        if (!parsed) return failure(std::move(parsed.error()));
        format = *parsed;
    }

    std::filesystem::path path = output_path(input, provider, format);
    // The write guard, with the speech output folders as this tool's own; a path with ".." is
    // refused just below.
    if (std::ranges::none_of(path, [](const std::filesystem::path& part) { return part == ".."; })) {
        std::error_code error;
        // The guard is given an absolute path, so a relative one is first placed under the working
        // directory. This doesn't resolve links.
        const auto absolute = std::filesystem::absolute(path, error);
        // A guard passed to the constructor takes precedence over the default one. The owned
        // folders are the same list that tts_paths checks against, so the two agree on where
        // speech belongs.
        auto allowed = (m_guard ? *m_guard : default_path_guard())
                           .check_write(absolute.native(),
                                        {.asked = asked, .owned_folders = permitted_tts_output_prefixes(m_home)});
        if (!allowed) return failure("Refused to write " + qorva_base::to_utf8_lossy(path.native()) + ": " +
                                     allowed.error().display());
    }
    // Only a directory where speech may be written is created: the model must not be able to
    // make directories anywhere.
    if (auto prepared = prepare_tts_output_dir(path, m_home); !prepared) {
        return failure(std::move(prepared.error()));
    }

    std::optional<float> speed;
    // Whole numbers count as well, so 1 and 1.0 mean the same; a string such as "1.5" is ignored
    // and speed stays unset.
    if (const json* value = member(input, "speed"); value != nullptr && value->is_number()) {
        speed = static_cast<float>(value->get<double>());
    }
    TtsRequest request{
        .text = std::move(spoken),
        .output_path = path,
        .voice = non_empty(input, "voice"),
        .model = non_empty(input, "model"),
        .speed = speed,
        .format = format,
        .provider = provider,
    };
    auto written = m_backend->synthesize(std::move(request), cancel);
    if (!written) return failure(written.error().display());

    std::error_code error;
    // Measures the file at the path the backend returned. A missing file sets the error code
    // instead of throwing, and an empty one counts as failure too, so success means there are
    // bytes on disk.
    const auto size = std::filesystem::file_size(written->path, error);
    if (error || size == 0) {
        return failure(fmt::format("TTS generation produced no output (provider: {})",
                                   tts_provider_name(written->provider)));
    }
    const json result{
        {"bytes_written", size},
        {"file_path", qorva_base::to_utf8_lossy(written->path.string())},
        {"format", audio_format_extension(written->format)},
        {"provider", tts_provider_name(written->provider)},
        {"success", true},
        {"voice_compatible", written->format == AudioFormat::Opus},
    };
    return ToolOutput::success(qorva_json::to_compact(result));
}

} // namespace qorva_tools
