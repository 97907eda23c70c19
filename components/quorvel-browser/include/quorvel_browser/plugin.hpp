#pragma once
// The built-in plugin "quorvel-browser": an embedded manifest, the plugin tool Browser::execute
// (whose handler only refers the caller to the host), and one browser tool specification
// (default action "deny", no patterns) that the host turns into the real `Browser` tool.
//
//     // program start-up, before the plugin loader runs:
//     quorvel_browser::plugin::register_builtin_plugin(qorva_plugin_api::builtin_plugins());
//     // the bootstrap's browser builder:
//     builders.browser = quorvel_browser::plugin::build_browser_tool_from_spec;

#include <qorva_plugin_api/plugin/builtin.hpp>
#include <qorva_plugin_api/registry/contributions.hpp>
#include <qorva_tools/framework/tool.hpp>

#include <memory>
#include <string_view>

namespace quorvel_browser::plugin {

inline constexpr std::string_view plugin_name = "quorvel-browser";

/// The embedded plugin.toml (488 bytes).
[[nodiscard]] std::string_view browser_plugin_manifest_text();

/// The manifest, parsed and validated once per process; a failure stops the program with
/// "quorvel-browser plugin.toml must parse and validate: <debug form of the error>".
[[nodiscard]] const qorva_plugin_api::PluginSpec& browser_plugin_manifest();

/// The plugin tool "execute" as registered under the namespace "Browser".
[[nodiscard]] qorva_plugin_api::PluginTool browser_plugin_tool();
/// The specification handed to the browser-tool surface.
[[nodiscard]] qorva_plugin_api::BrowserToolSpec browser_plugin_spec();

class BrowserPlugin final : public qorva_plugin_api::Plugin {
public:
    [[nodiscard]] const qorva_plugin_api::PluginSpec& manifest() const override { return browser_plugin_manifest(); }
    /// HostMisconfiguration {"quorvel-browser", "tools"} without a tools surface; otherwise
    /// registers Browser::execute, then (when the host offers the surface) the browser tool description.
    [[nodiscard]] std::expected<void, qorva_plugin_api::PluginApiError>
    initialize(qorva_plugin_api::PluginContext& context) const override;
};

class BrowserPluginEntry final : public qorva_plugin_api::BuiltinPluginEntry {
public:
    [[nodiscard]] std::string_view name() const override { return plugin_name; }
    [[nodiscard]] qorva_plugin_api::SharedPlugin create() const override {
        return std::make_shared<const BrowserPlugin>();
    }
};

/// Adds the plugin's entry to `list`; false when it is listed already.
bool register_builtin_plugin(qorva_plugin_api::BuiltinPluginList& list);

/// The host's browser builder: the `Browser` tool for one specification (policy from its
/// default action and lists), shared behind a forwarding tool.
[[nodiscard]] std::unique_ptr<qorva_tools::Tool> build_browser_tool_from_spec(const qorva_plugin_api::BrowserToolSpec& spec);

} // namespace quorvel_browser::plugin
