/*
 * Pins down how cancellation spreads, runs callbacks and ends waits. Cancelling goes from a token
 * to its copies and descendants, not upwards, and the callbacks run inside the cancel call or, on
 * a cancelled token, inside the registration. Tests with a second thread do not fix which side
 * comes first, so both orders must give the same result. Waits that a cancel should end are capped
 * by kSafetyBound, so a lost wake-up fails the test instead of hanging it.
 */
#include "test_support.hpp"

#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <qorva_runtime/cancel.hpp>
#include <thread>
#include <vector>

namespace qorva_runtime {
namespace {

using namespace std::chrono_literals;
using testing::Event;
using testing::kSafetyBound;

TEST(CancelToken, CopiesShareOneState) {
    CancelToken token;
    const CancelToken copy = token;
    EXPECT_FALSE(copy.is_cancelled());
    token.cancel();
    EXPECT_TRUE(copy.is_cancelled());
    EXPECT_TRUE(copy.same_as(token));
}

TEST(CancelToken, ParentCancelsChildrenAndGrandchildrenButNotTheReverse) {
    CancelToken root;
    CancelToken child = root.child();
    CancelToken sibling = root.child();
    CancelToken grandchild = child.child();

    // The lowest token goes first: once the root is cancelled, a cancel that wrongly spread
    // upwards could no longer be seen.
    grandchild.cancel();
    EXPECT_TRUE(grandchild.is_cancelled());
    EXPECT_FALSE(child.is_cancelled());
    EXPECT_FALSE(root.is_cancelled());

    root.cancel();
    EXPECT_TRUE(child.is_cancelled());
    EXPECT_TRUE(sibling.is_cancelled());
}

TEST(CancelToken, ChildOfCancelledTokenStartsCancelled) {
    CancelToken root;
    root.cancel();
    EXPECT_TRUE(root.child().is_cancelled());
}

// A child counts as a callback on its parent while it lives. Without removal on destruction, a
// long-lived root would keep 100 dead entries here; the last check shows that a living child does
// count.
TEST(CancelToken, DeadChildrenDoNotAccumulateOnTheParent) {
    CancelToken root;
    for (int i = 0; i < 100; ++i) {
        CancelToken child = root.child();
        CancelToken grandchild = child.child();
    }
    EXPECT_EQ(root.registered_callbacks(), 0U);
    CancelToken alive = root.child();
    EXPECT_EQ(root.registered_callbacks(), 1U);
}

TEST(CancelToken, CancelIsIdempotentAndRunsEachCallbackOnceUnderConcurrentCancels) {
    CancelToken token;
    std::atomic<int> calls{0};
    auto registration = token.on_cancel([&] { ++calls; });
    std::vector<std::jthread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([token] { token.cancel(); });
    // Clearing the vector joins the eight threads, so the ninth cancel surely comes after theirs
    // and the count is final.
    threads.clear();
    token.cancel();
    EXPECT_EQ(calls.load(), 1);
    EXPECT_TRUE(token.is_cancelled());
    EXPECT_FALSE(registration.is_active());
}

TEST(CancelToken, DestroyedRegistrationIsNotCalled) {
    CancelToken token;
    int calls = 0;
    {
        // The inner scope ends the registration before the cancel, which must then find nothing to
        // call.
        auto registration = token.on_cancel([&] { ++calls; });
        EXPECT_TRUE(registration.is_active());
    }
    EXPECT_EQ(token.registered_callbacks(), 0U);
    token.cancel();
    EXPECT_EQ(calls, 0);
}

TEST(CancelToken, RegistrationOnCancelledTokenRunsAtOnce) {
    CancelToken token;
    token.cancel();
    int calls = 0;
    auto registration = token.on_cancel([&] { ++calls; });
    EXPECT_EQ(calls, 1);
    EXPECT_FALSE(registration.is_active());
}

// Destroying a registration from within its own callback is the one case where waiting for the
// callback to finish would deadlock, as the callback would wait for itself.
TEST(CancelToken, CallbackMayDestroyItsOwnRegistration) {
    CancelToken token;
    std::optional<CancelRegistration> registration;
    int calls = 0;
    registration.emplace(token.on_cancel([&] {
        ++calls;
        registration.reset(); // must not wait for itself
    }));
    token.cancel();
    EXPECT_EQ(calls, 1);
    EXPECT_FALSE(registration.has_value());
}

TEST(CancelToken, WaitEndsWhenAnotherThreadCancels) {
    CancelToken token;
    Event waiting;
    std::jthread canceller([&] {
        ASSERT_TRUE(waiting.wait());
        token.cancel();
    });
    // The event only brings the cancel close to the start of the wait; it may still land just
    // before it.
    waiting.set();
    EXPECT_EQ(token.wait_for(kSafetyBound), WaitStatus::Cancelled);
}

TEST(CancelToken, WaitEndsWhenAncestorIsCancelled) {
    CancelToken root;
    // The middle token is a temporary that is gone before the wait starts, yet the root's cancel
    // must still reach the leaf.
    CancelToken leaf = root.child().child();
    std::jthread canceller([&] { root.cancel(); });
    EXPECT_EQ(leaf.wait_for(kSafetyBound), WaitStatus::Cancelled);
}

TEST(CancelToken, WaitForReportsElapsedWithoutCancellation) {
    CancelToken token;
    EXPECT_EQ(token.wait_for(1ms), WaitStatus::Elapsed);
    // A time point already past ends the wait at once as elapsed, not as cancelled.
    EXPECT_EQ(token.wait_until(std::chrono::steady_clock::now() - 1s), WaitStatus::Elapsed);
}

TEST(CancelToken, HugeDurationsDoNotOverflow) {
    CancelToken token;
    // Cancelled first so that both calls return at once; what is tested is the conversion, since
    // the largest hour count does not fit in nanoseconds.
    token.cancel();
    EXPECT_EQ(token.wait_for(std::chrono::hours::max()), WaitStatus::Cancelled);
    EXPECT_EQ(sleep_for(std::chrono::nanoseconds::max(), token), WaitStatus::Cancelled);
}

TEST(CancelToken, NeverTokenIsNeverCancelled) {
    CancelToken never = CancelToken::never();
    EXPECT_FALSE(never.can_be_cancelled());
    int calls = 0;
    auto registration = never.on_cancel([&] { ++calls; });
    // Cancelling a never token does nothing, so the callback stays uncalled and the wait below
    // runs its full time.
    never.cancel();
    EXPECT_FALSE(never.is_cancelled());
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(never.wait_for(1ms), WaitStatus::Elapsed);

    // A child of a never token is an ordinary token with nothing above it to cancel it.
    CancelToken child = never.child();
    EXPECT_TRUE(child.can_be_cancelled());
    child.cancel();
    EXPECT_TRUE(child.is_cancelled());
    EXPECT_FALSE(never.is_cancelled());
}

TEST(SleepFor, SleepsFullyOrEndsOnCancel) {
    CancelToken token;
    EXPECT_EQ(sleep_for(1ms, token), WaitStatus::Elapsed);
    std::jthread canceller([&] { token.cancel(); });
    EXPECT_EQ(sleep_for(kSafetyBound, token), WaitStatus::Cancelled);
}

} // namespace
} // namespace qorva_runtime
