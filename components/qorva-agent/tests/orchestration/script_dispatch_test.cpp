/*
 * Runs multi-step scripts through the executor-backed dispatcher with real file and shell tools in
 * a temporary directory. A step is checked against the allow-list, looked up in the core registry,
 * and passes hooks and the terminal gate like a single call; a failed or refused step ends the
 * script, while the effects of earlier steps remain. Steps flagged as needing approval also go
 * through a broker, which a recording sink answers as soon as the request is announced. Further
 * tests cover registering the tool, its on/off switch and the gate that steps aside once a host
 * answers approvals.
 */
#include <qorva_agent/orchestration/script_dispatch.hpp>

#include <qorva_agent/approvals/approval_broker.hpp>
#include <qorva_agent/engine/engine.hpp>
#include <qorva_agent/orchestration/turn_node_executor.hpp>
#include <qorva_base/env.hpp>
#include <qorva_config/config.hpp>
#include <qorva_config/toml/source.hpp>
#include <qorva_sandbox/backends.hpp>
#include <qorva_testkit/recording_sink.hpp>
#include <qorva_testkit/temp.hpp>
#include <qorva_tools/shell/bash_tool.hpp>
#include <qorva_tools/files/file_tools.hpp>
#include <qorva_tools/shell/script_tool.hpp>
#include <qorva_tools/framework/tool_sets.hpp>

#include "engine/test_support.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <sstream>

namespace {

using nlohmann::json;
using qorva_agent::orchestration::ApprovalGate;
using qorva_agent::orchestration::TerminalDecision;
using qorva_tools::ToolOutput;

json step(std::string id, std::string tool, json input) {
    return {{"id", std::move(id)}, {"tool", std::move(tool)}, {"input", std::move(input)}};
}

// Such a step waits for the approval bridge, separately from the gate that is put to ordinary
// steps. Without a bridge it is refused, as RegisteredToolListsItsStepsForApproval shows.
json gated(std::string id, std::string tool, json input) {
    auto s = step(std::move(id), std::move(tool), std::move(input));
    s["approval_required"] = true;
    return s;
}

json script(std::vector<json> steps) { return {{"steps", std::move(steps)}}; }

/// Answers each question from a per-tool table (default: approve) and records it.
class RecordingGate final : public ApprovalGate {
public:
    // Looked up by tool name, so an entry applies to every step that uses the tool.
    std::map<std::string, TerminalDecision> answers;
    std::vector<std::string> questions;

    TerminalDecision ask(std::string_view tool_name,
                         const qorva_agent::engine::CallShown& summary) override {
        std::lock_guard lock(m_mutex);
        // Joins the two parts of the summary into one string, so a step that runs ls is recorded
        // as "Bash(ls)". Recorded before the answer is looked up, so refused steps appear as well.
        questions.push_back(std::string(tool_name) + "(" + summary.head + summary.rest + ")");
        const auto found = answers.find(std::string(tool_name));
        return found == answers.end() ? TerminalDecision::Approve : found->second;
    }

private:
    std::mutex m_mutex;
};

/// A front end that answers every approval request the moment it is announced, through the
/// broker, and records every event.
class AnsweringSink final : public qorva_testkit::RecordingSink {
public:
    AnsweringSink(std::shared_ptr<qorva_agent::approvals::ApprovalBroker> broker, bool approve)
        : m_broker(std::move(broker)), m_approve(approve) {}

    /// "approval_required <call id>" and "suspend <reason>" for those events, in order: the
    /// parts that do not depend on the broker's tokens.
    [[nodiscard]] std::vector<std::string> gate_events() const {
        std::vector<std::string> out;
        for (const auto& event : events()) {
            if (const auto* asked = std::get_if<qorva_testkit::sink::ApprovalRequired>(&event))
                out.push_back("approval_required " + asked->call_id);
            else if (const auto* suspend = std::get_if<qorva_testkit::sink::Suspend>(&event))
                out.push_back("suspend " + suspend->reason);
        }
        return out;
    }

private:
    // Answers while the event is still being delivered. The broker must therefore know the token
    // before the request is announced; otherwise resolve() finds nothing and the expectation
    // fails.
    void on_event(const qorva_testkit::sink::Event& event) const override {
        if (const auto* asked = std::get_if<qorva_testkit::sink::ApprovalRequired>(&event)) {
            EXPECT_TRUE(m_broker->resolve(asked->resume_token, {m_approve, std::nullopt}));
        }
    }

    std::shared_ptr<qorva_agent::approvals::ApprovalBroker> m_broker;
    bool m_approve;
};

// Provides a core registry with real tools and a fresh Script tool per run. Set the gate's
// answers, the hooks, the broker and the sink before calling run(). State that has to last between
// runs, such as a circuit breaker, lives in `core`.
class ScriptDispatchTest : public ::testing::Test {
protected:
    ScriptDispatchTest() {
        qorva_tools::ToolFactories factories;
        qorva_tools::set_file_tool_factories(factories, nullptr);
        // Unsandboxed, so that the shell sees the temporary directory as the file tools do.
        factories.set(qorva_tools::ToolKind::Bash, [](const qorva_tools::ToolBuildContext&) {
            return std::make_unique<qorva_tools::BashTool>(qorva_tools::BashTool::Sources{
                .select_backend =
                    [] {
                        return std::shared_ptr<const qorva_sandbox::SandboxBackend>(
                            std::make_shared<qorva_sandbox::NoSandboxBackend>());
                    },
                .parent_env =
                    [] {
                        // A fixed PATH, so the commands in the steps do not depend on the
                        // environment the tests are started from.
                        return qorva_sandbox::EnvPairs{{"PATH", "/usr/local/bin:/usr/bin:/bin"}};
                    },
                .env = nullptr,
            });
        });
        // RepoMap is left out of the registry; a test below relies on that to get a step whose
        // tool is allowed but not registered.
        core = qorva_tools::register_core_tools(factories, nullptr, dir.path(),
                                                qorva_tools::RepoMapSwitch::Off);
        hook_set = std::make_shared<qorva_agent::engine::HookSet>();
        gate = std::make_shared<RecordingGate>();
    }

    /// The tool as the bootstrap builds it, over the executor-backed dispatcher.
    qorva_tools::ScriptTool tool(std::shared_ptr<qorva_tools::ApprovalBridge> bridge = nullptr,
                                 std::shared_ptr<const qorva_protocol::OutputSink> sink = nullptr) {
        // Built anew on each call but over the same registry, hook set and gate, so the tests can
        // inspect those after the script has finished.
        auto dispatcher = qorva_agent::make_script_dispatcher({.tools = core,
                                                               .runtime = &runtime,
                                                               .hooks = hook_set,
                                                               .gate = gate,
                                                               .time_limits = {},
                                                               .diagnostics = &diagnostics});
        // With a null bridge and sink the tool still works for scripts that contain no gated step.
        return qorva_tools::ScriptTool(dispatcher).with_approval(std::move(bridge),
                                                                 std::move(sink));
    }

    /// Registers `Script` in `main` the way the main registry build does: the factory over the
    /// dispatcher that the builder makes for this fixture's core registry.
    void register_script(qorva_tools::ToolRegistry& main, qorva_agent::ScriptDispatchSettings settings) {
        qorva_tools::ToolFactories factories;
        qorva_agent::set_script_tool_factory(factories, nullptr, nullptr);
        const qorva_tools::ToolEnvironment environment;
        // The builder is called in two stages: the settings first, then the core registry the
        // steps run against. That is why callers pass a null `.tools` in the settings. Script
        // itself goes into `main`, apart from the tools it dispatches to.
        main.register_tool(factories.build(
            qorva_tools::ToolKind::Script,
            {.environment = environment,
             .file_state = nullptr,
             .project_root = {},
             .dispatcher = qorva_agent::script_dispatcher_builder(std::move(settings))(core),
             .plan_mode = nullptr}));
    }

    // `broker` and `sink` are null unless the test has set them, which suffices for scripts
    // without gated steps.
    ToolOutput run(const json& input) {
        const auto context =
            qorva_tools::ToolContext::for_call("toolu_9", qorva_runtime::CancelToken());
        return tool(broker, sink).execute_with_context(input, context);
    }

    /// Installs the `[hooks]` of a configuration file written into the temporary directory.
    void configure_hooks(const std::string& toml) {
        dir.write("config.toml", toml);
        auto config = qorva_config::parse_config_text(dir.read("config.toml"));
        // A failed ASSERT leaves this helper but not the test that called it; the test goes on
        // without hooks and is still marked as failed.
        ASSERT_TRUE(config.has_value()) << config.error().display();
        // Fills the existing set in place. The dispatcher receives that same object by pointer, so
        // replacing `hook_set` here would not reach one built earlier.
        hook_set->pre_tool_use = config->hooks.pre_tool_use;
        hook_set->post_tool_use = config->hooks.post_tool_use;
    }

    std::string path(const std::string& name) const { return dir.file(name).string(); }

    // Declared first and so destroyed last, after the tools and the runtime that work inside it.
    qorva_testkit::TempDir dir{"script-dispatch"};
    qorva_runtime::Runtime runtime;
    std::shared_ptr<qorva_tools::ToolRegistry> core;
    std::shared_ptr<qorva_agent::engine::HookSet> hook_set;
    std::shared_ptr<RecordingGate> gate;
    std::shared_ptr<qorva_agent::approvals::ApprovalBroker> broker;
    std::shared_ptr<AnsweringSink> sink;
    std::ostringstream diagnostics;
};

TEST_F(ScriptDispatchTest, StepsRunAsSingleCallsAndAskTheGate) {
    // The second step reads what the first one wrote, so the output below also shows that the
    // steps ran in order.
    const auto out = run(script(
        {step("w", "Write", {{"file_path", path("a.txt")}, {"content", "one\n"}}),
         step("again", "Bash", {{"command", "cat '" + path("a.txt") + "'"}})}));
    ASSERT_FALSE(out.is_error) << out.output;
    // Only the end is compared, because the output starts with the entry of the Write step. The
    // blank line comes from the file's own newline followed by the one before STDERR.
    EXPECT_TRUE(out.output.ends_with("[again] Bash: Exit code: 0\nSTDOUT:\none\n\nSTDERR:\n"))
        << out.output;
    // Both steps were put to the gate, as the executor shows them: a command as it runs.
    ASSERT_EQ(gate->questions.size(), 2u);
    EXPECT_EQ(gate->questions[1], "Bash(cat '" + path("a.txt") + "')");
}

TEST_F(ScriptDispatchTest, AStepRefusedAtTheGateStopsTheScript) {
    // Write has no entry and is approved by default, so the script gets as far as its second step.
    gate->answers["Bash"] = TerminalDecision::Deny;
    const auto out = run(script({step("w", "Write", {{"file_path", path("b.txt")}, {"content", "x"}}),
                                 step("rm", "Bash", {{"command", "rm -f '" + path("b.txt") + "'"}}),
                                 step("later", "Write", {{"file_path", path("c.txt")}, {"content", "y"}})}));
    EXPECT_EQ(out, ToolOutput::error("step 'rm' (tool Bash) failed: Tool execution denied by user"));
    // b.txt proves two things: the first step took effect and is not rolled back, and the refused
    // rm did not run. The missing c.txt shows that the step after the refusal was not started.
    EXPECT_TRUE(std::filesystem::exists(path("b.txt")));
    EXPECT_FALSE(std::filesystem::exists(path("c.txt")));
}

TEST_F(ScriptDispatchTest, APreToolUseHookBlocksAStep) {
    // The hook matches Bash alone, so the Write step passes. Exit status 2 blocks the call, and
    // what the hook printed becomes the reason in the error.
    configure_hooks(R"([[hooks.pre_tool_use]]
name = "no-shell"
tool_match = ["Bash"]
command = "printf 'shell is off'; exit 2"
)");
    const auto marker = path("ran");
    const auto out = run(script({step("ok", "Write", {{"file_path", path("d.txt")}, {"content", "z"}}),
                                 step("sh", "Bash", {{"command", "touch '" + marker + "'"}})}));
    EXPECT_EQ(out, ToolOutput::error("step 'sh' (tool Bash) failed: Blocked by hook: Hook "
                                     "'no-shell' blocked execution: shell is off"));
    EXPECT_TRUE(std::filesystem::exists(path("d.txt")));
    EXPECT_FALSE(std::filesystem::exists(marker));
}

// Two different refusals. Skill is not on the allow-list at all; RepoMap is on it, but this
// fixture's core registry was built without it, and that message also names the step.
TEST_F(ScriptDispatchTest, OffTheAllowListAndOutsideTheCoreRegistry) {
    struct Case {
        json input;
        ToolOutput expected;
    };
    const std::vector<Case> cases = {
        {script({step("w", "Write", {{"file_path", path("e.txt")}, {"content", "e"}}),
                 step("s", "Skill", {{"name", "x"}})}),
         ToolOutput::error("tool 'Skill' is not in the Script allow-list")},
        {script({step("m", "RepoMap", json::object())}),
         ToolOutput::error("step 'm' (tool RepoMap) failed: tool 'RepoMap' not in registry")},
    };
    for (const auto& c : cases) EXPECT_EQ(run(c.input), c.expected);
    // The Write before the forbidden step did run, so the allow-list is checked as each step's
    // turn comes and not for the whole script in advance.
    EXPECT_TRUE(std::filesystem::exists(path("e.txt")));
}

TEST_F(ScriptDispatchTest, ApprovalGatedStepResolvedBothWays) {
    for (const bool approve : {true, false}) {
        // A new broker and sink for each pass, so the recorded events and pending ids belong to
        // one decision.
        broker = qorva_agent::approvals::ApprovalBroker::create();
        sink = std::make_shared<AnsweringSink>(broker, approve);
        const auto target = path(approve ? "yes.txt" : "no.txt");
        const auto out = run(script({gated("g", "Write", {{"file_path", target}, {"content", "g"}})}));
        if (approve) {
            EXPECT_FALSE(out.is_error) << out.output;
        } else {
            EXPECT_EQ(out, ToolOutput::error("step 'g' rejected by user"));
        }
        EXPECT_EQ(std::filesystem::exists(target), approve);
        // The request's id is "script:" plus the step's id, not the id of the surrounding Script
        // call. The announcement precedes the suspension, and both appear whether the answer is
        // yes or no.
        EXPECT_EQ(sink->gate_events(), (std::vector<std::string>{"approval_required script:g",
                                                               "suspend awaiting_approval"}));
        // An answered request must not stay behind in the broker, whichever way it was decided.
        EXPECT_TRUE(broker->pending_ids().empty());
    }
}

TEST_F(ScriptDispatchTest, FailingStepsOpenTheCoreBreaker) {
    // Three failed calls of Read within the window open its breaker; the fourth is refused
    // without running.
    for (int i = 0; i < 3; ++i) {
        // Each run builds a new Script tool and dispatcher. The failures still add up because the
        // breaker belongs to the shared core registry.
        const auto out = run(script({step("r", "Read", {{"file_path", path("missing.txt")}})}));
        EXPECT_TRUE(out.is_error);
    }
    EXPECT_TRUE(core->is_circuit_open("Read"));
    const auto refused = run(script({step("r", "Read", {{"file_path", path("missing.txt")}})}));
    EXPECT_TRUE(refused.is_error);
    // The file is missing in this run as well, so an error alone would prove nothing; the wording
    // tells the breaker's refusal from another failed read.
    EXPECT_NE(refused.output.find("circuit"), std::string::npos) << refused.output;
}

TEST(ScriptToolSwitchTest, OnlyExplicitValuesSwitchItOn) {
    struct Case {
        std::optional<std::string> value;
        bool enabled;
    };
    // Covers unset and empty separately; both leave the tool off. "ON" counts, so upper case is
    // accepted, but "yes" does not.
    const std::vector<Case> cases = {{std::nullopt, false}, {"", false},   {"0", false},
                                     {"off", false},        {"1", true},   {"true", true},
                                     {"ON", true},          {"yes", false}};
    for (const auto& c : cases) {
        qorva_base::MapEnvironment variables;
        // An absent value is not written at all, which keeps the unset case distinct from the
        // empty string. `variables` must outlive the query, since the environment refers to it by
        // pointer.
        if (c.value) variables.set(std::string(qorva_agent::script_tool_switch), *c.value);
        qorva_tools::ToolEnvironment environment;
        environment.variables = &variables;
        EXPECT_EQ(qorva_agent::script_tool_enabled(environment), c.enabled) << c.value.value_or("-");
    }
}

TEST_F(ScriptDispatchTest, RegisteredToolListsItsStepsForApproval) {
    // Separate from `core`: the model sees Script here, while the script's steps are looked up in
    // the core registry.
    qorva_tools::ToolRegistry main;
    register_script(main, {.tools = nullptr,
                           .runtime = &runtime,
                           .hooks = nullptr,
                           .gate = nullptr,
                           .time_limits = {},
                           .diagnostics = &diagnostics});
    const auto script_tool = main.find("Script");
    ASSERT_NE(script_tool, nullptr);
    EXPECT_EQ(script_tool->category(), qorva_tools::ToolCategory::Exec);
    // The keys come out in alphabetical order and not as step() lists them, because nlohmann::json
    // sorts object keys. The flag of a gated step is part of the text, so whoever approves the
    // script can see it.
    EXPECT_EQ(script_tool->tool_call_summary(
                  script({step("a", "Bash", {{"command", "ls"}}), gated("b", "Read", json::object())})),
              R"(Script: {"steps":[{"id":"a","input":{"command":"ls"},"tool":"Bash"},)"
              R"({"approval_required":true,"id":"b","input":{},"tool":"Read"}]})");
    // Registered without a bridge: a gated step is refused before it runs.
    const auto out = script_tool->execute(script({gated("b", "Read", json::object())}));
    EXPECT_EQ(out, ToolOutput::error("approval_required step 'b' but no approval bridge configured "
                                     "(ScriptTool was built via ::new without .with_approval)"));
}

// Without a host the gate asks on the terminal, unless auto-approval is set. With a host attached
// it approves without asking, even though "n" is waiting on the input, as approvals are then the
// host's business.
TEST(SessionStepGateTest, TerminalUnlessAHostAnswersApprovals) {
    struct Case {
        std::string name;
        bool host_attached;
        bool auto_approve;
        std::string answer;
        TerminalDecision expected;
        bool asked;
    };
    const std::vector<Case> cases = {
        {"terminal denies", false, false, "n\n", TerminalDecision::Deny, true},
        {"terminal allows", false, false, "y\n", TerminalDecision::Approve, true},
        {"auto-approval", false, true, "", TerminalDecision::Approve, false},
        {"host attached", true, false, "n\n", TerminalDecision::Approve, false},
    };
    for (const auto& c : cases) {
        auto settings = std::make_shared<qorva_agent::engine::ApprovalSettings>();
        settings->host_attached = c.host_attached;
        settings->terminal.auto_approve = c.auto_approve;
        std::istringstream in(c.answer);
        std::ostringstream err;
        auto gate = qorva_agent::terminal_step_gate(settings, in, err);
        ASSERT_NE(gate, nullptr);
        EXPECT_EQ(gate->ask("Bash", R"({"command":"ls"})"), c.expected) << c.name;
        // The prompt is written to `err`, so an empty stream means that nobody was asked.
        EXPECT_EQ(err.str().empty(), !c.asked) << c.name;
    }
    // Without settings there is no gate at all; callers have to expect a null pointer.
    EXPECT_EQ(qorva_agent::terminal_step_gate(nullptr), nullptr);
}

TEST_F(ScriptDispatchTest, AModelsScriptCallCannotCarryABlockedStepPastTheExecutor) {
    // The whole chain: the model's Script call runs through the executor like any call, and
    // its Bash step meets the same pre_tool_use hook a direct Bash call would.
    configure_hooks(R"([[hooks.pre_tool_use]]
name = "no-rm"
tool_match = ["Bash"]
command = 'case "$TOOL_INPUT_COMMAND" in *rm*) printf "rm is not allowed"; exit 1;; esac'
)");
    auto main = std::make_shared<qorva_tools::ToolRegistry>();
    // The dispatcher gets the same hook set that the outer call uses below. The hook matches Bash
    // and not Script, so it lets the outer call pass and takes effect on the step inside.
    register_script(*main, {.tools = nullptr,
                            .runtime = &runtime,
                            .hooks = hook_set,
                            .gate = nullptr,
                            .time_limits = {},
                            .diagnostics = &diagnostics});
    qorva_agent::orchestration::CallSettings calls;
    calls.tools = main;
    calls.runtime = &runtime;
    calls.compaction_mode = qorva_compact::CompactionMode::Off;
    calls.diagnostics = &diagnostics;
    auto hooks = qorva_agent::orchestration::hooks_of(hook_set);
    const auto victim = path("keep.txt");
    dir.write("keep.txt", "precious");

    qorva_types::ToolUseBlock block;
    block.id = "toolu_model";
    block.name = "Script";
    // The ls step does not match the hook's pattern and goes through, so the error below must come
    // from the second step.
    block.input = script({step("ls", "Bash", {{"command", "ls '" + dir.path().string() + "'"}}),
                          step("rm", "Bash", {{"command", "rm -f '" + victim + "'"}})});
    const auto outcome = qorva_agent::orchestration::execute_single(
        calls, block, qorva_runtime::CancelToken(), &hooks);
    // The result carries the id of the model's own call. The hook's message arrives wrapped twice:
    // by the hook layer and by the script, which adds the step and its tool.
    EXPECT_EQ(outcome.result,
              (qorva_types::ToolResultBlock{"toolu_model",
                                            "step 'rm' (tool Bash) failed: Blocked by hook: Hook "
                                            "'no-rm' blocked execution: rm is not allowed",
                                            true}));
    EXPECT_EQ(dir.read("keep.txt"), "precious");
}

TEST(SessionStepGateTest, InstallingAHostsRegistryMovesStepsOffTheTerminal) {
    engine_test::TestEngine t;
    std::istringstream in("n\n");
    std::ostringstream err;
    // Created before the registry is installed. The gate shares the engine's settings and reads
    // them when asked, so the later change reaches it.
    auto gate = qorva_agent::terminal_step_gate(t->approval_policy, in, err);
    t->set_approval_registry(
        std::make_shared<qorva_protocol::ApprovalRegistry>(std::chrono::seconds(300)));
    // The input still holds "n", so an approval together with an empty `err` shows that the
    // terminal was neither read nor written to.
    EXPECT_EQ(gate->ask("Bash", "{}"), TerminalDecision::Approve);
    EXPECT_EQ(err.str(), "");
}

} // namespace
