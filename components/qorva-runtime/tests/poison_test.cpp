/*
 * Exercises a mutex that remembers a failed holder: once an exception unwinds through a guard, or
 * poison() is called on it, later lock calls return an error instead of the data. The tests follow
 * that state from the failing guard to the next caller, to lock_ignoring_poison and to
 * clear_poison. They also check that a waiting lock ends on poison, timeout or cancel, and that an
 * ordinary release leaves the mutex usable.
 */
#include "test_support.hpp"

#include <gtest/gtest.h>
#include <qorva_runtime/poison.hpp>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace qorva_runtime {
namespace {
namespace poison_test {

using namespace std::chrono_literals;
using testing::Event;
using testing::kSafetyBound;
using Kind = PoisonError::Kind;

TEST(PoisonableMutex, GuardGivesAccessAndUnlocks) {
    PoisonableMutex<std::vector<int>> mutex;
    {
        auto guard = mutex.lock();
        ASSERT_TRUE(guard);
        (*guard)->push_back(1);
        // The same thread still holds the mutex here, so try_lock has to answer at once; a
        // blocking lock would wait on itself.
        EXPECT_EQ(mutex.try_lock().error().kind(), Kind::WouldBlock);
    }
    auto again = mutex.lock();
    ASSERT_TRUE(again);
    EXPECT_EQ(**again, (std::vector<int>{1}));
    EXPECT_FALSE(mutex.is_poisoned());
}

TEST(PoisonableMutex, ExceptionUnwindingThroughTheGuardPoisonsIt) {
    PoisonableMutex<std::string> mutex("clean");
    try {
        auto guard = mutex.lock();
        ASSERT_TRUE(guard);
        **guard = "half-writ";
        throw std::runtime_error("serialiser failed");
    } catch (const std::runtime_error&) {
    }
    EXPECT_TRUE(mutex.is_poisoned());
    for (int i = 0; i < 2; ++i) { // poisoned for good
        auto guard = mutex.lock();
        ASSERT_FALSE(guard);
        EXPECT_EQ(guard.error().kind(), Kind::Poisoned);
        EXPECT_EQ(guard.error().display(), "poisoned lock: another task failed inside");
    }
    // This call yields the guard itself, not an expected, so one `*` reaches the string where
    // lock() needs two.
    EXPECT_EQ(*mutex.lock_ignoring_poison(), "half-writ");
    mutex.clear_poison();
    EXPECT_TRUE(mutex.lock());
}

TEST(PoisonableMutex, GuardDestroyedDuringUnrelatedUnwindingOnlyPoisonsWhenItUnwinds) {
    PoisonableMutex<> mutex;
    struct LocksInDestructor {
        PoisonableMutex<>& m;
        ~LocksInDestructor() {
            // Runs during unwinding, but the guard itself is taken and released normally.
            auto guard = m.lock();
        }
    };
    try {
        // The destructor locks while the exception is already in flight, so merely asking whether
        // some exception is active would poison the mutex here.
        LocksInDestructor locker{mutex};
        throw std::runtime_error("elsewhere");
    } catch (const std::runtime_error&) {
    }
    EXPECT_FALSE(mutex.is_poisoned());
}

TEST(PoisonableMutex, ExplicitPoison) {
    PoisonableMutex<> mutex;
    {
        auto guard = mutex.lock();
        ASSERT_TRUE(guard);
        guard->poison();
    }
    EXPECT_EQ(mutex.lock().error().kind(), Kind::Poisoned);
}

TEST(PoisonableMutex, WaitersFailWhenTheHolderPoisonsIt) {
    PoisonableMutex<int> mutex(0);
    Event holding;
    Event release;
    std::jthread holder([&] {
        try {
            auto guard = mutex.lock();
            holding.set();
            (void)release.wait();
            throw std::runtime_error("holder failed");
        } catch (const std::runtime_error&) {
        }
    });
    ASSERT_TRUE(holding.wait());
    std::jthread releaser([&] { release.set(); });
    // The result is the same whether this call starts waiting before the holder throws or arrives
    // afterwards: the mutex is poisoned either way.
    auto waited = mutex.lock_for(kSafetyBound);
    ASSERT_FALSE(waited);
    EXPECT_EQ(waited.error().kind(), Kind::Poisoned);
}

TEST(PoisonableMutex, LockWaitEndsOnCancelAndOnTimeout) {
    PoisonableMutex<int> mutex(0);
    // Held by this thread to the end of the test, so neither lock attempt below can succeed and
    // each must end by its own limit.
    auto held = mutex.lock();
    ASSERT_TRUE(held);
    auto timed = mutex.lock_for(1ms);
    ASSERT_FALSE(timed);
    EXPECT_EQ(timed.error().kind(), Kind::TimedOut);

    CancelToken token;
    std::jthread canceller([&] { token.cancel(); });
    auto cancelled = mutex.lock(token);
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error().kind(), Kind::Cancelled);
    EXPECT_FALSE(mutex.is_poisoned());
}

TEST(PoisonableMutex, ExcludesConcurrentHolders) {
    PoisonableMutex<int> mutex(0);
    {
        // Leaving this scope joins the eight threads, so the final read sees all 8 * 1000
        // increments.
        std::vector<std::jthread> threads;
        for (int t = 0; t < 8; ++t)
            threads.emplace_back([&] {
                for (int i = 0; i < 1000; ++i) {
                    auto guard = mutex.lock();
                    ASSERT_TRUE(guard);
                    ++**guard;
                }
            });
    }
    EXPECT_EQ(**mutex.lock(), 8000);
}

} // namespace poison_test
} // namespace
} // namespace qorva_runtime
