/*
 * Lets a plugin's tool handler run behind the agent's own tool interface. The four execute methods
 * build a PluginToolRequest, differ in the context they pass and in where log lines and progress
 * go, and then meet in call, which runs the handler and converts its output. Other functions
 * supply the approval category and the names shown to users.
 */
#include <qorva_agent/plugins/tool_adapter.hpp>

#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace qorva_agent::plugins {
namespace {

using qorva_plugin_api::PluginCallContext;
using qorva_plugin_api::PluginToolRequest;

/// What a buffered call's handler logged and reported, each list behind its own lock.
struct RecordingHost {
    std::mutex lines_mutex;
    std::vector<std::string> lines;
    std::mutex progress_mutex;
    std::vector<std::pair<float, std::string>> progress;
};

// Starts with log and progress callbacks that do nothing, so a handler can call them without
// testing for an empty function. Callers that want the reports replace both afterwards.
PluginToolRequest request_for(PluginCallContext context, nlohmann::json input) {
    PluginToolRequest request;
    request.context = std::move(context);
    request.input = std::move(input);
    request.log = [](std::string_view) {};
    request.progress = [](float, std::string_view) {};
    return request;
}

// Carries the real call id, note and cancel token to the handler, so cancelling the agent's call
// can be seen inside the plugin.
PluginCallContext live_context(const qorva_tools::ToolContext& context) {
    return PluginCallContext{context.call_id, context.note, context.cancel, 1};
}

/// Forwards to `sink` as the handler reports; the sink outlives the call.
void forward_to(PluginToolRequest& request, qorva_tools::ToolStreamSink* sink) {
    request.log = [sink](std::string_view line) { sink->chunk(line); };
    request.progress = [sink](float value, std::string_view message) { sink->progress(value, message); };
}

} // namespace

qorva_tools::ToolCategory category_of_class(qorva_plugin_api::TimeoutClass timeout_class) {
    using qorva_plugin_api::TimeoutClass;
    switch (timeout_class) {
        case TimeoutClass::Info: return qorva_tools::ToolCategory::Info;
        case TimeoutClass::Edit: return qorva_tools::ToolCategory::Edit;
        case TimeoutClass::Exec: return qorva_tools::ToolCategory::Exec;
        // Mcp leaves the switch and shares the final return with any value that has no case.
        case TimeoutClass::Mcp: break;
    }
    return qorva_tools::ToolCategory::Mcp;
}

// An approval category set on the tool wins over its timeout class. A tool with a short Info
// timeout can thus still ask for approval as Exec. A set value without its own case also ends as
// Exec.
qorva_tools::ToolCategory approval_category_of(const qorva_plugin_api::PluginTool& tool) {
    if (!tool.approval) return category_of_class(tool.timeout_class);
    switch (*tool.approval) {
    case qorva_plugin_api::ApprovalCategory::Info: return qorva_tools::ToolCategory::Info;
    case qorva_plugin_api::ApprovalCategory::Edit: return qorva_tools::ToolCategory::Edit;
    case qorva_plugin_api::ApprovalCategory::Exec: break;
    }
    return qorva_tools::ToolCategory::Exec;
}

// Tools bridged from an MCP server also answer to a prefixed name: server "files" and tool "read"
// give "mcp__files__read". Without a server there is no second name.
std::vector<std::string> PluginToolAdapter::other_names() const {
    if (m_tool.mcp_server.empty()) return {};
    return {"mcp__" + m_tool.mcp_server + "__" + m_tool.name};
}

std::string PluginToolAdapter::tool_call_summary(const nlohmann::json& input) const {
    return qorva_tools::default_tool_call_summary(question_name(), input);
}

// Names the plugin in front of the tool, as in "plugin demo · read", so a user can tell whose tool
// is asking. tool_call_summary uses the same text.
std::string PluginToolAdapter::question_name() const {
    if (m_tool.plugin.empty()) return m_tool.name;
    return "plugin " + m_tool.plugin + " \u00b7 " + m_tool.name;
}

// A tool without a handler yields an error output instead of dereferencing null. The request is
// moved into the handler and cannot be used afterwards.
qorva_tools::ToolOutput PluginToolAdapter::call(PluginToolRequest request) const {
    if (!m_tool.handler) return qorva_tools::ToolOutput::error("plugin tool " + m_tool.name + " has no handler");
    auto output = (*m_tool.handler)(std::move(request));
    return qorva_tools::ToolOutput{std::move(output.output), output.is_error};
}

// With no caller context, the call id is empty, the cancel token is a new one that is not tied to
// the caller, and log lines and progress are discarded.
qorva_tools::ToolOutput PluginToolAdapter::execute(nlohmann::json input) const {
    return call(request_for(PluginCallContext{"", std::nullopt, qorva_runtime::CancelToken(), 1}, std::move(input)));
}

qorva_tools::ToolOutput PluginToolAdapter::execute_with_context(nlohmann::json input,
                                                                const qorva_tools::ToolContext& context) const {
    auto request = request_for(live_context(context), std::move(input));
    // Without a sink in the context the callbacks from request_for stay in place and reports are
    // dropped.
    if (context.sink) {
        // The callbacks hold their own reference to the context's sink.
        auto sink = context.sink;
        request.log = [sink](std::string_view line) { sink->chunk(line); };
        request.progress = [sink](float value, std::string_view message) { sink->progress(value, message); };
    }
    return call(std::move(request));
}

// Collects reports while the handler runs and replays them after it returns: all log lines first,
// then all progress. Order is kept inside each list, but not between the two. The callbacks share
// ownership of the recorder, so a copy kept by the handler still points at a live object.
qorva_tools::ToolOutput PluginToolAdapter::execute_streaming(nlohmann::json input,
                                                             qorva_tools::ToolStreamSink& sink) const {
    auto host = std::make_shared<RecordingHost>();
    auto request = request_for(PluginCallContext{"", std::nullopt, qorva_runtime::CancelToken(), 1}, std::move(input));
    request.log = [host](std::string_view line) {
        std::lock_guard lock(host->lines_mutex);
        host->lines.emplace_back(line);
    };
    request.progress = [host](float value, std::string_view message) {
        std::lock_guard lock(host->progress_mutex);
        host->progress.emplace_back(value, std::string(message));
    };
    auto output = call(std::move(request));
    std::vector<std::string> lines;
    {
        // The list is taken under the lock and sent after it is released, so a slow sink does not
        // block a handler thread that is still logging. Anything logged after this point is not
        // forwarded.
        std::lock_guard lock(host->lines_mutex);
        lines = std::exchange(host->lines, {});
    }
    for (const auto& line : lines) sink.chunk(line);
    std::vector<std::pair<float, std::string>> progress;
    {
        std::lock_guard lock(host->progress_mutex);
        progress = std::exchange(host->progress, {});
    }
    for (const auto& [value, message] : progress) sink.progress(value, message);
    return output;
}

// Reports reach the sink while the handler is still working. The sink argument is used even when
// the context has one of its own. The callbacks hold a plain pointer to it, so a handler must not
// call them after it has returned.
qorva_tools::ToolOutput PluginToolAdapter::execute_streaming_with_context(nlohmann::json input,
                                                                          const qorva_tools::ToolContext& context,
                                                                          qorva_tools::ToolStreamSink& sink) const {
    auto request = request_for(live_context(context), std::move(input));
    forward_to(request, &sink);
    return call(std::move(request));
}

} // namespace qorva_agent::plugins
