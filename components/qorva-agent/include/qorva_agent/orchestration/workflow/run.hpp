#pragma once
// The records every part of a Weftline run shares: what a caller hands to a run (the spawner,
// the run's dispatch semaphore and its cancellation), the stage lines, the result, the run
// error with its partial output, and the per-run dispatch budget.
//
//     qorva_runtime::FairSemaphore permits(20);                      // one per run
//     DispatchContext context{spawner, permits, cancel};
//     auto output = run_weftline(plan, nlohmann::json::object(), context);   // runner.hpp
//
// The spawner is the narrow face of the sub-agent spawner that a run needs: one child, a
// parallel group, a fleet dispatch. Each call blocks until its children have ended and never
// fails otherwise than through failed results.

#include <qorva_agent/agents/spawner.hpp>

#include <qorva_json/value.hpp>
#include <qorva_runtime/cancel.hpp>
#include <qorva_runtime/semaphore.hpp>
#include <qorva_types/usage.hpp>

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qorva_agent::orchestration::workflow {

using spawner::SubAgentRequest;

/// One child's answer.
struct SubAgentResult {
    std::string name; ///< the `name` of the request it answers
    std::string text; ///< the final answer, or a failure text
    qorva_types::TokenUsage usage;
    std::uint64_t turns = 0;
    bool failed = false;
    /// Why a limit stopped the child before it finished (its stop line); `text` is then what it
    /// had answered.
    std::optional<std::string> stopped{};
    friend bool operator==(const SubAgentResult&, const SubAgentResult&) = default;
};

/// The sub-agent dispatch a run goes through.
class WorkflowSpawner {
public:
    virtual ~WorkflowSpawner() = default;
    /// One child; a failed run gives `failed` with "Sub-agent error: {}".
    [[nodiscard]] virtual SubAgentResult spawn_sub_agent(SubAgentRequest request,
                                                         const qorva_runtime::CancelToken& cancel) = 0;
    /// All at once; one result per request, in request order.
    [[nodiscard]] virtual std::vector<SubAgentResult> spawn_parallel(std::vector<SubAgentRequest> requests,
                                                                     const qorva_runtime::CancelToken& cancel) = 0;
    /// Through the fleet (at most 100 requests): results in any order, possibly fewer, or a single
    /// failed result named "fleet" when the dispatch failed as a whole.
    [[nodiscard]] virtual std::vector<SubAgentResult> dispatch_fleet(std::string group,
                                                                     std::vector<SubAgentRequest> requests,
                                                                     const qorva_runtime::CancelToken& cancel) = 0;
    /// Announces a failed run on the agent bus when the spawner has one; by default nothing.
    virtual void emit_errored(std::string_view agent, std::string_view error) {
        (void)agent;
        (void)error;
    }
};

/// What a caller lends a run for its whole duration.
struct DispatchContext {
    WorkflowSpawner& spawner;
    qorva_runtime::FairSemaphore& semaphore; ///< 20 permits, fresh per run; only pipelines take them
    qorva_runtime::CancelToken cancel = qorva_runtime::CancelToken::never();
};

inline constexpr std::size_t dispatch_permits = 20;
inline constexpr std::uint64_t dispatch_limit = 1000;
inline constexpr std::uint64_t over_item_limit = 500;
inline constexpr std::uint64_t sub_agent_max_turns = 8;
inline constexpr std::uint32_t sub_agent_max_tokens = 4096;

struct StageResult {
    std::string name;
    std::string text;
    std::uint64_t turns = 0;
    bool is_error = false;
    /// The stop line of a stage whose child a limit stopped; its text is then partial.
    std::optional<std::string> stopped{};
    friend bool operator==(const StageResult&, const StageResult&) = default;
};

struct RunOutput {
    std::vector<StageResult> stages;
    qorva_json::Value state = qorva_json::Value::object();
    friend bool operator==(const RunOutput&, const RunOutput&) = default;
};

class WorkflowRunError {
public:
    enum class Kind : std::uint8_t {
        EntryNodeMissing,       ///< id
        EdgeNodeMissing,        ///< id
        CycleOrUnreachable,     ///< ids
        MissingPrompt,          ///< id (never raised by the runner)
        StageFailed,            ///< stage, error, partial
        SchemaValidationFailed, ///< stage, error, partial, attempts
        NodeNotInGraph,         ///< id
        BudgetExceeded,         ///< partial, limit, n
        Cancelled,              ///< the caller's token was cancelled; partial
    };

    [[nodiscard]] static WorkflowRunError entry_node_missing(std::string id);
    [[nodiscard]] static WorkflowRunError edge_node_missing(std::string id);
    [[nodiscard]] static WorkflowRunError cycle_or_unreachable(std::vector<std::string> ids);
    [[nodiscard]] static WorkflowRunError missing_prompt(std::string id);
    [[nodiscard]] static WorkflowRunError stage_failed(std::string stage, std::string error);
    [[nodiscard]] static WorkflowRunError schema_validation_failed(std::string stage, std::string error,
                                                                   std::uint64_t attempts);
    [[nodiscard]] static WorkflowRunError node_not_in_graph(std::string id);
    [[nodiscard]] static WorkflowRunError budget_exceeded(std::uint64_t n, std::uint64_t limit);
    [[nodiscard]] static WorkflowRunError cancelled();

    [[nodiscard]] Kind kind() const { return m_kind; }
    [[nodiscard]] const std::string& stage() const { return m_id; }
    [[nodiscard]] const std::vector<std::string>& ids() const { return m_ids; }
    [[nodiscard]] std::uint64_t limit() const { return m_limit; }
    [[nodiscard]] std::uint64_t n() const { return m_n; }
    [[nodiscard]] std::uint64_t attempts() const { return m_n; }
    /// The stage lines and state when the run ended (StageFailed, SchemaValidationFailed,
    /// BudgetExceeded, Cancelled); empty for the others.
    [[nodiscard]] const RunOutput& partial() const { return m_partial; }
    void set_partial(RunOutput partial) { m_partial = std::move(partial); }
    /// "stage `s` failed: …", "workflow dispatch budget exceeded: would dispatch sub-agent #1001
    /// (limit 1000)", … as each kind words it.
    [[nodiscard]] std::string display() const;

    friend bool operator==(const WorkflowRunError&, const WorkflowRunError&) = default;

private:
    explicit WorkflowRunError(Kind kind) : m_kind(kind) {}
    Kind m_kind;
    std::string m_id;
    std::string m_error;
    std::vector<std::string> m_ids;
    std::uint64_t m_limit = 0;
    std::uint64_t m_n = 0;
    RunOutput m_partial;
};

/// The run's count of sub-agent dispatches, retries and pipeline items included.
class DispatchCounter {
public:
    explicit DispatchCounter(std::uint64_t start = 0) : m_count(start) {}
    /// Adds `k` in one step and gives the new total; the caller refuses when it passes the limit
    /// (the count is not given back).
    std::uint64_t reserve(std::uint64_t k) { return m_count.fetch_add(k, std::memory_order_seq_cst) + k; }
    [[nodiscard]] std::uint64_t value() const { return m_count.load(); }

private:
    std::atomic<std::uint64_t> m_count;
};

} // namespace qorva_agent::orchestration::workflow
