/*
 * Tests periodic and woken jobs whose steps share one service thread, plus the set that owns task
 * handles. A step returns Again to be run later or Done to finish, and the handle then reports
 * success, cancellation or a panic through join() or abort(). Several tests read /proc/self/task
 * to see whether the service thread exists, what state it is in and how many threads the process
 * has. That thread is shared by the whole process, so tests that depend on its start or sleep
 * first wait until no job and no such thread remain.
 */
#include "test_support.hpp"

#include <gtest/gtest.h>
#include <qorva_runtime/channel.hpp>
#include <qorva_runtime/service.hpp>

#include <dirent.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qorva_runtime {
namespace {

using namespace std::chrono_literals;
using testing::Counter;
using testing::kSafetyBound;

/// Threads of this process right now.
std::size_t thread_count() {
    // Each entry of the task directory is one thread; the dot entries are skipped. The result is 0
    // if the directory can't be opened.
    std::size_t n = 0;
    if (DIR* dir = ::opendir("/proc/self/task")) {
        while (const dirent* e = ::readdir(dir)) {
            if (e->d_name[0] != '.') ++n;
        }
        ::closedir(dir);
    }
    return n;
}

TEST(ServiceJob, PeriodicStepRunsUntilAborted) {
    Runtime runtime;
    Counter steps;
    auto job = runtime.spawn_service(
        [&steps] {
            steps.add();
            return ServiceStep::Again;
        },
        {.period = 1ms, .first = FirstStep::AtOnce, .wake = nullptr});
    ASSERT_TRUE(steps.wait_for_at_least(3));
    auto ended = job.abort();
    ASSERT_FALSE(ended.has_value());
    EXPECT_EQ(ended.error().kind(), JoinError::Kind::Cancelled);
    // Read after abort() has returned, when the handle must already report finished and no further
    // step may be counted.
    const auto after = steps.count();
    EXPECT_TRUE(job.is_finished());
    EXPECT_EQ(steps.count(), after);
}

TEST(ServiceJob, StepThatSaysDoneEndsWithSuccessAndReleasesItsCaptures) {
    Runtime runtime;
    // The step takes over this only strong reference, so watch expires exactly when the step's
    // captures are destroyed. Checking it straight after join() requires that to happen before the
    // join returns.
    auto held = std::make_shared<int>(7);
    std::weak_ptr<int> watch = held;
    auto job = runtime.spawn_service(
        [held = std::move(held)] { return *held == 7 ? ServiceStep::Done : ServiceStep::Again; },
        {.period = 1ms, .first = FirstStep::AtOnce, .wake = nullptr});
    EXPECT_TRUE(job.join().has_value());
    EXPECT_TRUE(watch.expired());
}

TEST(ServiceJob, AStepThatCancelsItsOwnTokenAndEndsRunsNoMore) {
    Runtime runtime;
    // Repeated because the cancellation's wake-up races with the step's own end, and one round
    // could miss a bad interleaving.
    for (int round = 0; round < 50; ++round) {
        // The step refers to this token and counter, which live for one round only, so the job has
        // to be joined before the round ends.
        CancelToken watched;
        std::atomic<int> steps{0};
        auto job = spawn_service(
            [&watched, &steps] {
                steps.fetch_add(1);
                watched.cancel(); // wakes this very job while its step runs
                return ServiceStep::Done;
            },
            {.period = 1ms, .first = FirstStep::AtOnce, .wake = nullptr}, watched);
        (void)job.join();
        EXPECT_EQ(steps.load(), 1);
    }
    // The loop still serves new jobs afterwards.
    auto later = runtime.spawn_service([] { return ServiceStep::Done; },
                                       {.period = 1ms, .first = FirstStep::AtOnce, .wake = nullptr});
    EXPECT_TRUE(later.join().has_value());
}

TEST(ServiceJob, ThrowingStepEndsPanicked) {
    Runtime runtime;
    auto job = runtime.spawn_service(
        []() -> ServiceStep { throw std::runtime_error("boom"); },
        {.period = 1ms, .first = FirstStep::AtOnce, .wake = nullptr});
    // The exception thrown in the step doesn't escape on the service thread; its message comes
    // back through the join error.
    auto ended = job.join();
    ASSERT_FALSE(ended.has_value());
    EXPECT_EQ(ended.error(), JoinError::panicked("boom"));
}

TEST(ServiceJob, WakesForEveryValueOfAWatchedChannelWithoutAPeriod) {
    Runtime runtime;
    auto [tx, rx] = broadcast_channel<int>(16);
    auto wake = service_notifier();
    // The notifier is attached before rx moves into the step, and the same one is passed as wake.
    // With no period set, it is what makes the job run when a value is sent.
    rx.attach_notifier(wake);
    Counter received;
    std::vector<int> seen;
    std::mutex seen_mutex;
    auto job = runtime.spawn_service(
        [rx = std::move(rx), &received, &seen, &seen_mutex]() mutable {
            // Drains the channel until it has nothing more to give, since several values may have
            // arrived by the time the step runs. Closed ends the job; any other receive error
            // means waiting for the next wake-up.
            for (;;) {
                auto value = rx.try_recv();
                if (!value) {
                    if (value.error().kind() == RecvError::Kind::Closed) return ServiceStep::Done;
                    return ServiceStep::Again;
                }
                {
                    std::lock_guard lock(seen_mutex);
                    seen.push_back(*value);
                }
                received.add();
            }
        },
        {.period = std::nullopt, .first = FirstStep::AfterPeriod, .wake = wake});
    for (int i = 1; i <= 3; ++i) {
        ASSERT_TRUE(tx.send(i).has_value());
        // Waiting after each send makes every value depend on its own wake-up, instead of letting
        // one step collect all three.
        ASSERT_TRUE(received.wait_for_at_least(static_cast<std::size_t>(i)));
    }
    {
        std::lock_guard lock(seen_mutex);
        EXPECT_EQ(seen, (std::vector<int>{1, 2, 3}));
    }
    { auto closing = std::move(tx); }
    // The sender was moved into the block above and destroyed there, which closes the channel, so
    // the woken step sees Closed and returns Done.
    EXPECT_TRUE(job.join().has_value());
}

TEST(ServiceJob, HundredsOfJobsShareOneThreadThatEndsWithTheLast) {
    Runtime runtime;
    // The baseline for both checks: 300 jobs may add at most one thread, and after the aborts the
    // count must be back to this or lower.
    const std::size_t before = thread_count();
    std::vector<JoinHandle<void>> jobs;
    for (int i = 0; i < 300; ++i) {
        jobs.push_back(runtime.spawn_service([] { return ServiceStep::Again; },
                                             {.period = 1h, .first = FirstStep::AfterPeriod, .wake = nullptr}));
    }
    EXPECT_LE(thread_count(), before + 1);
    EXPECT_GE(service_jobs(), 300U);
    for (auto& job : jobs) (void)job.abort();
    // The loop thread leaves once it has no job; give it the safety bound to do so.
    const auto limit = std::chrono::steady_clock::now() + testing::kSafetyBound;
    while (thread_count() > before && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(1ms);
    EXPECT_LE(thread_count(), before);
}

/// The scheduler's state letter ('R', 'S', …) of the thread of this process named as the
/// service thread; 0 when there is none.
char service_thread_state() {
    char state = 0;
    if (DIR* dir = ::opendir("/proc/self/task")) {
        while (const dirent* e = ::readdir(dir)) {
            if (e->d_name[0] == '.') continue;
            const std::string task = std::string("/proc/self/task/") + e->d_name;
            std::FILE* comm = std::fopen((task + "/comm").c_str(), "r");
            // A thread can end between the directory listing and this open, so a missing file is
            // skipped rather than treated as an error.
            if (!comm) continue;
            char name[32] = {};
            const bool named = std::fgets(name, sizeof name, comm) &&
                               std::string(name).starts_with("qorva-service");
            std::fclose(comm);
            if (!named) continue;
            // "<tid> (<name>) <state> …"
            if (std::FILE* stat = std::fopen((task + "/stat").c_str(), "r")) {
                char line[256] = {};
                if (std::fgets(line, sizeof line, stat)) {
                    const std::string text(line);
                    // The name may itself contain a parenthesis, so the last one is searched for.
                    // In "12 (qorva-service) S 1" the state letter stands two characters after it,
                    // past the space.
                    const auto close = text.rfind(')');
                    if (close != std::string::npos && close + 2 < text.size()) state = text[close + 2];
                }
                std::fclose(stat);
            }
        }
        ::closedir(dir);
    }
    return state;
}

/// Whether a thread of this process is named as the service thread.
bool service_thread_alive() {
    return service_thread_state() != 0;
}

// Polls every millisecond until pred holds, and gives up with false once the safety bound has
// passed. The condition is tested before the clock, so one that already holds succeeds without
// sleeping.
template <class Pred> bool within_bound(Pred pred) {
    const auto limit = std::chrono::steady_clock::now() + testing::kSafetyBound;
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= limit) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

TEST(ServiceJob, AThreadStartedAheadRunsTheFirstJobAndEndsWithTheLast) {
    Runtime runtime;
    // The loop of an earlier test may still be on its way out.
    ASSERT_TRUE(within_bound([] { return service_jobs() == 0 && !service_thread_alive(); }));
    start_service_thread();
    ASSERT_TRUE(within_bound([] { return service_thread_alive(); }));
    start_service_thread(); // a second call finds it running and makes nothing
    // Taken with the service thread already running, so an equal count later shows that the first
    // job used that thread and started no other.
    const std::size_t before = thread_count();
    auto steps = std::make_shared<std::atomic<int>>(0);
    auto job = runtime.spawn_service(
        [steps] {
            steps->fetch_add(1);
            return ServiceStep::Again;
        },
        {.period = 1h, .first = FirstStep::AtOnce, .wake = nullptr});
    EXPECT_TRUE(within_bound([&] { return steps->load() >= 1; }));
    EXPECT_EQ(thread_count(), before);
    (void)job.abort();
    EXPECT_TRUE(within_bound([] { return !service_thread_alive(); }));
}

TEST(ServiceJob, AJobDueBeforeTheSleepingLoopWakesRunsOnTime) {
    // The loop sleeps: for ever behind a job without a period, or an hour behind a job with one.
    // Jobs added then whose first steps are due sooner (at once, in a moment) wake it, also
    // after one due later than its wake-up was added.
    struct Case {
        const char* sleeping_behind;
        // Without a value the sleeper has no due time at all; with one hour it has a due time far
        // beyond the safety bound.
        std::optional<std::chrono::nanoseconds> period;
    };
    for (const Case& c : {Case{"no period", std::nullopt}, Case{"an hour", 1h}}) {
        SCOPED_TRACE(c.sleeping_behind);
        // One loop thread to look at: the one of the case before is gone.
        ASSERT_TRUE(within_bound([] { return service_jobs() == 0 && !service_thread_alive(); }));
        Runtime runtime;
        const ServiceOptions sleeping{.period = c.period, .first = FirstStep::AfterPeriod, .wake = nullptr};
        auto sleeper = runtime.spawn_service([] { return ServiceStep::Again; }, sleeping);
        // Asleep (on its condition, nothing else holds the lock) before the jobs below come.
        ASSERT_TRUE(within_bound([] { return service_thread_state() == 'S'; }));
        // Due after two hours, so it comes later than the one-hour sleeper's wake-up. The jobs
        // added next must still be noticed although this one was queued in between.
        const ServiceOptions due_later{.period = 2h, .first = FirstStep::AfterPeriod, .wake = nullptr};
        auto later = runtime.spawn_service([] { return ServiceStep::Again; }, due_later);
        Counter at_once;
        auto first = runtime.spawn_service(
            [&at_once] {
                at_once.add();
                return ServiceStep::Done;
            },
            {.period = 1h, .first = FirstStep::AtOnce, .wake = nullptr});
        Counter soon;
        auto second = runtime.spawn_service(
            [&soon] {
                soon.add();
                // The first run counts 1 and asks to run again, the second counts 2 and finishes,
                // so both the first delay and the repeated period are covered.
                return soon.count() >= 2 ? ServiceStep::Done : ServiceStep::Again;
            },
            {.period = 1ms, .first = FirstStep::AfterPeriod, .wake = nullptr});
        // The bounded wait comes before join() so that a loop that never wakes fails the test
        // instead of hanging it.
        ASSERT_TRUE(first.wait_for(kSafetyBound));
        ASSERT_TRUE(second.wait_for(kSafetyBound));
        EXPECT_TRUE(first.join().has_value());
        EXPECT_TRUE(second.join().has_value());
        EXPECT_EQ(at_once.count(), 1U);
        EXPECT_EQ(soon.count(), 2U);
        (void)later.abort();
        (void)sleeper.abort();
    }
}

TEST(ServiceJob, RuntimeShutdownEndsEveryJob) {
    auto runtime = std::make_unique<Runtime>();
    auto job = runtime->spawn_service([] { return ServiceStep::Again; },
                                      {.period = 1h, .first = FirstStep::AfterPeriod, .wake = nullptr});
    (void)runtime->shutdown(std::chrono::seconds(5));
    // The handle outlives the shutdown, and its join reports Cancelled even though the first step
    // was an hour away.
    auto ended = job.join();
    ASSERT_FALSE(ended.has_value());
    EXPECT_EQ(ended.error().kind(), JoinError::Kind::Cancelled);
}

TEST(TaskSet, DestroyingTheSetCancelsAndWaitsForItsTasks) {
    Runtime runtime;
    // Declared outside the inner scope, like started, because both tasks touch it while the set is
    // being destroyed.
    std::atomic<int> ended{0};
    Counter started;
    {
        TaskSet set;
        set.push_back(runtime.spawn_blocking([&ended, &started](const CancelToken& cancel) {
            started.add();
            // Blocks until the token is cancelled, so the scope can only be left if the set's
            // destructor cancels the task before waiting for it.
            cancel.wait();
            ended.fetch_add(1);
        }));
        // Makes sure the blocking task is really running before the set goes away, so its
        // increment can be relied on.
        ASSERT_TRUE(started.wait_for_at_least(1));
        set.push_back(runtime.spawn_service(
            [guard = std::shared_ptr<void>(nullptr, [&ended](void*) { ended.fetch_add(1); })] {
                return ServiceStep::Again;
            },
            {.period = 1h, .first = FirstStep::AfterPeriod, .wake = nullptr}));
        EXPECT_EQ(set.size(), 2U);
    }
    // One increment comes from the blocking task after its wait. The other comes from the guard's
    // deleter, which runs even for a null pointer when the service step's captures are destroyed.
    EXPECT_EQ(ended.load(), 2);
}

} // namespace
} // namespace qorva_runtime
