#pragma once
// `quorvel-core plugin install|list|available|remove` over the plugin registry.
//
//     auto done = qorva_cli::plugins::run_plugin_command(args, print);
//     if (!done) fail("error: " + done.error().display_chain());
//
// Plugins installed from a registry are manifests in the install root (`--install-root`, else
// "plugins" in the data home). A plugin comes from the built-in registry, from a local registry
// directory of manifests (`--registry-dir`, or a source directory without a plugin.toml), or
// from the newest release of `owner/<name>` on the code host (a source "owner/repo"; the
// repository is the plugin's name). A source directory that holds a plugin.toml naming the
// plugin is an on-disk plugin: it is copied into the plugins root, where sessions load it once
// its signatures verify.
//
// `list` shows what the next session would load: the built-in plugins, those installed from the
// registry, and the on-disk ones with their trust state (every check of a load, nothing
// started).

#include <qorva_cli/cli.hpp>
#include <qorva_cli/plugins/registry.hpp>

#include <qorva_base/env.hpp>
#include <qorva_base/error.hpp>

#include <expected>
#include <functional>
#include <string_view>

namespace qorva_cli::plugins {

/// Where `release_check` asks, for the tests; the code host by default.
struct PluginCommandOptions {
    ReleaseCheckOptions release;
    const qorva_base::Environment* env = nullptr;
};

[[nodiscard]] std::expected<void, qorva_base::Error>
run_plugin_command(const PluginArgs& args, const std::function<void(std::string_view)>& out,
                   const PluginCommandOptions& options = {});

} // namespace qorva_cli::plugins
