#pragma once
// Which plugins the engine may use: the validation pass over the built-in plugins with the trust
// gate and the namespace check, and the discovery and loading of on-disk plugins under the
// plugins root.
//
//     qorva_agent::plugins::PluginsToml settings;                 // no toggles, no keys, checks on
//     auto validated = qorva_agent::plugins::validate_plugins(settings);
//     auto plugins = qorva_agent::plugins::check_namespace_collisions(validated);
//     qorva_plugin_api::ScopedRegistry registry;
//     // … register the built-in plugins (runner.hpp) …
//     qorva_agent::plugins::discover_on_disk_plugins(validated, registry.health(), runtimes);
//     for (const auto& outcome : validated.on_disk) if (outcome.error) log(*outcome.error);
//
// An on-disk plugin is a directory under the root holding plugin.toml; the manifest and the
// file it names are confined to the root and the plugin's directory, and with signature checks
// on (always, here) the plugin's folder, or for a folder of only the plugin file and the
// manifest these two, must carry signatures by a trusted key unless QUORVEL_PLUGIN_TRUST_UNSIGNED
// is set (sig_verifier.hpp). A refused plugin is an outcome with an error and
// a health failure; nothing here stops the engine from starting. The on-disk plugins start
// together, so that one that never answers holds start-up for its own deadline only, and one
// still starting after 2 s is named on standard error. Log target qorva_agent::plugins::loader.

#include <qorva_agent/plugins/sig_verifier.hpp>

#include <qorva_plugin_api/health/plugin_health.hpp>
#include <qorva_plugin_api/manifest/manifest.hpp>
#include <qorva_plugin_api/plugin/builtin.hpp>
#include <qorva_plugin_api/runtime/runtimes.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qorva_agent::plugins {

inline constexpr std::string_view loader_log_target = "qorva_agent::plugins::loader";

struct PluginToggle {
    std::string name;
    bool enabled = true;
};

/// The plugin settings; no file is read for them: the bootstrap builds the default.
struct PluginsToml {
    std::vector<PluginToggle> plugin_toggles;
    /// Base64 Ed25519 public keys, tried before the key files.
    std::vector<std::string> trusted_plugin_keys;
    bool plugin_signature_verification = true;
};

/// How the loader runs a manifest.
enum class RuntimeClass : std::uint8_t { Static = 0, Wasm = 1, Subprocess = 2, McpBridge = 3 };

/// The result of loading one on-disk manifest.
struct PluginLoadOutcome {
    /// As discovery found it, not canonicalised.
    std::filesystem::path manifest_path;
    /// The manifest's plugin name, "<unparsed>" when it could not be read.
    std::string name;
    /// tool_namespace, else the plugin name; "<unparsed>" when unread.
    std::string name_space;
    /// Present exactly when the plugin was not loaded.
    std::optional<std::string> error;
    /// Present exactly when `error` is absent.
    std::shared_ptr<qorva_plugin_api::LoadedPluginRuntime> runner;
    RuntimeClass kind = RuntimeClass::Static;
    /// Which signatures verified a loaded plugin; nothing when none were checked.
    std::optional<FolderTrust> trust{};
};

struct ValidatedPlugin {
    qorva_plugin_api::PluginSpec manifest;
    std::string name;
    qorva_plugin_api::SharedPlugin plugin;
};

struct ValidatedPlugins {
    std::vector<ValidatedPlugin> plugins;
    std::vector<PluginLoadOutcome> on_disk;
    std::shared_ptr<const PluginsToml> settings;
};

/// QUORVEL_PLUGIN_TRUST_UNSIGNED set, valid UTF-8, not empty and not exactly "0".
[[nodiscard]] bool trust_unsigned_requested();

/// Where plugins are installed and found: QUORVEL_PLUGINS_DIR when set, valid UTF-8 and not
/// empty; else the data home (QUORVEL_HOME included) with "plugins".
[[nodiscard]] std::filesystem::path resolve_plugins_root();

/// Every folder on-disk plugins are found in: the plugins root, then, without
/// QUORVEL_PLUGINS_DIR, the folder of earlier releases ($XDG_DATA_HOME, else ~/.local/share,
/// with "quorvel/plugins") when it exists and is another folder, so that plugins installed
/// there keep loading. A plugin folder of the same name in the root wins.
[[nodiscard]] std::vector<std::filesystem::path> plugin_roots();

/// The configured keys first, then the key files of the trust-anchor directory.
[[nodiscard]] std::vector<TrustAnchor> load_trust_anchors(const PluginsToml& settings);

/// Ok without a path; with trust_unsigned a warning and ok; otherwise verify_plugin_file.
[[nodiscard]] std::expected<void, qorva_plugin_api::PluginApiError>
check_plugin_trust(std::string_view plugin, const std::optional<std::filesystem::path>& path, bool trust_unsigned,
                   std::span<const TrustAnchor> anchors);

/// `entry` joined to `plugin_dir`, canonical when it exists and then required to stay inside
/// the canonical directory. Refused: "absolute path not allowed: {}", "parent-dir component not
/// allowed: {}", "canonicalize plugin_dir: {}", "entry path {} escapes plugin_dir {}".
[[nodiscard]] std::expected<std::filesystem::path, std::string> confine_entry_path(const std::filesystem::path& plugin_dir,
                                                                                  std::string_view entry);

/// The built-in plugins of `inventory` that the settings leave on and the trust gate passes,
/// in inventory order.
[[nodiscard]] ValidatedPlugins validate_plugins(std::shared_ptr<const PluginsToml> settings,
                                                const qorva_plugin_api::BuiltinPluginList& inventory =
                                                    qorva_plugin_api::builtin_plugins());

/// The validated list, taken out of `validated`, or the first NamespaceCollision between two
/// tool-registering plugins (the list then stays).
[[nodiscard]] std::expected<std::vector<ValidatedPlugin>, qorva_plugin_api::PluginApiError>
check_namespace_collisions(ValidatedPlugins& validated);

/// Loads one manifest; every failure is the outcome's error.
[[nodiscard]] PluginLoadOutcome load_plugins(const std::filesystem::path& manifest_path,
                                             std::span<const std::filesystem::path> allowed_roots,
                                             std::span<const TrustAnchor> anchors, const qorva_plugin_api::PluginRuntimes& runtimes,
                                             const PluginsToml& settings, bool trust_unsigned);

/// How a slow start of the on-disk plugins is shown: once `quiet` has passed with loads still
/// running, `note` gets one line per plugin still starting ("quorvel-core: waiting for plugin
/// {dir} to start ({path})"); without `note` the lines go to standard error.
struct DiscoveryWait {
    std::chrono::milliseconds quiet = std::chrono::seconds(2);
    std::function<void(std::string_view)> note;
};

/// `<entry>/plugin.toml` of every directory entry of `root` that holds one, in listing order.
/// A root that does not exist gives nothing (debug "on-disk plugins root does not exist —
/// skipping"), one that cannot be listed nothing with the warning "on-disk plugins discovery:
/// read_dir failed"; a symbolic link is skipped with "skipping symlink in plugins dir for
/// security".
[[nodiscard]] std::vector<std::filesystem::path> find_on_disk_manifests(const std::filesystem::path& root);

/// Loads every manifest at once, each on its own thread, and waits for all of them (each start
/// has its own handshake deadline, so the wait is the slowest plugin's, not their sum). The
/// outcomes come in the order of `manifests`.
[[nodiscard]] std::vector<PluginLoadOutcome>
load_on_disk_plugins(std::span<const std::filesystem::path> manifests, const std::filesystem::path& root,
                     const qorva_plugin_api::PluginRuntimes& runtimes, const PluginsToml& settings, const DiscoveryWait& wait = {});

/// Finds the plugins root's manifests and loads them (`load_on_disk_plugins`), appending every
/// outcome to `validated.on_disk` and counting every failed one in `health`.
void discover_on_disk_plugins(ValidatedPlugins& validated, qorva_plugin_api::PluginHealth& health,
                              const qorva_plugin_api::PluginRuntimes& runtimes, const DiscoveryWait& wait = {});

/// What the next session would make of each on-disk plugin: every check of a load (manifest,
/// confinement, toggles, signatures of the program or component and of the manifest), no
/// process started. With `wasm`, a WebAssembly component is also loaded by it as a session
/// loads it (compiled and instantiated under the call limits, its metadata read), so that a
/// component no session can run is reported with the reason; the runner is dropped again. An
/// outcome without error has no runner.
[[nodiscard]] std::vector<PluginLoadOutcome> check_on_disk_plugins(const PluginsToml& settings,
                                                                  const qorva_plugin_api::PluginRuntimes* wasm = nullptr);

} // namespace qorva_agent::plugins
