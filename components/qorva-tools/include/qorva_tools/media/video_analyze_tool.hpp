#pragma once
// `video_analyze`: the model asks a question about a video, a local file or an http(s) URL. The
// tool resolves and checks the location (only the file's metadata is read), picks the MIME
// type, wraps the question in a fixed prompt and hands one request to the backend.
//
//     qorva_tools::VideoAnalyzeTool tool(backend);
//     tool.execute({{"video_url", "~/Downloads/clip.mp4"}, {"question", "Who speaks?"}});
//     // {"analysis":"…","success":true}

#include <memory>
#include <optional>
#include <qorva_base/env.hpp>
#include <qorva_tools/framework/catalog_tool.hpp>
#include <qorva_tools/media/video_backend.hpp>
#include <qorva_tools/web/web_tool.hpp>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace qorva_tools {

/// The largest local file handed on (50 MiB).
inline constexpr std::uint64_t max_video_bytes = 52428800;
/// Above this many bytes sent, the answer carries a warning (20 MiB).
inline constexpr std::uint64_t video_warning_bytes = 20971520;

/// The MIME type of the path's extension (ASCII case ignored): mp4, avi and mkv as
/// "video/mp4", mov, mpg/mpeg, webm; nothing for any other extension or none.
[[nodiscard]] std::optional<std::string_view> video_mime_type(const std::filesystem::path& path);

/// The prompt sent with the video: a request for a full description, then `question`.
[[nodiscard]] std::string video_prompt(std::string_view question);

class VideoAnalyzeTool final : public CatalogTool {
public:
    /// `checks`: the resolver and website policy of the URL checks; `env`: where the home
    /// folder and the model override are read (the process's by default).
    explicit VideoAnalyzeTool(std::shared_ptr<const VideoAnalyzeBackend> backend,
                              WebUrlChecks checks = {},
                              const qorva_base::Environment* env = nullptr);

    [[nodiscard]] nlohmann::json input_schema() const override;
    [[nodiscard]] std::string tool_call_summary(const nlohmann::json& input) const override;
    [[nodiscard]] ToolOutput execute(nlohmann::json input) const override;
    [[nodiscard]] ToolOutput execute_with_context(nlohmann::json input,
                                                  const ToolContext& context) const override;

private:
    [[nodiscard]] ToolOutput run(const nlohmann::json& input,
                                 const qorva_runtime::CancelToken& cancel) const;
    [[nodiscard]] const qorva_base::Environment& environment() const;

    std::shared_ptr<const VideoAnalyzeBackend> m_backend;
    WebUrlChecks m_checks;
    const qorva_base::Environment* m_env;
};

} // namespace qorva_tools
