/*
 * Runs a batch of jobs, at most 50, as blocking tasks on a runtime and reduces their outputs to
 * one shard outcome; the rest puts topologies, errors and time limits into words. run_mesh checks
 * the cap, spawns a task per job, gives up its own sender, then gathers outputs from the channel
 * until every task has reported, the deadline passes or the channel closes. A job that throws
 * becomes a failed output, so it is counted rather than ending the mesh. A broken cap or a passed
 * limit returns a MeshError instead, and the reducer is not called.
 */
#include <qorva_swarm/mesh.hpp>

#include <qorva_runtime/channel.hpp>
#include <qorva_runtime/pool.hpp>

#include <fmt/format.h>

#include <optional>
#include <utility>

namespace qorva_swarm {
namespace {

using Clock = std::chrono::steady_clock;

/// `limit` from now; the far future when adding it would overflow.
Clock::time_point deadline_after(std::chrono::nanoseconds limit) {
    const auto now = Clock::now();
    // Compares with the room left on the clock, since adding first would already have overflowed
    // for a limit near the largest duration.
    if (limit > Clock::time_point::max() - now) return Clock::time_point::max();
    return now + std::chrono::duration_cast<Clock::duration>(limit);
}

/// `nanos` written with its fractional digits (`width` of them) and no trailing zeros.
std::string with_fraction(std::uint64_t whole, std::uint64_t fraction, int width,
                          std::string_view unit) {
    std::string text = std::to_string(whole);
    if (fraction != 0) {
        // Padding to the unit's width keeps the leading zeros: 1'000'001ns arrives as whole 1,
        // fraction 1, width 6, giving "000001" and so "1.000001ms".
        std::string digits = fmt::format("{:0{}}", fraction, width);
        while (!digits.empty() && digits.back() == '0') digits.pop_back();
        text += "." + digits;
    }
    return text + std::string(unit);
}

// Stands in for the output of a job that threw or never ran. With success false,
// default_shard_reducer counts it as failed, and the reason stays readable under "join_error".
JobOutput join_error_output(std::string text) {
    return JobOutput{std::string(join_error_name), qorva_json::Value{{"join_error", std::move(text)}},
                     false};
}

} // namespace

std::string_view topology_text(Topology topology) {
    switch (topology) {
    case Topology::Spawn: return "spawn";
    case Topology::Swarm: return "swarm";
    case Topology::Mesh: return "mesh";
    case Topology::Fleet: return "fleet";
    }
    // Reached only by a value outside the enumerators, such as a cast integer.
    return "spawn";
}

std::string_view topology_name(Topology topology) {
    switch (topology) {
    case Topology::Spawn: return "Spawn";
    case Topology::Swarm: return "Swarm";
    case Topology::Mesh: return "Mesh";
    case Topology::Fleet: return "Fleet";
    }
    return "Spawn";
}

// run_mesh holds its own constant for the Mesh limit, so a new value here has to be repeated
// there.
std::uint32_t topology_cap(Topology topology) {
    switch (topology) {
    case Topology::Spawn: return 5;
    case Topology::Swarm: return 20;
    case Topology::Mesh: return 50;
    case Topology::Fleet: return 100;
    }
    return 5;
}

// The kind decides which fields display() reads: a cap error uses the topology and the two
// numbers, an unknown one only the text.
TopologyError TopologyError::cap(Topology topology, std::uint32_t max, std::uint32_t requested) {
    TopologyError error;
    error.m_kind = Kind::Cap;
    error.m_topology = topology;
    error.m_max = max;
    error.m_requested = requested;
    return error;
}

TopologyError TopologyError::unknown(std::string text) {
    TopologyError error;
    error.m_kind = Kind::Unknown;
    error.m_text = std::move(text);
    return error;
}

std::string TopologyError::display() const {
    if (m_kind == Kind::Unknown)
        return fmt::format("unknown topology {} (expected one of: spawn, swarm, mesh, fleet)", m_text);
    return fmt::format("{} topology supports at most {} agents; requested {}",
                       topology_name(m_topology), m_max, m_requested);
}

MeshError MeshError::topology(TopologyError error) {
    MeshError mesh;
    mesh.m_kind = Kind::Topology;
    mesh.m_topology = std::move(error);
    return mesh;
}

MeshError MeshError::timed_out(std::chrono::nanoseconds limit) {
    MeshError mesh;
    mesh.m_kind = Kind::TimedOut;
    mesh.m_limit = limit;
    return mesh;
}

std::string MeshError::display() const {
    if (m_kind == Kind::Topology) return m_topology.display();
    return "mesh dispatch timed out after " + limit_text(m_limit);
}

// Picks the largest unit that gives a whole part of at least 1 and works in integers, so nothing
// is rounded: 1500ms is whole 1, fraction 500'000'000, written "1.5s". Seconds are the top unit,
// so five minutes read "300s". A negative limit is treated as zero and reads "0ns".
std::string limit_text(std::chrono::nanoseconds limit) {
    const auto nanos = static_cast<std::uint64_t>(std::max<std::int64_t>(limit.count(), 0));
    if (nanos >= 1'000'000'000) return with_fraction(nanos / 1'000'000'000, nanos % 1'000'000'000, 9, "s");
    if (nanos >= 1'000'000) return with_fraction(nanos / 1'000'000, nanos % 1'000'000, 6, "ms");
    if (nanos >= 1'000) return with_fraction(nanos / 1'000, nanos % 1'000, 3, "µs");
    return std::to_string(nanos) + "ns";
}

// Each output adds one to either succeeded or failed, so the two counts account for the whole
// total.
ShardOutcome default_shard_reducer(std::uint64_t shard, std::vector<JobOutput> outputs) {
    ShardOutcome outcome;
    outcome.shard = shard;
    outcome.total = outputs.size();
    for (const auto& output : outputs) (output.success ? outcome.succeeded : outcome.failed) += 1;
    return outcome;
}

std::expected<ShardOutcome, MeshError> run_mesh(qorva_runtime::Runtime& runtime,
                                               const MeshSpec& spec, std::vector<FleetJob> jobs,
                                               const ShardReducer& reducer,
                                               const qorva_runtime::CancelToken& cancel) {
    constexpr std::uint32_t mesh_cap = 50;
    // Comes before any job is moved or spawned, so a refused batch has started nothing.
    if (jobs.size() > mesh_cap) {
        return std::unexpected(MeshError::topology(TopologyError::cap(
            Topology::Mesh, mesh_cap, static_cast<std::uint32_t>(jobs.size()))));
    }
    const std::string name_space = "mesh/" + spec.name + "/";

    // Each task reports through the channel when it ends, so outputs arrive in completion order;
    // a task that never runs drops its sender without a word and is joined for its reason.
    auto [sender, outputs] = qorva_runtime::unbounded_channel<std::pair<std::size_t, JobOutput>>();
    std::vector<qorva_runtime::JoinHandle<void>> handles;
    handles.reserve(jobs.size());
    for (std::size_t j = 0; j < jobs.size(); ++j) {
        // For spec.name "m", job 0 gets the agent id "m-0", and all jobs of the mesh share the
        // namespace "mesh/m/".
        JobContext context{spec.name + "-" + std::to_string(j), name_space, spec.shared};
        // The index travels with the output because completion order says nothing about which job
        // answered.
        handles.push_back(runtime.spawn_blocking(
            [job = std::move(jobs[j]), context = std::move(context), j, report = sender,
             stop = cancel](const qorva_runtime::CancelToken& task) mutable {
                // Stopped by either the mesh (its own task token) or the caller.
                const qorva_runtime::CancelToken run = stop.child();
                // The job watches one token, `run`, so an abort of this task has to be passed on
                // to it; the caller's cancellation reaches it through the parent.
                const auto forward = task.on_cancel([run] { run.cancel(); });
                JobOutput output;
                try {
                    output = job(context, run);
                } catch (const std::exception& error) {
                    output = join_error_output(std::string("task panicked: ") + error.what());
                } catch (...) {
                    output = join_error_output("task panicked: unknown exception");
                }
                (void)report.send({j, std::move(output)});
            }));
    }
    // The tasks now hold the remaining senders. Keeping this one would stop the channel from
    // closing, and a task that never ran would hold the loop until the deadline.
    sender = {};

    // One deadline covers the whole mesh, counted from after the last spawn, not one per job.
    const auto deadline = deadline_after(spec.limit);
    std::vector<JobOutput> gathered;
    std::vector<bool> reported(handles.size(), false);
    gathered.reserve(handles.size());
    qorva_runtime::CancelToken watch = cancel;
    auto stop_all = [&] {
        for (auto& handle : handles) handle.request_abort();
    };
    while (gathered.size() < handles.size()) {
        auto next = outputs.recv_until(deadline, watch);
        if (next) {
            reported[next->first] = true;
            gathered.push_back(std::move(next->second));
            continue;
        }
        const auto kind = next.error().kind();
        if (kind == qorva_runtime::RecvError::Kind::Cancelled) {
            // The jobs are told to stop; what they answer still counts.
            stop_all();
            // The caller's token stays cancelled, so waiting on it again would return at once each
            // time. The loop now waits for the answers alone, still bounded by the deadline.
            watch = qorva_runtime::CancelToken::never();
            continue;
        }
        if (kind == qorva_runtime::RecvError::Kind::TimedOut) {
            stop_all();
            // Outputs gathered so far are dropped with this return.
            return std::unexpected(MeshError::timed_out(spec.limit));
        }
        // Closed: the remaining tasks ended without running their job.
        for (std::size_t j = 0; j < handles.size(); ++j) {
            if (reported[j]) continue;
            auto joined = handles[j].join();
            gathered.push_back(join_error_output(
                joined ? std::string("task ended without an output") : joined.error().display()));
        }
        break;
    }
    // With no jobs the loop is skipped and the reducer gets an empty list.
    return reducer(spec.index, std::move(gathered));
}

} // namespace qorva_swarm
