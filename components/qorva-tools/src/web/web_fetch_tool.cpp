/*
 * Turns a JSON request for one URL into a backend fetch and a compact JSON answer. Both execute
 * entry points lead into run, which checks the URL's shape, then its host name, secrets and
 * website policy, and calls the backend once those checks have passed. Backend errors are mapped
 * to messages by kind, and a good page is copied member by member into the output. Bad optional
 * settings fall back to defaults, while a bad URL ends the call.
 */
#include <qorva_tools/web/web_fetch_tool.hpp>

#include <algorithm>
#include <fmt/format.h>
#include <qorva_egress/egress_policy.hpp>
#include <nlohmann/json.hpp>
#include <qorva_base/text.hpp>
#include <qorva_egress/url_safety.hpp>
#include <qorva_egress/website_policy.hpp>
#include <qorva_json/writer.hpp>
#include <qorva_runtime/cancel.hpp>
#include <utility>

namespace qorva_tools {
namespace {

using nlohmann::json;

constexpr std::string_view web_fetch_description =
    "Fetch a single URL over HTTP/HTTPS and return its readable text. Prefer this for ANY "
    "read-only page fetch - news articles, docs, README files, GitHub pages, search-result "
    "pages, JSON APIs. Set `readable: false` when the response is JSON / plain text and you "
    "want the raw body. Use the `Browser` tool only when you need interactive behavior the page "
    "requires (clicking, filling forms, multi-step navigation through a JS-heavy SPA).";

ToolOutput failure(std::string message) {
    return ToolOutput::error(qorva_json::to_compact(json{{"error", std::move(message)}}));
}

} // namespace

// Zero is raised to the minimum, while a missing, non-integer or negative value gives the default.
std::uint32_t web_fetch_timeout(const json* timeout_ms) {
    if (timeout_ms == nullptr || !timeout_ms->is_number_integer()) {
        return web_fetch_default_timeout_ms;
    }
    // A JSON integer may be stored as signed or unsigned, so the sign is tested before the value
    // is read as unsigned; a stored -1 would otherwise turn into a huge number and clamp to the
    // maximum.
    if (!timeout_ms->is_number_unsigned() && timeout_ms->get<std::int64_t>() < 0) {
        return web_fetch_default_timeout_ms;
    }
    const std::uint64_t n = timeout_ms->get<std::uint64_t>();
    // Clamping happens in 64 bits before the narrowing cast, so 4294967297 becomes the maximum
    // instead of wrapping to 1.
    return static_cast<std::uint32_t>(
        std::clamp<std::uint64_t>(n, web_fetch_min_timeout_ms, web_fetch_max_timeout_ms));
}

// run dereferences the backend without a null test, so it must be set before the tool is executed.
WebFetchTool::WebFetchTool(std::shared_ptr<const WebFetchBackend> backend,
                           BackendState backend_state, WebUrlChecks checks)
    : CatalogTool(ToolKind::WebFetch, std::string(web_fetch_description), backend_state),
      m_backend(std::move(backend)), m_checks(std::move(checks)) {}

json WebFetchTool::input_schema() const {
    json properties = json::object();
    properties["url"] =
        json{{"type", "string"}, {"description", "Absolute http:// or https:// URL to fetch."}};
    properties["readable"] =
        json{{"type", "boolean"},
             {"default", true},
             {"description",
              "When true (default), HTML is run through a readability extractor and returned as "
              "text. When false, the raw body is returned verbatim (use for JSON / plain text)."}};
    // The bounds and the default are literals here, while web_fetch_timeout uses named constants,
    // so a change to one side needs the other.
    properties["timeout_ms"] =
        json{{"type", "integer"},
             {"minimum", 1000},
             {"maximum", 90000},
             {"description", "Per-request wall-clock timeout in milliseconds. Defaults to 30000. "
                             "Hard ceiling is 90000."}};
    return json{{"type", "object"}, {"properties", std::move(properties)}, {"required", {"url"}}};
}

ToolOutput WebFetchTool::execute(json input) const {
    return run(input, qorva_runtime::CancelToken::never());
}

ToolOutput WebFetchTool::execute_with_context(json input, const ToolContext& context) const {
    return run(input, context.cancel);
}

ToolOutput WebFetchTool::run(const json& input, const qorva_runtime::CancelToken& cancel) const {
    const auto url_member = input.is_object() ? input.find("url") : input.end();
    if (!input.is_object() || url_member == input.end() || !url_member->is_string()) {
        return failure("WebFetch: missing required `url` field");
    }
    // The trimmed copy is what gets checked and what gets fetched, so the two cannot differ.
    const std::string url(qorva_base::trim(url_member->get_ref<const std::string&>()));
    if (url.empty()) return failure("WebFetch: `url` is empty");
    if (url.size() > qorva_egress::URL_LENGTH_LIMIT) {
        return failure(fmt::format("WebFetch: URL too long ({} bytes, limit {})", url.size(),
                                   qorva_egress::URL_LENGTH_LIMIT));
    }
    if (!url.starts_with("http://") && !url.starts_with("https://")) {
        return failure("WebFetch: only http:// and https:// URLs are supported");
    }
    // Judged by name: the fetching client resolves the host once the egress policy allowed
    // the request, and refuses private addresses then with the same words.
    if (!qorva_egress::is_public_url_by_name(url)) return failure(std::string(web_fetch_private_message));
    // A listed domain passes the egress guard with any URL shape: a key in the URL would leave.
    if (qorva_egress::is_listed_destination(url) && qorva_egress::holds_secret(url)) {
        return failure("WebFetch: " + std::string(qorva_egress::secret_in_url_message));
    }
    // An injected website policy replaces the shared lookup; a non-empty result means the URL is
    // blocked and carries the reason.
    auto block =
        m_checks.website ? m_checks.website->check(url) : qorva_egress::check_website_policy(url);
    if (block) return failure("WebFetch: " + block->message);

    WebFetchRequest request;
    request.url = url;
    const auto readable = input.find("readable");
    // Only a real JSON boolean counts, so the string "false" still gives readable text.
    request.readable =
        readable != input.end() && readable->is_boolean() ? readable->get<bool>() : true;
    const auto timeout = input.find("timeout_ms");
    request.timeout_ms = web_fetch_timeout(timeout != input.end() ? &*timeout : nullptr);

    auto fetched = m_backend->fetch(request, cancel);
    if (!fetched) {
        const auto& error = fetched.error();
        // This kind gets the same message as the check by name above, so the caller sees one
        // wording whichever stage refused the host.
        if (error.kind() == WebFetchError::Kind::PrivateAddress) {
            return failure(std::string(web_fetch_private_message));
        }
        if (error.kind() == WebFetchError::Kind::HttpStatus) {
            return failure(fmt::format("WebFetch HTTP {}: {}", error.status(), error.message()));
        }
        return failure("WebFetch error: " + error.message());
    }
    json out = json::object();
    out["content_type"] = std::move(fetched->content_type);
    out["status"] = fetched->status;
    out["text"] = std::move(fetched->text);
    out["truncated"] = fetched->truncated;
    // The URL reported is the one the backend returned, not the one requested.
    out["url"] = std::move(fetched->url);
    return ToolOutput::success(qorva_json::to_compact(out));
}

} // namespace qorva_tools
