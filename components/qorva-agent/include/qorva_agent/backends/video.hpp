#pragma once
// The video-analysis backend behind `video_analyze`: ffmpeg cuts up to eight still frames out
// of a local file in a few permitted folders, the vision backend describes each, and then
// answers the prompt from those descriptions with the first frame in view.
//
//     auto backend = std::make_shared<FfmpegVideoBackend>(vision);   // 8 frames
//     auto answer = backend->analyze(request, cancel);
//
// ffmpeg may read plain files in the video containers the tool accepts and nothing else, so a
// playlist or concat script named ".mp4" cannot make it fetch URLs or other files.

#include <chrono>
#include <filesystem>
#include <memory>
#include <qorva_agent/backends/shared_client.hpp>
#include <qorva_agent/backends/speech_endpoints.hpp>
#include <qorva_agent/backends/vision.hpp>
#include <qorva_base/env.hpp>
#include <qorva_tools/media/video_backend.hpp>
#include <qorva_tools/media/vision_backend.hpp>
#include <qorva_tools/framework/tool_sets.hpp>
#include <string>
#include <string_view>

namespace qorva_agent::backends {

struct VideoLimits {
    /// The whole analysis.
    std::chrono::milliseconds pipeline{300000};
    /// The ffmpeg run.
    std::chrono::milliseconds ffmpeg{90000};
};

/// The canonical form of a video path the model named, or why it is refused: not UTF-8, a
/// leading "-", a protocol prefix ffmpeg would follow ("concat:", "https:", …), a file that
/// does not exist, or one outside "/tmp", "~/Downloads" and "~/.quorvel/videos" (compared by
/// whole components, links resolved).
[[nodiscard]] std::expected<std::filesystem::path, std::string>
resolve_video_path(const std::filesystem::path& path,
                   const qorva_base::Environment& env = qorva_base::process_environment());

/// A vision failure sorted by its text: payment, payload size, unsupported model, else Failed.
[[nodiscard]] qorva_tools::VideoAnalyzeError classify_video_backend_error(std::string message);

class FfmpegVideoBackend final : public qorva_tools::VideoAnalyzeBackend {
public:
    /// `env`: where the home folder is found; null: the process's environment.
    FfmpegVideoBackend(std::shared_ptr<const qorva_tools::VisionBackend> vision,
                       unsigned max_frames = 8, VideoLimits limits = {},
                       const qorva_base::Environment* env = nullptr);

    [[nodiscard]] std::expected<qorva_tools::VideoAnalysis, qorva_tools::VideoAnalyzeError>
    analyze(qorva_tools::VideoAnalyzeRequest request,
            const qorva_runtime::CancelToken& cancel) const override;

    /// The ffmpeg arguments that cut frames of `video` into `pattern`.
    [[nodiscard]] std::vector<std::string> ffmpeg_arguments(const std::filesystem::path& video,
                                                            const std::string& pattern) const;

private:
    [[nodiscard]] std::expected<qorva_tools::VideoAnalysis, qorva_tools::VideoAnalyzeError>
    run(const qorva_tools::VideoAnalyzeRequest& request, const qorva_runtime::CancelToken& cancel) const;

    std::shared_ptr<const qorva_tools::VisionBackend> m_vision;
    unsigned m_max_frames;
    VideoLimits m_limits;
    const qorva_base::Environment* m_env;
};

/// Whether `ffmpeg -version`, found on PATH, exits 0 and names itself "ffmpeg version".
[[nodiscard]] bool probe_ffmpeg(const qorva_base::Environment& env = qorva_base::process_environment());

/// The same answer for the `ffmpeg` that `env`'s search path finds, remembered by the file's
/// identity in the data home of `env`: a start that finds the same file starts no child.
[[nodiscard]] bool ffmpeg_usable(const qorva_base::Environment& env = qorva_base::process_environment());

/// Who settles whether `video_analyze` stays: its factory, which asks ffmpeg as it builds the
/// tool, or the caller that asked it already beside the start and drops the tool when ffmpeg did
/// not answer (`report_ffmpeg_answer`).
enum class FfmpegCheck { AtBuild, ByCaller };

/// Logs what `usable` (the answer of `ffmpeg_usable`) means for `video_analyze`, and returns it.
bool report_ffmpeg_answer(bool usable);

/// Sets the factory of `video_analyze`: when the registry builds it, the vision backend is
/// chosen again and, with `FfmpegCheck::AtBuild`, ffmpeg asked (`ffmpeg_usable`); with both the
/// tool is built over an `FfmpegVideoBackend`.
void set_video_tool_factory(qorva_tools::ToolFactories& factories, BackendNetwork network,
                            VisionEndpoints endpoints, std::string openai, VideoLimits limits = {},
                            FfmpegCheck check = FfmpegCheck::AtBuild);

} // namespace qorva_agent::backends
