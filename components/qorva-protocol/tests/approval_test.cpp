/*
 * Pins the rules by which a tool call waits for a decision and by which later calls skip the wait.
 * A test registers a call, keeps the receiver it gets, answers through the registry by call id,
 * then checks both the decision received and the grants left behind. Layers share their parent's
 * waiting calls but keep grants of their own. Prefix rules are tested on whole commands through
 * the registry and on single segments through the matching function. Deadlines run on a fake clock
 * where exact times matter, and the sweeper tests run the expiry on a real runtime.
 */
#include <qorva_protocol/approval.hpp>

#include <qorva_testkit/clock.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace qorva_protocol {
namespace {
namespace approval_test {

using namespace std::chrono_literals;
using qorva_runtime::CancelToken;
using qorva_runtime::RecvError;

constexpr auto patience = std::chrono::seconds(30); // only a hang runs into it

ApprovalDecision receive(qorva_runtime::OneshotReceiver<ApprovalDecision>& reply) {
    auto got = reply.recv_for(patience, CancelToken::never());
    if (!got) {
        ADD_FAILURE() << "no decision: " << got.error().display();
        return ApprovalDecision::denied("<none>");
    }
    return std::move(*got);
}

// Looks without waiting. A decision that has arrived is also reported as Empty, so Closed is the
// telling result: the sending side is gone and no answer was left.
RecvError::Kind closed_reason(qorva_runtime::OneshotReceiver<ApprovalDecision>& reply) {
    auto got = reply.try_recv();
    return got ? RecvError::Kind::Empty : got.error().kind();
}

TEST(ApprovalRegistry, ScopeAlwaysMakesTheToolAlwaysAllowed) {
    ApprovalRegistry registry(300s);
    auto once = registry.register_call("c1", ToolCategory::Exec, "Bash");
    registry.approve("c1", ApprovalScope::once(), std::nullopt);
    EXPECT_EQ(receive(once), ApprovalDecision::approved());
    // A single approval lets its own call through and leaves no grant for the tool.
    EXPECT_FALSE(registry.is_always_allowed("Bash"));

    auto always = registry.register_call("c2", ToolCategory::Exec, "Bash");
    registry.approve("c2", ApprovalScope::always(), "yes");
    EXPECT_EQ(receive(always), ApprovalDecision::approved("yes"));
    EXPECT_TRUE(registry.is_always_allowed("Bash"));
    // The grant is tied to the tool's name, not to the category both tools might share.
    EXPECT_FALSE(registry.is_always_allowed("Write"));
    EXPECT_EQ(registry.pending_count(), 0u);
}

/// A sub-agent's layer: its calls wait and are answered in the parent's table, its answers'
/// scopes grow its own grants, and the parent's grants cover it.
TEST(ApprovalRegistry, ALayersGrantsStayWithItAndReadThroughToItsParents) {
    auto parent = std::make_shared<ApprovalRegistry>(300s);
    auto child = ApprovalRegistry::layer_over(parent);
    auto sibling = ApprovalRegistry::layer_over(parent);

    // The child's call waits where the front end answers the parent's.
    auto reply = child->register_call("k1", ToolCategory::Edit, "Write");
    // Both counts read the same table, so the child's one call shows up as 1 in each.
    EXPECT_EQ(parent->pending_count(), 1u);
    EXPECT_EQ(child->pending_count(), 1u);
    parent->approve("k1", ApprovalScope::always(), std::nullopt);
    EXPECT_EQ(receive(reply), ApprovalDecision::approved());
    // The answer was given through the parent, yet the grant lands in the layer that registered
    // the call. Neither the parent nor a sibling gains anything from it.
    EXPECT_TRUE(child->is_always_allowed("Write"));
    EXPECT_FALSE(parent->is_always_allowed("Write"));
    EXPECT_FALSE(sibling->is_always_allowed("Write"));

    auto rule = child->register_call("k2", ToolCategory::Exec, "Bash");
    // Prefix rules follow the same path as tool grants: resolved at the parent, stored in the
    // child.
    EXPECT_TRUE(parent->resolve("k2", true, ApprovalScope::always_prefix("git status"), std::nullopt));
    EXPECT_EQ(receive(rule), ApprovalDecision::approved());
    EXPECT_TRUE(child->is_pre_approved("exec", "git status --short"));
    EXPECT_FALSE(parent->is_pre_approved("exec", "git status --short"));
    EXPECT_FALSE(sibling->is_pre_approved("exec", "git status --short"));

    // The parent's grants, also those given after the child was made, cover the child and the
    // child's own children.
    auto own = parent->register_call("p1", ToolCategory::Exec, "Bash");
    parent->approve("p1", ApprovalScope::always(), std::nullopt);
    EXPECT_EQ(receive(own), ApprovalDecision::approved());
    // Grants are looked up through the whole chain: "Bash" comes from the parent two levels up,
    // "Write" from the child one level up. The sibling shares only the parent, so it lacks
    // "Write".
    auto grandchild = ApprovalRegistry::layer_over(child);
    EXPECT_TRUE(child->is_always_allowed("Bash"));
    EXPECT_TRUE(grandchild->is_always_allowed("Bash"));
    EXPECT_TRUE(grandchild->is_always_allowed("Write"));
    EXPECT_FALSE(sibling->is_always_allowed("Write"));
    auto prefix = parent->register_call("p2", ToolCategory::Exec, "Bash");
    parent->approve("p2", ApprovalScope::always_prefix("ls"), std::nullopt);
    EXPECT_EQ(receive(prefix), ApprovalDecision::approved());
    // Segments of one command may be covered by different layers: "ls -la" by the parent's rule
    // "ls", "git status" by the child's rule. The parent sees only its own rule, so for it the
    // second segment is uncovered and the whole command is refused.
    EXPECT_TRUE(grandchild->is_pre_approved("exec", "ls -la && git status"));
    EXPECT_FALSE(parent->is_pre_approved("exec", "ls -la && git status"));

    // The mode, the deadlines and the closed input are the parent's.
    parent->set_mode(ApprovalMode::AutoEdit);
    EXPECT_EQ(grandchild->mode_name(), "auto_edit");
    EXPECT_TRUE(grandchild->is_pre_approved("edit", std::nullopt));
    auto late = grandchild->register_call("g1", ToolCategory::Exec, "Bash");
    // An empty callback is accepted. Closing the parent's input also denies the call the
    // grandchild registered, since that call waits in the shared table.
    parent->close_host_input({});
    EXPECT_EQ(receive(late), ApprovalDecision::denied(std::string(host_input_closed_reason)));
    EXPECT_EQ(parent->pending_count(), 0u);
}

TEST(ApprovalRegistry, AnswersForCallsNotPendingChangeNothing) {
    ApprovalRegistry registry(300s);
    // An answer for an unknown call must not leave a grant either. Had the rule "git" below been
    // stored, "git status" would be pre-approved.
    registry.approve("ghost", ApprovalScope::always(), std::nullopt);
    registry.complete("ghost", ApprovalDecision::denied("x"));
    EXPECT_FALSE(
        registry.resolve("ghost", true, ApprovalScope::always_prefix("git"), std::nullopt));
    EXPECT_FALSE(registry.is_pre_approved("exec", "git status"));

    // A second answer finds the call already answered.
    auto reply = registry.register_call("c1", ToolCategory::Edit, "Write");
    registry.complete("c1", ApprovalDecision::denied("not now"));
    // The denial has already taken c1 out of the table, so this approval changes neither the
    // decision nor the grants; its wide scope is dropped with it.
    registry.approve("c1", ApprovalScope::always(), std::nullopt);
    EXPECT_EQ(receive(reply), ApprovalDecision::denied("not now"));
    EXPECT_FALSE(registry.is_always_allowed("Write"));
}

TEST(ApprovalRegistry, ResolveTellsWhetherTheCallWasPending) {
    ApprovalRegistry registry(300s);
    auto denied = registry.register_call("c1", ToolCategory::Exec, "Bash");
    // On a denial, neither the scope nor the message is used: the waiter gets the fixed text
    // "denied by host" and the tool gains no grant.
    EXPECT_TRUE(registry.resolve("c1", false, ApprovalScope::always(), "ignored"));
    EXPECT_EQ(receive(denied), ApprovalDecision::denied("denied by host"));
    EXPECT_FALSE(registry.is_always_allowed("Bash"));
    // The first answer removed the entry, so the same id now reports that nothing was pending.
    EXPECT_FALSE(registry.resolve("c1", false, ApprovalScope::once(), std::nullopt));

    auto approved = registry.register_call("c2", ToolCategory::Exec, "Bash");
    EXPECT_TRUE(registry.resolve("c2", true, ApprovalScope::always(), "ok"));
    EXPECT_EQ(receive(approved), ApprovalDecision::approved("ok"));
    EXPECT_TRUE(registry.is_always_allowed("Bash"));
}

TEST(ApprovalRegistry, ClosedHostInputDeniesWaitingAndLaterCallsAtOnce) {
    ApprovalRegistry registry(300s);
    auto waiting = registry.register_call("c1", ToolCategory::Exec, "Bash");
    int denials = 0;
    // The callback runs once for each call denied because of the closed input: first for the
    // waiting c1, later for c2 as it is registered.
    registry.close_host_input([&denials] { ++denials; });
    const auto closed = ApprovalDecision::denied(std::string(host_input_closed_reason));
    EXPECT_EQ(receive(waiting), closed);
    EXPECT_EQ(denials, 1);
    // Registering after the close still returns a receiver, but its denial is already decided and
    // no entry stays in the table.
    auto later = registry.register_call("c2", ToolCategory::Edit, "Write");
    EXPECT_EQ(receive(later), closed);
    EXPECT_EQ(denials, 2);
    EXPECT_EQ(registry.pending_count(), 0u);
    // An answer that comes after finds nothing waiting.
    registry.approve("c2", ApprovalScope::always(), std::nullopt);
    EXPECT_FALSE(registry.is_always_allowed("Write"));
}

TEST(ApprovalRegistry, RemoveAndReplacementCloseTheWait) {
    ApprovalRegistry registry(300s);
    auto removed = registry.register_call("c1", ToolCategory::Exec, "Bash");
    // Removing a call sends no decision. The waiter sees its channel closed, which it must tell
    // apart from a denial.
    registry.remove("c1");
    EXPECT_EQ(closed_reason(removed), RecvError::Kind::Closed);

    auto first = registry.register_call("c2", ToolCategory::Exec, "Bash");
    // Registering an id that is still pending replaces the old entry: the first waiter is closed,
    // the count stays at 1 and the answer goes to the second.
    auto second = registry.register_call("c2", ToolCategory::Exec, "Bash");
    EXPECT_EQ(closed_reason(first), RecvError::Kind::Closed);
    EXPECT_EQ(registry.pending_count(), 1u);
    registry.approve("c2", ApprovalScope::once(), std::nullopt);
    EXPECT_EQ(receive(second), ApprovalDecision::approved());
}

// The inner block drops the receiver at once, but the entry stays until it is answered or swept.
// It therefore still counts as pending, and its approval is taken in full, unlike one for an
// unknown id.
TEST(ApprovalRegistry, AnswerToAGoneWaiterIsDropped) {
    ApprovalRegistry registry(300s);
    { auto reply = registry.register_call("c1", ToolCategory::Exec, "Bash"); }
    registry.approve("c1", ApprovalScope::always(), std::nullopt);
    EXPECT_EQ(registry.pending_count(), 0u);
    EXPECT_TRUE(registry.is_always_allowed("Bash")); // the scope is remembered all the same
}

// One command and whether the rule "git status" should let it run without asking.
struct PrefixCase {
    std::string command;
    bool pre_approved;
};

class PrefixRules : public testing::TestWithParam<PrefixCase> {};

// The command is split at "&&", "||", "|", ";" and newlines, and each segment that is not blank
// must match a rule. "git status; rm -rf /" gives "git status", which matches, and "rm -rf /",
// which does not, so the whole is refused.
TEST_P(PrefixRules, CoverEverySegmentOrNothing) {
    const auto& c = GetParam();
    ApprovalRegistry registry(300s);
    auto reply = registry.register_call("c1", ToolCategory::Exec, "Bash");
    registry.approve("c1", ApprovalScope::always_prefix("git status"), std::nullopt);
    EXPECT_EQ(registry.is_pre_approved("exec", c.command), c.pre_approved) << c.command;
    // Rules are per category.
    EXPECT_FALSE(registry.is_pre_approved("edit", c.command)) << c.command;
}

// Command substitution, redirection and a lone "&" refuse the command even though its text starts
// with the prefix. "git status > ~/.bashrc" would pass the word-boundary test, yet it writes a
// file. Inputs with no real segment, such as "" and " ; \n ", are refused too: having nothing
// uncovered is not enough.
INSTANTIATE_TEST_SUITE_P(
    GitStatus, PrefixRules,
    testing::Values(
        PrefixCase{"git status", true}, PrefixCase{"git status --short", true},
        PrefixCase{"   git status\t-s  ", true}, PrefixCase{"git status && git status", true},
        PrefixCase{"git status || git status -s", true},
        PrefixCase{"git status | git status", true},
        PrefixCase{"git status\ngit status --porcelain", true},
        PrefixCase{"git status; git status", true},
        PrefixCase{"git status\xc2\xa0-s", true}, // a no-break space is white space too
        PrefixCase{"git status; rm -rf /", false},
        PrefixCase{"git status && curl example.test", false}, PrefixCase{"git statusx", false},
        PrefixCase{"git status-all", false}, PrefixCase{"git", false},
        PrefixCase{"git status $(rm -rf /)", false}, PrefixCase{"git status `rm -rf /`", false},
        PrefixCase{"git status & rm -rf /", false}, PrefixCase{"& git status", false},
        PrefixCase{"git status &", false}, PrefixCase{"git status &&& git status", false},
        PrefixCase{"git status <(cat x)", false}, PrefixCase{"git status >(cat)", false},
        PrefixCase{"git status > ~/.bashrc", false}, PrefixCase{"git status >> log.txt", false},
        PrefixCase{"git status < input", false}, PrefixCase{"git status <<EOF", false},
        PrefixCase{"git status 2>&1", false}, PrefixCase{"", false}, PrefixCase{" ; \n ", false}));

// A call that gives no command text has nothing to compare, so a rule for its category does not
// cover it.
TEST(ApprovalRegistry, NoCommandIsNeverCoveredByARule) {
    ApprovalRegistry registry(300s);
    auto reply = registry.register_call("c1", ToolCategory::Exec, "Bash");
    registry.approve("c1", ApprovalScope::always_prefix("git"), std::nullopt);
    EXPECT_FALSE(registry.is_pre_approved("exec", std::nullopt));
    EXPECT_TRUE(registry.is_pre_approved("exec", "git log"));
}

TEST(ApprovalRegistry, SeveralPrefixesCoverDifferentSegments) {
    ApprovalRegistry registry(300s);
    // The id "c" can be used again in each round because the approval takes the entry out, while
    // the rules add up.
    for (const char* prefix : {"git:*", "npm run {script}", "ls"}) {
        auto reply = registry.register_call("c", ToolCategory::Exec, "Bash");
        registry.approve("c", ApprovalScope::always_prefix(prefix), std::nullopt);
    }
    // After the cut the rules are "git", "npm run" and "ls". The three segments "git log", "npm
    // run build" and "ls -la" each match a different one.
    EXPECT_TRUE(registry.is_pre_approved("exec", "git log && npm run build | ls -la"));
    // "npm test" starts with "npm" but not with "npm run", so this one segment refuses the
    // command.
    EXPECT_FALSE(registry.is_pre_approved("exec", "git log && npm test"));
    EXPECT_FALSE(registry.is_pre_approved("exec", "lsof"));
}

// The UI's editor tells the user "always allow commands starting with: rm *.o"; the rule it
// stores covers that text and no wider command, while a host's "git commit:*" keeps the rule
// syntax.
TEST(ApprovalRegistry, AnEditorsPrefixCoversOnlyTheTextItShowed) {
    struct Case {
        std::string command;
        bool covered;
    };
    ApprovalRegistry registry(300s);
    // The first three scopes are taken as plain text, while the last one is cut at its colon to
    // "git commit". If "rm *.o" were cut in that way it would become "rm" and cover "rm -rf keep";
    // "make:all" would become "make" and cover "make install".
    for (const auto& scope : {ApprovalScope::always_literal_prefix("rm *.o"),
                              ApprovalScope::always_literal_prefix("rm {a,b}.o "),
                              ApprovalScope::always_literal_prefix("make:all"),
                              ApprovalScope::always_prefix("git commit:*")}) {
        auto reply = registry.register_call("c", ToolCategory::Exec, "Bash");
        registry.approve("c", scope, std::nullopt);
    }
    const Case cases[] = {
        {"rm *.o", true},     {"rm *.o lib/*.o", true}, {"rm -rf keep", false},
        {"rm *.old", false},  {"rm {a,b}.o", true},     {"rm a.o", false},
        {"make:all", true},   {"make install", false},  {"git commit -m x", true},
        {"git commit", true}, {"git push", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(registry.is_pre_approved("exec", c.command), c.covered) << c.command;
    // The flag in the scope marks the text as literal and takes part in equality, so two scopes
    // with the same text differ when one is literal.
    EXPECT_EQ(ApprovalScope::always_literal_prefix("rm *.o"),
              (ApprovalScope{ApprovalScope::AlwaysPrefix{"rm *.o", true}}));
    EXPECT_NE(ApprovalScope::always_literal_prefix("rm *.o"),
              ApprovalScope::always_prefix("rm *.o"));
}

TEST(ApprovalRegistry, ModesPreApproveByCategory) {
    ApprovalRegistry registry(300s);
    EXPECT_EQ(registry.mode_name(), "default");
    // In the default mode no category passes on its own; a grant or an answer is needed.
    for (const char* category : {"info", "edit", "exec", "mcp"}) {
        EXPECT_FALSE(registry.is_pre_approved(category, std::nullopt)) << category;
    }
    // Auto-edit lets info and edit through even without a command, while exec and mcp still have
    // to ask.
    registry.set_mode(ApprovalMode::AutoEdit);
    EXPECT_EQ(registry.mode_name(), "auto_edit");
    EXPECT_TRUE(registry.is_pre_approved("info", std::nullopt));
    EXPECT_TRUE(registry.is_pre_approved("edit", std::nullopt));
    EXPECT_FALSE(registry.is_pre_approved("exec", std::nullopt));
    EXPECT_FALSE(registry.is_pre_approved("mcp", "anything"));
    registry.set_mode(ApprovalMode::Force);
    EXPECT_EQ(registry.mode_name(), "force");
    EXPECT_EQ(registry.mode(), ApprovalMode::Force);
    for (const char* category : {"info", "edit", "exec", "mcp"}) {
        EXPECT_TRUE(registry.is_pre_approved(category, std::nullopt)) << category;
    }
    // The mode comes first: even a command a rule would refuse runs in mode force.
    EXPECT_TRUE(registry.is_pre_approved("exec", "rm -rf / > /dev/null &"));
}

// One rule, one segment of a command and whether the rule covers it.
struct MatchCase {
    std::string prefix;
    std::string segment;
    bool matches;
};

// The prefix is cut at the first "{", "*" or ":", then trimmed. The trimmed segment must equal the
// rest or go on with white space, and case counts. "npm run {script}" becomes "npm run": "npm run
// build" goes on with a space and matches, "npm runner" goes on with "n" and does not. When the
// cut leaves nothing, as for "*" or "{x}", the rule matches no command, where an empty prefix
// would otherwise match every one.
TEST(PrefixRuleMatches, CutsPlaceholdersAndNeedsAWordBoundary) {
    const MatchCase cases[] = {
        {"git status", "git status", true},
        {"git status", "  git status -s", true},
        {"git status", "git statusx", false},
        {"git ", "git status", true},
        {"  git  ", "git", true},
        {"git:*", "git log", true},
        {"git:*", "gitk", false},
        {"npm run {script}", "npm run build", true},
        {"npm run {script}", "npm runner", false},
        {"cargo *", "cargo test", true},
        {"{x}", "anything", false},
        {"*", "anything", false},
        {":", "anything", false},
        {"", "anything", false},
        {"   ", "anything", false},
        {"Git", "git status", false},
        {"ls", "ls\t-la", true},
        {"ls", "ls\xe3\x80\x80-la", true}, // U+3000 ideographic space
        {"ls", "ls\xc3\xa9", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(prefix_rule_matches(c.prefix, c.segment), c.matches)
            << '"' << c.prefix << "\" / \"" << c.segment << '"';
    }
}

TEST(ApprovalRegistry, OverdueWaitsAreDeniedAtTheDeadline) {
    qorva_testkit::FakeClock clock;
    // The registry reads time from this clock, so deadlines move only when the test advances it.
    ApprovalRegistry registry(300s, clock);
    auto first = registry.register_call("c1", ToolCategory::Exec, "Bash");
    clock.advance(100s);
    auto second = registry.register_call("c2", ToolCategory::Exec, "Bash");
    // c1 was registered at 0 s and is due at 300 s, c2 at 100 s and is due at 400 s. The clock now
    // stands at 299 s, one second short of the first deadline.
    clock.advance(199s);
    EXPECT_EQ(registry.expire_overdue(), 0u);
    clock.advance(1s); // c1 is due exactly now
    EXPECT_EQ(registry.expire_overdue(), 1u);
    EXPECT_EQ(receive(first), ApprovalDecision::denied("approval timed out (no host response)"));
    // c2 still has 100 s left, so its channel must be open and unanswered while c1 is expired.
    EXPECT_EQ(closed_reason(second), RecvError::Kind::Empty);
    clock.advance(100s);
    EXPECT_EQ(registry.expire_overdue(), 1u);
    EXPECT_EQ(receive(second), ApprovalDecision::denied("approval timed out (no host response)"));
    EXPECT_EQ(registry.expire_overdue(), 0u);
}

TEST(ApprovalRegistry, SweepRemovesEntriesWhoseWaiterIsGone) {
    qorva_testkit::FakeClock clock;
    ApprovalRegistry registry(300s, clock);
    { auto gone = registry.register_call("c1", ToolCategory::Exec, "Bash"); }
    auto kept = registry.register_call("c2", ToolCategory::Exec, "Bash");
    // The clock has not moved, so no deadline has passed. The one entry counted is c1, removed
    // because its receiver is gone; c2 keeps waiting.
    EXPECT_EQ(registry.expire_overdue(), 1u);
    EXPECT_EQ(registry.pending_count(), 1u);
}

TEST(ApprovalSweeper, AnswersAWaitNobodyAnswersWithAShortDeadline) {
    qorva_runtime::Runtime runtime(qorva_runtime::RuntimeOptions{.worker_threads = 1});
    auto registry = std::make_shared<ApprovalRegistry>(20ms);
    // The sweep runs on the runtime's worker thread while the test blocks in receive. With a
    // deadline of 20 ms and a sweep every 5 ms, the denial comes from the sweeper alone.
    auto sweeper = ApprovalRegistry::spawn_sweeper(registry, runtime, 5ms);
    ASSERT_TRUE(sweeper.has_value());
    auto reply = registry->register_call("c1", ToolCategory::Mcp, "mcp__fs__read");
    EXPECT_EQ(receive(reply), ApprovalDecision::denied("approval timed out (no host response)"));
    EXPECT_EQ(registry->pending_count(), 0u);
    auto stopped = sweeper->abort();
    (void)stopped;
}

TEST(ApprovalSweeper, FollowsTheRegistrysClock) {
    qorva_testkit::FakeClock clock;
    qorva_runtime::Runtime runtime(qorva_runtime::RuntimeOptions{.worker_threads = 1});
    auto registry = std::make_shared<ApprovalRegistry>(300s, clock);
    auto reply = registry->register_call("c1", ToolCategory::Exec, "Bash");
    auto sweeper = ApprovalRegistry::spawn_sweeper(registry, runtime, 2ms);
    ASSERT_TRUE(sweeper.has_value());
    // The sweeper wakes every 2 ms of real time but judges deadlines by the registry's clock.
    // Advancing that clock by 300 s makes c1 due at the next sweep, with no real wait of that
    // length.
    clock.advance(300s);
    EXPECT_EQ(receive(reply), ApprovalDecision::denied("approval timed out (no host response)"));
    (void)sweeper->abort();
}

TEST(ApprovalSweeper, RefusesAZeroPeriod) {
    qorva_runtime::Runtime runtime(qorva_runtime::RuntimeOptions{.worker_threads = 1});
    // A zero period comes back as an error value with its own kind, and no sweeper is handed out.
    auto sweeper =
        ApprovalRegistry::spawn_sweeper(std::make_shared<ApprovalRegistry>(300s), runtime, 0s);
    ASSERT_FALSE(sweeper.has_value());
    EXPECT_EQ(sweeper.error().kind(), SweeperError::Kind::ZeroPeriod);
    EXPECT_EQ(sweeper.error().display(), "`period` must be non-zero.");
}

} // namespace approval_test
} // namespace
} // namespace qorva_protocol
