#pragma once
// `web`: the model's web search, page extraction and site crawl, over the search backend chosen
// at start-up.
//
//     qorva_tools::WebTool web(backend);
//     web.execute({{"operation", "search"}, {"query", "libcurl resolve"}, {"limit", 3}});
//     // {"{\"data\":{\"web\":[...]},\"success\":true}", false}
//
// Every URL passes `check_url_safety` (scheme, length, secrets, internal names and private
// literal addresses, the website policy: nothing is looked up) before the backend sees it, and a
// search query that holds a secret is refused like such a URL. Results are the
// compact JSON of {"data"|"results": …, "success": true}, failures {"error": …, "success":
// false} with the error flag set.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <qorva_egress/url_safety.hpp>
#include <qorva_tools/framework/catalog_tool.hpp>
#include <qorva_tools/web/web_backend.hpp>
#include <nlohmann/json.hpp>
#include <string_view>
#include <vector>

namespace qorva_egress {
class WebsitePolicyCache;
}

namespace qorva_tools {

/// How the tools that take a URL from the model vet it. They judge the host by name only
/// (`qorva_egress::is_public_url_by_name`): nothing is looked up before the egress policy has
/// allowed the request, and the fetching client resolves the name and vets its addresses then.
/// The default is the production policy; tests keep the website policy in a temporary data home.
struct WebUrlChecks {
    /// The website policy; null: the process-wide cache.
    std::shared_ptr<qorva_egress::WebsitePolicyCache> website;
};

/// The refusal of a search query that holds a secret.
inline constexpr std::string_view web_search_secret_message =
    "Blocked: search query contains what appears to be an API key or token. Secrets must not be "
    "sent in search queries.";

/// At most this many URLs per extract call.
inline constexpr std::size_t web_extract_url_limit = 32;
/// The search result count when the model gives none (or 0), and the largest it may ask for.
inline constexpr std::uint32_t web_default_limit = 5;
inline constexpr std::uint32_t web_max_limit = 50;

class WebTool final : public CatalogTool {
public:
    explicit WebTool(std::shared_ptr<const WebSearchBackend> backend, WebUrlChecks checks = {});

    [[nodiscard]] nlohmann::json input_schema() const override;
    /// False only when the backend is named "null".
    [[nodiscard]] bool is_available() const override;
    [[nodiscard]] ToolOutput execute(nlohmann::json input) const override;
    /// As `execute`; the backend call ends when the call's token is cancelled.
    [[nodiscard]] ToolOutput execute_with_context(nlohmann::json input,
                                                  const ToolContext& context) const override;

private:
    [[nodiscard]] ToolOutput run(const nlohmann::json& input,
                                 const qorva_runtime::CancelToken& cancel) const;
    [[nodiscard]] ToolOutput search(const nlohmann::json& input,
                                    const qorva_runtime::CancelToken& cancel) const;
    [[nodiscard]] ToolOutput extract(const nlohmann::json& input,
                                     const qorva_runtime::CancelToken& cancel) const;
    [[nodiscard]] ToolOutput crawl(const nlohmann::json& input,
                                   const qorva_runtime::CancelToken& cancel) const;
    [[nodiscard]] qorva_egress::UrlSafetyReport check(const std::vector<std::string>& urls) const;

    std::shared_ptr<const WebSearchBackend> m_backend;
    WebUrlChecks m_checks;
};

/// The `limit` rule: a non-negative integer by its low 32 bits, 0 as 5, above 50 as 50;
/// anything else (absent, negative, fractional, not a number) 5.
[[nodiscard]] std::uint32_t web_search_limit(const nlohmann::json* limit);

} // namespace qorva_tools
