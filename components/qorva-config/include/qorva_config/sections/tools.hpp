#pragma once
// The `[tools]` section: tool confirmation and skill permissions.

#include <qorva_config/defaults.hpp>
#include <qorva_config/toml/record.hpp>

#include <string>
#include <vector>

namespace qorva_config {

struct SkillsPermissionConfig {
    std::vector<std::string> deny;
    std::vector<std::string> allow;

    friend bool operator==(const SkillsPermissionConfig&, const SkillsPermissionConfig&) = default;
    static const qorva_json::Record<SkillsPermissionConfig>& record();
};

struct ToolsConfig {
    bool auto_approve = false;
    /// A list given in the file replaces the built-in one whole.
    std::vector<std::string> allow_list = default_allow_list();
    SkillsPermissionConfig skills;
    bool verify_edits = true;

    friend bool operator==(const ToolsConfig&, const ToolsConfig&) = default;
    static const qorva_json::Record<ToolsConfig>& record();
};

} // namespace qorva_config

QORVA_CONFIG_RECORD_CODEC(qorva_config::SkillsPermissionConfig);
QORVA_CONFIG_RECORD_CODEC(qorva_config::ToolsConfig);
