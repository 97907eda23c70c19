#pragma once
// `vision_analyze`: the model asks a question about an image on the web. The tool checks the
// URL (address and website policy), downloads the image, checks its size and kind, and hands it
// to the vision backend chosen at start-up.
//
//     qorva_tools::VisionTool tool(backend, fetcher);
//     tool.execute({{"image_url", "https://example.com/cat.png"}, {"question", "What breed?"}});
//     // {"{\"analysis\":\"…\",\"bytes\":48213,\"mime\":\"image/png\",\"success\":true}", false}
//
// The kind is recognised from the first bytes, never from the URL or the server's header.

#include <memory>
#include <optional>
#include <qorva_tools/framework/catalog_tool.hpp>
#include <qorva_tools/media/vision_backend.hpp>
#include <qorva_tools/web/web_tool.hpp>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace qorva_tools {

/// The smallest image accepted, in bytes.
inline constexpr std::uint64_t min_vision_image_bytes = 16;

/// "image/png", "image/jpeg", "image/gif", "image/bmp" or "image/webp" for an image starting
/// with `head`; nothing for anything else.
[[nodiscard]] std::optional<std::string_view> sniff_image_mime(std::string_view head);

/// The prompt sent with the image: a request for a full description, then `question`.
[[nodiscard]] std::string vision_prompt(std::string_view question);

class VisionTool final : public CatalogTool {
public:
    /// `checks`: the resolver and website policy of the URL checks (the production ones by
    /// default).
    VisionTool(std::shared_ptr<const VisionBackend> backend,
               std::shared_ptr<const ImageFetcher> fetcher, WebUrlChecks checks = {});

    [[nodiscard]] nlohmann::json input_schema() const override;
    [[nodiscard]] ToolOutput execute(nlohmann::json input) const override;
    /// As `execute`; the download and the backend request end when the call is cancelled.
    [[nodiscard]] ToolOutput execute_with_context(nlohmann::json input,
                                                  const ToolContext& context) const override;

private:
    [[nodiscard]] ToolOutput run(const nlohmann::json& input,
                                 const qorva_runtime::CancelToken& cancel) const;

    std::shared_ptr<const VisionBackend> m_backend;
    std::shared_ptr<const ImageFetcher> m_fetcher;
    WebUrlChecks m_checks;
};

} // namespace qorva_tools
