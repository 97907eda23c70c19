#pragma once
// `quorvel-core plugin install|list|available|remove` over the plugin registry.
//
//     auto done = qorva_cli::plugins::run_plugin_command(args, print);
//     if (!done) fail("error: " + done.error().display_chain());
//
// Installed plugins are manifests in the install root (`--install-root`, else "plugins" in the
// data home). A plugin comes from the built-in registry, from a local registry directory of
// manifests (`--registry-dir`, or a source that is a directory), or from the newest release of
// `owner/<name>` on the code host (a source "owner/repo"; the repository is the plugin's name).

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
