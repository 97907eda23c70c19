#pragma once
// A mesh: one group of at most 50 jobs started together, each in its own task, and awaited
// under one time limit; and the four sub-agent topologies with their caps.
//
//     std::vector<qorva_swarm::FleetJob> jobs = ...;   // each yields a JobOutput
//     auto outcome = qorva_swarm::run_mesh(runtime, {.name = "run-shard-0", .index = 0,
//                                                    .limit = 300s}, std::move(jobs),
//                                          qorva_swarm::default_shard_reducer, cancel);
//     if (!outcome) log(outcome.error().display());   // "mesh dispatch timed out after 300s"
//
// Jobs run on the runtime's blocking pool (a job waits on the network or a child process).
// Outputs are collected in the order the jobs finish. A job that throws or never runs gives the
// output "<join_error>". When the limit passes, every job still running is told to stop (its
// token is cancelled) and the mesh fails; cancelling `cancel` tells every job to stop and the
// mesh then gathers what they answer.

#include <nlohmann/json.hpp>
#include <qorva_json/value.hpp>
#include <qorva_runtime/cancel.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace qorva_runtime {
class Runtime;
} // namespace qorva_runtime

namespace qorva_swarm {

/// The sub-agent topologies, in declaration order (the index is the Spawn tool's listing byte).
enum class Topology : std::uint8_t { Spawn = 0, Swarm = 1, Mesh = 2, Fleet = 3 };

/// "spawn", "swarm", "mesh", "fleet".
[[nodiscard]] std::string_view topology_text(Topology topology);
/// "Spawn", "Swarm", "Mesh", "Fleet".
[[nodiscard]] std::string_view topology_name(Topology topology);
/// 5, 20, 50, 100.
[[nodiscard]] std::uint32_t topology_cap(Topology topology);

class TopologyError {
public:
    enum class Kind { Cap, Unknown };
    [[nodiscard]] static TopologyError cap(Topology topology, std::uint32_t max,
                                           std::uint32_t requested);
    [[nodiscard]] static TopologyError unknown(std::string text);

    [[nodiscard]] Kind kind() const { return m_kind; }
    /// "{Name} topology supports at most {max} agents; requested {requested}", or
    /// "unknown topology {text} (expected one of: spawn, swarm, mesh, fleet)".
    [[nodiscard]] std::string display() const;
    friend bool operator==(const TopologyError&, const TopologyError&) = default;

private:
    Kind m_kind = Kind::Cap;
    Topology m_topology = Topology::Spawn;
    std::uint32_t m_max = 0;
    std::uint32_t m_requested = 0;
    std::string m_text;
};

class MeshError {
public:
    enum class Kind { Topology, TimedOut };
    [[nodiscard]] static MeshError topology(TopologyError error);
    [[nodiscard]] static MeshError timed_out(std::chrono::nanoseconds limit);

    [[nodiscard]] Kind kind() const { return m_kind; }
    /// The topology error's text, or "mesh dispatch timed out after {limit}".
    [[nodiscard]] std::string display() const;
    friend bool operator==(const MeshError&, const MeshError&) = default;

private:
    Kind m_kind = Kind::TimedOut;
    TopologyError m_topology = TopologyError::unknown({});
    std::chrono::nanoseconds m_limit{0};
};

/// A limit as the mesh and fleet errors show it: a decimal number in the largest of s, ms, µs,
/// ns that has a non-zero integer part, with only the non-zero fractional digits ("300s",
/// "1.5s", "0ns").
[[nodiscard]] std::string limit_text(std::chrono::nanoseconds limit);

/// What a job is given when it starts.
struct JobContext {
    std::string agent_id;  ///< the shard's name, "-", the job's index in its shard
    std::string name_space; ///< "mesh/{shard}/"
    std::shared_ptr<void> shared; ///< the fleet's shared context, one object for every job
};

struct JobOutput {
    std::string name;
    qorva_json::Value payload;
    bool success = false;
    friend bool operator==(const JobOutput&, const JobOutput&) = default;
};

/// One job; called once, on a blocking-pool thread, with its context and a token that says
/// when to stop.
using FleetJob = std::function<JobOutput(const JobContext&, const qorva_runtime::CancelToken&)>;

struct ShardOutcome {
    qorva_json::Value payload;
    std::uint64_t shard = 0;
    std::uint64_t total = 0;
    std::uint64_t succeeded = 0;
    std::uint64_t failed = 0;
    friend bool operator==(const ShardOutcome&, const ShardOutcome&) = default;
};

/// Turns one shard's outputs (in completion order) into its outcome.
using ShardReducer = std::function<ShardOutcome(std::uint64_t shard, std::vector<JobOutput>)>;

/// Payload null, the counts of the outputs; the outputs themselves are dropped.
[[nodiscard]] ShardOutcome default_shard_reducer(std::uint64_t shard,
                                                 std::vector<JobOutput> outputs);

/// The name of the output a job that could not be joined contributes.
inline constexpr std::string_view join_error_name = "<join_error>";

/// Where one mesh runs.
struct MeshSpec {
    std::string name;  ///< the shard's name
    std::uint64_t index = 0;
    std::chrono::nanoseconds limit{std::chrono::seconds(300)};
    std::shared_ptr<void> shared{};
};

/// Runs one shard (see the file comment). Fails with a Mesh cap error above 50 jobs (nothing
/// starts) and with TimedOut when the limit passes first (outputs so far are dropped).
[[nodiscard]] std::expected<ShardOutcome, MeshError>
run_mesh(qorva_runtime::Runtime& runtime, const MeshSpec& spec, std::vector<FleetJob> jobs,
         const ShardReducer& reducer,
         const qorva_runtime::CancelToken& cancel = qorva_runtime::CancelToken::never());

} // namespace qorva_swarm
