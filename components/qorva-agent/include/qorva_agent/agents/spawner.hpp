#pragma once
// The sub-agent spawner: runs child agents for a parent. A child is a complete engine of its
// own (own conversation, own small tool registry, settings derived from the parent's, the
// parent's provider); it runs exactly one user turn with its task's prompt, reports its progress
// on the agent bus, optionally relays its output to a sink, and ends as one `SubAgentResult`.
//
//     qorva_agent::spawner::AgentSpawner spawner(settings, provider);
//     spawner.with_bus(bus).with_runtime(runtime);
//     auto one = spawn_sub_agent(spawner, {.name = "scan", .prompt = "…", .max_turns = 20,
//                                          .max_tokens = 4096});
//     auto many = spawn_parallel(spawner, {{request_a, "call-1", sink}, {request_b}}, cancel);
//     auto fleet = dispatch_fleet(spawner, "run-7", requests, cancel);
//
// Entry points: `spawn_sub_agent` (one child, nothing relayed), `spawn_sub_agent_with_sink` (one
// child whose output goes to a sink and whose Spawned event names a parent call), `spawn_parallel`
// (many at once, each on its own blocking-pool task, results in item order), `dispatch_fleet`
// (many as a fleet of shards), and the `Spawner` interface (one child with a tool allow-list,
// model and reasoning effort). None fails: every failure is a result with `is_error` whose text
// begins "Sub-agent error: ", "Task join error: " or "Fleet dispatch failed: ".
//
// A child's registry holds at most Read, Write, Edit, Bash, Grep and Glob, so children never
// spawn children. A child that is granted a mutating tool asks for it the way its parent asks:
// with the parent's wiring attached it shares the parent's approval state and channel (the
// host's approval registry, or the serialised terminal question), and a call nobody can be asked
// about is denied.
//
// Cancellation: `cancel` stops a child at its next turn; children of the parallel and fleet runs
// each work under a child token of it.
//
// Spend: with a ledger in the wiring, each request a child makes is charged to it as its answer
// arrives (the parent's session ceiling included); once a ceiling is reached every child of the
// turn is stopped, one not started yet does not start, and each names the ceiling. A stopped
// child's result counts its answered requests as its turns and names the files its calls wrote
// and the command it was running.

#include <qorva_agent/agents/bus.hpp>
#include <qorva_agent/engine/engine.hpp>
#include <qorva_agent/engine/settings.hpp>
#include <qorva_base/clock.hpp>
#include <qorva_json/value.hpp>
#include <qorva_protocol/output_sink.hpp>
#include <qorva_providers/provider.hpp>
#include <qorva_runtime/cancel.hpp>
#include <qorva_swarm/fleet.hpp>
#include <qorva_tools/delegate/spawner.hpp>
#include <qorva_tools/framework/registry.hpp>
#include <qorva_tools/framework/tool_sets.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qorva_runtime {
class Runtime;
} // namespace qorva_runtime

namespace qorva_agent::spawner {

using qorva_tools::delegate::SpawnOptions;
using qorva_tools::delegate::SubAgentRequest;
using qorva_tools::delegate::SubAgentResult;

/// An output sink that ignores every call; `wants_tool_chunks` answers false.
class NullSink final : public qorva_protocol::OutputSink {
public:
    void emit(const qorva_protocol::ProtocolEvent&) const override {}
};

/// The tools a parent session may use, which bound every child's: a child never gets a tool its
/// parent lacks, whatever agent or toolset the model names for it. Shared between the spawner's
/// clones and filled once the parent's registry is final; until then (or when never filled, as
/// for a command-line workflow with no parent session) nothing is withheld.
class ParentToolBound {
public:
    /// The parent may use exactly `names` from now on.
    void limit_to(std::vector<std::string> names);
    /// True when no bound is set or `name` is in it.
    [[nodiscard]] bool allows(std::string_view name) const;

private:
    mutable std::mutex m_mutex;
    std::optional<std::vector<std::string>> m_names;
};

/// What a child asked for, split by its parent's bound.
struct BoundedTools {
    /// The tools the child gets (never empty when the request named none: the read-only three).
    std::vector<std::string> granted;
    /// The child tools it asked for (or would get by default) that its parent may not use.
    std::vector<std::string> withheld;
};

/// Splits a child's requested tools (empty: Read, Grep, Glob) by the bound (null: none). Only the
/// names a child registry can hold count; others are ignored as `tool_allow_set` ignores them.
[[nodiscard]] BoundedTools bound_child_tools(std::span<const std::string> requested,
                                             const ParentToolBound* bound);

/// The line a child's answer carries when tools were withheld from it.
[[nodiscard]] std::string withheld_tools_line(std::string_view child, std::span<const std::string> withheld);

/// How a child's answer is taken when one of its calls did not run because no executor was
/// installed or nobody could be asked about it: as an answer (the model heard why), or as a
/// failure of the child, so that a workflow stage never reports work that did not happen.
enum class UnrunCalls : std::uint8_t { Answer, FailTheChild };

/// What children borrow from the parent engine so that their tool calls run the way the
/// parent's do. Every member may be empty; `with_runtime` fills the executor and orchestration
/// when they are.
struct ChildWiring {
    /// Runs a child's tool phases (approval, hooks, fan-out, limits).
    std::shared_ptr<engine::ToolPhaseRunnerFactory> tool_runners;
    std::shared_ptr<engine::Orchestration> orchestration;
    /// The parent's approval state: mode, terminal allow-list, the host's registry and writer
    /// once a host attaches. Absent: each child gets its own from its settings.
    std::shared_ptr<engine::ApprovalSettings> approval;
    /// Builds the child's tools; absent: the file tools with the fixed path rules, and Bash.
    std::shared_ptr<const qorva_tools::ToolFactories> tool_factories;
    /// Where each child's turn leaves what it billed, for the parent's turn to count; absent:
    /// nowhere.
    std::shared_ptr<engine::SideRequestLedger> side_requests{};
    /// What the parent may use; absent: no bound.
    std::shared_ptr<ParentToolBound> tool_bound{};
    UnrunCalls unrun_calls = UnrunCalls::Answer;
};

class AgentSpawner : public qorva_tools::delegate::Spawner {
public:
    /// `clock` stamps the Spawned events and must outlive the spawner.
    explicit AgentSpawner(engine::AgentSettings settings,
                          qorva_providers::SharedProvider provider = nullptr,
                          const qorva_base::Clock& clock = qorva_base::system_clock());

    /// Attaches the bus the events go to (replacing an earlier one).
    AgentSpawner& with_bus(agents::AgentBus bus);
    /// Where the parallel and fleet children run; must outlive the spawner and its clones.
    /// Without one they run on a runtime of the spawner's own, made at first use.
    AgentSpawner& with_runtime(qorva_runtime::Runtime& runtime);
    AgentSpawner& with_child_wiring(ChildWiring wiring);

    [[nodiscard]] const engine::AgentSettings& settings() const { return m_settings; }
    [[nodiscard]] const qorva_providers::SharedProvider& provider() const { return m_provider; }
    [[nodiscard]] const std::optional<agents::AgentBus>& bus() const { return m_bus; }
    [[nodiscard]] const ChildWiring& wiring() const { return m_wiring; }
    /// The runtime given, else the spawner's own (made now when needed).
    [[nodiscard]] qorva_runtime::Runtime& runtime() const;

    /// A copy of the settings with the request's max_turns (always present) and max_tokens, its
    /// system prompt when it has one, and the session store, workflow detection and live
    /// workflows switched off. The spawner's own settings do not change.
    [[nodiscard]] engine::AgentSettings child_settings(const SubAgentRequest& request) const;

    /// With a bus: Spawned {agent, parent_call_id, now in ms (0 before the epoch)}.
    void publish_spawned(std::string_view agent, std::optional<std::string> parent_call_id) const;
    /// With a bus: Errored {agent, error}.
    void publish_errored(std::string_view agent, std::string_view error) const;
    /// With a bus: FirstMessage {agent, the prompt cut by `preview_truncate` to 200}.
    void emit(std::string_view agent, std::string_view prompt) const;
    /// With a bus: Completed {agent, turns, output_tokens}.
    void publish_completed(std::string_view agent, std::uint64_t turns,
                           std::uint64_t output_tokens) const;

    /// The `Spawner` operation: one child with the options' tools, model and reasoning effort,
    /// no sink, no parent call id, run on the calling thread.
    [[nodiscard]] SubAgentResult spawn(const SubAgentRequest& request, const SpawnOptions& options,
                                       const qorva_runtime::CancelToken& cancel) const override;

private:
    engine::AgentSettings m_settings;
    qorva_providers::SharedProvider m_provider;
    std::optional<agents::AgentBus> m_bus;
    qorva_runtime::Runtime* m_runtime = nullptr;
    ChildWiring m_wiring;
    const qorva_base::Clock* m_clock;
};

using SharedAgentSpawner = std::shared_ptr<const AgentSpawner>;

/// The request of a run that reports to a sink.
struct SubAgentSinkRequest {
    SubAgentRequest request;
    /// Carried into the Spawned event.
    std::optional<std::string> parent_call_id{};
    /// Receives everything the child streams, then its completion or error notice; absent:
    /// nothing is relayed.
    std::shared_ptr<const qorva_protocol::OutputSink> sink{};
    /// The child's tools (empty: Read, Grep, Glob) and model, from the agent the task names.
    SpawnOptions options{};
};

/// One child with a `NullSink`, no parent call id and the read-only tools (Read, Grep, Glob),
/// on the calling thread.
[[nodiscard]] SubAgentResult
spawn_sub_agent(const AgentSpawner& spawner, const SubAgentRequest& request,
                const qorva_runtime::CancelToken& cancel = qorva_runtime::CancelToken::never());

/// As `spawn_sub_agent`, with the request's tools and model, its sink (else a `NullSink`), its parent call id in
/// Spawned, and after the run the sink's info notice "sub-agent '{name}' completed ({turns}
/// turns)" or its engine error with the error text (not retryable).
[[nodiscard]] SubAgentResult spawn_sub_agent_with_sink(
    const AgentSpawner& spawner, const SubAgentSinkRequest& request,
    const qorva_runtime::CancelToken& cancel = qorva_runtime::CancelToken::never());

/// The body of one task of a parallel run: `spawn_sub_agent_with_sink` with the task's own
/// spawner clone, which is released when it returns.
[[nodiscard]] SubAgentResult parallel_spawn_task(
    AgentSpawner spawner, SubAgentSinkRequest request,
    const qorva_runtime::CancelToken& cancel = qorva_runtime::CancelToken::never());

/// Every item as its own blocking-pool task (all started before any is awaited; no limit here:
/// callers cap the count), the results in item order. A task that cannot be joined gives
/// {"unknown", "Task join error: {join error}", zeros, is_error}.
[[nodiscard]] std::vector<SubAgentResult>
spawn_parallel(const AgentSpawner& spawner, std::vector<SubAgentSinkRequest> items,
               const qorva_runtime::CancelToken& cancel = qorva_runtime::CancelToken::never());

/// A fleet worker: a spawner clone and the request it runs.
struct FleetWorker {
    AgentSpawner spawner;
    SubAgentRequest request;
};

/// One fleet worker's answer: {id, `sub_agent_usage_json` of the result, neither is_error nor
/// stopped}.
using FleetOutcome = qorva_swarm::JobOutput;

/// Runs the worker's request with the parent call id "fleet:{id}" and no sink.
[[nodiscard]] FleetOutcome
fleet_worker_run(const FleetWorker& worker, std::string_view id,
                 const qorva_runtime::CancelToken& cancel = qorva_runtime::CancelToken::never());

/// The fleet's shard reducer: payload = the outputs' payloads as a JSON array in the order
/// received, with the shard index and the total, succeeded and failed counts.
[[nodiscard]] qorva_swarm::ShardOutcome reduce_fleet_outcomes(std::uint64_t shard,
                                                              std::vector<FleetOutcome> outcomes);
/// The reducer provider a fleet dispatch hands the fleet: every shard gets
/// `reduce_fleet_outcomes`.
[[nodiscard]] qorva_swarm::ShardReducerProvider fleet_reducer_factory();

/// The limit of each fleet shard and its size.
inline constexpr std::chrono::seconds fleet_shard_timeout{300};
inline constexpr std::uint64_t fleet_shard_size = 10;

/// The requests as a fleet run named `run_id` (shards of 10, each with its own limit of
/// `shard_timeout`, a fresh working memory shared by the jobs). One result per request, named
/// after it, shard by shard: within a shard those that finished in the order they finished
/// (answered, failed with "Sub-agent error: …" or "Task join error: …", or stopped by a limit),
/// then the others in request order: stopped with the turn ("Stopped before it finished: the
/// turn was stopped."), "Not finished within the fleet's limit of {limit}." past their shard's
/// limit, or "Task join error: the task never ran". A shard past its limit ends no other. More
/// than 100 requests: one result {"fleet", "Fleet dispatch failed: {error}", zeros, is_error}.
[[nodiscard]] std::vector<SubAgentResult>
dispatch_fleet(const AgentSpawner& spawner, std::string run_id,
               std::vector<SubAgentRequest> requests,
               const qorva_runtime::CancelToken& cancel = qorva_runtime::CancelToken::never(),
               std::chrono::nanoseconds shard_timeout = fleet_shard_timeout);

/// A child's registry: Read when the list is empty or names it, Write, Edit and Bash when named,
/// Grep and Glob when the list is empty or names them, in this order, each built fresh (exact
/// names; others are ignored). `factories` null: the spawner's default tool factories.
[[nodiscard]] std::unique_ptr<qorva_tools::ToolRegistry>
tool_allow_set(std::span<const std::string> names,
               const qorva_tools::ToolFactories* factories = nullptr);

/// The default factories of a child's tools: the file tools under the fixed path rules, Bash.
[[nodiscard]] std::shared_ptr<const qorva_tools::ToolFactories> default_child_tool_factories();

/// {"name", "text", "input_tokens", "output_tokens", "cache_creation_tokens",
/// "cache_read_tokens", "turns", "is_error"}, and "stopped" with the stop line of a child a limit
/// stopped.
[[nodiscard]] qorva_json::Value sub_agent_usage_json(const SubAgentResult& result);
/// Reads that form back: strings only when strings (else empty), counts only when non-negative
/// integers (else 0), is_error only when a boolean (else true); a value that is no object gives
/// empty strings, zeros and is_error.
[[nodiscard]] SubAgentResult sub_agent_result_from_json(const qorva_json::Value& value);

} // namespace qorva_agent::spawner
