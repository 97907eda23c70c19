/*
 * Tests two spending limits. The run tracker is fed tokens, cost, processes, depth and tool time,
 * takes wall time from a fake clock, and is then asked which cap is exceeded first and how the
 * values read as text. The session budget adds up usage by session id, answers each charge with a
 * block reason or nothing, and sends events to an observer, which the tests record as JSON lines
 * and compare in order. Expected texts are exact, so a change in rounding, formatting or event
 * order fails here.
 */
#include <qorva_agent/budget/budget.hpp>

#include <qorva_testkit/clock.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using qorva_agent::budget::BlockReason;
using qorva_agent::budget::BudgetEvent;
using qorva_agent::budget::budget_event_json;
using qorva_agent::budget::BudgetTracker;
using qorva_agent::budget::SessionBudget;
using qorva_config::BudgetConfig;

// Ordered comparisons with NaN are false, so a total that has become NaN is never found to be
// above a cap.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

/// A BudgetConfig built field by field (designated initializers would leave the rest to
/// -Wmissing-field-initializers).
struct caps {
    BudgetConfig c;
// Makes one setter per field, named like the field itself. Each returns the same object, so
// caps().max_wall_time_secs(1).max_cost_usd(0.1) sets two caps and leaves the others as
// BudgetConfig has them by default.
#define QORVA_CAP(name, type)                                                                      \
    caps& name(type v) {                                                                           \
        c.name = v;                                                                                \
        return *this;                                                                              \
    }
    QORVA_CAP(max_wall_time_secs, std::uint64_t)
    QORVA_CAP(max_tool_runtime_secs, std::uint64_t)
    QORVA_CAP(max_processes, std::uint64_t)
    QORVA_CAP(max_agent_depth, std::uint64_t)
    QORVA_CAP(max_tokens_in, std::uint64_t)
    QORVA_CAP(max_tokens_out, std::uint64_t)
    QORVA_CAP(max_cost_usd, double)
#undef QORVA_CAP
    operator BudgetConfig() const { return c; } // NOLINT: implicit on purpose
};

// --- the run budget ------------------------------------------------------------------------------

TEST(BudgetTracker, NoCapsNothingExceededAndEveryLimitEmpty) {
    // The tracker reads wall time from this clock, so advancing it after construction counts as
    // elapsed time. It is declared first so that it is destroyed after the tracker.
    qorva_testkit::FakeClock clock;
    BudgetTracker tracker(BudgetConfig{}, clock);
    clock.advance(std::chrono::hours(10000));
    tracker.add_tokens(1'000'000, 1'000'000);
    tracker.add_cost(1e9);
    EXPECT_EQ(tracker.first_exceeded(), std::nullopt);
    for (auto name : {"max_wall_time", "max_tool_runtime", "max_processes", "max_agent_depth",
                      "max_tokens_in", "max_tokens_out", "max_cost_usd"}) {
        // An unset cap reads as an empty text, which keeps it distinct from a cap of zero, whose
        // text is "0".
        EXPECT_EQ(tracker.limit_text(name), "") << name;
    }
}

// One row of the table: feed drives the tracker, exceeded is the cap that must be reported, and
// cap names the one whose texts are read. The last two may differ. feed is a plain function
// pointer, so the lambdas in the table cannot capture anything.
struct CapCase {
    const char* name;
    BudgetConfig config;
    void (*feed)(BudgetTracker&, qorva_testkit::FakeClock&);
    std::optional<std::string> exceeded;
    std::string cap;
    std::string observed;
    std::string limit;
};

// A cap is exceeded only by a value strictly above it: 100 tokens of 100 pass, 101 do not. Times
// are compared in full but printed with one decimal, so 2 s and 1 ns exceeds a 2 s cap although
// both texts read "2.0s".
TEST(BudgetTracker, CapsTextsAndOrder) {
    const std::vector<CapCase> cases = {
        {"tokens_in equal to cap is not over", caps().max_tokens_in(100),
         [](BudgetTracker& t, qorva_testkit::FakeClock&) { t.add_tokens(100, 0); }, std::nullopt,
         "max_tokens_in", "100", "100"},
        {"tokens_in one over", caps().max_tokens_in(100),
         [](BudgetTracker& t, qorva_testkit::FakeClock&) { t.add_tokens(101, 0); },
         "max_tokens_in", "max_tokens_in", "101", "100"},
        {"wall time 2.53 s of 2 s", caps().max_wall_time_secs(2),
         [](BudgetTracker&, qorva_testkit::FakeClock& c) { c.advance(2530ms); }, "max_wall_time",
         "max_wall_time", "2.5s", "2.0s"},
        {"wall time exactly 2 s", caps().max_wall_time_secs(2),
         [](BudgetTracker&, qorva_testkit::FakeClock& c) { c.advance(2s); }, std::nullopt,
         "max_wall_time", "2.0s", "2.0s"},
        {"wall time 2 s and 1 ns", caps().max_wall_time_secs(2),
         [](BudgetTracker&, qorva_testkit::FakeClock& c) { c.advance(2s + 1ns); },
         "max_wall_time", "max_wall_time", "2.0s", "2.0s"},
        {"cost in dollars", caps().max_cost_usd(0.5),
         [](BudgetTracker& t, qorva_testkit::FakeClock&) { t.add_cost(0.75); }, "max_cost_usd",
         "max_cost_usd", "$0.7500", "$0.5000"},
        {"NaN cost never exceeds", caps().max_cost_usd(0.5),
         [](BudgetTracker& t, qorva_testkit::FakeClock&) { t.add_cost(kNaN); }, std::nullopt,
         "max_cost_usd", "$NaN", "$0.5000"},
        {"earlier cap in the order wins",
         caps().max_wall_time_secs(1).max_cost_usd(0.1),
         [](BudgetTracker& t, qorva_testkit::FakeClock& c) {
             // Cost is fed first and is over its cap (1.0 of 0.1), yet wall time (5 s of 1 s) is
             // the one reported: the order of the checks decides, not the order of the spending.
             t.add_cost(1.0);
             c.advance(5s);
         },
         "max_wall_time", "max_cost_usd", "$1.0000", "$0.1000"},
        {"tool runtime", caps().max_tool_runtime_secs(3),
         [](BudgetTracker& t, qorva_testkit::FakeClock&) {
             // Tool runtimes add up: neither 2 s nor 1.5 s passes the 3 s cap alone, but their sum
             // of 3.5 s does.
             t.add_tool_runtime(2s);
             t.add_tool_runtime(1500ms);
         },
         "max_tool_runtime", "max_tool_runtime", "3.5s", "3.0s"},
        {"processes and depth", caps().max_processes(2).max_agent_depth(1),
         [](BudgetTracker& t, qorva_testkit::FakeClock&) {
             // Two processes only meet their cap of 2, so the check moves on to depth, where 2 is
             // above 1. The texts are then read for the processes cap, which was not exceeded.
             t.add_processes(2);
             t.set_agent_depth(2);
         },
         "max_agent_depth", "max_processes", "2", "2"},
        {"tokens out", caps().max_tokens_out(0),
         [](BudgetTracker& t, qorva_testkit::FakeClock&) { t.add_tokens(0, 1); },
         "max_tokens_out", "max_tokens_out", "1", "0"},
        {"unset cap has an empty limit", BudgetConfig{},
         [](BudgetTracker& t, qorva_testkit::FakeClock&) { t.add_processes(7); }, std::nullopt,
         "max_processes", "7", ""},
        {"unknown names give empty texts", caps().max_tokens_in(1),
         [](BudgetTracker&, qorva_testkit::FakeClock&) {}, std::nullopt, "budget", "", ""},
        {"empty name gives empty texts", caps().max_tokens_in(1),
         [](BudgetTracker&, qorva_testkit::FakeClock&) {}, std::nullopt, "", "", ""},
    };
    for (const auto& c : cases) {
        // Each row gets its own clock and tracker, so no elapsed time or total carries over to the
        // next.
        qorva_testkit::FakeClock clock;
        BudgetTracker tracker(c.config, clock);
        c.feed(tracker, clock);
        EXPECT_EQ(tracker.first_exceeded(), c.exceeded) << c.name;
        EXPECT_EQ(tracker.observed_text(c.cap), c.observed) << c.name;
        EXPECT_EQ(tracker.limit_text(c.cap), c.limit) << c.name;
    }
}

// The largest 64-bit count of seconds cannot be held as 64-bit nanoseconds, which reach about 292
// years. If the conversion wrapped, a huge cap could turn into a small or negative one and stop
// the run at once.
TEST(BudgetTracker, HugeTimeCapsDoNotOverflow) {
    qorva_testkit::FakeClock clock;
    const auto max = std::numeric_limits<std::uint64_t>::max();
    BudgetTracker tracker(caps().max_wall_time_secs(max).max_tool_runtime_secs(max),
                          clock);
    // A hundred years is about 3.15e18 ns, which still fits the signed 64-bit range of about
    // 9.22e18.
    clock.advance(std::chrono::hours(24 * 365 * 100));
    tracker.add_tool_runtime(std::chrono::nanoseconds::max());
    EXPECT_EQ(tracker.first_exceeded(), std::nullopt);
    // The text ends in 616, not 615, because 2^64 - 1 has no exact double and rounds to 2^64.
    EXPECT_EQ(tracker.limit_text("max_wall_time"), "18446744073709551616.0s");
}

// A child tracker answers for its parent's caps as well as its own, so a nested run stops when the
// outer one has run out. Only the name of the cap can come from the parent; the texts describe the
// child.
TEST(BudgetTracker, ParentCapsAreCheckedAfterOwnAndTextsStayOwn) {
    qorva_testkit::FakeClock clock;
    BudgetTracker parent(caps().max_tokens_out(10), clock);
    BudgetTracker child = BudgetTracker::with_parent(caps().max_tokens_out(1000), parent,
                                                     clock);
    child.add_tokens(0, 5);
    EXPECT_EQ(child.first_exceeded(), std::nullopt);

    // Puts the parent over its cap of 10 while the child has used 5 of its own 1000, so the name
    // reported next can only come from the parent.
    parent.add_tokens(0, 11);
    EXPECT_EQ(child.first_exceeded(), "max_tokens_out");
    EXPECT_EQ(child.observed_text("max_tokens_out"), "5");
    EXPECT_EQ(child.limit_text("max_tokens_out"), "1000");

    // The child's own cap is reported first.
    child.add_tokens(0, 2000);
    EXPECT_EQ(child.first_exceeded(), "max_tokens_out");
    EXPECT_EQ(child.observed_text("max_tokens_out"), "2005");
}

// Copying a tracker gives a second handle to the same totals, so spending through either one
// counts for both. The cap of 0 is a real cap, which the first process already exceeds.
TEST(BudgetTracker, CopiesShareState) {
    qorva_testkit::FakeClock clock;
    BudgetTracker a(caps().max_processes(0), clock);
    BudgetTracker b = a;
    b.add_processes(1);
    EXPECT_EQ(a.first_exceeded(), "max_processes");
    EXPECT_EQ(a.snapshot().processes, 1U);
}

// --- the session budget --------------------------------------------------------------------------

struct Recorder {
    std::vector<std::string> lines;
    // The callback keeps a pointer to this Recorder, so the Recorder must stay alive and in place
    // for as long as the budget may report events.
    SessionBudget::Observer observer() {
        return [this](const BudgetEvent& e) { lines.push_back(budget_event_json(e)); };
    }
};

// Follows one session past its ceiling of 1000: 600 is quiet, 900 warns at 0.9, 1100 blocks. A
// warning reaches only the observer, and the call still returns nothing. Crossing the ceiling does
// not undo the charge that crossed it.
TEST(SessionBudget, TokenCeilingWarnsBlocksAndKeepsTheSpend) {
    SessionBudget budget(1000, std::nullopt);
    Recorder rec;
    budget.set_observer(rec.observer());

    EXPECT_EQ(budget.record_session_usage("s", 600, 0.0), std::nullopt);
    EXPECT_EQ(budget.record_session_usage("s", 300, 0.0), std::nullopt);
    const BlockReason over{"per_session_tokens", "1000 tokens", "1100 tokens"};
    EXPECT_EQ(budget.record_session_usage("s", 200, 0.0), over);
    // The 200 tokens were spent: they count, and the session stays blocked.
    EXPECT_EQ(budget.usage("s")->tokens, 1100U);
    // Even a charge of zero gets the block reason, so the return value alone tells a caller that
    // the session is closed.
    EXPECT_EQ(budget.record_session_usage("s", 0, 0.0),
              (BlockReason{"per_session_tokens", "1000 tokens", "1100 tokens"}));
    EXPECT_EQ(budget.record_session_usage("s", 100, 0.0),
              (BlockReason{"per_session_tokens", "1000 tokens", "1200 tokens"}));

    // The charge event comes first in each call, followed by the warning or block it caused. The
    // block event is repeated on every later call, with the total observed by then.
    EXPECT_EQ(rec.lines,
              (std::vector<std::string>{
                  R"({"kind":"charge","session_id":"s","tokens":600,"usd":0.0})",
                  R"({"kind":"charge","session_id":"s","tokens":300,"usd":0.0})",
                  R"({"kind":"cap_warn","session_id":"s","pct_used":0.9})",
                  R"({"kind":"charge","session_id":"s","tokens":200,"usd":0.0})",
                  R"({"kind":"cap_block","session_id":"s","reason":{"CapExceeded":{"kind":"per_session_tokens","limit":"1000 tokens","observed":"1100 tokens"}}})",
                  R"({"kind":"charge","session_id":"s","tokens":0,"usd":0.0})",
                  R"({"kind":"cap_block","session_id":"s","reason":{"CapExceeded":{"kind":"per_session_tokens","limit":"1000 tokens","observed":"1100 tokens"}}})",
                  R"({"kind":"charge","session_id":"s","tokens":100,"usd":0.0})",
                  R"({"kind":"cap_block","session_id":"s","reason":{"CapExceeded":{"kind":"per_session_tokens","limit":"1000 tokens","observed":"1200 tokens"}}})",
              }));
}

// The block is remembered by the session, not worked out anew from the total on each call.
TEST(SessionBudget, ABlockedSessionStaysBlockedWhenItsTotalDrops) {
    SessionBudget budget(std::nullopt, 1.0);
    EXPECT_EQ(budget.record_session_usage("s", 1, 1.25),
              (BlockReason{"per_session_usd", "$1.0000", "$1.2500"}));
    // 1.25 - 1.0 leaves $0.25, well under the ceiling, yet the block holds. The reason shows the
    // current total, so observed may be lower than the limit.
    EXPECT_EQ(budget.record_session_usage("s", 1, -1.0),
              (BlockReason{"per_session_usd", "$1.0000", "$0.2500"}));
    // A NaN price turns the running dollar total into NaN, but it does not lift a block that is
    // already set.
    EXPECT_EQ(budget.record_session_usage("s", 1, kNaN),
              (BlockReason{"per_session_usd", "$1.0000", "$NaN"}));
    EXPECT_EQ(budget.usage("s")->blocked_by, "per_session_usd");
    EXPECT_EQ(budget.usage("s")->tokens, 3U);
}

// As with the run budget, reaching a ceiling is allowed: 900 + 100 makes exactly 1000 and passes,
// and only a higher total blocks.
TEST(SessionBudget, ChargeExactlyAtTheCeilingPasses) {
    SessionBudget budget(1000, std::nullopt);
    EXPECT_EQ(budget.record_session_usage("s", 900, 0.0), std::nullopt);
    EXPECT_EQ(budget.record_session_usage("s", 100, 0.0), std::nullopt);
    EXPECT_EQ(budget.usage("s")->tokens, 1000U);
}

// One row is a single charge against a new budget. An empty cap means no ceiling of that kind,
// while blocked and events hold the returned reason and the observer's lines.
struct WarnCase {
    const char* name;
    std::optional<std::uint64_t> tokens_cap;
    std::optional<double> usd_cap;
    std::uint64_t tokens;
    double usd;
    std::vector<std::string> events;
    std::optional<BlockReason> blocked;
};

// Pins the edges of warning and blocking. A warning comes at 0.80 of a ceiling but not at 0.79,
// and with two ceilings the larger fraction counts: 10 of 100 tokens is 0.1, $0.85 of $1.00 is
// 0.85, so 0.85 is reported. When both ceilings are crossed there is a single block, for tokens. A
// ceiling of zero still allows a charge of zero.
TEST(SessionBudget, Cases) {
    const std::vector<WarnCase> cases = {
        {"$0.79 of $1.00: no warning", std::nullopt, 1.0, 0, 0.79,
         {R"({"kind":"charge","session_id":"s","tokens":0,"usd":0.79})"}, std::nullopt},
        {"$0.80 of $1.00: a warning", std::nullopt, 1.0, 0, 0.8,
         {R"({"kind":"charge","session_id":"s","tokens":0,"usd":0.8})",
          R"({"kind":"cap_warn","session_id":"s","pct_used":0.8})"},
         std::nullopt},
        {"both crossed: tokens reported", 10, 1.0, 11, 2.0,
         {R"({"kind":"charge","session_id":"s","tokens":11,"usd":2.0})",
          R"({"kind":"cap_block","session_id":"s","reason":{"CapExceeded":{"kind":"per_session_tokens","limit":"10 tokens","observed":"11 tokens"}}})"},
         BlockReason{"per_session_tokens", "10 tokens", "11 tokens"}},
        {"dollars crossed", 10, 1.0, 1, 1.25,
         {R"({"kind":"charge","session_id":"s","tokens":1,"usd":1.25})",
          R"({"kind":"cap_block","session_id":"s","reason":{"CapExceeded":{"kind":"per_session_usd","limit":"$1.0000","observed":"$1.2500"}}})"},
         BlockReason{"per_session_usd", "$1.0000", "$1.2500"}},
        {"larger fraction of the two", 100, 1.0, 10, 0.85,
         {R"({"kind":"charge","session_id":"s","tokens":10,"usd":0.85})",
          R"({"kind":"cap_warn","session_id":"s","pct_used":0.85})"},
         std::nullopt},
        {"zero ceiling blocks one token", 0, std::nullopt, 1, 0.0,
         {R"({"kind":"charge","session_id":"s","tokens":1,"usd":0.0})",
          R"({"kind":"cap_block","session_id":"s","reason":{"CapExceeded":{"kind":"per_session_tokens","limit":"0 tokens","observed":"1 tokens"}}})"},
         BlockReason{"per_session_tokens", "0 tokens", "1 tokens"}},
        {"zero ceiling, zero tokens: 0/0 gives no warning", 0, std::nullopt, 0, 0.0,
         {R"({"kind":"charge","session_id":"s","tokens":0,"usd":0.0})"}, std::nullopt},
        {"no ceilings: no warning", std::nullopt, std::nullopt, 1'000'000, 1e6,
         {R"({"kind":"charge","session_id":"s","tokens":1000000,"usd":1000000.0})"},
         std::nullopt},
        {"NaN price is written null and neither blocks nor warns", std::nullopt, 1.0, 5, kNaN,
         {R"({"kind":"charge","session_id":"s","tokens":5,"usd":null})"}, std::nullopt},
    };
    for (const auto& c : cases) {
        // A fresh budget for each row, since all rows charge the session "s" and a block would
        // otherwise stay with it.
        SessionBudget budget(c.tokens_cap, c.usd_cap);
        Recorder rec;
        budget.set_observer(rec.observer());
        EXPECT_EQ(budget.record_session_usage("s", c.tokens, c.usd), c.blocked) << c.name;
        EXPECT_EQ(rec.lines, c.events) << c.name;
    }
}

// The ceiling applies to each session separately: 90 and 90 would make 180 of 100 if they shared a
// total.
TEST(SessionBudget, SessionsAreTotalledApart) {
    SessionBudget budget(100, std::nullopt);
    EXPECT_EQ(budget.record_session_usage("a", 90, 0.0), std::nullopt);
    EXPECT_EQ(budget.record_session_usage("b", 90, 0.0), std::nullopt);
    EXPECT_EQ(budget.usage("a")->tokens, 90U);
    EXPECT_EQ(budget.usage("b")->tokens, 90U);
    // A session that was never charged has no usage at all, rather than a usage of zero.
    EXPECT_EQ(budget.usage("c"), std::nullopt);
}

// The session's token ceiling is the sum of the input and output caps, 5 + 7 = 12, or the one that
// is set. The sum stops at the largest value, where wrapping would turn max + 7 into a ceiling of
// 6. Wall time and process caps give no session ceiling.
TEST(SessionBudget, CeilingsFromTheSessionCapSection) {
    const auto max = std::numeric_limits<std::uint64_t>::max();
    struct Case {
        BudgetConfig cap;
        std::optional<std::uint64_t> tokens;
        std::optional<double> usd;
    };
    const std::vector<Case> cases = {
        {BudgetConfig{}, std::nullopt, std::nullopt},
        {caps().max_tokens_in(5).max_tokens_out(7), 12, std::nullopt},
        {caps().max_tokens_in(5), 5, std::nullopt},
        {caps().max_tokens_out(7).max_cost_usd(2.5), 7, 2.5},
        {caps().max_tokens_in(max).max_tokens_out(7), max, std::nullopt},
        {caps().max_wall_time_secs(9).max_processes(3), std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        auto budget = SessionBudget::from_session_cap(c.cap);
        EXPECT_EQ(budget.per_session_tokens(), c.tokens);
        EXPECT_EQ(budget.per_session_usd(), c.usd);
    }
}

// The cap name, limit and observed value go into the message exactly as the reason holds them,
// already formatted with their dollar signs.
TEST(SessionBudget, BlockMessage) {
    EXPECT_EQ(qorva_agent::budget::block_message(
                  BlockReason{"per_session_usd", "$1.0000", "$1.2500"}),
              "Run stopped: budget cap 'per_session_usd' exceeded (limit $1.0000, observed "
              "$1.2500). The session has reached its configured spend ceiling.");
}

} // namespace
