#pragma once
// The web search backends of the `web` tool: Tavily and Brave (keyed JSON APIs) and the free
// DuckDuckGo HTML search, chosen at start-up from the environment.
//
//     auto backend = qorva_agent::backends::select_web_search_backend();  // never empty
//     auto found = backend->search("libcurl pinning", 5, cancel);
//     // {"web": [{"snippet": …, "title": …, "url": …}, …]} or an error text
//
// None of them implements `extract` or `crawl`; each refuses those at once with a fixed text.
// The services' base URLs are settable so that tests can speak to loopback servers.

#include <chrono>
#include <cstdint>
#include <memory>
#include <qorva_agent/backends/shared_client.hpp>
#include <qorva_base/env.hpp>
#include <qorva_egress/client.hpp>
#include <qorva_tools/web/web_backend.hpp>
#include <string>
#include <string_view>

namespace qorva_agent::backends {

/// Where the search services are reached ("scheme://host[:port]", no trailing slash).
struct WebSearchEndpoints {
    std::string tavily = "https://api.tavily.com";
    std::string brave = "https://api.search.brave.com";
    std::string duckduckgo = "https://html.duckduckgo.com";
};

/// Per-request time limit of every search.
inline constexpr std::chrono::seconds web_search_timeout{15};

class TavilySearchBackend final : public qorva_tools::WebSearchBackend {
public:
    TavilySearchBackend(std::string api_key, qorva_egress::EgressClient client,
                        std::string base_url = WebSearchEndpoints{}.tavily);

    /// POST {base}/search; results from "results", snippets from "content"; 1..20 results.
    [[nodiscard]] qorva_tools::WebBackendResult
    search(std::string_view query, std::uint32_t max_results,
           const qorva_runtime::CancelToken& cancel) const override;
    [[nodiscard]] qorva_tools::WebBackendResult
    extract(qorva_tools::WebExtractRequest request,
            const qorva_runtime::CancelToken& cancel) const override;
    [[nodiscard]] qorva_tools::WebBackendResult
    crawl(qorva_tools::WebCrawlRequest request,
          const qorva_runtime::CancelToken& cancel) const override;
    [[nodiscard]] std::string_view name() const override { return "tavily"; }

private:
    std::string m_api_key;
    qorva_egress::EgressClient m_client;
    std::string m_base_url;
};

class BraveSearchBackend final : public qorva_tools::WebSearchBackend {
public:
    BraveSearchBackend(std::string api_key, qorva_egress::EgressClient client,
                       std::string base_url = WebSearchEndpoints{}.brave);

    /// GET {base}/res/v1/web/search?q=…&count=…; results at /web/results, snippets from
    /// "description"; 1..20 results.
    [[nodiscard]] qorva_tools::WebBackendResult
    search(std::string_view query, std::uint32_t max_results,
           const qorva_runtime::CancelToken& cancel) const override;
    [[nodiscard]] qorva_tools::WebBackendResult
    extract(qorva_tools::WebExtractRequest request,
            const qorva_runtime::CancelToken& cancel) const override;
    [[nodiscard]] qorva_tools::WebBackendResult
    crawl(qorva_tools::WebCrawlRequest request,
          const qorva_runtime::CancelToken& cancel) const override;
    [[nodiscard]] std::string_view name() const override { return "brave"; }

private:
    std::string m_api_key;
    qorva_egress::EgressClient m_client;
    std::string m_base_url;
};

class DuckDuckGoSearchBackend final : public qorva_tools::WebSearchBackend {
public:
    explicit DuckDuckGoSearchBackend(qorva_egress::EgressClient client,
                                     std::string base_url = WebSearchEndpoints{}.duckduckgo);

    /// POST {base}/html/ with "q=…"; links and snippets scraped from the page; 1..50 results.
    [[nodiscard]] qorva_tools::WebBackendResult
    search(std::string_view query, std::uint32_t max_results,
           const qorva_runtime::CancelToken& cancel) const override;
    [[nodiscard]] qorva_tools::WebBackendResult
    extract(qorva_tools::WebExtractRequest request,
            const qorva_runtime::CancelToken& cancel) const override;
    [[nodiscard]] qorva_tools::WebBackendResult
    crawl(qorva_tools::WebCrawlRequest request,
          const qorva_runtime::CancelToken& cancel) const override;
    [[nodiscard]] std::string_view name() const override { return "duckduckgo"; }

private:
    qorva_egress::EgressClient m_client;
    std::string m_base_url;
};

/// Tavily when `TAVILY_API_KEY` is set, else Brave when `BRAVE_SEARCH_API_KEY` is set, else
/// DuckDuckGo; logs the choice. Each backend gets a new `shared_http_client(network)`.
[[nodiscard]] std::shared_ptr<const qorva_tools::WebSearchBackend>
select_web_search_backend(const qorva_base::Environment& env = qorva_base::process_environment(),
                          const BackendNetwork& network = {},
                          const WebSearchEndpoints& endpoints = {});

/// A captured piece of result HTML as text: tags removed, the seven entities "&amp;", "&lt;",
/// "&gt;", "&quot;", "&#39;", "&#x27;", "&nbsp;" replaced in that order, white space trimmed.
[[nodiscard]] std::string clean_result_html(std::string_view html);

/// The target of a result link: "//…" gains "https:"; the first "uddg=" part of the query, when
/// there is one, percent-decoded ("+" as a space); otherwise the address itself.
[[nodiscard]] std::string unwrap_result_url(std::string_view href);

/// The results of a DuckDuckGo HTML result page (valid UTF-8), at most `wanted`:
/// {"web": [{"snippet", "title", "url"}, ...]}; the "no parseable results" text when none.
[[nodiscard]] qorva_tools::WebBackendResult parse_duckduckgo_results(std::string_view body,
                                                                     std::size_t wanted);

} // namespace qorva_agent::backends
