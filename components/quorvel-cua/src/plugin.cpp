#include <quorvel_cua/plugin.hpp>

#include <qorva_cua/tool/cua_tool.hpp>
#include <qorva_plugin_api/registry/host_delegated.hpp>
#include <qorva_plugin_api/registry/surfaces.hpp>
#include <qorva_tools/framework/shared_tool.hpp>

#include <string>

namespace quorvel_cua::plugin {

namespace {

// The keys of each table are aligned; the text is part of the program and always validates.
constexpr std::string_view manifest_text =
    "[plugin]\n"
    "name        = \"quorvel-cua\"\n"
    "version     = \"0.1.0\"\n"
    "description = \"Computer-use tool family \u2014 synthesized mouse/keyboard/screenshot via qorva-cua\"\n"
    "entry       = \"builtin:quorvel_cua\"\n"
    "authors     = [\"Quorvel-Core\"]\n"
    "license     = \"MIT\"\n"
    "\n"
    "[permissions]\n"
    "register_tools      = true\n"
    "tool_namespace      = \"Cua\"\n"
    "register_hooks      = false\n"
    "register_providers  = false\n"
    "register_agents     = false\n"
    "register_skills     = false\n"
    "register_rules      = false\n"
    "register_mcp_server = false\n";

constexpr std::string_view tool_description = "Computer-use tool \u2014 reified host-side from the CUA spec.";

} // namespace

std::string_view cua_plugin_manifest_text() {
    return manifest_text;
}

const qorva_plugin_api::PluginSpec& cua_plugin_manifest() {
    static const qorva_plugin_api::PluginSpec spec =
        qorva_plugin_api::builtin_manifest_or_abort(plugin_name, manifest_text);
    return spec;
}

qorva_plugin_api::PluginTool cua_plugin_tool() {
    return qorva_plugin_api::host_delegated_tool(std::string(tool_description));
}

qorva_plugin_api::CuaToolSpec cua_plugin_spec() {
    return {"Cua", {}, {}, {}, 1, 0};
}

std::expected<void, qorva_plugin_api::PluginApiError>
CuaPlugin::initialize(qorva_plugin_api::PluginContext& context) const {
    return qorva_plugin_api::initialize_host_delegated(plugin_name, context, cua_plugin_tool(), context.cua,
                                                       qorva_plugin_api::register_cua_tool, cua_plugin_spec());
}

bool register_builtin_plugin(qorva_plugin_api::BuiltinPluginList& list) {
    return list.add(std::make_shared<const CuaPluginEntry>());
}

CuaToolBuilder cua_tool_builder(std::shared_ptr<qorva_cua::ApproverSlot> approvals) {
    return [approvals = std::move(approvals)](const qorva_plugin_api::CuaToolSpec& spec, const std::string& plugin,
                                              bool enabled) -> std::expected<std::unique_ptr<qorva_tools::Tool>, std::string> {
        auto config = qorva_cua::CuaToolConfig::from_registration(spec, enabled);
        config.policy.owner = plugin;
        config.approvals = approvals;
        auto tool = qorva_cua::CuaTool::create(std::move(config));
        if (!tool) return std::unexpected(tool.error().display());
        return std::make_unique<qorva_tools::SharedTool>(std::move(*tool));
    };
}

} // namespace quorvel_cua::plugin
