/*
 * Finds the name under which a tool is asked about. Shared wrappers are peeled off first, however
 * deep, since the proxy and plugin casts must see the inner tool; other tools give their own
 * name().
 */
#include <qorva_agent/approvals/question.hpp>

#include <qorva_agent/plugins/tool_adapter.hpp>
#include <qorva_mcp/proxy/tool_proxy.hpp>
#include <qorva_tools/framework/shared_tool.hpp>

namespace qorva_agent::approvals {

std::string question_name(const qorva_tools::Tool& tool) {
    const qorva_tools::Tool* held = &tool;
    while (const auto* shared = dynamic_cast<const qorva_tools::SharedTool*>(held)) held = shared->held().get();
    if (const auto* proxy = dynamic_cast<const qorva_mcp::McpToolProxy*>(held)) return proxy->question_name();
    if (const auto* plugin = dynamic_cast<const plugins::PluginToolAdapter*>(held)) return plugin->question_name();
    return std::string(tool.name());
}

} // namespace qorva_agent::approvals
