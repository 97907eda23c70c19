#pragma once
// The `[compact]` section: context compaction and tool-output compaction.

#include <qorva_config/defaults.hpp>
#include <qorva_config/toml/record.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qorva_config {

/// Tool-output compaction. Spelled "off", "safe", "full".
enum class CompactionMode : std::uint8_t { Off, Safe, Full };

[[nodiscard]] std::string_view spelling(CompactionMode mode);

struct CompactConfig {
    std::uint64_t context_window = 200000;
    std::uint64_t output_reserve = 20000;
    std::uint64_t autocompact_buffer = 13000;
    std::uint64_t emergency_buffer = 3000;
    std::uint32_t max_failures = 3;
    std::uint64_t micro_keep_recent = 5;
    std::uint64_t micro_gap_seconds = 3600;
    std::vector<std::string> compactable_tools = default_compactable_tools();
    bool enabled = true;
    bool cache_diagnostics = false;
    CompactionMode compaction = CompactionMode::Safe;
    bool toon = false;

    friend bool operator==(const CompactConfig&, const CompactConfig&) = default;
    static const qorva_json::Record<CompactConfig>& record();
};

} // namespace qorva_config

QORVA_CONFIG_ENUM_CODEC(qorva_config::CompactionMode);
QORVA_CONFIG_RECORD_CODEC(qorva_config::CompactConfig);
