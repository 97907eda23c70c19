#pragma once
// The handler of a plugin tool that the host carries out itself (the browser and computer-use
// tools): the plugin registers the tool under its namespace, the host builds the real tool from
// the plugin's specification, and a call that reaches the plugin's handler is refused.
//
//     tool.handler = qorva_plugin_api::host_delegated_handler("execute");
//     (*tool.handler)(request).output;
//         // "tool `execute` is host-delegated and must be invoked through the host-reified tool
//         //  path, not the plugin closure"

#include <qorva_plugin_api/registry/contributions.hpp>

#include <memory>
#include <string>

namespace qorva_plugin_api {

[[nodiscard]] inline std::shared_ptr<const PluginToolHandler> host_delegated_handler(std::string name) {
    return make_tool_handler([name = std::move(name)](PluginToolRequest) {
        return PluginToolOutput::error("tool `" + name +
                                       "` is host-delegated and must be invoked through the host-reified tool path, "
                                       "not the plugin closure");
    });
}

} // namespace qorva_plugin_api
