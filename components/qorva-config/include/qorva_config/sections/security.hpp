#pragma once
// The `[security]` section: the outbound-traffic policy switch and its extra destinations.

#include <qorva_config/toml/record.hpp>

#include <string>
#include <vector>

namespace qorva_config {

struct SecurityConfig {
    bool enabled = true;
    /// Kept as written: no trimming, no folding, duplicates and empty entries kept.
    std::vector<std::string> egress_allow;

    friend bool operator==(const SecurityConfig&, const SecurityConfig&) = default;
    static const qorva_json::Record<SecurityConfig>& record();
};

} // namespace qorva_config

QORVA_CONFIG_RECORD_CODEC(qorva_config::SecurityConfig);
