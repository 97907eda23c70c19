/*
 * Checks how an engine is built from its settings and how it reacts when they change while it
 * lives. The construction tests build an engine from settings, a provider, an optional registry
 * and a sink, then read its state back. The run-time tests start from a TestEngine and call it in
 * a fixed order, because each step works on what the one before left behind: a stored prompt tail
 * under a replaceable head, a model pin, a saved copy of the granted tools. No turn is run here.
 */
#include "engine/test_support.hpp"

#include <gtest/gtest.h>
#include <qorva_base/log.hpp>
#include <qorva_testkit/temp.hpp>

namespace {

using namespace engine_test;

TEST(EngineConstruction, StartsWithTheSettingsAndNoOptionalServices) {
    auto settings = test_settings();
    settings.max_turns = 7;
    settings.max_tokens = 1234;
    settings.tools.allow_list = {"Read", "Grep"};
    settings.tools.auto_approve = true;
    settings.compact.toon = true;
    settings.compact.compaction = qorva_config::CompactionMode::Full;
    settings.observability.workflow_live_mode = true;
    TestEngine t(settings);
    // The null third argument is the tool registry. The engine is built directly from the changed
    // settings and borrows only the provider and the sink of the TestEngine.
    qe::EngineState engine(t.provider, settings, nullptr, t.sink);

    EXPECT_EQ(engine.system_prompt, "");
    // The tail is present but empty, which differs from having no tail: prepend_system_prompt
    // treats a missing tail in its own way, as the prompt test further down shows.
    EXPECT_EQ(engine.prompt_tail, std::optional<std::string>(""));
    EXPECT_EQ(engine.model, "test-model");
    EXPECT_EQ(engine.max_turns, std::optional<std::uint64_t>(7));
    EXPECT_EQ(engine.max_tokens, 1234U);
    // One allow list feeds two places. The granted tools keep the order of the settings, Read
    // before Grep, while the policy holds a sorted set in which order carries no meaning.
    EXPECT_EQ(engine.granted_tools, (std::vector<std::string>{"Read", "Grep"}));
    EXPECT_TRUE(engine.approval_policy->terminal.auto_approve);
    EXPECT_EQ(engine.approval_policy->terminal.allowed,
              (std::set<std::string, std::less<>>{"Grep", "Read"}));
    EXPECT_TRUE(engine.toon);
    EXPECT_EQ(engine.compaction_mode, qorva_config::CompactionMode::Full);
    EXPECT_TRUE(engine.workflow_live_mode);
    EXPECT_FALSE(engine.session_store.has_value());
    EXPECT_TRUE(engine.conversation.empty());
    EXPECT_EQ(engine.usage, qorva_types::TokenUsage{});
    EXPECT_EQ(engine.routing_parameter, 5);
    ASSERT_NE(engine.hooks, nullptr);
    // The hook set exists even when it has no hooks, so the pointer and the emptiness are checked
    // apart.
    EXPECT_TRUE(engine.hooks->hooks.empty());
    EXPECT_FALSE(engine.approval_registry || engine.protocol_writer || engine.budget);
    EXPECT_EQ(engine.user_id, "default");
}

TEST(EngineConstruction, VerifyEditsSessionsAndUserId) {
    qorva_testkit::TempDir dir;
    auto settings = test_settings();
    settings.tools.verify_edits = true;
    settings.session.enabled = true;
    settings.session.directory = dir.path().string();
    settings.system_prompt = "be brief";
    qorva_base::MapEnvironment env{{"QUORVEL_USER_ID", "alice"}};
    qe::EngineEnvironment environment;
    // This is a plain pointer, so the map must stay alive for as long as the engine may look up
    // variables through it.
    environment.env = &env;
    auto sink = std::make_shared<RecordingSink>();
    qe::EngineState engine(std::make_shared<ScriptedProvider>(), settings, nullptr, sink, environment);
    // Turning on verify_edits is what adds this single hook; with the plain settings of the test
    // above the set stays empty.
    ASSERT_EQ(engine.hooks->hooks.size(), 1U);
    EXPECT_EQ(engine.hooks->hooks[0]->name(), "verify_write");
    ASSERT_TRUE(engine.session_store.has_value());
    EXPECT_EQ(engine.session_store->directory(), dir.path());
    EXPECT_EQ(engine.user_id, "alice");
    EXPECT_EQ(engine.system_prompt, "be brief");
    EXPECT_EQ(engine.prompt_tail, std::optional<std::string>("be brief"));

    // A user id that is not valid UTF-8, missing or only spaces falls back to "default". Blankness
    // is tested without altering the value, so " me " keeps both its spaces.
    const struct {
        qorva_base::MapEnvironment env;
        std::string user_id;
    } cases[] = {
        {{{"QUORVEL_USER_ID", "\xFF"}}, "default"},
        {{}, "default"},
        {{{"QUORVEL_USER_ID", "   "}}, "default"},
        {{{"QUORVEL_USER_ID", " me "}}, " me "},
    };
    for (const auto& c : cases) EXPECT_EQ(qe::resolve_user_id(c.env), c.user_id);
}

TEST(EngineConstruction, WithSessionTakesItsMessagesAndTotals) {
    qorva_agent::session::Session session;
    session.id = "abcdef";
    session.messages = {Message::text(Role::User, "a"), Message::text(Role::Assistant, "b")};
    // Four different numbers, so that two swapped counters would show up in the comparison.
    session.total_usage = {5, 6, 7, 8};
    TestEngine t;
    auto engine = qe::Engine::with_session(t.provider, test_settings(), nullptr, t.sink, session);
    EXPECT_EQ(engine.conversation(), session.messages);
    EXPECT_EQ(engine.usage(), session.total_usage);
    EXPECT_EQ(engine.session_id(), std::optional<std::string>("abcdef"));
}

TEST(EngineConstruction, RegistryMutOnlyWhileTheEngineHoldsTheOnlyHandle) {
    TestEngine t;
    // The registry is passed as a temporary, which leaves the engine with the only shared handle
    // once construction is over.
    qe::EngineState engine(t.provider, test_settings(), std::make_shared<qorva_tools::ToolRegistry>(),
                      t.sink);
    EXPECT_NE(engine.registry_mut(), nullptr);
    // Copying the handle is enough to turn registry_mut into a null result, even though nobody
    // uses the copy. Code that wants to change the registry has to do so before sharing it, and
    // must check for null.
    auto other = engine.registry;
    EXPECT_EQ(engine.registry_mut(), nullptr);
}

TEST(EngineConstruction, PluginHooksNeedAHookSetAndTheRegistryHasNoSweeperWithoutARuntime) {
    TestEngine t;
    t->hooks = std::make_shared<qe::HookSet>();
    t->register_plugin_hooks({{"p", "h", qe::HookEvent::OnTurnEnd}});
    EXPECT_EQ(t->hooks->plugin_hooks().size(), 1U);
    t->hooks = nullptr;
    t->register_plugin_hooks({{"p", "h", qe::HookEvent::OnTurnEnd}}); // dropped, no failure

    t->set_approval_registry(
        std::make_shared<qorva_protocol::ApprovalRegistry>(std::chrono::seconds(300)));
    EXPECT_NE(t->approval_registry, nullptr);
    // Without a runtime the registry is still installed, but no sweeper task is started for it.
    EXPECT_TRUE(t->sweeper_tasks.empty());
    qorva_runtime::Runtime runtime;
    t->set_approval_registry(
        std::make_shared<qorva_protocol::ApprovalRegistry>(std::chrono::seconds(300)), &runtime);
    // Setting a second registry adds a task and keeps the first one in the list, hence two tasks
    // below.
    t->set_approval_registry(
        std::make_shared<qorva_protocol::ApprovalRegistry>(std::chrono::seconds(300)), &runtime);
    EXPECT_EQ(t->sweeper_tasks.size(), 2U);
    // The runtime is declared after the engine and is therefore destroyed before it. The tasks are
    // aborted here, while the runtime they were started on still exists.
    for (auto& task : t->sweeper_tasks)
        (void)task.abort();
}

TEST(EngineSettingsAtRunTime, SystemPromptHeadAndTail) {
    TestEngine t;
    auto& engine = *t;
    engine.prompt_tail = "TAIL";
    // The head is trimmed and joined to the tail by one blank line. A head of only spaces counts
    // as no head, so the next call leaves the bare tail with no separator in front.
    engine.set_system_prompt("  HEAD  ");
    EXPECT_EQ(engine.system_prompt, "HEAD\n\nTAIL");
    engine.set_system_prompt("   ");
    EXPECT_EQ(engine.system_prompt, "TAIL");

    // Both fields are written directly to get back to an empty prompt with an empty tail that is
    // present.
    engine.system_prompt = "";
    engine.prompt_tail = "";
    // Prepending changes the prompt and the tail together, so the added text survives a later
    // change of head. That is why "history" and "style" are still there after set_system_prompt
    // puts its own text on top.
    engine.prepend_system_prompt("style");
    EXPECT_EQ(engine.system_prompt, "style");
    EXPECT_EQ(engine.prompt_tail, std::optional<std::string>("style"));
    engine.prepend_system_prompt("history");
    EXPECT_EQ(engine.system_prompt, "history\n\nstyle");
    EXPECT_EQ(engine.prompt_tail, std::optional<std::string>("history\n\nstyle"));
    engine.set_system_prompt("You are talking to Ann.");
    EXPECT_EQ(engine.system_prompt, "You are talking to Ann.\n\nhistory\n\nstyle");

    // With no tail stored, prepending takes the whole current prompt as its base. The sentence set
    // as a head a moment ago thereby becomes part of the new tail, and a later set_system_prompt
    // would no longer replace it.
    engine.prompt_tail.reset();
    engine.prepend_system_prompt("x");
    EXPECT_EQ(engine.prompt_tail,
              std::optional<std::string>("x\n\nYou are talking to Ann.\n\nhistory\n\nstyle"));
}

TEST(EngineSettingsAtRunTime, ApplyRuntimeSettingReplies) {
    struct Case {
        std::optional<std::string> model, thinking;
        std::optional<std::uint32_t> budget;
        std::optional<std::string> effort, compaction;
        std::vector<std::string> replies;
    };
    // Each row lists model, thinking, budget, effort and compaction, then the expected replies.
    // Thinking values are case-sensitive ("Enabled" is refused) while compaction levels are not
    // ("SAFE" is read as safe). A budget alone gives no reply on a fresh engine, and an empty
    // effort clears the level. The last row fixes the reply order: model, thinking, effort,
    // compaction.
    const Case cases[] = {
        {"m2",
         std::nullopt,
         std::nullopt,
         std::nullopt,
         std::nullopt,
         {"model: test-model \xE2\x86\x92 m2"}},
        {" ", std::nullopt, std::nullopt, std::nullopt, std::nullopt, {"model: ignored a blank value (test-model kept)"}},
        {std::nullopt,
         "enabled",
         std::nullopt,
         std::nullopt,
         std::nullopt,
         {"thinking: enabled (budget: 10000)"}},
        {std::nullopt,
         "enabled",
         2048,
         std::nullopt,
         std::nullopt,
         {"thinking: enabled (budget: 2048)"}},
        {std::nullopt,
         "Enabled",
         std::nullopt,
         std::nullopt,
         std::nullopt,
         {"thinking: ignored invalid value \"Enabled\""}},
        {std::nullopt,
         "disabled",
         std::nullopt,
         std::nullopt,
         std::nullopt,
         {"thinking: disabled"}},
        {std::nullopt, std::nullopt, 99, std::nullopt, std::nullopt, {}},
        {std::nullopt, std::nullopt, std::nullopt, "", std::nullopt, {"effort: cleared"}},
        {std::nullopt,
         std::nullopt,
         std::nullopt,
         "medium",
         std::nullopt,
         {"effort: invalid level \"medium\" (valid: low, high)"}},
        {std::nullopt,
         std::nullopt,
         std::nullopt,
         "high",
         std::nullopt,
         {"effort: none \xE2\x86\x92 high"}},
        {std::nullopt,
         std::nullopt,
         std::nullopt,
         std::nullopt,
         "SAFE",
         {"compaction: safe \xE2\x86\x92 safe"}},
        {std::nullopt,
         std::nullopt,
         std::nullopt,
         std::nullopt,
         "max",
         {"compaction: invalid (unknown compaction level: 'max' (expected: off, safe, full))"}},
        {"m3",
         "disabled",
         std::nullopt,
         "low",
         "off",
         {"model: test-model \xE2\x86\x92 m3", "thinking: disabled",
          "effort: none \xE2\x86\x92 low", "compaction: safe \xE2\x86\x92 off"}},
    };
    for (const auto& c : cases) {
        // A fresh engine for each row, because the replies quote the old value: "test-model" would
        // be "m2" after the first row.
        TestEngine t;
        t->provider_compat.supports_thinking = true;
        t->provider_compat.supports_effort = true;
        t->provider_compat.effort_levels = std::vector<std::string>{"low", "high"};
        EXPECT_EQ(t->apply_runtime_setting(c.model, c.thinking, c.budget, c.effort, c.compaction),
                  c.replies);
    }

    // This engine keeps the default provider abilities, with neither thinking nor effort. Setting
    // either is refused, yet clearing the effort still works.
    TestEngine t;
    EXPECT_EQ(t->apply_runtime_setting(std::nullopt, "enabled", 5, "", std::nullopt),
              (std::vector<std::string>{"thinking: not supported by current provider",
                                        "effort: cleared"}));
    EXPECT_EQ(
        t->apply_runtime_setting(std::nullopt, std::nullopt, std::nullopt, "low", std::nullopt),
        (std::vector<std::string>{"effort: not supported by current provider"}));
    // Once thinking is on, a budget alone replaces the old one, here 100 by 300. This path does
    // not ask whether the provider supports thinking.
    t->thinking = qp::ThinkingConfig::enabled(100);
    EXPECT_EQ(t->apply_runtime_setting(std::nullopt, std::nullopt, 300, std::nullopt, std::nullopt),
              (std::vector<std::string>{"thinking budget: 300"}));
    EXPECT_EQ(t->thinking, qp::ThinkingConfig::enabled(300));
}

TEST(EngineSettingsAtRunTime, AModelPinBlocksHookSwitchesUntilANewConversation) {
    TestEngine t;
    // The capture has to exist before the refused switch, or the expected log record would be
    // missed.
    qorva_base::LogCapture capture;
    (void)t->apply_runtime_setting("pinned", std::nullopt, std::nullopt, std::nullopt,
                                   std::nullopt);
    t->switch_model_unless_pinned("hooked");
    EXPECT_EQ(t->model, "pinned");
    const auto logs = capture.records_for("qorva_agent::model");
    ASSERT_EQ(logs.size(), 1U);
    EXPECT_EQ(logs[0].message,
              "D014: ignoring skill/hook switch_model; user has an explicit /model pin");
    // Clearing the conversation also drops the pin, so the same hook switch that was refused above
    // now goes through.
    t->clear_conversation();
    t->switch_model_unless_pinned("hooked");
    EXPECT_EQ(t->model, "hooked");
}

TEST(EngineSettingsAtRunTime, PlanModeSavesAndRestoresGrantedTools) {
    TestEngine t;
    t->plan_flag = std::make_shared<std::atomic<bool>>(false);
    t->granted_tools = {"Read"};
    t->enter_plan_mode();
    // Bash is added after the first save. If the second enter saved again, leaving would bring
    // back Read and Bash instead of Read alone.
    t->granted_tools.push_back("Bash");
    t->enter_plan_mode(); // keeps the first copy
    EXPECT_TRUE(t->plan_flag->load());
    t->leave_plan_mode();
    EXPECT_EQ(t->granted_tools, (std::vector<std::string>{"Read"}));
    EXPECT_FALSE(t->plan_mode);
    EXPECT_FALSE(t->plan_flag->load());
    t->granted_tools = {"X"};
    t->leave_plan_mode(); // not in plan mode: nothing changes
    EXPECT_EQ(t->granted_tools, (std::vector<std::string>{"X"}));
}

} // namespace
