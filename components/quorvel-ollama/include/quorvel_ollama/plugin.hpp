#pragma once
// The built-in plugin "quorvel-ollama": its embedded manifest, its registration of the
// "ollama" provider object, and its entry in the program-wide list of built-in plugins.
//
//     // program start-up, before the plugin loader runs:
//     quorvel_ollama::plugin::register_builtin_plugin(qorva_plugin_api::builtin_plugins());

#include <qorva_plugin_api/plugin/builtin.hpp>

#include <memory>
#include <string_view>

namespace quorvel_ollama::plugin {

inline constexpr std::string_view plugin_name = "quorvel-ollama";

/// The embedded plugin.toml (404 bytes).
[[nodiscard]] std::string_view ollama_plugin_manifest_text();

/// The manifest, parsed and validated once per process; a failure stops the program with
/// "quorvel-ollama plugin.toml must parse and validate: <debug form of the error>".
[[nodiscard]] const qorva_plugin_api::PluginSpec& ollama_plugin_manifest();

class OllamaPlugin final : public qorva_plugin_api::Plugin {
public:
    [[nodiscard]] const qorva_plugin_api::PluginSpec& manifest() const override { return ollama_plugin_manifest(); }
    /// Registers one OllamaProvider (default URL, model "llama3") through the providers surface;
    /// HostMisconfiguration {"quorvel-ollama", "providers"} when the context has none.
    [[nodiscard]] std::expected<void, qorva_plugin_api::PluginApiError>
    initialize(qorva_plugin_api::PluginContext& context) const override;
};

class OllamaPluginEntry final : public qorva_plugin_api::BuiltinPluginEntry {
public:
    [[nodiscard]] std::string_view name() const override { return plugin_name; }
    [[nodiscard]] qorva_plugin_api::SharedPlugin create() const override {
        return std::make_shared<const OllamaPlugin>();
    }
};

/// Adds the plugin's entry to `list`; false when it is listed already.
bool register_builtin_plugin(qorva_plugin_api::BuiltinPluginList& list);

} // namespace quorvel_ollama::plugin
