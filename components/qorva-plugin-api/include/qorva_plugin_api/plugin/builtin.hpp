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

#include <expected>
#include <memory>
#include <mutex>
#include <string_view>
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

} // namespace qorva_plugin_api
