// The memory step takes the store from the opening job that started early, or opens it itself
// when that job has not begun by then (its thread not started yet): either way the step ends
// with the store opened, and never waits for a job that cannot start.

#include <qorva_agent/bootstrap/memory_step.hpp>

#include <qorva_memory/paths/paths.hpp>
#include <qorva_runtime/pool.hpp>
#include <qorva_testkit/env.hpp>
#include <qorva_testkit/temp.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <latch>

namespace qorva_agent::bootstrap {
namespace {

struct Fixture {
    qorva_testkit::TempHome home;
    qorva_testkit::EnvScope env;
    std::filesystem::path project = home.dir().make_dir("project");
    qorva_config::LoadedConfig config;
    Fixture() {
        env.set("QORVA_MEMORY_DIR", home.dir().make_dir("base").string());
        config.memory.enabled = true;
    }
};

TEST(MemoryStep, TakesTheStoreFromTheOpeningOrOpensItWhenTheJobHasNotBegun) {
    for (const bool pool_busy : {false, true}) {
        SCOPED_TRACE(pool_busy ? "the opening job cannot start" : "the opening job runs");
        Fixture f;
        // One blocking thread: while a job holds it, the opening job waits in the queue.
        qorva_runtime::Runtime runtime(qorva_runtime::RuntimeOptions{.worker_threads = 1, .max_blocking_threads = 1});
        std::latch release(1);
        std::optional<qorva_runtime::JoinHandle<void>> holder;
        if (pool_busy) holder = runtime.spawn_blocking([&release] { release.wait(); });
        MemoryOpening opening = start_memory_opening(f.config, f.project, runtime);
        ASSERT_TRUE(opening.store.has_value());
        if (!pool_busy) {
            ASSERT_TRUE(opening.store->wait_for(std::chrono::minutes(1)));
        }
        // Run beside the test, so that a step that waited for the queued job shows as a failure
        // instead of a test that never ends.
        auto stepping = std::async(std::launch::async, [&] {
            return open_memory_step(f.config, f.project, nullptr, runtime, nullptr, std::move(opening));
        });
        const bool ended = stepping.wait_for(std::chrono::minutes(1)) == std::future_status::ready;
        release.count_down();
        ASSERT_TRUE(ended);
        MemoryStep step = stepping.get();
        EXPECT_TRUE(step.opened);
        ASSERT_NE(step.tier_dbs, nullptr);
        EXPECT_NE(step.tier_dbs->global(), nullptr);
        EXPECT_NE(step.tier_dbs->project(), nullptr);
        EXPECT_TRUE(std::filesystem::exists(*qorva_memory::global_memory_db_path()));
        if (holder) (void)holder->join();
        if (step.decay_task) (void)step.decay_task->abort();
    }
}

} // namespace
} // namespace qorva_agent::bootstrap
