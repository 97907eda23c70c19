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
// "execute" (`host_delegated_tool`) and one initialise body (`initialize_host_delegated`).

#include <qorva_plugin_api/plugin/builtin.hpp>
#include <qorva_plugin_api/registry/context.hpp>
#include <qorva_plugin_api/registry/contributions.hpp>
#include <qorva_plugin_api/registry/surfaces.hpp>

#include <expected>
#include <memory>
#include <optional>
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
    tool.timeout_class = qorva_plugin_api::TimeoutClass::Exec;
    tool.offer = ToolOffer::HostOnly;
    return tool;
}

/// The initialise body of a host-delegated family's built-in plugin: `tool` filed through the
/// tools surface (absent: HostMisconfiguration naming "tools"), then the family's `spec` through
/// `register_spec` when the host offers the family's surface, and nothing more when it does not.
///
///     return initialize_host_delegated(plugin_name, context, browser_plugin_tool(), context.browser,
///                                      register_browser_tool, browser_plugin_spec());
template <class Surface, class Spec>
[[nodiscard]] std::expected<void, PluginApiError>
initialize_host_delegated(std::string_view plugin, PluginContext& context, PluginTool tool,
                          std::optional<Surface>& family,
                          std::expected<void, PluginApiError> (*register_spec)(Surface&, Spec), Spec spec) {
    auto filed = register_into(plugin, context.tools, "tools",
                               [&](ToolsSurface& tools) { return register_tool(tools, std::move(tool)); });
    if (!filed || !family) return filed;
    return register_spec(*family, std::move(spec));
}

} // namespace qorva_plugin_api
