/*
 * Checks the life of an approval request: it is filed and listed as pending, then ended by an
 * answer, by a sweep, by a second filing under its id or by the end of its broker. The tests keep
 * the receiving end of a request and compare what arrives there with the broker's shared list of
 * pending ids. Deadline tests move a fake clock and call `sweep` themselves, while the sweeper
 * tests run a real background task with periods of a few milliseconds.
 */
#include <gtest/gtest.h>
#include <qorva_agent/approvals/approval_broker.hpp>
#include <qorva_runtime/pool.hpp>
#include <qorva_testkit/clock.hpp>
#include <set>
#include <thread>

namespace {
namespace approval_broker_test {

namespace qa = qorva_agent::approvals;
using qorva_runtime::RecvError;
using Json = nlohmann::json;

using namespace std::chrono_literals;

// The token is static so that the returned reference stays valid. A `recv` with it ends only by a
// decision or a closed channel, so a lost reply would leave the test waiting.
const qorva_runtime::CancelToken& no_cancel() {
    static const auto token = qorva_runtime::CancelToken::never();
    return token;
}

bool is_hyphenated_v4(std::string_view uuid) {
    if (uuid.size() != 36) return false;
    for (std::size_t i = 0; i < uuid.size(); ++i) {
        const char c = uuid[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') return false;
        } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    // Index 14 opens the third group and holds the version digit; index 19 opens the fourth, where
    // the variant bits `10` leave only 8, 9, a or b. The length check above makes both indexes
    // valid.
    return uuid[14] == '4' && std::string_view("89ab").find(uuid[19]) != std::string_view::npos;
}

TEST(ApprovalBroker, ResolveDeliversTheDecisionOnceAndClearsTheSharedList) {
    qorva_testkit::FakeClock clock;
    qa::ApprovalBroker broker(300s, clock);
    auto filed = broker.request("step", "Run it?", "{}");
    EXPECT_EQ(broker.shared_list().values(), (std::vector<std::string>{filed.approval_id}));

    const qa::ApprovalDecision decision{true, Json{{"egress_scope", "always"}}};
    EXPECT_TRUE(broker.resolve(filed.approval_id, decision));
    EXPECT_EQ(filed.reply.recv(no_cancel()), decision);
    EXPECT_EQ(broker.shared_list().values(), std::vector<std::string>{});

    // A second answer finds nothing and does not publish: a value put into the list by someone
    // else stays.
    qorva_protocol::SharedStringList observer;
    qorva_protocol::share_string_list(observer, broker.shared_list());
    observer.replace({"marker"});
    EXPECT_FALSE(broker.resolve(filed.approval_id, qa::ApprovalDecision{false, std::nullopt}));
    EXPECT_FALSE(broker.resolve("apr-unknown", qa::ApprovalDecision{true, std::nullopt}));
    EXPECT_EQ(observer.values(), (std::vector<std::string>{"marker"}));
}

TEST(ApprovalBroker, IdsAreAprAndARandomVersionFourUuid) {
    qa::ApprovalBroker broker;
    std::set<std::string> seen;
    for (int i = 0; i < 50; ++i) {
        auto filed = broker.request("l", "s", "d");
        // Fatal, because the `substr(4)` below would throw on an id shorter than four characters.
        ASSERT_EQ(filed.approval_id.size(), qa::approval_id_length) << filed.approval_id;
        ASSERT_EQ(filed.approval_id.substr(0, 4), "apr-");
        EXPECT_TRUE(is_hyphenated_v4(std::string_view(filed.approval_id).substr(4)))
            << filed.approval_id;
        EXPECT_TRUE(seen.insert(filed.approval_id).second) << filed.approval_id;
    }
    // Each receiver was dropped at the end of its round, yet all 50 requests are still pending: a
    // dropped waiter alone does not remove a request with a broker-made id.
    EXPECT_EQ(broker.pending_ids().size(), 50U);
}

TEST(ApprovalBroker, SweepDeniesAtTheDeadlineAndOnlyThen) {
    qorva_testkit::FakeClock clock;
    qa::ApprovalBroker broker(300s, clock);
    auto filed = broker.request("l", "s", "d");

    clock.advance(299s);
    EXPECT_EQ(broker.sweep(), 0U);
    // `Empty` means the channel is still open and undecided; a dropped request would show as
    // `Closed`.
    EXPECT_EQ(filed.reply.try_recv().error().kind(), RecvError::Kind::Empty);

    clock.advance(1s); // exactly at the deadline
    EXPECT_EQ(broker.sweep(), 1U);
    EXPECT_EQ(filed.reply.recv(no_cancel()), (qa::ApprovalDecision{false, std::nullopt}));
    EXPECT_EQ(broker.shared_list().values(), std::vector<std::string>{});
    // The sweep took the entry out, so a late yes cannot overturn the denial already delivered.
    EXPECT_FALSE(broker.resolve(filed.approval_id, qa::ApprovalDecision{true, std::nullopt}));
}

TEST(ApprovalBroker, SweepThatFindsNothingLeavesTheSharedListAlone) {
    qorva_testkit::FakeClock clock;
    qa::ApprovalBroker broker(300s, clock);
    // `filed` has to stay alive: under a caller's own id, a dropped receiver would make the sweep
    // below remove the request and publish over the marker.
    auto filed = broker.request_with_id("egress:x", "egress:x", "s", "d");
    qorva_protocol::SharedStringList observer;
    qorva_protocol::share_string_list(observer, broker.shared_list());
    observer.replace({"marker"});
    EXPECT_EQ(broker.sweep(), 0U);
    EXPECT_EQ(observer.values(), (std::vector<std::string>{"marker"}));
}

TEST(ApprovalBroker, DroppedWaiterOfAnOwnIdIsSweptBeforeItsDeadline) {
    qorva_testkit::FakeClock clock;
    qa::ApprovalBroker broker(300s, clock);
    { auto dropped = broker.request_with_id("egress:gone", "egress:gone", "s", "d"); }
    auto kept = broker.request_with_id("egress:kept", "egress:kept", "s", "d");
    EXPECT_EQ(broker.pending_ids(), (std::vector<std::string>{"egress:gone", "egress:kept"}));

    // The clock has not moved, so the one removal can only come from the dropped receiver, not
    // from the deadline.
    EXPECT_EQ(broker.sweep(), 1U);
    EXPECT_EQ(broker.shared_list().values(), (std::vector<std::string>{"egress:kept"}));
    EXPECT_EQ(kept.try_recv().error().kind(), RecvError::Kind::Empty);
}

TEST(ApprovalBroker, DroppedWaiterOfABrokerIdStaysUntilItsDeadline) {
    qorva_testkit::FakeClock clock;
    qa::ApprovalBroker broker(300s, clock);
    std::string id;
    {
        auto filed = broker.request("l", "s", "d");
        id = filed.approval_id;
    }
    EXPECT_EQ(broker.sweep(), 0U);
    EXPECT_EQ(broker.pending_ids(), (std::vector<std::string>{id}));
    // It can still be resolved; the decision is dropped.
    EXPECT_TRUE(broker.resolve(id, qa::ApprovalDecision{true, std::nullopt}));

    {
        auto filed = broker.request("l", "s", "d");
        id = filed.approval_id;
    }
    clock.advance(300s);
    EXPECT_EQ(broker.sweep(), 1U);
    EXPECT_EQ(broker.pending_ids(), std::vector<std::string>{});
}

TEST(ApprovalBroker, FilingUnderTheSameIdReplacesAndClosesTheFirstWait) {
    qa::ApprovalBroker broker;
    auto first = broker.request_with_id("egress:same", "egress:same", "s", "d");
    auto second = broker.request_with_id("egress:same", "egress:same", "s", "d");
    // The second filing lets go of the first one's sender, so the first wait ends with an error
    // instead of hanging until an answer that would go to `second`.
    EXPECT_EQ(first.recv(no_cancel()).error().kind(), RecvError::Kind::Closed);
    EXPECT_EQ(broker.pending_ids(), (std::vector<std::string>{"egress:same"}));

    EXPECT_TRUE(broker.resolve("egress:same", qa::ApprovalDecision{true, Json("once")}));
    EXPECT_EQ(second.recv(no_cancel()), (qa::ApprovalDecision{true, Json("once")}));
}

TEST(ApprovalBroker, DroppingTheBrokerClosesEveryWait) {
    auto broker = qa::ApprovalBroker::create();
    auto own = broker->request_with_id("egress:a", "egress:a", "s", "d");
    auto made = broker->request("l", "s", "d");
    // This drops the only owner; the receivers do not keep the broker alive.
    broker.reset();
    EXPECT_EQ(own.recv(no_cancel()).error().kind(), RecvError::Kind::Closed);
    EXPECT_EQ(made.reply.recv(no_cancel()).error().kind(), RecvError::Kind::Closed);
}

TEST(ApprovalBroker, PublishWithNothingPendingLeavesTheListEmpty) {
    qa::ApprovalBroker broker;
    qorva_protocol::SharedStringList observer;
    qorva_protocol::share_string_list(observer, broker.shared_list());
    observer.replace({"stale"});
    // Publishing writes the broker's own pending ids, here none, over whatever the shared list
    // holds.
    broker.publish();
    EXPECT_EQ(observer.values(), std::vector<std::string>{});
    EXPECT_EQ(broker.timeout(), std::chrono::nanoseconds(300s));
}

TEST(ApprovalBrokerSweeper, ExpiresAnUnansweredRequest) {
    qorva_runtime::Runtime runtime;
    // Real time: with a 20ms timeout and a sweep every 5ms, the denial comes at the first sweep
    // that finds the 20ms over.
    auto broker = std::make_shared<qa::ApprovalBroker>(20ms);
    auto sweeper = qa::ApprovalBroker::spawn_sweeper(broker, runtime, 5ms);
    ASSERT_TRUE(sweeper.has_value());
    auto filed = broker->request("l", "s", "d");
    // The wait ends when a sweep after the deadline denies it.
    EXPECT_EQ(filed.reply.recv(no_cancel()), (qa::ApprovalDecision{false, std::nullopt}));
    // Checked right after the wait ends, so the sweep has to remove the entry before it sends the
    // denial.
    EXPECT_EQ(broker->pending_ids(), std::vector<std::string>{});
    (void)sweeper->abort();
}

TEST(ApprovalBrokerSweeper, EndsWhenTheBrokerIsGoneAndRefusesAZeroPeriod) {
    qorva_runtime::Runtime runtime;
    auto broker = qa::ApprovalBroker::create();
    EXPECT_EQ(qa::ApprovalBroker::spawn_sweeper(broker, runtime, 0ns).error().display(),
              "`period` must be non-zero.");
    auto sweeper = qa::ApprovalBroker::spawn_sweeper(broker, runtime, 1ms);
    ASSERT_TRUE(sweeper.has_value());
    // The sweeper may not own the broker: if it did, this reset would not end it and `join` below
    // would not return.
    broker.reset();
    EXPECT_TRUE(sweeper->join().has_value());
}

TEST(ApprovalBroker, ConcurrentRequestsAndAnswersLoseNothing) {
    auto broker = qa::ApprovalBroker::create();
    constexpr int count = 64;
    // Sized up front, so each thread assigns its own element and the vector needs no lock.
    std::vector<qa::FiledApproval> filed(count);
    {
        std::vector<std::jthread> threads;
        for (int i = 0; i < count; ++i)
            threads.emplace_back([&, i] { filed[i] = broker->request("l", "s", "d"); });
    }
    {
        // The first group of threads was joined when its vector left the block above, so each id
        // is in place before an answer uses it.
        std::vector<std::jthread> threads;
        for (int i = 0; i < count; ++i) {
            threads.emplace_back([&, i] {
                EXPECT_TRUE(
                    broker->resolve(filed[i].approval_id, qa::ApprovalDecision{true, Json(i)}));
            });
        }
    }
    // The index is the payload, so a decision that reached the wrong waiter shows: `filed[7]` has
    // to receive 7.
    for (int i = 0; i < count; ++i)
        EXPECT_EQ(filed[i].reply.recv(no_cancel()), (qa::ApprovalDecision{true, Json(i)}));
    // The list left by the last publish must be the empty one; an older snapshot written after a
    // newer one would leave ids behind.
    EXPECT_EQ(broker->shared_list().values(), std::vector<std::string>{});
}

} // namespace approval_broker_test
} // namespace
