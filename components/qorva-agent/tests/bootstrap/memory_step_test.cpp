// The memory step takes the store from the opening job that started early, or opens it itself
// when that job has not begun by then (its thread not started yet): either way the step ends
// with the store opened, and never waits for a job that cannot start.

#include <qorva_agent/bootstrap/memory_step.hpp>

#include <qorva_memory/db/sqlite.hpp>
#include <qorva_memory/paths/paths.hpp>
#include <qorva_memory/records.hpp>
#include <qorva_runtime/pool.hpp>
#include <qorva_testkit/env.hpp>
#include <qorva_testkit/temp.hpp>

#include <fmt/format.h>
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

TEST(MemoryStep, ARunBoundToItsOwnSessionNeverMakesTheBootDatabaseAndFindsTheOtherTiers) {
    Fixture f;
    qorva_runtime::Runtime runtime(qorva_runtime::RuntimeOptions{.worker_threads = 1, .max_blocking_threads = 1});
    const auto boot = *qorva_memory::session_memory_db_path("boot");
    const auto own = *qorva_memory::session_memory_db_path("a1b2c3d4e5f6");
    // Two runs: the first stores one episode in each lasting tier, the second looks for them.
    for (const bool storing : {true, false}) {
        SCOPED_TRACE(storing ? "storing" : "finding");
        MemoryStep step = open_memory_step(f.config, f.project, nullptr, runtime, nullptr,
                                           start_memory_opening(f.config, f.project, runtime));
        ASSERT_TRUE(step.opened);
        ASSERT_TRUE(step.memory->rebind_session("a1b2c3d4e5f6"));
        for (const auto tier : {qorva_memory::MemoryTier::Global, qorva_memory::MemoryTier::Project}) {
            const std::string summary = fmt::format("the {} tier keeps pelicans", qorva_memory::tier_name(tier));
            if (storing) {
                qorva_memory::Episode episode;
                episode.id = qorva_base::Uuid::new_v7();
                episode.tier = tier;
                episode.episode_type = "note";
                episode.summary = summary;
                episode.source = "test";
                episode.source_product = "test";
                auto stored = step.memory->record_episode(episode, qorva_memory::CallerToken::main_agent());
                ASSERT_TRUE(stored) << stored.error().display();
            } else {
                auto hits = step.memory->search(qorva_memory::SearchQuery{.text = "pelicans", .limit = 5, .tier = tier},
                                                qorva_memory::CallerToken::main_agent());
                ASSERT_TRUE(hits) << hits.error().display();
                ASSERT_EQ(hits->size(), 1u);
                EXPECT_EQ(hits->front().summary, summary);
            }
        }
        // The session's own database is the one bound; the boot one was never needed.
        EXPECT_EQ(step.tier_dbs->session()->path(), own);
        if (step.decay_task) (void)step.decay_task->abort();
    }
    EXPECT_FALSE(std::filesystem::exists(boot));
    EXPECT_TRUE(std::filesystem::exists(own));
}

TEST(MemoryStep, ARunThatUsesTheBootScopeBeforeAnyRebindWritesToTheBootDatabase) {
    Fixture f;
    qorva_runtime::Runtime runtime(qorva_runtime::RuntimeOptions{.worker_threads = 1, .max_blocking_threads = 1});
    MemoryStep step = open_memory_step(f.config, f.project, nullptr, runtime, nullptr,
                                       start_memory_opening(f.config, f.project, runtime));
    ASSERT_TRUE(step.opened);
    const auto boot = *qorva_memory::session_memory_db_path("boot");
    EXPECT_FALSE(std::filesystem::exists(boot));
    qorva_memory::Episode episode;
    episode.id = qorva_base::Uuid::new_v7();
    episode.tier = qorva_memory::MemoryTier::Session;
    episode.episode_type = "note";
    episode.summary = "before any session";
    episode.source = "test";
    episode.source_product = "test";
    auto stored = step.memory->record_episode(episode, qorva_memory::CallerToken::main_agent());
    ASSERT_TRUE(stored) << stored.error().display();
    ASSERT_NE(step.tier_dbs->session(), nullptr);
    EXPECT_EQ(step.tier_dbs->session()->path(), boot);
    // The graph's tables are made in it as they were made at the start.
    auto lock = step.tier_dbs->session()->lock();
    auto tables = qorva_memory::db::Statement::prepare(
        lock.get(), "SELECT COUNT(*) FROM sqlite_master WHERE name IN ('kg_nodes', 'kg_edges', 'kg_node_staleness')");
    ASSERT_TRUE(tables);
    ASSERT_TRUE(tables->step().value_or(false));
    EXPECT_EQ(tables->column_int64(0), 3);
    if (step.decay_task) (void)step.decay_task->abort();
}

} // namespace
} // namespace qorva_agent::bootstrap
