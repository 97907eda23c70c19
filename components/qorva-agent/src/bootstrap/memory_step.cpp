#include <qorva_agent/bootstrap/memory_step.hpp>

#include <qorva_base/log.hpp>
#include <qorva_agent/bootstrap/bootstrap.hpp>
#include <qorva_memory/decay/decay.hpp>
#include <qorva_memory/fact_extractor/fact_extractor.hpp>
#include <qorva_memory/partition/core.hpp>
#include <qorva_memory/notice.hpp>
#include <qorva_memory/router/router.hpp>

#include <fmt/format.h>

#include <qorva_runtime/service.hpp>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <utility>

namespace qorva_agent::bootstrap {

namespace {

/// The session's decay schedule: the wait between passes is a job on the service thread (a
/// session that does nothing holds no thread for it); each pass, a database job that ends,
/// runs on the blocking pool, one at a time. The first pass comes one period after the start.
std::optional<qorva_runtime::JoinHandle<void>> spawn_session_decay(const qorva_memory::TracedMemory& memory,
                                                                   std::chrono::seconds period,
                                                                   qorva_runtime::Runtime& runtime) {
    auto router = qorva_memory::partition_router_of(memory);
    if (!router) return std::nullopt;
    if (period <= std::chrono::seconds::zero()) {
        QLOG_WARN("qorva_memory::decay", "memory.decay_interval_secs is 0; decay scheduler not started");
        return std::nullopt;
    }
    const auto longest = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::nanoseconds::max());
    if (period > longest) period = longest;
    auto running = std::make_shared<std::atomic<bool>>(false);
    return runtime.spawn_service(
        [router = std::move(router), running, &runtime]() mutable {
            if (running->exchange(true)) return qorva_runtime::ServiceStep::Again; // still at work
            (void)runtime.spawn_blocking([router, running] {
                if (auto pass = qorva_memory::decay_pass(*router); !pass) {
                    QLOG_WARN("qorva_memory::decay", "decay scheduler tick failed; continuing",
                              {{"error", pass.error().display()}});
                }
                running->store(false);
            });
            return qorva_runtime::ServiceStep::Again;
        },
        {.period = period, .first = qorva_runtime::FirstStep::AfterPeriod, .wake = nullptr});
}

} // namespace


std::vector<qorva_agent::engine::ExtractedFact>
MemorySessionLearning::extract_facts(std::string_view text) const {
    std::vector<qorva_agent::engine::ExtractedFact> facts;
    for (auto& triple : qorva_memory::extract_unique_facts(qorva_memory::fact_patterns(), text)) {
        facts.push_back({std::move(triple.subject), std::move(triple.predicate),
                         std::move(triple.object), triple.confidence});
    }
    return facts;
}

std::vector<qorva_agent::engine::UserModelPair> MemorySessionLearning::infer_core_user_model(
    const qorva_memory::Memory&, std::span<const qorva_agent::engine::Trajectory> trajectories) const {
    std::vector<qorva_memory::TurnTools> turns;
    for (const auto& trajectory : trajectories) {
        auto& tools = turns.emplace_back();
        for (const auto& call : trajectory.tool_calls) tools.push_back(call.name);
    }
    return qorva_memory::infer_core_user_model(turns);
}

namespace {

/// A read-only session writes nothing into the workspace, the project's memory included.
qorva_memory::db::ProjectAccess project_access(const qorva_config::LoadedConfig& config) {
    return config.read_only ? qorva_memory::db::ProjectAccess::ReadOnly : qorva_memory::db::ProjectAccess::ReadWrite;
}

qorva_memory::MemoryResult<qorva_memory::TracedMemory> open_store(const std::filesystem::path& working_dir,
                                                                  qorva_memory::db::ProjectAccess access) {
    return qorva_memory::open_partitioned_memory(working_dir, "boot", qorva_base::process_environment(), access);
}

} // namespace

MemoryOpening start_memory_opening(const qorva_config::LoadedConfig& config,
                                   const std::filesystem::path& working_dir, qorva_runtime::Runtime& runtime) {
    if (!config.memory.enabled) return {};
    // The store's databases are opened and checked here: on a worker, they overlap the built-in tool,
    // plugin tool and MCP steps instead of following them.
    auto claimed = std::make_shared<std::atomic<bool>>(false);
    auto store = runtime.spawn_blocking(
        [working_dir, claimed, access = project_access(config)]()
            -> std::optional<qorva_memory::MemoryResult<qorva_memory::TracedMemory>> {
            if (claimed->exchange(true)) return std::nullopt; // the memory step opened it
            return open_store(working_dir, access);
        });
    return MemoryOpening{.store = std::move(store), .claimed = std::move(claimed)};
}

namespace {

qorva_memory::MemoryResult<qorva_memory::TracedMemory> opened_store(const std::filesystem::path& working_dir,
                                                                    MemoryOpening& opening,
                                                                    qorva_memory::db::ProjectAccess access) {
    // A job that has not begun by now waits for its thread, and a thread started while the
    // program loads a library (libcurl, on a worker of its own) waits for the whole load: the
    // store opens here instead, in less time than that.
    if (opening.store && opening.claimed->exchange(true)) {
        auto joined = opening.store->join();
        if (joined && *joined) return std::move(**joined);
        // The job never ran (a runtime shutting down) or threw: open here instead.
    }
    return open_store(working_dir, access);
}

} // namespace

MemoryStep open_memory_step(const qorva_config::LoadedConfig& config,
                            const std::filesystem::path& working_dir,
                            std::shared_ptr<const qorva_observability::TraceSink> trace_sink,
                            qorva_runtime::Runtime& runtime,
                            std::shared_ptr<qorva_memory::MemoryOpObserver> observer, MemoryOpening opening) {
    MemoryStep step;
    // The memory switch alone decides: a user who turned memory off gets none, whatever the
    // skills lifecycle says (the lifecycle then runs without a store).
    const bool memory_on = config.memory.enabled;
    const bool lifecycle_on = config.observability.skills_lifecycle;
    step.wired = memory_on;
    step.memory = std::make_shared<qorva_memory::NullMemory>();
    if (!step.wired) return step;

    auto opened = opened_store(working_dir, opening, project_access(config));
    if (!opened) {
        QLOG_WARN(kBootstrapLogTarget,
                  "Memory::open failed under skills_lifecycle / memory.enabled; falling back to "
                  "NullMemory (no decay scheduler)",
                  {{"error", opened.error().display()}});
        qorva_memory::tell_user_once(
            fmt::format("memory is off for this run: {} (the memory tools are not offered)",
                        opened.error().display()));
        return step;
    }
    step.opened = true;
    if (lifecycle_on) {
        QLOG_INFO(kBootstrapLogTarget,
                  "W7 Pre-0: skills_lifecycle ON — real Memory wired (session-scope id='boot'; "
                  "rebind on init_session)");
    }
    qorva_memory::TracedMemory memory = std::move(*opened);
    if (trace_sink) {
        memory = qorva_memory::TracedMemory::with_observer(
            std::move(memory),
            std::make_shared<qorva_observability::MemoryObserver>(std::move(trace_sink)));
    }
    // The run's own observer (a host that watches memory) takes the place of the trace one.
    if (observer) memory = qorva_memory::TracedMemory::with_observer(std::move(memory), std::move(observer));
    if (memory_on) {
        const auto interval = config.memory.decay_interval_secs;
        const auto capped = std::min<std::uint64_t>(
            interval, static_cast<std::uint64_t>(std::chrono::seconds::max().count()));
        step.decay_task = spawn_session_decay(
            memory, std::chrono::seconds(static_cast<std::chrono::seconds::rep>(capped)), runtime);
        if (step.decay_task) {
            QLOG_INFO(kBootstrapLogTarget, "M3.2: memory.enabled ON — decay scheduler spawned",
                      {{"interval_secs", interval}});
        }
    }
    const auto router = qorva_memory::partition_router_of(memory);
    // The graph's tables are made in the session database when it opens (the boot one at its
    // first use, a session's own at its rebind), not here: most runs never open the boot one.
    if (router) step.tier_dbs = router->databases();
    step.memory = std::make_shared<const qorva_memory::TracedMemory>(std::move(memory));
    return step;
}

} // namespace qorva_agent::bootstrap
