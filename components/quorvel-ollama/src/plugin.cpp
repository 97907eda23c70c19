/*
 * Makes the Ollama provider available to the host as a built-in plugin. register_builtin_plugin
 * puts an entry into the host's list, the entry creates an OllamaPlugin, and its initialize hands
 * one provider object to the context's providers surface. The manifest is embedded as text and
 * parsed when it is first asked for, so the entry can be listed without parsing it.
 */
#include <quorvel_ollama/plugin.hpp>

#include <quorvel_ollama/provider.hpp>

#include <string>

namespace quorvel_ollama::plugin {

namespace {

// The keys of each table are aligned; the text is part of the program and always validates.
constexpr std::string_view manifest_text = "[plugin]\n"
                                           "name        = \"quorvel-ollama\"\n"
                                           "version     = \"0.1.0\"\n"
                                           "description = \"Ollama local-inference provider\"\n"
                                           "entry       = \"builtin:quorvel_ollama\"\n"
                                           "authors     = [\"Quorvel-Core\"]\n"
                                           "license     = \"MIT\"\n"
                                           "\n"
                                           "[permissions]\n"
                                           "register_tools     = false\n"
                                           "register_hooks     = false\n"
                                           "register_providers = true\n"
                                           "register_agents    = false\n"
                                           "register_skills    = false\n"
                                           "register_rules     = false\n"
                                           "register_mcp_server = false\n";

} // namespace

std::string_view ollama_plugin_manifest_text() {
    return manifest_text;
}

// The static is built on the first call and reused after it. The language makes that first build
// thread-safe, so concurrent first callers get the same object.
const qorva_plugin_api::PluginSpec& ollama_plugin_manifest() {
    static const qorva_plugin_api::PluginSpec spec =
        qorva_plugin_api::builtin_manifest_or_abort(plugin_name, manifest_text);
    return spec;
}

std::expected<void, qorva_plugin_api::PluginApiError>
OllamaPlugin::initialize(qorva_plugin_api::PluginContext& context) const {
    return qorva_plugin_api::register_into(
        plugin_name, context.providers, "providers", [](qorva_plugin_api::ProvidersSurface& surface) {
            // No ModelListing is passed, so the constructor's default None applies and list_models
            // on this object returns nothing without a request. ollama_provider_factory looks for
            // this object by id and type, then builds a separate provider for the run.
            auto object = std::make_shared<const provider::OllamaProvider>(std::string(provider::default_chat_url),
                                                                           std::string(provider::default_model),
                                                                           provider::build_ollama_client());
            return qorva_plugin_api::register_provider(surface, std::move(object));
        });
}

bool register_builtin_plugin(qorva_plugin_api::BuiltinPluginList& list) {
    return list.add(std::make_shared<const OllamaPluginEntry>());
}

} // namespace quorvel_ollama::plugin
