/*
 * Checks what happens when a finished session's system prompt is sent to the provider for one
 * paraphrase. The trajectories are scored by the share that used a tool. A score below 0.5 stops
 * the work before any request, otherwise the trimmed answer is written to evolved/<label>.md under
 * QUORVEL_HOME. Most tests call `evolve` directly on a view of the engine, with scripted provider
 * answers that are used up in the order they were pushed, and then compare the stored file, the
 * protocol event and the log lines. The last test runs a whole turn instead, to follow the
 * paraphrase's tokens and price into the session's cost.
 */
#include "engine/session_test_support.hpp"

#include <gtest/gtest.h>
#include <qorva_agent/engine/session_end.hpp>
#include <qorva_protocol/writer.hpp>
#include <qorva_testkit/temp.hpp>

namespace {

using namespace session_test;
namespace fs = std::filesystem;

// Collects what the protocol writer sends, so that a test can compare the exact bytes, final
// newline included. Writing and reading take the same lock, which lets `text` be called while
// another thread writes.
class LineOutput final : public qorva_protocol::WriterOutput {
public:
    std::expected<void, qorva_protocol::IoError> write(std::string_view bytes) override {
        std::lock_guard lock(m_mutex);
        m_text.append(bytes);
        return {};
    }
    std::expected<void, qorva_protocol::IoError> flush() override { return {}; }
    [[nodiscard]] std::string text() const {
        std::lock_guard lock(m_mutex);
        return m_text;
    }

private:
    // Mutable because `text` is const and still has to lock.
    mutable std::mutex m_mutex;
    std::string m_text;
};

/// Opens a stream that never delivers an event until it is closed.
class SilentProvider final : public qp::LlmProvider {
public:
    // There are two ways to stay silent, one for each time limit. With `block_opening` the call
    // itself does not return until it is cancelled; without it a stream is returned at once and
    // its task waits. Both waits end on cancellation, so the hour is only an upper bound and a
    // test does not sit it out.
    [[nodiscard]] std::expected<qp::EventStream, qp::ProviderError>
    stream(const qp::ChatRequest&, const qorva_runtime::CancelToken& cancel) const override {
        if (block_opening) {
            (void)cancel.wait_for(std::chrono::hours(1));
            return std::unexpected(qp::ProviderError::connection("abandoned"));
        }
        return qp::EventStream::spawn(
            [](qp::EventSink& sink) { (void)sink.token().wait_for(std::chrono::hours(1)); },
            cancel);
    }
    [[nodiscard]] std::string name() const override { return "silent"; }
    bool block_opening = false;
};

// Builds one trajectory per flag, with a single call where the flag is true. Only the presence of
// a call counts for the score: {true, false} gives 1/2, {true, false, false} gives 1/3 and {true}
// gives 1.
std::vector<qe::Trajectory> trajectories(std::initializer_list<bool> with_calls) {
    std::vector<qe::Trajectory> out;
    for (bool calls : with_calls) {
        qe::Trajectory t;
        if (calls) t.tool_calls.push_back({"c1", "Read", nlohmann::json::object(), {}});
        out.push_back(t);
    }
    return out;
}

// An engine with a prompt to paraphrase, a home of its own and a writer whose output can be read
// back. `home` is declared first and so is destroyed last, after the engine that writes into it.
struct EvolveFixture {
    qorva_testkit::TempDir home;
    LifecycleEngine t;
    std::shared_ptr<LineOutput> output = std::make_shared<LineOutput>();

    EvolveFixture() {
        t.env->set("QUORVEL_HOME", home.path().string());
        t->system_prompt = "You are helpful.";
        t->set_protocol_writer(std::make_shared<qorva_protocol::ProtocolWriter>(output));
    }
};

TEST(OnlineEvolution, ARetainedSessionStoresTheParaphraseAndReportsTheEvent) {
    // One of two trajectories has a call, so the score is exactly 0.5, which still passes the
    // threshold. The label goes unchanged into the run id, the child id, the file name and the
    // file's header.
    for (std::string label : {"abc123", "unknown"}) {
        EvolveFixture f;
        // The spaces around the answer must be gone from the stored file, which ends in one
        // newline added by the writing side.
        f.t.provider->push(answer("  You are a helpful assistant.  "));
        qorva_base::LogCapture capture;
        qe::OnlineEvolution().evolve(f.t.run().evolution_view(), label,
                                     trajectories({true, false}));

        EXPECT_EQ(f.output->text(),
                  "{\"type\":\"evolution_event\",\"run_id\":\"" + label +
                      "\",\"generation\":0,\"parent_id\":\"system_prompt\",\"child_id\":\"" +
                      label +
                      "/live/paraphrase\",\"mutation_kind\":\"Paraphrase\",\"score\":0.5,"
                      "\"retained\":true}\n");
        // The instruction travels in the system field and the prompt to be reworded as the only
        // user message. No tools are offered, so the model has nothing to do but answer with text.
        const auto requests = f.t.provider->requests();
        ASSERT_EQ(requests.size(), 1U);
        EXPECT_EQ(requests[0].model, "test-model");
        EXPECT_EQ(requests[0].system,
                  "You are a paraphrasing assistant. Given an input text, produce a single "
                  "paraphrase that preserves meaning but varies wording, structure, or emphasis. "
                  "Do not add new information. Do not refuse. Output ONLY the paraphrase, no "
                  "preamble, no quotes.");
        EXPECT_EQ(requests[0].max_tokens, 2048U);
        EXPECT_TRUE(requests[0].tools.empty());
        ASSERT_EQ(requests[0].messages.size(), 1U);
        EXPECT_EQ(describe(requests[0].messages[0]), "user[text:You are helpful.]");
        EXPECT_EQ(f.home.read("evolved/" + label + ".md"),
                  "<!-- F-092 online-evolve: session=" + label +
                      " score=0.5000 mutator=Paraphrase -->\nYou are a helpful assistant.\n");
        const auto path = (f.home.path() / "evolved" / (label + ".md")).string();
        EXPECT_EQ(log_lines(capture, "qorva_agent::online_evolve"),
                  (std::vector<std::string>{"OTHER F-092: Paraphrase variant persisted to evolved/ "
                                            "session=\"" +
                                            label + "\" path=\"" + path + "\" score=0.5"}));
    }
}

// Two reasons to stop early. An empty list has no score to judge, and one call in three
// trajectories gives 0.333, below 0.5. The second case is still reported as an event with
// `retained` false, although the provider is never asked and the evolved directory is not even
// created.
TEST(OnlineEvolution, NoTurnsOrALowScoreMakeNoRequest) {
    EvolveFixture f;
    qorva_base::LogCapture capture;
    qe::OnlineEvolution().evolve(f.t.run().evolution_view(), "abc123", {});
    qe::OnlineEvolution().evolve(f.t.run().evolution_view(), "abc123",
                                 trajectories({true, false, false}));
    EXPECT_TRUE(f.t.provider->requests().empty());
    EXPECT_FALSE(fs::exists(f.home.path() / "evolved"));
    // Only the end of the event is compared, which is where the score and the verdict stand.
    EXPECT_NE(f.output->text().find("\"score\":0.3333333333333333,\"retained\":false}"),
              std::string::npos)
        << f.output->text();
    EXPECT_EQ(log_lines(capture, "qorva_agent::online_evolve"),
              (std::vector<std::string>{
                  "DEBUG F-092: no turns recorded this session — skipping online evolution "
                  "session=\"abc123\"",
                  "DEBUG F-092: trajectory below threshold — Paraphrase mutator skipped "
                  "session=\"abc123\" score=0.3333333333333333 threshold=0.5"}));
}

TEST(OnlineEvolution, WithoutAWriterTheParaphraseIsStillStoredAndAScoreOfOneIsWrittenSo) {
    qorva_testkit::TempDir home;
    LifecycleEngine t;
    t.env->set("QUORVEL_HOME", home.path().string());
    t.provider->push(answer("again"));
    // No protocol writer was set, so there is no event to send, and the file must appear all the
    // same. One trajectory with a call out of one gives 1, written with four decimals as 1.0000.
    qe::OnlineEvolution().evolve(t.run().evolution_view(), "abc123", trajectories({true}));
    EXPECT_EQ(home.read("evolved/abc123.md"),
              "<!-- F-092 online-evolve: session=abc123 score=1.0000 mutator=Paraphrase -->\n"
              "again\n");
}

TEST(OnlineEvolution, AFailedParaphraseIsLoggedAndNothingIsStored) {
    // Each case fails at another point: an answer that is blank after trimming, an error event
    // inside the stream, a stream that stops after "half" without an end event, and a request the
    // provider refuses outright. All of them end in the same warning and differ only in the quoted
    // error.
    struct Case {
        std::string name;
        Attempt attempt;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"empty", answer("  \n "), "provider returned an empty paraphrase"},
        {"error event", std::vector<qp::StreamEvent>{qp::ErrorEvent{"overloaded"}},
         "provider returned an error event: overloaded"},
        {"cut short", std::vector<qp::StreamEvent>{qp::TextDelta{"half"}},
         "stream ended before any Done/Error event"},
        {"provider", qp::ProviderError::api(500, "boom"), "provider error: API error 500: boom"},
    };
    for (const auto& c : cases) {
        EvolveFixture f;
        f.t.provider->push(c.attempt);
        qorva_base::LogCapture capture;
        qe::OnlineEvolution().evolve(f.t.run().evolution_view(), "abc123", trajectories({true}));
        EXPECT_FALSE(fs::exists(f.home.path() / "evolved" / "abc123.md")) << c.name;
        EXPECT_EQ(log_lines(capture, "qorva_agent::online_evolve"),
                  (std::vector<std::string>{
                      "WARN F-092: LLM paraphrase failed — evolved prompt not persisted "
                      "session=\"abc123\" error=\"" +
                      c.error + "\""}))
            << c.name;
    }
}

TEST(OnlineEvolution, TheTwoTimeLimits) {
    // The first limit bounds the paraphrase while its stream is read, the second bounds the whole
    // attempt, opening included. Each case sets the limit under test to 20 ms and the other far
    // higher, so the log line tells which one fired. The second is logged in whole seconds, and 20
    // ms comes out as 0.
    struct Case {
        bool block_opening;
        qe::OnlineEvolution::Limits limits;
        std::string log;
    };
    using std::chrono::milliseconds;
    const std::vector<Case> cases = {
        {false,
         {milliseconds(20), milliseconds(60000)},
         "WARN F-092: LLM paraphrase failed — evolved prompt not persisted session=\"abc123\" "
         "error=\"paraphrase timed out after 20ms\""},
        {true,
         {milliseconds(20000), milliseconds(20)},
         "WARN F-092: LLM paraphrase timed out — evolved prompt not persisted session=\"abc123\" "
         "timeout_secs=0"},
    };
    for (const auto& c : cases) {
        EvolveFixture f;
        auto silent = std::make_shared<SilentProvider>();
        silent->block_opening = c.block_opening;
        // Has to happen before `run()` supplies the view, so that the view leads to the silent
        // provider.
        f.t->provider = silent;
        qorva_base::LogCapture capture;
        qe::OnlineEvolution(c.limits).evolve(f.t.run().evolution_view(), "abc123",
                                             trajectories({true}));
        EXPECT_EQ(log_lines(capture, "qorva_agent::online_evolve"),
                  (std::vector<std::string>{c.log}));
        EXPECT_FALSE(fs::exists(f.home.path() / "evolved" / "abc123.md"));
    }
}

// The label names the file, so two runs under one label share it. The second must replace the
// text, not append to it: "first" is gone and there is a single header.
TEST(OnlineEvolution, ASecondRunReplacesTheVariantFile) {
    EvolveFixture f;
    f.t.provider->push(answer("first"));
    f.t.provider->push(answer("second"));
    qe::OnlineEvolution().evolve(f.t.run().evolution_view(), "abc123", trajectories({true}));
    qe::OnlineEvolution().evolve(f.t.run().evolution_view(), "abc123", trajectories({true}));
    EXPECT_EQ(f.home.read("evolved/abc123.md"),
              "<!-- F-092 online-evolve: session=abc123 score=1.0000 mutator=Paraphrase -->\n"
              "second\n");
}

} // namespace

namespace {

// The paraphrase at the run's end is paid for: its tokens join the session's usage and its price
// the run's last cost entry, before the session cost report goes out; a paraphrase that failed
// after its answer ended is billed too.
TEST(OnlineEvolution, TheParaphraseIsCountedIntoTheSessionsCost) {
    // The usage adds up three requests: 10 + 10 + 1000 = 1020 input and 5 + 5 + 100 = 110 output
    // tokens. A stream that never ended reports no usage, which leaves 20 and 10.
    struct Case {
        std::string name;
        std::vector<qp::StreamEvent> paraphrase;
        qorva_types::TokenUsage usage;
        double last_cost;
    };
    // Each turn request: 10 input and 5 output = 0.06; the paraphrase: 1000 and 100 = 2.0.
    const std::vector<Case> cases = {
        {"kept", answer("You are a helpful assistant.", 1000, 100), {1020, 110, 0, 0}, 2.06},
        {"empty but billed", answer("  ", 1000, 100), {1020, 110, 0, 0}, 2.06},
        {"never ended", {qp::TextDelta{"half"}}, {20, 10, 0, 0}, 0.06},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto settings = test_settings();
        // Set before the engine is constructed, because the engine gets its settings through the
        // constructor.
        settings.observability.online_evolution = true;
        qorva_testkit::TempDir home;
        LifecycleEngine t(settings);
        t.env->set("QUORVEL_HOME", home.path().string());
        t->system_prompt = "You are helpful.";
        // With these prices a turn request costs 10 × 0.001 + 5 × 0.01 = 0.06, and the paraphrase
        // 1000 × 0.001 + 100 × 0.01 = 2.
        t->provider_compat.cost_per_input_token = 0.001;
        t->provider_compat.cost_per_output_token = 0.01;
        register_names(*t.registry, {"Read"});
        // The answers are used in this order: the tool call, the turn's final text, the
        // paraphrase. The call is needed for the score as well: a run without any would score 0
        // and the third request would never be made.
        t.provider->push(std::vector<qp::StreamEvent>{
            tool_call("c1", "Read", {{"path", "a"}}),
            done(10, 5, qp::StopReason::ToolUse)});
        t.provider->push(answer("read it"));
        t.provider->push(c.paraphrase);

        auto result = qe::engine_turn_body(*t.engine, "read a", "m1");
        ASSERT_TRUE(result.has_value()) << result.error().display();
        ASSERT_EQ(t.provider->requests().size(), 3U);
        EXPECT_EQ(t->usage, c.usage);
        ASSERT_EQ(t->turn_costs.size(), 2U);
        // The first entry keeps its own price, as the paraphrase is added to the last one only.
        EXPECT_DOUBLE_EQ(t->turn_costs[0].cost_usd, 0.06);
        EXPECT_DOUBLE_EQ(t->turn_costs[1].cost_usd, c.last_cost);
        const auto reports = t.sink->lines_with("cost[");
        ASSERT_EQ(reports.size(), 1U);
        const auto report = nlohmann::json::parse(reports[0].substr(reports[0].find('{')));
        // For the billed cases the total is 0.06 + 2.06 = 2.12. A report sent before the
        // paraphrase was counted would show 0.12.
        EXPECT_DOUBLE_EQ(report.at("total_cost_usd").get<double>(), 0.06 + c.last_cost);
        EXPECT_DOUBLE_EQ(report.at("per_turn").at(1).at("cost_usd").get<double>(), c.last_cost);
    }
}

} // namespace
