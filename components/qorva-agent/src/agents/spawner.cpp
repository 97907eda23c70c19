#include <qorva_agent/agents/spawner.hpp>

#include <qorva_agent/engine/turn_loop.hpp>
#include <qorva_agent/orchestration/turn_node_executor.hpp>
#include <qorva_base/ids.hpp>
#include <qorva_base/time.hpp>
#include <qorva_memory/partition/working.hpp>
#include <qorva_runtime/pool.hpp>
#include <qorva_swarm/fleet.hpp>
#include <qorva_tools/shell/bash_tool.hpp>
#include <qorva_tools/files/file_tools.hpp>
#include <qorva_tools/framework/path_guard.hpp>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

#include <mutex>
#include <utility>

namespace qorva_agent::spawner {
namespace {

constexpr std::size_t preview_limit = 200;

/// The stop line of a child whose parent's turn was stopped before the child finished.
constexpr std::string_view stopped_sub_agent_text = "Stopped before it finished: the turn was stopped.";

SubAgentResult failure(std::string name, std::string text) {
    SubAgentResult result;
    result.name = std::move(name);
    result.text = std::move(text);
    result.is_error = true;
    return result;
}

/// The runtime of spawners that were given none, made once.
qorva_runtime::Runtime& own_runtime() {
    static qorva_runtime::Runtime runtime(
        qorva_runtime::RuntimeOptions{.worker_threads = 1,
                                      .worker_thread_name = "qorva-subagent",
                                      .blocking_thread_name = "qorva-subagent"});
    return runtime;
}

/// The part of a run that differs between the entry points.
struct RunShape {
    std::span<const std::string> allowed_tools;
    std::optional<std::string> agent; ///< the agent definition the child runs as
    const SpawnOptions* options = nullptr; ///< the Spawner entry point's model and effort
    std::optional<std::string> parent_call_id;
    std::shared_ptr<const qorva_protocol::OutputSink> sink;
};

/// A child token that is cancelled with `outer` and with `task` (the pool task's own token).
struct LinkedToken {
    qorva_runtime::CancelToken token;
    qorva_runtime::CancelRegistration forward;

    LinkedToken(const qorva_runtime::CancelToken& outer, const qorva_runtime::CancelToken& task)
        : token(outer.child()), forward(task.on_cancel([t = token] { t.cancel(); })) {}
};

/// Why a limit stopped the child's run, when one did: the run's own stop line, or the output
/// limit that cut its answer.
std::optional<std::string> stop_line(const engine::TurnResult& outcome, const SubAgentRequest& request) {
    if (outcome.stop_reason == engine::StopReason::MaxTurns)
        return outcome.stopped_by.empty() ? std::string("Run stopped by a limit.") : outcome.stopped_by;
    if (outcome.stop_reason == engine::StopReason::MaxTokens)
        return fmt::format("Answer cut at the output limit ({} tokens).", request.max_tokens);
    return std::nullopt;
}

/// The text of the newest assistant message that has any: what a stopped child had answered.
std::string last_answer_text(const std::vector<qorva_types::Message>& conversation) {
    for (auto message = conversation.rbegin(); message != conversation.rend(); ++message) {
        if (message->role != qorva_types::Role::Assistant) continue;
        std::string text;
        for (const auto& block : message->content)
            if (const auto* piece = std::get_if<qorva_types::TextBlock>(&block)) text += piece->text;
        if (!text.empty()) return text;
    }
    return {};
}

/// The child's tokens, as its result reports them.
void take_usage(SubAgentResult& result, const qorva_types::TokenUsage& usage) {
    result.input_tokens = usage.input_tokens;
    result.output_tokens = usage.output_tokens;
    result.cache_creation_tokens = usage.cache_creation_tokens;
    result.cache_read_tokens = usage.cache_read_tokens;
}

/// What one child's tool calls did, as its tool phases saw them: the files its calls wrote, the
/// commands of the phase a stop cut, and the calls that did not run for want of an executor or
/// of anyone to ask. Written by the child's phases, read once its turn is over.
struct ChildCalls {
    std::mutex mutex;
    std::vector<std::string> written;
    std::vector<std::string> running;
    std::vector<std::string> without_executor;
    std::shared_ptr<engine::UnaskedCalls> unasked = std::make_shared<engine::UnaskedCalls>();

    void add_written(const std::string& path) {
        std::lock_guard lock(mutex);
        if (std::ranges::find(written, path) == written.end()) written.push_back(path);
    }
};

std::optional<std::string> string_input(const qorva_types::ToolUseBlock& call, std::string_view key) {
    const auto found = call.input.is_object() ? call.input.find(key) : call.input.end();
    if (found == call.input.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

/// One phase of the child, watched: the commands it starts are noted until the phase ends
/// unstopped, and the files its successful Write and Edit calls name are kept.
class WatchedRunner final : public engine::ToolPhaseRunner {
public:
    WatchedRunner(std::shared_ptr<engine::ToolPhaseRunner> inner, std::shared_ptr<ChildCalls> calls,
                  qorva_runtime::CancelToken cancel)
        : m_inner(std::move(inner)), m_calls(std::move(calls)), m_cancel(std::move(cancel)) {}

    std::expected<engine::ToolPhaseOutcome, std::string>
    run_node_tools(const engine::ToolPhaseCalls& phase) override {
        std::vector<std::string> commands;
        for (const auto& call : phase.calls)
            if (call.name == "Bash")
                if (auto command = string_input(call, "command")) commands.push_back(std::move(*command));
        {
            std::lock_guard lock(m_calls->mutex);
            m_calls->running = commands;
        }
        auto outcome = m_inner->run_node_tools(phase);
        if (outcome && std::holds_alternative<engine::ToolPhaseResults>(*outcome)) {
            for (const auto& result : std::get<engine::ToolPhaseResults>(*outcome).results) {
                if (result.block.is_error) continue;
                const auto call = std::ranges::find(phase.calls, result.block.tool_use_id, &qorva_types::ToolUseBlock::id);
                if (call == phase.calls.end() || (call->name != "Write" && call->name != "Edit")) continue;
                if (auto path = string_input(*call, "file_path")) m_calls->add_written(*path);
            }
        }
        // What a stop cut short is what the child was running; a phase that ended ran it out.
        if (!m_cancel.is_cancelled()) {
            std::lock_guard lock(m_calls->mutex);
            m_calls->running.clear();
        }
        return outcome;
    }

private:
    std::shared_ptr<engine::ToolPhaseRunner> m_inner;
    std::shared_ptr<ChildCalls> m_calls;
    qorva_runtime::CancelToken m_cancel;
};

/// The child's runners: the parent's (their questions' refusals noted), or, without them, the
/// executor that runs nothing, each of whose calls is noted as run by no executor.
class WatchedRunners final : public engine::ToolPhaseRunnerFactory {
public:
    WatchedRunners(std::shared_ptr<engine::ToolPhaseRunnerFactory> inner, std::shared_ptr<ChildCalls> calls)
        : m_inner(std::move(inner)), m_calls(std::move(calls)) {}

    std::shared_ptr<engine::ToolPhaseRunner> make(engine::ToolPhaseContext context) const override {
        context.unasked = m_calls->unasked;
        const qorva_runtime::CancelToken cancel = context.cancel;
        std::shared_ptr<engine::ToolPhaseRunner> inner =
            m_inner ? m_inner->make(std::move(context)) : std::make_shared<NoExecutorRunner>(m_calls);
        return std::make_shared<WatchedRunner>(std::move(inner), m_calls, cancel);
    }

private:
    class NoExecutorRunner final : public engine::ToolPhaseRunner {
    public:
        explicit NoExecutorRunner(std::shared_ptr<ChildCalls> calls) : m_calls(std::move(calls)) {}
        std::expected<engine::ToolPhaseOutcome, std::string>
        run_node_tools(const engine::ToolPhaseCalls& phase) override {
            {
                std::lock_guard lock(m_calls->mutex);
                for (const auto& call : phase.calls) m_calls->without_executor.push_back(call.name);
            }
            return engine::UnavailableToolPhaseRunner().run_node_tools(phase);
        }

    private:
        std::shared_ptr<ChildCalls> m_calls;
    };

    std::shared_ptr<engine::ToolPhaseRunnerFactory> m_inner;
    std::shared_ptr<ChildCalls> m_calls;
};

/// The line of a child that was stopped, with what its calls had written and were running.
std::string stopped_record(std::string line, ChildCalls& calls) {
    std::lock_guard lock(calls.mutex);
    if (!calls.written.empty()) line += fmt::format("\nFiles it wrote: {}.", fmt::join(calls.written, ", "));
    for (const auto& command : calls.running) line += fmt::format("\nIt was running: {}", command);
    return line;
}

/// The calls of the child that did not run, as one line each; empty when every call ran.
std::vector<std::string> unrun_lines(ChildCalls& calls) {
    std::vector<std::string> lines;
    std::lock_guard lock(calls.mutex);
    for (const auto& name : calls.without_executor)
        lines.push_back(fmt::format("Tool '{}' did not run: no tool executor is installed.", name));
    for (const auto& name : calls.unasked->names())
        lines.push_back(fmt::format("Tool '{}' did not run: it needed an answer and nobody could be asked.", name));
    return lines;
}

/// A child that a ceiling of its parent's stopped (or kept from starting), beside the answers of
/// the children that finished.
SubAgentResult stopped_by_cap(const AgentSpawner& spawner, const SubAgentRequest& request,
                              std::string_view cap_text) {
    const std::string line = fmt::format("Stopped before it finished: {}", cap_text);
    spawner.publish_errored(request.name, line);
    SubAgentResult result;
    result.name = request.name;
    result.stopped = line;
    return result;
}

SubAgentResult core_run(const AgentSpawner& spawner, const SubAgentRequest& request,
                        const RunShape& shape, const qorva_runtime::CancelToken& outer) {
    const ChildWiring& wiring = spawner.wiring();
    // A ceiling the parent's totals have reached keeps every child from its next request: one
    // not started yet does not start.
    const std::shared_ptr<engine::SideRequestLedger>& ledger = wiring.side_requests;
    if (ledger) {
        if (auto cap_text = ledger->cap_stop_text())
            return stopped_by_cap(spawner, request, *cap_text);
    }
    const LinkedToken linked(outer,
                             ledger ? ledger->stop_token() : qorva_runtime::CancelToken::never());
    const qorva_runtime::CancelToken& cancel = linked.token;

    // 1-2. Settings and tools.
    engine::AgentSettings settings = spawner.child_settings(request);
    if (shape.options && shape.options->model) settings.model = *shape.options->model;
    const BoundedTools bounded = bound_child_tools(shape.allowed_tools, wiring.tool_bound.get());
    std::shared_ptr<qorva_tools::ToolRegistry> tools =
        bounded.granted.empty() ? std::make_shared<qorva_tools::ToolRegistry>()
                                : tool_allow_set(bounded.granted, wiring.tool_factories.get());
    std::optional<std::string> withheld_line;
    if (!bounded.withheld.empty()) withheld_line = withheld_tools_line(request.name, bounded.withheld);

    // 3-4. The sink and the engine.
    std::shared_ptr<const qorva_protocol::OutputSink> sink =
        shape.sink ? shape.sink : std::make_shared<NullSink>();
    engine::Engine child_engine(spawner.provider(), std::move(settings), std::move(tools), sink);
    engine::EngineState& child = engine::state_of(child_engine);
    if (shape.options) child.effort = shape.options->reasoning_effort;
    auto calls = std::make_shared<ChildCalls>();
    child.tool_runners = std::make_shared<WatchedRunners>(wiring.tool_runners, calls);
    if (wiring.orchestration) child.orchestration = wiring.orchestration;
    if (wiring.approval) {
        // The parent's approval posture, and its host when one is attached: a child never
        // approves for itself what the parent would have asked about. Its own answers grow a
        // layer of its own: an "always" given to the child is not the parent's.
        child.approval_policy = engine::ApprovalSettings::layer_over(wiring.approval);
        std::lock_guard lock(child.approval_policy->mutex);
        child.approval_registry = child.approval_policy->host_registry;
        child.protocol_writer = child.approval_policy->host_writer;
    }
    child.cancel_token = cancel;
    // Each of its requests is the parent's spend as it is answered.
    child.bill_to = ledger;
    // Its questions say which child asks: the user may have several waiting.
    child.sub_agent_asker = qorva_protocol::SubAgentAsker{request.name, shape.agent.value_or("")};

    if (withheld_line && shape.sink)
        shape.sink->emit(qorva_protocol::event::Info{.message = *withheld_line});

    // Announced before the child sends anything to the model.
    spawner.publish_spawned(request.name, shape.parent_call_id);
    spawner.emit(request.name, request.prompt);

    // 6-8. One turn.
    const std::string message_id = "sub-" + qorva_base::Uuid::new_v4().to_simple_string();
    auto outcome =
        engine::engine_turn_body(child_engine, request.prompt, message_id, cancel.child());
    if (!outcome && outcome.error().kind() == engine::AgentError::Kind::UserAborted &&
        cancel.is_cancelled()) {
        // The parent's turn was stopped, or its spend reached a ceiling: the child is named as
        // stopped, with what it had answered, beside the answers of the children that finished.
        const auto cap_text = ledger ? ledger->cap_stop_text() : std::nullopt;
        const std::string line = cap_text ? fmt::format("Stopped before it finished: {}", *cap_text)
                                          : std::string(stopped_sub_agent_text);
        spawner.publish_errored(request.name, line);
        SubAgentResult result;
        result.name = request.name;
        result.stopped = stopped_record(line, *calls);
        result.text = last_answer_text(child_engine.conversation());
        take_usage(result, child_engine.usage());
        // Each request it made, answered before the stop, was one of its turns.
        result.turns = child_engine.turn_costs().size();
        return result;
    }
    if (!outcome) {
        const std::string error = outcome.error().display();
        spawner.publish_errored(request.name, error);
        if (shape.sink) shape.sink->emit(qorva_protocol::engine_error(std::string(error), false));
        SubAgentResult failed = failure(request.name, "Sub-agent error: " + error);
        if (withheld_line) failed.text += "\n" + *withheld_line;
        return failed;
    }
    spawner.publish_completed(request.name, outcome->turns, outcome->usage.output_tokens);
    SubAgentResult result;
    result.stopped = stop_line(*outcome, request);
    if (shape.sink) {
        shape.sink->emit(qorva_protocol::event::Info{
            .message = result.stopped ? fmt::format("sub-agent '{}' stopped ({} turns): {}",
                                                    request.name, outcome->turns, *result.stopped)
                                      : fmt::format("sub-agent '{}' completed ({} turns)",
                                                    request.name, outcome->turns)});
    }
    result.name = request.name;
    result.text = outcome->text.empty() && result.stopped
                      ? last_answer_text(child_engine.conversation())
                      : std::move(outcome->text);
    if (withheld_line) result.text += (result.text.empty() ? "" : "\n\n") + *withheld_line;
    take_usage(result, outcome->usage);
    result.turns = outcome->turns;
    if (result.stopped) result.stopped = stopped_record(std::move(*result.stopped), *calls);
    if (wiring.unrun_calls == UnrunCalls::FailTheChild) {
        // Its answer stands on work that did not happen: the child failed, and says why.
        if (const auto unrun = unrun_lines(*calls); !unrun.empty()) {
            result.is_error = true;
            result.text += fmt::format("{}{}", result.text.empty() ? "" : "\n\n", fmt::join(unrun, "\n"));
        }
    }
    return result;
    // The child engine, its tools and its sink go here.
}

std::uint64_t count_of(const qorva_json::Value& value, std::string_view key) {
    const auto found = value.find(key);
    if (found == value.end()) return 0;
    if (found->is_number_unsigned()) return found->get<std::uint64_t>();
    if (found->is_number_integer()) {
        const auto n = found->get<std::int64_t>();
        return n < 0 ? 0 : static_cast<std::uint64_t>(n);
    }
    return 0;
}

std::string text_of(const qorva_json::Value& value, std::string_view key) {
    const auto found = value.find(key);
    return found != value.end() && found->is_string() ? found->get<std::string>() : std::string();
}

} // namespace

void ParentToolBound::limit_to(std::vector<std::string> names) {
    std::lock_guard lock(m_mutex);
    m_names = std::move(names);
}

bool ParentToolBound::allows(std::string_view name) const {
    std::lock_guard lock(m_mutex);
    return !m_names || std::ranges::find(*m_names, name) != m_names->end();
}

BoundedTools bound_child_tools(std::span<const std::string> requested, const ParentToolBound* bound) {
    BoundedTools out;
    for (auto& name : qorva_tools::sub_agent_tool_names(requested))
        (bound == nullptr || bound->allows(name) ? out.granted : out.withheld).push_back(std::move(name));
    return out;
}

std::string withheld_tools_line(std::string_view child, std::span<const std::string> withheld) {
    return fmt::format("Tools withheld from sub-agent '{}' because its parent may not use them: {}.", child,
                       fmt::join(withheld, ", "));
}

AgentSpawner::AgentSpawner(engine::AgentSettings settings, qorva_providers::SharedProvider provider,
                           const qorva_base::Clock& clock)
    : m_settings(std::move(settings)), m_provider(std::move(provider)), m_clock(&clock) {}

AgentSpawner& AgentSpawner::with_bus(agents::AgentBus bus) {
    m_bus = std::move(bus);
    return *this;
}

AgentSpawner& AgentSpawner::with_runtime(qorva_runtime::Runtime& runtime) {
    m_runtime = &runtime;
    return *this;
}

AgentSpawner& AgentSpawner::with_child_wiring(ChildWiring wiring) {
    m_wiring = std::move(wiring);
    return *this;
}

qorva_runtime::Runtime& AgentSpawner::runtime() const {
    return m_runtime ? *m_runtime : own_runtime();
}

engine::AgentSettings AgentSpawner::child_settings(const SubAgentRequest& request) const {
    engine::AgentSettings child = m_settings;
    child.max_turns = request.max_turns;
    child.max_tokens = request.max_tokens;
    if (request.system_prompt) child.system_prompt = request.system_prompt;
    // A sub-agent keeps no sessions and neither looks for nor runs workflows of its own.
    child.session.enabled = false;
    child.observability.workflow_detection_enabled = false;
    child.observability.workflow_live_mode = false;
    return child;
}

void AgentSpawner::publish_spawned(std::string_view agent,
                                   std::optional<std::string> parent_call_id) const {
    if (!m_bus) return;
    const std::int64_t millis = qorva_base::to_unix_millis(m_clock->now_system());
    const auto ts_ms = millis < 0 ? std::uint64_t{0} : static_cast<std::uint64_t>(millis);
    (void)m_bus->send(agents::Spawned{std::string(agent), std::move(parent_call_id), ts_ms});
}

void AgentSpawner::publish_errored(std::string_view agent, std::string_view error) const {
    if (!m_bus) return;
    (void)m_bus->send(agents::Errored{std::string(agent), std::string(error)});
}

void AgentSpawner::emit(std::string_view agent, std::string_view prompt) const {
    if (!m_bus) return;
    (void)m_bus->send(
        agents::FirstMessage{std::string(agent), agents::preview_truncate(prompt, preview_limit)});
}

void AgentSpawner::publish_completed(std::string_view agent, std::uint64_t turns,
                                     std::uint64_t output_tokens) const {
    if (!m_bus) return;
    (void)m_bus->send(agents::Completed{std::string(agent), turns, output_tokens});
}

SubAgentResult AgentSpawner::spawn(const SubAgentRequest& request, const SpawnOptions& options,
                                   const qorva_runtime::CancelToken& cancel) const {
    return core_run(*this, request,
                    RunShape{options.allowed_tools, options.agent, &options, std::nullopt, nullptr}, cancel);
}

SubAgentResult spawn_sub_agent(const AgentSpawner& spawner, const SubAgentRequest& request,
                               const qorva_runtime::CancelToken& cancel) {
    return core_run(spawner, request, RunShape{}, cancel);
}

SubAgentResult spawn_sub_agent_with_sink(const AgentSpawner& spawner,
                                         const SubAgentSinkRequest& request,
                                         const qorva_runtime::CancelToken& cancel) {
    // Options carry a model or effort only when an agent definition gave one; without them the
    // child keeps the spawner's.
    const SpawnOptions& options = request.options;
    const bool overrides = options.model || options.reasoning_effort;
    return core_run(spawner, request.request,
                    RunShape{options.allowed_tools, options.agent, overrides ? &options : nullptr,
                             request.parent_call_id, request.sink},
                    cancel);
}

SubAgentResult parallel_spawn_task(AgentSpawner spawner, SubAgentSinkRequest request,
                                   const qorva_runtime::CancelToken& cancel) {
    return spawn_sub_agent_with_sink(spawner, request, cancel);
}

std::vector<SubAgentResult> spawn_parallel(const AgentSpawner& spawner,
                                           std::vector<SubAgentSinkRequest> items,
                                           const qorva_runtime::CancelToken& cancel) {
    qorva_runtime::Runtime& runtime = spawner.runtime();
    std::vector<qorva_runtime::JoinHandle<SubAgentResult>> tasks;
    tasks.reserve(items.size());
    for (auto& item : items) {
        tasks.push_back(runtime.spawn_blocking(
            [clone = spawner, item = std::move(item),
             cancel](const qorva_runtime::CancelToken& task) mutable {
                const LinkedToken run(cancel, task);
                return parallel_spawn_task(std::move(clone), std::move(item), run.token);
            }));
    }
    std::vector<SubAgentResult> results;
    results.reserve(tasks.size());
    for (auto& task : tasks) {
        auto joined = task.join();
        results.push_back(joined ? std::move(*joined)
                                 : failure("unknown", "Task join error: " + joined.error().display()));
    }
    return results;
}

FleetOutcome fleet_worker_run(const FleetWorker& worker, std::string_view id,
                              const qorva_runtime::CancelToken& cancel) {
    SubAgentSinkRequest request{worker.request, "fleet:" + std::string(id), nullptr};
    const SubAgentResult result = spawn_sub_agent_with_sink(worker.spawner, request, cancel);
    // A child a limit stopped did not do its task: it counts with the failures.
    return FleetOutcome{std::string(id), sub_agent_usage_json(result), !result.is_error && !result.stopped};
}

qorva_swarm::ShardOutcome reduce_fleet_outcomes(std::uint64_t shard,
                                                std::vector<FleetOutcome> outcomes) {
    qorva_swarm::ShardOutcome outcome;
    outcome.payload = qorva_json::Value::array();
    outcome.shard = shard;
    outcome.total = outcomes.size();
    for (auto& entry : outcomes) {
        (entry.success ? outcome.succeeded : outcome.failed) += 1;
        outcome.payload.push_back(std::move(entry.payload));
    }
    return outcome;
}

qorva_swarm::ShardReducerProvider fleet_reducer_factory() {
    return [](std::string_view) -> qorva_swarm::ShardReducer { return reduce_fleet_outcomes; };
}

namespace {

/// What the children of one fleet dispatch answered, kept apart from the fleet's own outcome:
/// a shard that ends early (its limit, a stop) loses none of it. Written by the children's
/// tasks until the dispatch has returned.
struct FleetAnswers {
    explicit FleetAnswers(std::size_t count) : started(count, false), answers(count) {}

    void start(std::size_t index) {
        std::lock_guard lock(mutex);
        started[index] = true;
    }
    void answer(std::size_t index, SubAgentResult result) {
        std::lock_guard lock(mutex);
        if (closed) return;
        answers[index] = std::move(result);
        finished.push_back(index);
    }

    std::mutex mutex;
    bool closed = false;
    std::vector<bool> started;
    std::vector<std::optional<SubAgentResult>> answers;
    /// Request indexes in the order their children finished.
    std::vector<std::size_t> finished;
};

/// A child of a fleet dispatch that its shard's limit stopped.
std::string past_the_limit(std::chrono::nanoseconds limit) {
    return "Not finished within the fleet's limit of " + qorva_swarm::limit_text(limit) + ".";
}

/// The result of a child that gave none before the dispatch ended: stopped with the turn, past
/// its shard's limit once it had started, or never run.
SubAgentResult unanswered(const SubAgentRequest& request, bool started, bool turn_stopped,
                          std::chrono::nanoseconds limit) {
    if (!started && !turn_stopped) return failure(request.name, "Task join error: the task never ran");
    SubAgentResult result;
    result.name = request.name;
    result.stopped = turn_stopped ? std::string(stopped_sub_agent_text) : past_the_limit(limit);
    return result;
}

} // namespace

std::vector<SubAgentResult> dispatch_fleet(const AgentSpawner& spawner, std::string run_id,
                                           std::vector<SubAgentRequest> requests,
                                           const qorva_runtime::CancelToken& cancel,
                                           std::chrono::nanoseconds shard_timeout) {
    qorva_swarm::FleetSettings settings;
    settings.name = std::move(run_id);
    settings.timeout = shard_timeout;
    settings.shared = qorva_memory::WorkingMemory::create();
    settings.shard_size = fleet_shard_size;

    auto answers = std::make_shared<FleetAnswers>(requests.size());
    std::vector<qorva_swarm::FleetJob> jobs;
    jobs.reserve(requests.size());
    for (std::size_t index = 0; index < requests.size(); ++index) {
        jobs.emplace_back([worker = FleetWorker{spawner, requests[index]}, answers, index, cancel,
                           shard_timeout](const qorva_swarm::JobContext& context,
                                          const qorva_runtime::CancelToken& stop) {
            answers->start(index);
            FleetOutcome outcome;
            try {
                outcome = fleet_worker_run(worker, context.agent_id, stop);
            } catch (const std::exception& error) {
                const auto failed = failure(worker.request.name, std::string("Task join error: task panicked: ") + error.what());
                outcome = FleetOutcome{context.agent_id, sub_agent_usage_json(failed), false};
            }
            SubAgentResult result = sub_agent_result_from_json(outcome.payload);
            // Stopped while the parent's turn goes on: its shard's limit passed.
            if (result.stopped && stop.is_cancelled() && !cancel.is_cancelled())
                result.stopped = past_the_limit(shard_timeout);
            answers->answer(index, std::move(result));
            return outcome;
        });
    }
    auto ran = qorva_swarm::run_fleet(spawner.runtime(), settings, std::move(jobs), fleet_reducer_factory(),
                                      [](const std::vector<qorva_swarm::ShardOutcome>&) { return true; }, cancel);
    // A fleet refused whole started nothing: there is no child to name.
    if (!ran && ran.error().kind() == qorva_swarm::FleetError::Kind::Topology)
        return {failure("fleet", "Fleet dispatch failed: " + ran.error().display())};

    std::lock_guard lock(answers->mutex);
    answers->closed = true;
    // Shard by shard; within a shard the finished in the order they finished, then the rest in
    // request order.
    const std::size_t shard_size = std::max<std::size_t>(1, static_cast<std::size_t>(fleet_shard_size));
    const bool turn_stopped = cancel.is_cancelled();
    std::vector<SubAgentResult> results;
    results.reserve(requests.size());
    for (std::size_t first = 0; first < requests.size(); first += shard_size) {
        const std::size_t end = std::min(requests.size(), first + shard_size);
        for (const std::size_t index : answers->finished)
            if (index >= first && index < end) results.push_back(std::move(*answers->answers[index]));
        for (std::size_t index = first; index < end; ++index)
            if (!answers->answers[index])
                results.push_back(unanswered(requests[index], answers->started[index], turn_stopped, shard_timeout));
    }
    return results;
}

std::shared_ptr<const qorva_tools::ToolFactories> default_child_tool_factories() {
    static const std::shared_ptr<const qorva_tools::ToolFactories> factories = [] {
        auto built = std::make_shared<qorva_tools::ToolFactories>();
        qorva_tools::set_file_tool_factories(*built, std::make_shared<const qorva_tools::PathGuard>());
        built->set(qorva_tools::ToolKind::Bash, [](const qorva_tools::ToolBuildContext&) {
            return std::make_unique<qorva_tools::BashTool>();
        });
        return std::shared_ptr<const qorva_tools::ToolFactories>(std::move(built));
    }();
    return factories;
}

std::unique_ptr<qorva_tools::ToolRegistry> tool_allow_set(std::span<const std::string> names,
                                                          const qorva_tools::ToolFactories* factories) {
    const auto fallback = default_child_tool_factories();
    return qorva_tools::build_sub_agent_registry(factories ? *factories : *fallback, names);
}

qorva_json::Value sub_agent_usage_json(const SubAgentResult& result) {
    qorva_json::Value value{{"name", result.name},
                             {"text", result.text},
                             {"input_tokens", result.input_tokens},
                             {"output_tokens", result.output_tokens},
                             {"cache_creation_tokens", result.cache_creation_tokens},
                             {"cache_read_tokens", result.cache_read_tokens},
                             {"turns", result.turns},
                             {"is_error", result.is_error}};
    if (result.stopped) value["stopped"] = *result.stopped;
    return value;
}

SubAgentResult sub_agent_result_from_json(const qorva_json::Value& value) {
    SubAgentResult result;
    result.is_error = true;
    if (!value.is_object()) return result;
    result.name = text_of(value, "name");
    result.text = text_of(value, "text");
    result.input_tokens = count_of(value, "input_tokens");
    result.output_tokens = count_of(value, "output_tokens");
    result.cache_creation_tokens = count_of(value, "cache_creation_tokens");
    result.cache_read_tokens = count_of(value, "cache_read_tokens");
    result.turns = count_of(value, "turns");
    const auto flag = value.find("is_error");
    if (flag != value.end() && flag->is_boolean()) result.is_error = flag->get<bool>();
    if (const auto stopped = value.find("stopped"); stopped != value.end() && stopped->is_string())
        result.stopped = stopped->get<std::string>();
    return result;
}

} // namespace qorva_agent::spawner
