#pragma once
// What a skill call brings in before it runs (`Tool::activation_contributions`): named items for
// the node runner to merge into its tools, hooks and MCP servers.
//
//     qorva_tools::ActivationContributions c{{{"t", 1}}, {}, {}};   // one tool item "t"

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace qorva_tools {

/// One named item that a call brings in before it runs; what the value holds belongs to the skill
/// subsystem.
struct ActivationItem {
    std::string name;
    nlohmann::json value;

    friend bool operator==(const ActivationItem&, const ActivationItem&) = default;
};

/// The three lists a skill call contributes; the node runner merges each into its own, skipping
/// items whose name it already holds.
struct ActivationContributions {
    std::vector<ActivationItem> tools;
    std::vector<ActivationItem> hooks;
    std::vector<ActivationItem> mcp_servers;

    friend bool operator==(const ActivationContributions&,
                           const ActivationContributions&) = default;
};

} // namespace qorva_tools
