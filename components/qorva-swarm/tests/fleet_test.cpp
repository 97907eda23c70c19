// Meshes and fleets on a real runtime: shard naming, caps, completion order, limits, failures.

#include <qorva_runtime/pool.hpp>
#include <qorva_swarm/fleet.hpp>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using namespace qorva_swarm;

/// A job that answers with its agent id after `delay` (cut short when told to stop).
FleetJob job(std::chrono::milliseconds delay = 0ms, bool success = true) {
    // Captures by value, so the job can outlive this call. The result of the sleep is dropped on
    // purpose: a cancelled job still answers, just sooner.
    return [=](const JobContext& context, const qorva_runtime::CancelToken& stop) {
        (void)qorva_runtime::sleep_for(delay, stop);
        return JobOutput{context.agent_id, qorva_json::Value(context.name_space), success};
    };
}

std::vector<FleetJob> jobs(std::size_t count) {
    std::vector<FleetJob> out;
    for (std::size_t i = 0; i < count; ++i) out.push_back(job());
    return out;
}

/// Keeps the names of every shard's outputs.
ShardReducerProvider naming_reducer() {
    // The provider is asked for a reducer by shard name, which it ignores; the inner function does
    // the work for one shard.
    return [](std::string_view) -> ShardReducer {
        return [](std::uint64_t shard, std::vector<JobOutput> outputs) {
            // default_shard_reducer takes its list by value, so this passes a copy and the names
            // can still be read below.
            ShardOutcome outcome = default_shard_reducer(shard, outputs);
            outcome.payload = qorva_json::Value::array();
            for (const auto& o : outputs) outcome.payload.push_back(o.name);
            return outcome;
        };
    };
}

TEST(Topology, TextsAndCaps) {
    struct Case {
        Topology topology;
        std::string_view text;
        std::string_view name;
        std::uint32_t cap;
    };
    for (const Case& c : {Case{Topology::Spawn, "spawn", "Spawn", 5},
                          Case{Topology::Swarm, "swarm", "Swarm", 20},
                          Case{Topology::Mesh, "mesh", "Mesh", 50},
                          Case{Topology::Fleet, "fleet", "Fleet", 100}}) {
        EXPECT_EQ(topology_text(c.topology), c.text);
        EXPECT_EQ(topology_name(c.topology), c.name);
        EXPECT_EQ(topology_cap(c.topology), c.cap);
    }
    // Pins the enumerator's number, so adding or reordering topologies before it shows up here.
    EXPECT_EQ(static_cast<int>(Topology::Fleet), 3);
    EXPECT_EQ(TopologyError::unknown("ring").display(),
              "unknown topology ring (expected one of: spawn, swarm, mesh, fleet)");
}

// The fraction keeps its leading zeros and loses its trailing ones: 1s + 5ns is whole 1 and
// fraction 5, padded to nine digits as "1.000000005s".
TEST(LimitText, LargestUnitWithOnlyItsSignificantFraction) {
    struct Case {
        std::chrono::nanoseconds limit;
        std::string_view text;
    };
    for (const Case& c : {Case{300s, "300s"}, Case{0ns, "0ns"}, Case{1500ms, "1.5s"},
                          Case{1ms, "1ms"}, Case{1'000'001ns, "1.000001ms"}, Case{2us, "2µs"},
                          Case{999ns, "999ns"}, Case{1s + 5ns, "1.000000005s"}}) {
        EXPECT_EQ(limit_text(c.limit), c.text);
    }
}

TEST(Fleet, HundredJobsInTenNamedShards) {
    qorva_runtime::Runtime runtime;
    FleetSettings settings{.name = "run", .timeout = 30s, .shared = nullptr, .shard_size = 10};
    // 100 jobs is exactly the fleet's cap, so this also shows that the cap itself is allowed.
    auto shards = run_fleet_shards(runtime, settings, jobs(100), naming_reducer());
    ASSERT_TRUE(shards.has_value()) << shards.error().display();
    ASSERT_EQ(shards->size(), 10U);
    for (std::size_t i = 0; i < 10; ++i) {
        const auto& shard = (*shards)[i];
        EXPECT_EQ(shard.shard, i);
        EXPECT_EQ(shard.total, 10U);
        EXPECT_EQ(shard.succeeded, 10U);
        // The fleet names a shard "run-shard-3" and run_mesh adds the job's index within that
        // shard, so job 37 answers as "run-shard-3-7". Both lists are sorted because outputs
        // arrive in completion order.
        std::vector<std::string> names = shard.payload.get<std::vector<std::string>>();
        std::sort(names.begin(), names.end());
        std::vector<std::string> expected;
        for (int j = 0; j < 10; ++j) expected.push_back(fmt::format("run-shard-{}-{}", i, j));
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(names, expected);
    }
}

TEST(Fleet, CapsAreCheckedBeforeAnythingStarts) {
    qorva_runtime::Runtime runtime;
    std::atomic<int> started{0};
    std::vector<FleetJob> many;
    // One more than the fleet's cap of 100; the counter shows whether any of them ran.
    for (int i = 0; i < 101; ++i)
        many.push_back([&](const JobContext&, const qorva_runtime::CancelToken&) {
            ++started;
            return JobOutput{};
        });
    auto refused = run_fleet_shards(runtime, {.name = "r"}, std::move(many), nullptr);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().display(), "Fleet topology supports at most 100 agents; requested 101");
    EXPECT_EQ(started.load(), 0);

    // A shard size of 0 puts all the jobs into one shard. 60 jobs pass the fleet's cap of 100 but
    // not the mesh's 50, so the refusal comes from run_mesh and is wrapped as the failure of shard
    // 0.
    auto one_shard = run_fleet_shards(runtime, {.name = "r", .shard_size = 0}, jobs(60), nullptr);
    ASSERT_FALSE(one_shard.has_value());
    EXPECT_EQ(one_shard.error().kind(), FleetError::Kind::ShardFailed);
    EXPECT_EQ(one_shard.error().display(),
              "fleet shard 0 failed: Mesh topology supports at most 50 agents; requested 60");
}

TEST(Fleet, OutcomesReachTheFinisherInShardOrder) {
    qorva_runtime::Runtime runtime;
    // Shard 0's jobs are slow, shard 2's are quick: finishing order differs from shard order.
    std::vector<FleetJob> list;
    for (int i = 0; i < 25; ++i) list.push_back(job(i < 10 ? 150ms : 0ms));
    // run_fleet hands back whatever the finisher returns, here the pairs of shard number and total
    // it was given.
    auto order = run_fleet(runtime, {.name = "f", .timeout = 30s, .shard_size = 10}, std::move(list),
                           nullptr, [](std::vector<ShardOutcome> shards) {
                               std::vector<std::pair<std::uint64_t, std::uint64_t>> seen;
                               for (const auto& s : shards) seen.emplace_back(s.shard, s.total);
                               return seen;
                           });
    ASSERT_TRUE(order.has_value());
    // 25 jobs in shards of 10 leave 5 for the last one.
    EXPECT_EQ(*order, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{0, 10}, {1, 10}, {2, 5}}));

    // Without jobs there are no shards, but the finisher is still called, with an empty list.
    auto none = run_fleet(runtime, {.name = "f"}, {}, nullptr,
                          [](std::vector<ShardOutcome> shards) { return shards.size(); });
    ASSERT_TRUE(none.has_value());
    EXPECT_EQ(*none, 0U);
}

// The third job throws, which must neither stop the other two nor fail the mesh.
TEST(Mesh, OutputsComeInCompletionOrderAndAThrowingJobIsAJoinError) {
    qorva_runtime::Runtime runtime;
    std::vector<FleetJob> list{job(200ms), job(0ms),
                               [](const JobContext&, const qorva_runtime::CancelToken&) -> JobOutput {
                                   throw std::runtime_error("boom");
                               }};
    std::vector<JobOutput> received;
    auto outcome = run_mesh(runtime, {.name = "m", .index = 4, .limit = 30s}, std::move(list),
                            [&](std::uint64_t shard, std::vector<JobOutput> outputs) {
                                // Copied before the list is moved into the default reducer, so the
                                // test can inspect it afterwards.
                                received = outputs;
                                return default_shard_reducer(shard, std::move(outputs));
                            });
    ASSERT_TRUE(outcome.has_value());
    // An empty payload, shard 4 as given by the index, then 3 outputs, 2 succeeded and 1 failed:
    // the exception counts as a failed output.
    EXPECT_EQ(*outcome, (ShardOutcome{nullptr, 4, 3, 2, 1}));
    ASSERT_EQ(received.size(), 3U);
    EXPECT_EQ(received.back().name, "m-0"); // the slow one last, whatever its index
    // Searched for by name, since the quick job and the throwing one may finish in either order.
    const auto join_error = std::find_if(received.begin(), received.end(),
                                         [](const JobOutput& o) { return o.name == "<join_error>"; });
    ASSERT_NE(join_error, received.end());
    EXPECT_EQ(join_error->payload, (qorva_json::Value{{"join_error", "task panicked: boom"}}));
    EXPECT_FALSE(join_error->success);
}

TEST(Mesh, APassedLimitFailsTheShardAndStopsItsJobs) {
    qorva_runtime::Runtime runtime;
    std::atomic<bool> stopped{false};
    std::vector<FleetJob> list{[&](const JobContext&, const qorva_runtime::CancelToken& stop) {
        // Sets the flag only if the sleep was cut short by the token, so a job that slept its full
        // ten seconds would not pass as stopped.
        if (qorva_runtime::sleep_for(10s, stop) == qorva_runtime::WaitStatus::Cancelled)
            stopped = true;
        return JobOutput{};
    }};
    std::vector<FleetJob> fleet_jobs;
    // 31 jobs in shards of 10 make three full shards and a fourth with a single job. Index 30 is
    // that job, so replacing it makes shard 3 the one to time out.
    for (int i = 0; i < 31; ++i) fleet_jobs.push_back(job());
    fleet_jobs[30] = list[0];
    auto fleet = run_fleet_shards(runtime, {.name = "t", .timeout = 50ms, .shard_size = 10},
                                  std::move(fleet_jobs), nullptr);
    ASSERT_FALSE(fleet.has_value());
    EXPECT_EQ(fleet.error().display(), "fleet shard 3 failed: mesh dispatch timed out after 50ms");
    // The mesh returns as soon as its limit passes, without waiting for the job to notice the
    // stop, so the flag is polled for up to 200 times 10ms, about two seconds.
    for (int i = 0; i < 200 && !stopped; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(stopped.load());
}

TEST(Mesh, CancellingTellsTheJobsToStopAndGathersTheirAnswers) {
    qorva_runtime::Runtime runtime;
    qorva_runtime::CancelToken cancel;
    // Ten seconds each, so a quick end shows that the sleeps were cut short.
    std::vector<FleetJob> list{job(10s), job(10s)};
    std::thread canceller([&] {
        std::this_thread::sleep_for(50ms);
        cancel.cancel();
    });
    auto outcome = run_mesh(runtime, {.name = "c", .limit = 60s}, std::move(list),
                            default_shard_reducer, cancel);
    // Joined before the assertions: a failing ASSERT returns from the test, and destroying a
    // thread that is still joinable ends the program.
    canceller.join();
    ASSERT_TRUE(outcome.has_value());
    // Both answers were sent after the cancellation and still count, because run_mesh goes on
    // receiving once it has told the jobs to stop.
    EXPECT_EQ(outcome->total, 2U);
}

} // namespace
