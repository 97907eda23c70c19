#include <quorvel_browser/plugin.hpp>

#include <qorva_browser/tool/browser_tool.hpp>
#include <qorva_plugin_api/registry/host_delegated.hpp>
#include <qorva_plugin_api/registry/surfaces.hpp>
#include <qorva_tools/framework/shared_tool.hpp>

#include <string>

namespace quorvel_browser::plugin {

namespace {

// The keys of each table are aligned; the text is part of the program and always validates.
constexpr std::string_view manifest_text =
    "[plugin]\n"
    "name        = \"quorvel-browser\"\n"
    "version     = \"0.1.0\"\n"
    "description = \"Browser tool family \u2014 Camoufox / chromium / Browserbase via qorva-browser\"\n"
    "entry       = \"builtin:quorvel_browser\"\n"
    "authors     = [\"Quorvel-Core\"]\n"
    "license     = \"MIT\"\n"
    "\n"
    "[permissions]\n"
    "register_tools      = true\n"
    "tool_namespace      = \"Browser\"\n"
    "register_hooks      = false\n"
    "register_providers  = false\n"
    "register_agents     = false\n"
    "register_skills     = false\n"
    "register_rules      = false\n"
    "register_mcp_server = false\n";

constexpr std::string_view tool_description = "Browser tool \u2014 reified host-side from the BrowserToolSpec.";

} // namespace

std::string_view browser_plugin_manifest_text() {
    return manifest_text;
}

const qorva_plugin_api::PluginSpec& browser_plugin_manifest() {
    static const qorva_plugin_api::PluginSpec spec =
        qorva_plugin_api::builtin_manifest_or_abort(plugin_name, manifest_text);
    return spec;
}

qorva_plugin_api::PluginTool browser_plugin_tool() {
    return qorva_plugin_api::host_delegated_tool(std::string(tool_description));
}

qorva_plugin_api::BrowserToolSpec browser_plugin_spec() {
    return {"Browser", "deny", {}, {}, 0, 0};
}

std::expected<void, qorva_plugin_api::PluginApiError>
BrowserPlugin::initialize(qorva_plugin_api::PluginContext& context) const {
    return qorva_plugin_api::initialize_host_delegated(plugin_name, context, browser_plugin_tool(), context.browser,
                                                       qorva_plugin_api::register_browser_tool, browser_plugin_spec());
}

bool register_builtin_plugin(qorva_plugin_api::BuiltinPluginList& list) {
    return list.add(std::make_shared<const BrowserPluginEntry>());
}

std::unique_ptr<qorva_tools::Tool> build_browser_tool_from_spec(const qorva_plugin_api::BrowserToolSpec& spec) {
    qorva_browser::BrowserPolicy policy(qorva_browser::policy_action_from_text(spec.default_action),
                                        spec.allowed_origins, spec.denied_origins);
    return std::make_unique<qorva_tools::SharedTool>(qorva_browser::build_browser_tool(policy));
}

} // namespace quorvel_browser::plugin
