#pragma once
// The checks a media tool runs on a URL the model gave it before anything is downloaded: the URL
// itself (`validate_media_url`), then the user's website policy (`media_website_policy_step`).
//
//     if (auto refused = qorva_tools::validate_media_url(url))
//         return error_result(*refused);
//     if (auto blocked = qorva_tools::media_website_policy_step(url, log_target, checks.website))
//         return error_result(*blocked);

#include <optional>
#include <qorva_egress/url_safety.hpp>
#include <string>
#include <string_view>

namespace qorva_egress {
class WebsitePolicyCache;
}

namespace qorva_tools {

/// Nothing when `url` may be fetched, else the refusal: "URL is empty"; "Only http:// and
/// https:// URLs are supported (got: …)" (the first 40 characters) unless it begins with
/// "http://" or "https://" exactly; "URL blocked by SSRF safety policy: …" (the first 80
/// characters) when its host is an internal name or a private literal address. Nothing is looked
/// up: the downloading client resolves the name after the egress policy allowed the request and
/// refuses private addresses itself.
[[nodiscard]] std::optional<std::string> validate_media_url(std::string_view url);

/// Nothing when the website policy allows `url` (or cannot be read: then the warning
/// "website_policy error: …" is logged under `log_target` and the URL passes), else the policy's
/// block message. `website` null: the process-wide policy cache.
[[nodiscard]] std::optional<std::string>
media_website_policy_step(std::string_view url, std::string_view log_target,
                          qorva_egress::WebsitePolicyCache* website = nullptr);

} // namespace qorva_tools
