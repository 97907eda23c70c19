#pragma once
// The plugin API as the built-in plugins see it: the parsed manifest (`PluginSpec`) and its
// validation, the error type of the plugin layer, the interfaces of a built-in plugin and of a
// provider object a plugin registers, the per-plugin scoped registry's provider surface, and the
// program-wide list of built-in plugins.
//
//     // at start-up, explicitly (a static initializer in a static library would be dropped by
//     // the linker and never run):
//     quorvel_ollama::register_builtin_plugin(qorva_plugin_api::builtin_plugins());
//
//     // the loader:
//     for (const auto& entry : qorva_plugin_api::builtin_plugins().entries()) {
//         auto plugin = entry->create();
//         qorva_plugin_api::ScopedRegistry scope(plugin->manifest().plugin.name, &host_providers);
//         if (auto registered = plugin->register_into(scope); !registered) report(registered.error());
//     }
//
// This holds the part of the plugin subsystem that the built-in plugins rely on; manifests with
// a [runtime] table are not read yet.

#include <qorva_json/record.hpp>
#include <qorva_json/value.hpp>

#include <nlohmann/json.hpp>

#include <cstddef>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qorva_plugin_api {

// ---------------------------------------------------------------------------------------------
// Errors

class PluginApiError {
public:
    enum class Kind {
        ManifestParse,            ///< the manifest is not TOML or does not fit PluginSpec
        ManifestSchema,           ///< a permission rule refused the manifest
        PermissionDenied,         ///< a surface the manifest does not grant
        ToolNameOutsideNamespace, ///< a tool outside the plugin's namespace
        NamespaceMissing,         ///< register_tools without a namespace
        NamespaceCollision,       ///< two plugins claim one namespace
        DuplicateRegistration,    ///< the same kind and name registered twice (or refused by the host)
        InitializeFailed,
        ShutdownFailed,
        HostMisconfiguration, ///< the host opened no surface the manifest declares
        SignatureMissing,
        SignatureVerificationFailed,
        ConfigError,
        VersionMismatch,
        UnknownRuntimeKind,
        UnknownUserModelBackend,
    };

    /// "plugin manifest parse error: {error}".
    [[nodiscard]] static PluginApiError manifest_parse(std::string error);
    /// "plugin manifest schema validation failed: {reason}".
    [[nodiscard]] static PluginApiError manifest_schema(std::string reason);
    /// "plugin {plugin}: duplicate registration of {kind} `{name}`".
    [[nodiscard]] static PluginApiError duplicate_registration(std::string plugin, std::string kind,
                                                               std::string name);
    /// "plugin {plugin} loaded into a misconfigured host: ctx.{surface} is None but manifest
    /// declares register_{surface}=true".
    [[nodiscard]] static PluginApiError host_misconfiguration(std::string plugin, std::string surface);
    /// "plugin {plugin}: unknown runtime kind `{kind}` (valid: static, wasm, subprocess,
    /// mcp-bridge)".
    [[nodiscard]] static PluginApiError unknown_runtime_kind(std::string plugin, std::string kind);

    [[nodiscard]] Kind kind() const { return m_kind; }
    /// The variant's fields in their declared order.
    [[nodiscard]] const std::vector<std::string>& fields() const { return m_fields; }
    [[nodiscard]] std::string display() const;
    /// "HostMisconfiguration { plugin: \"x\", surface: \"providers\" }" and the like.
    [[nodiscard]] std::string debug() const;

    friend bool operator==(const PluginApiError&, const PluginApiError&) = default;

private:
    PluginApiError(Kind kind, std::vector<std::string> fields) : m_kind(kind), m_fields(std::move(fields)) {}
    Kind m_kind;
    std::vector<std::string> m_fields;
};

// ---------------------------------------------------------------------------------------------
// Manifest

/// [plugin]
struct PluginInfo {
    std::string name;
    std::string version;
    std::string description;
    std::string entry;
    std::vector<std::string> authors;
    std::string license;
    bool deferred = false;

    friend bool operator==(const PluginInfo&, const PluginInfo&) = default;
    static const qorva_json::Record<PluginInfo>& record();
};

/// [permissions]; every key is optional and grants nothing when absent.
struct PluginPermissions {
    bool register_tools = false;
    bool register_hooks = false;
    bool register_providers = false;
    bool register_agents = false;
    bool register_skills = false;
    bool register_rules = false;
    bool register_mcp_server = false;
    bool register_user_models = false;
    std::optional<std::string> tool_namespace;
    std::vector<std::string> memory_partitions_writable;
    std::vector<std::string> memory_partitions_readable;
    std::optional<std::string> mcp_servers_visible;
    bool allow_network = false;
    std::vector<std::string> http_allowlist;
    bool allow_workspace_read = false;
    bool allow_workspace_write = false;
    bool allow_tool_invoke = false;
    std::vector<std::string> permitted_secrets;

    friend bool operator==(const PluginPermissions&, const PluginPermissions&) = default;
    static const qorva_json::Record<PluginPermissions>& record();
};

/// [capabilities]
struct PluginCapabilities {
    std::vector<std::string> required;
    std::vector<std::string> optional;

    friend bool operator==(const PluginCapabilities&, const PluginCapabilities&) = default;
    static const qorva_json::Record<PluginCapabilities>& record();
};

/// The parsed plugin.toml.
struct PluginSpec {
    PluginInfo plugin;
    PluginPermissions permissions;
    PluginCapabilities capabilities;
    std::optional<std::string> plugin_api_version;
    /// The [runtime] table as read, not yet taken apart into its records; validation checks its
    /// `kind` ("static" when absent).
    std::optional<qorva_json::Value> runtime;

    friend bool operator==(const PluginSpec&, const PluginSpec&) = default;
    static const qorva_json::Record<PluginSpec>& record();
};

/// Reads `text` as TOML into a PluginSpec (unknown keys refused in every table), then checks
/// the permissions: register_tools needs tool_namespace; with allow_network no wildcard or
/// empty host; partition names P1..P5 (P5 never writable); mcp_servers_visible "self_only" or
/// "all"; a runtime kind of "static", "wasm", "subprocess" or "mcp-bridge". ManifestParse for a
/// text that does not read, ManifestSchema for a refused rule, UnknownRuntimeKind.
[[nodiscard]] std::expected<PluginSpec, PluginApiError> validate_plugin_manifest(std::string_view text);

// ---------------------------------------------------------------------------------------------
// Provider objects and the scoped registry

/// A provider object a plugin registers; the bootstrap hands the registered objects, in
/// registration order, to the installed provider factory, which tells concrete types apart with
/// dynamic_cast.
class ProviderPlugin {
public:
    virtual ~ProviderPlugin() = default;
    [[nodiscard]] virtual std::string id() const = 0;
};

using SharedProviderPlugin = std::shared_ptr<const ProviderPlugin>;

/// The host's side of provider registration.
class ProviderHost {
public:
    virtual ~ProviderHost() = default;
    /// Takes the object, or refuses it with a reason.
    [[nodiscard]] virtual std::expected<void, std::string> add_provider(SharedProviderPlugin provider) = 0;
};

/// A host that keeps the objects in registration order and refuses a second object with an id
/// already registered ("provider id `{id}` is already registered"). Thread-safe.
class ProviderRegistry final : public ProviderHost {
public:
    [[nodiscard]] std::expected<void, std::string> add_provider(SharedProviderPlugin provider) override;
    [[nodiscard]] std::vector<SharedProviderPlugin> providers() const;

private:
    mutable std::mutex m_mutex;
    std::vector<SharedProviderPlugin> m_providers;
};

/// The registry handed to one plugin's registration. Its provider surface is absent when the
/// host set up no provider registry for the plugin.
class ScopedRegistry {
public:
    ScopedRegistry(std::string plugin_name, ProviderHost* providers)
        : m_plugin(std::move(plugin_name)), m_providers(providers) {}

    [[nodiscard]] const std::string& plugin_name() const { return m_plugin; }
    [[nodiscard]] ProviderHost* providers() const { return m_providers; }
    /// The provider ids this plugin registered, in order.
    [[nodiscard]] const std::vector<std::string>& provider_ids() const { return m_provider_ids; }

private:
    friend std::expected<void, PluginApiError> register_provider(ScopedRegistry&, SharedProviderPlugin);
    std::string m_plugin;
    ProviderHost* m_providers;
    std::vector<std::string> m_provider_ids;
};

/// Hands `provider` to the scope's provider surface (which must be present). DuplicateRegistration
/// {plugin, "provider", id} when this plugin registered the id already; {plugin, "provider",
/// "id (reason)"} when the host refuses.
[[nodiscard]] std::expected<void, PluginApiError> register_provider(ScopedRegistry& scope,
                                                                    SharedProviderPlugin provider);

// ---------------------------------------------------------------------------------------------
// Built-in plugins

class BuiltinPlugin {
public:
    virtual ~BuiltinPlugin() = default;
    /// The plugin's parsed manifest.
    [[nodiscard]] virtual const PluginSpec& manifest() const = 0;
    /// Registers what the plugin contributes.
    [[nodiscard]] virtual std::expected<void, PluginApiError> register_into(ScopedRegistry& scope) const = 0;
    /// Runs after registration; the default succeeds at once.
    [[nodiscard]] virtual std::expected<void, PluginApiError> initialize() const { return {}; }
};

class BuiltinPluginEntry {
public:
    virtual ~BuiltinPluginEntry() = default;
    [[nodiscard]] virtual std::string_view name() const = 0;
    [[nodiscard]] virtual std::unique_ptr<BuiltinPlugin> create() const = 0;
    /// The list's third operation, which built-in plugins leave at false.
    [[nodiscard]] virtual bool is_deferred() const { return false; }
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
