/*
 * Exercises plan mode from the two tools that ask for it up to whole engine turns. The tools and
 * the engine share one atomic flag: the tools only read it to accept or refuse, and report the
 * wanted change as a context override, while the engine writes it when it applies a session
 * directive or leaves the mode. The tests therefore hand the same pointer to both sides before
 * anything runs. The mode also decides which tools are listed and which registry a tool step gets,
 * and leaving it can save a plan text under the session's id.
 */
#include "engine/session_test_support.hpp"

#include <gtest/gtest.h>
#include <qorva_agent/engine/conversation.hpp>
#include <qorva_agent/engine/plan_mode.hpp>
#include <qorva_agent/engine/plans.hpp>
#include <qorva_testkit/temp.hpp>

namespace {

using namespace session_test;

// Keeps the order of the definitions, so the comparisons below also fix the order in which tools
// are listed.
std::vector<std::string> names_of(const std::vector<qorva_types::ToolDefinition>& definitions) {
    std::vector<std::string> names;
    for (const auto& definition : definitions)
        names.push_back(definition.name);
    return names;
}

TEST(PlanModeTools, AnswerByTheFlagAndIgnoreTheirInput) {
    struct Case {
        bool flag;
        bool enter;
        qorva_tools::ToolOutput output;
    };
    // The four rows cover each flag value with each tool. A tool succeeds only when its change is
    // possible: entering while the flag is false, leaving while it is true.
    const std::vector<Case> cases = {
        {false, true,
         qorva_tools::ToolOutput::success(
             "Entered plan mode. You can now only use read-only tools to explore the codebase and "
             "create your implementation plan. When your plan is ready, use ExitPlanMode to exit "
             "plan mode and begin implementation.")},
        {true, true,
         qorva_tools::ToolOutput::error("Already in plan mode. Use ExitPlanMode to exit first.")},
        {true, false,
         qorva_tools::ToolOutput::success("Exited plan mode. Full tool access has been restored. "
                                          "You can now proceed with implementing the plan.")},
        {false, false,
         qorva_tools::ToolOutput::error(
             "Not in plan mode. Use EnterPlanMode to enter plan mode first.")},
    };
    for (const auto& c : cases) {
        // The flag is kept in the test as well as in the tool, so its value can be read again
        // after the calls.
        auto flag = std::make_shared<std::atomic<bool>>(c.flag);
        std::unique_ptr<qorva_tools::Tool> tool;
        if (c.enter) {
            tool = std::make_unique<qe::EnterPlanModeTool>(flag);
        } else {
            tool = std::make_unique<qe::ExitPlanModeTool>(flag);
        }
        // An unknown key and even a null input get the same answer as an empty object. The three
        // calls go to one tool, so they also show that a successful answer does not change the
        // next one.
        for (const auto& input :
             {nlohmann::json::object(), nlohmann::json{{"unknown", 1}}, nlohmann::json(nullptr)})
            EXPECT_EQ(tool->execute(input), c.output) << tool->name() << " flag " << c.flag;
        EXPECT_EQ(flag->load(), c.flag) << "the tools never write the flag";
    }
}

TEST(PlanModeTools, DefinitionsAndReports) {
    auto flag = std::make_shared<std::atomic<bool>>(false);
    qe::EnterPlanModeTool enter(flag);
    qe::ExitPlanModeTool exit(flag);
    const nlohmann::json schema = {{"type", "object"},
                                   {"properties", nlohmann::json::object()},
                                   {"required", nlohmann::json::array()}};
    EXPECT_EQ(enter.name(), "EnterPlanMode");
    EXPECT_EQ(exit.name(), "ExitPlanMode");
    EXPECT_EQ(enter.description(),
              "Enter plan mode to focus on reading code and creating an implementation plan. "
              "While in plan mode, only read-only tools are available. Use ExitPlanMode when your "
              "plan is ready.");
    EXPECT_EQ(exit.description(),
              "Exit plan mode after completing your implementation plan. This restores full tool "
              "access so you can begin implementing the plan.");
    // The casts are needed because a braced list must have a single element type, and the
    // addresses of the two tools have different ones.
    for (const qorva_tools::Tool* tool : {static_cast<const qorva_tools::Tool*>(&enter),
                                          static_cast<const qorva_tools::Tool*>(&exit)}) {
        EXPECT_EQ(tool->input_schema(), schema);
        // Being read-only is not enough to be listed in plan mode: EnterPlanMode is read-only too,
        // yet it is missing from that list in the test further down.
        EXPECT_TRUE(tool->is_read_only({}));
        EXPECT_TRUE(tool->is_available());
        EXPECT_TRUE(tool->is_deferred());
        EXPECT_EQ(tool->max_result_size(), 50000U);
        EXPECT_EQ(tool->category(), qorva_tools::ToolCategory::Info);
    }
    EXPECT_EQ(enter.tool_call_summary({}), "Enter plan mode");
    EXPECT_EQ(exit.tool_call_summary({}), "Exit plan mode");
    // The override is how a tool asks for the change it does not make itself. Comparing with an
    // override that is default apart from plan_mode shows the request carries nothing more.
    qorva_tools::ContextOverride entering;
    entering.plan_mode = qorva_tools::PlanModeChange::Enter;
    qorva_tools::ContextOverride leaving;
    leaving.plan_mode = qorva_tools::PlanModeChange::Exit;
    EXPECT_EQ(enter.context_override({}), entering);
    EXPECT_EQ(exit.context_override({}), leaving);
}

TEST(PlanModeTools, FactoriesBuildOverTheContextsFlagOrDecline) {
    qorva_tools::ToolFactories factories;
    qe::set_plan_mode_tool_factories(factories);
    const qorva_tools::ToolEnvironment env;
    // The last member is the flag. Without one the tools would have no state to answer by, so the
    // factory returns null instead of a tool.
    qorva_tools::ToolBuildContext without{env, nullptr, {}, nullptr, nullptr};
    EXPECT_EQ(factories.build(qorva_tools::ToolKind::EnterPlanMode, without), nullptr);
    // Starting at true makes the check telling: entering must fail and leaving succeed. Tools
    // built over a flag of their own that began as false would answer the other way round.
    auto flag = std::make_shared<std::atomic<bool>>(true);
    qorva_tools::ToolBuildContext with{env, nullptr, {}, nullptr, flag};
    auto enter = factories.build(qorva_tools::ToolKind::EnterPlanMode, with);
    auto exit = factories.build(qorva_tools::ToolKind::ExitPlanMode, with);
    ASSERT_NE(enter, nullptr);
    ASSERT_NE(exit, nullptr);
    EXPECT_TRUE(enter->execute({}).is_error);
    EXPECT_FALSE(exit->execute({}).is_error);
}

TEST(PlanMode, HidesTheToolsItShouldAndTheToolsRefuseByTheEnginesFlag) {
    LifecycleEngine t;
    auto flag = std::make_shared<std::atomic<bool>>(false);
    // The engine gets the same pointer as the two tools below; with a separate flag its changes
    // would never reach them.
    t->plan_flag = flag;
    auto& registry = *t.registry;
    registry.register_tool(std::make_unique<FakeTool>("Read"));
    registry.register_tool(std::make_unique<FakeTool>("Write", qorva_tools::ToolCategory::Edit));
    registry.register_tool(std::make_unique<FakeTool>("Bash", qorva_tools::ToolCategory::Exec));
    registry.register_tool(std::make_unique<qe::EnterPlanModeTool>(flag));
    registry.register_tool(std::make_unique<qe::ExitPlanModeTool>(flag));
    // Hiding a tool affects the list of definitions, not the registry, so both tools can be looked
    // up in either mode. That is why each must also refuse by itself when called at the wrong
    // time.
    const auto enter = registry.find("EnterPlanMode");
    const auto exit = registry.find("ExitPlanMode");
    ASSERT_NE(enter, nullptr);
    ASSERT_NE(exit, nullptr);

    // ExitPlanMode is registered but not listed, as there is no mode to leave yet.
    EXPECT_EQ(names_of(qe::tool_definitions_for_turn(registry)),
              (std::vector<std::string>{"Read", "Write", "Bash", "EnterPlanMode"}));
    EXPECT_TRUE(exit->execute({}).is_error);

    qe::SessionDirective entering;
    entering.plan.kind = qe::PlanTransition::Kind::Enter;
    // Applying the directive moves the engine's own plan_mode and the shared flag together; the
    // tools see only the flag.
    t->apply_session_directives({entering});
    EXPECT_TRUE(t->plan_mode);
    EXPECT_TRUE(flag->load());
    // Write and Bash, of the categories Edit and Exec, drop out, and ExitPlanMode takes the place
    // of EnterPlanMode.
    EXPECT_EQ(names_of(qe::plan_mode_tool_definitions(registry)),
              (std::vector<std::string>{"Read", "ExitPlanMode"}));
    EXPECT_TRUE(enter->execute({}).is_error);
    EXPECT_FALSE(exit->execute({}).is_error);

    // Leaving directly, without a directive, must clear the flag as well, or ExitPlanMode would go
    // on accepting.
    t->leave_plan_mode();
    EXPECT_FALSE(flag->load());
    EXPECT_TRUE(exit->execute({}).is_error);
}

TEST(PlanMode, TwoEntersInOneBatchBothSucceedAndLeavingRestoresTheGrantedTools) {
    LifecycleEngine t;
    auto flag = std::make_shared<std::atomic<bool>>(false);
    t->plan_flag = flag;
    // Set before entering, so that the grants held at that moment can be compared with those held
    // after leaving.
    t->granted_tools = {"Bash"};
    qe::EnterPlanModeTool enter(flag);
    // Both calls of the batch run before the engine applies either report.
    EXPECT_FALSE(enter.execute({}).is_error);
    EXPECT_FALSE(enter.execute({}).is_error);

    qe::SessionDirective entering;
    entering.plan.kind = qe::PlanTransition::Kind::Enter;
    // The second enter finds the engine already in plan mode and must not disturb what the first
    // one set aside, since the exit below has to bring back "Bash".
    t->apply_session_directives({entering, entering});
    EXPECT_TRUE(t->plan_mode);
    EXPECT_TRUE(flag->load());
    EXPECT_TRUE(enter.execute({}).is_error);

    qe::SessionDirective leaving;
    leaving.plan.kind = qe::PlanTransition::Kind::Exit;
    // One exit ends the mode after two enters: the mode is on or off, not a depth that is counted.
    t->apply_session_directives({leaving});
    EXPECT_FALSE(t->plan_mode);
    EXPECT_FALSE(flag->load());
    EXPECT_EQ(t->granted_tools, (std::vector<std::string>{"Bash"}));
    // An exit without a plan text saves nothing and says nothing.
    EXPECT_TRUE(t.sink->lines().empty());
}

TEST(PlanMode, LeavingWithAPlanTextPersistsItOrSaysWhyNot) {
    // Declared before the engine so that it is destroyed after it, and the directory outlives the
    // plan store that writes there.
    qorva_testkit::TempDir dir;
    LifecycleEngine t;
    t->plan_flag = std::make_shared<std::atomic<bool>>(false);
    t->plan_store = std::make_shared<qe::FilePlanStore>(dir.path(), *t.clock, *t.env);
    qorva_agent::session::Session session;
    // The id is the key of the saved plan: the same "abc123" is used to load it again below.
    session.id = "abc123";
    t->session = session;

    qe::SessionDirective entering;
    entering.plan.kind = qe::PlanTransition::Kind::Enter;
    qe::SessionDirective leaving;
    leaving.plan.kind = qe::PlanTransition::Kind::Exit;
    leaving.plan.plan_text = "1. read\n2. fix";
    t->apply_session_directives({entering});
    t->apply_session_directives({leaving});
    auto loaded = qe::load_persisted_plan("abc123", dir.path(), *t.env);
    // The result is nested, so both layers are checked before the double dereference; the
    // assertion ends the test if either is empty.
    ASSERT_TRUE(loaded.has_value() && loaded->has_value());
    EXPECT_EQ((*loaded)->plan_text, "1. read\n2. fix");

    // This id holds a path separator and a parent step, so the store refuses to make a file name
    // from it. The failure does not stop the exit but becomes an info line. As that is the only
    // line in the sink, the successful save before it was silent.
    t->session->id = "../escape";
    t->apply_session_directives({entering});
    t->apply_session_directives({leaving});
    EXPECT_EQ(t.sink->lines(),
              (std::vector<std::string>{"info: [F16] failed to persist plan: invalid session id "
                                        "for a plan file: '../escape'"}));
}

} // namespace

namespace {

TEST(PlanMode, AToolStepInPlanModeRunsAgainstTheNarrowedRegistry) {
    LifecycleEngine t;
    auto flag = std::make_shared<std::atomic<bool>>(false);
    t->plan_flag = flag;
    t.registry->register_tool(std::make_unique<FakeTool>("Read"));
    t.registry->register_tool(std::make_unique<FakeTool>("Write", qorva_tools::ToolCategory::Edit));
    t.registry->register_tool(std::make_unique<qe::EnterPlanModeTool>(flag));
    t.registry->register_tool(std::make_unique<qe::ExitPlanModeTool>(flag));
    t->enter_plan_mode();
    // The same turn runs twice, first in plan mode and then after leaving it, so the only
    // difference between the two recorded contexts is the mode.
    for (int i = 0; i < 2; ++i) {
        // Each turn takes two replies from the provider: this one asks for a tool step, and the
        // "ok" after it ends the turn.
        t.provider->push(
            std::vector<qp::StreamEvent>{tool_call("c1", "Write", nlohmann::json::object()),
                                         done(10, 5, qp::StopReason::ToolUse)});
        t.provider->push(answer("ok"));
        ASSERT_TRUE(qe::engine_turn_body(*t.engine, "plan", "m1").has_value());
        if (i == 0) t->leave_plan_mode();
    }
    const auto contexts = t.runners->contexts();
    ASSERT_EQ(contexts.size(), 2U);
    // The model asked for Write, yet the registry handed to the tool step does not contain it;
    // narrowing therefore applies to running tools, not just to listing them.
    EXPECT_EQ(contexts[0].registry->tool_names(),
              (std::vector<std::string>{"Read", "ExitPlanMode"}));
    // The narrowed registry still holds tools that run, not names alone.
    EXPECT_EQ(contexts[0].registry->find("Read")->execute({}),
              qorva_tools::ToolOutput::success("ran Read"));
    // Outside plan mode the step gets the engine's own registry, the same object and not a copy.
    EXPECT_EQ(contexts[1].registry, t.registry);
}

} // namespace
