#pragma once
// The tools of the loaded on-disk plugins, in the form the built-in plugins' registration
// produces: one entry per tool, labelled "{namespace}::{tool}", the tool registered and offered
// under its own name. Names are not checked here; applying the registrations decides clashes.

#include <qorva_agent/plugins/loader.hpp>

#include <qorva_plugin_api/registry/scoped_registry.hpp>

#include <vector>

namespace qorva_agent::plugins {

/// The entries of every outcome that loaded, in outcome order, each plugin's tools in its order.
[[nodiscard]] std::vector<qorva_plugin_api::ToolEntry> on_disk_tool_entries(const std::vector<PluginLoadOutcome>& outcomes);

} // namespace qorva_agent::plugins
