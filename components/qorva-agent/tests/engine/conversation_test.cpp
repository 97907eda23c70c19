/*
 * Checks what happens to an engine's conversation around its requests: open tool calls are
 * answered, directives, hook effects and outside edits are applied, token counts are estimated,
 * and the session is saved and loaded. Most tests drive a `TestEngine` and read the outcome
 * through `describe`, the lines its sink received or captured log records. `StoredSession` adds a
 * store on disk, so that the save tests can follow a message from the write-ahead log into the
 * session file. A save made beside the run has to be settled before its failures reach the sink.
 */
#include "engine/test_support.hpp"

#include <gtest/gtest.h>
#include <qorva_agent/engine/conversation.hpp>
#include <qorva_agent/engine/text.hpp>
#include <qorva_base/log.hpp>
#include <qorva_json/writer.hpp>
#include <qorva_testkit/temp.hpp>
#include <qorva_tools/files/read_tool.hpp>

#include <fstream>
#include <functional>

namespace {

using namespace engine_test;
using qorva_types::ContentBlock;
using qorva_types::TextBlock;
using qorva_types::ToolResultBlock;
using qorva_types::ToolUseBlock;

// One text block, then a `Read` call for each id. For `A` alone `describe` gives
// `assistant[text:working|tool_use:A:Read]`. The calls stay open until a user message with results
// for the same ids follows.
Message assistant_with_calls(std::vector<std::string> ids) {
    Message m;
    m.role = Role::Assistant;
    m.content.push_back(TextBlock{"working"});
    for (auto& id : ids)
        m.content.push_back(ToolUseBlock{id, "Read", {{"p", id}}, std::nullopt});
    return m;
}

// The answering message. Passing fewer ids than the calls had leaves some of them without a
// result.
Message user_results(std::vector<std::string> ids) {
    Message m;
    m.role = Role::User;
    for (auto& id : ids)
        m.content.push_back(ToolResultBlock{id, "done", false});
    return m;
}

TEST(PushUserMessage, AnswersOpenCallsBeforeTheText) {
    TestEngine t;
    t->conversation = {assistant_with_calls({"A", "B"})};
    t->push_user_message("next");
    // Results and text share one user message, with the results first and in the order of the
    // calls. They are marked as errors, since the tools did not run.
    EXPECT_EQ(
        describe(t->conversation.back()),
        "user[tool_result:A:error:Turn cancelled before this tool ran.|tool_result:B:error:Turn "
        "cancelled before this tool ran.|text:next]");
    EXPECT_EQ(t->conversation.back().timestamp, t.clock->now_system());

    // With no open call the message holds nothing but the text.
    TestEngine plain;
    plain->push_user_message("hello");
    EXPECT_EQ(describe(plain->conversation), (std::vector<std::string>{"user[text:hello]"}));
}

TEST(PushUserMessage, BlankTextAddsNoBlankBlock) {
    TestEngine t;
    // Blank text with nothing to answer must not leave an empty message behind.
    t->push_user_message("   ");
    EXPECT_TRUE(t->conversation.empty());
    t->conversation = {assistant_with_calls({"A"})};
    // An open call still needs its answer, so a message is added here, but without a text block.
    t->push_user_message("");
    EXPECT_EQ(describe(t->conversation.back()),
              "user[tool_result:A:error:Turn cancelled before this tool ran.]");
}

TEST(ClosePendingToolCalls, OnlyAfterAnAssistantMessageWithCalls) {
    TestEngine t;
    t->conversation = {Message::text(Role::User, "q")};
    // The last message is the user's, so nothing is pending and the length stays 1.
    t->close_pending_tool_calls();
    EXPECT_EQ(t->conversation.size(), 1U);
    t->conversation.push_back(assistant_with_calls({"A"}));
    t->close_pending_tool_calls();
    EXPECT_EQ(describe(t->conversation.back()),
              "user[tool_result:A:error:Turn cancelled before this tool ran.]");
    // No message at all is accepted and gives no results.
    EXPECT_TRUE(qe::cancelled_tool_results(nullptr).empty());
}

TEST(BackfillMissingToolResults, RepairsEveryShape) {
    const std::string missing =
        "error:Tool result missing \xE2\x80\x94 backfilled before sending to provider.";
    struct Case {
        std::vector<Message> conversation;
        std::vector<std::string> expected;
    };
    // In turn: a message that answers one of two calls gains the other result; a user message is
    // put between two assistant messages; one is added at the end; and a complete history stays as
    // it was.
    const Case cases[] = {
        {{assistant_with_calls({"X", "Y"}), user_results({"X"})},
         {"assistant[text:working|tool_use:X:Read|tool_use:Y:Read]",
          "user[tool_result:X:ok:done|tool_result:Y:" + missing + "]"}},
        {{assistant_with_calls({"X"}), Message::text(Role::Assistant, "again")},
         {"assistant[text:working|tool_use:X:Read]", "user[tool_result:X:" + missing + "]",
          "assistant[text:again]"}},
        {{Message::text(Role::User, "q"), assistant_with_calls({"X"})},
         {"user[text:q]", "assistant[text:working|tool_use:X:Read]",
          "user[tool_result:X:" + missing + "]"}},
        {{assistant_with_calls({"X"}), user_results({"X"}), Message::text(Role::Assistant, "fine")},
         {"assistant[text:working|tool_use:X:Read]", "user[tool_result:X:ok:done]",
          "assistant[text:fine]"}},
    };
    qorva_testkit::FakeClock clock;
    for (const auto& c : cases) {
        // The repair edits its argument, so it gets a copy of the case.
        auto conversation = c.conversation;
        (void)qe::backfill_missing_tool_results(conversation, clock);
        EXPECT_EQ(describe(conversation), c.expected);
    }
    // The size counts bytes: the text has 60 characters, and its dash takes three bytes in UTF-8,
    // which makes 62.
    EXPECT_EQ(qe::backfilled_tool_result_text.size(), 62U);
}

TEST(ToolDefinitions, PlanModeOffersReadOnlyToolsAndExitPlanMode) {
    qorva_tools::ToolRegistry registry;
    registry.register_tool(std::make_unique<FakeTool>("Read"));
    registry.register_tool(std::make_unique<FakeTool>("Bash", qorva_tools::ToolCategory::Exec));
    registry.register_tool(std::make_unique<FakeTool>("Edit", qorva_tools::ToolCategory::Edit));
    // Registered like `Read`, without a category of its own, and still absent from the plan mode
    // list below. The category alone does not decide.
    registry.register_tool(std::make_unique<FakeTool>("EnterPlanMode"));
    registry.register_tool(std::make_unique<FakeTool>("ExitPlanMode"));
    auto names = [](const std::vector<qorva_types::ToolDefinition>& defs) {
        std::vector<std::string> out;
        for (const auto& d : defs)
            out.push_back(d.name);
        return out;
    };
    EXPECT_EQ(names(qe::plan_mode_tool_definitions(registry)),
              (std::vector<std::string>{"Read", "ExitPlanMode"}));
    // Outside plan mode the exit tool is the one left out.
    EXPECT_EQ(names(qe::tool_definitions_for_turn(registry)),
              (std::vector<std::string>{"Read", "Bash", "Edit", "EnterPlanMode"}));
}

TEST(TokenEstimates, CountProseAtFourAndStructuredTextAtThree) {
    Message m;
    m.role = Role::Assistant;
    m.content = {
        TextBlock{std::string(40, 'a')}, qorva_types::ThinkingBlock{std::string(8, 't')},
        ToolUseBlock{"c", "Read", {{"k", 1}}, std::nullopt}}; // "Read" + {"k":1} = 11 bytes
    Message r;
    r.role = Role::User;
    r.content = {ToolResultBlock{"c", std::string(4, 'r'), false}};
    const std::vector<Message> messages{m, r};
    // Prose is 40 + 8 + 4 = 52 bytes, which gives 13. The call's name and input are 11 bytes,
    // which gives 3 after rounding down. The estimate is 16.
    EXPECT_EQ(qe::estimate_message_tokens(messages), (40 + 8 + 4) / 4 + 11 / 3);
    const std::vector<qorva_types::ToolDefinition> tools{{"T", "desc", {{"a", 1}}, false}}; // 1+4+7
    // Adds 9 / 4 = 2 for the system prompt and 12 / 3 = 4 for the tool's name, description and
    // schema, 22 in all.
    EXPECT_EQ(qe::estimate_request_tokens(messages, std::string(9, 's'), tools),
              (40 + 8 + 4) / 4 + 11 / 3 + 9 / 4 + 12 / 3);
    // The result block belongs to the same call and is not counted as a second one.
    EXPECT_EQ(qe::count_tool_uses(messages), 1U);
}

TEST(TokenEstimates, TheEstimateOverSchemasMadeAheadIsTheSame) {
    const std::vector<Message> messages{Message::text(Role::User, std::string(17, 'u'))};
    // No tools, one small tool, and three whose schemas are nested, hold text that must be
    // escaped, or are empty. These are shapes where a stored schema and a freshly written one
    // could differ in length.
    const std::vector<std::vector<qorva_types::ToolDefinition>> cases{
        {},
        {{"T", "desc", {{"a", 1}}, false}},
        {{"Read", "reads", {{"type", "object"}, {"properties", {{"p", {{"type", "string"}}}}}}, false},
         {"mcp__s__x", "\"quoted\" \xE2\x80\x94", {{"enum", {"a", "b\n"}}}, true},
         {"Empty", "", nlohmann::json::object(), false}}};
    for (const auto& tools : cases) {
        const auto schemas = qe::compact_tool_schemas(tools);
        // The loop below indexes both lists, so a differing size has to end the test first.
        ASSERT_EQ(schemas.size(), tools.size());
        for (std::size_t i = 0; i < tools.size(); ++i)
            EXPECT_EQ(schemas[i], qorva_json::to_compact(tools[i].input_schema));
        EXPECT_EQ(qe::estimate_request_tokens(messages, "system", tools, schemas),
                  qe::estimate_request_tokens(messages, "system", tools));
    }
}

// A plan store in memory. It records each plan as `id:plan`, or refuses with a fixed error while
// `fail` is set, in which case nothing is recorded.
class Plans final : public qe::PlanStore {
public:
    std::vector<std::string> saved;
    bool fail = false;
    std::expected<void, std::string> save_plan(std::string_view id,
                                               std::string_view plan) override {
        if (fail) return std::unexpected(std::string("disk full"));
        saved.push_back(std::string(id) + ":" + std::string(plan));
        return {};
    }
};

/// A skill grants only what the session may use: a session whose agent leaves Write out does
/// not gain it from a skill that lists it.
TEST(ApplySessionDirectives, ASkillGrantsNoToolTheSessionLacks) {
    TestEngine t;
    // The registry stands for what the session may use: `Write` is not in it.
    register_names(*t.registry, {"Read", "Spawn"});
    qe::SessionDirective grant;
    grant.allowed_tools = {"Write", "Read"};
    t->apply_session_directives({grant});
    EXPECT_EQ(t->granted_tools, (std::vector<std::string>{"Read"}));
    // The refused tool must be missing from the approval policy as well as from the granted list.
    EXPECT_FALSE(t->approval_policy->terminal.allowed.contains("Write"));
    // The notice names the refused tool alone; `Read`, granted by the same directive, is not
    // mentioned.
    EXPECT_EQ(t.sink->lines(),
              (std::vector<std::string>{
                  "info: Tools a skill named were not granted, since this session may not use them: Write."}));
}

TEST(ApplySessionDirectives, GrantsModelEffortAndPlanTransitions) {
    TestEngine t;
    auto plans = std::make_shared<Plans>();
    t->plan_store = plans;
    // Saving a plan needs a session: its id is the first half of the entry expected in `saved`.
    t->session = qorva_agent::session::Session{};
    t->session->id = "abc123";
    t->granted_tools = {"Read"};
    register_names(*t.registry, {"Read", "Bash", "Edit"});

    qe::SessionDirective grant;
    // `Bash` is listed twice and `Read` is already granted, so the list may grow by one entry and
    // no more.
    grant.allowed_tools = {"Bash", "Bash", "Read"};
    grant.model = "m2";
    grant.effort = qorva_types::EffortLevel::High;
    qe::SessionDirective enter;
    enter.plan.kind = qe::PlanTransition::Kind::Enter;
    // An empty entry between two directives is passed over. The grant comes before the switch to
    // plan mode, so `Bash` belongs to what is restored when the mode ends.
    t->apply_session_directives({grant, std::nullopt, enter});
    EXPECT_EQ(t->granted_tools, (std::vector<std::string>{"Read", "Bash"}));
    EXPECT_TRUE(t->approval_policy->terminal.allowed.contains("Bash"));
    EXPECT_EQ(t->model, "m2");
    EXPECT_EQ(t->effort, std::optional<std::string>("high"));
    EXPECT_TRUE(t->plan_mode);

    // This grant arrives while plan mode is on, ahead of the exit in the same call. Leaving the
    // mode brings back the list from before it.
    qe::SessionDirective more;
    more.allowed_tools = {"Edit"};
    qe::SessionDirective exit;
    exit.plan = {qe::PlanTransition::Kind::Exit, std::string("the plan")};
    t->apply_session_directives({more, exit});
    EXPECT_FALSE(t->plan_mode);
    EXPECT_EQ(t->granted_tools,
              (std::vector<std::string>{"Read", "Bash"}));              // Edit came in plan mode
    EXPECT_TRUE(t->approval_policy->terminal.allowed.contains("Edit")); // the policy keeps it
    EXPECT_EQ(plans->saved, (std::vector<std::string>{"abc123:the plan"}));

    // A plan that cannot be stored is reported to the user and does not stop the transition from
    // being handled.
    plans->fail = true;
    t->apply_session_directives({enter, exit});
    EXPECT_EQ(t.sink->lines(),
              (std::vector<std::string>{"info: [F16] failed to persist plan: disk full"}));
    // The store still fails at this point. That no second line appears shows that an empty plan is
    // not handed to it.
    qe::SessionDirective empty_exit;
    empty_exit.plan = {qe::PlanTransition::Kind::Exit, std::string("")};
    t->apply_session_directives({enter, empty_exit});
    EXPECT_EQ(t.sink->lines().size(), 1U);
}

// A source that gives its notice once: reading it empties `next`, so a second call finds nothing
// until a test sets it again.
class Edits final : public qe::ExternalEditSource {
public:
    std::optional<std::string> next;
    std::optional<std::string> drain_notice() override { return std::exchange(next, std::nullopt); }
};

TEST(ExternalEdits, NoticeGoesToTheModelAndACutCopyToTheLog) {
    TestEngine t;
    EXPECT_EQ(t->collect_external_edits(), std::nullopt); // the watcher is not ready
    auto edits = std::make_shared<Edits>();
    (void)t->file_watcher->offer(edits);
    edits->next = "User edited `a.txt` while I was thinking " + std::string(300, 'x');
    // Capturing has to begin before the notice is pushed, or its record would be missed.
    qorva_base::LogCapture capture;
    t->push_external_edit_notice();
    ASSERT_EQ(t->conversation.size(), 1U);
    EXPECT_EQ(t->conversation[0].role, Role::User);
    const auto& text = std::get<TextBlock>(t->conversation[0].content[0]).text;
    // The sentence up to the run of `x` is 41 bytes long, so the model gets the whole 341.
    EXPECT_EQ(text.size(), 41U + 300U);
    const auto logs = capture.records_for("qorva_agent::watch");
    ASSERT_EQ(logs.size(), 1U);
    // The log line carries the same text cut at 240, while the conversation keeps it whole.
    EXPECT_EQ(logs[0].message, "external edits detected (transcript-suppressed): " +
                                   qe::truncate_with_marker(text, 240));
    // The source was emptied by the first push, so this one adds no message.
    t->push_external_edit_notice(); // nothing new
    EXPECT_EQ(t->conversation.size(), 1U);
}

TEST(ExternalEdits, AnEditBetweenTwoRunsIsInTheNextRunsFirstRequest) {
    // The first run ends with an answer; the user edits a file before the second starts, and
    // the second run's first request, answered without a tool, already names it.
    TestEngine t;
    auto edits = std::make_shared<Edits>();
    (void)t->file_watcher->offer(edits);
    t.provider->push(answer("first"));
    ASSERT_TRUE(qe::engine_turn_body(*t.engine, "one", "m1").has_value());
    // Set after the first run has ended, so that nothing but the start of the second run can pick
    // it up.
    edits->next = "User edited `/p/late.txt` while I was thinking — re-read it before proceeding.";
    t.provider->push(answer("second"));
    ASSERT_TRUE(qe::engine_turn_body(*t.engine, "two", "m2").has_value());
    // One request for each run: the notice went along with the second and caused no request of its
    // own.
    ASSERT_EQ(t.provider->requests().size(), 2U);
    // The notice is a user message of its own, placed after the text that started the run.
    EXPECT_EQ(describe(t.provider->requests().at(1).messages),
              (std::vector<std::string>{
                  "user[text:one]", "assistant[text:first]", "user[text:two]",
                  "user[text:User edited `/p/late.txt` while I was thinking — re-read it before "
                  "proceeding.]"}));
    // The run took the notice from the source, so a later one does not repeat it.
    EXPECT_EQ(edits->next, std::nullopt);
}

/// An engine whose store keeps its sessions in a temporary directory, with a new session whose
/// first message, "hi", is in the write-ahead log.
struct StoredSession {
    // Declared before the engine and therefore destroyed after it: the directory object outlives
    // the store that works in it.
    qorva_testkit::TempDir dir;
    TestEngine t;
    std::filesystem::path wal;

    StoredSession() {
        // The store runs on the engine's fake clock, so its times do not depend on when the test
        // runs.
        t->session_store.emplace(dir.path() / "sessions", 20, *t.clock);
        auto session = t->session_store->create_session("anthropic", "test-model", "/w", std::nullopt);
        // Fatal assertions cannot be used in a constructor, so the failure is recorded here and
        // the assignment below is guarded separately.
        EXPECT_TRUE(session.has_value());
        if (session) t->session = *session;
        // The message is in the log alone; the engine's conversation is still empty, and each test
        // sets it to match.
        EXPECT_TRUE(t->session_store->append_user_message(*t->session, "hi"));
        // The path is derived from the session, so it can be worked out once the session is set.
        wal = qorva_agent::session::SessionStore::wal_path(t->session_store->directory(), *t->session);
    }
};

TEST(UpdateSessionIndex, SavesTheConversationRemovesTheLogOnceWholeAndReportsFailures) {
    StoredSession stored;
    auto& dir = stored.dir;
    auto& t = stored.t;
    const auto& wal = stored.wal;
    ASSERT_TRUE(std::filesystem::exists(wal));

    // Starts with the logged "hi" and ends with an open call, which lets the test see both the
    // merge with the log and the answer to the call.
    t->conversation = {Message::text(Role::User, "hi"), assistant_with_calls({"A"})};
    t->usage = {10, 20, 0, 0};
    // The first save of records that hold nothing of the disk yet writes the session whole,
    // which holds the log's line: the log goes.
    t->update_session_index(qorva_base::Flush::ContentOnly);
    EXPECT_FALSE(std::filesystem::exists(wal));
    auto between = t->session_store->load_session(t->session->id);
    ASSERT_TRUE(between.has_value()) << between.error().display();
    EXPECT_EQ(describe(between->messages), describe(t->session->messages));
    // The next goes to the log; loading reads it.
    t->update_session_index();
    // The saved messages close call A, so a session loaded later does not start with an unanswered
    // call.
    EXPECT_EQ(describe(t->session->messages).back(),
              "user[tool_result:A:error:Turn cancelled before this tool ran.]");
    EXPECT_TRUE(std::filesystem::exists(wal));
    auto loaded = t->session_store->load_session(t->session->id);
    ASSERT_TRUE(loaded.has_value()) << loaded.error().display();
    EXPECT_EQ(loaded->total_usage, (qorva_types::TokenUsage{10, 20, 0, 0}));
    // The greeting, the assistant's message with the call, and the result added for it. The "hi"
    // that was logged at first does not come back as a fourth.
    EXPECT_EQ(loaded->messages.size(), 3U);
    EXPECT_TRUE(t.sink->lines().empty());

    // An index that cannot be replaced (a directory stands in its place): the round is in the
    // log all the same, and the entry follows with the next save that gets the index written.
    ASSERT_TRUE(t->session_store->append_user_message(*t->session, "again"));
    t->conversation.push_back(Message::text(Role::User, "again"));
    const auto index = t->session_store->directory() / "index.json";
    // The index file is replaced by a directory with something in it, which a file cannot simply
    // be written over.
    std::filesystem::remove(index);
    std::filesystem::create_directories(index / "in-the-way");
    t->update_session_index();
    // One line and not two: the session itself was saved, and the index alone failed.
    ASSERT_EQ(t.sink->lines().size(), 1U);
    EXPECT_TRUE(t.sink->lines()[0].starts_with("error(final): Failed to update session index: "))
        << t.sink->lines()[0];
    const std::string logged = dir.read(std::filesystem::relative(wal, dir.path()));
    EXPECT_NE(logged.find("\"text\":\"again\""), std::string::npos) << logged;
    std::filesystem::remove_all(index);
    // The retry succeeds, so the count of reported lines stays at 1.
    t->update_session_index();
    EXPECT_EQ(t.sink->lines().size(), 1U);
    auto kept = t->session_store->load_session(t->session->id);
    ASSERT_TRUE(kept.has_value()) << kept.error().display();
    EXPECT_EQ(describe(kept->messages), describe(t->session->messages));
    // The run's end writes the file whole; the log goes.
    t->close_log();
    EXPECT_FALSE(std::filesystem::exists(wal));
    t.sink->clear();

    // A directory that cannot be written: both failures are reported, nothing is thrown.
    t->session_store.emplace(dir.write("blocker", "x") / "sub", 20, *t.clock);
    t->update_session_index();
    const auto errors = t.sink->lines();
    // The session's failure does not stop the attempt on the index, and they are reported in that
    // order.
    ASSERT_EQ(errors.size(), 2U);
    EXPECT_TRUE(errors[0].starts_with("error(final): Failed to save session: ")) << errors[0];
    EXPECT_TRUE(errors[1].starts_with("error(final): Failed to update session index: "))
        << errors[1];
}

TEST(SaveBesideRun, IsOnDiskOnceSettledComesBeforeTheNextSaveAndReportsItsFailuresThen) {
    StoredSession stored;
    auto& dir = stored.dir;
    auto& t = stored.t;
    const auto& wal = stored.wal;
    // The engine seen as its session records, the part that `save_session` takes and that holds
    // the pending save.
    qe::SessionRecords& records = *t;

    // Settled, the save is what a save made at once leaves: the file, its entry, no log.
    t->conversation = {Message::text(Role::User, "hi"), Message::text(Role::Assistant, "hello")};
    qe::save_session(records, t->conversation, t->usage, *t.clock, *t.sink, qorva_base::Flush::Durable,
                     qe::SaveTiming::BesideRun);
    // A valid future means that the save was handed over and its outcome has not been collected
    // yet.
    EXPECT_TRUE(records.pending_save.valid());
    // Waits for the write and collects its outcome. The checks on the disk below are reliable only
    // after this.
    records.settle_pending_save(*t.sink);
    EXPECT_FALSE(records.pending_save.valid());
    EXPECT_FALSE(std::filesystem::exists(wal));
    auto loaded = t->session_store->load_session(t->session->id);
    ASSERT_TRUE(loaded.has_value()) << loaded.error().display();
    EXPECT_EQ(describe(loaded->messages), describe(t->conversation));

    // A save that follows one still running is written after it: the later conversation stays.
    t->conversation.push_back(Message::text(Role::User, "more"));
    // Left unsettled on purpose: the next save has to deal with it.
    qe::save_session(records, t->conversation, t->usage, *t.clock, *t.sink, qorva_base::Flush::Durable,
                     qe::SaveTiming::BesideRun);
    t->conversation.push_back(Message::text(Role::Assistant, "and more"));
    // This save settles the earlier one before it writes. In the other order the older
    // conversation would land last and "and more" would be lost.
    t->update_session_index();
    EXPECT_FALSE(records.pending_save.valid());
    auto latest = t->session_store->load_session(t->session->id);
    ASSERT_TRUE(latest.has_value()) << latest.error().display();
    EXPECT_EQ(describe(latest->messages), describe(t->conversation));
    EXPECT_TRUE(t.sink->lines().empty());
    EXPECT_FALSE(t->session_store_failed);

    // A directory that cannot be written: nothing is said until the save is settled, then both
    // failures, and the store counts as failed.
    t->session_store.emplace(dir.write("blocker", "x") / "sub", 20, *t.clock);
    qe::save_session(records, t->conversation, t->usage, *t.clock, *t.sink, qorva_base::Flush::Durable,
                     qe::SaveTiming::BesideRun);
    // Waiting on the future finishes the write without settling it. The empty sink after it shows
    // that the failures are held back and not merely late.
    records.pending_save.wait();
    EXPECT_TRUE(t.sink->lines().empty());
    records.settle_pending_save(*t.sink);
    const auto errors = t.sink->lines();
    ASSERT_EQ(errors.size(), 2U);
    EXPECT_TRUE(errors[0].starts_with("error(final): Failed to save session: ")) << errors[0];
    EXPECT_TRUE(errors[1].starts_with("error(final): Failed to update session index: ")) << errors[1];
    EXPECT_TRUE(t->session_store_failed);
}

TEST(FireHookEvent, AppliesSwitchInjectionsLogsAndNotices) {
    TestEngine t;
    // Created before the hook effects are applied, so that it sees the records they write.
    qorva_base::LogCapture capture;
    qe::HookEffects effects;
    effects.switch_model = "m9";
    effects.inject = {Message::text(Role::User, "injected")};
    effects.log_lines = {"[hook:h] Block ignored on on_turn_start: no"};
    effects.notices = {"[plugin-hook:p:h] x fired", "shown to the user"};
    effects.block = "reason";
    // The reason for the block is handed back to the caller, and the other effects are applied all
    // the same.
    EXPECT_EQ(t->fire_hook_event(effects), std::optional<std::string>("reason"));
    EXPECT_EQ(t->model, "m9");
    EXPECT_EQ(describe(t->conversation), (std::vector<std::string>{"user[text:injected]"}));
    // Of the two notices the plain one reaches the user. The one that begins with `[plugin-hook:`
    // is found among the log records below, after the hook's own log line.
    EXPECT_EQ(t.sink->lines(), (std::vector<std::string>{"info: shown to the user"}));
    std::vector<std::string> logged;
    for (const auto& r : capture.records_for("qorva_agent::hooks"))
        logged.push_back(r.message);
    EXPECT_EQ(logged, (std::vector<std::string>{"[hook:h] Block ignored on on_turn_start: no",
                                                "[plugin-hook:p:h] x fired"}));
}

/// A second read of an unchanged file through `read` answers with the notice instead of the
/// content.
bool answered_unchanged(const qorva_tools::read::ReadTool& read, const std::string& path) {
    // This tells something only after a first read through the same tool, since the answer depends
    // on what its cache remembers.
    const auto again = read.execute({{"file_path", path}});
    return again.output == qorva_tools::read::unchanged_notice;
}

TEST(ReadCache, IsForgottenWheneverTheConversationLosesWhatItServed) {
    struct Case {
        std::string name;
        std::function<void(qe::Engine&)> lose;
    };
    // Each case is one way in which content that was read before may no longer be in the
    // conversation or may no longer match the file.
    const std::vector<Case> cases = {
        {"clear", [](qe::Engine& e) { e.clear_conversation(); }},
        {"compact", [](qe::Engine& e) { e.compact_conversation({Message::text(Role::User, "folded")}); }},
        {"replace (resume, switch of session)",
         [](qe::Engine& e) { e.replace_messages({Message::text(Role::User, "another session")}); }},
        {"rewind of the files", [](qe::Engine& e) { e.forget_served_reads(); }},
    };
    qorva_testkit::TempDir dir("qorva-read-cache");
    const std::string path = (dir.path() / "a.txt").string();
    // The stream is a temporary and closes at the end of this statement, so the text is in the
    // file before the first read.
    std::ofstream(path) << "alpha\n";
    for (const auto& c : cases) {
        TestEngine t;
        // The engine and the tool share one cache, which is how forgetting on the engine's side
        // reaches the tool. A new one for each case keeps them apart.
        auto cache = std::make_shared<qorva_tools::FileCache>(10, 1 << 20);
        t->read_cache = cache;
        const qorva_tools::read::ReadTool read(cache);
        ASSERT_EQ(read.execute({{"file_path", path}}).output, "     1\talpha") << c.name;
        // Confirms that the cache works before the loss. Without this the check after it would
        // also pass with a cache that remembers nothing.
        ASSERT_TRUE(answered_unchanged(read, path)) << c.name;
        c.lose(*t.engine);
        const auto after = read.execute({{"file_path", path}});
        // The file did not change, so the full content can come back only because the engine
        // forgot the earlier read.
        EXPECT_EQ(after.output, "     1\talpha") << c.name;
        // What it serves now is remembered again.
        EXPECT_TRUE(answered_unchanged(read, path)) << c.name;
    }
}

// The copy a save writes is brought up to date whatever happened to the conversation since the
// last save: messages added, one changed in place (a cleared result), the history cut short or
// replaced (a compaction).
TEST(RefreshSavedMessages, TheCopyEqualsTheConversationAfterEveryKindOfChange) {
    const auto text = [](Role role, std::string t) { return Message::text(role, std::move(t)); };
    std::vector<Message> base = {text(Role::User, "a"), text(Role::Assistant, "b"), text(Role::User, "c")};
    struct Case {
        const char* name;
        std::vector<Message> saved;
        std::vector<Message> now;
    };
    // The same length as `base` with a different message in the middle: comparing sizes alone
    // would miss it.
    std::vector<Message> changed = base;
    changed[1] = text(Role::Assistant, "b, cleared");
    std::vector<Message> longer = base;
    longer.push_back(text(Role::Assistant, "d"));
    const Case cases[] = {
        {"nothing saved yet", {}, base},
        {"messages added", base, longer},
        {"one changed in place", base, changed},
        {"cut short", longer, {base[0]}},
        {"replaced", base, {text(Role::User, "summary")}},
        {"emptied", base, {}},
        {"unchanged", base, base},
    };
    for (const auto& c : cases) {
        // The function edits its first argument, and the case's own copy is needed again below.
        auto saved = c.saved;
        qe::refresh_saved_messages(saved, c.now);
        EXPECT_EQ(saved, c.now) << c.name;

        // A mirror brought up to date in the same pass, whatever it held: as the saved copy
        // was, behind it, ahead of it or something else.
        const std::vector<Message> mirrors[] = {c.saved, {}, longer, changed, c.now};
        // Five starting mirrors for each case. A mirror may differ from the saved copy, so its
        // changes have to be worked out against its own content.
        for (const auto& start : mirrors) {
            auto both = c.saved;
            auto mirror = start;
            const auto changes = qe::refresh_saved_messages(both, c.now, &mirror);
            EXPECT_EQ(both, c.now) << c.name;
            EXPECT_EQ(mirror, c.now) << c.name << ", mirror of " << start.size() << " messages";
            // What it says it changed is what changed: a save compares only those with the disk.
            EXPECT_EQ(changes.before, start.size());
            // A cut is reported when the mirror held more messages than the conversation does now,
            // such as 4 against 1 in the case cut short.
            EXPECT_EQ(changes.cut, start.size() > c.now.size()) << c.name;
            // Compares the part that both lists have. With `base` as mirror and one message
            // changed in place this gives index 1; messages past the shorter end were added or cut
            // and are not listed as replaced.
            std::vector<std::size_t> differing;
            for (std::size_t i = 0; i < std::min(start.size(), c.now.size()); ++i)
                if (!(start[i] == c.now[i])) differing.push_back(i);
            EXPECT_EQ(changes.replaced, differing) << c.name << ", mirror of " << start.size() << " messages";
        }

        // The session copy a save beside the run writes: its header taken whole, its messages
        // brought up to date, the session itself left as it was.
        qorva_agent::session::Session copy;
        // The copy starts with old values in its header, so a field that is not carried over shows
        // up as a difference.
        copy.id = "old";
        copy.model = "old model";
        copy.messages = c.saved;
        qorva_agent::session::Session session;
        session.id = "abc123";
        session.model = "m";
        // Usage and extra fields are set too, so that equality covers more of the header than the
        // id and the model.
        session.total_usage.input_tokens = 7;
        session.extra_fields["kept"] = true;
        session.messages = c.now;
        // Taken before the call and compared with both sides after it: the copy must have become
        // this, and the session must still be it.
        const auto before = session;
        qe::refresh_saved_copy(copy, session);
        EXPECT_EQ(copy, before) << c.name;
        EXPECT_EQ(session, before) << c.name;
    }
}

} // namespace
