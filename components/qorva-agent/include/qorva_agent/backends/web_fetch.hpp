#pragma once
// The page-fetch backend of the `WebFetch` tool: one GET through the guarded backend client,
// readable text for HTML pages, a 256 KiB cap on the text, and short failure texts.
//
//     qorva_agent::backends::HttpFetchBackend fetcher(qorva_agent::backends::shared_http_client());
//     auto page = fetcher.fetch({"https://example.com/", 30000, true}, cancel);
//
// The whole fetch (exchange, body and extraction) runs under the request's `timeout_ms`.

#include <cstddef>
#include <qorva_agent/backends/shared_client.hpp>
#include <qorva_egress/client.hpp>
#include <qorva_tools/web/web_backend.hpp>
#include <string>
#include <string_view>

namespace qorva_agent::backends {

/// The most text a fetch returns, in bytes.
inline constexpr std::size_t web_fetch_text_cap = 262144;
/// Reading stops once this much of a body has arrived: far beyond what the text cap keeps.
inline constexpr std::size_t web_fetch_read_cap = 4 * web_fetch_text_cap;

class HttpFetchBackend final : public qorva_tools::WebFetchBackend {
public:
    explicit HttpFetchBackend(qorva_egress::EgressClient client);

    [[nodiscard]] std::expected<qorva_tools::WebFetchResponse, qorva_tools::WebFetchError>
    fetch(const qorva_tools::WebFetchRequest& request,
          const qorva_runtime::CancelToken& cancel) const override;

private:
    qorva_egress::EgressClient m_client;
};

} // namespace qorva_agent::backends
