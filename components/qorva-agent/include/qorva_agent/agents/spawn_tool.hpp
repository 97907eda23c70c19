#pragma once
// `Spawn`: the tool through which the model runs several sub-agents at once. Each task of a call
// becomes one child of the sub-agent spawner; the tool waits for all of them and returns one text
// with a section per child. With a parent sink, the children's streamed output is relayed live
// to it as sub-agent events.
//
//     auto tool = qorva_agent::spawn_tool::SpawnTool::build(spawner, agents, engine.sink);
//     registry.register_tool(std::move(tool));
//     // the model: {"tasks": [{"name": "api", "prompt": "map the API"}, {"name": "db", ...}]}
//
// Caps: 50 tasks with a parent sink, else the topology's (5 for Spawn, 100 for Fleet, which the
// builder picks when more than ten agents are registered). Without a parent sink a Fleet tool
// runs the tasks as a fleet, any other as a plain parallel run.
//
// A task's `agent` names the agent its child becomes: a built-in, else the user's agent file
// (`agent create`), else an agent a plugin registered. The child takes that agent's system
// prompt, turn limit, tools (on the plain and relay paths) and model; a name none of them
// knows leaves the child anonymous, and a user file that does not read refuses the call.

#include <qorva_agent/agents/registry.hpp>
#include <qorva_agent/agents/spawner.hpp>
#include <qorva_protocol/output_sink.hpp>
#include <qorva_runtime/channel.hpp>
#include <qorva_swarm/mesh.hpp>
#include <qorva_tools/framework/tool.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qorva_agent::spawn_tool {

/// One relayed event: the fields of the host protocol's sub_agent_event.
struct RelayMessage {
    std::string parent_call_id;
    std::string agent_name;
    qorva_json::Value inner;
};

/// The capacity of the live channel that all children of one call share, and of each child's
/// notice channel.
inline constexpr std::size_t relay_capacity = 256;
inline constexpr std::size_t notice_capacity = 2;

/// One child's sink on the relay path: turns what the child streams into host protocol events
/// and offers them, without waiting, to the live channel (the error and info notices first to the
/// child's notice channel too). A message that finds a channel full or closed is dropped.
class SubAgentRelaySink final : public qorva_protocol::OutputSink {
public:
    SubAgentRelaySink(std::string label, std::string agent_name,
                      qorva_runtime::BoundedSender<RelayMessage> events,
                      std::optional<qorva_runtime::BoundedSender<RelayMessage>> notices);

    void emit(const qorva_protocol::ProtocolEvent& event) const override;
    [[nodiscard]] bool wants_tool_chunks() const override { return false; }

    [[nodiscard]] const std::string& label() const { return m_label; }

private:
    void relay(const qorva_json::Value& inner, bool notice) const;

    std::string m_label;
    std::string m_agent_name;
    mutable qorva_runtime::BoundedSender<RelayMessage> m_events;
    mutable std::optional<qorva_runtime::BoundedSender<RelayMessage>> m_notices;
};

/// The relay label of the task at `index`: "spawn:{index}:{agent}", the agent "anon" when the
/// task names none (or an empty one).
[[nodiscard]] std::string relay_label(std::size_t index, const std::optional<std::string>& agent);

/// The topology the builder gives the tool: Fleet when more than ten agents are registered.
[[nodiscard]] qorva_swarm::Topology topology_for(std::size_t registered_agents);

class SpawnTool final : public qorva_tools::Tool {
public:
    SpawnTool(spawner::SharedAgentSpawner spawner, std::shared_ptr<AgentRegistry> registry,
              std::shared_ptr<const qorva_protocol::OutputSink> parent_output,
              qorva_swarm::Topology topology);

    /// The tool with the topology the registry's size calls for.
    [[nodiscard]] static std::unique_ptr<SpawnTool>
    build(spawner::SharedAgentSpawner spawner, std::shared_ptr<AgentRegistry> registry,
          std::shared_ptr<const qorva_protocol::OutputSink> parent_output);

    [[nodiscard]] std::string_view name() const override { return "Spawn"; }
    [[nodiscard]] std::string_view description() const override;
    [[nodiscard]] nlohmann::json input_schema() const override;
    [[nodiscard]] bool is_read_only(const nlohmann::json&) const override { return false; }
    [[nodiscard]] qorva_tools::ToolOutput execute(nlohmann::json input) const override;
    [[nodiscard]] qorva_tools::ToolOutput
    execute_with_context(nlohmann::json input, const qorva_tools::ToolContext& context) const override;
    [[nodiscard]] qorva_tools::ToolCategory category() const override {
        return qorva_tools::ToolCategory::Exec;
    }
    [[nodiscard]] qorva_tools::ToolCategory category_for(const nlohmann::json&) const override {
        return qorva_tools::ToolCategory::Exec;
    }
    [[nodiscard]] std::string tool_call_summary(const nlohmann::json& input) const override;

    [[nodiscard]] qorva_swarm::Topology topology() const { return m_topology; }

private:
    [[nodiscard]] qorva_tools::ToolOutput run(const nlohmann::json& input,
                                              const qorva_runtime::CancelToken& cancel) const;

    spawner::SharedAgentSpawner m_spawner;
    std::shared_ptr<AgentRegistry> m_registry;
    std::shared_ptr<const qorva_protocol::OutputSink> m_parent_output;
    qorva_swarm::Topology m_topology;
};

/// The gathered text: per result "## {name} [{OK|ERROR|STOPPED}]\n{text}\n[turns: {} | tokens: {}
/// in / {} out]", joined by "\n\n---\n\n". For a child a limit stopped, the text is its stop line,
/// then "Answer so far:\n" and what it had answered, or "No answer before the stop.".
[[nodiscard]] std::string format_results(const std::vector<spawner::SubAgentResult>& results);

} // namespace qorva_agent::spawn_tool
