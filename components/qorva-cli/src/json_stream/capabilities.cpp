#include <qorva_cli/json_stream/capabilities.hpp>

#include <qorva_agent/engine/engine.hpp>

namespace qorva_cli::json_stream {

EngineFeatures engine_features(const qorva_agent::engine::Engine& engine) {
    const auto& compat = engine.provider_compat();
    EngineFeatures features;
    features.thinking = compat.supports_thinking.value_or(false);
    features.effort = compat.supports_effort.value_or(false);
    if (compat.effort_levels) features.effort_levels = *compat.effort_levels;
    features.cost_attribution = engine.settings().cost_attribution;
    features.rpc_tool_script = engine.settings().rpc_tool_script;
    features.online_evolution = engine.settings().online_evolution;
    return features;
}

qorva_protocol::ProtocolCapabilities
build_capabilities(const qorva_protocol::ProtocolOutput& sink, const EngineFeatures& engine,
                   bool mcp, std::string_view current_mode, const BootFlags& boot) {
    qorva_protocol::ProtocolCapabilities caps;
    caps.tool_approval = true;
    caps.thinking = engine.thinking;
    caps.effort = engine.effort;
    caps.effort_levels = engine.effort_levels;
    caps.modes = {"default", "auto_edit", "force"};
    caps.current_mode = std::string(current_mode);
    caps.mcp = mcp;
    caps.streaming_tools = sink.streaming_tools();
    caps.sub_agent_traces = sink.sub_agent_traces();
    caps.cost_attribution = engine.cost_attribution;
    caps.hitl_suspend = sink.hitl_suspend();
    caps.structured_traces = sink.structured_traces();
    caps.rpc_tool_script = engine.rpc_tool_script;
    caps.browser_suite = boot.browser_suite;
    caps.computer_use = boot.computer_use;
    caps.plugins = boot.plugins;
    caps.user_model_backend = sink.user_model_backend();
    caps.online_evolution = engine.online_evolution;
    return caps;
}

void send_ready(qorva_protocol::EventWriter& writer, std::optional<std::string> session_id,
                qorva_protocol::ProtocolCapabilities capabilities) {
    (void)writer.write_event(qorva_protocol::event::Ready{.version = std::string(kProtocolVersion),
                                                          .session_id = std::move(session_id),
                                                          .capabilities = std::move(capabilities)});
}

} // namespace qorva_cli::json_stream
