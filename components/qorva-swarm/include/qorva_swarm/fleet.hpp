#pragma once
// A fleet: many independent jobs split into shards of a fixed size, every shard a mesh in its
// own task, the shard outcomes handed in shard order to the caller's finisher.
//
//     qorva_swarm::FleetSettings settings{.name = run_id, .timeout = 300s, .shard_size = 10};
//     auto results = qorva_swarm::run_fleet(runtime, settings, std::move(jobs), nullptr,
//         [](std::vector<qorva_swarm::ShardOutcome> shards) { return decode(shards); }, cancel);
//     if (!results) report(results.error().display());  // "fleet shard 3 failed: mesh ..."
//
// Caps: more than 100 jobs fail before anything starts. A shard that fails (its limit passed)
// stops no other: each keeps its own limit, and the fleet fails with the first failure once
// every shard has ended.

#include <qorva_swarm/mesh.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace qorva_swarm {

/// The most jobs a fleet runs, and the most workers a swarm dispatches.
inline constexpr std::uint32_t fleet_cap = 100;

struct FleetSettings {
    std::string name; ///< names the shards: "{name}-shard-{i}"
    std::chrono::nanoseconds timeout{std::chrono::seconds(300)}; ///< each shard's limit
    std::shared_ptr<void> shared{};
    std::uint64_t shard_size = 10; ///< 0: one shard for all jobs
};

class FleetError {
public:
    enum class Kind { Topology, ShardFailed, TimedOut };
    /// The index of a shard task that could not be joined.
    static constexpr std::uint64_t unjoined_shard = std::numeric_limits<std::uint64_t>::max();

    [[nodiscard]] static FleetError topology(TopologyError error);
    [[nodiscard]] static FleetError shard_failed(std::uint64_t shard, MeshError error);
    [[nodiscard]] static FleetError timed_out(std::chrono::nanoseconds limit);

    [[nodiscard]] Kind kind() const { return m_kind; }
    [[nodiscard]] std::uint64_t shard() const { return m_shard; }
    /// The topology error's text, "fleet shard {shard} failed: {mesh error}" or
    /// "fleet dispatch timed out after {limit}".
    [[nodiscard]] std::string display() const;
    friend bool operator==(const FleetError&, const FleetError&) = default;

private:
    Kind m_kind = Kind::Topology;
    TopologyError m_topology = TopologyError::unknown({});
    std::uint64_t m_shard = 0;
    MeshError m_mesh = MeshError::timed_out({});
    std::chrono::nanoseconds m_limit{0};
};

/// Asked once per shard, with the shard's name, for the shard's reducer.
using ShardReducerProvider = std::function<ShardReducer(std::string_view shard_name)>;

/// Runs the shards and returns their outcomes sorted by shard index. `reducers` may be empty
/// (every shard uses `default_shard_reducer`).
[[nodiscard]] std::expected<std::vector<ShardOutcome>, FleetError>
run_fleet_shards(qorva_runtime::Runtime& runtime, const FleetSettings& settings,
                 std::vector<FleetJob> jobs, const ShardReducerProvider& reducers,
                 const qorva_runtime::CancelToken& cancel = qorva_runtime::CancelToken::never());

/// The fleet: the shards, then `finish` over their outcomes in shard order.
template <class Finisher>
[[nodiscard]] auto run_fleet(qorva_runtime::Runtime& runtime, const FleetSettings& settings,
                             std::vector<FleetJob> jobs, const ShardReducerProvider& reducers,
                             Finisher&& finish,
                             const qorva_runtime::CancelToken& cancel =
                                 qorva_runtime::CancelToken::never())
    -> std::expected<std::invoke_result_t<Finisher&, std::vector<ShardOutcome>>, FleetError> {
    auto shards = run_fleet_shards(runtime, settings, std::move(jobs), reducers, cancel);
    if (!shards) return std::unexpected(std::move(shards.error()));
    return finish(std::move(*shards));
}

} // namespace qorva_swarm
