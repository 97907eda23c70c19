#pragma once
// The `[debug]`, `[observability]` and `[provider_chain]` sections.

#include <qorva_config/toml/record.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace qorva_config {

struct DebugConfig {
    std::optional<std::string> dump_request_path;
    std::optional<std::string> dump_response_path;

    friend bool operator==(const DebugConfig&, const DebugConfig&) = default;
    static const qorva_json::Record<DebugConfig>& record();
};

struct ObservabilityConfig {
    bool structured_traces = false;
    bool skills_lifecycle = true;
    bool online_evolution = false;
    bool workflow_detection_enabled = false;
    bool workflow_live_mode = false;

    friend bool operator==(const ObservabilityConfig&, const ObservabilityConfig&) = default;
    static const qorva_json::Record<ObservabilityConfig>& record();
};

struct ProviderChainConfig {
    bool enabled = false;
    std::uint32_t failure_threshold = 3;
    std::uint64_t recovery_timeout_secs = 30;

    friend bool operator==(const ProviderChainConfig&, const ProviderChainConfig&) = default;
    static const qorva_json::Record<ProviderChainConfig>& record();
};

} // namespace qorva_config

QORVA_CONFIG_RECORD_CODEC(qorva_config::DebugConfig);
QORVA_CONFIG_RECORD_CODEC(qorva_config::ObservabilityConfig);
QORVA_CONFIG_RECORD_CODEC(qorva_config::ProviderChainConfig);
