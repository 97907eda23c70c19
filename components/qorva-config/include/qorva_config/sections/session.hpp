#pragma once
// The `[session]`, `[plan]` and `[file_cache]` sections.

#include <qorva_config/paths.hpp>
#include <qorva_config/toml/record.hpp>

#include <cstdint>
#include <string>

namespace qorva_config {

struct SessionConfig {
    bool enabled = true;
    /// Default: sessions_dir() of the environment at the time the record is made.
    std::string directory = sessions_dir();
    std::uint64_t max_sessions = 20;

    friend bool operator==(const SessionConfig&, const SessionConfig&) = default;
    static const qorva_json::Record<SessionConfig>& record();
};

struct PlanConfig {
    bool enabled = true;
    std::string plan_directory = ".quorvel-core/plans";
    bool plan_first = false;

    friend bool operator==(const PlanConfig&, const PlanConfig&) = default;
    static const qorva_json::Record<PlanConfig>& record();
};

struct FileCacheConfig {
    std::uint64_t max_entries = 100;
    std::uint64_t max_size_bytes = 26214400; // 25 MiB
    bool enabled = true;

    friend bool operator==(const FileCacheConfig&, const FileCacheConfig&) = default;
    static const qorva_json::Record<FileCacheConfig>& record();
};

} // namespace qorva_config

QORVA_CONFIG_RECORD_CODEC(qorva_config::SessionConfig);
QORVA_CONFIG_RECORD_CODEC(qorva_config::PlanConfig);
QORVA_CONFIG_RECORD_CODEC(qorva_config::FileCacheConfig);
