#include <qorva_cli/plugins/command.hpp>

#include <qorva_agent/plugins/loader.hpp>
#include <qorva_base/fs.hpp>
#include <qorva_base/ids.hpp>
#include <qorva_config/paths.hpp>
#include <qorva_plugin_api/manifest/manifest.hpp>
#include <qorva_plugin_wasm/runtimes.hpp>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <system_error>

namespace qorva_cli::plugins {

namespace {

using qorva_base::Error;

Error plugin_error(const PluginError& error) { return Error(error.display()); }

std::filesystem::path install_root(const PluginArgs& args, const qorva_base::Environment& env) {
    if (args.install_root) return *args.install_root;
    return qorva_config::config_home_dir(env) / "plugins";
}

/// The registry a command reads: a local directory of manifests, or the built-in one.
std::expected<std::vector<PluginManifest>, PluginError> registry_of(const std::optional<std::filesystem::path>& dir) {
    if (!dir) return builtin_plugin_registry();
    std::error_code ec;
    if (!std::filesystem::is_directory(*dir, ec))
        return std::unexpected(PluginError(PluginError::Kind::Io, {}, fmt::format("{} is not a directory", dir->string())));
    return list_installed_plugins(*dir);
}

/// "owner/repo": one "/", neither part empty nor a dot segment, and no such directory here.
std::optional<std::string> code_host_owner(std::string_view source) {
    const auto slash = source.find('/');
    if (slash == std::string_view::npos || source.find('/', slash + 1) != std::string_view::npos) return std::nullopt;
    const std::string_view owner = source.substr(0, slash);
    const std::string_view repo = source.substr(slash + 1);
    if (owner.empty() || repo.empty() || owner == "." || owner == ".." || repo == "." || repo == "..") return std::nullopt;
    std::error_code ec;
    if (std::filesystem::is_directory(std::filesystem::path(std::string(source)), ec)) return std::nullopt;
    return std::string(owner);
}

std::string row(const PluginManifest& manifest, bool installed) {
    std::string line = fmt::format("{:<20} {:<10}", manifest.name, manifest.version);
    if (installed) line += " (installed)";
    if (!manifest.description.empty()) line += "  " + manifest.description;
    return line + "\n";
}

namespace qp = qorva_agent::plugins;

/// The manifest of an on-disk plugin directory; nothing when it does not read.
std::optional<qorva_plugin_api::PluginSpec> on_disk_manifest(const std::filesystem::path& manifest_path) {
    auto text = qorva_base::read_file_capped(manifest_path, 1 << 20);
    if (!text) return std::nullopt;
    auto spec = qorva_plugin_api::validate_plugin_manifest(*text);
    if (!spec) return std::nullopt;
    return std::move(*spec);
}

/// What the next session makes of an on-disk plugin, as `plugin list` says it.
std::string trust_state(const qp::PluginLoadOutcome& outcome) {
    if (outcome.error) return "not loaded: " + *outcome.error;
    if (qp::trust_unsigned_requested()) return "loaded without signature checks (QUORVEL_PLUGIN_TRUST_UNSIGNED is set)";
    if (outcome.trust == qp::FolderTrust::Folder)
        return "signed: every file of the folder verified (__pycache__/ is not signed, not installed and never read)";
    const char* program = outcome.kind == qp::RuntimeClass::Wasm ? "component" : "program";
    return fmt::format("signed: {} and manifest verified", program);
}

/// The on-disk plugins as the next session would load them: a component is loaded for real
/// (its limits checked, its metadata read), so that the listing never calls one loadable that
/// no session can run.
std::vector<qp::PluginLoadOutcome> session_view_of_on_disk_plugins() {
    return qp::check_on_disk_plugins(qp::PluginsToml{}, &qorva_plugin_wasm::wasm_runtimes());
}

std::string list_row(std::string_view name, std::string_view version, std::string_view state) {
    return fmt::format("  {:<20} {:<10} {}\n", name, version, state);
}

/// Every plugin the next session would load: the built-in ones, those installed from the
/// registry, and those on disk under the plugins root with their trust state.
std::expected<std::string, PluginError> plugin_listing(const std::filesystem::path& install_root) {
    std::string text;
    const auto builtins = qp::validate_plugins(std::make_shared<const qp::PluginsToml>());
    if (!builtins.plugins.empty()) {
        text += "Built-in plugins:\n";
        for (const auto& plugin : builtins.plugins) text += list_row(plugin.name, plugin.manifest.plugin.version, "built in");
    }
    auto installed = list_installed_plugins(install_root);
    if (!installed) return std::unexpected(installed.error());
    if (!installed->empty()) {
        text += fmt::format("Installed from the registry ({}):\n", install_root.string());
        for (const auto& manifest : *installed) text += "  " + row(manifest, false);
    }
    const auto on_disk = session_view_of_on_disk_plugins();
    if (!on_disk.empty()) {
        // Every folder the plugins were found in: the older one too, when it is still read.
        std::vector<std::string> roots;
        for (const auto& root : qp::plugin_roots()) roots.push_back(root.string());
        text += fmt::format("On-disk plugins ({}):\n", fmt::join(roots, ", "));
        for (const auto& outcome : on_disk) {
            const auto spec = on_disk_manifest(outcome.manifest_path);
            const std::string name = spec ? spec->plugin.name : outcome.manifest_path.parent_path().filename().string();
            text += list_row(name, spec ? spec->plugin.version : std::string("-"), trust_state(outcome));
        }
    }
    return text;
}

/// Copies the tree at `source` to `target` (which must not exist), links as links, leaving out
/// every `__pycache__/` folder: the signature does not cover the bytecode in it, and Python would
/// run it instead of the signed source.
void copy_plugin_tree(const std::filesystem::path& source, const std::filesystem::path& target, std::error_code& ec) {
    namespace fs = std::filesystem;
    fs::create_directory(target, ec);
    if (ec) return;
    fs::recursive_directory_iterator it(source, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        const auto& entry = *it;
        const fs::path to = target / entry.path().lexically_relative(source);
        const auto status = entry.symlink_status(ec);
        if (ec) return;
        if (fs::is_symlink(status)) {
            fs::copy_symlink(entry.path(), to, ec);
        } else if (fs::is_directory(status)) {
            if (entry.path().filename() == "__pycache__") {
                it.disable_recursion_pending();
                continue;
            }
            fs::create_directory(to, ec);
        } else if (fs::is_regular_file(status)) {
            fs::copy_file(entry.path(), to, ec);
        }
        if (ec) return;
    }
}

/// Copies a plugin directory (its plugin.toml naming `name`) into the plugins root as `name`,
/// through a temporary directory and a rename, so that a session never finds half a plugin.
std::expected<std::filesystem::path, PluginError> install_plugin_directory(const std::filesystem::path& source,
                                                                           const std::string& name) {
    namespace fs = std::filesystem;
    const auto spec = on_disk_manifest(source / "plugin.toml");
    if (!spec) {
        return std::unexpected(PluginError(PluginError::Kind::ManifestParse, (source / "plugin.toml").string(),
                                           "not a readable plugin manifest"));
    }
    if (spec->plugin.name != name) {
        return std::unexpected(PluginError(PluginError::Kind::ManifestParse, (source / "plugin.toml").string(),
                                           fmt::format("the plugin is named {}, not {}", spec->plugin.name, name)));
    }
    if (spec->permissions.allow_tool_invoke) {
        return std::unexpected(PluginError(PluginError::Kind::ManifestParse, (source / "plugin.toml").string(),
                                           std::string(qorva_plugin_api::tool_invoke_unsupported_text)));
    }
    const fs::path root = qp::resolve_plugins_root();
    const fs::path target = root / name;
    std::error_code ec;
    if (fs::exists(fs::symlink_status(target, ec))) return std::unexpected(PluginError(PluginError::Kind::AlreadyInstalled, name));
    if (auto made = qorva_base::ensure_dir(root); !made)
        return std::unexpected(PluginError(PluginError::Kind::Io, name, qorva_base::io_error_display(made.error())));
    // Staged beside the root, not in it: a session starting meanwhile must not load a copy.
    const fs::path staging =
        root.parent_path() / fmt::format(".{}.installing-{}", name, qorva_base::Uuid::new_v4().to_simple_string());
    // Links are copied as links: the loader refuses any that leads out of the plugin.
    copy_plugin_tree(source, staging, ec);
    if (!ec) fs::rename(staging, target, ec);
    if (ec) {
        std::error_code ignored;
        fs::remove_all(staging, ignored);
        return std::unexpected(PluginError(PluginError::Kind::Io, name, qorva_base::io_error_display(ec)));
    }
    return target;
}

/// Takes every on-disk plugin called `name` (by its manifest or its folder) out of the plugins
/// roots: each folder is first moved out of its root, so that a session starting meanwhile never
/// finds half of it, then deleted. The folders removed, none when there was no such plugin.
std::expected<std::vector<std::filesystem::path>, PluginError> remove_plugin_directories(const std::string& name) {
    namespace fs = std::filesystem;
    std::vector<fs::path> removed;
    for (const auto& root : qp::plugin_roots()) {
        std::error_code ec;
        std::vector<fs::path> matches;
        for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
            const fs::path dir = it->path();
            if (dir.filename().native().starts_with(".")) continue;
            const auto spec = on_disk_manifest(dir / "plugin.toml");
            if (dir.filename() == name || (spec && spec->plugin.name == name)) matches.push_back(dir);
        }
        for (const auto& dir : matches) {
            const fs::path leaving =
                root.parent_path() / fmt::format(".{}.removing-{}", name, qorva_base::Uuid::new_v4().to_simple_string());
            std::error_code moved;
            fs::rename(dir, leaving, moved);
            if (moved) return std::unexpected(PluginError(PluginError::Kind::Io, name, qorva_base::io_error_display(moved)));
            std::error_code gone;
            // A link installed in the root goes alone; what it points to is not ours to delete.
            if (fs::is_symlink(fs::symlink_status(leaving, gone))) fs::remove(leaving, gone);
            else fs::remove_all(leaving, gone);
            if (gone) return std::unexpected(PluginError(PluginError::Kind::Io, name, qorva_base::io_error_display(gone)));
            removed.push_back(dir);
        }
    }
    return removed;
}

/// A local directory that holds a plugin (rather than a registry of manifests).
bool is_plugin_directory(const std::filesystem::path& dir) {
    std::error_code ec;
    return std::filesystem::is_regular_file(dir / "plugin.toml", ec);
}

} // namespace

std::expected<void, Error> run_plugin_command(const PluginArgs& args, const std::function<void(std::string_view)>& out,
                                              const PluginCommandOptions& options) {
    const auto& env = options.env != nullptr ? *options.env : qorva_base::process_environment();
    const auto root = install_root(args, env);
    if (std::holds_alternative<PluginList>(args.command)) {
        auto listing = plugin_listing(root);
        if (!listing) return std::unexpected(plugin_error(listing.error()));
        out(listing->empty() ? std::string("No plugins installed.\n") : *listing);
        return {};
    }
    if (const auto* available = std::get_if<PluginAvailable>(&args.command)) {
        auto registry = registry_of(available->registry_dir);
        if (!registry) return std::unexpected(plugin_error(registry.error()));
        auto installed = list_installed_plugins(root);
        if (!installed) return std::unexpected(plugin_error(installed.error()));
        std::string text;
        for (const auto& manifest : *registry) {
            const bool here = std::any_of(installed->begin(), installed->end(),
                                          [&](const auto& m) { return m.name == manifest.name; });
            text += row(manifest, here);
        }
        out(text.empty() ? std::string("The registry offers no plugins.\n") : text);
        return {};
    }
    if (const auto* remove = std::get_if<PluginRemove>(&args.command)) {
        // What `plugin list` shows goes: the registry's entry and the folder an install made.
        auto entry = remove_plugin(root, remove->name);
        if (!entry && entry.error().kind() != PluginError::Kind::NotInstalled)
            return std::unexpected(plugin_error(entry.error()));
        auto folders = remove_plugin_directories(remove->name);
        if (!folders) return std::unexpected(plugin_error(folders.error()));
        if (!entry && folders->empty()) return std::unexpected(plugin_error(entry.error()));
        std::string text = fmt::format("Removed plugin {}.\n", remove->name);
        for (const auto& folder : *folders) text += fmt::format("  deleted {}\n", folder.string());
        out(text);
        return {};
    }
    const auto& install = std::get<PluginInstall>(args.command);
    if (auto valid = validate_plugin_name(install.name); !valid) return std::unexpected(plugin_error(valid.error()));
    std::expected<std::vector<PluginManifest>, PluginError> registry = std::vector<PluginManifest>{};
    if (install.source && !install.registry_dir && is_plugin_directory(std::filesystem::path(*install.source))) {
        auto target = install_plugin_directory(std::filesystem::path(*install.source), install.name);
        if (!target) return std::unexpected(plugin_error(target.error()));
        std::string text = fmt::format("Installed plugin {} into {}.\n", install.name, target->string());
        for (const auto& outcome : session_view_of_on_disk_plugins()) {
            if (outcome.manifest_path.parent_path() == *target) text += "  " + trust_state(outcome) + "\n";
        }
        out(text);
        return {};
    }
    if (install.source && !install.registry_dir) {
        if (auto owner = code_host_owner(*install.source)) {
            auto release = release_check(*owner, install.name, options.release);
            if (!release) return std::unexpected(plugin_error(release.error()));
            registry = std::vector<PluginManifest>{std::move(*release)};
        } else {
            registry = registry_of(std::filesystem::path(*install.source));
        }
    } else {
        registry = registry_of(install.registry_dir);
    }
    if (!registry) return std::unexpected(plugin_error(registry.error()));
    if (auto installed = install_plugin(*registry, install.name, root); !installed)
        return std::unexpected(plugin_error(installed.error()));
    const auto found = std::find_if(registry->begin(), registry->end(), [&](const auto& m) { return m.name == install.name; });
    out(fmt::format("Installed plugin {} {} into {}.\n", install.name, found->version, root.string()));
    return {};
}

} // namespace qorva_cli::plugins
