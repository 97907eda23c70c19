/*
 * Pins down the contracts of the unbounded, bounded, one-shot, watch and broadcast channels and of
 * waiting on two receivers. The shared rules are that values already queued are delivered before a
 * channel reports closed, that a refused send hands its value back, and that cancel, timeout and
 * close are told apart by kind. Handles are dropped by moving them into a local of an inner block
 * or a thread, which ends them at a known point. Waits on another thread are mostly capped by
 * kSafetyBound, so a missed wake-up shows as a wrong kind instead of a hang.
 */
#include "test_support.hpp"

#include <algorithm>
#include <gtest/gtest.h>
#include <memory>
#include <numeric>
#include <qorva_runtime/channel.hpp>
#include <string>
#include <thread>
#include <vector>

namespace qorva_runtime {
namespace {
namespace channel_test {

using namespace std::chrono_literals;
using testing::kSafetyBound;
using Kind = RecvError::Kind;

// For receives that only a value, a close or a timeout should end.
const CancelToken kNever = CancelToken::never();

// Returns the kind of a failed receive. A result that holds a value fails the test here, so the
// Empty returned for it cannot pass as a real Empty.
template <class T> RecvError::Kind error_kind(const std::expected<T, RecvError>& result) {
    EXPECT_FALSE(result.has_value());
    return result ? Kind::Empty : result.error().kind();
}

TEST(RecvError, DisplayTexts) {
    struct Case {
        RecvError error;
        std::string text;
    };
    const Case cases[] = {
        {RecvError(Kind::Empty), "channel empty"},
        {RecvError(Kind::Closed), "channel closed"},
        {RecvError(Kind::Cancelled), "cancelled"},
        {RecvError(Kind::TimedOut), "timed out"},
        {RecvError::lagged(44), "channel lagged by 44"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.error.display(), c.text);
    // The refused value, here 1, is carried by the error but is not part of its text.
    EXPECT_EQ(SendError<int>(SendErrorKind::Full, 1).display(), "channel full");
}

// ---- unbounded MPSC ----

TEST(UnboundedChannel, DeliversInOrderThenClosesAfterDrainWhenAllSendersAreGone) {
    // Two senders feed one queue, and the channel stays open until both are gone. The first is
    // dropped with 2 and 3 still queued, the second with only 3 left, and closed is reported only
    // once 3 has been read.
    auto [tx, rx] = unbounded_channel<int>();
    auto tx2 = tx;
    ASSERT_TRUE(tx.send(1));
    ASSERT_TRUE(tx2.send(2));
    ASSERT_TRUE(tx.send(3));
    { auto dropped = std::move(tx); }
    EXPECT_EQ(rx.try_recv(), 1);
    EXPECT_EQ(rx.recv(kNever), 2);
    { auto dropped = std::move(tx2); }
    EXPECT_EQ(rx.recv(kNever), 3); // still delivered after the last sender left
    EXPECT_EQ(error_kind(rx.recv(kNever)), Kind::Closed);
    EXPECT_EQ(error_kind(rx.try_recv()), Kind::Closed);
}

// With the sender alive, nothing to read is Empty for a poll and TimedOut for a bounded wait,
// never Closed.
TEST(UnboundedChannel, TryRecvOnEmptyOpenChannelIsEmpty) {
    auto [tx, rx] = unbounded_channel<int>();
    EXPECT_EQ(error_kind(rx.try_recv()), Kind::Empty);
    EXPECT_EQ(error_kind(rx.recv_for(1ms, kNever)), Kind::TimedOut);
}

TEST(UnboundedChannel, SendAfterReceiverIsGoneGivesTheValueBack) {
    // A send to a receiver that has left returns the string inside the error, so the caller can
    // use it elsewhere.
    auto [tx, rx] = unbounded_channel<std::string>();
    { auto dropped = std::move(rx); }
    EXPECT_TRUE(tx.is_closed());
    auto sent = tx.send("payload");
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().kind(), SendErrorKind::Closed);
    EXPECT_EQ(sent.error().value(), "payload");
}

TEST(UnboundedChannel, ReceiverCloseRefusesNewValuesButDrainsOld) {
    auto [tx, rx] = unbounded_channel<int>();
    ASSERT_TRUE(tx.send(7));
    // Closing from the receiving side stops 8 from entering but keeps the 7 queued before it.
    rx.close();
    EXPECT_FALSE(tx.send(8));
    EXPECT_EQ(rx.recv(kNever), 7);
    EXPECT_EQ(error_kind(rx.recv(kNever)), Kind::Closed);
}

TEST(UnboundedChannel, RecvWakesForValueFromAnotherThread) {
    auto [tx, rx] = unbounded_channel<int>();
    // The thread owns the only sender, which ends with it, so 42 must arrive even if the channel
    // has closed by the time of the receive.
    std::jthread producer([tx = std::move(tx)]() mutable { (void)tx.send(42); });
    EXPECT_EQ(rx.recv_for(kSafetyBound, kNever), 42);
}

TEST(UnboundedChannel, RecvWakesWhenLastSenderLeavesOnAnotherThread) {
    auto [tx, rx] = unbounded_channel<int>();
    // Nothing is ever sent, so only the sender's end can wake the receive; without that wake-up it
    // would report TimedOut.
    std::jthread producer([tx = std::move(tx)]() mutable { auto dropped = std::move(tx); });
    EXPECT_EQ(error_kind(rx.recv_for(kSafetyBound, kNever)), Kind::Closed);
}

TEST(UnboundedChannel, RecvEndsWhenTokenIsCancelledFromAnotherThread) {
    auto [tx, rx] = unbounded_channel<int>();
    CancelToken token;
    std::jthread canceller([&] { token.cancel(); });
    EXPECT_EQ(error_kind(rx.recv_for(kSafetyBound, token)), Kind::Cancelled);
    canceller.join();
    // Cancellation wins over a waiting value; the value stays for try_recv.
    ASSERT_TRUE(tx.send(5));
    EXPECT_EQ(error_kind(rx.recv(token)), Kind::Cancelled);
    EXPECT_EQ(rx.try_recv(), 5);
}

TEST(UnboundedChannel, ManyProducersLoseNothing) {
    auto [tx, rx] = unbounded_channel<int>();
    constexpr int kProducers = 8;
    constexpr int kEach = 1000;
    {
        std::vector<std::jthread> producers;
        // Each producer sends its own range, p * 1000 + i, so producer 3 covers 3000 to 3999 and a
        // lost or doubled value shows up in the comparison.
        for (int p = 0; p < kProducers; ++p)
            producers.emplace_back([tx = tx, p]() mutable {
                for (int i = 0; i < kEach; ++i)
                    ASSERT_TRUE(tx.send(p * kEach + i));
            });
        // The original sender must go as well, or the receive loop below would wait for ever after
        // the last value. It is dropped first, then the threads are joined, so all 8000 values are
        // queued before reading starts.
        auto dropped = std::move(tx);
    }
    std::vector<int> seen;
    while (auto v = rx.recv(kNever))
        seen.push_back(*v);
    // Order holds only within one producer, so the values are sorted before they are compared with
    // 0 to 7999.
    std::sort(seen.begin(), seen.end());
    std::vector<int> expected(kProducers * kEach);
    std::iota(expected.begin(), expected.end(), 0);
    EXPECT_EQ(seen, expected);
}

// Default-constructed handles belong to no channel. They must answer like closed ones instead of
// blocking or crashing, and a subscription taken from an empty sender is empty too.
TEST(Channels, EmptyHandlesActClosed) {
    Receiver<int> rx;
    EXPECT_EQ(error_kind(rx.recv(kNever)), Kind::Closed);
    UnboundedSender<int> tx;
    EXPECT_TRUE(tx.is_closed());
    EXPECT_FALSE(tx.send(1));
    OneshotReceiver<int> once;
    EXPECT_EQ(error_kind(once.try_recv()), Kind::Closed);
    BroadcastSender<int> bus;
    EXPECT_FALSE(bus.send(1));
    auto sub = bus.subscribe();
    EXPECT_EQ(error_kind(sub.recv(kNever)), Kind::Closed);
}

// ---- bounded MPSC ----

TEST(BoundedChannel, TrySendReportsFullAndGivesTheValueBack) {
    // With room for two, the third value is refused and handed back. Reading 1 frees a slot, so 3
    // then fits and the queue holds 2 and 3.
    auto [tx, rx] = bounded_channel<int>(2);
    EXPECT_TRUE(tx.try_send(1));
    EXPECT_TRUE(tx.try_send(2));
    auto third = tx.try_send(3);
    ASSERT_FALSE(third);
    EXPECT_EQ(third.error().kind(), SendErrorKind::Full);
    EXPECT_EQ(third.error().value(), 3);
    EXPECT_EQ(rx.recv(kNever), 1);
    EXPECT_TRUE(tx.try_send(3));
    EXPECT_EQ(rx.size(), 2U);
}

TEST(BoundedChannel, SendWaitsForRoomMadeByTheReceiver) {
    // With room for one value, the producer has to wait for the receiver again and again, which
    // shows that a receive wakes a blocked send.
    auto [tx, rx] = bounded_channel<int>(1);
    std::jthread producer([tx = std::move(tx)]() mutable {
        for (int i = 0; i < 5; ++i)
            ASSERT_TRUE(tx.send(i, CancelToken::never()));
    });
    std::vector<int> got;
    // Ends with Closed once the producer's thread has finished and its sender is gone.
    while (auto v = rx.recv_for(kSafetyBound, kNever))
        got.push_back(*v);
    EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(BoundedChannel, BlockedSendEndsOnCancelWithTheValueBack) {
    auto [tx, rx] = bounded_channel<std::string>(1);
    // Fills the only slot and nothing reads it, so the sends below can end only by cancel or
    // timeout.
    ASSERT_TRUE(tx.try_send("first"));
    CancelToken token;
    std::jthread canceller([&] { token.cancel(); });
    auto sent = tx.send("second", token);
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().kind(), SendErrorKind::Cancelled);
    EXPECT_EQ(sent.error().value(), "second");
    // Uses the never token because the other one is cancelled by now and would hide the timeout.
    auto timed = tx.send_for(std::string("third"), 1ms, kNever);
    ASSERT_FALSE(timed);
    EXPECT_EQ(timed.error().kind(), SendErrorKind::TimedOut);
}

TEST(BoundedChannel, BlockedSendEndsWhenReceiverLeaves) {
    auto [tx, rx] = bounded_channel<int>(1);
    ASSERT_TRUE(tx.try_send(1));
    // The slot is full, so the send can end only when the receiver leaves; it must report Closed
    // whether that happens before or during the wait.
    std::jthread leaver([rx = std::move(rx)]() mutable { auto dropped = std::move(rx); });
    auto sent = tx.send_for(2, kSafetyBound, kNever);
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().kind(), SendErrorKind::Closed);
}

// ---- one-shot ----

TEST(OneshotChannel, DeliversTheValueOnce) {
    auto [tx, rx] = oneshot_channel<std::string>();
    std::jthread sender([tx = std::move(tx)]() mutable { ASSERT_TRUE(tx.send("answer")); });
    EXPECT_EQ(rx.recv_for(kSafetyBound, kNever), "answer");
    // The single value has been taken and no second one can follow, so the channel reads as
    // closed, not as empty.
    EXPECT_EQ(error_kind(rx.try_recv()), Kind::Closed);
}

TEST(OneshotChannel, DroppedSenderWithoutSendIsReportedAsClosed) {
    auto [tx, rx] = oneshot_channel<int>();
    // Empty while the sender could still send; once it is dropped unused, the waiting receiver
    // learns that no value will come.
    EXPECT_EQ(error_kind(rx.try_recv()), Kind::Empty);
    std::jthread dropper([tx = std::move(tx)]() mutable { auto dropped = std::move(tx); });
    EXPECT_EQ(error_kind(rx.recv_for(kSafetyBound, kNever)), Kind::Closed);
}

TEST(OneshotChannel, DeadlineAndCancellation) {
    auto [tx, rx] = oneshot_channel<int>();
    // A deadline of now allows no waiting, so the open channel gives TimedOut. Neither this nor
    // the cancel below uses up the receiver, which still gets the 9 at the end.
    EXPECT_EQ(error_kind(rx.recv_until(std::chrono::steady_clock::now(), kNever)), Kind::TimedOut);
    CancelToken token;
    std::jthread canceller([&] { token.cancel(); });
    EXPECT_EQ(error_kind(rx.recv_for(kSafetyBound, token)), Kind::Cancelled);
    canceller.join();
    ASSERT_TRUE(tx.send(9)); // the receiver is still there
    EXPECT_EQ(rx.recv(kNever), 9);
}

TEST(OneshotChannel, SendToDroppedReceiverFailsWithTheValue) {
    // A move-only type shows that the value is moved into the error and back out, with no copy
    // needed.
    auto [tx, rx] = oneshot_channel<std::unique_ptr<int>>();
    EXPECT_FALSE(tx.is_closed());
    { auto dropped = std::move(rx); }
    EXPECT_TRUE(tx.is_closed());
    auto sent = tx.send(std::make_unique<int>(3));
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().kind(), SendErrorKind::Closed);
    EXPECT_EQ(*sent.error().value(), 3);
}

TEST(OneshotChannel, SecondSendFails) {
    auto [tx, rx] = oneshot_channel<int>();
    ASSERT_TRUE(tx.send(1));
    // Refused although the first value has not been read yet, and that value stays untouched.
    EXPECT_FALSE(tx.send(2));
    EXPECT_EQ(rx.recv(kNever), 1);
}

// ---- watch ----

TEST(WatchChannel, ChangedSeesOnlyTheLatestValue) {
    // The starting value counts as seen. Of the two sends only 2 can still be read, and a
    // successful changed marks it as seen, so the next wait times out.
    auto [tx, rx] = watch_channel<int>(0);
    EXPECT_FALSE(rx.has_changed());
    EXPECT_EQ(*rx.borrow(), 0);
    ASSERT_TRUE(tx.send(1));
    ASSERT_TRUE(tx.send(2));
    EXPECT_TRUE(rx.has_changed());
    EXPECT_TRUE(rx.changed(kNever));
    EXPECT_EQ(rx.get(), 2);
    EXPECT_FALSE(rx.has_changed());
    EXPECT_EQ(error_kind(rx.changed_for(1ms, kNever)), Kind::TimedOut);
}

TEST(WatchChannel, ChangedWakesForSendFromAnotherThread) {
    auto [tx, rx] = watch_channel<std::string>("idle");
    // If the send comes before the wait starts, the change is still unseen and the wait returns at
    // once.
    std::jthread sender([&tx] { ASSERT_TRUE(tx.send("busy")); });
    ASSERT_TRUE(rx.changed_for(kSafetyBound, kNever));
    EXPECT_EQ(*rx.borrow_and_update(), "busy");
}

TEST(WatchChannel, SenderGoneClosesAfterUnseenValue) {
    auto [tx, rx] = watch_channel<int>(0);
    ASSERT_TRUE(tx.send(5));
    { auto dropped = std::move(tx); }
    EXPECT_TRUE(rx.changed(kNever)); // the unseen value first
    EXPECT_EQ(rx.get(), 5);
    EXPECT_EQ(error_kind(rx.changed(kNever)), Kind::Closed);
}

// A receiver from subscribe starts with the current value seen, while a copy takes over the mark
// of its source, which has seen only the starting 0. The count of 3 is rx, late and copy.
TEST(WatchChannel, SubscribersAndCopiesTrackWhatTheyHaveSeen) {
    auto [tx, rx] = watch_channel<int>(0);
    ASSERT_TRUE(tx.send(1));
    auto late = tx.subscribe(); // has seen 1 already
    auto copy = rx;             // has not
    EXPECT_FALSE(late.has_changed());
    EXPECT_TRUE(copy.has_changed());
    EXPECT_EQ(tx.receiver_count(), 3U);
}

TEST(WatchChannel, SendWithoutReceiversFailsButSendReplaceStores) {
    auto [tx, rx] = watch_channel<int>(0);
    { auto dropped = std::move(rx); }
    auto sent = tx.send(1);
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().value(), 1);
    // The returned 0 is the value replaced, which proves that the failed send of 1 was not stored;
    // send_replace stores even with no one listening.
    EXPECT_EQ(tx.send_replace(2), 0);
    EXPECT_EQ(*tx.borrow(), 2);
}

// ---- broadcast ----

TEST(BroadcastChannel, EachReceiverSeesEveryValueSentAfterItSubscribed) {
    auto [tx, first] = broadcast_channel<int>(16);
    // A send returns how many receivers will see the value: one here, two after the second
    // subscribes. The second starts at 2 and never sees 1.
    EXPECT_EQ(tx.send(1), 1U);
    auto second = tx.subscribe();
    EXPECT_EQ(tx.send(2), 2U);
    EXPECT_EQ(first.recv(kNever), 1);
    EXPECT_EQ(first.recv(kNever), 2);
    EXPECT_EQ(second.recv(kNever), 2);
    EXPECT_EQ(error_kind(second.try_recv()), Kind::Empty);
}

TEST(BroadcastChannel, LaggingReceiverIsToldExactlyHowManyItMissed) {
    // Of 300 values the channel holds the last 256, so 300 - 256 = 44 are lost, 0 to 43. The
    // receiver is told once and then carries on at the oldest value held, 44, up to 299.
    auto [tx, rx] = broadcast_channel<int>(256);
    for (int i = 0; i < 300; ++i)
        ASSERT_TRUE(tx.send(i));
    auto lag = rx.recv(kNever);
    ASSERT_FALSE(lag);
    EXPECT_EQ(lag.error(), RecvError::lagged(44));
    std::vector<int> got;
    while (auto v = rx.try_recv())
        got.push_back(*v);
    std::vector<int> expected(256);
    std::iota(expected.begin(), expected.end(), 44);
    EXPECT_EQ(got, expected);
    EXPECT_EQ(error_kind(rx.try_recv()), Kind::Empty);
}

TEST(BroadcastChannel, LagCountsAcrossSeveralWrapsAndPartialReads) {
    auto [tx, rx] = broadcast_channel<int>(4);
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(tx.send(i));
    EXPECT_EQ(rx.recv(kNever), 0); // read one, then fall behind by a lot
    for (int i = 3; i < 20; ++i)
        ASSERT_TRUE(tx.send(i));
    // The receiver's next value would have been 1 and the oldest one held is 16, so the lag is 16
    // - 1 = 15; the value read earlier does not count as missed.
    auto lag = rx.recv(kNever);
    ASSERT_FALSE(lag);
    EXPECT_EQ(lag.error(), RecvError::lagged(15)); // 1..15 lost, 16..19 held
    EXPECT_EQ(rx.recv(kNever), 16);
}

TEST(BroadcastChannel, SendWithoutSubscribersDiscardsTheValue) {
    auto [tx, rx] = broadcast_channel<int>(8);
    { auto dropped = std::move(rx); }
    auto sent = tx.send(1);
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().kind(), SendErrorKind::Closed);
    // The sender still works with no receivers left: a new subscriber finds the channel open and
    // empty.
    auto later = tx.subscribe();
    EXPECT_EQ(error_kind(later.try_recv()), Kind::Empty); // the discarded value is not kept
}

TEST(BroadcastChannel, ClosesForEachReceiverAfterItHasReadEverything) {
    auto [tx, rx] = broadcast_channel<int>(8);
    // Both senders must go before the channel closes, and the values sent through either are read
    // first, in the order sent.
    auto tx2 = tx;
    ASSERT_TRUE(tx.send(1));
    { auto dropped = std::move(tx); }
    ASSERT_TRUE(tx2.send(2));
    { auto dropped = std::move(tx2); }
    EXPECT_EQ(rx.recv(kNever), 1);
    EXPECT_EQ(rx.recv(kNever), 2);
    EXPECT_EQ(error_kind(rx.recv(kNever)), Kind::Closed);
}

TEST(BroadcastChannel, RecvWakesForValueAndForCancel) {
    auto [tx, rx] = broadcast_channel<int>(8);
    // The thread only borrows the sender, so the channel stays open and the second receive can end
    // by cancel instead of Closed.
    std::jthread sender([&tx] { ASSERT_TRUE(tx.send(3)); });
    EXPECT_EQ(rx.recv_for(kSafetyBound, kNever), 3);
    sender.join();
    CancelToken token;
    std::jthread canceller([&] { token.cancel(); });
    EXPECT_EQ(error_kind(rx.recv_for(kSafetyBound, token)), Kind::Cancelled);
}

// ---- waiting on two receivers ----

TEST(RecvAny, ReturnsWhicheverReceiverGetsAValue) {
    // The index in the result is the receiver's place in the call. done_rx is listed first but has
    // nothing yet, so the wait ends through cmd_rx at index 1.
    auto [done_tx, done_rx] = oneshot_channel<std::string>();
    auto [cmd_tx, cmd_rx] = unbounded_channel<int>();

    std::jthread commander([&cmd_tx] { ASSERT_TRUE(cmd_tx.send(7)); });
    auto got = recv_any(kNever, done_rx, cmd_rx);
    ASSERT_TRUE(got);
    ASSERT_EQ(got->index(), 1U);
    EXPECT_EQ(std::get<1>(*got), 7);
    commander.join();

    std::jthread finisher([&done_tx] { ASSERT_TRUE(done_tx.send("turn done")); });
    // The 7 was taken by the first call, so cmd_rx is empty again and only done_rx can end this
    // wait.
    got = recv_any_for(kSafetyBound, kNever, done_rx, cmd_rx);
    ASSERT_TRUE(got);
    ASSERT_EQ(got->index(), 0U);
    EXPECT_EQ(std::get<0>(*got), "turn done");
}

// A closed receiver counts as ready. The outer result succeeds and names the receiver, and the
// close is the error inside it; a_tx stays alive, so only index 1 can report.
TEST(RecvAny, ReportsAClosedReceiverByIndex) {
    auto [a_tx, a_rx] = unbounded_channel<int>();
    auto [b_tx, b_rx] = unbounded_channel<int>();
    std::jthread closer([b_tx = std::move(b_tx)]() mutable { auto dropped = std::move(b_tx); });
    auto got = recv_any_for(kSafetyBound, kNever, a_rx, b_rx);
    ASSERT_TRUE(got);
    ASSERT_EQ(got->index(), 1U);
    EXPECT_EQ(std::get<1>(*got).error().kind(), Kind::Closed);
}

TEST(RecvAny, PrefersTheFirstWhenBothAreReady) {
    auto [a_tx, a_rx] = unbounded_channel<int>();
    auto [b_tx, b_rx] = broadcast_channel<int>(4);
    // The second channel is filled first, to show that the order of the arguments decides and not
    // the order of arrival.
    ASSERT_TRUE(b_tx.send(2));
    ASSERT_TRUE(a_tx.send(1));
    auto got = recv_any(kNever, a_rx, b_rx);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->index(), 0U);
}

TEST(RecvAny, EndsOnCancelAndOnTimeout) {
    auto [a_tx, a_rx] = unbounded_channel<int>();
    auto [b_tx, b_rx] = oneshot_channel<int>();
    // Both senders are alive but silent. Timeout and cancel belong to no single receiver, so they
    // are errors of the outer result, without an index.
    auto timed = recv_any_for(1ms, kNever, a_rx, b_rx);
    ASSERT_FALSE(timed);
    EXPECT_EQ(timed.error().kind(), Kind::TimedOut);

    CancelToken token;
    std::jthread canceller([&] { token.cancel(); });
    auto cancelled = recv_any_for(kSafetyBound, token, a_rx, b_rx);
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error().kind(), Kind::Cancelled);
}

} // namespace channel_test
} // namespace
} // namespace qorva_runtime
