#pragma once
// The `[hooks]` section: commands run at tool lifecycle events.

#include <qorva_config/toml/record.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace qorva_config {

struct HookDef {
    std::string name;                    ///< required
    std::vector<std::string> tool_match; ///< glob patterns; empty matches every tool
    std::vector<std::string> file_match;
    std::string command;                 ///< required
    std::uint64_t timeout_ms = 30000;

    friend bool operator==(const HookDef&, const HookDef&) = default;
    /// Array form: `name` (0) and `command` (3) must be given.
    static const qorva_json::Record<HookDef>& record();
};

struct HooksConfig {
    std::vector<HookDef> pre_tool_use;
    std::vector<HookDef> post_tool_use;
    std::vector<HookDef> stop;

    friend bool operator==(const HooksConfig&, const HooksConfig&) = default;
    static const qorva_json::Record<HooksConfig>& record();
};

} // namespace qorva_config

QORVA_CONFIG_RECORD_CODEC(qorva_config::HookDef);
QORVA_CONFIG_RECORD_CODEC(qorva_config::HooksConfig);
