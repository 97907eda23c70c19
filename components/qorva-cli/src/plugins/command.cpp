#include <qorva_cli/plugins/command.hpp>

#include <qorva_config/paths.hpp>

#include <fmt/format.h>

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

} // namespace

std::expected<void, Error> run_plugin_command(const PluginArgs& args, const std::function<void(std::string_view)>& out,
                                              const PluginCommandOptions& options) {
    const auto& env = options.env != nullptr ? *options.env : qorva_base::process_environment();
    const auto root = install_root(args, env);
    if (std::holds_alternative<PluginList>(args.command)) {
        auto installed = list_installed_plugins(root);
        if (!installed) return std::unexpected(plugin_error(installed.error()));
        if (installed->empty()) {
            out("No plugins installed.\n");
            return {};
        }
        std::string text;
        for (const auto& manifest : *installed) text += row(manifest, false);
        out(text);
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
        if (auto removed = remove_plugin(root, remove->name); !removed) return std::unexpected(plugin_error(removed.error()));
        out(fmt::format("Removed plugin {}.\n", remove->name));
        return {};
    }
    const auto& install = std::get<PluginInstall>(args.command);
    if (auto valid = validate_plugin_name(install.name); !valid) return std::unexpected(plugin_error(valid.error()));
    std::expected<std::vector<PluginManifest>, PluginError> registry = std::vector<PluginManifest>{};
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
