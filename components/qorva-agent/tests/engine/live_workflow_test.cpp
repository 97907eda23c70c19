/*
 * Drives a live workflow from request to answer with a scripted spawner in place of real
 * sub-agents. A design call produces a workflow text, the host is asked for approval through
 * protocol events, and the approved workflow runs its agents and becomes the turn's answer. Live
 * holds the shared pieces: the engine, the spawner, an event writer that also plays the host, the
 * approval registry and a cancel token. An empty result means that no workflow answer was given
 * for the turn. The last tests call the design and text functions directly.
 */
#include "engine/test_support.hpp"
#include "orchestration/workflow/fake_spawner.hpp"

#include <qorva_agent/engine/live_workflow.hpp>
#include <qorva_agent/workflow_synth/synth.hpp>

#include <qorva_protocol/approval.hpp>
#include <qorva_protocol/commands.hpp>
#include <qorva_protocol/event_writer.hpp>
#include <qorva_protocol/events.hpp>

#include <qorva_testkit/planted_git.hpp>
#include <qorva_testkit/temp.hpp>

#include <gtest/gtest.h>

#include <fstream>

namespace engine_test {
namespace {

namespace wf = qorva_agent::orchestration::workflow;
using qorva_agent_test::agent_answer;
using qorva_agent_test::agent_failure;
using qorva_agent_test::ScriptedSpawner;

// The smallest design used here: one phase with one agent. Its name `w`, description "does a",
// step id `a` and prompt "do a" come back word for word in the expectations below, so a change
// here must be carried into them.
const std::string one_agent = R"(Workflow(meta: (name: "w", description: "does a"), phases: [Phase(steps: [Agent((id: "a", prompt: "do a"))])]))";

/// Keeps every event line; `on_event` sees each event as it is written (the host's side).
class RecordingWriter final : public qorva_protocol::EventWriter {
public:
    std::function<void(const qorva_protocol::ProtocolEvent&)> on_event;
    std::expected<void, qorva_protocol::IoError> write_event(const qorva_protocol::ProtocolEvent& event) override {
        {
            // The lock covers only the append. The callback runs after it is released, because a
            // callback that reads the lines back would otherwise wait for a mutex its own thread
            // already holds.
            std::lock_guard lock(m_mutex);
            m_lines.push_back(qorva_protocol::write_event_line(event));
        }
        if (on_event) on_event(event);
        return {};
    }
    std::vector<std::string> types() const {
        std::vector<std::string> out;
        // Goes through lines(), which copies under the lock, so parsing happens without holding
        // it.
        for (const auto& line : lines()) out.push_back(nlohmann::json::parse(line).at("type").get<std::string>());
        return out;
    }
    std::vector<std::string> lines() const {
        std::lock_guard lock(m_mutex);
        return m_lines;
    }
    nlohmann::json first(const std::string& type) const {
        for (const auto& line : lines()) {
            auto value = nlohmann::json::parse(line);
            if (value.at("type") == type) return value;
        }
        // Becomes a JSON null when no such event was written. Calling at() on it throws, so a test
        // that expects a missing event fails at that point.
        return nullptr;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<std::string> m_lines;
};

struct Live {
    TestEngine t;
    std::shared_ptr<ScriptedSpawner> spawner = std::make_shared<ScriptedSpawner>();
    std::shared_ptr<RecordingWriter> writer = std::make_shared<RecordingWriter>();
    std::shared_ptr<qorva_protocol::ApprovalRegistry> registry =
        std::make_shared<qorva_protocol::ApprovalRegistry>(std::chrono::seconds(300));
    qorva_runtime::CancelToken cancel;

    Live() {
        // The workflow needs this wiring on the engine before go() is called. The message id is
        // the one the answer text is later looked up by, as "text[m1]".
        t->protocol_writer = writer;
        t->approval_registry = registry;
        t->current_message_id = "m1";
    }
    /// The host answers the approval as soon as it reads the request.
    void host_answers(bool approve) {
        // The answer is given from inside write_event, while the request is still being written.
        // The approval therefore has to be pending in the registry before the event goes out, or
        // resolve would find nothing to answer.
        writer->on_event = [this, approve](const qorva_protocol::ProtocolEvent& event) {
            if (const auto* ask = std::get_if<qorva_protocol::event::ApprovalRequired>(&event)) {
                registry->resolve(ask->call_id, approve, qorva_protocol::ApprovalScope{}, std::nullopt);
            }
        };
    }
    // The limit bounds the design step. The default is long enough not to matter with scripted
    // answers; only the timeout test passes a shorter one.
    std::optional<qe::TurnResult> go(std::chrono::milliseconds limit = std::chrono::seconds(120)) {
        // The factory captures its own shared handle instead of `this`, since a design thread left
        // behind may go on after this function has returned.
        auto spawner_copy = spawner;
        qe::WeftlineLiveWorkflow live([spawner_copy](const qe::AgentSettings&, const qorva_providers::SharedProvider&) {
                                          return spawner_copy;
                                      },
                                      qe::WeftlineLiveWorkflow::Options{limit});
        return live.synthesize(t.run().live_workflow_view(), "review each file, then summarise",
                               cancel);
    }
};

TEST(LiveWorkflow, NeedsTheHostWiring) {
    Live live;
    // Only the engine loses its writer. The fixture keeps its handle, which lets the test show
    // that no event was written and no agent was started.
    live.t->protocol_writer = nullptr;
    EXPECT_FALSE(live.go());
    EXPECT_TRUE(live.writer->lines().empty());
    EXPECT_TRUE(live.spawner->calls().empty());
}

TEST(LiveWorkflow, ApprovedRunAnswersTheTurn) {
    Live live;
    // The design may come wrapped in a fenced block; other tests pass it bare. Stage `a` has no
    // script, and the fake then answers "ok a".
    live.spawner->script("workflow-synth", {agent_answer("```ron\n" + one_agent + "\n```")});
    live.host_answers(true);
    auto result = live.go();
    ASSERT_TRUE(result);
    EXPECT_EQ(result->text, "Workflow `w` completed.\n- a [ok]: ok a\n\nResults:\n- a: \"ok a\"\n");
    EXPECT_EQ(result->turns, 1u);
    EXPECT_EQ(live.writer->types(), (std::vector<std::string>{"info", "tool_request", "approval_required", "tool_result"}));
    EXPECT_EQ(live.writer->first("info").at("message"), "Designing a workflow for this\xE2\x80\xA6");
    const auto request = live.writer->first("tool_request");
    EXPECT_EQ(request.at("tool").at("args"), nlohmann::json::parse(R"({"name":"w","steps":1,"summary":"~1 agents / ~$0.02"})"));
    EXPECT_EQ(request.at("tool").at("description"), "does a");
    const auto approval = live.writer->first("approval_required");
    EXPECT_EQ(approval.at("reason"), "Run Weftline `w`?");
    // Request and approval share one call id, which is how the host matches its answer to the tool
    // it was shown.
    EXPECT_EQ(approval.at("call_id"), request.at("call_id"));
    EXPECT_EQ(live.writer->first("tool_result").at("output"), "Weftline `w` completed");
    const auto calls = live.spawner->calls();
    // Two spawns in all: the design, held to a single turn, and then agent `a`, whose prompt is
    // followed by the run's input.
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].request.name, "workflow-synth");
    EXPECT_EQ(calls[0].request.max_turns, 1u);
    EXPECT_EQ(calls[0].request.system_prompt, std::string(qorva_agent::workflow_synth::synthesis_system_prompt()));
    EXPECT_TRUE(calls[1].request.prompt.starts_with("do a\n\n--- input ---\n{\"changed_files\":"));
    // The answer goes to both places: it is stored as the last assistant message and sent to the
    // sink once.
    EXPECT_EQ(describe(live.t->conversation).back(), "assistant[text:" + result->text + "]");
    EXPECT_EQ(live.t.sink->lines_with("text[m1]").size(), 1u);
}

TEST(LiveWorkflow, TheChangedFilesCheckRunsNoProgramTheRepositoryNames) {
    using Where = qorva_testkit::PlantedGitRepo::Where;
    struct Case {
        Where where;
        std::string input; // how the run's input starts
    };
    // The first repository still reports notes.txt as changed; for the second the list is empty
    // and the run goes on regardless. In both cases the marker file must not appear.
    for (const Case& c : {Case{Where::OwnConfig, R"({"changed_files":["notes.txt"],"cwd":)"},
                          Case{Where::CommonDir, R"({"changed_files":[],"cwd":)"}}) {
        qorva_testkit::TempDir dir;
        qorva_testkit::PlantedGitRepo repo(dir.path() / "repo", c.where);
        // The temporary stream closes at the end of this statement, so the file is on disk before
        // the changed files are collected.
        std::ofstream(repo.root / "notes.txt") << "new\n";
        Live live;
        live.spawner->script("workflow-synth", {agent_answer("```ron\n" + one_agent + "\n```")});
        live.host_answers(true);
        std::optional<qe::TurnResult> result;
        {
            // The working directory belongs to the whole process, so it is switched only around
            // the run and put back before the temporary directory goes away.
            qorva_testkit::ScopedCwd in_repo(repo.root);
            result = live.go();
        }
        ASSERT_TRUE(result);
        const auto calls = live.spawner->calls();
        ASSERT_EQ(calls.size(), 2u);
        EXPECT_TRUE(calls[1].request.prompt.starts_with("do a\n\n--- input ---\n" + c.input)) << calls[1].request.prompt;
        EXPECT_FALSE(repo.marker_written()) << repo.marker_text();
    }
}

// Three ways to end without an answer, told apart by their events. A refusal closes the announced
// tool request with tool_cancelled. A failed or slow design never reaches that request, so a
// second info line is all that follows the first.
TEST(LiveWorkflow, DeclinedDesignFailedAndTimedOut) {
    {
        Live live;
        live.spawner->script("workflow-synth", {agent_answer(one_agent)});
        live.host_answers(false);
        EXPECT_FALSE(live.go());
        EXPECT_EQ(live.writer->types(), (std::vector<std::string>{"info", "tool_request", "approval_required", "tool_cancelled"}));
        EXPECT_EQ(live.writer->first("tool_cancelled").at("reason"), "Weftline declined");
        // Only the design was spawned; agent `a` does not start without approval.
        EXPECT_EQ(live.spawner->calls().size(), 1u);
    }
    {
        Live live;
        live.spawner->script("workflow-synth", {agent_failure("Sub-agent error: down")});
        EXPECT_FALSE(live.go());
        EXPECT_EQ(live.writer->types(), (std::vector<std::string>{"info", "info"}));
        EXPECT_NE(live.writer->lines().back().find("Couldn't design a workflow for this \xE2\x80\x94 answering directly."), std::string::npos);
    }
    {
        Live live;
        // The design thread outlives this block (it is detached once the limit passes), so it
        // holds its own copy of the token rather than a reference to this frame.
        qorva_runtime::CancelToken stuck;
        live.spawner->during = [stuck] { stuck.wait(); };
        auto result = live.go(std::chrono::milliseconds(20));
        // Releases the waiting design thread, which would otherwise stay blocked on the token for
        // good.
        stuck.cancel();
        EXPECT_FALSE(result);
        EXPECT_EQ(live.writer->types(), (std::vector<std::string>{"info", "info"}));
        EXPECT_NE(live.writer->lines().back().find("Workflow design took too long \xE2\x80\x94 answering directly."),
                  std::string::npos);
    }
}

TEST(LiveWorkflow, StopWhilePendingAndWhileRunning) {
    {
        Live live;
        live.spawner->script("workflow-synth", {agent_answer(one_agent)});
        // The stop arrives while the approval is still open. The events end at approval_required,
        // with neither a result nor a cancel event after it.
        live.writer->on_event = [&](const qorva_protocol::ProtocolEvent& event) {
            if (std::holds_alternative<qorva_protocol::event::ApprovalRequired>(event)) live.cancel.cancel();
        };
        EXPECT_FALSE(live.go());
        EXPECT_EQ(live.writer->types(), (std::vector<std::string>{"info", "tool_request", "approval_required"}));
        const std::string call_id = live.writer->first("tool_request").at("call_id");
        // The pending approval is gone: resolving it finds nothing.
        EXPECT_FALSE(live.registry->resolve(call_id, true, qorva_protocol::ApprovalScope{}, std::nullopt));
    }
    {
        Live live;
        live.spawner->script("workflow-synth", {agent_answer(one_agent)});
        live.host_answers(true);
        live.spawner->during = [&] {
            // The callback also runs for the design call, so the name is checked to stop only once
            // agent `a` has begun. This relies on the spawner recording a call before it invokes
            // the callback.
            if (!live.spawner->calls().empty() && live.spawner->calls().back().request.name == "a") live.cancel.cancel();
        };
        EXPECT_FALSE(live.go());
        EXPECT_EQ(live.writer->types(), (std::vector<std::string>{"info", "tool_request", "approval_required", "tool_result"}));
        EXPECT_EQ(live.writer->first("tool_result").at("output"), "Weftline execution was interrupted before it could finish.");
        EXPECT_EQ(live.writer->first("tool_result").at("status"), "error");
        // An interrupted run leaves no message in the conversation, although its tool request is
        // closed with an error result.
        EXPECT_EQ(live.t->conversation.size(), 0u);
    }
}

TEST(LiveWorkflow, FailedRunStillAnswers) {
    Live live;
    live.spawner->script("workflow-synth", {agent_answer(one_agent)});
    live.spawner->script("a", {agent_failure("Sub-agent error: boom")});
    live.host_answers(true);
    auto result = live.go();
    ASSERT_TRUE(result);
    // Unlike an interrupted run, a failed one still answers the turn: the text names the failed
    // stage and its error, while the tool result shown to the host is marked as an error.
    EXPECT_EQ(result->text, "Workflow `w` failed: stage `a` failed: Sub-agent error: boom");
    EXPECT_EQ(live.writer->first("tool_result").at("output"), "Weftline `w` failed");
    EXPECT_EQ(live.writer->first("tool_result").at("status"), "error");
}

TEST(LiveWorkflow, SynthesisRetries) {
    {
        ScriptedSpawner spawner;
        // An answer without any workflow block leads to a second call under the name
        // "workflow-synth-retry", with a prompt that asks for the block again.
        spawner.script("workflow-synth", {agent_answer("I would rather explain.")});
        spawner.script("workflow-synth-retry", {agent_answer(one_agent)});
        auto plan = qe::synthesize_workflow(spawner, "do it in parallel", qorva_runtime::CancelToken::never());
        ASSERT_TRUE(plan);
        const auto calls = spawner.calls();
        ASSERT_EQ(calls.size(), 2u);
        EXPECT_NE(calls[0].request.prompt.find("--- detector context (advisory) ---\nworkflow signals: "), std::string::npos);
        EXPECT_EQ(calls[1].request.prompt, qorva_agent::workflow_synth::build_no_ron_reprompt("do it in parallel"));
    }
    {
        ScriptedSpawner spawner;
        // This text is well formed but has no phases, which counts as a parse failure. Three
        // attempts are made, one under the first name and two under the retry name.
        const std::string bad = "Workflow(meta: (name: \"x\"), phases: [])";
        spawner.script("workflow-synth", {agent_answer(bad)});
        spawner.script("workflow-synth-retry", {agent_answer(bad), agent_answer(bad)});
        auto plan = qe::synthesize_workflow(spawner, "task", qorva_runtime::CancelToken::never());
        ASSERT_FALSE(plan);
        EXPECT_EQ(plan.error().display(), "synthesised workflow did not parse after 3 attempts: workflow `x` has no phases");
        // The retry prompt repeats the rejected text and the bare reason, without the "after 3
        // attempts" wording of the final error.
        EXPECT_TRUE(spawner.calls()[2].request.prompt.ends_with(
            "--- your previous RON ---\n" + bad + "\n\nYour RON did not parse: workflow `x` has no phases. Emit ONLY a valid Workflow(...) RON block."));
    }
    {
        ScriptedSpawner spawner;
        spawner.script("workflow-synth", {agent_answer("no")});
        spawner.script("workflow-synth-retry", {agent_answer("no"), agent_answer("no")});
        EXPECT_EQ(qe::synthesize_workflow(spawner, "task", qorva_runtime::CancelToken::never()).error().display(),
                  "no `Workflow(...)` RON block found in the model response (attempt 3)");
    }
    {
        // A design the turn limit stopped is reported as stopped, with what it had begun.
        ScriptedSpawner spawner;
        auto cut = agent_answer("Workflow(meta: (na");
        // A stopped design is not tried again: one call is made, and the error carries both the
        // stop reason and the unfinished text.
        cut.stopped = "Run stopped: reached the configured max_turns limit (1).";
        spawner.script("workflow-synth", {cut});
        EXPECT_EQ(qe::synthesize_workflow(spawner, "task", qorva_runtime::CancelToken::never()).error().display(),
                  "synthesis sub-agent failed: stopped: Run stopped: reached the configured max_turns limit (1). "
                  "Answer so far: Workflow(meta: (na");
        EXPECT_EQ(spawner.calls().size(), 1u);
    }
}

TEST(LiveWorkflow, PorcelainAndAnswerTexts) {
    using namespace std::string_literals;
    // Names as their bytes: no quotes, an arrow or a line feed is part of a name, a rename's
    // record is followed by its old path, and a name that is not UTF-8 is spelled with "\xNN".
    EXPECT_EQ(qe::changed_files_from_porcelain("## main\0 M docs/guide.md\0R  new.txt\0old.txt\0?? notes/\0"
                                               "?? q t\0?? a -> b\0?? caf\xc3\xa9.txt\0?? bad\xff.txt\0"
                                               "?? two\nlines\0"s),
              (std::vector<std::string>{"docs/guide.md", "new.txt", "notes/", "q t", "a -> b", "caf\xc3\xa9.txt",
                                        "bad\\xff.txt", "two\nlines"}));
    // The last record counts even when no zero byte closes it.
    EXPECT_EQ(qe::changed_files_from_porcelain("?? last"), (std::vector<std::string>{"last"}));
    EXPECT_EQ(qe::changed_files_from_porcelain(""), std::vector<std::string>{});
    wf::RunOutput output;
    // Of these entries cwd, changed_files, the empty string and the null are left out, while false
    // and 0 are kept. The rest appear sorted by key. Values are cut at 600 characters of JSON
    // text, quotes included: 598 letters and two quotes just fit, whereas 599 letters make 601, so
    // the closing quote gives way to an ellipsis.
    output.state = nlohmann::json{{"cwd", "/x"}, {"changed_files", {"a"}}, {"empty", ""}, {"nil", nullptr}, {"zero", 0},
                                  {"flag", false}, {"long", std::string(598, 'x')}, {"longer", std::string(599, 'y')}};
    const std::string text = qe::render_live_workflow_answer("w", output);
    EXPECT_EQ(text, "Workflow `w` completed.\n\nResults:\n- flag: false\n- long: \"" + std::string(598, 'x') + "\"\n- longer: \"" +
                        std::string(599, 'y') + "\xE2\x80\xA6\n- zero: 0\n");
    // With nothing left to list, the "Results:" heading disappears too.
    output.state = nlohmann::json{{"cwd", "/x"}};
    EXPECT_EQ(qe::render_live_workflow_answer("w", output), "Workflow `w` completed.\n");
    // A stage a limit stopped says so, with its reason and the text it had.
    output.stages = {{"a", "ok a", 1, false}, {"b", "half", 2, false, "Run stopped: reached the configured max_turns limit (2)."}};
    EXPECT_EQ(qe::render_live_workflow_answer("w", output),
              "Workflow `w` completed.\n- a [ok]: ok a\n"
              "- b [stopped: Run stopped: reached the configured max_turns limit (2).]: half\n");
}

} // namespace
} // namespace engine_test
