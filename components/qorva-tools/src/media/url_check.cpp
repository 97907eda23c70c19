/*
 * Screens a media URL before use, in two independent steps: one tests the scheme and the egress
 * policy by name, the other asks the website policy. Both answer the same way: a returned string
 * is the refusal message, and nullopt means no objection.
 */
#include <qorva_tools/media/url_check.hpp>

#include <fmt/format.h>
#include <qorva_base/log.hpp>
#include <qorva_base/utf8.hpp>
#include <qorva_egress/website_policy.hpp>

namespace qorva_tools {

std::optional<std::string> validate_media_url(std::string_view url) {
    if (url.empty()) return std::string("URL is empty");
    if (!url.starts_with("http://") && !url.starts_with("https://")) {
        return fmt::format("Only http:// and https:// URLs are supported (got: {})",
                           qorva_base::truncate_to_code_points(url, 40));
    }
    if (!qorva_egress::is_public_url_by_name(url)) {
        return fmt::format("URL blocked by SSRF safety policy: {}",
                           qorva_base::truncate_to_code_points(url, 80));
    }
    return std::nullopt;
}

std::optional<std::string> media_website_policy_step(std::string_view url,
                                                     std::string_view log_target,
                                                     qorva_egress::WebsitePolicyCache* website) {
    // A null `website` selects the process-level cache, so a caller can pass its own instead.
    qorva_egress::WebsitePolicyCache& cache =
        website != nullptr ? *website : qorva_egress::website_policy_cache();
    // A policy that fails to load is logged and counts as no objection.
    if (auto policy = cache.load(); !policy) {
        QLOG_WARN(log_target, "website_policy error: " + policy.error().display());
        return std::nullopt;
    }
    if (auto block = cache.check(url)) return std::move(block->message);
    return std::nullopt;
}

} // namespace qorva_tools
