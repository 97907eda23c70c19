/*
 * Runs search, extract and crawl requests against one web backend and wraps the answers in compact
 * JSON that carries a "success" flag. run picks the operation from the input, and each operation
 * validates its own parameters before calling the backend. URLs for extract and crawl pass through
 * check first, and only those it allows are sent on; a search query is tested for secrets instead.
 * Failures come back as tool errors with an "error" text, except that URLs refused during extract
 * are reported as entries among the results.
 */
#include <qorva_tools/web/web_tool.hpp>

#include <fmt/format.h>
#include <limits>
#include <nlohmann/json.hpp>
#include <qorva_base/text.hpp>
#include <qorva_egress/website_policy.hpp>
#include <qorva_json/writer.hpp>
#include <qorva_runtime/cancel.hpp>
#include <utility>

namespace qorva_tools {
namespace {

using nlohmann::json;

// The payload sits under the given member name: search uses "data", extract and crawl use
// "results".
ToolOutput success_with(std::string_view member, json payload) {
    json out = json::object();
    out[std::string(member)] = std::move(payload);
    out["success"] = true;
    return ToolOutput::success(qorva_json::to_compact(out));
}

ToolOutput failure(std::string message) {
    json out = json::object();
    out["error"] = std::move(message);
    out["success"] = false;
    return ToolOutput::error(qorva_json::to_compact(out));
}

// The pointer refers into input and is valid only while input lives unchanged. Null stands for
// both an absent member and an input that is not an object.
const json* member(const json& input, std::string_view name) {
    if (!input.is_object()) return nullptr;
    const auto it = input.find(name);
    return it == input.end() ? nullptr : &*it;
}

// A member of the wrong type reads the same as an absent one, so {"query": 5} is answered as a
// missing parameter.
std::optional<std::string> string_member(const json& input, std::string_view name) {
    const json* value = member(input, name);
    if (value == nullptr || !value->is_string()) return std::nullopt;
    return value->get<std::string>();
}

bool llm_processing(const json& input) {
    const json* value = member(input, "use_llm_processing");
    return value != nullptr && value->is_boolean() ? value->get<bool>() : true;
}

// A refused URL takes the form of a result with empty content and title, so it can stand in the
// same array as extracted pages.
json rejection_entry(const qorva_egress::RejectedUrl& rejected) {
    return json{{"content", ""}, {"error", rejected.error}, {"title", ""}, {"url", rejected.url}};
}

/// A copy of the backend value's "results" member, whatever it holds; [] without one.
json results_of(const json& value) {
    if (value.is_object()) {
        if (const auto it = value.find("results"); it != value.end()) return *it;
    }
    return json::array();
}

json string_property(std::string_view description) {
    return json{{"type", "string"}, {"description", description}};
}

} // namespace

// Missing, non-integer, negative and zero limits all give the default; larger values are capped at
// web_max_limit.
std::uint32_t web_search_limit(const json* limit) {
    if (limit == nullptr || !limit->is_number_integer()) return web_default_limit;
    if (!limit->is_number_unsigned() && limit->get<std::int64_t>() < 0) return web_default_limit;
    // Only the low 32 bits are kept before the zero test and the cap: 4294967296 becomes 0 and so
    // the default, and 4294967299 becomes 3.
    const auto low = static_cast<std::uint32_t>(limit->get<std::uint64_t>() &
                                                std::numeric_limits<std::uint32_t>::max());
    if (low == 0) return web_default_limit;
    return std::min(low, web_max_limit);
}

WebTool::WebTool(std::shared_ptr<const WebSearchBackend> backend, WebUrlChecks checks)
    : CatalogTool(ToolKind::Web), m_backend(std::move(backend)), m_checks(std::move(checks)) {}

json WebTool::input_schema() const {
    json properties = json::object();
    properties["operation"] = json{{"type", "string"},
                                   {"enum", {"search", "extract", "crawl"}},
                                   {"description", "Which web operation to run."}};
    properties["query"] = string_property("Search query. Required when operation=search.");
    // These bounds are advice to the caller; web_search_limit enforces its own constants, so keep
    // the two in step.
    properties["limit"] = json{{"type", "integer"},
                               {"minimum", 1},
                               {"maximum", 50},
                               {"description", "Max number of search results. Default 5."}};
    properties["urls"] =
        json{{"type", "array"},
             {"items", {{"type", "string"}}},
             {"description", "URLs to extract content from. Required when operation=extract."}};
    properties["url"] = string_property("Base URL to crawl. Required when operation=crawl.");
    properties["instructions"] =
        string_property("Optional natural-language instructions for a crawl.");
    properties["depth"] =
        json{{"type", "string"},
             {"enum", {"basic", "advanced"}},
             {"description", "Crawl depth \u2014 'basic' or 'advanced'. Default 'basic'."}};
    properties["format"] =
        string_property("Optional output format hint for extract (e.g. 'markdown', 'html').");
    properties["use_llm_processing"] = json{
        {"type", "boolean"},
        {"description", "Whether the backend should run an LLM summarization pass. Default true."}};
    return json{
        {"type", "object"}, {"properties", std::move(properties)}, {"required", {"operation"}}};
}

// A missing backend and one named "null" both count as unavailable. The operations dereference
// m_backend without testing it, so this has to hold before they run.
bool WebTool::is_available() const {
    return m_backend != nullptr && m_backend->name() != "null";
}

ToolOutput WebTool::execute(json input) const {
    return run(input, qorva_runtime::CancelToken::never());
}

ToolOutput WebTool::execute_with_context(json input, const ToolContext& context) const {
    return run(input, context.cancel);
}

// Sorts the URLs into allowed and rejected ones. The website policy is only lent for the call and
// may be null if none was supplied.
qorva_egress::UrlSafetyReport WebTool::check(const std::vector<std::string>& urls) const {
    return qorva_egress::check_url_safety(urls, m_checks.website.get());
}

ToolOutput WebTool::run(const json& input, const qorva_runtime::CancelToken& cancel) const {
    const auto operation = string_member(input, "operation");
    if (!operation) {
        return failure("Missing required parameter: 'operation' (one of: search, extract, crawl)");
    }
    // The match is exact, with no trimming or case folding, so "Search" ends in the
    // unknown-operation error.
    if (*operation == "search") return search(input, cancel);
    if (*operation == "extract") return extract(input, cancel);
    if (*operation == "crawl") return crawl(input, cancel);
    return failure(
        fmt::format("Unknown operation '{}'. Expected one of: search, extract, crawl", *operation));
}

ToolOutput WebTool::search(const json& input, const qorva_runtime::CancelToken& cancel) const {
    const auto query = string_member(input, "query");
    if (!query) return failure("Missing required parameter: 'query'");
    // trimmed is a view into query, which must stay alive and unchanged until the backend call
    // returns.
    const std::string_view trimmed = qorva_base::trim(*query);
    if (trimmed.empty()) return failure("Search query is empty");
    // The query borrows the URL length limit, counted in bytes after trimming, so non-ASCII text
    // reaches it with fewer characters.
    if (trimmed.size() > qorva_egress::URL_LENGTH_LIMIT) {
        return failure(fmt::format("Search query too long: {} bytes (limit {})", trimmed.size(),
                                   qorva_egress::URL_LENGTH_LIMIT));
    }
    // The query goes to the search service as it is: a key in it would leave with it.
    if (qorva_egress::holds_secret(trimmed)) {
        return failure(std::string(web_search_secret_message));
    }
    auto found = m_backend->search(trimmed, web_search_limit(member(input, "limit")), cancel);
    if (!found) return failure(std::move(found.error()));
    return success_with("data", std::move(*found));
}

ToolOutput WebTool::extract(const json& input, const qorva_runtime::CancelToken& cancel) const {
    const json* urls_value = member(input, "urls");
    if (urls_value == nullptr || !urls_value->is_array()) {
        return failure("Missing required parameter: 'urls' (array of strings)");
    }
    std::vector<std::string> urls;
    for (const json& element : *urls_value) {
        if (element.is_string()) urls.push_back(element.get<std::string>());
    }
    if (urls.empty()) return failure("Parameter 'urls' must contain at least one URL");
    if (urls.size() > web_extract_url_limit) {
        return failure(
            fmt::format("Too many URLs: {} (limit {})", urls.size(), web_extract_url_limit));
    }
    WebExtractRequest request;
    request.format = string_member(input, "format");
    request.use_llm_processing = llm_processing(input);

    auto report = check(urls);
    // Rejections are built before the allowed list is moved into the request, and are held back
    // until the backend has answered.
    json rejections = json::array();
    for (const auto& rejected : report.rejected)
        rejections.push_back(rejection_entry(rejected));
    // With no URL left to fetch the backend is not called, and the answer is still a success whose
    // entries each carry their own error.
    if (report.allowed.empty()) return success_with("results", std::move(rejections));

    request.urls = std::move(report.allowed);
    auto extracted = m_backend->extract(std::move(request), cancel);
    if (!extracted) return failure(std::move(extracted.error()));
    json value = std::move(*extracted);
    // Refused URLs follow the backend's own entries, so with three URLs and one refused, the
    // refused one comes last whatever its place in the input. Merging needs a "results" array to
    // append to.
    if (!rejections.empty() && value.is_object()) {
        if (const auto it = value.find("results"); it != value.end() && it->is_array()) {
            for (auto& entry : rejections)
                it->push_back(std::move(entry));
        }
    }
    // Only the "results" member is passed on; other members of the backend's value are left out.
    return success_with("results", results_of(value));
}

ToolOutput WebTool::crawl(const json& input, const qorva_runtime::CancelToken& cancel) const {
    auto url = string_member(input, "url");
    if (!url) return failure("Missing required parameter: 'url'");
    if (!url->starts_with("http://") && !url->starts_with("https://")) {
        url = "https://" + *url;
    }
    auto report = check({*url});
    if (report.allowed.empty()) {
        // One URL went in, so the first rejection is the one that matters; the generic text covers
        // a report that gives no reason.
        if (report.rejected.empty() || report.rejected.front().error.empty()) {
            return failure("URL rejected");
        }
        return failure(std::move(report.rejected.front().error));
    }
    WebCrawlRequest request;
    request.url = std::move(report.allowed.front());
    request.instructions = string_member(input, "instructions");
    // An absent or non-string depth means "basic", but a string outside the two known values is an
    // error and stops the crawl before the backend is called.
    request.depth = string_member(input, "depth").value_or("basic");
    if (request.depth != "basic" && request.depth != "advanced") {
        return failure("Parameter 'depth' must be 'basic' or 'advanced'");
    }
    request.use_llm_processing = llm_processing(input);
    auto crawled = m_backend->crawl(std::move(request), cancel);
    if (!crawled) return failure(std::move(crawled.error()));
    return success_with("results", results_of(*crawled));
}

} // namespace qorva_tools
