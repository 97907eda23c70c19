/*
 * Splits a list of jobs into shards, runs each shard as its own mesh on a blocking task and
 * gathers the outcomes. The tasks report through one channel, each with its shard number, and the
 * caller's thread reads until each shard has reported or the channel closes. One failed shard
 * makes the whole call fail, but only after the others have ended. The error type's factories set
 * the kind together with the fields that its display text reads for that kind.
 */
#include <qorva_swarm/fleet.hpp>

#include <qorva_runtime/channel.hpp>
#include <qorva_runtime/pool.hpp>

#include <algorithm>
#include <optional>
#include <utility>

namespace qorva_swarm {

FleetError FleetError::topology(TopologyError error) {
    FleetError fleet;
    fleet.m_kind = Kind::Topology;
    fleet.m_topology = std::move(error);
    return fleet;
}

FleetError FleetError::shard_failed(std::uint64_t shard, MeshError error) {
    FleetError fleet;
    fleet.m_kind = Kind::ShardFailed;
    fleet.m_shard = shard;
    fleet.m_mesh = std::move(error);
    return fleet;
}

FleetError FleetError::timed_out(std::chrono::nanoseconds limit) {
    FleetError fleet;
    fleet.m_kind = Kind::TimedOut;
    fleet.m_limit = limit;
    return fleet;
}

std::string FleetError::display() const {
    switch (m_kind) {
    case Kind::Topology: return m_topology.display();
    case Kind::ShardFailed:
        return "fleet shard " + std::to_string(m_shard) + " failed: " + m_mesh.display();
    case Kind::TimedOut: return "fleet dispatch timed out after " + limit_text(m_limit);
    }
    return {};
}

// Blocks until the shards have ended. The tasks hold the runtime by reference, while jobs, reducer
// and cancel token are moved or copied into them.
std::expected<std::vector<ShardOutcome>, FleetError>
run_fleet_shards(qorva_runtime::Runtime& runtime, const FleetSettings& settings,
                 std::vector<FleetJob> jobs, const ShardReducerProvider& reducers,
                 const qorva_runtime::CancelToken& cancel) {
    // Refused before any job starts, so too large a fleet leaves nothing half done.
    if (jobs.size() > fleet_cap) {
        return std::unexpected(FleetError::topology(TopologyError::cap(
            Topology::Fleet, fleet_cap, static_cast<std::uint32_t>(jobs.size()))));
    }
    std::vector<std::vector<FleetJob>> shards;
    // A shard size of 0 puts all jobs into one shard. With no jobs the step is 0 as well, but the
    // loop below never runs then. Ten jobs at size 4 give shards of 4, 4 and 2.
    const std::size_t size = settings.shard_size == 0 ? jobs.size()
                                                      : static_cast<std::size_t>(settings.shard_size);
    for (std::size_t start = 0; start < jobs.size(); start += size) {
        const std::size_t end = std::min(jobs.size(), start + size);
        shards.emplace_back(std::make_move_iterator(jobs.begin() + static_cast<std::ptrdiff_t>(start)),
                            std::make_move_iterator(jobs.begin() + static_cast<std::ptrdiff_t>(end)));
    }

    using ShardResult = std::expected<ShardOutcome, MeshError>;
    auto [sender, results] = qorva_runtime::unbounded_channel<std::pair<std::uint64_t, ShardResult>>();
    std::vector<qorva_runtime::JoinHandle<void>> handles;
    handles.reserve(shards.size());
    for (std::size_t i = 0; i < shards.size(); ++i) {
        MeshSpec spec{settings.name + "-shard-" + std::to_string(i), i, settings.timeout,
                      settings.shared};
        ShardReducer reducer = reducers ? reducers(spec.name) : ShardReducer{};
        // Covers both a missing provider and a provider that returns an empty reducer for this
        // shard.
        if (!reducer) reducer = default_shard_reducer;
        handles.push_back(runtime.spawn_blocking(
            [&runtime, spec = std::move(spec), shard_jobs = std::move(shards[i]),
             reducer = std::move(reducer), report = sender,
             stop = cancel](const qorva_runtime::CancelToken& task) mutable {
                // The mesh stops on either signal: the caller's token is the parent of this one,
                // and a cancellation of the task itself is forwarded to it.
                const qorva_runtime::CancelToken run = stop.child();
                const auto forward = task.on_cancel([run] { run.cancel(); });
                auto outcome = run_mesh(runtime, spec, std::move(shard_jobs), reducer, run);
                (void)report.send({spec.index, std::move(outcome)});
            }));
    }
    // Drops this function's own sender. Otherwise the channel would stay open after the last task
    // ended, and the loop below could wait forever for a shard that never reported.
    sender = {};

    std::vector<ShardOutcome> outcomes;
    outcomes.reserve(handles.size());
    // A shard that fails ends no other: each keeps its own limit, and what its jobs did stays
    // theirs. The fleet fails with the first failure once every shard has ended.
    std::optional<FleetError> failed;
    for (std::size_t reported = 0; reported < handles.size(); ++reported) {
        // The meshes keep their own limits; the fleet waits for them.
        auto next = results.recv(qorva_runtime::CancelToken::never());
        if (!next) {
            // The shard tasks left ended without reporting (they never ran or threw).
            if (!failed) failed = FleetError::shard_failed(FleetError::unjoined_shard, MeshError::timed_out({}));
            break;
        }
        if (!next->second) {
            // The first failure to arrive is kept, which need not be the one with the lowest shard
            // number.
            if (!failed) failed = FleetError::shard_failed(next->first, std::move(next->second.error()));
            continue;
        }
        outcomes.push_back(std::move(*next->second));
    }
    // Outcomes of the shards that succeeded are dropped in this case.
    if (failed) return std::unexpected(std::move(*failed));
    // Outcomes were collected in the order the shards finished.
    std::stable_sort(outcomes.begin(), outcomes.end(),
                     [](const ShardOutcome& a, const ShardOutcome& b) { return a.shard < b.shard; });
    return outcomes;
}

} // namespace qorva_swarm
