#pragma once
// The `[browser]` section: backend preference, origin policy, downloads, profile.

#include <qorva_config/toml/record.hpp>

#include <qorva_json/error.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qorva_config {

/// Spelled "auto", "camoufox", "chromium", "browserbase".
enum class BrowserProvider : std::uint8_t { Auto, Camoufox, Chromium, Browserbase };

[[nodiscard]] std::string_view spelling(BrowserProvider provider);
/// The provider named `name` exactly, else "unknown variant `<name>`, expected one of `auto`,
/// `camoufox`, `chromium`, `browserbase`".
[[nodiscard]] qorva_json::Result<BrowserProvider> parse_browser_provider(std::string_view name);

struct StealthConfig {
    BrowserProvider preferred_provider = BrowserProvider::Auto;
    bool allow_cloud_fallback = false;

    friend bool operator==(const StealthConfig&, const StealthConfig&) = default;
    static const qorva_json::Record<StealthConfig>& record();
};

struct BrowserPolicyConfig {
    /// Free text; the browser tool gives "allow" and "ask" their meaning, anything else denies.
    std::string default_action = "deny";
    std::vector<std::string> allowed_origins;
    std::vector<std::string> denied_origins;

    friend bool operator==(const BrowserPolicyConfig&, const BrowserPolicyConfig&) = default;
    static const qorva_json::Record<BrowserPolicyConfig>& record();
};

struct BrowserConfig {
    StealthConfig stealth;
    BrowserPolicyConfig policy;
    std::optional<std::string> download_dir;
    bool persist_profile = false;

    friend bool operator==(const BrowserConfig&, const BrowserConfig&) = default;
    static const qorva_json::Record<BrowserConfig>& record();
};

} // namespace qorva_config

QORVA_CONFIG_ENUM_CODEC(qorva_config::BrowserProvider);
QORVA_CONFIG_RECORD_CODEC(qorva_config::StealthConfig);
QORVA_CONFIG_RECORD_CODEC(qorva_config::BrowserPolicyConfig);
QORVA_CONFIG_RECORD_CODEC(qorva_config::BrowserConfig);
