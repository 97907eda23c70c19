/*
 * Flattens the tools of loaded plugins into one list, labelling each with its plugin and a
 * `name_space::tool` name; outcomes with an error or without a runner contribute nothing.
 */
#include <qorva_agent/plugins/contributions.hpp>

namespace qorva_agent::plugins {

std::vector<qorva_plugin_api::ToolEntry> on_disk_tool_entries(const std::vector<PluginLoadOutcome>& outcomes) {
    std::vector<qorva_plugin_api::ToolEntry> entries;
    for (const auto& outcome : outcomes) {
        if (outcome.error || !outcome.runner) continue;
        for (auto& tool : outcome.runner->tools()) {
            std::string full_name = outcome.name_space + "::" + tool.name;
            entries.push_back({outcome.name, std::move(full_name), std::move(tool)});
        }
    }
    return entries;
}

} // namespace qorva_agent::plugins
