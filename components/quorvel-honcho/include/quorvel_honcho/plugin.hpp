#pragma once
// The built-in plugin "quorvel-honcho": its embedded manifest and its registration of one
// user model ("honcho", key variable HONCHO_API_KEY) through the user-models surface.
//
//     quorvel_honcho::register_builtin_plugin(qorva_plugin_api::builtin_plugins());

#include <qorva_plugin_api/plugin/builtin.hpp>

#include <memory>
#include <string_view>

namespace quorvel_honcho {

inline constexpr std::string_view plugin_name = "quorvel-honcho";

/// The embedded plugin.toml (481 bytes).
[[nodiscard]] std::string_view honcho_plugin_manifest_text();

/// Parsed and validated once; a failure stops the program with "quorvel-honcho plugin.toml must
/// parse and validate".
[[nodiscard]] const qorva_plugin_api::PluginSpec& honcho_plugin_manifest();

class HonchoPlugin final : public qorva_plugin_api::Plugin {
public:
    [[nodiscard]] const qorva_plugin_api::PluginSpec& manifest() const override { return honcho_plugin_manifest(); }
    /// HostMisconfiguration {"quorvel-honcho", "user_models"} without a user-models surface.
    [[nodiscard]] std::expected<void, qorva_plugin_api::PluginApiError>
    initialize(qorva_plugin_api::PluginContext& context) const override;
};

class HonchoPluginEntry final : public qorva_plugin_api::BuiltinPluginEntry {
public:
    [[nodiscard]] std::string_view name() const override { return plugin_name; }
    [[nodiscard]] qorva_plugin_api::SharedPlugin create() const override {
        return std::make_shared<const HonchoPlugin>();
    }
};

/// Adds the plugin's entry to `list`; false when it is listed already.
bool register_builtin_plugin(qorva_plugin_api::BuiltinPluginList& list);

} // namespace quorvel_honcho
