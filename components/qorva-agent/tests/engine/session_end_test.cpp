/*
 * Checks the work done when a run ends: memory consolidation, learning facts, curating procedures,
 * updating user models, feeding the knowledge graph, prompt evolution, hooks and the cost report.
 * Recording fakes stand behind the interfaces; `Parts` hooks them into an engine, the test calls
 * `session_end_tasks` or a neighbouring step on `t->lifecycle`, and the recorded calls, log lines
 * and sink lines are compared with exact text. Steps are expected to run in a fixed order, and a
 * failing one must not stop those after it. Later tests cover crediting and drafting skills
 * between runs, the curation rules by themselves, and the defaults read from environment variables
 * and the consent file.
 */
#include "engine/session_test_support.hpp"

#include <cmath>
#include <gtest/gtest.h>
#include <qorva_protocol/output_sink.hpp>
#include <qorva_skills/draft/draft.hpp>
#include <limits>
#include <qorva_agent/auto_skill/drafter.hpp>
#include <qorva_agent/engine/session_end.hpp>
#include <qorva_agent/engine/turn_loop.hpp>
#include <qorva_testkit/temp.hpp>

namespace {

using namespace session_test;
using qorva_agent::testing::RecordingMemory;

/// Answers from tables and records what it was asked.
class ScriptedLearning final : public qe::SessionLearning {
public:
    // Keyed by the exact text of a block, so a test also proves which text was handed over: a
    // block that was joined or trimmed on the way would find no entry.
    std::map<std::string, std::vector<qe::ExtractedFact>> facts;
    bool consent = true;
    bool kg = true;
    std::vector<qe::UserModelPair> pairs;
    // Mutable because the interface's methods are const and these two lists are written from
    // inside them.
    mutable std::vector<std::string> extracted_from;
    mutable std::vector<std::size_t> inferred_from;

    std::vector<qe::ExtractedFact> extract_facts(std::string_view text) const override {
        // Noted before the lookup, so a text without an entry is on record too.
        extracted_from.emplace_back(text);
        auto it = facts.find(std::string(text));
        return it == facts.end() ? std::vector<qe::ExtractedFact>{} : it->second;
    }
    bool auto_memorize_consented() const override { return consent; }
    bool kg_enabled() const override { return kg; }
    std::vector<qe::UserModelPair>
    infer_core_user_model(const qorva_memory::Memory&,
                          std::span<const qe::Trajectory> trajectories) const override {
        // Only the number of trajectories is kept, which is enough to tell whether inference ran
        // and on how much.
        inferred_from.push_back(trajectories.size());
        return pairs;
    }
};

// A plugin's user model that writes down what it is told. The list belongs to the test and is held
// by reference, so several models can share it and the order between them shows. It has to stay
// alive for as long as preferences may be learned.
class RecordingUserModel final : public qe::PluginUserModel {
public:
    RecordingUserModel(std::string plugin, std::string name, std::vector<std::string>& calls,
                       std::string failing_key = {})
        : m_plugin(std::move(plugin)), m_name(std::move(name)), m_calls(calls),
          m_failing(std::move(failing_key)) {}
    std::string plugin_name() const override { return m_plugin; }
    std::string name() const override { return m_name; }
    std::expected<void, std::string> learn_preference(std::string_view user, std::string_view key,
                                                      std::string_view value) override {
        // Written before the failure below, so a refused preference still appears in the list.
        m_calls.push_back(fmt::format("{}: {} {} {}", m_name, user, key, value));
        if (key == m_failing) return std::unexpected(std::string("status 500"));
        return {};
    }

private:
    std::string m_plugin;
    std::string m_name;
    std::vector<std::string>& m_calls;
    std::string m_failing;
};

// Takes the place of the real evolution, so these tests need no scripted paraphrase. Label and
// trajectory count are what the caller is responsible for.
class RecordingEvolution final : public qe::PromptEvolution {
public:
    std::vector<std::string> calls;
    void evolve(const qe::EvolutionContext&, std::string_view label,
                std::span<const qe::Trajectory> trajectories) override {
        calls.push_back(fmt::format("{} {}", label, trajectories.size()));
    }
};

// Returns one fixed outcome whatever the context is, and keeps each context it was shown. That
// lets a test offer outcomes which make no sense at a session's end and check that they change
// nothing.
class AnsweringHook final : public qe::Hook {
public:
    AnsweringHook(std::string name, qe::HookOutcome outcome)
        : m_name(std::move(name)), m_outcome(std::move(outcome)) {}
    std::string name() const override { return m_name; }
    qe::HookOutcome on_session_end(const qe::SessionEndContext& context) const override {
        seen.push_back(context);
        return m_outcome;
    }
    mutable std::vector<qe::SessionEndContext> seen;

private:
    std::string m_name;
    qe::HookOutcome m_outcome;
};

// Makes one text block per string instead of joining them. The split matters, because facts are
// extracted block by block.
qorva_types::Message text_message(Role role, std::vector<std::string> texts) {
    qorva_types::Message message;
    message.role = role;
    for (auto& text : texts)
        message.content.emplace_back(qorva_types::TextBlock{std::move(text)});
    return message;
}

qorva_agent::session::Session session_with_id(std::string id) {
    qorva_agent::session::Session session;
    session.id = std::move(id);
    return session;
}

// Wires the fakes into an engine and keeps typed pointers to them, since the engine sees them only
// as interfaces. The throttle runs on the engine's test clock, so time passes only when a test
// advances it. With the default of 1800 seconds, two ends in a row consolidate once.
struct Parts {
    std::shared_ptr<ScriptedLearning> learning = std::make_shared<ScriptedLearning>();
    std::shared_ptr<RecordingMemory> memory = std::make_shared<RecordingMemory>();
    std::shared_ptr<RecordingEvolution> evolution = std::make_shared<RecordingEvolution>();
    std::shared_ptr<qe::SessionEndTasks> tasks;

    explicit Parts(LifecycleEngine& t, std::chrono::seconds throttle = std::chrono::seconds(1800)) {
        tasks = std::make_shared<qe::SessionEndTasks>(
            learning, std::make_shared<qe::DreamThrottle>(throttle, *t.clock), evolution);
        // Replaces the engine's own lifecycle, so `Parts` has to be built before the first call
        // through `t->lifecycle`.
        t->lifecycle = tasks;
        t->memory = memory;
    }
};

TEST(SessionEnd, CostReportWithNullMemoryIsTheSortedJsonText) {
    LifecycleEngine t;
    t->memory = std::make_shared<qorva_memory::NullMemory>();
    // The expected total is 0.0125 + 0.5 = 0.5125. The keys come out in alphabetical order, not in
    // the order of the fields here.
    t->turn_costs = {{0, "claude-x", "anthropic", 0.0125}, {1, "gpt-y", "openai", 0.5}};
    t->lifecycle->session_end_tasks(t.run().run_end_view(), 2);
    // The first report was made without a session and has empty brackets. From here on the id
    // stands in them, and a run without costs still reports a total of 0.0.
    t->session = session_with_id("abc123");
    t->turn_costs.clear();
    t->lifecycle->session_end_tasks(t.run().run_end_view(), 0);
    EXPECT_EQ(t.sink->lines(),
              (std::vector<std::string>{
                  "cost[]: {\"per_turn\":[{\"cost_usd\":0.0125,\"model\":\"claude-x\",\"provider\":"
                  "\"anthropic\",\"turn\":0},{\"cost_usd\":0.5,\"model\":\"gpt-y\",\"provider\":"
                  "\"openai\",\"turn\":1}],\"total_cost_usd\":0.5125}",
                  "cost[abc123]: {\"per_turn\":[],\"total_cost_usd\":0.0}"}));
}

TEST(SessionEnd, CostsThatAreNotFiniteAreWrittenAsNull) {
    // JSON has no notation for NaN, so it is written as null. The sum 1.0 + NaN is NaN as well,
    // which is why one bad entry also makes the total null while the good entry keeps its number.
    const std::vector<qorva_protocol::TurnCost> costs{
        {0, "m", "p", 1.0}, {1, "m", "p", std::numeric_limits<double>::quiet_NaN()}};
    EXPECT_EQ(qorva_json::to_compact(qe::session_cost_report(costs)),
              "{\"per_turn\":[{\"cost_usd\":1.0,\"model\":\"m\",\"provider\":\"p\",\"turn\":0},"
              "{\"cost_usd\":null,\"model\":\"m\",\"provider\":\"p\",\"turn\":1}],"
              "\"total_cost_usd\":null}");
}

// The run end's cost event is built from the costs directly; it must be what reading the
// report back gives, priced marks, a total that is no number and no turns at all included.
TEST(SessionEnd, TheCostEventIsTheReportReadBack) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // The cases cover no turns, ordinary prices with and without the optional last field, NaN next
    // to a valid cost, and infinity alone.
    const std::vector<std::vector<qorva_protocol::TurnCost>> cases = {
        {},
        {{0, "claude-x", "anthropic", 0.0125}, {1, "gpt-y", "openai", 0.5, std::string("fallback")}},
        {{0, "m", "p", 1.0}, {1, "m", "p", nan}},
        {{0, "m", "p", std::numeric_limits<double>::infinity()}},
    };
    for (const auto& costs : cases) {
        const auto direct = qe::session_cost_event("s1", costs);
        const auto read_back = qorva_protocol::session_cost_from_report("s1", qe::session_cost_report(costs));
        // NaN is not equal to itself, so the cases with such costs pass only if both ways turn
        // them into something that compares equal.
        EXPECT_EQ(direct, read_back) << costs.size();
    }
}

TEST(SessionEnd, EveryLearningStepCallsItsInterfaceInOrder) {
    auto settings = test_settings();
    settings.observability.skills_lifecycle = true;
    settings.observability.online_evolution = true;
    LifecycleEngine t(settings);
    Parts parts(t);
    std::vector<std::string> learned;
    parts.tasks->plugin_user_models = {
        std::make_shared<RecordingUserModel>("quorvel-honcho", "honcho", learned)};
    // One trajectory is on record, which both the inference and the evolution must be given. That
    // is the 1 in each of their expectations.
    parts.tasks->push_trajectory({});
    // The confidences lie on either side of the limit: 0.5 is kept and 0.49 is dropped, so tea is
    // asserted and coffee is not.
    parts.learning->facts["I like tea"] = {{"user", "likes", "tea", 0.5F},
                                           {"user", "hates", "coffee", 0.49F}};
    parts.learning->pairs = {{"language.primary", "en"},
                             {"tool_habits.recent_top5", nlohmann::json::array({"Read", "Bash"})}};
    t->session = session_with_id("abc123");
    t->run_prompt = "I like tea";
    // The second block of the answer is blank, yet it is expected in both the extraction and the
    // graph's text. Blank text is left out only when there is nothing else, as a later test shows.
    t->conversation = {text_message(Role::User, {"I like tea"}),
                       text_message(Role::Assistant, {"noted", "  "})};
    // The clock is set to a fixed moment because the asserted fact has to carry that same time in
    // seconds.
    t.clock->set_system(qorva_base::SystemTime(std::chrono::seconds(1766000000)));

    t->lifecycle->session_end_tasks(t.run().run_end_view(), 1);

    // The list fixes the order of the memory calls. A preference is stored as JSON text, so the
    // string "en" keeps its quotes here, while the plugin models below receive it without them.
    EXPECT_EQ(parts.memory->calls(),
              (std::vector<std::string>{
                  "dream_now",
                  "assert_fact user|likes|tea|0.50|project|system",
                  "list_procedures project system",
                  "update_user_model language.primary \"en\" system",
                  "update_user_model tool_habits.recent_top5 [\"Read\",\"Bash\"] system",
                  "ingest_kg I like tea\nnoted\n  ",
              }));
    ASSERT_EQ(parts.memory->facts().size(), 1U);
    EXPECT_EQ(parts.memory->facts()[0].ts, 1766000000);
    EXPECT_FALSE(parts.memory->facts()[0].source_episode.has_value());
    EXPECT_EQ(parts.learning->extracted_from,
              (std::vector<std::string>{"I like tea", "noted", "  "}));
    EXPECT_EQ(parts.learning->inferred_from, (std::vector<std::size_t>{1}));
    // Under the engine's user, not the session id.
    EXPECT_EQ(learned, (std::vector<std::string>{
                           "honcho: default language.primary en",
                           "honcho: default tool_habits.recent_top5 [\"Read\",\"Bash\"]"}));
    EXPECT_EQ(parts.evolution->calls, (std::vector<std::string>{"abc123 1"}));
    EXPECT_EQ(t.sink->lines_with("cost["),
              (std::vector<std::string>{"cost[abc123]: {\"per_turn\":[],\"total_cost_usd\":0.0}"}));
}

TEST(SessionEnd, FailuresAreLoggedAndTheNextStepsStillRun) {
    auto settings = test_settings();
    settings.observability.skills_lifecycle = true;
    LifecycleEngine t(settings);
    Parts parts(t);
    std::vector<std::string> learned;
    parts.tasks->plugin_user_models = {
        std::make_shared<RecordingUserModel>("quorvel-honcho", "honcho", learned, "k1")};
    // The fake memory fails by name: three entries are methods, "bad" is the subject of a fact and
    // "k1" a preference key. That way one fact or one key can fail while its neighbour succeeds.
    parts.memory->failing = {"dream_now", "bad", "list_procedures", "k1", "ingest_kg"};
    parts.learning->facts["facts"] = {{"bad", "is", "x", 0.9F}, {"good", "is", "y", 0.9F}};
    // Memory refuses k1 and so does the plugin model, each for its own reason. The plugin must be
    // told about k1 although storing it locally failed, and k2 must still follow.
    parts.learning->pairs = {{"k1", 3}, {"k2", true}};
    t->run_prompt = "facts";
    t->conversation = {text_message(Role::User, {"facts"})};

    qorva_base::LogCapture capture;
    t->lifecycle->session_end_tasks(t.run().run_end_view(), 1);

    // A single assert_fact warning for two facts shows that only the bad one failed. Each step
    // logs under its own target, hence the two separate comparisons.
    EXPECT_EQ(log_lines(capture, "qorva_agent::memory"),
              (std::vector<std::string>{
                  "WARN M3.1: dream_now() failed at session_end; continuing "
                  "error=\"memory DB: database is locked\"",
                  "WARN W3: assert_fact() failed at session_end; continuing "
                  "error=\"memory DB: database is locked\"",
                  "WARN W5: KG fact ingest failed at session_end; continuing "
                  "error=\"memory DB: database is locked\"",
              }));
    EXPECT_EQ(log_lines(capture, "qorva_agent::skills_lifecycle"),
              (std::vector<std::string>{
                  "WARN W3 (B.1): Curator.run() failed at session_end; continuing "
                  "error=\"memory DB: database is locked\"",
                  "WARN W3 (B.1): UserModelInferencer local persist failed at session_end; "
                  "continuing key=\"k1\" error=\"memory DB: database is locked\"",
                  "WARN v0.6.5 6A.2: plugin user-model learn_preference failed; continuing "
                  "plugin=\"quorvel-honcho\" name=\"honcho\" key=\"k1\" error=\"status 500\"",
              }));
    EXPECT_EQ(learned,
              (std::vector<std::string>{"honcho: default k1 3", "honcho: default k2 true"}));
    // The graph comes last among the memory calls. Finding it here proves that four earlier
    // failures did not end the sequence, and the cost report below goes out as well.
    EXPECT_EQ(parts.memory->calls().back(), "ingest_kg facts");
    EXPECT_EQ(t.sink->lines_with("cost[").size(), 1U);
}

TEST(SessionEnd, HooksAreToldAndTheirOutcomesOnlyLogged) {
    LifecycleEngine t;
    t->hooks = std::make_shared<qe::HookSet>();
    // Blocking, proceeding and injecting are the three answers tried. Nothing is left to block
    // once the session ends, so the first and third are only logged, and proceeding leaves no
    // line.
    auto audit = std::make_shared<AnsweringHook>("audit", qe::HookOutcome::block("no"));
    auto quiet = std::make_shared<AnsweringHook>("quiet", qe::HookOutcome::proceed());
    auto inject = std::make_shared<AnsweringHook>(
        "inject", qe::HookOutcome::inject(text_message(Role::User, {"late"})));
    t->hooks->hooks = {audit, quiet, inject};
    // Two plugin hooks are registered for different events. Only the one for the session's end may
    // appear in the log.
    t->hooks->register_plugin_hooks({{"plug", "end", qe::HookEvent::OnSessionEnd},
                                     {"plug", "start", qe::HookEvent::SessionStart}});
    t->usage.input_tokens = 70;
    t->usage.output_tokens = 30;

    qorva_base::LogCapture capture;
    t->lifecycle->session_end_tasks(t.run().run_end_view(), 0);

    // The context holds the number of turns passed in, then the input and output tokens of the
    // session's usage.
    EXPECT_EQ(audit->seen, (std::vector<qe::SessionEndContext>{{0, 70, 30}}));
    EXPECT_EQ(log_lines(capture, "qorva_agent::hooks"),
              (std::vector<std::string>{
                  "DEBUG [hook:audit] Discriminant(2) ignored on on_session_end (session is "
                  "terminating)",
                  "DEBUG [hook:inject] Discriminant(3) ignored on on_session_end (session is "
                  "terminating)",
                  "DEBUG [plugin-hook:plug:end] on_session_end fired (turns: 0)",
              }));
    // The message offered by the injecting hook must not find its way into the conversation.
    EXPECT_TRUE(t->conversation.empty());
}

TEST(SessionEnd, WithoutHookSetNoHookLineIsLogged) {
    LifecycleEngine t;
    // A missing hook set is a valid state: the hook step is passed over silently and the cost
    // report still goes out.
    t->hooks = nullptr;
    qorva_base::LogCapture capture;
    t->lifecycle->session_end_tasks(t.run().run_end_view(), 3);
    EXPECT_TRUE(capture.records_for("qorva_agent::hooks").empty());
    EXPECT_EQ(t.sink->lines_with("cost[").size(), 1U);
}

/// Settings with the skills lifecycle off (it is on by default).
qe::AgentSettings plain_settings() {
    auto settings = test_settings();
    settings.observability.skills_lifecycle = false;
    return settings;
}

// With a throttle of 60 seconds the first end consolidates, the second at the same moment does
// not, and the third exactly 60 seconds later does again. The full interval therefore counts as
// elapsed. The graph and the skills lifecycle are off, which leaves nothing else in the list of
// calls.
TEST(SessionEnd, ConsolidationRunsOncePerThrottleInterval) {
    LifecycleEngine t(plain_settings());
    Parts parts(t, std::chrono::seconds(60));
    parts.learning->kg = false;
    t->lifecycle->session_end_tasks(t.run().run_end_view(), 1);
    t->lifecycle->session_end_tasks(t.run().run_end_view(), 1);
    t.clock->advance(std::chrono::seconds(60));
    t->lifecycle->session_end_tasks(t.run().run_end_view(), 1);
    EXPECT_EQ(parts.memory->calls(), (std::vector<std::string>{"dream_now", "dream_now"}));
}

TEST(SessionEnd, FactsNeedConsentAndHalfConfidenceAndRepeatPerBlock) {
    struct Case {
        bool consent;
        std::vector<std::string> asserted;
    };
    // "a" is expected twice because the text "one" stands in both the prompt and the answer, and
    // repeated facts are not merged.
    for (const Case& c : {Case{false, {}}, Case{true, {"a", "a"}}}) {
        LifecycleEngine t(plain_settings());
        Parts parts(t);
        parts.learning->consent = c.consent;
        // The third fact has NaN as its confidence. A comparison with NaN is false, so the check
        // has to be of the kind "at least 0.5"; one that rejects "below 0.5" would let it through.
        parts.learning->facts["one"] = {
            {"a", "p", "o", 0.5F}, {"b", "p", "o", 0.49F}, {"c", "p", "o", std::nanf("")}};
        t->run_prompt = "one";
        t->conversation = {text_message(Role::User, {"one"}),
                           text_message(Role::Assistant, {"one"})};
        t->lifecycle->session_end_tasks(t.run().run_end_view(), 1);
        std::vector<std::string> subjects;
        for (const auto& fact : parts.memory->facts())
            subjects.push_back(fact.subject);
        EXPECT_EQ(subjects, c.asserted) << "consent " << c.consent;
        // The knowledge graph does not depend on the consent.
        EXPECT_EQ(parts.memory->calls().back(), "ingest_kg one\none");
    }
}

TEST(SessionEnd, NoTextBlockMeansNoFactsAndNoKnowledgeGraph) {
    LifecycleEngine t(plain_settings());
    Parts parts(t);
    // One message has a tool call and no text, the other nothing but white space. Neither gives
    // anything to learn from, so consolidation is the only call left.
    qorva_types::Message calls;
    calls.role = Role::Assistant;
    calls.content.emplace_back(qorva_types::ToolUseBlock{"c1", "Read", {}, {}});
    t->conversation = {calls, text_message(Role::User, {" \n\t"})};
    t->lifecycle->session_end_tasks(t.run().run_end_view(), 1);
    EXPECT_EQ(parts.memory->calls(), (std::vector<std::string>{"dream_now"}));
}

TEST(SessionEnd, OnlyTheRunsOwnPromptAndAnswersAreLearnedFrom) {
    LifecycleEngine t(plain_settings());
    Parts parts(t);
    // Carries the user role, but holds a tool's output and a note added by the program. Neither
    // was said by the user, so learning has to pass over the whole message.
    qorva_types::Message results;
    results.role = Role::User;
    results.content.emplace_back(qorva_types::ToolResultBlock{"c1", "Owner: Tool Output", false});
    results.content.emplace_back(qorva_types::TextBlock{"Note: the file changed meanwhile."});
    t->conversation = {
        // An earlier run of the resumed conversation, learned from when it ran.
        text_message(Role::User, {"old prompt"}), text_message(Role::Assistant, {"old answer"}),
        // What the program put before this run's prompt: the recall.
        text_message(Role::User, {"<system-reminder>\nRecalled from your durable cross-session memory"}),
        text_message(Role::User, {"the prompt"}), text_message(Role::Assistant, {"first answer"}), results,
        text_message(Role::Assistant, {"last answer"})};
    // Position 3 is the run's own prompt: 0 and 1 belong to the earlier run and 2 is the recall.
    // From there on only the assistant's texts at 4 and 6 are taken, and the prompt itself comes
    // from `run_prompt`.
    t->run_start = 3;
    t->run_prompt = "the prompt";
    t->lifecycle->session_end_tasks(t.run().run_end_view(), 2);
    EXPECT_EQ(parts.learning->extracted_from,
              (std::vector<std::string>{"the prompt", "first answer", "last answer"}));
    EXPECT_EQ(parts.memory->calls().back(), "ingest_kg the prompt\nfirst answer\nlast answer");

    // A start that a refused turn left past the end reads the prompt alone.
    parts.learning->extracted_from.clear();
    // The conversation has seven messages, so 99 lies far past its end. That must read no message
    // at all and not go out of range.
    t->run_start = 99;
    t->lifecycle->session_end_tasks(t.run().run_end_view(), 1);
    EXPECT_EQ(parts.learning->extracted_from, (std::vector<std::string>{"the prompt"}));
}

TEST(SessionEnd, WhatTheFactStepKeptIsToldWithHowToSeeIt) {
    struct Case {
        bool consent;
        std::optional<std::string> session;
        std::set<std::string> failing;
        std::vector<std::string> told;
    };
    // Builds the one line the user sees. Count and id are passed as text, because the noun changes
    // between "1 fact" and "2 facts" and a run without a session shows a placeholder in place of
    // the id.
    const auto told = [](std::string_view count, std::string_view id) {
        return fmt::format("info: memory: kept {} from this run in the project memory; `quorvel-core "
                           "--memory-show {}` lists them, and the README's \"Inspecting and removing memory\" "
                           "says how to remove them",
                           count, id);
    };
    const Case cases[] = {
        {true, "abc123", {}, {told("2 facts", "abc123")}},
        {true, std::nullopt, {"a"}, {told("1 fact", "<session-id>")}}, // only what was stored counts
        {true, "abc123", {"a", "b"}, {}},                                 // nothing stored, nothing told
        {false, "abc123", {}, {}},
    };
    for (const auto& c : cases) {
        LifecycleEngine t(plain_settings());
        Parts parts(t);
        parts.learning->consent = c.consent;
        parts.memory->failing = c.failing;
        // Three facts are found and "c" is too uncertain at 0.1, so at most two are stored. With
        // "a" failing one is left, and with both failing the line is not written at all.
        parts.learning->facts["one"] = {{"a", "p", "o", 0.9F}, {"b", "p", "o", 0.9F}, {"c", "p", "o", 0.1F}};
        t->run_prompt = "one";
        if (c.session) t->session = session_with_id(*c.session);
        t->lifecycle->session_end_tasks(t.run().run_end_view(), 1);
        EXPECT_EQ(t.sink->lines_with("info: memory:"), c.told) << c.consent << " " << c.failing.size();
    }
}

TEST(SessionEnd, SkillsLifecycleOffSkipsCurationAndUserModels) {
    LifecycleEngine t(plain_settings());
    Parts parts(t);
    std::vector<std::string> learned;
    parts.tasks->plugin_user_models = {std::make_shared<RecordingUserModel>("p", "m", learned)};
    // A pair is ready to be learned, so the empty lists below show that inference was not run, not
    // that it had nothing to offer.
    parts.learning->pairs = {{"k", "v"}};
    parts.learning->kg = false;
    // Consolidation does not depend on the skills lifecycle and remains as the only memory call.
    // The listing of procedures that begins curation must be absent.
    t->lifecycle->session_end_tasks(t.run().run_end_view(), 1);
    EXPECT_EQ(parts.memory->calls(), (std::vector<std::string>{"dream_now"}));
    EXPECT_TRUE(parts.learning->inferred_from.empty());
    EXPECT_TRUE(learned.empty());
}

TEST(SessionEnd, SkillsLifecycleOffLeavesFactsGraphEvolutionAndCostRunning) {
    auto settings = plain_settings();
    settings.observability.online_evolution = true;
    LifecycleEngine t(settings);
    Parts parts(t);
    // The number the fake graph reports as ingested. It comes back in the debug line as "2 facts",
    // so that count is the memory's answer and not the number of facts extracted here.
    parts.memory->kg_result = 2;
    parts.learning->facts["Alice is a pilot"] = {{"Alice", "is", "a pilot", 0.9F}};
    parts.learning->pairs = {{"k", "v"}};
    t->run_prompt = "Alice is a pilot";
    t->conversation = {text_message(Role::User, {"Alice is a pilot"})};
    t->lifecycle->session_end_tasks(t.run().run_end_view(), 1);

    // The second run falls within the throttle's interval: no consolidation, and no word of it.
    qorva_base::LogCapture capture;
    // Facts and graph are processed again in full, as only consolidation is throttled. The capture
    // started just before this call, so the single expected line also shows that a skipped
    // consolidation is not logged.
    t->lifecycle->session_end_tasks(t.run().run_end_view(), 1);
    EXPECT_EQ(parts.memory->calls(),
              (std::vector<std::string>{
                  "dream_now", "assert_fact Alice|is|a pilot|0.90|project|system",
                  "ingest_kg Alice is a pilot",
                  "assert_fact Alice|is|a pilot|0.90|project|system",
                  "ingest_kg Alice is a pilot"}));
    EXPECT_EQ(log_lines(capture, "qorva_agent::memory"),
              (std::vector<std::string>{
                  "DEBUG W5: fact extractor ingested 2 facts into the KG facts=2"}));
    EXPECT_TRUE(parts.learning->inferred_from.empty());
    // Without a session the label is "unknown". The count is 0 because trajectories are recorded
    // only with the skills lifecycle on, yet evolution is called all the same and has to cope with
    // an empty list.
    EXPECT_EQ(parts.evolution->calls, (std::vector<std::string>{"unknown 0", "unknown 0"}));
    EXPECT_EQ(t.sink->lines_with("cost[").size(), 2U);
}

TEST(SessionEnd, EveryPluginModelLearnsEveryPairModelByModel) {
    auto settings = test_settings();
    settings.observability.skills_lifecycle = true;
    settings.observability.online_evolution = true;
    LifecycleEngine t(settings);
    Parts parts(t);
    std::vector<std::string> learned;
    parts.tasks->plugin_user_models = {std::make_shared<RecordingUserModel>("p1", "a", learned),
                                       std::make_shared<RecordingUserModel>("p2", "b", learned)};
    // The three values cover a string, a number and an object. A plugin gets the string bare and
    // the others as compact JSON, with the object's keys sorted, so "a" comes before "b" although
    // it was given second.
    parts.learning->pairs = {{"x", "en"}, {"y", 3}, {"z", {{"b", 1}, {"a", "s"}}}};
    t->lifecycle->session_end_tasks(t.run().run_end_view(), 1);
    // The order is model by model: the first gets x, y and z before the second gets x.
    EXPECT_EQ(learned,
              (std::vector<std::string>{"a: default x en", "a: default y 3",
                                        "a: default z {\"a\":\"s\",\"b\":1}", "b: default x en",
                                        "b: default y 3", "b: default z {\"a\":\"s\",\"b\":1}"}));
    EXPECT_EQ(parts.evolution->calls, (std::vector<std::string>{"unknown 0"}));
}

TEST(SessionEnd, TrajectoriesAreRecordedOnlyWithSkillsLifecycleAndKeepTheLastSix) {
    for (bool on : {false, true}) {
        auto settings = test_settings();
        settings.observability.skills_lifecycle = on;
        LifecycleEngine t(settings);
        Parts parts(t);
        // Eight runs are recorded, T0 to T7, and six are kept. The oldest two drop out, so the
        // list starts at T2 and ends at T7. With the lifecycle off the same calls leave nothing
        // behind.
        for (int i = 0; i < 8; ++i) {
            qorva_agent::trace::LlmCallTrace record;
            record.tool_calls.push_back({});
            record.tool_calls.back().tool_name = fmt::format("T{}", i);
            // The same call that looks for a skill to stage also records the trajectory. One tool
            // call per run is too few for a draft, so only the recording shows here.
            t->lifecycle->stage_drafted_skill(record, t.run().skill_staging_view(), "m1");
        }
        const auto kept = parts.tasks->trajectories();
        ASSERT_EQ(kept.size(), on ? 6U : 0U);
        if (on) {
            EXPECT_EQ(kept.front().tool_calls.at(0).name, "T2");
            EXPECT_EQ(kept.back().tool_calls.at(0).name, "T7");
        }
    }
}

namespace {

/// Notes every credited outcome as "name success|failure".
class CreditRouter final : public qe::SkillRouter {
public:
    // The order of the credits is kept, so they can be matched with the order in which the runs
    // ended.
    std::vector<std::string> credits;
    std::expected<std::optional<std::string>, std::string>
    route_skill(std::string_view, const std::vector<std::string>&) override {
        // Never picks a skill. The test sets the picked skill itself, so only the crediting is
        // exercised.
        return std::optional<std::string>();
    }
    void record_outcome(std::string_view name, bool succeeded) override {
        credits.push_back(fmt::format("{} {}", name, succeeded ? "success" : "failure"));
    }
};

} // namespace

TEST(SkillLearning, ThePickedSkillIsCreditedOnceWithHowTheRunEnded) {
    LifecycleEngine t;
    Parts parts(t);
    auto router = std::make_shared<CreditRouter>();
    t->skill_router = router;
    qorva_base::LogCapture capture;
    for (auto reason : {qe::StopReason::EndTurn, qe::StopReason::ToolUse, qe::StopReason::MaxTokens,
                        qe::StopReason::MaxTurns}) {
        // Has to be set anew for each reason, because observing the outcome clears it. That
        // clearing is what keeps one pick from being credited twice.
        t->picked_skill = "deploy";
        t->lifecycle->observe_skill_outcome(t->picked_skill, t->skill_router.get(), reason);
        EXPECT_EQ(t->picked_skill, std::nullopt);
    }
    // Nothing picked, or no router: nothing counted.
    t->lifecycle->observe_skill_outcome(t->picked_skill, t->skill_router.get(), qe::StopReason::EndTurn);
    // The engine gives up the router here, while the local pointer keeps it alive for the
    // comparison below. The pick must be cleared even though there is nobody to credit, or it
    // would linger into a later run.
    t->skill_router = nullptr;
    t->picked_skill = "lint";
    t->lifecycle->observe_skill_outcome(t->picked_skill, t->skill_router.get(), qe::StopReason::EndTurn);
    EXPECT_EQ(t->picked_skill, std::nullopt);
    // Ending a turn and stopping for a tool count as success; running out of tokens or turns
    // counts as failure.
    EXPECT_EQ(router->credits,
              (std::vector<std::string>{"deploy success", "deploy success", "deploy failure", "deploy failure"}));
    const auto lines = log_lines(capture, "qorva_agent::engine");
    // One line for each credited run, so the two calls without a pick or without a router log
    // nothing. The third line belongs to the MaxTokens run.
    ASSERT_EQ(lines.size(), 4U);
    EXPECT_EQ(lines[2], R"(DEBUG skill_router: observed turn outcome skill="deploy" stop_reason="MaxTokens" outcome="Failure")");
}

TEST(SkillLearning, ThreeSimilarSuccessfulRunsDraftASkill) {
    LifecycleEngine t;
    Parts parts(t);
    qorva_testkit::TempDir dir("qorva-drafts");
    // Points the home into the temporary directory, so the drafted skill is written there and not
    // into the user's real one.
    const qorva_base::MapEnvironment env{{"QUORVEL_HOME", (dir.path() / "home").string()}};
    qorva_base::LogCapture capture;
    // Only the request and the way the run ended vary. Requests count as similar when they share a
    // signature: "Please fix the build" and "build: fix" both give "build-fix", whatever the word
    // order, case or filler words.
    auto end = [&](std::string_view request, qe::StopReason reason) {
        t->lifecycle->maybe_draft_skill(t->skill_drafter.get(), request, std::nullopt, reason, 2);
    };
    // Without a drafter a completed streak is only noted.
    for (int i = 0; i < 3; ++i) end("fix the build", qe::StopReason::EndTurn);
    // Installed only after a full streak has passed. That streak is spent: the two successes that
    // follow do not draft anything from it.
    t->skill_drafter = std::make_shared<const qorva_agent::auto_skill::SkillDrafter>(dir.path() / "auto", nullptr, env);
    end("Please fix the build", qe::StopReason::EndTurn);
    end("build: fix", qe::StopReason::ToolUse);
    end("fix the build", qe::StopReason::MaxTurns); // breaks the streak
    end("fix the build", qe::StopReason::EndTurn);
    end("do it", qe::StopReason::MaxTurns); // no signature: changes nothing
    // Second success since the streak was broken. "do it" in between had no signature, so its
    // failure did not reset the count, and the file must not exist yet.
    end("fix the BUILD", qe::StopReason::EndTurn);
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "home/skills/auto-build-fix"));
    // Third success in a row, which completes the streak. The skill is then written twice, under
    // the home's skills and in the drafter's own directory.
    end("the build, fix it", qe::StopReason::EndTurn);
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "home/skills/auto-build-fix/SKILL.md"));
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "auto/auto-build-fix/SKILL.md"));
    // Only the first and last lines are compared: the note from the time without a drafter, and
    // the draft itself. Lines in between may vary.
    const auto lines = log_lines(capture, "qorva_agent::auto_skill");
    ASSERT_GE(lines.size(), 2U);
    EXPECT_EQ(lines.front(),
              R"(DEBUG bucket triggered but no SkillDrafter installed; skipping draft signature="build-fix" evidence=3)");
    EXPECT_EQ(lines.back(), R"(OTHER auto-drafted skill from observed-turn streak name="auto-build-fix" evidence=3 md=")" +
                                (dir.path() / "home/skills/auto-build-fix/SKILL.md").string() + "\"");
}

// --- the runs that end through it ---------------------------------------------------------------

TEST(SessionEnd, EveryEndOfARunReportsItsCostButAHostCancelDoesNot) {
    struct Case {
        std::string name;
        // Prepares the engine so that the same request ends in the way the case names. The result
        // of the turn is ignored, as some of these runs return an error.
        std::function<void(LifecycleEngine&)> arrange;
        std::size_t reports;
    };
    const std::vector<Case> cases = {
        {"final answer", [](LifecycleEngine& t) { t.provider->push(answer("ok")); }, 1},
        {"max turns", [](LifecycleEngine& t) { t->max_turns = 0; }, 1},
        {"stream failure",
         [](LifecycleEngine& t) { t.provider->push(qp::ProviderError::api(401, "bad key")); }, 1},
        {"host cancel", [](LifecycleEngine& t) { t->cancel_token.cancel(); }, 0},
    };
    // A new engine for each case keeps one run's report out of the next count. A failed stream
    // still reports its cost; of the four endings only a cancel from the host goes without.
    for (const auto& c : cases) {
        LifecycleEngine t;
        c.arrange(t);
        (void)qe::engine_turn_body(*t.engine, "hello", "m1");
        EXPECT_EQ(t.sink->lines_with("cost[").size(), c.reports) << c.name;
    }
}

TEST(SessionEnd, MaxTurnsStopEndsWithAnEmptyAnswerAndMaxTurns) {
    LifecycleEngine t;
    // A limit of 0 is reached before the first request, so no provider answer has to be scripted.
    // The run still returns a value and not an error, and the notice comes before the cost report.
    t->max_turns = 0;
    auto result = qe::engine_turn_body(*t.engine, "hello", "m1");
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->text, "");
    EXPECT_EQ(result->stop_reason, qe::StopReason::MaxTurns);
    EXPECT_EQ(t.sink->lines(), (std::vector<std::string>{
                                   "info: Run stopped: reached the configured max_turns limit (0).",
                                   "cost[]: {\"per_turn\":[],\"total_cost_usd\":0.0}"}));
}

// --- curation
// -------------------------------------------------------------------------------------

qorva_memory::Procedure procedure(std::string name, std::string description,
                                  qorva_memory::ProcedureStatus status, std::int64_t uses,
                                  std::int64_t successes) {
    // Sets what the curation cases vary: description, status and the two counters. The other
    // fields keep their defaults.
    qorva_memory::Procedure p;
    p.name = std::move(name);
    p.description = std::move(description);
    p.status = status;
    p.use_count = uses;
    p.success_count = successes;
    return p;
}

TEST(SkillsCuration, ArchivesNearDuplicatesAndFailingActiveProcedures) {
    using S = qorva_memory::ProcedureStatus;
    // `archived` lists the names in the order in which they are expected to be written back.
    struct Case {
        std::string name;
        std::vector<qorva_memory::Procedure> procedures;
        std::vector<std::string> archived;
    };
    // Descriptions five characters apart count as near-duplicates and six do not; within a group
    // the best record stays. Failing is judged separately and only for active procedures: 0 of 5
    // is archived, 0 of 4 has too few uses, and 2 of 10 is good enough. The staged and pinned ones
    // stay despite 0 of 9.
    const std::vector<Case> cases = {
        {"none", {}, {}},
        {"five characters apart: the weaker goes",
         {procedure("weak", "abcdefghij", S::Staged, 0, 0),
          procedure("strong", "abcdeVWXYZ", S::Staged, 4, 4)},
         {"weak"}},
        {"six characters apart: both stay",
         {procedure("one", "abcdefghij", S::Staged, 1, 1),
          procedure("two", "abcdUVWXYZ", S::Staged, 1, 1)},
         {}},
        {"three near-duplicates: the best stays",
         {procedure("a", "run tests", S::Active, 2, 1), procedure("b", "run test", S::Active, 9, 9),
          procedure("c", "run tests!", S::Staged, 0, 0)},
         {"a", "c"}},
        {"low success",
         {procedure("five-zero", "alpha alpha", S::Active, 5, 0),
          procedure("four-zero", "bravo bravo", S::Active, 4, 0),
          procedure("ten-two", "charlie charlie", S::Active, 10, 2),
          procedure("staged", "delta delta", S::Staged, 9, 0),
          procedure("pinned", "echo echo echo", S::Pinned, 9, 0)},
         {"five-zero"}},
    };
    for (const auto& c : cases) {
        RecordingMemory memory;
        memory.procedures = c.procedures;
        ASSERT_TRUE(qe::run_skills_curation(memory).has_value()) << c.name;
        // Curation lists the procedures once and writes back only those it archives. Comparing the
        // whole list also proves that the survivors are not touched.
        std::vector<std::string> expected{"list_procedures project system"};
        for (const auto& name : c.archived)
            expected.push_back("upsert_procedure " + name + " archived system");
        EXPECT_EQ(memory.calls(), expected) << c.name;
    }
}

TEST(SkillsCuration, StopsAtTheFirstFailingMemoryCall) {
    RecordingMemory memory;
    using S = qorva_memory::ProcedureStatus;
    // The descriptions are identical and "a" has the only success, so "b" and "c" are both due for
    // archiving. Writing "b" fails, and "c" must not be tried after that. The error goes back to
    // the caller unchanged, and the session's end logs it and continues.
    memory.procedures = {procedure("a", "same", S::Staged, 1, 1),
                         procedure("b", "same", S::Staged, 0, 0),
                         procedure("c", "same", S::Staged, 0, 0)};
    memory.failing = {"upsert_procedure"};
    auto result = qe::run_skills_curation(memory);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().display(), "memory DB: database is locked");
    EXPECT_EQ(memory.calls(), (std::vector<std::string>{"list_procedures project system",
                                                        "upsert_procedure b archived system"}));
}

TEST(SessionLearningDefaults, KnowledgeGraphIsOnUnlessSwitchedOff) {
    struct Case {
        std::optional<std::string> value;
        bool enabled;
    };
    // Only the word "off" in upper or lower case switches the graph off. The value is not trimmed,
    // so " off" with a leading space leaves it on, and so do "0" and "false".
    for (const Case& c : {Case{std::nullopt, true}, Case{"off", false}, Case{"OFF", false},
                          Case{"0", true}, Case{" off", true}, Case{"false", true}}) {
        qorva_base::MapEnvironment env;
        if (c.value) env.set("QUORVEL_KG", *c.value);
        EXPECT_EQ(qe::SessionLearning(env).kg_enabled(), c.enabled) << c.value.value_or("unset");
    }
}

TEST(SessionLearningDefaults, ConsentFromTheVariableThenTheFile) {
    struct Case {
        std::optional<std::string> variable;
        std::optional<std::string> file;
        bool consented;
    };
    // The variable refuses only with its own word; "false" is not one, so the file is read next.
    // The file's text is trimmed and compared without regard to case, which makes "  Opt-Out \n" a
    // refusal. A missing file, an empty one, another word or bytes that are not valid UTF-8 leave
    // the consent in place.
    const std::vector<Case> cases = {
        {std::nullopt, std::nullopt, true}, {"OFF", std::nullopt, false},
        {"false", std::nullopt, true},      {"false", "  Opt-Out \n", false},
        {std::nullopt, "off", false},       {std::nullopt, "DISABLE", false},
        {std::nullopt, "yes", true},        {std::nullopt, "", true},
        {std::nullopt, "\xff\xfe", true},
    };
    for (const auto& c : cases) {
        qorva_testkit::TempDir home;
        qorva_base::MapEnvironment env{{"QUORVEL_HOME", home.path().string()}};
        if (c.variable) env.set("QUORVEL_AUTO_MEMORIZE", *c.variable);
        // Written only when the case has a text, so that a missing file and an empty one stay two
        // different cases.
        if (c.file) home.write("auto-memorize.consent", *c.file);
        EXPECT_EQ(qe::SessionLearning(env).auto_memorize_consented(), c.consented)
            << c.variable.value_or("unset") << " / " << c.file.value_or("no file");
    }
}

TEST(SessionLearningDefaults, NoExtractorFindsNothing) {
    qorva_base::MapEnvironment env;
    // The base class has no extractor of its own, so it answers even an obvious statement with an
    // empty list. Facts come only from a class that overrides the method, as the scripted one
    // above does.
    EXPECT_TRUE(qe::SessionLearning(env).extract_facts("Alice is a pilot").empty());
}

} // namespace

namespace {

/// A run's turn record with five calls of one shape.
qorva_agent::trace::LlmCallTrace five_call_run(std::string_view tool = "Read") {
    // The five calls differ in id and path but use the same tool. The name of the staged procedure
    // is built from the tool names, which gives "read" five times over.
    qorva_agent::trace::LlmCallTrace record;
    for (int i = 0; i < 5; ++i) {
        qorva_agent::trace::ToolCallAudit call;
        call.call_id = fmt::format("c{}", i);
        call.tool_name = std::string(tool);
        call.input = {{"path", fmt::format("f{}.txt", i)}};
        record.tool_calls.push_back(std::move(call));
    }
    return record;
}

} // namespace

TEST(SessionEnd, ThreeRunsOfOneShapeStageOneProcedureAndOneEvent) {
    auto settings = test_settings();
    settings.observability.skills_lifecycle = true;
    LifecycleEngine t(settings);
    Parts parts(t);
    for (int run = 0; run < 4; ++run)
        t->lifecycle->stage_drafted_skill(five_call_run(), t.run().skill_staging_view(), "m1");
    std::vector<std::string> upserts;
    for (const auto& call : parts.memory->calls())
        if (call.starts_with("upsert_procedure")) upserts.push_back(call);
    // Four runs are made and the third completes the pattern. The fourth must neither write the
    // procedure again nor send a second event, and the event's repeat count stays at 3.
    EXPECT_EQ(upserts, (std::vector<std::string>{"upsert_procedure auto-read-read-read-read-read staged system"}));
    const auto events = t.sink->lines_with("trace[m1]:");
    ASSERT_EQ(events.size(), 1U);
    EXPECT_NE(events[0].find("\"kind\":\"skill_drafted\""), std::string::npos) << events[0];
    EXPECT_NE(events[0].find("\"repeat_count\":3"), std::string::npos) << events[0];
}

TEST(SessionEnd, ADraftAlreadyInMemoryIsLeftAsItIs) {
    auto settings = test_settings();
    settings.observability.skills_lifecycle = true;
    LifecycleEngine first(settings);
    Parts first_parts(first);
    // The control half of the test: three such runs over an empty memory do stage the procedure.
    // Without it, the silence of the later session would prove nothing.
    for (int run = 0; run < 3; ++run)
        first->lifecycle->stage_drafted_skill(five_call_run(), first.run().skill_staging_view(),
                                              "m1");
    ASSERT_EQ(first.sink->lines_with("trace[m1]:").size(), 1U);

    // A later session over the same memory, where that procedure has been promoted since.
    LifecycleEngine later(settings);
    Parts parts(later);
    qorva_memory::Procedure promoted;
    promoted.name = "auto-read-read-read-read-read";
    // Active with an alpha of 7 stands for progress made since staging. Writing the draft again as
    // staged would throw that away.
    promoted.status = qorva_memory::ProcedureStatus::Active;
    promoted.thompson_alpha = 7.0;
    std::vector<qorva_agent::trace::LlmCallTrace> runs(3, five_call_run());
    {
        // The id the drafter gives this shape, taken from what the first session staged.
        std::vector<qorva_skills::RecordedTurn> turns;
        for (const auto& run : runs) {
            qorva_skills::RecordedTurn turn;
            for (const auto& call : run.tool_calls) turn.tool_calls.push_back({call.tool_name, call.input});
            turns.push_back(std::move(turn));
        }
        // Three repeats of at least five calls are the same limits at which the sessions here
        // stage a skill. The draft, and with it the id, has to match the one the later session
        // arrives at, or the procedure in memory would not be recognised.
        const auto drafts = qorva_skills::draft_skill({.min_repeats = 3, .min_tool_calls = 5}, turns);
        ASSERT_EQ(drafts.size(), 1U);
        promoted.id = qorva_skills::skill_draft_id(drafts[0]);
    }
    parts.memory->procedures.push_back(promoted);
    for (const auto& run : runs)
        later->lifecycle->stage_drafted_skill(run, later.run().skill_staging_view(), "m2");
    for (const auto& call : parts.memory->calls()) EXPECT_FALSE(call.starts_with("upsert_procedure")) << call;
    // No event either: announcing a skill that was already there would be as wrong as storing it
    // again.
    EXPECT_TRUE(later.sink->lines_with("trace[m2]:").empty());
}

TEST(SessionEnd, AFailedStagingWarnsOnceAndIsNotTriedAgain) {
    auto settings = test_settings();
    settings.observability.skills_lifecycle = true;
    LifecycleEngine t(settings);
    Parts parts(t);
    parts.memory->failing.insert("upsert_procedure");
    qorva_base::LogCapture capture;
    // Staging is first due at the third run and fails there. The fourth and fifth show the same
    // pattern but do not try again, so there is one warning and not three. As nothing was stored,
    // no event may claim that a skill was drafted.
    for (int run = 0; run < 5; ++run)
        t->lifecycle->stage_drafted_skill(five_call_run(), t.run().skill_staging_view(), "m1");
    const auto warnings = capture.records_for("qorva_agent::skills_lifecycle");
    ASSERT_EQ(warnings.size(), 1U);
    EXPECT_EQ(warnings[0].message, "W9.1 T10b: failed to stage drafted skill; continuing");
    EXPECT_TRUE(t.sink->lines_with("trace[m1]:").empty());
}

TEST(SessionEnd, RunsOfFewerThanFiveCallsStageNothing) {
    auto settings = test_settings();
    settings.observability.skills_lifecycle = true;
    LifecycleEngine t(settings);
    Parts parts(t);
    auto short_run = five_call_run();
    // Leaves four calls, one fewer than a draft needs. Six runs are twice the repeats required, so
    // the length of the run is the only thing that can hold the draft back.
    short_run.tool_calls.pop_back();
    for (int run = 0; run < 6; ++run)
        t->lifecycle->stage_drafted_skill(short_run, t.run().skill_staging_view(), "m1");
    for (const auto& call : parts.memory->calls()) EXPECT_FALSE(call.starts_with("upsert_procedure")) << call;
}
