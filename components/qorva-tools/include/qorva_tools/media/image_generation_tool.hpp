#pragma once
// `image_generate`: the model asks for one image from a text prompt. The tool normalises the
// aspect ratio, hands one request to the backend chosen at start-up, and answers with the image
// as a URL or data URL, after making sure a URL it surfaces does not point into a private
// network.
//
//     qorva_tools::ImageGenerateTool tool(backend);
//     tool.execute({{"prompt", "a red fox"}, {"aspect_ratio", "square"}});
//     // {"freeFallbackUsed":false,"height":1024,"image":"https://…","success":true,…}

#include <memory>
#include <optional>
#include <qorva_egress/url_safety.hpp>
#include <qorva_tools/framework/catalog_tool.hpp>
#include <qorva_tools/media/image_gen_backend.hpp>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace qorva_tools {

enum class ImageAspect { Landscape, Square, Portrait };

/// "landscape", "square" or "portrait".
[[nodiscard]] std::string_view image_aspect_name(ImageAspect aspect);
/// 1536 x 1024, 1024 x 1024 or 1024 x 1536.
[[nodiscard]] std::uint32_t image_aspect_width(ImageAspect aspect);
[[nodiscard]] std::uint32_t image_aspect_height(ImageAspect aspect);

/// "square" or "portrait" (trimmed, ASCII case ignored); everything else, and nothing, is
/// landscape.
[[nodiscard]] ImageAspect parse_aspect_ratio(std::optional<std::string_view> text);

/// The largest image text passed on (a data URL of about 7.5 MiB of image).
inline constexpr std::size_t max_generated_image_bytes = 10485760;

class ImageGenerateTool final : public CatalogTool {
public:
    /// `resolver`: name resolution of the test that keeps private addresses out of the answer
    /// (the system's by default).
    explicit ImageGenerateTool(std::shared_ptr<const ImageGenBackend> backend,
                               qorva_egress::HostResolver resolver = {});

    [[nodiscard]] nlohmann::json input_schema() const override;
    [[nodiscard]] std::string tool_call_summary(const nlohmann::json& input) const override;
    [[nodiscard]] ToolOutput execute(nlohmann::json input) const override;
    /// As `execute`; the backend request ends when the call is cancelled.
    [[nodiscard]] ToolOutput execute_with_context(nlohmann::json input,
                                                  const ToolContext& context) const override;

private:
    [[nodiscard]] ToolOutput run(const nlohmann::json& input,
                                 const qorva_runtime::CancelToken& cancel) const;

    std::shared_ptr<const ImageGenBackend> m_backend;
    qorva_egress::HostResolver m_resolver;
};

} // namespace qorva_tools
