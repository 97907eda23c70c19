#pragma once
// The service behind `video_analyze`: a video and a prompt in, the model's answer out. The
// implementation that ships (frames cut with ffmpeg, each described by the vision backend, then
// summarised) lives with the other tool backends.
//
//     auto answer = backend->analyze({.prompt = prompt, .source = VideoSource::path("/tmp/a.mp4"),
//                                     .mime_type = "video/mp4", .model = std::nullopt}, cancel);
//
// Backends are immutable and shared; calls may overlap. `analyze` blocks until done, failed, or
// `cancel` was cancelled.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace qorva_runtime {
class CancelToken;
}

namespace qorva_tools {

/// A local file or a URL.
struct VideoSource {
    enum class Kind { Path, Url };
    Kind kind = Kind::Path;
    std::filesystem::path path;
    std::string url;

    [[nodiscard]] static VideoSource from_path(std::filesystem::path path) {
        return VideoSource{Kind::Path, std::move(path), {}};
    }
    [[nodiscard]] static VideoSource from_url(std::string url) {
        return VideoSource{Kind::Url, {}, std::move(url)};
    }

    friend bool operator==(const VideoSource&, const VideoSource&) = default;
};

struct VideoAnalyzeRequest {
    std::string prompt;
    VideoSource source;
    /// "video/mp4", "video/mov", "video/mpeg" or "video/webm".
    std::string mime_type;
    /// The model override from the environment.
    std::optional<std::string> model;

    friend bool operator==(const VideoAnalyzeRequest&, const VideoAnalyzeRequest&) = default;
};

struct VideoAnalysis {
    std::string analysis;
    std::optional<std::string> model_used;
    /// Bytes of media sent to the model.
    std::uint64_t bytes_sent = 0;

    friend bool operator==(const VideoAnalysis&, const VideoAnalysis&) = default;
};

struct VideoAnalyzeError {
    enum class Kind { NotConfigured, UnsupportedModel, PayloadTooLarge, InsufficientCredits, Failed };
    Kind kind = Kind::Failed;
    std::string message;

    /// "video analysis failed: <message>" and the like, one prefix per kind.
    [[nodiscard]] std::string display() const;

    friend bool operator==(const VideoAnalyzeError&, const VideoAnalyzeError&) = default;
};

class VideoAnalyzeBackend {
public:
    virtual ~VideoAnalyzeBackend() = default;
    [[nodiscard]] virtual std::expected<VideoAnalysis, VideoAnalyzeError>
    analyze(VideoAnalyzeRequest request, const qorva_runtime::CancelToken& cancel) const = 0;
};

} // namespace qorva_tools
