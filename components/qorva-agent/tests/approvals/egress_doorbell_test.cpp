/*
 * Checks how a network request that needs consent becomes a question to a front end, and how the
 * reply becomes an egress answer. The doorbell files the question with an approval broker,
 * announces it at a sink and blocks; a second thread plays the front end, waits for the
 * announcement and resolves the broker with its resume token. The router tests attach broker and
 * sink pairs as sessions and check which one is asked, depending on the session scope active on
 * the asking thread. Two of them use the process-wide router instead of one of their own.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <qorva_agent/approvals/egress_doorbell.hpp>
#include <qorva_egress/classify.hpp>
#include <qorva_egress/egress_policy.hpp>
#include <qorva_egress/request.hpp>
#include <qorva_testkit/clock.hpp>
#include <qorva_testkit/recording_sink.hpp>
#include <set>
#include <thread>

namespace {
namespace egress_doorbell_test {

namespace qa = qorva_agent::approvals;
using qorva_egress::ConsentAnswer;
using Json = nlohmann::json;
using namespace std::chrono_literals;

/// One announced approval request: call id, approval id, summary, details.
using Announcement = qorva_testkit::sink::ApprovalRequired;
using qorva_testkit::RecordingSink;

/// Waits until the `n`-th announcement (1-based) has arrived at the front end's sink and returns
/// it; an empty one, and a test failure, when it never comes.
Announcement announced(const RecordingSink& sink, std::size_t n) {
    auto asked = sink.wait_for<Announcement>(n);
    // A non-fatal failure, because gtest's fatal assertions cannot be used in a function that
    // returns a value.
    if (!asked) ADD_FAILURE() << "announcement " << n << " never arrived";
    return asked.value_or(Announcement{});
}

// A question asked with this token is not cut short by cancellation, so a test that expects one to
// be announced needs another thread to resolve or sweep it.
const qorva_runtime::CancelToken& no_cancel() {
    static const auto token = qorva_runtime::CancelToken::never();
    return token;
}

// Leaves the method at its default, which the announced text below shows as GET.
qorva_egress::Request get(std::string url) {
    qorva_egress::Request request;
    request.url = std::move(url);
    return request;
}

const std::string first_reason(qa::first_request_reason);

TEST(EgressDoorbell, AlwaysCoversTheApexForLaterRequests) {
    auto broker = qa::ApprovalBroker::create();
    auto sink = std::make_shared<RecordingSink>();
    auto guard = qorva_egress::AgentEgressPolicy::enforcing({});
    guard.set_doorbell(std::make_shared<qa::EgressBridgeDoorbell>(broker, sink));

    // The front end answers the announced question with the scope "ALWAYS".
    std::jthread front_end([&] {
        const Announcement asked = announced(*sink, 1);
        EXPECT_TRUE(broker->resolve(asked.resume_token,
                                    qa::ApprovalDecision{true, Json{{"egress_scope", "ALWAYS"}}}));
    });
    // `check` blocks until the question is answered, which is why the answer has to come from the
    // other thread.
    EXPECT_EQ(guard.check(get("https://api.example.org/v1/items"), no_cancel()),
              qorva_egress::PolicyDecision::allow());
    front_end.join();

    const Announcement asked = sink->approvals().at(0);
    // Both fields carry the same id, and it is the one `resolve` accepts.
    EXPECT_EQ(asked.call_id, asked.resume_token);
    EXPECT_EQ(asked.resume_token.size(), qa::egress_request_id_length);
    EXPECT_EQ(asked.resume_token.substr(0, 7), "egress:");
    // The question names the request, its values left out, and what a yes and an "always" cover.
    EXPECT_EQ(asked.reason,
              "Allow network access to `example.org`? (first request to a new destination: GET "
              "https://api.example.org/v1/items) Yes lets this one request go; always lets plain "
              "requests to `example.org` go for the rest of this process, while requests with a "
              "body and long or high-entropy URLs to it stay refused.");
    // `host` is the full host name and `registrable` the domain that an "always" covers. The keys
    // come out in alphabetical order, as nlohmann's default object type sorts them.
    EXPECT_EQ(asked.context,
              R"({"host":"api.example.org","kind":"egress_consent","registrable":"example.org"})");
    EXPECT_EQ(broker->pending_ids(), std::vector<std::string>{});

    // Later requests to the apex and its other hosts pass without a question.
    EXPECT_EQ(guard.check(get("https://cdn.example.org/a.js"), no_cancel()),
              qorva_egress::PolicyDecision::allow());
    EXPECT_EQ(guard.check(get("https://example.org/"), no_cancel()),
              qorva_egress::PolicyDecision::allow());
    // Still the one question from the start. No thread is left to answer, so a second question
    // would have blocked the checks above.
    EXPECT_EQ(sink->approvals().size(), 1U);
    // Into the consented domains, not the lists: a body to the domain is still refused.
    EXPECT_EQ(guard.allowlists().consented.count("example.org"), 1U);
    EXPECT_EQ(guard.allowlists().apex_allow.count("example.org"), 0U);
    qorva_egress::Request post = get("https://api.example.org/v1/items");
    post.method = "POST";
    post.body = "{}";
    // Refused outright, without a question: the check returns although nobody is there to answer.
    EXPECT_FALSE(guard.check(post, no_cancel()).allowed());
}

TEST(EgressDoorbell, AnOnceAnswerLetsOnlyThisRequestGoAndADenialRefuses) {
    auto broker = qa::ApprovalBroker::create();
    auto sink = std::make_shared<RecordingSink>();
    auto guard = qorva_egress::AgentEgressPolicy::enforcing({});
    guard.set_doorbell(std::make_shared<qa::EgressBridgeDoorbell>(broker, sink));

    std::jthread front_end([&] {
        // The checks below run one after the other, so announcement 1 belongs to one.example.net
        // and announcement 2 to two.example.net.
        EXPECT_TRUE(broker->resolve(announced(*sink, 1).resume_token,
                                    qa::ApprovalDecision{true, Json{{"egress_scope", "once"}}}));
        EXPECT_TRUE(broker->resolve(announced(*sink, 2).resume_token,
                                    qa::ApprovalDecision{false, std::nullopt}));
    });
    EXPECT_EQ(guard.check(get("https://one.example.net/"), no_cancel()),
              qorva_egress::PolicyDecision::allow());
    // Same registrable domain as the request just allowed, but "once" left no consent behind, so
    // this one is asked again and gets the denial.
    EXPECT_EQ(guard.check(get("https://two.example.net/"), no_cancel()),
              qorva_egress::PolicyDecision::deny(
                  qorva_egress::egress_declined_message("two.example.net")));
    front_end.join();
    EXPECT_EQ(guard.allowlists().apex_allow.count("example.net"), 0U);
}

// Only an approval whose answer is an object with the string "always" under `egress_scope`, in any
// letter case, gives `AllowAlways`. Other approvals fall back to `AllowOnce`, and a denial or a
// failed wait gives `Declined`.
TEST(EgressDoorbell, AnswersFromTheDecision) {
    using Result = std::expected<qa::ApprovalDecision, qorva_runtime::RecvError>;
    const auto approved = [](std::optional<Json> answer) {
        return Result(qa::ApprovalDecision{true, std::move(answer)});
    };
    struct Case {
        Result decision;
        ConsentAnswer answer;
    };
    // The near misses each break one condition: "always " is not trimmed, `true` is not a string,
    // `scope` is the wrong key and a bare "always" is no object. In the denial row the scope is
    // ignored, because `approved` is looked at first in effect.
    const Case cases[] = {
        {approved(Json{{"egress_scope", "always"}}), ConsentAnswer::AllowAlways},
        {approved(Json{{"egress_scope", "ALWAYS"}}), ConsentAnswer::AllowAlways},
        {approved(Json{{"egress_scope", "aLwAyS"}, {"other", 1}}), ConsentAnswer::AllowAlways},
        {approved(Json{{"egress_scope", "always "}}), ConsentAnswer::AllowOnce},
        {approved(Json{{"egress_scope", "once"}}), ConsentAnswer::AllowOnce},
        {approved(Json{{"egress_scope", true}}), ConsentAnswer::AllowOnce},
        {approved(Json{{"scope", "always"}}), ConsentAnswer::AllowOnce},
        {approved(Json("always")), ConsentAnswer::AllowOnce},
        {approved(std::nullopt), ConsentAnswer::AllowOnce},
        {Result(qa::ApprovalDecision{false, Json{{"egress_scope", "always"}}}),
         ConsentAnswer::Declined},
        {Result(std::unexpected(qorva_runtime::RecvError(qorva_runtime::RecvError::Kind::Closed))),
         ConsentAnswer::Declined},
        {Result(
             std::unexpected(qorva_runtime::RecvError(qorva_runtime::RecvError::Kind::Cancelled))),
         ConsentAnswer::Declined},
    };
    // The row index is printed on a mismatch, since the rows have no names.
    for (std::size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(qa::consent_answer_of(cases[i].decision), cases[i].answer) << i;
}

TEST(EgressDoorbell, DetailsAndPromptTexts) {
    EXPECT_EQ(qa::egress_consent_details("h", "a"),
              R"({"host":"h","kind":"egress_consent","registrable":"a"})");
    // A quote in the host is escaped, so it cannot end the JSON string early; the raw literal
    // shows the backslash as it appears in the output.
    EXPECT_EQ(qa::egress_consent_details("x\"y", "a"),
              R"({"host":"x\"y","kind":"egress_consent","registrable":"a"})");
    // Bytes that are not UTF-8 cannot stop the question; they show as U+FFFD.
    EXPECT_EQ(qa::egress_consent_details("h\xFF.example", "example"),
              "{\"host\":\"h\xEF\xBF\xBD.example\",\"kind\":\"egress_consent\","
              "\"registrable\":\"example\"}");
    EXPECT_EQ(qa::egress_consent_prompt("a.com", "why"),
              "Allow network access to `a.com`? (why) Yes lets this one request go; always lets "
              "plain requests to `a.com` go for the rest of this process, while requests with a "
              "body and long or high-entropy URLs to it stay refused.");
}

TEST(EgressDoorbell, AnUnansweredQuestionExpiresAsDeclined) {
    qorva_testkit::FakeClock clock;
    auto broker = std::make_shared<qa::ApprovalBroker>(300s, clock);
    auto sink = std::make_shared<RecordingSink>();
    qa::EgressBridgeDoorbell doorbell(broker, sink);
    std::jthread sweeper([&] {
        // The clock may move only after the announcement. Advanced earlier, the question would be
        // filed at the later time, its deadline would lie another 300s ahead and the sweep would
        // find nothing.
        announced(*sink, 1);
        clock.advance(300s);
        EXPECT_EQ(broker->sweep(), 1U);
    });
    EXPECT_EQ(doorbell.ask("h.example.com", "example.com", first_reason, no_cancel()),
              ConsentAnswer::Declined);
}

TEST(EgressDoorbell, ACancelledWaitDeclinesAndTheRequestIsSwept) {
    auto broker = qa::ApprovalBroker::create();
    auto sink = std::make_shared<RecordingSink>();
    qa::EgressBridgeDoorbell doorbell(broker, sink);
    qorva_runtime::CancelToken cancel;
    std::jthread canceller([&] {
        // Waiting for the announcement makes sure the question has been put before the cancel, so
        // the test covers a wait and not a token cancelled beforehand.
        announced(*sink, 1);
        cancel.cancel();
    });
    EXPECT_EQ(doorbell.ask("h.example.com", "example.com", first_reason, cancel),
              ConsentAnswer::Declined);
    canceller.join();
    // Cancelling ends the wait but does not take the request out of the broker; that is left to
    // the next sweep.
    EXPECT_EQ(broker->pending_ids().size(), 1U);
    // No time has to pass: the doorbell's receiver went away when `ask` returned, and the sweep
    // removes such a request before its deadline.
    EXPECT_EQ(broker->sweep(), 1U);
    EXPECT_EQ(broker->shared_list().values(), std::vector<std::string>{});
}

TEST(EgressDoorbell, ConcurrentAsksForOneDestinationAreAnsweredIndependently) {
    auto broker = qa::ApprovalBroker::create();
    auto sink = std::make_shared<RecordingSink>();
    qa::EgressBridgeDoorbell doorbell(broker, sink);
    ConsentAnswer first = ConsentAnswer::Declined;
    ConsentAnswer second = ConsentAnswer::Declined;
    {
        // Each thread writes its own variable, and both are joined at the end of the block, before
        // the results are read.
        std::jthread a(
            [&] { first = doorbell.ask("h.x.com", "x.com", first_reason, no_cancel()); });
        std::jthread b(
            [&] { second = doorbell.ask("h.x.com", "x.com", first_reason, no_cancel()); });
        const Announcement one = announced(*sink, 1);
        const Announcement two = announced(*sink, 2);
        // The id belongs to the question, not to the destination. With equal ids the second filing
        // would replace the first and close its wait.
        EXPECT_NE(one.resume_token, two.resume_token);
        EXPECT_TRUE(broker->resolve(one.resume_token, qa::ApprovalDecision{true, std::nullopt}));
        EXPECT_TRUE(broker->resolve(two.resume_token, qa::ApprovalDecision{false, std::nullopt}));
    }
    // Which thread filed first is not known; one was allowed once, the other declined.
    EXPECT_EQ(std::set<ConsentAnswer>({first, second}),
              (std::set<ConsentAnswer>{ConsentAnswer::AllowOnce, ConsentAnswer::Declined}));
}

// Several sessions in one process share the guard: each question reaches the session that
// asked it, never the one attached last.
TEST(EgressDoorbellRouter, AQuestionGoesToTheSessionThatAskedIt) {
    auto router = std::make_shared<qa::EgressDoorbellRouter>();
    auto broker_a = qa::ApprovalBroker::create();
    auto sink_a = std::make_shared<RecordingSink>();
    auto broker_b = qa::ApprovalBroker::create();
    auto sink_b = std::make_shared<RecordingSink>();
    router->attach(broker_a, sink_a);
    router->attach(broker_b, sink_b); // started last
    EXPECT_EQ(router->session_count(), 2U);

    std::jthread front_end_a([&] {
        EXPECT_TRUE(broker_a->resolve(announced(*sink_a, 1).resume_token,
                                      qa::ApprovalDecision{true, std::nullopt}));
    });
    // Starts as `Declined`, so the `AllowOnce` expected below can only come from `ask`.
    ConsentAnswer answer = ConsentAnswer::Declined;
    {
        // Names the asking session for this thread until the block ends; the router picks the
        // broker and sink by it, not by the order of `attach`.
        qa::EgressSessionScope scope(broker_a);
        answer = router->ask("h.a.com", "a.com", first_reason, no_cancel());
    }
    front_end_a.join();
    EXPECT_EQ(answer, ConsentAnswer::AllowOnce);
    EXPECT_EQ(sink_a->approvals().size(), 1U);
    EXPECT_EQ(sink_b->approvals(), std::vector<Announcement>{});
    // The other session was neither shown the question nor left with a pending request.
    EXPECT_EQ(broker_b->pending_ids(), std::vector<std::string>{});
}

TEST(EgressDoorbellRouter, WithoutANamedSessionOnlyASingleSessionIsAsked) {
    auto router = std::make_shared<qa::EgressDoorbellRouter>();
    // No session attached: as with no doorbell, the request goes.
    EXPECT_EQ(router->ask("h.a.com", "a.com", first_reason, no_cancel()), ConsentAnswer::AllowOnce);

    auto broker_a = qa::ApprovalBroker::create();
    auto sink_a = std::make_shared<RecordingSink>();
    router->attach(broker_a, sink_a);
    {
        std::jthread front_end([&] {
            EXPECT_TRUE(broker_a->resolve(announced(*sink_a, 1).resume_token,
                                          qa::ApprovalDecision{true, std::nullopt}));
        });
        // With exactly one session attached there is no doubt whom to ask, so the missing scope
        // does not matter.
        EXPECT_EQ(router->ask("h.a.com", "a.com", first_reason, no_cancel()),
                  ConsentAnswer::AllowOnce);
    }

    // Two sessions and none named: nobody is asked, the request is declined.
    auto broker_b = qa::ApprovalBroker::create();
    auto sink_b = std::make_shared<RecordingSink>();
    router->attach(broker_b, sink_b);
    // Nobody would answer here, so `ask` has to return by itself without filing a question.
    EXPECT_EQ(router->ask("h.a.com", "a.com", first_reason, no_cancel()), ConsentAnswer::Declined);
    // The one announcement is the earlier question, answered while this session was alone.
    EXPECT_EQ(sink_a->approvals().size(), 1U);
    EXPECT_EQ(sink_b->approvals(), std::vector<Announcement>{});

    // A named session that has gone is not replaced by another one.
    auto gone = qa::ApprovalBroker::create();
    {
        // `gone` was never attached to this router. A scope that names a broker the router does
        // not hold leads to a refusal, not to a search for another session.
        qa::EgressSessionScope scope(gone);
        EXPECT_EQ(router->ask("h.a.com", "a.com", first_reason, no_cancel()),
                  ConsentAnswer::Declined);
    }
    // A session whose broker is gone leaves the router.
    broker_b.reset();
    // The router does not keep a broker alive: the reset dropped the last owner, and the count
    // falls from 2 to 1.
    EXPECT_EQ(router->session_count(), 1U);
}

TEST(EgressDoorbellRouter, TheSessionTravelsWithWorkHandedToAnotherThread) {
    auto router = std::make_shared<qa::EgressDoorbellRouter>();
    auto broker_a = qa::ApprovalBroker::create();
    auto sink_a = std::make_shared<RecordingSink>();
    auto broker_b = qa::ApprovalBroker::create();
    auto sink_b = std::make_shared<RecordingSink>();
    router->attach(broker_a, sink_a);
    router->attach(broker_b, sink_b);

    ConsentAnswer answer = ConsentAnswer::Declined;
    {
        qa::EgressSessionScope scope(broker_b);
        // The capture reads `current()` on the launching thread, where the scope for `broker_b` is
        // active. Called inside the body, it would read the worker's own state, which has no scope
        // yet.
        std::jthread worker([&, session = qa::EgressSessionScope::current()] {
            // Sets the scope up again on the worker, so that the router finds the session there.
            qa::EgressSessionScope carried(session);
            answer = router->ask("h.b.com", "b.com", first_reason, no_cancel());
        });
        // The main thread plays the front end while the worker is blocked in `ask`. The worker is
        // joined before `scope` ends, as it was declared after it.
        EXPECT_TRUE(broker_b->resolve(announced(*sink_b, 1).resume_token,
                                      qa::ApprovalDecision{true, std::nullopt}));
    }
    EXPECT_EQ(answer, ConsentAnswer::AllowOnce);
    EXPECT_EQ(sink_a->approvals(), std::vector<Announcement>{});

    // A thread whose session has ended is not handed to the session that remains.
    std::weak_ptr<qa::ApprovalBroker> ended = broker_b;
    broker_b.reset();
    // An expired session still counts as named. Without any scope the question would go to
    // `broker_a`, the only session left, and wait there for an answer.
    qa::EgressSessionScope scope(ended);
    EXPECT_EQ(router->ask("h.b.com", "b.com", first_reason, no_cancel()), ConsentAnswer::Declined);
    EXPECT_EQ(sink_a->approvals(), std::vector<Announcement>{});
}

TEST(EgressDoorbellRouter, AnEngineThatIsNoSessionAsksForWhoeverRunsIt) {
    auto session = qa::ApprovalBroker::create();
    auto sink = std::make_shared<RecordingSink>();
    // `of_attached` takes no router, so the session is attached to the process-wide one, where the
    // scope looks it up.
    qa::egress_doorbell_router()->attach(session, sink);
    auto sub_agent = qa::ApprovalBroker::create(); // an engine's own broker, never attached

    const auto outer = qa::EgressSessionScope::of_attached(session);
    EXPECT_EQ(qa::EgressSessionScope::current().lock(), session);
    {
        // `sub_agent` is not attached, so this scope leaves the outer one in force, and questions
        // from the inner engine go to the session that runs it.
        const auto inner = qa::EgressSessionScope::of_attached(sub_agent);
        EXPECT_EQ(qa::EgressSessionScope::current().lock(), session);
    }
    EXPECT_TRUE(qa::egress_doorbell_router()->is_attached(session));
    // Opening a scope does not attach the broker as a side effect.
    EXPECT_FALSE(qa::egress_doorbell_router()->is_attached(sub_agent));
}

TEST(EgressDoorbellRouter, TheBootstrapAttachesTheSessionEvenBeforeAGuardExists) {
    // The `false` results below hold only while the process has no guard, and another test in the
    // same process may have installed one.
    if (qorva_egress::installed_egress_policy())
        GTEST_SKIP() << "this process has installed the egress guard";
    auto broker = qa::ApprovalBroker::create();
    auto sink = std::make_shared<RecordingSink>();
    // Here `false` tells that there was no guard to connect, not that attaching failed; the next
    // line shows the session in the router.
    EXPECT_FALSE(qa::attach_egress_doorbell(broker, sink));
    EXPECT_TRUE(qa::egress_doorbell_router()->is_attached(broker));

    auto lone = qa::ApprovalBroker::create();
    // Without a sink there is no front end to show a question to, so the broker is not attached.
    // The result is `false` as before, and only `is_attached` tells the two cases apart.
    EXPECT_FALSE(qa::attach_egress_doorbell(lone, nullptr));
    EXPECT_FALSE(qa::egress_doorbell_router()->is_attached(lone));
}

TEST(EgressDoorbellRouter, ScopesNestAndRestore) {
    auto router = std::make_shared<qa::EgressDoorbellRouter>();
    auto broker_a = qa::ApprovalBroker::create();
    auto sink_a = std::make_shared<RecordingSink>();
    auto broker_b = qa::ApprovalBroker::create();
    auto sink_b = std::make_shared<RecordingSink>();
    router->attach(broker_a, sink_a);
    router->attach(broker_b, sink_b);

    qa::EgressSessionScope outer(broker_a);
    {
        // The inner scope takes over for this thread, and its end brings back `broker_a`, not the
        // state without a session.
        qa::EgressSessionScope inner(broker_b);
        std::jthread front_end([&] {
            EXPECT_TRUE(broker_b->resolve(announced(*sink_b, 1).resume_token,
                                          qa::ApprovalDecision{true, std::nullopt}));
        });
        EXPECT_EQ(router->ask("h.b.com", "b.com", first_reason, no_cancel()),
                  ConsentAnswer::AllowOnce);
    }
    // With two sessions attached, an ask without a scope would be declined as well. The proof of
    // the restored scope is therefore the announcement at `sink_a`, without which `announced`
    // reports a failure.
    std::jthread front_end([&] {
        EXPECT_TRUE(broker_a->resolve(announced(*sink_a, 1).resume_token,
                                      qa::ApprovalDecision{false, std::nullopt}));
    });
    EXPECT_EQ(router->ask("h.a.com", "a.com", first_reason, no_cancel()), ConsentAnswer::Declined);
}

} // namespace egress_doorbell_test
} // namespace
