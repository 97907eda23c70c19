/*
 * Exercises a counting semaphore that hands out permits as objects, and a helper that runs
 * numbered items with a bounded number in flight. The threaded semaphore tests spin on waiting()
 * until a thread is queued before taking the next step, so the queue order is fixed rather than
 * left to the scheduler. Permits go back either by reset() or release(), and that lets the next
 * waiter through.
 */
#include <qorva_runtime/semaphore.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace qorva_runtime {
namespace {

TEST(FairSemaphore, PermitsComeBackWhenDropped) {
    FairSemaphore permits(2);
    auto a = permits.acquire();
    auto b = permits.acquire();
    ASSERT_TRUE(a && b);
    EXPECT_EQ(permits.available(), 0u);
    a.reset();
    EXPECT_EQ(permits.available(), 1u);
    // b still holds its permit object after release(), so the second call must add nothing: the
    // count goes from 1 to 2 and stays there.
    b->release();
    b->release();
    EXPECT_EQ(permits.available(), 2u);
}

TEST(FairSemaphore, WaitersAreServedInRequestOrder) {
    FairSemaphore permits(1);
    auto held = permits.acquire();
    std::mutex mutex;
    std::vector<int> order;
    std::vector<std::jthread> waiters;
    for (int i = 0; i < 5; ++i) {
        // i is copied because the loop variable changes while the waiter is still blocked.
        waiters.emplace_back([&, i] {
            auto permit = permits.acquire();
            std::lock_guard lock(mutex);
            order.push_back(i);
        });
        // Each waiter has taken its place before the next one starts.
        while (permits.waiting() != static_cast<std::size_t>(i + 1)) std::this_thread::yield();
    }
    held.reset();
    // Destroying the jthreads joins them, which is why order can be read below without the mutex.
    waiters.clear();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(FairSemaphore, CloseAndCancelEndWaits) {
    FairSemaphore permits(1);
    auto held = permits.acquire();
    CancelToken cancel;
    std::jthread cancelled([&] { EXPECT_FALSE(permits.acquire(cancel)); });
    while (permits.waiting() != 1) std::this_thread::yield();
    std::jthread behind([&] { EXPECT_TRUE(permits.acquire()); });
    while (permits.waiting() != 2) std::this_thread::yield();
    cancel.cancel();
    cancelled.join();
    // The cancelled waiter gave its turn away: the one behind it is not stuck.
    held.reset();
    behind.join();

    // Taking the only permit again makes the next acquire() wait, so close() meets a queued
    // waiter; the last check covers acquiring after the close.
    held = permits.acquire();
    std::jthread closed([&] { EXPECT_FALSE(permits.acquire()); });
    while (permits.waiting() != 1) std::this_thread::yield();
    permits.close();
    closed.join();
    EXPECT_FALSE(permits.acquire());
}

TEST(ForEachInWindow, RunsEveryItemWithinTheWindow) {
    std::mutex mutex;
    std::vector<std::size_t> started;
    std::atomic<int> in_flight{0};
    std::atomic<int> most{0};
    for_each_in_window(200, 7, [&](std::size_t i) {
        {
            std::lock_guard lock(mutex);
            started.push_back(i);
        }
        const int now = ++in_flight;
        int seen = most.load();
        // A failed exchange reloads seen, so the loop ends once this thread has stored its value
        // or another has stored one at least as high.
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        std::this_thread::yield();
        --in_flight;
    });
    ASSERT_EQ(started.size(), 200u);
    std::sort(started.begin(), started.end());
    for (std::size_t i = 0; i < started.size(); ++i) EXPECT_EQ(started[i], i);
    EXPECT_LE(most.load(), 7);
    for_each_in_window(0, 7, [&](std::size_t) { FAIL(); });
}

} // namespace
} // namespace qorva_runtime
