// Engine events applied to the terminal UI's state: whole App values after event sequences.

#include <qorva_cli/tui/event_bridge.hpp>
#include <qorva_cli/tui/views/result_views.hpp>

#include <qorva_agent/orchestration/execute.hpp>

#include <qorva_cli/tui/render/agents_strip.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace qorva_cli::tui {
namespace {
namespace event_bridge_test {

namespace ev = qorva_protocol::event;
namespace qp = qorva_protocol;
using nlohmann::json;

// Counts rings through the process-wide bell hook. The installed callback holds this object's
// address, so a Bell must stay where it was built, and the destructor clears the hook before that
// address goes stale for the next test.
struct Bell {
    Bell() {
        set_bell([this] { ++rings; });
    }
    // Without this reset, a ring in a later test would increment a counter that has already been
    // destroyed.
    ~Bell() { set_bell(nullptr); }
    int rings = 0;
};

// Gives each test a fresh App, a clock moved by hand and a counted bell. App's clock callback
// captures this object's address, so a Fixture must not be copied or moved. The bell is declared
// first and is therefore destroyed last, after the App.
struct Fixture {
    Bell bell;
    // Starting an hour past the clock's zero point keeps every fixture time distinct from a
    // default Instant.
    Instant t0 = Instant{} + std::chrono::hours(1);
    // Time passes only when a test adds to this field, which makes durations exact. It is
    // initialised from t0 and so has to be declared after it.
    Instant now = t0;
    App app{SurfaceKind::Workspace};
    Fixture() { app.now = [this] { return now; }; }
    // Feeds the events one at a time, in list order, so each sees the state left by the one
    // before. The vector is taken by value because each event is moved into the translator.
    void apply(std::vector<qp::ProtocolEvent> events) {
        for (auto& e : events) translate_engine_event(app, std::move(e));
    }
};

// Builds a call on turn "tui-1". The category is Exec even for Read or Edit, so what the tests
// expect of a card or a file list has to come from the tool's name and input.
ev::ToolRequest request(std::string id, std::string name, json input) {
    return ev::ToolRequest{"tui-1", std::move(id), qp::ProtocolToolInfo{std::move(name), qp::ToolCategory::Exec, std::move(input), ""}};
}

TEST(EventBridge, DeltasBeforeTheStreamAreDroppedAndATurnBecomesOneEntry) {
    Fixture f;
    // The first delta comes before StreamStart, when there is no open stream to add to, so "lost"
    // must not turn up in the text. The next two are joined without a separator.
    f.apply({ev::TextDelta{"lost", "tui-1"}, ev::StreamStart{"tui-1"}, ev::TextDelta{"Hello ", "tui-1"},
             ev::TextDelta{"there", "tui-1"}});
    EXPECT_EQ(f.app.stream_text, "Hello there");
    EXPECT_EQ(f.app.activity, ActivityState::of(ActivityState::Kind::DraftingReply));
    // Reasoning that arrives after reply text has begun must not move the activity line back from
    // drafting.
    f.apply({ev::Thinking{"hm", "tui-1"}});
    EXPECT_EQ(f.app.activity.kind, ActivityState::Kind::DraftingReply);
    f.now += std::chrono::seconds(3);
    f.apply({ev::StreamEnd{"tui-1", qp::StreamFinishReason::Stop, qp::ProtocolUsage{5, 7, {}, {}}}});
    // The late "hm" leaves no thinking block; the entry holds the reply text alone.
    EXPECT_EQ(f.app.transcript, (std::vector<TranscriptEntry>{
                                    {TranscriptRole::Assistant, {TextBlock{"Hello there"}}}}));
    EXPECT_FALSE(f.app.streaming);
    EXPECT_EQ(f.app.activity.kind, ActivityState::Kind::Idle);
    // The meter takes the second usage figure, the 7 output tokens, and not the 5 input tokens or
    // the sum of 12.
    EXPECT_EQ(f.app.stream_output_tokens, 7u);
    EXPECT_TRUE(f.app.pulses.empty());
}

// The context meter reads the prompt of the last request the engine made, as each request's
// trace reports it.
TEST(EventBridge, TheContextMeterFollowsEachRequestsPrompt) {
    Fixture f;
    f.app.context_window = 200000;
    f.app.context_tokens = 1200;
    // The trace comes while the stream is still open, so the meter moves from 1200 to 153600
    // without waiting for the turn to end.
    f.apply({ev::StreamStart{"tui-1"}, ev::TraceEvent{"tui-1", json{{"input_tokens", 153600}, {"turn", 0}}}});
    EXPECT_EQ(f.app.context_tokens, 153600u);
    // A smaller prompt replaces a larger one: the meter shows the latest figure, neither a maximum
    // nor a sum.
    f.apply({ev::TraceEvent{"tui-1", json{{"input_tokens", 9000}, {"turn", 1}}}});
    EXPECT_EQ(f.app.context_tokens, 9000u);
    // A trace without a count leaves the meter as it was.
    f.apply({ev::TraceEvent{"tui-1", json{{"turn", 2}}}, ev::TraceEvent{"tui-1", json::array()}});
    EXPECT_EQ(f.app.context_tokens, 9000u);
    EXPECT_EQ(f.app.view_snapshot().context_tokens, 9000u);
}

TEST(EventBridge, ReasoningTagsBecomeAThinkingBlock) {
    Fixture f;
    // The opening tag is split across two deltas, "<thi" and "nk>". The first half has to be
    // recognised together with the second, or the tag would leak into the reply as text.
    f.apply({ev::StreamStart{"tui-1"}, ev::TextDelta{"<thi", "tui-1"}, ev::TextDelta{"nk>plan it</think>Done.", "tui-1"}});
    f.now += std::chrono::seconds(4);
    f.apply({ev::StreamEnd{"tui-1", qp::StreamFinishReason::Stop, qp::ProtocolUsage{1, 9, {}, {}}}});
    // The thinking block carries the 4 seconds the clock moved and the 9 output tokens. It follows
    // the text block although its words streamed first.
    EXPECT_EQ(f.app.transcript, (std::vector<TranscriptEntry>{
                                    {TranscriptRole::Assistant,
                                     {TextBlock{"Done."}, ThinkingBlock{"plan it", 4, 9}}}}));
}

TEST(EventBridge, ToolCardsFollowTheirCallAndFilesAreRecorded) {
    Fixture f;
    // The call id "c1" is deliberately used twice. The first call runs, streams a chunk and fails;
    // then a second request reuses the id, and a cancellation for "c1" follows that could mean
    // either card.
    f.apply({ev::StreamStart{"tui-1"}, ev::TextDelta{"Reading.", "tui-1"},
             request("c1", "Read", {{"file_path", "/src/./a.cpp"}}),
             ev::ToolRunning{"tui-1", "c1", "Read"}, ev::ToolChunk{"tui-1", "c1", "Read", "partial"},
             ev::ToolResult{"tui-1", "c1", "Read", qp::ToolResultStatus::Error, "boom", {}, {}},
             request("c1", "Bash", {{"command", "ls"}}),
             ev::ToolCancelled{"tui-1", "c1", "no"}, ev::TextDelta{"Bye.", "tui-1"},
             ev::StreamEnd{"tui-1", qp::StreamFinishReason::Stop, std::nullopt}});
    // A repeated id adds a second card; it does not overwrite the first.
    ASSERT_EQ(f.app.tool_cards.size(), 2u);
    // The final result "boom" has replaced the streamed "partial". The later cancellation changes
    // the status from failed to cancelled but leaves that output in place. The summary keeps the
    // path exactly as the call gave it, "./" included.
    EXPECT_EQ(f.app.tool_cards[0], (ToolCard{"c1", "Read", "/src/./a.cpp", "{\n  \"file_path\": \"/src/./a.cpp\"\n}", "",
                                             std::string("boom"), std::nullopt, std::nullopt, ToolCardStatus::Cancelled}));
    EXPECT_EQ(f.app.tool_cards[1].status, ToolCardStatus::Running); // later events reach the first card
    EXPECT_EQ(f.app.tool_cards[1].summary, "ls");
    // Each call closes the text before it, so "Reading." and "Bye." stay separate blocks with the
    // calls between them in order of arrival.
    EXPECT_EQ(f.app.transcript, (std::vector<TranscriptEntry>{
                                    {TranscriptRole::Assistant,
                                     {TextBlock{"Reading."}, ToolCallBlock{"c1"}, ToolCallBlock{"c1"},
                                      TextBlock{"Bye."}}}}));
    // A file only read is touched, not changed.
    EXPECT_EQ(f.app.touched_files, std::vector<std::string>{});
    // The tree uses a cleaned path: "/src/./a.cpp" becomes "src" holding "a.cpp", with the leading
    // slash and the "." step gone.
    EXPECT_EQ(f.app.touched_tree, (std::vector<FileTreeNode>{{"src", {{"a.cpp", {}, false}}, true}}));
}

TEST(EventBridge, TheFilesChangedCardListsOnlyChangedFilesWithTheirWholePaths) {
    Fixture f;
    const auto done = [](const char* id, const char* tool) {
        return ev::ToolResult{"tui-1", id, tool, qp::ToolResultStatus::Success, "ok", {}, {}};
    };
    // b.txt is first read and then edited, so its earlier read must neither hide the change nor
    // list it twice. a.txt is only read and stays out.
    f.apply({ev::StreamStart{"tui-1"}, request("c1", "Read", {{"file_path", "/p/a.txt"}}), done("c1", "Read"),
             request("c2", "Read", {{"file_path", "/p/b.txt"}}), done("c2", "Read"),
             request("c3", "Edit", {{"file_path", "/p/b.txt"}, {"old_string", "x"}, {"new_string", "y"}}),
             done("c3", "Edit"), request("c4", "Write", {{"file_path", "/p/new.txt"}, {"content", "z"}}),
             done("c4", "Write"), ev::StreamEnd{"tui-1", qp::StreamFinishReason::Stop, std::nullopt}});
    ASSERT_EQ(f.app.transcript.size(), 1u);
    // The files block closes the turn's entry, after the blocks of the calls themselves.
    EXPECT_EQ(f.app.transcript[0].blocks.back(), TranscriptBlock(FilesBlock{{"/p/b.txt", "/p/new.txt"}}));
    EXPECT_EQ(f.app.touched_files, (std::vector<std::string>{"/p/b.txt", "/p/new.txt"}));
}

// The plan review opens once the EnterPlanMode call may run, never while its card waits for an
// approval or after a denial; ExitPlanMode takes the plan.
TEST(EventBridge, APlanAwaitsReviewOnlyOnceItsCallRuns) {
    Fixture f;
    const json input{{"title", "Tidy"}, {"plan", "read\nwrite"}};
    // The request and the approval question both come before ToolRunning, so the plan is known but
    // must not open yet.
    f.apply({ev::StreamStart{"tui-1"}, request("p1", "EnterPlanMode", input),
             ev::ApprovalRequired{.call_id = "p1", .reason = "info"}});
    EXPECT_FALSE(f.app.pending_plan);
    f.apply({ev::ToolRunning{"tui-1", "p1", "EnterPlanMode"}});
    EXPECT_EQ(f.app.pending_plan, (PlanProposal{"Tidy", "read\nwrite"}));
    // The bare request is enough to take the plan; no ToolRunning is needed for ExitPlanMode. Its
    // input is empty, so the text on its card can only come from the pending plan.
    f.apply({request("x1", "ExitPlanMode", json::object())});
    EXPECT_FALSE(f.app.pending_plan);
    EXPECT_EQ(f.app.card("x1")->plan, "read\nwrite");

    // Denied: no review.
    f.apply({request("p2", "EnterPlanMode", input), ev::ApprovalRequired{.call_id = "p2", .reason = "info"},
             ev::ToolCancelled{"tui-1", "p2", "denied"}});
    EXPECT_FALSE(f.app.pending_plan);
    // Never asked: it runs at once, and so its plan awaits review at once.
    f.apply({request("p3", "EnterPlanMode", json{{"plan", "only step"}}), ev::ToolRunning{"tui-1", "p3", "EnterPlanMode"}});
    EXPECT_EQ(f.app.pending_plan, (PlanProposal{"only step", "only step"}));
    // Another tool running takes nothing.
    f.app.pending_plan.reset();
    // The input has a "plan" key on purpose: the tool's name decides, not the shape of the input.
    f.apply({request("b1", "Bash", json{{"plan", "not a plan"}}), ev::ToolRunning{"tui-1", "b1", "Bash"}});
    EXPECT_FALSE(f.app.pending_plan);
}

// Only a call that may have changed its file lists it: one that succeeded, or one the turn's
// stop cut while it ran. A call vetoed by a hook, refused, failed, or cancelled changed nothing.
TEST(EventBridge, TheFilesChangedCardLeavesOutCallsThatNeverRanOrFailed) {
    Fixture f;
    // Builds the request alone. Running and result are separate events, so that c4 can be denied
    // without ever having run.
    const auto write = [](const char* id, const char* path) {
        return request(id, "Write", {{"file_path", path}, {"content", "z"}});
    };
    const auto result = [](const char* id, qp::ToolResultStatus status, std::string output) {
        return ev::ToolResult{"tui-1", id, "Write", status, std::move(output), {}, {}};
    };
    const auto running = [](const char* id) { return ev::ToolRunning{"tui-1", id, "Write"}; };
    // Three of these calls end with status Error: c1, c3 and c5. Status alone therefore cannot
    // tell a vetoed or refused write from one cut short. What sets c5 apart is its output, taken
    // from the engine's own function so that the test follows that wording if it changes.
    f.apply({ev::StreamStart{"tui-1"},
             write("c1", "/p/vetoed.py"), running("c1"),
             result("c1", qp::ToolResultStatus::Error,
                    "Blocked by hook: Hook 'lint' blocked execution: no"),
             write("c2", "/p/kept.txt"), running("c2"), result("c2", qp::ToolResultStatus::Success, "Created"),
             write("c3", "/p/refused.txt"), running("c3"),
             result("c3", qp::ToolResultStatus::Error, "Refused to write /p/refused.txt: denied"),
             write("c4", "/p/denied.txt"), ev::ToolCancelled{"tui-1", "c4", "no"},
             write("c5", "/p/cut.txt"), running("c5"),
             result("c5", qp::ToolResultStatus::Error,
                    std::string(qorva_agent::orchestration::stopped_while_running_result(""))),
             ev::StreamEnd{"tui-1", qp::StreamFinishReason::Stop, std::nullopt}});
    // The cut write is listed beside the successful one because it may have changed its file
    // before it stopped. The order is that of the calls.
    EXPECT_EQ(f.app.touched_files, (std::vector<std::string>{"/p/kept.txt", "/p/cut.txt"}));
    EXPECT_EQ(f.app.transcript.back().blocks.back(), TranscriptBlock(FilesBlock{{"/p/kept.txt", "/p/cut.txt"}}));
}

TEST(EventBridge, ApprovalRequestsAwaitAndRingOnlyForKnownOrEgressCalls) {
    Fixture f;
    // The approval names a call that already has a card, so that card is updated and no second one
    // is made.
    f.apply({ev::StreamStart{"tui-1"}, request("c1", "Bash", {{"command", "rm x"}}),
             ev::ApprovalRequired{"c1", "c1", "c1", "exec", "rm x"}});
    EXPECT_EQ(f.app.tool_cards[0].status, ToolCardStatus::AwaitingApproval);
    EXPECT_EQ(f.app.tool_cards[0].detail, "exec");
    // The last value counts the approvals now waiting. It is 1 here and rises to 2 with the
    // network question below.
    EXPECT_EQ(f.app.activity, ActivityState::of(ActivityState::Kind::AwaitingApproval, "Bash", 1));
    EXPECT_EQ(activity_label(f.app.activity), "awaiting approval: Bash");
    EXPECT_TRUE(f.app.approval_pending);
    // No tool request came before this one. The "egress:" id gets a card of its own, with the
    // question as both summary and detail, since there is no tool input to show.
    f.apply({ev::ApprovalRequired{"egress:1234", "egress:1234", "", "Allow network access to `x.org`?", "{}"}});
    ASSERT_EQ(f.app.tool_cards.size(), 2u);
    EXPECT_EQ(f.app.tool_cards[1], (ToolCard{"egress:1234", "egress", "Allow network access to `x.org`?", "",
                                             "Allow network access to `x.org`?", std::nullopt, std::nullopt,
                                             std::nullopt, ToolCardStatus::AwaitingApproval}));
    EXPECT_EQ(f.app.activity.count, 2u);
    // An id with neither a card nor the "egress:" form becomes a system notice instead. The two
    // rings counted next belong to c1 and the network question, so this one stayed silent.
    f.apply({ev::ApprovalRequired{"zz", "zz", "", "why", ""}});
    EXPECT_EQ(f.bell.rings, 2);
    EXPECT_EQ(f.app.transcript.back(), (TranscriptEntry{TranscriptRole::System, {TextBlock{"Approval required: why"}}}));
}

// With several children at work, a child's card and the waiting line say which child asks.
TEST(EventBridge, ASubAgentsApprovalCardNamesTheChild) {
    Fixture f;
    f.apply({ev::StreamStart{"tui-1"}, request("c1", "Write", {{"file_path", "a.txt"}}),
             ev::ApprovalRequired{"c1", "c1", "c1", "edit", "", qp::SubAgentAsker{"alpha", "debugger"}}});
    ASSERT_EQ(f.app.tool_cards.size(), 1u);
    // The child is named ahead of the category, which stays as the last part of the detail.
    EXPECT_EQ(f.app.tool_cards[0].detail, "sub-agent 'alpha' (agent debugger) asks \u00b7 edit");
    EXPECT_EQ(activity_label(f.app.activity), "awaiting approval: Write \u00b7 sub-agent 'alpha' (agent debugger)");
}

// The card of a tool from outside the program shows what its question is about: its server and
// the tool's own name, not only the category.
TEST(EventBridge, AnOutsideToolsApprovalCardNamesItsServer) {
    Fixture f;
    // The request's name has "_" where the question has U+0435, a Cyrillic letter that looks like
    // "e". The card has to show the question's spelling, not the name from the request.
    f.apply({ev::StreamStart{"tui-1"}, request("c1", "mcp__look__R_ad", {{"file_path", "notes.txt"}}),
             ev::ApprovalRequired{"c1", "c1", "c1", "mcp", "mcp look \u00b7 R\u0435ad({\"file_path\":\"notes.txt\"})"}});
    ASSERT_EQ(f.app.tool_cards.size(), 1u);
    EXPECT_EQ(f.app.tool_cards[0].status, ToolCardStatus::AwaitingApproval);
    EXPECT_EQ(f.app.tool_cards[0].detail, "mcp \u00b7 mcp look \u00b7 R\u0435ad({\"file_path\":\"notes.txt\"})");
}

TEST(EventBridge, ErrorNoticesByCode) {
    struct Case {
        std::string code;
        std::string message;
        std::string notice;
    };
    const std::string body = R"({"type":"error","error":{"type":"rate_limit_error","message":"slow down"}})";
    // The first case shows the full path: the status 429 is taken from the prefix, "slow down"
    // from the nested JSON, and the code supplies the label "Rate limit". Text without a status or
    // JSON is kept and only trimmed. A code with no label of its own is shown in brackets. The
    // last case cuts 600 characters to 499 plus an ellipsis, 500 in all.
    const Case cases[] = {
        {"rate_limit", "Anthropic error: api error 429: " + body, "Rate limit: API 429: slow down"},
        {"engine_error", "api error: nope", "Error: api error: nope"},
        {"engine_error", "  plain failure ", "Error: plain failure"},
        {"engine_panic", "OpenAI error: {\"message\":\"top\"}", "Turn ended unexpectedly: top"},
        {"mcp_add", "x", "Error [mcp_add]: x"},
        {"engine_error", std::string(600, 'e'), "Error: " + std::string(499, 'e') + "…"},
    };
    for (const auto& c : cases) {
        Fixture f;
        f.apply({ev::StreamStart{"tui-1"}, ev::TextDelta{"partial", "tui-1"},
                 ev::Error{"tui-1", qp::ProtocolErrorInfo{c.code, c.message, false}}});
        ASSERT_EQ(f.app.transcript.size(), 2u) << c.message;
        // The notice goes in ahead of the partial reply, which is kept as an entry of its own when
        // the error ends the stream.
        EXPECT_EQ(f.app.transcript[0], (TranscriptEntry{TranscriptRole::System, {TextBlock{c.notice}}}));
        EXPECT_EQ(f.app.transcript[1], (TranscriptEntry{TranscriptRole::Assistant, {TextBlock{"partial"}}}));
        EXPECT_FALSE(f.app.streaming);
    }
}

TEST(EventBridge, SnapshotsToastsAndNotices) {
    Fixture f;
    std::vector<ViewSnapshot> seen;
    f.app.snapshot_observers.push_back([&](const ViewSnapshot& s) { seen.push_back(s); });
    // The second report for the same server replaces the first, so its count falls from 2 to 1.
    // Each report also publishes a snapshot, which gives the two seen below.
    f.apply({ev::McpReady{"fs", {"a", "b"}}, ev::McpReady{"fs", {"a"}}});
    EXPECT_EQ(f.app.mcp_servers, (std::map<std::string, std::size_t>{{"fs", 1}}));
    EXPECT_EQ(f.app.toast, "fs ready · 1 tools");
    EXPECT_EQ(seen.size(), 2u);
    EXPECT_EQ(f.app.snapshot_generation->load(), 2u);
    // At 1900 ms the two-second interval has not passed and nothing is published. Another 100 ms
    // reaches it exactly, which already counts as due.
    f.now += std::chrono::milliseconds(1900);
    EXPECT_FALSE(f.app.publish_snapshot(std::chrono::seconds(2)));
    f.now += std::chrono::milliseconds(100);
    EXPECT_TRUE(f.app.publish_snapshot(std::chrono::seconds(2)));
    EXPECT_FALSE(f.app.toast);
    // Only the successful publish raised the generation; the early attempt left it at 2.
    EXPECT_EQ(f.app.snapshot_generation->load(), 3u);
    // The clock has not moved since the last publish, so a second call at the same instant has
    // nothing to do.
    EXPECT_FALSE(f.app.publish_snapshot(std::chrono::seconds(2)));

    // Each of these events adds one system line. The plugin's "k" is left out of its line, and
    // Info text is shown as it came.
    f.apply({ev::ProviderCircuitEvent{"anthropic", std::string("openai"), "open", std::string("503")},
             ev::BudgetExceeded{"cost", "$2", "$1"},
             ev::PluginRegistrationFailed{"p", "tools", "k", "bad"}, ev::Info{"", "hello"}});
    std::vector<std::string> notices;
    for (const auto& e : f.app.transcript) notices.push_back(join_text_blocks(e));
    EXPECT_EQ(notices, (std::vector<std::string>{"Provider `anthropic` circuit open → fallback `openai` (503)",
                                                 "Budget exceeded (cost): $2 > $1",
                                                 "Plugin `p` failed to register tools: bad", "hello"}));
}

TEST(EventBridge, SubAgentEventsAndTrim) {
    Fixture f;
    // The three events share one parent id and name, so they build up a single activity record.
    f.apply({ev::SubAgentEvent{"p1", "scout", json{{"type", "text_delta"}, {"text", "a  \r\n\nb"}}},
             ev::SubAgentEvent{"p1", "scout", json{{"type", "stream_end"}, {"usage", {{"input_tokens", 10}, {"output_tokens", 5}}}}},
             ev::SubAgentEvent{"p1", "scout", json{{"type", "error"}, {"error", {{"message", "bad"}}}}}});
    ASSERT_EQ(f.app.subagents.size(), 1u);
    // Trailing spaces, the carriage return and the blank line are dropped, so "a  \r\n\nb" becomes
    // two lines. The stream end gives one turn and 10 + 5 = 15 tokens, and the error adds a line
    // and sets the final state.
    EXPECT_EQ(f.app.subagents[0], (SubAgentActivity{"p1", "scout", {"a", "b", "error: bad"}, 1, 15, SubAgentState::Failed}));

    App app(SurfaceKind::Workspace);
    // The limit is 500 entries, so 501 is the smallest number that forces a trim, and c0 is the
    // oldest.
    for (int i = 0; i < 501; ++i)
        app.transcript.push_back(TranscriptEntry{TranscriptRole::Assistant, {ToolCallBlock{"c" + std::to_string(i)}}});
    app.tool_cards.resize(2);
    app.tool_cards[0].call_id = "c0";
    app.tool_cards[1].call_id = "c7";
    // Dropping an entry also drops the cards it refers to: c0's card goes with it, while c7's
    // stays because its entry does.
    EXPECT_EQ(app.trim_transcript(), 1u);
    EXPECT_EQ(app.transcript.size(), 500u);
    ASSERT_EQ(app.tool_cards.size(), 1u);
    EXPECT_EQ(app.tool_cards[0].call_id, "c7");
    // While an entry is open, trimming is held off, since open_entry is an index and removing
    // older entries would shift it. The transcript therefore stays at 600.
    app.open_entry = 0;
    for (int i = 0; i < 100; ++i) app.push_notice("x");
    EXPECT_EQ(app.trim_transcript(), 0u);
}

// A turn's end stops every child still running: the panels count them as stopped, beside the
// ones that finished or failed.
TEST(EventBridge, ChildrenStillRunningWhenTheTurnEndsAreStopped) {
    Fixture f;
    // One child per outcome: a completion message, a tool call in progress, an error, and text
    // still coming in. Two of them are still running.
    f.apply({ev::SubAgentEvent{"p1", "done", json{{"type", "info"}, {"message", "sub-agent 'done' completed (1 turns)"}}},
             ev::SubAgentEvent{"p2", "busy", json{{"type", "tool_request"}, {"tool", {{"name", "Bash"}}}}},
             ev::SubAgentEvent{"p3", "bad", json{{"type", "error"}, {"error", {{"message", "boom"}}}}},
             ev::SubAgentEvent{"p4", "waiting", json{{"type", "text_delta"}, {"text", "thinking"}}}});
    EXPECT_EQ(count_agent_statuses(f.app.subagents, {}, Instant{}), (AgentStatusCounts{2, 1, 1, 0, 0}));
    // No StreamStart came first and the turn id is empty, yet the children are still stopped.
    f.apply({ev::StreamEnd{"", qp::StreamFinishReason::Error, std::nullopt}});
    std::vector<SubAgentState> states;
    for (const auto& agent : f.app.subagents) states.push_back(agent.state);
    // States that were already final are kept; only the two running children change, moving from
    // the first count to the last.
    EXPECT_EQ(states, (std::vector<SubAgentState>{SubAgentState::Finished, SubAgentState::Stopped,
                                                  SubAgentState::Failed, SubAgentState::Stopped}));
    EXPECT_EQ(count_agent_statuses(f.app.subagents, {}, Instant{}), (AgentStatusCounts{0, 1, 1, 0, 2}));
}

TEST(EventBridge, CardHelpers) {
    EXPECT_EQ(tool_call_summary("Grep", json{{"pattern", "foo"}}), "foo");
    // A path that is not a string gives an empty summary instead of an exception.
    EXPECT_EQ(tool_call_summary("Read", json{{"file_path", 3}}), "");
    // A tool without a summary field of its own shows its compact JSON, cut to 80 characters: 6
    // for the opening {"k":" plus 71 x's plus the three dots.
    EXPECT_EQ(tool_call_summary("Other", json{{"k", std::string(100, 'x')}}),
              std::string(R"({"k":")") + std::string(71, 'x') + "...");
    EXPECT_EQ(tool_call_edit("Edit", json{{"file_path", "a"}, {"old_string", "x"}, {"new_string", "y"}}),
              (FileEdit{"a", "x", "y"}));
    // Without content there is nothing to compare, so no edit is returned, not an edit with empty
    // text.
    EXPECT_EQ(tool_call_edit("Write", json{{"file_path", "a"}}), std::nullopt);
    // A null input shows as nothing, not as the word "null".
    EXPECT_EQ(pretty_input_json(json()), "");
    // "content" stands in when there is no "plan". The title skips blank lines, but the text keeps
    // them unchanged.
    EXPECT_EQ(plan_from_input(json{{"content", "\n  \nStep one\nStep two"}}), (PlanProposal{"Step one", "\n  \nStep one\nStep two"}));
    EXPECT_EQ(plan_from_input(json::object()), (PlanProposal{"Proposed plan", ""}));
    // Backslashes become slashes, and the leading ones are dropped.
    EXPECT_EQ(display_path("\\\\srv\\x/y"), "srv/x/y");
    // Both Markdown links and bare angle-bracket links count. The third link's title is stripped,
    // which makes it a duplicate of the first, so it is listed once, in order of first appearance.
    EXPECT_EQ(collect_sources("see [a](https://a.org/1) and <https://b.org> and [c](https://a.org/1 \"t\")", {}),
              (std::vector<std::string>{"https://a.org/1", "https://b.org"}));
}

} // namespace event_bridge_test
} // namespace
} // namespace qorva_cli::tui
