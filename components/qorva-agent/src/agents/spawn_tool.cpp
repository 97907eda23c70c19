/*
 * Turns one tool call holding a list of tasks into sub-agent runs and folds their answers into a
 * single text. The tasks are all parsed, matched to agent definitions and counted before a child
 * starts, so one bad task refuses the whole call. With a parent sink, each child writes filtered
 * events through its own relay sink into a shared live channel, which a forwarder drains during
 * the run, and into a private notice channel drained afterwards. Without a parent sink, the
 * topology chosen at construction decides between a fleet dispatch and a plain parallel spawn.
 * Either way the calling thread blocks until the results are in.
 */
#include <qorva_agent/agents/spawn_tool.hpp>

#include <qorva_agents_pack/manifests.hpp>
#include <qorva_base/ids.hpp>
#include <qorva_base/log.hpp>
#include <qorva_base/utf8.hpp>
#include <qorva_protocol/events.hpp>
#include <qorva_runtime/pool.hpp>
#include <qorva_tools/framework/catalog.hpp>

#include <fmt/format.h>

#include <algorithm>

namespace qorva_agent::spawn_tool {
namespace {

namespace ev = qorva_protocol::event;

// The turn limit of a task whose agent definition sets none, and of an anonymous one.
constexpr std::uint64_t task_max_turns = 200;
// No agent definition changes this one; a child cut by it reports the number in its stop line.
constexpr std::uint32_t task_max_tokens = 4096;
constexpr std::size_t relay_cap = 50;

// A parsed task on its way to a child. `agent` keeps the name as the caller wrote it, even when
// nothing knows it, while `options.agent` is set only from a definition that was found.
struct Task {
    spawner::SubAgentRequest request;
    std::optional<std::string> agent;
    spawner::SpawnOptions options{};
};

// Used only before any child has started, so a refusal leaves nothing to stop or join.
qorva_tools::ToolOutput refuse(std::string text) { return qorva_tools::ToolOutput::error(std::move(text)); }

/// The definition a task's `agent` names: a built-in, else the user's agent file, else an agent
/// a plugin registered. Nothing for a name none of them knows (the child then runs as an
/// anonymous one); the error text of a user file that does not read.
std::expected<std::optional<qorva_agents_pack::AgentDefinition>, std::string>
named_agent(const std::string& name, const AgentRegistry* registry) {
    auto dir = qorva_agents_pack::user_agents_dir();
    // Without a user directory the lookup still runs, with no directory to search.
    auto found = qorva_agents_pack::find_agent(
        name, dir ? std::optional<std::filesystem::path>(*dir) : std::nullopt);
    // A failed lookup ends here and does not fall through to the registry, so a broken user file
    // is reported and not hidden by a plugin agent of the same name.
    if (!found) return std::unexpected("agent '" + name + "': " + found.error().display());
    if (*found) return std::move((*found)->definition);
    if (registry) {
        if (auto entry = registry->find(name)) return std::move(entry->definition);
    }
    QLOG_DEBUG("qorva_agent::spawn_tool", "spawn task names an unknown agent; running it anonymously",
               {{"agent", name}});
    // A success holding nothing, which the caller must tell apart from the error: the outer level
    // says whether the lookup worked, the inner one whether it found an agent.
    return std::optional<qorva_agents_pack::AgentDefinition>();
}

/// The agent's prompt, turn limit, tools and model for the task's child.
void adopt(Task& task, qorva_agents_pack::AgentDefinition definition) {
    task.request.system_prompt = std::move(definition.system_prompt);
    // Assigned only when the definition has a limit; otherwise the default of 200 already in the
    // request stays.
    if (definition.max_turns) task.request.max_turns = *definition.max_turns;
    task.options.allowed_tools = std::move(definition.allowed_tools);
    task.options.model = std::move(definition.model);
    // Ends up in the question a child puts to the user, as the agent that is asking.
    task.options.agent = definition.name;
}

} // namespace

SubAgentRelaySink::SubAgentRelaySink(std::string label, std::string agent_name,
                                     qorva_runtime::BoundedSender<RelayMessage> events,
                                     std::optional<qorva_runtime::BoundedSender<RelayMessage>> notices)
    : m_label(std::move(label)), m_agent_name(std::move(agent_name)), m_events(std::move(events)),
      m_notices(std::move(notices)) {}

// Never waits for room: the results of both sends are ignored, so a message a channel does not
// take is lost and the child runs on. Messages that are not notices use the live channel alone.
void SubAgentRelaySink::relay(const qorva_json::Value& inner, bool notice) const {
    if (notice && m_notices) (void)m_notices->try_send(RelayMessage{m_label, m_agent_name, inner});
    (void)m_events.try_send(RelayMessage{m_label, m_agent_name, inner});
}

namespace {
/// The event's JSON value; nothing when it cannot be represented (then it is dropped).
std::optional<qorva_json::Value> value_of(const qorva_protocol::ProtocolEvent& event) {
    auto value = qorva_protocol::protocol_event_to_value(event);
    if (!value) return std::nullopt;
    return std::move(*value);
}
} // namespace

// Works as an allow list: an event kind not named in a branch leaves `relayed` empty and goes no
// further. A new event kind therefore stays hidden from the parent until it gets a branch here.
void SubAgentRelaySink::emit(const qorva_protocol::ProtocolEvent& event) const {
    // The child's answer travels as it is, its stream end without the usage, its errors and
    // notices as the sub-agent's own (also to the notice channel); the rest stays with the child.
    std::optional<qorva_protocol::ProtocolEvent> relayed;
    bool notice = false;
    if (std::holds_alternative<ev::TextDelta>(event) ||
        std::holds_alternative<ev::Thinking>(event) ||
        std::holds_alternative<ev::StreamStart>(event)) {
        relayed = event;
    } else if (const auto* end = std::get_if<ev::StreamEnd>(&event)) {
        relayed = ev::StreamEnd{.msg_id = end->msg_id, .finish_reason = end->finish_reason};
    } else if (const auto* error = std::get_if<ev::Error>(&event)) {
        // The child's message id and error code are replaced, while its text and retryable flag
        // are kept.
        relayed = ev::Error{
            .msg_id = std::nullopt,
            .error = qorva_protocol::ProtocolErrorInfo{.code = "sub_agent_error",
                                                       .message = error->error.message,
                                                       .retryable = error->error.retryable}};
        notice = true;
    } else if (const auto* info = std::get_if<ev::Info>(&event)) {
        // The spawner's own lines about withheld tools and about a child's completion or stop
        // arrive as this event too, so they also count as notices.
        relayed = ev::Info{.msg_id = "", .message = info->message};
        notice = true;
    }
    if (!relayed) return;
    if (auto v = value_of(*relayed)) relay(*v, notice);
}

// The index is the task's position from zero, which keeps two tasks with the same agent apart: the
// third task with agent "docs" gives "spawn:2:docs". A missing or empty agent gives "spawn:0:anon"
// for the first.
std::string relay_label(std::size_t index, const std::optional<std::string>& agent) {
    return fmt::format("spawn:{}:{}", index, agent && !agent->empty() ? *agent : std::string("anon"));
}

// The bound is exclusive: 10 registered agents still give Spawn, 11 give Fleet.
qorva_swarm::Topology topology_for(std::size_t registered_agents) {
    return registered_agents > 10 ? qorva_swarm::Topology::Fleet : qorva_swarm::Topology::Spawn;
}

SpawnTool::SpawnTool(spawner::SharedAgentSpawner spawner, std::shared_ptr<AgentRegistry> registry,
                     std::shared_ptr<const qorva_protocol::OutputSink> parent_output,
                     qorva_swarm::Topology topology)
    : m_spawner(std::move(spawner)), m_registry(std::move(registry)),
      m_parent_output(std::move(parent_output)), m_topology(topology) {}

std::unique_ptr<SpawnTool> SpawnTool::build(spawner::SharedAgentSpawner spawner,
                                            std::shared_ptr<AgentRegistry> registry,
                                            std::shared_ptr<const qorva_protocol::OutputSink> parent_output) {
    // Counted before the registry is moved into the tool on the next statement. The topology is
    // settled here once, so agents registered later do not change it.
    const std::size_t agents = registry ? registry->summaries().size() : 0;
    return std::make_unique<SpawnTool>(std::move(spawner), std::move(registry),
                                       std::move(parent_output), topology_for(agents));
}

std::string_view SpawnTool::description() const {
    return *qorva_tools::catalog_entry(qorva_tools::ToolKind::Spawn).description;
}

nlohmann::json SpawnTool::input_schema() const {
    using nlohmann::json;
    // In these brace lists a list becomes a JSON object only when each element is a pair starting
    // with a string; otherwise it is an array. That is why "required" comes out as an array of
    // names.
    json item{{"type", "object"},
              {"properties",
               {{"name", {{"type", "string"}, {"description", "Short descriptive name for the task"}}},
                {"prompt",
                 {{"type", "string"}, {"description", "The task description / prompt for the sub-agent"}}},
                {"agent",
                 {{"type", "string"},
                  {"description",
                   "Optional: Agent YAML name from the registry; omit for anonymous spawn (W7 F2)"}}}}},
              {"required", {"name", "prompt"}}};
    return json{{"type", "object"},
                {"properties",
                 {{"tasks",
                   {{"type", "array"},
                    {"description", "List of tasks for sub-agents to execute in parallel"},
                    {"items", std::move(item)}}}}},
                {"required", {"tasks"}}};
}

std::string SpawnTool::tool_call_summary(const nlohmann::json& input) const {
    if (input.is_object()) {
        const auto task = input.find("task");
        if (task != input.end() && task->is_string())
            return "Spawn: " + std::string(qorva_base::truncate_to_bytes(task->get_ref<const std::string&>(), 80));
    }
    return "Spawn: sub-agent";
}

// Without a context there is no token to pass on, so a call made this way cannot be cancelled by
// its caller.
qorva_tools::ToolOutput SpawnTool::execute(nlohmann::json input) const {
    return run(input, qorva_runtime::CancelToken::never());
}

qorva_tools::ToolOutput SpawnTool::execute_with_context(nlohmann::json input,
                                                        const qorva_tools::ToolContext& context) const {
    return run(input, context.cancel);
}

qorva_tools::ToolOutput SpawnTool::run(const nlohmann::json& input,
                                       const qorva_runtime::CancelToken& cancel) const {
    // 1-3. The tasks.
    const auto tasks_value = input.is_object() ? input.find("tasks") : input.end();
    // The object test comes first so that the iterator is read only when it points at a real
    // member; the same order guards each task below.
    if (!input.is_object() || tasks_value == input.end() || !tasks_value->is_array())
        return refuse("Missing or invalid 'tasks' array");
    std::vector<Task> tasks;
    for (const auto& element : *tasks_value) {
        const auto name = element.is_object() ? element.find("name") : element.end();
        if (!element.is_object() || name == element.end() || !name->is_string())
            return refuse("Each task must have a 'name' string");
        const auto prompt = element.find("prompt");
        if (prompt == element.end() || !prompt->is_string())
            return refuse("Each task must have a 'prompt' string");
        // No system prompt is set here, and a child without one keeps the prompt of the spawner's
        // settings.
        Task task{{name->get<std::string>(), prompt->get<std::string>(), std::nullopt, task_max_turns,
                   task_max_tokens},
                  std::nullopt};
        const auto agent = element.find("agent");
        // An `agent` that is not a string is ignored, not refused: the task runs anonymously.
        if (agent != element.end() && agent->is_string()) task.agent = agent->get<std::string>();
        if (task.agent && !task.agent->empty()) {
            auto definition = named_agent(*task.agent, m_registry.get());
            if (!definition) return refuse(std::move(definition.error()));
            // An unknown name leaves the task with its defaults, yet its relay label still shows
            // that name.
            if (*definition) adopt(task, std::move(**definition));
        }
        tasks.push_back(std::move(task));
    }
    if (tasks.empty()) return refuse("No tasks provided");

    // The cap.
    const std::size_t cap = m_parent_output ? relay_cap : qorva_swarm::topology_cap(m_topology);
    // Checked on the full list, so nothing is run in part: with a parent sink 50 tasks pass and 51
    // are refused.
    if (tasks.size() > cap) {
        return refuse(fmt::format("Too many sub-agents for topology {}: {} (max {})",
                                  qorva_swarm::topology_text(m_topology), tasks.size(), cap));
    }

    // 5-6. The path, then the gathered text.
    std::vector<spawner::SubAgentResult> results;
    if (m_parent_output) {
        auto [events, live] = qorva_runtime::bounded_channel<RelayMessage>(relay_capacity);
        std::vector<qorva_runtime::Receiver<RelayMessage>> notices;
        std::vector<spawner::SubAgentSinkRequest> items;
        for (std::size_t i = 0; i < tasks.size(); ++i) {
            auto [notice_sender, notice_receiver] = qorva_runtime::bounded_channel<RelayMessage>(notice_capacity);
            // The label and the sink both read the task before its request is moved into `items`
            // below; moving that line up would leave them an empty name.
            const std::string label = relay_label(i, tasks[i].agent);
            // Each sink holds its own copy of the live sender, so the channel stays open as long
            // as any child's sink exists.
            auto sink = std::make_shared<SubAgentRelaySink>(label, tasks[i].request.name, events,
                                                            std::move(notice_sender));
            items.push_back({std::move(tasks[i].request), label, std::move(sink), std::move(tasks[i].options)});
            notices.push_back(std::move(notice_receiver));
        }
        // The live channel closes when the last relay sink goes.
        events = {};
        // Has to start before the children, because spawn_parallel returns only once they have all
        // been joined and the live channel is bounded.
        auto forwarder = m_spawner->runtime().spawn_blocking(
            [receiver = std::move(live), parent = m_parent_output]() mutable {
                // Ends on the channel closing and not on the turn's cancellation, so what stopped
                // children had already sent is still passed on.
                while (auto message = receiver.recv(qorva_runtime::CancelToken::never()))
                    parent->emit(qorva_protocol::event::SubAgentEvent{
                        .parent_call_id = std::string(message->parent_call_id),
                        .agent_name = std::string(message->agent_name),
                        .inner = message->inner});
            });
        // The sinks go with the items, so by the return the children have released their senders
        // and the join that follows can finish. Results keep the order of the tasks.
        results = spawner::spawn_parallel(*m_spawner, std::move(items), cancel);
        (void)forwarder.join();
        // Read only after the forwarder has ended, task by task, so the two loops never write to
        // the parent at the same time.
        for (auto& receiver : notices) {
            while (auto message = receiver.try_recv())
                m_parent_output->emit(qorva_protocol::event::SubAgentEvent{
                    .parent_call_id = std::string(message->parent_call_id),
                    .agent_name = std::string(message->agent_name),
                    .inner = message->inner});
        }
    } else if (m_topology == qorva_swarm::Topology::Fleet) {
        std::vector<spawner::SubAgentRequest> requests;
        for (auto& task : tasks) requests.push_back(std::move(task.request));
        // The fresh id gives each dispatch its own run name. Results come shard by shard in the
        // order children finished, so they may not follow the task order, and a fleet refused as a
        // whole gives a single failure named "fleet".
        results = spawner::dispatch_fleet(
            *m_spawner, "spawn-tool-" + qorva_base::Uuid::new_v4().to_simple_string(),
            std::move(requests), cancel);
    } else {
        std::vector<spawner::SubAgentSinkRequest> items;
        // With no sink the child's events go nowhere, and only its result comes back.
        for (auto& task : tasks) items.push_back({std::move(task.request), std::nullopt, nullptr, std::move(task.options)});
        results = spawner::spawn_parallel(*m_spawner, std::move(items), cancel);
    }
    // One finished child is enough for the call to succeed: an error beside a stop gives true, an
    // error beside an OK gives false.
    const bool all_failed = std::all_of(results.begin(), results.end(), [](const spawner::SubAgentResult& r) {
        return r.is_error || r.stopped;
    });
    return qorva_tools::ToolOutput{format_results(results), all_failed};
}

std::string format_results(const std::vector<spawner::SubAgentResult>& results) {
    std::string text;
    for (std::size_t i = 0; i < results.size(); ++i) {
        const auto& r = results[i];
        if (i > 0) text += "\n\n---\n\n";
        std::string body = r.text;
        // An error outranks a stop, here and in the tag below. A stopped child shows its stop line
        // first, then whatever it had answered.
        if (r.stopped && !r.is_error)
            body = fmt::format("{}\n{}", *r.stopped,
                               r.text.empty() ? std::string("No answer before the stop.")
                                              : "Answer so far:\n" + r.text);
        // A child "lint" with 3 turns gives "## lint [OK]", its text, then "[turns: 3 | tokens:
        // 1200 in / 340 out]".
        text += fmt::format("## {} [{}]\n{}\n[turns: {} | tokens: {} in / {} out]", r.name,
                            r.is_error ? "ERROR" : r.stopped ? "STOPPED" : "OK", body, r.turns,
                            r.input_tokens, r.output_tokens);
    }
    return text;
}

} // namespace qorva_agent::spawn_tool
