#pragma once
// The plugin registry of the `plugin` command: the installable plugins the program knows, the
// ones installed in a plugin directory (one "<name>.json" manifest each), and the lookup of a
// plugin repository's newest release on the code host.
//
//     auto known = qorva_cli::plugins::builtin_plugin_registry();
//     auto done = qorva_cli::plugins::install_plugin(*known, "quorvel-movu", dir);
//     auto release = qorva_cli::plugins::release_check("Orbanteq", "quorvel-movu");
//
// Every name passes `validate_plugin_name` before it reaches a path or a URL, so a name can never
// leave the plugin directory or the repository path.

#include <qorva_egress/client.hpp>
#include <qorva_json/record.hpp>

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qorva_cli::plugins {

/// One plugin as the registry and the plugin directory record it.
struct PluginManifest {
    std::string name;
    std::string version;
    std::string description;
    std::vector<std::string> dependencies;
    bool requires_sandbox = false;

    friend bool operator==(const PluginManifest&, const PluginManifest&) = default;
    /// Written as name, version, requires_sandbox, description, dependencies.
    static const qorva_json::Record<PluginManifest>& record();
};

class PluginError {
public:
    enum class Kind {
        InvalidName,      ///< "invalid plugin name: {name} (must match ^[a-z][a-z0-9-]*$)"
        Network,          ///< "network: {detail}"
        NoReleaseAsset,   ///< "no release asset found for plugin {name} on {host}"
        NotInRegistry,    ///< "plugin {name} is not in the registry"
        /// "plugin {name} is already installed; remove it first (quorvel-core plugin remove {name})"
        AlreadyInstalled,
        NotInstalled,     ///< "plugin {name} is not installed"
        ManifestParse,    ///< "manifest parse error in {path}: {detail}"
        Io,               ///< "io error: {detail}"
        Json,             ///< "json error: {detail}"
    };

    PluginError(Kind kind, std::string subject, std::string detail = {})
        : m_kind(kind), m_subject(std::move(subject)), m_detail(std::move(detail)) {}

    [[nodiscard]] Kind kind() const { return m_kind; }
    [[nodiscard]] std::string display() const;
    friend bool operator==(const PluginError&, const PluginError&) = default;

private:
    Kind m_kind;
    std::string m_subject; ///< the plugin name (or the path of a manifest)
    std::string m_detail;
};

/// Non-empty, no "/", "\" or "..", a lower-case ASCII letter first, then lower-case ASCII
/// letters, digits and "-"; else InvalidName.
[[nodiscard]] std::expected<void, PluginError> validate_plugin_name(std::string_view name);

/// The code host the release lookup asks.
inline constexpr std::string_view kCodeHostApiBase = "https://api.github.com";
inline constexpr std::string_view kCodeHostDomain = "github.com";

/// `<api_base>/repos/<owner>/<name>/releases/latest`, the segments percent-encoded and a segment
/// "." or ".." left out. Errors: InvalidName; Network "cannot mut url path" when the base is no
/// URL that takes path segments.
[[nodiscard]] std::expected<std::string, PluginError>
latest_release_url(std::string_view owner, std::string_view name, std::string_view api_base = kCodeHostApiBase);

/// The installable plugins the program carries, in ascending name order.
[[nodiscard]] std::expected<std::vector<PluginManifest>, PluginError> builtin_plugin_registry();

/// The manifests of the plugins installed in `dir` (every "*.json" file), in name order; none
/// when the directory does not exist. Errors: Io, ManifestParse.
[[nodiscard]] std::expected<std::vector<PluginManifest>, PluginError>
list_installed_plugins(const std::filesystem::path& dir);

/// Writes the registry's manifest of `name` as "<dir>/<name>.json". Errors: InvalidName,
/// NotInRegistry, AlreadyInstalled, Io.
[[nodiscard]] std::expected<void, PluginError>
install_plugin(const std::vector<PluginManifest>& registry, std::string_view name, const std::filesystem::path& dir);

/// Deletes "<dir>/<name>.json". Errors: InvalidName, NotInstalled, Io.
[[nodiscard]] std::expected<void, PluginError> remove_plugin(const std::filesystem::path& dir, std::string_view name);

/// Where `release_check` asks and how long it waits.
struct ReleaseCheckOptions {
    std::string api_base = std::string(kCodeHostApiBase);
    std::string host = std::string(kCodeHostDomain);
    std::chrono::milliseconds timeout = std::chrono::seconds(15);
};

/// The newest release of `<owner>/<name>` as a manifest: version = tag_name without its leading
/// "v"s ("0.0.0" without a text tag), description = the release's text body (else empty).
/// Errors: InvalidName (before any request), Network, NoReleaseAsset (a status outside 2xx).
/// Blocking.
[[nodiscard]] std::expected<PluginManifest, PluginError>
release_check(std::string_view owner, std::string_view name, const ReleaseCheckOptions& options = {});

} // namespace qorva_cli::plugins
