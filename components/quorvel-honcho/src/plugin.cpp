#include <quorvel_honcho/plugin.hpp>

#include <qorva_plugin_api/registry/surfaces.hpp>

#include <string>

namespace quorvel_honcho {

namespace {

// The keys of each table are aligned; the text is part of the program and always validates.
constexpr std::string_view manifest_text =
    "[plugin]\n"
    "name        = \"quorvel-honcho\"\n"
    "version     = \"0.1.0\"\n"
    "description = \"Honcho user-model backend (mock-by-default; live HTTP via HONCHO_API_KEY)\"\n"
    "entry       = \"builtin:quorvel_honcho\"\n"
    "authors     = [\"Quorvel-Core\"]\n"
    "license     = \"MIT\"\n"
    "\n"
    "[permissions]\n"
    "register_tools      = false\n"
    "register_hooks      = false\n"
    "register_providers  = false\n"
    "register_agents     = false\n"
    "register_skills     = false\n"
    "register_rules      = false\n"
    "register_mcp_server = false\n"
    "register_user_models = true\n";

} // namespace

std::string_view honcho_plugin_manifest_text() {
    return manifest_text;
}

const qorva_plugin_api::PluginSpec& honcho_plugin_manifest() {
    static const qorva_plugin_api::PluginSpec spec =
        qorva_plugin_api::builtin_manifest_or_abort(plugin_name, manifest_text);
    return spec;
}

std::expected<void, qorva_plugin_api::PluginApiError>
HonchoPlugin::initialize(qorva_plugin_api::PluginContext& context) const {
    return qorva_plugin_api::register_into(plugin_name, context.user_models, "user_models",
                                           [](qorva_plugin_api::UserModelsSurface& surface) {
                                               qorva_plugin_api::UserModelEntry entry;
                                               entry.name = "honcho";
                                               entry.description = "Honcho user-model backend";
                                               entry.backend = "honcho";
                                               entry.api_key_env = "HONCHO_API_KEY";
                                               return qorva_plugin_api::register_user_model(surface, std::move(entry));
                                           });
}

bool register_builtin_plugin(qorva_plugin_api::BuiltinPluginList& list) {
    return list.add(std::make_shared<const HonchoPluginEntry>());
}

} // namespace quorvel_honcho
