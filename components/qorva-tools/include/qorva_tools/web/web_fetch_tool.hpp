#pragma once
// `WebFetch`: the model's read-only fetch of one http or https URL, as readable text or the raw
// body, over the page-fetch backend.
//
//     qorva_tools::WebFetchTool fetch(backend, qorva_tools::BackendState::Configured);
//     fetch.execute({{"url", "https://example.com/"}});
//     // {"{\"content_type\":\"text/html\",\"status\":200,\"text\":\"…\",\"truncated\":false,
//     //   \"url\":\"https://example.com/\"}", false}
//
// Before any traffic the URL is trimmed and checked for length, scheme, a public host by name
// (internal names and private literal addresses; nothing is looked up), a secret in a URL to a
// listed domain (`qorva_egress::is_listed_destination`: such a domain passes the egress guard
// with any URL shape, so a key in it would leave unasked; other hosts meet the guard's shape
// rules and question) and the website policy. The fetching client resolves the name after the egress policy allowed the
// request; a host that resolves to a private address is refused with the same words as a private
// literal. Failures are the compact JSON {"error": …} with the error flag set.

#include <cstdint>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <qorva_tools/framework/catalog_tool.hpp>
#include <qorva_tools/web/web_backend.hpp>
#include <qorva_tools/web/web_tool.hpp>
#include <nlohmann/json.hpp>

namespace qorva_tools {

/// The refusal of a host that is, or resolves to, a private or internal address.
inline constexpr std::string_view web_fetch_private_message =
    "WebFetch: blocked - URL targets a private or internal network address";

/// The fetch time-out when the model gives none, and its bounds.
inline constexpr std::uint32_t web_fetch_default_timeout_ms = 30000;
inline constexpr std::uint32_t web_fetch_min_timeout_ms = 1000;
inline constexpr std::uint32_t web_fetch_max_timeout_ms = 90000;

class WebFetchTool final : public CatalogTool {
public:
    WebFetchTool(std::shared_ptr<const WebFetchBackend> backend, BackendState backend_state,
                 WebUrlChecks checks = {});

    [[nodiscard]] nlohmann::json input_schema() const override;
    [[nodiscard]] ToolOutput execute(nlohmann::json input) const override;
    /// As `execute`; the fetch ends when the call's token is cancelled.
    [[nodiscard]] ToolOutput execute_with_context(nlohmann::json input,
                                                  const ToolContext& context) const override;

private:
    [[nodiscard]] ToolOutput run(const nlohmann::json& input,
                                 const qorva_runtime::CancelToken& cancel) const;

    std::shared_ptr<const WebFetchBackend> m_backend;
    WebUrlChecks m_checks;
};

/// The `timeout_ms` rule: a non-negative integer clamped into 1000..90000; anything else
/// (absent, negative, fractional, not a number) 30000.
[[nodiscard]] std::uint32_t web_fetch_timeout(const nlohmann::json* timeout_ms);

} // namespace qorva_tools
