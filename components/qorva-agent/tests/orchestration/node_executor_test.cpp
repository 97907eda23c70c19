/*
 * Runs the tool calls of one node and checks, per approval path, which protocol lines are written,
 * which results come back and whether the tools ran. On the host path a call is announced, put to
 * the approval registry if nothing settles it beforehand, and then run, refused or abandoned. A
 * scripted host answers on the thread that writes the request, so the tests need no second thread
 * and no real waiting. Without a host, a grant policy or a terminal gate decides instead. The last
 * tests drive the node executor through a graph and look at the outcome and the hooks it hands
 * back.
 */
#include "orchestration/fakes.hpp"

#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <qorva_agent/orchestration/node_executor.hpp>
#include <qorva_agent/orchestration/templates.hpp>
#include <qorva_agent/plugins/tool_adapter.hpp>
#include <qorva_base/log.hpp>
#include <qorva_protocol/approval_emitter.hpp>
#include <qorva_protocol/writer.hpp>
#include <qorva_testkit/clock.hpp>
#include <qorva_testkit/temp.hpp>
#include <qorva_tools/files/write_tool.hpp>
#include <qorva_tools/framework/path_guard.hpp>
#include <qorva_tools/framework/shared_tool.hpp>
#include <qorva_tools/shell/bash_tool.hpp>
#include <sstream>

namespace qorva_agent::orchestration {
namespace {

using qorva_agent_test::answer;
using qorva_agent_test::call;
using qorva_agent_test::FakeTool;
using qorva_json::Value;
using qorva_tools::ToolCategory;
using qorva_types::ContentBlock;

/// The host's end of the protocol: keeps every line and answers an approval request the moment it
/// is written (inside the writer's lock), as a quick host may.
class ScriptedHost final : public qorva_protocol::WriterOutput {
public:
    // Called from inside write() with the complete request line, after that line has been
    // recorded. Left empty, approval requests are recorded but nobody answers them, so a test
    // whose call has to be asked about must set it.
    std::function<void(const std::string& line)> on_request;

    // Collects bytes until a newline arrives, so a line split over several writes is still
    // recorded whole and one write may complete several lines. For example "ab\ncd" records "ab"
    // and keeps "cd" pending until its newline comes.
    std::expected<void, qorva_protocol::IoError> write(std::string_view bytes) override {
        m_pending.append(bytes);
        std::size_t newline = 0;
        while ((newline = m_pending.find('\n')) != std::string::npos) {
            std::string line = m_pending.substr(0, newline);
            // The line and its newline leave the buffer before the callback runs; the next search
            // then starts at the following line and the loop ends once no newline is left.
            m_pending.erase(0, newline + 1);
            {
                // Held for the push alone. The callback below runs without it, because std::mutex
                // is not recursive and a callback that called lines() would otherwise deadlock.
                std::lock_guard lock(m_mutex);
                m_lines.push_back(line);
            }
            if (on_request && line.find(R"("type":"approval_required")") != std::string::npos)
                on_request(line);
        }
        return {};
    }
    std::expected<void, qorva_protocol::IoError> flush() override { return {}; }
    // Returns a copy taken under the lock, so a caller can compare or walk it while further lines
    // are still being added.
    [[nodiscard]] std::vector<std::string> lines() const {
        std::lock_guard lock(m_mutex);
        return m_lines;
    }

private:
    // Guards m_lines. m_pending is touched outside it and relies on write() being called by one
    // thread at a time.
    mutable std::mutex m_mutex;
    std::string m_pending;
    std::vector<std::string> m_lines;
};

// Sets up a host-approved node with three fake tools. Tests change `config` and the fakes first
// and then call run(), which uses whatever `config` holds at that moment. Replacing `approvals` or
// `host_output` alone has no effect on the node: `config.host` keeps its own pointers and must be
// given the new ones too.
class NodeExecutorTest : public ::testing::Test {
protected:
    NodeExecutorTest() {
        bash = std::make_shared<FakeTool>("Bash", answer("listing"));
        bash->category(ToolCategory::Exec).summary("run ls");
        read = std::make_shared<FakeTool>("Read", answer("text"));
        read->read_only(true).summary("read a");
        question = std::make_shared<FakeTool>("AskUserQuestion", answer("the tool ran"));
        skill = std::make_shared<FakeTool>("Other", answer("x"));
        // The registry knows Bash, Read and AskUserQuestion. Calls to other names, such as "Ghost"
        // or "Write" in the tests below, therefore name a tool this node does not have.
        config.calls.tools = qorva_agent_test::registry_of({bash, read, question});
        config.calls.runtime = &runtime;
        config.calls.compaction_mode = qorva_compact::CompactionMode::Off;
        config.calls.diagnostics = &diagnostics;
        // A copy of the token that still shares its cancelled state: cancelling the fixture's
        // `cancel` is what stops a waiting node in the tests below.
        config.cancel = cancel;
        host_output = std::make_shared<ScriptedHost>();
        // The 300 second limit is measured on the fake clock, so an approval becomes overdue when
        // a test advances that clock and not because the test machine is slow.
        approvals =
            std::make_shared<qorva_protocol::ApprovalRegistry>(std::chrono::seconds(300), clock);
        // "m1" is the msg_id that the expected lines carry. The final false is auto_approve, so by
        // default the host is asked.
        config.host = HostApproval{
            "m1", approvals, std::make_shared<qorva_protocol::ProtocolWriter>(host_output), false};
    }

    // Runs the calls without hooks and returns the outcome alone. `config` is passed on without
    // being moved from, so one test can call this repeatedly. Tests that need hooks call
    // run_node_tools themselves.
    NodeToolOutcome run(std::vector<ContentBlock> calls) {
        return run_node_tools(std::nullopt, config, std::move(calls)).outcome;
    }

    /// The call id of a tool_request or approval_required line.
    static std::string call_id_of(const std::string& line) {
        // The 11 skips the key, the colon and the opening quote, and the id then runs up to the
        // next quote: `"call_id":"c1"` gives `c1`. The line must contain the key; without it
        // find() returns npos, the sum wraps round to 10 and unrelated text is cut out.
        const auto start = line.find(R"("call_id":")") + 11;
        return line.substr(start, line.find('"', start) - start);
    }

    // `config` holds raw pointers to `runtime` and `diagnostics`. Both are declared before it and
    // so are destroyed after it; keep that order when adding members.
    qorva_testkit::FakeClock clock;
    qorva_runtime::Runtime runtime;
    qorva_runtime::CancelToken cancel;
    std::ostringstream diagnostics;
    std::shared_ptr<FakeTool> bash, read, question, skill;
    std::shared_ptr<ScriptedHost> host_output;
    std::shared_ptr<qorva_protocol::ApprovalRegistry> approvals;
    ToolNodeConfig config;
};

// These lines are compared as whole strings, so the order of the fields counts as much as their
// values. The category "exec" and the text "run ls" come from the fake Bash set up in the fixture.
const std::string bash_request =
    R"({"type":"tool_request","msg_id":"m1","call_id":"c1","tool":{"name":"Bash","category":"exec","args":{"command":"ls"},"description":"run ls"}})";
// The call id serves as resume token and correlation id as well, which is why the tests can answer
// a request knowing just its call_id. The tool's category appears as the reason and its summary as
// the context.
const std::string bash_required =
    R"({"type":"approval_required","call_id":"c1","resume_token":"c1","correlation_id":"c1","reason":"exec","context":"run ls"})";
const std::string bash_running =
    R"({"type":"tool_running","msg_id":"m1","call_id":"c1","tool_name":"Bash"})";
const std::string bash_result =
    R"({"type":"tool_result","msg_id":"m1","call_id":"c1","tool_name":"Bash","status":"success","output":"listing","output_type":"text"})";

// A tool from outside the program is asked about under its source: the context reads as the
// line prompt does, "plugin notes · search({…})", also through a shared handle; a built-in keeps
// its summary.
TEST_F(NodeExecutorTest, TheApprovalContextNamesAnOutsideToolsSource) {
    qorva_plugin_api::PluginTool record;
    record.name = "search";
    record.plugin = "notes";
    record.approval = qorva_plugin_api::ApprovalCategory::Exec;
    record.handler = qorva_plugin_api::make_tool_handler(
        [](qorva_plugin_api::PluginToolRequest) { return qorva_plugin_api::PluginToolOutput::success("found"); });
    auto registry = qorva_agent_test::registry_of({bash});
    // The adapter sits inside a shared handle, so the plugin's name has to be reachable through
    // two layers to show up in the context.
    registry->register_tool(std::make_unique<qorva_tools::SharedTool>(
        std::make_shared<qorva_agent::plugins::PluginToolAdapter>(std::move(record))));
    config.calls.tools = registry;
    // Approves for one call. The two calls name different tools, so two requests are expected, in
    // call order.
    host_output->on_request = [&](const std::string& line) {
        approvals->approve(call_id_of(line), qorva_protocol::ApprovalScope::once(), std::nullopt);
    };
    (void)run({call("c1", "search", {{"q", "x"}}), call("c2", "Bash", {{"command", "ls"}})});
    std::vector<std::string> required;
    for (const auto& line : host_output->lines())
        if (line.find(R"("type":"approval_required")") != std::string::npos) required.push_back(line);
    // Stops the test here if a request is missing, since the next checks index both entries.
    ASSERT_EQ(required.size(), 2u);
    // The second literal needs the `j` delimiter because its text contains `)"`, which would end a
    // plain raw string early. The arguments are JSON inside a JSON string, hence their escaped
    // quotes.
    EXPECT_EQ(required[0], R"({"type":"approval_required","call_id":"c1","resume_token":"c1","correlation_id":"c1",)"
                           R"j("reason":"exec","context":"plugin notes · search({\"q\":\"x\"})"})j");
    EXPECT_EQ(required[1], R"({"type":"approval_required","call_id":"c2","resume_token":"c2","correlation_id":"c2",)"
                           R"("reason":"exec","context":"run ls"})");
}

// Builds the results of a node with a single call that produced nothing besides its result block:
// no side record, a default hook report and a zero duration. One entry goes into each of the four
// lists, so the value can be compared with a whole NodeResults.
NodeResults only(qorva_types::ToolResultBlock block, bool ran) {
    NodeResults results;
    results.results.push_back(std::move(block));
    results.side_records.emplace_back(std::nullopt);
    results.hook_reports.emplace_back();
    results.durations.emplace_back(0);
    (void)ran;
    return results;
}

// Each row gives the host's reaction, the exact lines it should see and the result the model gets.
// A refusal replaces tool_running and tool_result with tool_cancelled and becomes an error result.
// When the wait ends without a decision, by cancellation or by removal of the pending entry,
// nothing follows the request and the node quits.
TEST_F(NodeExecutorTest, HostPathEventOrders) {
    struct Case {
        std::string name;
        // The callbacks reach `approvals` and `cancel` through the fixture when they run, not when
        // the table is built, so they act on the token that the loop below installs for the
        // current row.
        std::function<void(const std::string& line)> host;
        qorva_types::ToolUseBlock call;
        std::vector<std::string> lines;
        std::optional<qorva_types::ToolResultBlock> result; ///< absent: the node quit
    };
    const std::vector<Case> cases = {
        {"approve",
         [&](const std::string& line) {
             approvals->approve(call_id_of(line), qorva_protocol::ApprovalScope::once(),
                                std::nullopt);
         },
         call("c1", "Bash", {{"command", "ls"}}),
         {bash_request, bash_required, bash_running, bash_result},
         qorva_types::ToolResultBlock{"c1", "listing", false}},
        {"deny",
         [&](const std::string& line) {
             // The reason travels unchanged into tool_cancelled, while the result for the model
             // puts "Tool denied: " before it.
             approvals->complete(call_id_of(line),
                                 qorva_protocol::ApprovalDecision::denied("not now"));
         },
         call("c1", "Bash", {{"command", "ls"}}),
         {bash_request, bash_required,
          R"({"type":"tool_cancelled","msg_id":"m1","call_id":"c1","reason":"not now"})"},
         qorva_types::ToolResultBlock{"c1", "Tool denied: not now", true}},
        {"deny without a reason",
         [&](const std::string& line) {
             // An empty reason is kept as it is: the event carries an empty string and the result
             // is the bare prefix, including its trailing space.
             approvals->complete(call_id_of(line), qorva_protocol::ApprovalDecision::denied(""));
         },
         call("c1", "Bash", {{"command", "ls"}}),
         {bash_request, bash_required,
          R"({"type":"tool_cancelled","msg_id":"m1","call_id":"c1","reason":""})"},
         qorva_types::ToolResultBlock{"c1", "Tool denied: ", true}},
        {"a question answered",
         [&](const std::string& line) {
             // The host's answer itself becomes the tool's result. The call is announced as
             // running but no tool_result line follows, and the fake's own "the tool ran" must not
             // appear.
             approvals->approve(call_id_of(line), qorva_protocol::ApprovalScope::once(), "blue");
         },
         call("q1", "AskUserQuestion", {{"question", "colour?"}}),
         {R"({"type":"tool_request","msg_id":"m1","call_id":"q1","tool":{"name":"AskUserQuestion","category":"info","args":{"question":"colour?"},"description":"AskUserQuestion: {\"question\":\"colour?\"}"}})",
          R"({"type":"approval_required","call_id":"q1","resume_token":"q1","correlation_id":"q1","reason":"info","context":"AskUserQuestion: {\"question\":\"colour?\"}"})",
          R"({"type":"tool_running","msg_id":"m1","call_id":"q1","tool_name":"AskUserQuestion"})"},
         qorva_types::ToolResultBlock{"q1", "blue", false}},
        {"cancelled while waiting",
         [&](const std::string&) { cancel.cancel(); },
         call("c1", "Bash", {{"command", "ls"}}),
         {bash_request, bash_required},
         std::nullopt},
        {"the deadline passes",
         [&](const std::string&) {
             // One second past the 300 second limit. Moving the clock is followed by
             // expire_overdue(), which settles the overdue request as a denial with the timeout
             // text; that is why this row ends in a result and not in a quit.
             clock.advance(std::chrono::seconds(301));
             (void)approvals->expire_overdue();
         },
         call("c1", "Bash", {{"command", "ls"}}),
         {bash_request, bash_required,
          R"j({"type":"tool_cancelled","msg_id":"m1","call_id":"c1","reason":"approval timed out (no host response)"})j"},
         qorva_types::ToolResultBlock{"c1", "Tool denied: approval timed out (no host response)",
                                      true}},
        {"the pending approval is dropped",
         [&](const std::string& line) { approvals->remove(call_id_of(line)); },
         call("c1", "Bash", {{"command", "ls"}}),
         {bash_request, bash_required},
         std::nullopt},
        // A call no tool of this agent can run is not asked about: it goes on to its error.
        {"an unknown tool is not asked",
         [&](const std::string& line) {
             ADD_FAILURE() << "asked about a call that cannot run: " << line;
         },
         call("g1", "Ghost"),
         {R"({"type":"tool_request","msg_id":"m1","call_id":"g1","tool":{"name":"Ghost","category":"exec","args":{},"description":""}})",
          R"({"type":"tool_running","msg_id":"m1","call_id":"g1","tool_name":"Ghost"})",
          R"({"type":"tool_result","msg_id":"m1","call_id":"g1","tool_name":"Ghost","status":"error","output":"Unknown tool: Ghost","output_type":"text"})"},
         qorva_types::ToolResultBlock{"g1", "Unknown tool: Ghost", true}},
    };
    for (const auto& c : cases) {
        // A cancelled token stays cancelled, so without a new one the rows after "cancelled while
        // waiting" would start out cancelled. It is assigned to `config` as well, because the node
        // reads the copy there.
        cancel = qorva_runtime::CancelToken();
        config.cancel = cancel;
        // A new host per row keeps the recorded lines apart; the writer has to be rebuilt since it
        // holds the host it writes to. The approval registry is shared by the rows on purpose of
        // reuse: they register the same id "c1" again and again.
        host_output = std::make_shared<ScriptedHost>();
        host_output->on_request = c.host;
        config.host->writer = std::make_shared<qorva_protocol::ProtocolWriter>(host_output);
        const auto outcome = run({c.call});
        EXPECT_EQ(host_output->lines(), c.lines) << c.name;
        if (c.result) {
            // Asserted before std::get, which throws when the variant holds the other alternative.
            ASSERT_TRUE(std::holds_alternative<NodeResults>(outcome)) << c.name;
            EXPECT_EQ(std::get<NodeResults>(outcome).results,
                      std::vector<qorva_types::ToolResultBlock>{*c.result})
                << c.name;
        } else {
            EXPECT_TRUE(std::holds_alternative<NodeQuit>(outcome)) << c.name;
        }
        // Whichever way the wait ended, the registry must not keep the entry. This includes the
        // rows where the node quit.
        EXPECT_EQ(approvals->pending_count(), 0U) << c.name;
    }
    // Checked after the whole table: the question row got its result from the host's answer, so
    // the tool behind it was not executed.
    EXPECT_EQ(question->calls(), 0);
}

// Compares the complete NodeResults and not just the blocks. A call the host refused still takes
// up a place in the side records and hook reports, with empty entries, so those lists stay in step
// with the results on this path.
TEST_F(NodeExecutorTest, SynthesisedResultsCarryNoSideRecordAndAnEmptyReport) {
    host_output->on_request = [&](const std::string& line) {
        approvals->complete(call_id_of(line), qorva_protocol::ApprovalDecision::denied("no"));
    };
    const auto outcome = run({call("c1", "Bash", {{"command", "ls"}})});
    EXPECT_EQ(std::get<NodeResults>(outcome), only({"c1", "Tool denied: no", true}, false));
}

// Shows which setting wins. Auto-approval, the allow list and the registry's mode each spare a
// call the question, but AskUserQuestion is asked regardless of the first two, because its result
// is the user's answer and cannot come from a setting.
TEST_F(NodeExecutorTest, CallsThatRunWithoutAsking) {
    struct Case {
        std::string name;
        std::function<void()> setup;
        qorva_types::ToolUseBlock call;
        bool asked;
    };
    const std::vector<Case> cases = {
        {"auto approve", [&] { config.host->auto_approve = true; },
         call("c1", "Bash", {{"command", "ls"}}), false},
        {"a question is asked even under auto approve", [&] { config.host->auto_approve = true; },
         call("q1", "AskUserQuestion"), true},
        {"a question is asked even when allow-listed",
         [&] { config.allow_list = {"AskUserQuestion"}; }, call("q1", "AskUserQuestion"), true},
        {"the allow list", [&] { config.allow_list = {"Bash"}; },
         call("c1", "Bash", {{"command", "ls"}}), false},
        {"mode auto_edit pre-approves info",
         [&] { approvals->set_mode(qorva_protocol::ApprovalMode::AutoEdit); }, call("r1", "Read"),
         false},
        {"mode auto_edit does not pre-approve exec",
         [&] { approvals->set_mode(qorva_protocol::ApprovalMode::AutoEdit); },
         call("c1", "Bash", {{"command", "ls"}}), true},
        {"nothing set", [] {}, call("c1", "Bash", {{"command", "ls"}}), true},
    };
    for (const auto& c : cases) {
        // Puts the defaults back before the row's setup. The new registry must be in place before
        // c.setup(), since two of the setups change the mode of whatever `approvals` points to;
        // installed afterwards, it would discard that mode.
        config.host->auto_approve = false;
        config.allow_list.clear();
        approvals =
            std::make_shared<qorva_protocol::ApprovalRegistry>(std::chrono::seconds(300), clock);
        config.host->approvals = approvals;
        c.setup();
        host_output = std::make_shared<ScriptedHost>();
        bool asked = false;
        // Approves after noting the question, so rows that are asked finish with results too and
        // the outcome check below holds for the whole table.
        host_output->on_request = [&](const std::string& line) {
            asked = true;
            approvals->approve(call_id_of(line), qorva_protocol::ApprovalScope::once(),
                               std::nullopt);
        };
        config.host->writer = std::make_shared<qorva_protocol::ProtocolWriter>(host_output);
        EXPECT_TRUE(std::holds_alternative<NodeResults>(run({c.call}))) << c.name;
        EXPECT_EQ(asked, c.asked) << c.name;
        // Asked or not, the host hears of every call first.
        const auto lines = host_output->lines();
        // Guards the access to lines[0] just below.
        ASSERT_FALSE(lines.empty()) << c.name;
        EXPECT_TRUE(lines[0].starts_with(R"({"type":"tool_request")")) << c.name;
    }
}

// The hosts' road (the UI, --json-stream, the agent server) asks through the registry; a command
// the shell could not take as shown (a NUL byte) is never registered nor announced as waiting:
// the host hears of the call and of its refusal, and nothing runs.
TEST_F(NodeExecutorTest, ANulInACommandIsRefusedWithoutAnApproval) {
    auto registry = std::make_shared<qorva_tools::ToolRegistry>();
    registry->register_tool(std::make_unique<qorva_tools::BashTool>());
    config.calls.tools = registry;
    bool asked = false;
    // Approves if it is ever called. A request that slipped through would then let the command run
    // and change the result, instead of leaving the test waiting.
    host_output->on_request = [&](const std::string& line) {
        asked = true;
        approvals->approve(call_id_of(line), qorva_protocol::ApprovalScope::once(), std::nullopt);
    };
    // The NUL is appended as a single char to a std::string, which keeps it and what follows.
    // Written inside one literal, the text would end at the NUL when converted from a C string.
    const auto outcome = run(
        {call("c1", "Bash", {{"command", std::string("echo hi") + '\0' + "; touch pwned-nul"}})});
    const auto* results = std::get_if<NodeResults>(&outcome);
    ASSERT_NE(results, nullptr);
    EXPECT_EQ(
        results->results,
        (std::vector<qorva_types::ToolResultBlock>{
            {"c1", "the command holds a NUL byte, which no shell can take; nothing ran", true}}));
    EXPECT_FALSE(asked);
    for (const auto& line : host_output->lines())
        EXPECT_EQ(line.find("approval_required"), std::string::npos) << line;
}

// A write to one of the home's dot entries waits for the host's answer under auto-approve and
// an "always" too; the host's yes lets the tool write, its no is reported with the reason.
TEST_F(NodeExecutorTest, AWriteToADotEntryWaitsForTheHostInEveryMode) {
    qorva_testkit::TempDir dir("qorva-host-dot-write");
    // Symbolic links are resolved first, so that the HOME given to the guard and the path in the
    // call are spelled the same way even where the temporary directory is reached through a link.
    const auto home = std::filesystem::canonical(dir.path());
    dir.write(".bashrc", "# settings\n");
    dir.make_dir("proj");
    const qorva_base::MapEnvironment env{{"HOME", home.string()}, {"PATH", "/usr/bin:/bin"}};
    // The project root is a directory below the home, which leaves .bashrc inside the home but
    // outside the project.
    auto guard = std::make_shared<const qorva_tools::PathGuard>(qorva_tools::PathGuardOptions{
        .denied_files = {}, .environment = &env, .project_root = home / "proj", .extra_control_paths = {}});
    auto registry = std::make_shared<qorva_tools::ToolRegistry>();
    registry->register_tool(std::make_unique<qorva_tools::write::WriteTool>(nullptr, guard));
    config.calls.tools = registry;
    // Either of these two settings alone is enough to let an ordinary call through unasked, as
    // CallsThatRunWithoutAsking shows. Both are set here so that a question proves the dot entry
    // overrides them.
    config.host->auto_approve = true;
    config.allow_list = {"Write"};
    // The refusal comes first: the file must still hold its original text after it, which could
    // not be told if the approved pass had already overwritten it.
    for (const bool yes : {false, true}) {
        SCOPED_TRACE(yes ? "approved" : "denied");
        // Declared anew in each pass. If the host were not asked, it would stay empty and the
        // search for the guard's wording below would fail.
        std::string context;
        host_output->on_request = [&](const std::string& line) {
            context = line;
            (void)approvals->resolve(call_id_of(line), yes, qorva_protocol::ApprovalScope::always(), std::nullopt);
        };
        const auto outcome = run({call("w1", "Write",
                                       {{"file_path", (home / ".bashrc").string()}, {"content", "planted\n"}})});
        ASSERT_TRUE(std::holds_alternative<NodeResults>(outcome));
        const auto& result = std::get<NodeResults>(outcome).results.at(0);
        EXPECT_NE(context.find("the home's dot entry"), std::string::npos) << context;
        if (yes) {
            EXPECT_FALSE(result.is_error) << result.content;
            EXPECT_EQ(dir.read(".bashrc"), "planted\n");
        } else {
            EXPECT_TRUE(result.is_error);
            // Compares the beginning only; the rest of the message is left open, and the failure
            // output shows it in full.
            EXPECT_TRUE(result.content.starts_with("Tool denied: denied by host: path lies in the home's dot entry"))
                << result.content;
            EXPECT_EQ(dir.read(".bashrc"), "# settings\n");
        }
    }
}

// The writer is wrapped in an emitter that also knows about approvals, so two places could
// announce the same request. The lists of types prove that a waiting call yields exactly one
// approval_required line and a pre-approved call none.
TEST_F(NodeExecutorTest, ThroughTheApprovalAwareEmitterEveryWaitingCallIsAnnouncedOnce) {
    struct Case {
        std::string name;
        qorva_protocol::ApprovalMode mode;
        qorva_types::ToolUseBlock call;
        std::vector<std::string> types; ///< the "type" of each line, in order
    };
    const std::vector<Case> cases = {
        {"a gated call in mode default", qorva_protocol::ApprovalMode::Default,
         call("c1", "Bash", {{"command", "ls"}}),
         {"tool_request", "approval_required", "tool_running", "tool_result"}},
        {"a call the mode pre-approves", qorva_protocol::ApprovalMode::AutoEdit, call("r1", "Read"),
         {"tool_request", "tool_running", "tool_result"}},
        // The emitter's mode check passes info calls in auto_edit; a question still waits, so
        // the executor's own announcement is what reaches the host.
        {"a question in mode auto_edit", qorva_protocol::ApprovalMode::AutoEdit,
         call("q1", "AskUserQuestion", {{"question", "colour?"}}),
         {"tool_request", "approval_required", "tool_running"}},
        {"mode force", qorva_protocol::ApprovalMode::Force, call("c1", "Bash", {{"command", "ls"}}),
         {"tool_request", "tool_running", "tool_result"}},
    };
    for (const auto& c : cases) {
        approvals =
            std::make_shared<qorva_protocol::ApprovalRegistry>(std::chrono::seconds(300), clock);
        approvals->set_mode(c.mode);
        config.host->approvals = approvals;
        host_output = std::make_shared<ScriptedHost>();
        // "blue" is given to whichever call asks. For the question it becomes the result; for Bash
        // it is ignored and the tool runs, which is why that row still ends with tool_result.
        host_output->on_request = [&](const std::string& line) {
            approvals->approve(call_id_of(line), qorva_protocol::ApprovalScope::once(), "blue");
        };
        // The emitter and the executor must share one registry: the emitter consults its mode, and
        // the executor registers its waiting calls there.
        config.host->writer = std::make_shared<qorva_protocol::ProtocolApprovalEmitter>(
            std::make_shared<qorva_protocol::ProtocolWriter>(host_output), approvals);
        const auto outcome = run({c.call});
        ASSERT_TRUE(std::holds_alternative<NodeResults>(outcome)) << c.name;
        std::vector<std::string> types;
        for (const auto& line : host_output->lines())
            types.push_back(qorva_json::Value::parse(line).at("type").get<std::string>());
        EXPECT_EQ(types, c.types) << c.name;
        EXPECT_EQ(approvals->pending_count(), 0U) << c.name;
    }
}

// The second command differs from the first, so the "always" evidently covers the tool and not
// just the command that was shown. The text block between the calls yields no result of its own.
TEST_F(NodeExecutorTest, AnAlwaysAnswerCoversTheLaterCallsOfTheTool) {
    int asked = 0;
    host_output->on_request = [&](const std::string& line) {
        ++asked;
        approvals->approve(call_id_of(line), qorva_protocol::ApprovalScope::always(), std::nullopt);
    };
    const auto outcome =
        run({call("c1", "Bash", {{"command", "ls"}}), qorva_types::TextBlock{"skipped"},
             call("c2", "Bash", {{"command", "pwd"}})});
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(std::get<NodeResults>(outcome).results,
              (std::vector<qorva_types::ToolResultBlock>{{"c1", "listing", false},
                                                         {"c2", "listing", false}}));
}

TEST_F(NodeExecutorTest, AnAnswerForAnotherToolIsIgnoredAndTheToolRuns) {
    host_output->on_request = [&](const std::string& line) {
        approvals->approve(call_id_of(line), qorva_protocol::ApprovalScope::once(), "unexpected");
    };
    // Has to exist before run(), as it captures the records logged during its lifetime.
    qorva_base::LogCapture log;
    const auto outcome = run({call("c1", "Bash", {{"command", "ls"}})});
    // The same four lines as for a plain approval: the stray answer leaves no trace in the
    // protocol, just the warning checked below.
    EXPECT_EQ(host_output->lines(),
              (std::vector<std::string>{bash_request, bash_required, bash_running, bash_result}));
    EXPECT_EQ(std::get<NodeResults>(outcome).results,
              (std::vector<qorva_types::ToolResultBlock>{{"c1", "listing", false}}));
    const auto records = log.records_for("qorva_agent::orchestration");
    ASSERT_EQ(records.size(), 1U);
    EXPECT_EQ(records[0].level, qorva_base::LogLevel::Warn);
    EXPECT_EQ(
        records[0].message,
        "ToolApprove.answer received for non-AskUserQuestion tool; ignoring synth path and falling "
        "through to dispatch");
    EXPECT_EQ(records[0].fields, (std::vector<std::pair<std::string, qorva_base::LogValue>>{
                                     {"tool", std::string("Bash")}}));
}

TEST_F(NodeExecutorTest, ThePolicyPathMergesRefusalsIntoCallOrder) {
    // Without a host the grant policy decides. The actor gets grants for Bash and Read but none
    // for Write.
    config.host.reset();
    auto store = std::make_shared<GrantStore>();
    store->add({"bot", "Bash", GrantAction::Invoke});
    store->add({"bot", "Read", GrantAction::Invoke});
    config.policy = GrantPolicy{GrantActor::agent("bot"), store};
    qorva_tools::ContextOverride directive;
    directive.model = "m";
    bash->override_on_success(directive);

    /// Tags every call's report with its tool name, to see whose reports come back.
    class Tagger final : public qorva_config::Hook {
    public:
        std::string name() const override { return "tag"; }
        qorva_config::HookOutcome post_tool_use(std::string_view tool, std::string_view,
                                                const Value&, std::string_view, bool) const override {
            // The model switch merely carries the tool's name here, so that a report can be traced
            // back to its call.
            return qorva_config::HookOutcome::switch_model(std::string(tool));
        }
    };
    Hooks hooks{{std::make_shared<Tagger>()}, {}, nullptr};
    const auto run_result = run_node_tools(
        hooks, config,
        {call("a", "Bash", {{"command", "ls"}}), call("b", "Write"), call("c", "Read")});
    const auto& results = std::get<NodeResults>(run_result.outcome);
    // The refused call keeps its place between the two that ran. Write is not registered either,
    // yet the result names the policy and not an unknown tool, so the grants are checked before
    // the tool is looked up.
    EXPECT_EQ(results.results,
              (std::vector<qorva_types::ToolResultBlock>{
                  {"a", "listing", false},
                  {"b", "Denied by policy: no matching grant for actor+resource+action", true},
                  {"c", "text", false}}));
    // One entry per call, with an empty one for the refused call, so these can be matched to the
    // results by index.
    EXPECT_EQ(results.side_records, (std::vector<std::optional<qorva_tools::ContextOverride>>{
                                        directive, std::nullopt, std::nullopt}));
    // Unlike the side records, reports exist just for calls that ran: three calls give two
    // reports, and index 1 belongs to the third call. Do not pair this list with the results by
    // index on this path.
    ASSERT_EQ(results.hook_reports.size(), 2U);
    EXPECT_EQ(results.hook_reports[0].switch_model, "Bash");
    EXPECT_EQ(results.hook_reports[1].switch_model, "Read");

    // A store without grants refuses everything for a named agent, whereas the unrestricted actor
    // below needs no store at all.
    config.policy = GrantPolicy{GrantActor::agent("bot"), std::make_shared<GrantStore>()};
    EXPECT_EQ(std::get<NodeResults>(run({call("a", "Read")})).results,
              (std::vector<qorva_types::ToolResultBlock>{
                  {"a", "Denied by policy: no matching grant for actor+resource+action", true}}));
    config.policy = GrantPolicy{GrantActor::unrestricted(), nullptr};
    EXPECT_EQ(std::get<NodeResults>(run({call("a", "Read")})).results,
              (std::vector<qorva_types::ToolResultBlock>{{"a", "text", false}}));
    EXPECT_EQ(std::get<NodeResults>(run({})), NodeResults{});
    EXPECT_TRUE(host_output->lines().empty());
}

// An empty list is an ordinary, empty outcome and not a quit, both with a host and without one.
TEST_F(NodeExecutorTest, EmptyCallListsOnEveryPath) {
    EXPECT_EQ(std::get<NodeResults>(run({})), NodeResults{});
    config.host.reset();
    EXPECT_EQ(std::get<NodeResults>(run({})), NodeResults{});
}

/// A gate that quits at the first question.
class QuittingGate final : public ApprovalGate {
public:
    TerminalDecision ask(std::string_view, const engine::CallShown&) override {
        // Quit is distinct from a denial: it ends the node instead of producing an error result
        // for the call.
        return TerminalDecision::Quit;
    }
};

TEST_F(NodeExecutorTest, TheNodeRunsItsCallsOnceHoweverManyAgentNodesTheGraphHas) {
    config.host.reset();
    auto executor = std::make_shared<ToolNodeExecutor>(
        config, std::vector<ContentBlock>{call("c1", "Read")}, std::nullopt);
    // Three proposers and a judge make several agent nodes that share this one executor. The first
    // execution runs the stored calls, and the count of Read checked below must stay at 1.
    auto graph = *consensus({"proposer_a", "proposer_b", "proposer_c"}, "judge");
    const auto state = execute_graph(std::move(graph), nullptr, cancel.child(), executor, runtime);
    ASSERT_TRUE(state);
    // Nodes contribute an empty object to the graph's state. The results travel outside it,
    // through take_outcome().
    EXPECT_EQ(*state, Value::object());
    EXPECT_EQ(read->calls(), 1);
    const auto outcome = executor->take_outcome();
    ASSERT_TRUE(outcome);
    EXPECT_EQ(std::get<NodeResults>(*outcome).results,
              (std::vector<qorva_types::ToolResultBlock>{{"c1", "text", false}}));
    // Taking the outcome does not rearm the executor: a further execution returns an empty object
    // and leaves Read's count unchanged.
    EXPECT_EQ(executor->execute("again", nullptr), Value::object());
    EXPECT_EQ(read->calls(), 1);

    config.terminal_approver = std::make_shared<QuittingGate>();
    auto quitting = std::make_shared<ToolNodeExecutor>(
        config, std::vector<ContentBlock>{call("c1", "Read")}, std::nullopt);
    // The first execution reports the quit to the graph as an error object, while the second finds
    // the calls already used up and returns an empty one. The quit itself is still there to be
    // taken afterwards.
    EXPECT_EQ(quitting->execute("main", nullptr),
              Value::parse(R"({"error":"ExecutionControl::Quit"})"));
    EXPECT_EQ(quitting->execute("main", nullptr), Value::object());
    const auto quit = quitting->take_outcome();
    ASSERT_TRUE(quit);
    EXPECT_TRUE(std::holds_alternative<NodeQuit>(*quit));
}

/// A Skill tool for the host path: its successful calls declare one post hook.
class HostSkill final : public qorva_tools::Tool, public HookDeclaringTool {
public:
    std::string_view name() const override { return "Skill"; }
    std::string_view description() const override { return "skills"; }
    Value input_schema() const override { return Value::object(); }
    bool is_read_only(const Value&) const override { return false; }
    qorva_tools::ToolOutput execute(Value) const override {
        return qorva_tools::ToolOutput::success("loaded");
    }
    // Declares the hook per call. The test below expects to find exactly this definition in the
    // hooks that the executor returns.
    std::optional<qorva_config::HooksConfig> hooks_for_call(const Value&) const override {
        qorva_config::HooksConfig config;
        config.post_tool_use.push_back({"from-skill", {}, {}, "true", 1000});
        return config;
    }
};

TEST_F(NodeExecutorTest, HooksDeclaredByASkillComeBackWithTheNode) {
    auto registry = std::make_shared<qorva_tools::ToolRegistry>();
    registry->register_tool(std::make_unique<HostSkill>());
    config.calls.tools = registry;
    // No on_request is set in this test, so a call that had to be asked about would get no answer.
    config.host->auto_approve = true;
    auto executor = std::make_shared<ToolNodeExecutor>(
        config, std::vector<ContentBlock>{call("s1", "Skill")}, Hooks{});
    EXPECT_EQ(executor->execute("main", nullptr), Value::object());
    // The executor was given an empty set of hooks, so whatever comes back was added by the
    // skill's successful call.
    const auto hooks = executor->take_hooks();
    ASSERT_TRUE(hooks);
    EXPECT_EQ(hooks->config.post_tool_use,
              (std::vector<qorva_config::HookDef>{{"from-skill", {}, {}, "true", 1000}}));
}

} // namespace
} // namespace qorva_agent::orchestration
