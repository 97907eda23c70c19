#pragma once
// The built-in plugin "quorvel-cua": an embedded manifest, the plugin tool Cua::execute (whose
// handler only refers the caller to the host), and one computer-use tool specification (no
// application or key rules, first-use approval on) that the host turns into the `Cua` tool.
//
//     // program start-up, before the plugin loader runs:
//     quorvel_cua::plugin::register_builtin_plugin(qorva_plugin_api::builtin_plugins());
//     // the bootstrap's computer-use builder, asking its approvals through `slot`:
//     builders.cua = quorvel_cua::plugin::cua_tool_builder(slot);

#include <qorva_cua/tool/approval.hpp>
#include <qorva_plugin_api/plugin/builtin.hpp>
#include <qorva_plugin_api/registry/contributions.hpp>
#include <qorva_tools/framework/tool.hpp>

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace quorvel_cua::plugin {

inline constexpr std::string_view plugin_name = "quorvel-cua";

/// The embedded plugin.toml (481 bytes).
[[nodiscard]] std::string_view cua_plugin_manifest_text();

/// The manifest, parsed and validated once per process; a failure stops the program with
/// "quorvel-cua plugin.toml must parse and validate: <debug form of the error>".
[[nodiscard]] const qorva_plugin_api::PluginSpec& cua_plugin_manifest();

/// The plugin tool "execute" as registered under the namespace "Cua".
[[nodiscard]] qorva_plugin_api::PluginTool cua_plugin_tool();
/// The specification handed to the computer-use-tool surface.
[[nodiscard]] qorva_plugin_api::CuaToolSpec cua_plugin_spec();

class CuaPlugin final : public qorva_plugin_api::Plugin {
public:
    [[nodiscard]] const qorva_plugin_api::PluginSpec& manifest() const override { return cua_plugin_manifest(); }
    /// HostMisconfiguration {"quorvel-cua", "tools"} without a tools surface; otherwise
    /// registers Cua::execute, then (when the host offers the surface) the computer-use tool.
    [[nodiscard]] std::expected<void, qorva_plugin_api::PluginApiError>
    initialize(qorva_plugin_api::PluginContext& context) const override;
};

class CuaPluginEntry final : public qorva_plugin_api::BuiltinPluginEntry {
public:
    [[nodiscard]] std::string_view name() const override { return plugin_name; }
    [[nodiscard]] qorva_plugin_api::SharedPlugin create() const override {
        return std::make_shared<const CuaPlugin>();
    }
};

/// Adds the plugin's entry to `list`; false when it is listed already.
bool register_builtin_plugin(qorva_plugin_api::BuiltinPluginList& list);

using CuaToolBuilder = std::function<std::expected<std::unique_ptr<qorva_tools::Tool>, std::string>(
    const qorva_plugin_api::CuaToolSpec&, const std::string& plugin, bool enabled)>;

/// The host's computer-use builder: the `Cua` tool for one specification, its policy's seen keys
/// under the registering plugin's name, its approvals asked through `approvals` (which the
/// session fills once its approval broker exists), shared behind a forwarding tool; the
/// error's text ("computer-use capability disabled on host") otherwise.
[[nodiscard]] CuaToolBuilder cua_tool_builder(std::shared_ptr<qorva_cua::ApproverSlot> approvals);

} // namespace quorvel_cua::plugin
