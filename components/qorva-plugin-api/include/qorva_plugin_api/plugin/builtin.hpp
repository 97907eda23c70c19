#pragma once
// The plugins compiled into the program: the interface each implements and the program-wide
// list that start-up fills and the plugin loader walks.
//
//     // at start-up, explicitly (a static initializer in a static library would be dropped by
//     // the linker and never run):
//     quorvel_ollama::plugin::register_builtin_plugin(qorva_plugin_api::builtin_plugins());
//
//     // the loader, for each entry:
//     auto plugin = entry->create();
//     auto context = /* the surfaces plugin->manifest() grants */;
//     if (auto done = plugin->initialize(context); !done) report(done.error());

#include <qorva_plugin_api/error/plugin_api_error.hpp>
#include <qorva_plugin_api/manifest/manifest.hpp>
#include <qorva_plugin_api/registry/context.hpp>

#include <cstdio>
#include <cstdlib>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qorva_plugin_api {

class Plugin {
public:
    virtual ~Plugin() = default;
    /// The plugin's manifest, read and checked once, on first use, from its embedded text.
    [[nodiscard]] virtual const PluginSpec& manifest() const = 0;
    /// The plugin's registration code: files its contributions through the context's surfaces,
    /// one register call per contribution, and yields the first refusal it does not accept, or
    /// HostMisconfiguration naming a surface it needs and finds absent.
    [[nodiscard]] virtual std::expected<void, PluginApiError> initialize(PluginContext& context) const = 0;
    /// Runs when the engine that registered the plugin goes away; the default succeeds at once.
    [[nodiscard]] virtual std::expected<void, PluginApiError> shutdown() const { return {}; }
};

using SharedPlugin = std::shared_ptr<const Plugin>;

class BuiltinPluginEntry {
public:
    virtual ~BuiltinPluginEntry() = default;
    [[nodiscard]] virtual std::string_view name() const = 0;
    [[nodiscard]] virtual SharedPlugin create() const = 0;
};

/// The program-wide list of built-in plugins. Thread-safe.
class BuiltinPluginList {
public:
    /// Appends `entry`; false (and the entry dropped) when one of that name is listed already,
    /// so a repeated start-up call registers nothing twice.
    bool add(std::shared_ptr<const BuiltinPluginEntry> entry);
    /// The entries in the order they were added.
    [[nodiscard]] std::vector<std::shared_ptr<const BuiltinPluginEntry>> entries() const;
    /// The entry named `name`, if listed.
    [[nodiscard]] std::shared_ptr<const BuiltinPluginEntry> find(std::string_view name) const;

private:
    mutable std::mutex m_mutex;
    std::vector<std::shared_ptr<const BuiltinPluginEntry>> m_entries;
};

/// The list the program's start-up fills and the plugin loader walks.
[[nodiscard]] BuiltinPluginList& builtin_plugins();

/// A built-in plugin's embedded manifest, parsed and validated. The text is part of the program,
/// so a failure is a defect of the build: the program stops with "<plugin> plugin.toml must parse
/// and validate: <debug form of the error>".
[[nodiscard]] inline PluginSpec builtin_manifest_or_abort(std::string_view plugin, std::string_view text) {
    auto parsed = validate_plugin_manifest(text);
    if (!parsed) {
        const std::string message =
            std::string(plugin) + " plugin.toml must parse and validate: " + parsed.error().debug() + "\n";
        std::fwrite(message.data(), 1, message.size(), stderr);
        std::abort();
    }
    return std::move(*parsed);
}

/// The start of every built-in plugin's initialise: `register_with` over the surface the plugin
/// needs, or HostMisconfiguration {plugin, `name`} when the host did not open it.
template <class Surface, class Register>
[[nodiscard]] std::expected<void, PluginApiError> register_into(std::string_view plugin, std::optional<Surface>& surface,
                                                                std::string_view name, Register&& register_with) {
    if (!surface) return std::unexpected(PluginApiError::host_misconfiguration(std::string(plugin), std::string(name)));
    return std::forward<Register>(register_with)(*surface);
}

} // namespace qorva_plugin_api
