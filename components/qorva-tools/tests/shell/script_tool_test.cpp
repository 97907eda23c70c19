/*
 * Runs ScriptTool on scripts of several steps and checks the one result that comes back.
 * RecordingSteps plays the tools: a step goes through the dispatcher, which logs the call and
 * returns a canned answer or echoes the input, and that text feeds both later references and the
 * transcript. Tests compare the logged calls as well as the output, because the call count shows
 * how far a script got before it stopped. QueueBridge and a recording sink play the approval side,
 * and the last test uses real core tools in a temporary directory.
 */
#include <qorva_tools/shell/script_tool.hpp>

#include <qorva_json/writer.hpp>
#include <qorva_sandbox/backends.hpp>
#include <qorva_testkit/recording_sink.hpp>
#include <qorva_testkit/temp.hpp>
#include <qorva_tools/framework/dispatcher.hpp>
#include <qorva_tools/files/file_tools.hpp>
#include <qorva_tools/shell/bash_tool.hpp>
#include <qorva_tools/framework/tool_sets.hpp>

#include "framework/fake_tools.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <sstream>

namespace {

using nlohmann::json;
using qorva_tools::ScriptTool;
using qorva_tools::ToolContext;
using qorva_tools::ToolOutput;

/// A dispatcher that answers from a table by tool name (a missing name answers its input as
/// compact JSON) and records every call.
struct RecordingSteps {
    struct Call {
        std::string tool;
        json input;
        std::string call_id;
        friend bool operator==(const Call&, const Call&) = default;
    };
    // Fill this before the script runs; the lookup happens at call time and is by exact tool name,
    // so two steps that use the same tool get the same answer.
    std::map<std::string, ToolOutput> answers;
    std::vector<Call> calls;

    // The closure captures this object by pointer, so the RecordingSteps must outlive the
    // dispatcher and the tool that holds it. The tests declare it before the tool for that reason.
    std::shared_ptr<qorva_tools::ClosureDispatcher> dispatcher() {
        return std::make_shared<qorva_tools::ClosureDispatcher>(
            nullptr, [this](std::string name, json input, const ToolContext& context) {
                // Recorded before the answer is looked up, so a step whose tool answers with an
                // error still counts as a call.
                calls.push_back({name, input, context.call_id});
                if (auto found = answers.find(name); found != answers.end()) return found->second;
                // The echo is valid JSON, which lets a later step refer into it: a step "a" with
                // input {"k":[1,2]} makes ${a.k.1} resolve to 2 without an entry in the table.
                return ToolOutput::success(input.dump());
            });
    }
};

// Leaves out approval_required, so the gated steps in this file are written out by hand as JSON
// objects.
json step(std::string id, std::string tool, json input) {
    return {{"id", std::move(id)}, {"tool", std::move(tool)}, {"input", std::move(input)}};
}

// Leaves out max_output_lines; an empty vector gives {"steps":[]}, which is a valid script.
json script(std::vector<json> steps) { return {{"steps", std::move(steps)}}; }

TEST(ScriptToolTest, CatalogAnswers) {
    RecordingSteps steps;
    const ScriptTool tool(steps.dispatcher());
    EXPECT_EQ(tool.name(), "Script");
    EXPECT_EQ(tool.description(),
              "Run a typed sequence of built-in tools in one call. Each step has an id, a tool "
              "name (allow-list: Read, Write, Edit, Grep, Glob, Bash, RepoMap), and an input "
              "object. Later steps reference earlier outputs via '${stepId.path.to.field}'. The "
              "host sees one ToolResult; the full per-step trace lands in observability.");
    // Even a script with no steps is reported as not read-only, so the answer here does not come
    // from finding a writing step.
    EXPECT_FALSE(tool.is_read_only(script({})));
    EXPECT_TRUE(tool.is_available());
    EXPECT_EQ(tool.max_result_size(), 50000u);
    // Comparing the compact text pins the whole schema at once. approval_required and
    // max_output_lines are described but absent from the "required" lists, which is what makes
    // them optional.
    EXPECT_EQ(
        qorva_json::to_compact(tool.input_schema()),
        R"({"properties":{"max_output_lines":{"minimum":1,"type":"integer"},"steps":{"items":)"
        R"({"properties":{"approval_required":{"type":"boolean"},"id":{"type":"string"},)"
        R"("input":{"type":"object"},"tool":{"type":"string"}},"required":["id","tool","input"],)"
        R"("type":"object"},"type":"array"}},"required":["steps"],"type":"object"})");
}

// A string that consists of one reference takes on the referenced value with its JSON type, so
// "${s1.a}" becomes the number 5. A reference with other text around it, or next to another one,
// is spliced in as text: "n=5!" and "55". Objects are spliced as compact JSON, a numeric path
// segment indexes an array, list elements are resolved one by one, and object keys are left alone.
TEST(ScriptToolTest, ReferencesResolveBetweenSteps) {
    RecordingSteps steps;
    // The blanks around the object are deliberate: the answer must still parse for references,
    // while the transcript has to show it with its blanks intact.
    steps.answers["Read"] = ToolOutput::success(R"( {"a": 5, "obj": {"k": [1, 2]}} )");
    const ScriptTool tool(steps.dispatcher());
    auto context = ToolContext::for_call("toolu_1", qorva_runtime::CancelToken());
    const auto out = tool.execute_with_context(
        script({step("s1", "Read", {{"file_path", "x"}}),
                step("s2", "Grep",
                     {{"whole", "${s1.a}"},
                      {"inside", "n=${s1.a}!"},
                      {"obj", "o=${s1.obj}"},
                      {"deep", "${s1.obj.k.1}"},
                      {"two", "${s1.a}${s1.a}"},
                      {"list", {"${s1.obj.k}", 7, nullptr}},
                      {"${s1.a}", "key stays"}})}),
        context);
    ASSERT_FALSE(out.is_error) << out.output;
    // Must be an ASSERT, because the checks below index into calls and would read past its end if
    // a step had not run.
    ASSERT_EQ(steps.calls.size(), 2u);
    EXPECT_EQ(steps.calls[1].input, (json{{"whole", 5},
                                          {"inside", "n=5!"},
                                          {"obj", R"(o={"k":[1,2]})"},
                                          {"deep", 2},
                                          {"two", "55"},
                                          {"list", {json::array({1, 2}), 7, nullptr}},
                                          {"${s1.a}", "key stays"}}));
    // Each step gets the Script call's own context.
    EXPECT_EQ(steps.calls[0].call_id, "toolu_1");
    EXPECT_EQ(steps.calls[1].call_id, "toolu_1");
    // The transcript joins the steps with a newline and prints the raw answers. The two spaces
    // after "Read:" are the separator plus the leading blank of the answer itself.
    EXPECT_EQ(out.output, "[s1] Read:  {\"a\": 5, \"obj\": {\"k\": [1, 2]}} \n[s2] Grep: " +
                              steps.calls[1].input.dump());
}

// One script, or one malformed input, with the message it must end in and the number of steps that
// reached the dispatcher.
struct FailureCase {
    std::string name;
    json input;
    // An empty string stands for success with empty output; other text is the exact error message.
    std::string expected;
    // Counts dispatched steps, including one that the tool itself answered with an error.
    std::size_t calls_made;
};

// The message of the failing step replaces the transcript, so output of steps that had already run
// does not appear in the result.
TEST(ScriptToolTest, FailuresEndTheScriptWithOneMessage) {
    const std::vector<FailureCase> cases = {
        {"empty steps", script({}), "", 0},
        {"duplicate id before any tool check",
         script({step("a", "Nope", {}), step("b", "Read", {}), step("a", "Read", {})}),
         "DuplicateStepId: a", 0},
        {"off the allow-list",
         script({step("a", "Read", {}), step("b", "Skill", {}), step("c", "Read", {})}),
         "tool 'Skill' is not in the Script allow-list", 1},
        {"case matters", script({step("a", "read", {})}),
         "tool 'read' is not in the Script allow-list", 0},
        {"missing dot", script({step("a", "Read", {{"p", "${nodot}"}})}),
         "a: ref syntax: ref missing '.': nodot", 0},
        {"hyphen in path",
         script({step("a", "Read", {}), step("b", "Read", {{"p", "${a.x-y}"}})}),
         "b: ref syntax: illegal char '-' in path x-y", 1},
        {"quote in path",
         script({step("a", "Read", {}), step("b", "Read", {{"p", "${a.x'}"}})}),
         "b: ref syntax: illegal char '\\'' in path x'", 1},
        {"double quote in path",
         script({step("a", "Read", {}), step("b", "Read", {{"p", "${a.x\"}"}})}),
         "b: ref syntax: illegal char '\"' in path x\"", 1},
        {"letter outside ASCII in path",
         script({step("a", "Read", {}), step("b", "Read", {{"p", "${a.caf\u00e9}"}})}),
         "b: ref syntax: illegal char '\u00e9' in path caf\u00e9", 1},
        {"no-break space in path",
         script({step("a", "Read", {}), step("b", "Read", {{"p", "${a.x\u00a0y}"}})}),
         "b: ref syntax: illegal char '\\u{a0}' in path x\u00a0y", 1},
        {"combining mark in path",
         script({step("a", "Read", {}), step("b", "Read", {{"p", "${a.e\u0301}"}})}),
         "b: ref syntax: illegal char '\\u{301}' in path e\u0301", 1},
        {"empty path", script({step("a", "Read", {}), step("b", "Read", {{"p", "${a.}"}})}),
         "b: ref syntax: empty path", 1},
        {"unterminated", script({step("a", "Read", {{"p", "x ${a.b and more"}})}),
         "a: ref syntax: unterminated ${ in x ${a.b and more", 0},
        {"self reference", script({step("a", "Read", {{"p", "${a.x}"}})}),
         "a: unknown ref: a.x", 0},
        {"later step", script({step("a", "Read", {{"p", "${b.x}"}}), step("b", "Read", {})}),
         "a: unknown ref: b.x", 0},
        {"into plain text",
         script({step("t", "Bash", {}), step("b", "Read", {{"p", "${t.x}"}})}),
         "b: ref path miss: t.x (no value at that path)", 1},
        {"index out of range",
         script({step("a", "Glob", {{"k", {1, 2}}}), step("b", "Read", {{"p", "${a.k.2}"}})}),
         "b: ref path miss: a.k.2 (no value at that path)", 1},
        {"tool error",
         script({step("a", "Read", {}), step("b", "Write", {}), step("c", "Read", {})}),
         "step 'b' (tool Write) failed: disk full", 2},
        {"gated without bridge",
         script({step("a", "Read", {}),
                 {{"id", "g"}, {"tool", "Read"}, {"input", {}}, {"approval_required", true}}}),
         "approval_required step 'g' but no approval bridge configured (ScriptTool was built "
         "via ::new without .with_approval)",
         1},
        {"not an object", json(5), "invalid Script input: invalid type: integer `5`, expected "
                                   "struct ScriptInput", 0},
        {"no steps", json::object(), "invalid Script input: missing field `steps`", 0},
        {"steps not a list", json{{"steps", "x"}},
         "invalid Script input: invalid type: string \"x\", expected a sequence", 0},
        {"empty positional", json::array(),
         "invalid Script input: invalid length 0, expected struct ScriptInput with 2 elements", 0},
        {"long positional", json::array({json::array(), 1, 2}),
         "invalid Script input: invalid length 3, expected struct ScriptInput with 2 elements", 0},
        {"short step", script({json::array({"a", "Read"})}),
         "invalid Script input: invalid length 2, expected struct ScriptStep with 4 elements", 0},
        {"step not a record", script({json(true)}),
         "invalid Script input: invalid type: boolean `true`, expected struct ScriptStep", 0},
        {"step without input", script({json{{"id", "a"}, {"tool", "Read"}}}),
         "invalid Script input: missing field `input`", 0},
        {"negative lines", json{{"steps", json::array()}, {"max_output_lines", -1}},
         "invalid Script input: invalid value: integer `-1`, expected a non-negative integer", 0},
        {"fractional lines", json{{"steps", json::array()}, {"max_output_lines", 1.5}},
         "invalid Script input: invalid type: floating point `1.5`, expected a non-negative "
         "integer",
         0},
    };
    for (const auto& c : cases) {
        RecordingSteps steps;
        // Text that is not JSON has nothing to refer into, which the "into plain text" case relies
        // on.
        steps.answers["Bash"] = ToolOutput::success("plain text");
        // Makes the "tool error" case stop at its second step: "a" and "b" are dispatched, "c" is
        // not, hence two calls.
        steps.answers["Write"] = ToolOutput::error("disk full");
        const ScriptTool tool(steps.dispatcher());
        const auto out = tool.execute(c.input);
        // The error flag is derived from the text, so "empty steps" expects a plain success while
        // the other cases expect an error.
        EXPECT_EQ(out, (ToolOutput{c.expected, !c.expected.empty()})) << c.name;
        EXPECT_EQ(steps.calls.size(), c.calls_made) << c.name;
    }
}

// The tool adds up what its steps report as left out: 1000 from Bash, 24 from Grep and nothing
// from Glob, whose answer is the plain echo, give 1024. Without the sum the caller could not tell
// that output was lost inside a step.
TEST(ScriptToolTest, WhatTheStepsCapturesDroppedIsPassedOn) {
    RecordingSteps steps;
    ToolOutput first = ToolOutput::success("x");
    first.chars_left_out = 1000;
    ToolOutput second = ToolOutput::success("y");
    second.chars_left_out = 24;
    steps.answers["Bash"] = first;
    steps.answers["Grep"] = second;
    const ScriptTool tool(steps.dispatcher());
    const auto out = tool.execute(script({step("a", "Bash", {{"command", "x"}}),
                                          step("b", "Grep", {{"pattern", "y"}}),
                                          step("c", "Glob", {{"pattern", "*"}})}));
    ASSERT_FALSE(out.is_error) << out.output;
    EXPECT_EQ(out.chars_left_out, 1024u);
}

// Both the script and its steps may be arrays in place of objects. A step then lists id, tool,
// input and approval_required in that order, and the last may be missing; the two-element step in
// the failure table is too short. A null line limit counts as not given.
TEST(ScriptToolTest, PositionalFormsAndInputsOfAnyType) {
    RecordingSteps steps;
    const ScriptTool tool(steps.dispatcher());
    const auto out = tool.execute(json::array(
        {json::array({json::array({"a", "Read", "just text"}),
                      json::array({"b", "Grep", 42, false})}),
         nullptr}));
    EXPECT_EQ(out, ToolOutput::success("[a] Read: \"just text\"\n[b] Grep: 42"));
    // The call ids are empty because execute() is called without a context. The inputs arrive as a
    // bare string and a bare number, showing that the tool does not insist on an object as the
    // schema does.
    EXPECT_EQ(steps.calls, (std::vector<RecordingSteps::Call>{{"Read", "just text", ""},
                                                             {"Grep", 42, ""}}));
}

struct LinesCase {
    std::size_t steps;
    // Kept as JSON so that a case can pass null, which has to behave like a missing limit.
    json max_lines;
    std::string expected;
};

// The marker follows the kept lines after a newline, even when nothing is kept. Three one-line
// steps with a limit of 2 keep s0 and s1 and report 1 line cut. An empty transcript still counts
// as one line, so zero steps with a limit of 0 also report 1.
TEST(ScriptToolTest, TranscriptIsCutAfterMaxOutputLines) {
    const std::vector<LinesCase> cases = {
        {2, 2, "[s0] Read: 0\n[s1] Read: 1"},
        {3, 2, "[s0] Read: 0\n[s1] Read: 1\n... (truncated 1 lines)"},
        {0, 0, "\n... (truncated 1 lines)"},
        {2, 0, "\n... (truncated 2 lines)"},
        {1, nullptr, "[s0] Read: 0"},
    };
    for (const auto& c : cases) {
        RecordingSteps steps;
        const ScriptTool tool(steps.dispatcher());
        std::vector<json> list;
        for (std::size_t i = 0; i < c.steps; ++i) {
            // The input is the bare step number, so its echo is one line and the transcript has as
            // many lines as steps.
            list.push_back(step(fmt::format("s{}", i), "Read", i));
        }
        const auto out = tool.execute({{"steps", list}, {"max_output_lines", c.max_lines}});
        EXPECT_EQ(out, ToolOutput::success(c.expected)) << c.steps << " " << c.max_lines;
    }
    // The limit counts lines, not steps: the two entries join to the four lines a, b, c, d, of
    // which three stay.
    EXPECT_EQ(qorva_tools::assemble_transcript({"a\nb\nc", "d"}, 3),
              "a\nb\nc\n... (truncated 1 lines)");
    // A trailing newline starts another, empty line. "a\n" is therefore two lines, and a limit of
    // 1 reports one as cut.
    EXPECT_EQ(qorva_tools::assemble_transcript({"a\n"}, 1), "a\n... (truncated 1 lines)");
}

// References appear unresolved, since no step has run when the summary is made. The input is not
// validated either: a bare 3 is printed as it is.
TEST(ScriptToolTest, SummaryListsEveryStep) {
    RecordingSteps steps;
    const ScriptTool tool(steps.dispatcher());
    const json input = script(
        {step("a", "Bash", {{"command", "rm -rf build"}}),
         {{"id", "b"}, {"tool", "Write"}, {"input", {{"file_path", "${a.x}"}}},
          {"approval_required", true}}});
    // The default summary: the whole input, never cut, so the call's approval shows every step.
    EXPECT_EQ(tool.tool_call_summary(input),
              R"(Script: {"steps":[{"id":"a","input":{"command":"rm -rf build"},"tool":"Bash"},)"
              R"({"approval_required":true,"id":"b","input":{"file_path":"${a.x}"},)"
              R"("tool":"Write"}]})");
    EXPECT_EQ(tool.tool_call_summary(json(3)), "Script: 3");
}

TEST(ScriptToolTest, ACancelledCallStartsNoFurtherStep) {
    RecordingSteps steps;
    // Declared ahead of the dispatcher because its closure refers to this object and cancels the
    // token that the running call is given.
    auto context = ToolContext::for_call("toolu_2", qorva_runtime::CancelToken());
    auto dispatcher = std::make_shared<qorva_tools::ClosureDispatcher>(
        nullptr, [&](std::string name, json input, const ToolContext& step_context) {
            steps.calls.push_back({name, input, step_context.call_id});
            context.cancel.cancel(); // the turn is stopped while the first step runs
            return ToolOutput::success("done");
        });
    const ScriptTool tool(dispatcher);
    // The cancellation is noticed between steps. Step "a" finishes normally, but its "done" is
    // dropped from the result, and the error names the step that was about to start.
    EXPECT_EQ(tool.execute_with_context(script({step("a", "Read", 1), step("b", "Write", 2)}),
                                        context),
              ToolOutput::error("Script cancelled before step 'b'"));
    EXPECT_EQ(steps.calls.size(), 1u);
}

// A null dispatcher is accepted at construction; the failure shows up when a step is dispatched,
// in the same wording as a failing tool.
TEST(ScriptToolTest, WithoutADispatcherEveryStepFails) {
    const ScriptTool tool(nullptr);
    EXPECT_EQ(tool.execute(script({step("a", "Read", 1)})),
              ToolOutput::error("step 'a' (tool Read) failed: ClosureDispatcher built with no "
                                "backing function"));
}

// --- approval ---------------------------------------------------------------------------------

/// A bridge that records each request and answers it from a queue of decisions; an empty entry
/// drops the sender without a decision.
class QueueBridge final : public qorva_tools::ApprovalBridge {
public:
    struct Request {
        std::string label, summary, details;
        friend bool operator==(const Request&, const Request&) = default;
    };
    // Holds one entry per expected request, in order. A request beyond the last entry makes at()
    // throw.
    std::vector<std::optional<qorva_tools::ApprovalDecision>> answers;
    std::vector<Request> requests;

    // The decision is sent before the receiver is handed out, so the waiting tool finds it ready
    // and the test needs no second thread. With an empty entry the sender dies when this function
    // returns, which the tool sees as a closed channel.
    qorva_tools::ApprovalTicket request(std::string label, std::string summary,
                                        std::string details) override {
        requests.push_back({label, summary, details});
        auto [sender, receiver] = qorva_runtime::oneshot_channel<qorva_tools::ApprovalDecision>();
        auto answer = answers.at(requests.size() - 1);
        if (answer) (void)sender.send(*answer);
        // Tickets are numbered from 1 because the request has been recorded by now; the first is
        // "apr-1".
        return {fmt::format("apr-{}", requests.size()), std::move(receiver)};
    }
};

using qorva_testkit::RecordingSink;
using SinkEvent = qorva_testkit::sink::Event;

// Step "a" runs in each case, and only an approval lets "g" follow, hence 2 calls against 1. The
// extra JSON in the approving decision has no effect on the input, which still comes from the
// reference: ${a.v} gives {"path":1}.
TEST(ScriptToolTest, GatedStepsWaitForTheBridge) {
    struct Case {
        std::string name;
        std::optional<qorva_tools::ApprovalDecision> answer;
        ToolOutput expected;
        std::size_t calls_made;
    };
    const std::vector<Case> cases = {
        {"approved", qorva_tools::ApprovalDecision{true, json{{"ignored", 1}}},
         ToolOutput::success(R"([a] Read: {"v":1})" "\n" R"([g] Write: {"path":1})"), 2},
        {"refused", qorva_tools::ApprovalDecision{false, std::nullopt},
         ToolOutput::error("step 'g' rejected by user"), 1},
        {"closed", std::nullopt, ToolOutput::error("step 'g' approval channel closed"), 1},
    };
    for (const auto& c : cases) {
        RecordingSteps steps;
        steps.answers["Read"] = ToolOutput::success(R"({"v":1})");
        auto bridge = std::make_shared<QueueBridge>();
        bridge->answers = {c.answer};
        auto sink = std::make_shared<RecordingSink>();
        const auto tool = ScriptTool(steps.dispatcher()).with_approval(bridge, sink);
        const auto out = tool.execute(script(
            {step("a", "Read", {}),
             {{"id", "g"}, {"tool", "Write"}, {"input", {{"path", "${a.v}"}}},
              {"approval_required", true}}}));
        EXPECT_EQ(out, c.expected) << c.name;
        EXPECT_EQ(steps.calls.size(), c.calls_made) << c.name;
        // The approver sees the step as written, with ${a.v} unresolved, and with its fields in
        // the order id, tool, input, approval_required.
        const std::string details =
            R"({"id":"g","tool":"Write","input":{"path":"${a.v}"},"approval_required":true})";
        EXPECT_EQ(bridge->requests,
                  (std::vector<QueueBridge::Request>{
                      {"script:g", "Script step 'g' is approval-gated", details}}))
            << c.name;
        // The same two events are expected whatever the decision, with the approval request ahead
        // of the suspend and both carrying the ticket id from the bridge.
        EXPECT_EQ(sink->events(),
                  (std::vector<SinkEvent>{
                      qorva_testkit::sink::ApprovalRequired{
                          "script:g", "apr-1", "Script step 'g' is approval-gated", details},
                      qorva_testkit::sink::Suspend{"awaiting_approval", "apr-1"}}))
            << c.name;
    }
}

// --- real core tools --------------------------------------------------------------------------

TEST(ScriptToolTest, RealCoreToolsInATemporaryDirectory) {
    qorva_testkit::TempDir dir("script-tool");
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
                [] { return qorva_sandbox::EnvPairs{{"PATH", "/usr/local/bin:/usr/bin:/bin"}}; },
            .env = nullptr,
        });
    });
    // With the repo map switched off its tool is not registered, although the Script allow-list
    // names it; the last check below depends on this.
    auto core = qorva_tools::register_core_tools(factories, nullptr, dir.path(),
                                                 qorva_tools::RepoMapSwitch::Off);
    auto dispatcher = std::make_shared<qorva_tools::ClosureDispatcher>(
        nullptr, qorva_tools::core_registry_dispatch(core));
    const ScriptTool tool(dispatcher);
    const auto target = (dir.path() / "out.txt").string();

    // The second step reads what the first one put on disk, so the steps must run in order and
    // finish one after the other.
    const auto out = tool.execute(script(
        {step("w", "Write", {{"file_path", target}, {"content", "quorvel\n"}}),
         step("check", "Bash", {{"command", "cat '" + target + "'"}})}));
    ASSERT_FALSE(out.is_error) << out.output;
    EXPECT_TRUE(out.output.starts_with("[w] Write: ")) << out.output;
    // The blank line before STDERR comes from the newline at the end of the file followed by the
    // one that the tool's own layout adds.
    EXPECT_TRUE(out.output.ends_with("[check] Bash: Exit code: 0\nSTDOUT:\nquorvel\n\nSTDERR:\n"))
        << out.output;

    // The core tools answer text, not JSON, so a path into their output is a miss; the step
    // before it has run and its effect stays.
    const auto other = (dir.path() / "other.txt").string();
    EXPECT_EQ(tool.execute(script({step("w2", "Write", {{"file_path", other}, {"content", "x"}}),
                                   step("use", "Bash", {{"command", "echo ${w2.path}"}})})),
              ToolOutput::error("use: ref path miss: w2.path (no value at that path)"));
    EXPECT_TRUE(std::filesystem::exists(other));

    // Passes the allow-list and fails in the registry, so the message is that of a failed step and
    // not the allow-list refusal.
    const auto missing = tool.execute(script({step("map", "RepoMap", json::object())}));
    EXPECT_EQ(missing, ToolOutput::error("step 'map' (tool RepoMap) failed: tool 'RepoMap' not in "
                                         "registry"))
        << missing.output;
}

} // namespace
