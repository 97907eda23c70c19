/*
 * Searches the web through Tavily or Brave and picks the backend from the keys in the environment,
 * with DuckDuckGo as the choice that needs none. Both keyed backends follow the same path: build a
 * request, send it with exchange, then let parse_results check the status, parse the JSON and
 * bring the hits into one common shape. They differ in how the key and query travel, where the
 * result list sits and which member holds the snippet. Their extract and crawl calls return fixed
 * error texts without sending anything.
 */
#include <qorva_agent/backends/web_search.hpp>

#include <algorithm>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <qorva_base/log.hpp>
#include <qorva_base/utf8.hpp>
#include <qorva_egress/url.hpp>
#include <qorva_json/reader.hpp>
#include <qorva_runtime/cancel.hpp>
#include <utility>

namespace qorva_agent::backends {
namespace {

using nlohmann::json;

constexpr std::string_view log_target = "qorva_agent::tool_backends";
constexpr std::size_t body_cap = qorva_egress::default_max_body_bytes;

// Keeps the count for the keyed services within 1 to 20: 0 becomes 1, 8 stays 8 and 50 becomes 20.
std::uint32_t keyed_count(std::uint32_t max_results) {
    return std::clamp<std::uint32_t>(max_results, 1, 20);
}

// A missing member, or one that is null or a number, gives an empty string, so one odd hit does
// not fail the whole search.
std::string string_or_empty(const json& element, std::string_view member) {
    if (!element.is_object()) return {};
    const auto it = element.find(member);
    return it != element.end() && it->is_string() ? it->get<std::string>() : std::string();
}

/// One {"snippet", "title", "url"} object per element of `results`, in order.
json result_objects(const json* results, std::string_view snippet_member) {
    json web = json::array();
    // No list at all is an empty answer, {"web": []}, and not an error.
    if (results == nullptr || !results->is_array()) return json{{"web", web}};
    // An element that is not an object still adds an entry, with three empty strings, so positions
    // match those in the service's list.
    for (const json& element : *results) {
        web.push_back(json{{"snippet", string_or_empty(element, snippet_member)},
                           {"title", string_or_empty(element, "title")},
                           {"url", string_or_empty(element, "url")}});
    }
    return json{{"web", std::move(web)}};
}

/// Sends the request and reads the body as text; a body that cannot be read counts as empty.
struct KeyedAnswer {
    int status = 0;
    std::string body;
};

std::expected<KeyedAnswer, std::string> exchange(const qorva_egress::EgressRequestBuilder& request,
                                                 std::string_view label,
                                                 const qorva_runtime::CancelToken& cancel) {
    auto stream = request.send_streaming(cancel);
    if (!stream)
        return std::unexpected(
            fmt::format("{} request failed: {}", label, stream.error().display()));
    // Any status counts as an answer here; only a failed send is an error. parse_results judges
    // the status, which survives even if reading the body fails.
    KeyedAnswer answer{stream->status(), {}};
    if (auto body = stream->read_to_end(body_cap, cancel)) {
        answer.body = qorva_base::to_utf8_lossy(*body);
    }
    return answer;
}

// Turns an answer into the common shape. `label` names the service in error texts,
// `snippet_member` the field that becomes "snippet", and `results_at` the place of the list.
qorva_tools::WebBackendResult parse_results(const KeyedAnswer& answer, std::string_view label,
                                            std::string_view snippet_member,
                                            const json::json_pointer& results_at) {
    // Checked before parsing, because an error page is often not JSON, and the status with the
    // first 300 characters of the body says more than a parse error would.
    if (answer.status < 200 || answer.status > 299) {
        return std::unexpected(fmt::format("{} returned HTTP {}: {}", label, answer.status,
                                           first_chars(answer.body, 300)));
    }
    auto parsed = qorva_json::parse(answer.body);
    if (!parsed) {
        return std::unexpected(
            fmt::format("{} response was not JSON: {}", label, parsed.error().display()));
    }
    // Calling at() with a pointer that leads nowhere throws, hence contains() first. The result
    // points into `parsed`, which has to live until result_objects has copied the strings.
    const json* results = parsed->contains(results_at) ? &parsed->at(results_at) : nullptr;
    return result_objects(results, snippet_member);
}

} // namespace

// ---- Tavily ----

TavilySearchBackend::TavilySearchBackend(std::string api_key, qorva_egress::EgressClient client,
                                         std::string base_url)
    : m_api_key(std::move(api_key)), m_client(std::move(client)), m_base_url(std::move(base_url)) {}

qorva_tools::WebBackendResult
TavilySearchBackend::search(std::string_view query, std::uint32_t max_results,
                            const qorva_runtime::CancelToken& cancel) const {
    // Tavily gets its key as a member of the JSON body, so this object holds a secret and should
    // not be logged.
    const json body{{"api_key", m_api_key},
                    {"max_results", keyed_count(max_results)},
                    {"query", query},
                    {"search_depth", "basic"}};
    auto request = m_client.request("POST", m_base_url + "/search");
    request.header("Content-Type", "application/json").json(body).total_timeout(web_search_timeout);
    auto answer = exchange(request, "tavily", cancel);
    if (!answer) return std::unexpected(std::move(answer.error()));
    // Only a top-level object holding "results" counts; a pointer lookup into anything else
    // finds nothing.
    return parse_results(*answer, "tavily", "content", json::json_pointer("/results"));
}

qorva_tools::WebBackendResult
TavilySearchBackend::extract(qorva_tools::WebExtractRequest,
                             const qorva_runtime::CancelToken&) const {
    // The request is ignored; the text points the caller to another tool.
    return std::unexpected(
        std::string("Tavily extract not yet wired \u2014 use WebFetch on individual URLs"));
}

qorva_tools::WebBackendResult TavilySearchBackend::crawl(qorva_tools::WebCrawlRequest,
                                                         const qorva_runtime::CancelToken&) const {
    return std::unexpected(std::string("Tavily crawl not supported"));
}

// ---- Brave ----

BraveSearchBackend::BraveSearchBackend(std::string api_key, qorva_egress::EgressClient client,
                                       std::string base_url)
    : m_api_key(std::move(api_key)), m_client(std::move(client)), m_base_url(std::move(base_url)) {}

qorva_tools::WebBackendResult
BraveSearchBackend::search(std::string_view query, std::uint32_t max_results,
                           const qorva_runtime::CancelToken& cancel) const {
    // The query is encoded because a raw "&" in it would start a new parameter. The count is
    // clamped as for Tavily, so a request for 50 ends in "count=20".
    const std::string url =
        fmt::format("{}/res/v1/web/search?q={}&count={}", m_base_url,
                    qorva_egress::form_encode(query, qorva_egress::FormMarks::Unreserved), keyed_count(max_results));
    auto request = m_client.request("GET", url);
    // The key travels in a header and is marked as sensitive for the client; it is not part of the
    // URL.
    request.header("X-Subscription-Token", m_api_key, qorva_egress::Sensitivity::Sensitive)
        .header("Accept", "application/json")
        .total_timeout(web_search_timeout);
    auto answer = exchange(request, "brave", cancel);
    if (!answer) return std::unexpected(std::move(answer.error()));
    // Brave nests its hits one level deeper than Tavily, under "web", and calls the snippet
    // "description".
    return parse_results(*answer, "brave", "description", json::json_pointer("/web/results"));
}

qorva_tools::WebBackendResult BraveSearchBackend::extract(qorva_tools::WebExtractRequest,
                                                          const qorva_runtime::CancelToken&) const {
    return std::unexpected(std::string(
        "extract not supported by Brave Search; set FIRECRAWL_API_KEY or use WebFetch"));
}

qorva_tools::WebBackendResult BraveSearchBackend::crawl(qorva_tools::WebCrawlRequest,
                                                        const qorva_runtime::CancelToken&) const {
    return std::unexpected(
        std::string("crawl not supported by Brave Search; set FIRECRAWL_API_KEY"));
}

// ---- selection ----

std::shared_ptr<const qorva_tools::WebSearchBackend>
select_web_search_backend(const qorva_base::Environment& env, const BackendNetwork& network,
                          const WebSearchEndpoints& endpoints) {
    // The order of the checks is the order of preference: with both keys set, Tavily is used and
    // Brave is not looked at.
    if (auto key = qorva_base::env_non_blank(env, "TAVILY_API_KEY")) {
        QLOG_INFO(log_target, "web search: using Tavily (TAVILY_API_KEY found)", {});
        return std::make_shared<TavilySearchBackend>(std::move(*key), shared_http_client(network),
                                                     endpoints.tavily);
    }
    // Reached only when no Tavily key was found. The key is moved into the backend, and the log
    // line names just the variable, not its value.
    if (auto key = qorva_base::env_non_blank(env, "BRAVE_SEARCH_API_KEY")) {
        QLOG_INFO(log_target, "web search: using Brave (BRAVE_SEARCH_API_KEY found)", {});
        return std::make_shared<BraveSearchBackend>(std::move(*key), shared_http_client(network),
                                                    endpoints.brave);
    }
    QLOG_INFO(log_target,
              "web search: using DuckDuckGo (free default; set TAVILY_API_KEY / "
              "BRAVE_SEARCH_API_KEY for premium)",
              {});
    // The last choice needs no key, so the caller gets a backend whatever the environment holds.
    return std::make_shared<DuckDuckGoSearchBackend>(shared_http_client(network),
                                                     endpoints.duckduckgo);
}

} // namespace qorva_agent::backends
