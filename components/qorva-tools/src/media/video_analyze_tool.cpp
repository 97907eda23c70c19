/*
 * Answers a question about a video by building a backend request and returning the result as
 * compact JSON. Both execute entry points lead to `run`, which reads the input, settles whether
 * the source is a local file or a web URL, checks it and calls the backend. An existing regular
 * file is tried first, so the URL checks apply only when there is none. Failures found before the
 * call and failures reported by the backend share one JSON shape, with `analysis`, `error` and
 * `success`.
 */
#include <qorva_tools/media/video_analyze_tool.hpp>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <qorva_base/text.hpp>
#include <qorva_base/utf8.hpp>
#include <qorva_config/paths.hpp>
#include <qorva_json/writer.hpp>
#include <qorva_runtime/cancel.hpp>
#include <qorva_egress/website_policy.hpp>
#include <system_error>
#include <utility>

namespace qorva_tools {
namespace {

using nlohmann::json;

// `error` carries the diagnosis and `analysis` the text to show in place of a result, so a reader
// of `analysis` finds something there on failure too.
ToolOutput failure(std::string error, std::string analysis) {
    return ToolOutput::error(qorva_json::to_compact(
        json{{"analysis", std::move(analysis)}, {"error", std::move(error)}, {"success", false}}));
}

// Puts one message under both keys, for failures with no separate advice.
ToolOutput failure(const std::string& message) { return failure(message, message); }

// Builds two texts from one error. For PayloadTooLarge with the message "too big", `error` reads
// "Error analyzing video: video payload too large: too big", while `analysis` gives the advice on
// compressing and ends in "Error: too big".
ToolOutput backend_failure(const VideoAnalyzeError& error) {
    using Kind = VideoAnalyzeError::Kind;
    std::string analysis;
    switch (error.kind) {
    // The backend's message stands alone here, with no advice added.
    case Kind::NotConfigured:
        analysis = error.message;
        break;
    case Kind::UnsupportedModel:
        analysis = "The model does not support video analysis or the request was rejected. Ensure "
                   "you're using a video-capable model (e.g. google/gemini-2.5-flash). Error: " +
                   error.message;
        break;
    case Kind::PayloadTooLarge:
        analysis = "The video is too large for the API. Try compressing or trimming the video (max "
                   "~50 MB). Error: " +
                   error.message;
        break;
    case Kind::InsufficientCredits:
        analysis = "Insufficient credits or payment required. Please top up your API provider "
                   "account and try again. Error: " +
                   error.message;
        break;
    case Kind::Failed:
        analysis = "There was a problem with the request and the video could not be analyzed. "
                   "Error: " +
                   error.message;
        break;
    }
    return failure("Error analyzing video: " + error.display(), std::move(analysis));
}

/// The part of the file name after its last dot; none for a name without a dot, a name whose
/// only dot leads it, "..", or a name that is not valid UTF-8.
std::optional<std::string> extension_of(const std::filesystem::path& path) {
    const std::string name = path.filename().string();
    if (name == ".." || !qorva_base::is_valid_utf8(name)) return std::nullopt;
    const auto dot = name.rfind('.');
    // A trailing dot is let through: "clip." has its dot at 4, and `substr(5)` on five characters
    // yields an empty extension, not nullopt. "a.b.mp4" yields "mp4".
    if (dot == std::string::npos || dot == 0) return std::nullopt;
    return name.substr(dot + 1);
}

/// `video_url` as a local path: "file://" taken off, "~" and "~/…" under the home folder.
std::filesystem::path local_path(const std::string& video_url, const qorva_base::Environment& env) {
    std::string text = video_url.starts_with("file://") ? video_url.substr(7) : video_url;
    if (text == "~" || text.starts_with("~/")) {
        // With no home folder known, the text keeps its "~" and is used as an ordinary path.
        if (auto home = qorva_config::user_home_dir(env)) {
            // Both characters of "~/" must go: on POSIX, joining a path that starts with a slash
            // replaces the left side instead of extending it.
            return text == "~" ? *home : *home / text.substr(2);
        }
    }
    return std::filesystem::path(text);
}

// The video variable wins over the vision one. With neither set, the request carries no model
// name.
std::optional<std::string> model_override(const qorva_base::Environment& env) {
    if (auto model = qorva_base::env_non_blank(env, "AUXILIARY_VIDEO_MODEL")) return model;
    return qorva_base::env_non_blank(env, "AUXILIARY_VISION_MODEL");
}

} // namespace

std::string VideoAnalyzeError::display() const {
    switch (kind) {
    case Kind::NotConfigured: return "video analysis backend is not configured: " + message;
    case Kind::UnsupportedModel: return "model does not support video input: " + message;
    case Kind::PayloadTooLarge: return "video payload too large: " + message;
    case Kind::InsufficientCredits: return "insufficient credits or payment required: " + message;
    case Kind::Failed: return "video analysis failed: " + message;
    }
    // Reached only for a value outside the enumerators. Without a default case, compilers can warn
    // when a new kind is not handled above.
    return message;
}

// Judges by the extension alone, ignoring ASCII case, and never opens the file. nullopt means
// unsupported, which `run` turns into a failure; its message lists the accepted extensions, so
// change both together. The views point at string literals and stay valid after the call.
std::optional<std::string_view> video_mime_type(const std::filesystem::path& path) {
    const auto extension = extension_of(path);
    if (!extension) return std::nullopt;
    const auto lowered = qorva_base::to_ascii_lowercase(*extension);
    if (lowered == "mp4" || lowered == "avi" || lowered == "mkv") return "video/mp4";
    if (lowered == "mov") return "video/mov";
    if (lowered == "mpg" || lowered == "mpeg") return "video/mpeg";
    if (lowered == "webm") return "video/webm";
    return std::nullopt;
}

std::string video_prompt(std::string_view question) {
    return "Fully describe and explain everything happening in this video, including visual "
           "content, motion, audio cues, text overlays, and scene transitions. Then answer the "
           "following question:\n\n" +
           std::string(question);
}

// `env` is kept as a plain pointer: unless null, it must outlive the tool.
VideoAnalyzeTool::VideoAnalyzeTool(std::shared_ptr<const VideoAnalyzeBackend> backend,
                                   WebUrlChecks checks, const qorva_base::Environment* env)
    : CatalogTool(ToolKind::VideoAnalyze), m_backend(std::move(backend)),
      m_checks(std::move(checks)), m_env(env) {}

// The null fallback is resolved on each call, not at construction.
const qorva_base::Environment& VideoAnalyzeTool::environment() const {
    return m_env != nullptr ? *m_env : qorva_base::process_environment();
}

json VideoAnalyzeTool::input_schema() const {
    json properties = json::object();
    properties["video_url"] = json{{"type", "string"},
                                   {"description", "Video URL (http/https) or local file path to analyze."}};
    properties["question"] =
        json{{"type", "string"},
             {"description", "Your specific question about the video. The agent will describe "
                             "what happens in the video and answer your question."}};
    return json{{"type", "object"},
                {"properties", std::move(properties)},
                {"required", json::array({"video_url", "question"})}};
}

std::string VideoAnalyzeTool::tool_call_summary(const json& input) const {
    if (input.is_object()) {
        const auto it = input.find("video_url");
        if (it != input.end() && it->is_string())
            return "video_analyze: " + it->get<std::string>();
    }
    return "video_analyze: <missing>";
}

// There is no context to take a token from, so the run gets a fresh one.
ToolOutput VideoAnalyzeTool::execute(json input) const {
    return run(input, qorva_runtime::CancelToken());
}

ToolOutput VideoAnalyzeTool::execute_with_context(json input, const ToolContext& context) const {
    return run(input, context.cancel);
}

ToolOutput VideoAnalyzeTool::run(const json& input, const qorva_runtime::CancelToken& cancel) const {
    std::string video_url;
    std::string question;
    // Input that is not an object, or a field that is not a string, leaves the variable empty. For
    // `video_url` that ends in the failure below; an empty question passes, and the prompt still
    // asks for the full description.
    if (input.is_object()) {
        if (auto it = input.find("video_url"); it != input.end() && it->is_string())
            video_url = it->get<std::string>();
        if (auto it = input.find("question"); it != input.end() && it->is_string())
            question = it->get<std::string>();
    }
    if (video_url.empty()) return failure("video_url is required", "Missing required parameter: video_url.");

    const auto& env = environment();
    const auto path = local_path(video_url, env);
    // Passing an error code keeps the filesystem calls from throwing. `is_regular_file` returns
    // false on an error, so a path that cannot be examined goes to the URL branch.
    std::error_code error;
    VideoAnalyzeRequest request{.prompt = video_prompt(question), .source = {}, .mime_type = {},
                                .model = std::nullopt};
    if (std::filesystem::is_regular_file(path, error)) {
        const auto mime = video_mime_type(path);
        if (!mime)
            return failure(fmt::format("Unsupported video format: '{}'. Supported: avi, mkv, mov, "
                                       "mp4, mpeg, mpg, webm",
                                       extension_of(path).value_or("")));
        // The size is tested before the source is built, so an oversized file never reaches the
        // backend.
        const auto size = std::filesystem::file_size(path, error);
        if (error)
            return failure("Could not stat video file: " + error.message(),
                           "Local video file is unreadable.");
        // The limit is inclusive: a file of exactly `max_video_bytes` passes.
        if (size > max_video_bytes)
            return failure(fmt::format("Video too large for API: {} bytes (limit {} bytes).", size,
                                       max_video_bytes),
                           "Compress or trim the video and retry.");
        request.mime_type = std::string(*mime);
        request.source = VideoSource::from_path(path);
    } else {
        // A mistyped local path or a folder lands here too, hence a message naming both accepted
        // forms.
        if (!video_url.starts_with("http://") && !video_url.starts_with("https://"))
            return failure(fmt::format("Invalid video source. Provide an HTTP/HTTPS URL or a valid "
                                       "local file path, got: '{}'",
                                       video_url));
        // By name: the downloading client resolves the host after the egress policy's answer.
        if (!qorva_egress::is_public_url_by_name(video_url)) return failure("Blocked unsafe / private-network URL: " + video_url);
        // A policy file that cannot be read lets the URL through without a word here: the
        // configuration reader reports it.
        auto& website = m_checks.website ? *m_checks.website : qorva_egress::website_policy_cache();
        if (website.load()) {
            if (auto block = website.check(video_url)) return failure(block->message);
        }
        // The URL's extension is not consulted: even one ending in ".webm" is labelled video/mp4.
        request.mime_type = "video/mp4";
        request.source = VideoSource::from_url(video_url);
    }
    request.model = model_override(env);

    // The request is moved away and must not be read after this call. `cancel` is handed on to the
    // backend; `run` does not test it.
    auto answer = m_backend->analyze(std::move(request), cancel);
    if (!answer) return backend_failure(answer.error());
    json result{{"analysis", std::move(answer->analysis)}, {"success", true}};
    if (answer->model_used) result["model_used"] = *answer->model_used;
    // The warning accompanies a successful answer. It rests on the byte count the backend reports,
    // not on the file size above, so it can appear for URLs as well. One MB is 1048576 bytes here:
    // 31457280 bytes would print as 30.0 MB.
    if (answer->bytes_sent > video_warning_bytes)
        result["warning"] = fmt::format("Video is {:.1f} MB \xE2\x80\x94 may be slow or rejected by "
                                        "the upstream model.",
                                        static_cast<double>(answer->bytes_sent) / 1048576.0);
    return ToolOutput::success(qorva_json::to_compact(result));
}

} // namespace qorva_tools
