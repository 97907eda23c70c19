/*
 * Drives the task runtime from outside: spawn feeds a fixed set of workers, spawn_blocking a pool
 * that grows on demand, and both give a JoinHandle whose join returns the value or a JoinError.
 * The tests cover results, thrown exceptions, aborts, pool size, thread names and shutdown. Order
 * between the test and its tasks comes from Event and Counter: a task signals that it has started,
 * then holds its thread until released. Aborts and shutdowns reach running tasks through a
 * CancelToken, which a task is free to ignore.
 */
#include "test_support.hpp"

#include <atomic>
#include <gtest/gtest.h>
#include <memory>
#include <pthread.h>
#include <qorva_runtime/pool.hpp>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace qorva_runtime {
namespace {

using namespace std::chrono_literals;
using testing::Counter;
using testing::Event;
using testing::kSafetyBound;

std::string current_thread_name() {
    // Linux thread names hold at most 15 characters and a NUL, so 16 bytes take any of them;
    // "qorva-blocking" uses 14.
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return name;
}

RuntimeOptions small_runtime() {
    RuntimeOptions options;
    options.worker_threads = 2;
    return options;
}

TEST(JoinError, DisplayTexts) {
    EXPECT_EQ(JoinError::panicked("boom").display(), "task panicked: boom");
    EXPECT_EQ(JoinError::cancelled().display(), "task was cancelled");
    EXPECT_EQ(JoinError::taken().display(), "task result already taken");
}

TEST(Runtime, SpawnReturnsTheTaskResult) {
    Runtime runtime(small_runtime());
    auto plain = runtime.spawn([] { return 6 * 7; });
    auto with_token = runtime.spawn_blocking(
        [](const CancelToken& token) { return std::string(token.is_cancelled() ? "no" : "yes"); });
    // A plain int is enough because it is read only after nothing.join(), which orders the task's
    // write before the read.
    int side_effect = 0;
    auto nothing = runtime.spawn([&] { side_effect = 1; });
    EXPECT_EQ(plain.join(), 42);
    EXPECT_EQ(with_token.join(), "yes");
    EXPECT_TRUE(nothing.join());
    EXPECT_EQ(side_effect, 1);
    EXPECT_TRUE(plain.is_finished());
    // The first join moved the value out, so a second one reports that instead of blocking or
    // returning 42 again.
    EXPECT_EQ(plain.join(), (std::expected<int, JoinError>(std::unexpected(JoinError::taken()))));
}

TEST(Runtime, ThrowingTaskBecomesAPanicError) {
    Runtime runtime(small_runtime());
    struct Case {
        std::function<int()> task;
        std::string message;
    };
    // The message depends on what is thrown: an exception gives its what(), a std::string gives
    // its own text, and any other type, such as the int 42, gives a fixed text.
    const std::vector<Case> cases = {
        {[]() -> int { throw std::runtime_error("disk on fire"); }, "disk on fire"},
        {[]() -> int { throw std::string("plain text"); }, "plain text"},
        {[]() -> int { throw 42; }, "unknown exception"},
    };
    for (const auto& c : cases) {
        auto result = runtime.spawn(c.task).join();
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), JoinError::panicked(c.message));
    }
    auto blocking = runtime.spawn_blocking([]() -> int { throw std::logic_error("bad"); }).join();
    ASSERT_FALSE(blocking);
    EXPECT_EQ(blocking.error().display(), "task panicked: bad");
}

TEST(Runtime, AbortCancelsARunningTaskAndReportsCancelled) {
    Runtime runtime(small_runtime());
    Event started;
    std::atomic<bool> saw_cancel{false};
    auto handle = runtime.spawn_blocking([&](const CancelToken& token) {
        started.set();
        saw_cancel = token.wait_for(kSafetyBound) == WaitStatus::Cancelled;
        return 5;
    });
    ASSERT_TRUE(started.wait());
    EXPECT_FALSE(handle.is_finished());
    // abort waits for the task to end, which is why saw_cancel can be checked right after it. The
    // task does return 5, but the abort wins and the value is discarded.
    auto result = handle.abort();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), JoinError::cancelled());
    EXPECT_TRUE(saw_cancel.load());
}

TEST(Runtime, AbortOfAQueuedTaskNeverRunsIt) {
    RuntimeOptions options;
    // With a single worker, the blocker occupies the whole pool and the second task is bound to
    // stay queued until `release` is set.
    options.worker_threads = 1;
    Runtime runtime(options);
    Event release;
    Event blocker_started;
    auto blocker = runtime.spawn([&] {
        blocker_started.set();
        (void)release.wait();
    });
    ASSERT_TRUE(blocker_started.wait());
    std::atomic<bool> ran{false};
    auto queued = runtime.spawn([&] { ran = true; });
    // The abort must be requested before the blocker is released; in the other order the worker
    // could pick the task up first and set `ran`.
    queued.request_abort();
    release.set();
    EXPECT_EQ(queued.join(),
              (std::expected<void, JoinError>(std::unexpected(JoinError::cancelled()))));
    EXPECT_TRUE(blocker.join());
    EXPECT_FALSE(ran.load());
}

TEST(Runtime, AbortAfterFinishKeepsTheResult) {
    Runtime runtime(small_runtime());
    auto handle = runtime.spawn([] { return 1; });
    // Waiting first makes sure the abort meets a finished task; otherwise it could win the race
    // and report cancelled.
    ASSERT_TRUE(handle.wait_for(kSafetyBound));
    EXPECT_EQ(handle.abort(), 1);
}

TEST(Runtime, BlockingPoolGrowsBeyondTheWorkerCount) {
    Runtime runtime(small_runtime());
    constexpr std::size_t kTasks = 64;
    Counter started;
    Event release;
    std::vector<JoinHandle<bool>> handles;
    for (std::size_t i = 0; i < kTasks; ++i)
        handles.push_back(runtime.spawn_blocking([&] {
            started.add();
            return release.wait();
        }));
    // Each task holds its thread until every task has started: only a pool that grows to 64
    // threads gets there.
    EXPECT_TRUE(started.wait_for_at_least(kTasks));
    // Checked before `release` is set, while the tasks still hold their threads, so none can have
    // gone idle and exited.
    EXPECT_GE(runtime.blocking_threads(), kTasks);
    release.set();
    for (auto& h : handles)
        EXPECT_EQ(h.join(), true);
}

TEST(Runtime, IdleBlockingThreadsExitAfterTheKeepAlive) {
    RuntimeOptions options = small_runtime();
    options.blocking_keep_alive = 20ms;
    Runtime runtime(options);
    ASSERT_TRUE(runtime.spawn_blocking([] {}).join());
    // Polled with a generous bound: the exit happens on the pool's own schedule.
    const auto give_up = std::chrono::steady_clock::now() + kSafetyBound;
    while (runtime.blocking_threads() != 0 && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(5ms);
    EXPECT_EQ(runtime.blocking_threads(), 0U);
    EXPECT_EQ(runtime.spawn_blocking([] { return 3; }).join(), 3); // and new ones start
}

TEST(Runtime, ThreadsStartedAheadTakeTheNextBlockingTasks) {
    Runtime runtime(small_runtime());
    // The argument is the number of threads that should be alive, not how many to add: asking for
    // 3 and then for 2 leaves 3, not 5.
    runtime.start_blocking_threads(3);
    EXPECT_EQ(runtime.blocking_threads(), 3U);
    runtime.start_blocking_threads(2); // enough are alive already
    EXPECT_EQ(runtime.blocking_threads(), 3U);
    // Three tasks that hold their threads together fit the threads started ahead, whether or not
    // those have reached their first wait yet; a fourth makes a thread of its own.
    Counter started;
    Event release;
    std::vector<JoinHandle<bool>> handles;
    for (int i = 0; i < 3; ++i)
        handles.push_back(runtime.spawn_blocking([&] {
            started.add();
            return release.wait();
        }));
    EXPECT_TRUE(started.wait_for_at_least(3));
    EXPECT_EQ(runtime.blocking_threads(), 3U);
    handles.push_back(runtime.spawn_blocking([&] {
        started.add();
        return release.wait();
    }));
    EXPECT_TRUE(started.wait_for_at_least(4));
    EXPECT_EQ(runtime.blocking_threads(), 4U);
    release.set();
    for (auto& h : handles) EXPECT_EQ(h.join(), true);
}

TEST(Runtime, ThreadsCarryTheirNames) {
    Runtime runtime(small_runtime());
    EXPECT_EQ(runtime.spawn([] { return current_thread_name(); }).join(), "qorva-worker");
    EXPECT_EQ(runtime.spawn_blocking([] { return current_thread_name(); }).join(),
              "qorva-blocking");
}

TEST(Runtime, TaskCapturesAreReleasedBeforeJoinReturns) {
    Runtime runtime(small_runtime());
    auto resource = std::make_shared<int>(1);
    std::weak_ptr<int> watch = resource;
    // Moving the pointer into the closure leaves the closure as sole owner, so `watch` expires
    // only if the runtime has destroyed the closure by the time join returns.
    auto handle = runtime.spawn([resource = std::move(resource)] { return *resource; });
    EXPECT_EQ(handle.join(), 1);
    EXPECT_TRUE(watch.expired());
}

TEST(Runtime, ShutdownStopsTasksThatWaitOnTheirToken) {
    Runtime runtime(small_runtime());
    Counter started;
    std::vector<JoinHandle<WaitStatus>> handles;
    for (int i = 0; i < 4; ++i)
        handles.push_back(runtime.spawn_blocking([&](const CancelToken& token) {
            started.add();
            return token.wait_for(kSafetyBound);
        }));
    // All four must be running before the shutdown: a task still in the queue would end with a
    // JoinError instead of its own WaitStatus.
    ASSERT_TRUE(started.wait_for_at_least(4));
    EXPECT_EQ(runtime.shutdown(kSafetyBound), (ShutdownReport{true, 0}));
    // Unlike an abort, a shutdown keeps what a running task returned, so join gives the value here
    // and not JoinError::cancelled().
    for (auto& h : handles)
        EXPECT_EQ(h.join(), WaitStatus::Cancelled);
    EXPECT_TRUE(runtime.token().is_cancelled());
}

TEST(Runtime, EitherShutdownsWaitIsBoundedForATaskThatIgnoresItsToken) {
    const std::pair<const char*, ShutdownReport (Runtime::*)(std::chrono::milliseconds)> shutdowns[] = {
        {"shutdown", &Runtime::shutdown},
        {"shutdown_before_exit", &Runtime::shutdown_before_exit},
    };
    // Each round needs its own runtime, because one that has been shut down takes no further
    // tasks.
    for (const auto& [name, shutdown] : shutdowns) {
        Runtime runtime(small_runtime());
        Event started;
        Event release;
        auto stubborn = runtime.spawn_blocking([&] {
            started.set();
            return release.wait(); // ignores the token
        });
        ASSERT_TRUE(started.wait()) << name;
        EXPECT_EQ((runtime.*shutdown)(1ms), (ShutdownReport{false, 1})) << name;
        // The task refers to `release`, which is destroyed before `runtime`, so it has to be let
        // go and joined inside the loop body.
        release.set();
        EXPECT_EQ(stubborn.join(), true) << name;
    }
}

TEST(Runtime, AShutdownBeforeExitWaitsForTheRunningTasksOnly) {
    // A task that is running when the process is about to end gets to its end (its token is
    // cancelled, as at any shutdown), one still queued never runs, and later calls do not wait.
    Runtime runtime(RuntimeOptions{.worker_threads = 1, .max_blocking_threads = 1});
    Event started;
    std::atomic<bool> finished{false};
    auto running = runtime.spawn_blocking([&](const CancelToken& token) {
        started.set();
        const auto status = token.wait_for(kSafetyBound);
        finished = true;
        return status;
    });
    ASSERT_TRUE(started.wait());
    std::atomic<bool> ran{false};
    // The one blocking thread allowed is held by `running`, so this task can only wait in the
    // queue.
    auto queued = runtime.spawn_blocking([&] { ran = true; });
    EXPECT_EQ(runtime.shutdown_before_exit(kSafetyBound), (ShutdownReport{true, 0}));
    EXPECT_TRUE(finished.load());
    EXPECT_EQ(running.join(), WaitStatus::Cancelled);
    EXPECT_EQ(queued.join(),
              (std::expected<void, JoinError>(std::unexpected(JoinError::cancelled()))));
    EXPECT_FALSE(ran.load());
    EXPECT_EQ(runtime.shutdown_before_exit(kSafetyBound), (ShutdownReport{true, 0}));
}

TEST(Runtime, SpawnAfterShutdownIsCancelledAtOnce) {
    Runtime runtime(small_runtime());
    (void)runtime.shutdown(kSafetyBound);
    std::atomic<bool> ran{false};
    // Spawning still gives a usable handle after a shutdown; the refusal shows up in join, so
    // callers need no separate check at the spawn.
    auto handle = runtime.spawn([&] { ran = true; });
    EXPECT_EQ(handle.join(),
              (std::expected<void, JoinError>(std::unexpected(JoinError::cancelled()))));
    EXPECT_FALSE(ran.load());
}

TEST(JoinHandle, EmptyHandleReportsCancelled) {
    // A default-made handle has no task behind it. It counts as finished, so code that polls
    // is_finished does not loop forever, and join returns an error at once.
    JoinHandle<int> handle;
    EXPECT_FALSE(handle.valid());
    EXPECT_TRUE(handle.is_finished());
    EXPECT_EQ(handle.join(),
              (std::expected<int, JoinError>(std::unexpected(JoinError::cancelled()))));
}

TEST(JoinHandle, WaitForEndsOnCancelWithoutTheTask) {
    Runtime runtime(small_runtime());
    Event release;
    auto handle = runtime.spawn_blocking([&] { return release.wait(); });
    CancelToken stop;
    std::jthread canceller([&] { stop.cancel(); });
    // False means the wait ended without the task. The handle is not used up by it, and the join
    // below still gets the result.
    EXPECT_FALSE(handle.wait_for(kSafetyBound, stop));
    release.set();
    EXPECT_EQ(handle.join(), true);
}

} // namespace
} // namespace qorva_runtime
