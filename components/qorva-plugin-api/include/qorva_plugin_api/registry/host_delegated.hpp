#pragma once
// The handler of a plugin tool that the host carries out itself (the browser and computer-use
// tools): the plugin registers the tool under its namespace, the host builds the real tool from
// the plugin's specification, and a call that reaches the plugin's handler is refused.
//
//     tool.handler = qorva_plugin_api::host_delegated_handler("execute");
//     (*tool.handler)(request).output;
//         // "tool `execute` is host-delegated and must be invoked through the host-reified tool
//         //  path, not the plugin closure"
//
// The built-in plugins of such families share the rest of their shape: the plugin tool
// "execute" (`host_delegated_tool`) and an embedded manifest checked once
// (`builtin_manifest_or_abort`).

#include <qorva_plugin_api/manifest/manifest.hpp>
#include <qorva_plugin_api/registry/contributions.hpp>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

namespace qorva_plugin_api {

[[nodiscard]] inline std::shared_ptr<const PluginToolHandler> host_delegated_handler(std::string name) {
    return make_tool_handler([name = std::move(name)](PluginToolRequest) {
        return PluginToolOutput::error("tool `" + name +
                                       "` is host-delegated and must be invoked through the host-reified tool path, "
                                       "not the plugin closure");
    });
}

/// The plugin tool "execute" of a host-delegated family: the refusing handler, a result cap of
/// 50000 bytes, class 2, not deferred, and not offered to the model (the host's own tool is).
[[nodiscard]] inline PluginTool host_delegated_tool(std::string description) {
    PluginTool tool;
    tool.name = "execute";
    tool.description = std::move(description);
    tool.input_schema = {{"type", "object"}};
    tool.handler = host_delegated_handler("execute");
    tool.max_result_size = 50000;
    tool.is_deferred = false;
    tool.timeout_class = 2;
    tool.offer = ToolOffer::HostOnly;
    return tool;
}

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

} // namespace qorva_plugin_api
