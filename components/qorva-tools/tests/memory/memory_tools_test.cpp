// The three memory tools on the real tiered store in a temporary directory, and on a store that
// answers what a test tells it for the paths the real one cannot be made to take.

#include <qorva_tools/memory/assert_fact.hpp>
#include <qorva_tools/memory/record_episode.hpp>
#include <qorva_tools/memory/session_search.hpp>

#include <qorva_base/env.hpp>
#include <qorva_memory/router/router.hpp>
#include <qorva_testkit/temp.hpp>

#include <nlohmann/json.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>

namespace {

using nlohmann::json;
using qorva_memory::CallerToken;
using qorva_memory::MemoryTier;
using qorva_tools::ToolOutput;

/// The real store: a memory base and a project directory under one temporary directory.
struct Store {
    qorva_testkit::TempDir dir;
    qorva_base::MapEnvironment env{{"QORVA_MEMORY_DIR", (dir.path() / "base").string()}};
    std::shared_ptr<const qorva_memory::Memory> memory;

    Store() {
        auto opened = qorva_memory::open_partitioned_memory(dir.path() / "proj", "boot", env);
        if (!opened) {
            ADD_FAILURE() << opened.error().display();
            return;
        }
        memory = std::make_shared<qorva_memory::TracedMemory>(std::move(*opened));
    }

    qorva_memory::Episode episode(const qorva_base::Uuid& id) const {
        auto found = memory->get_episode(id, CallerToken::main_agent());
        EXPECT_TRUE(found) << found.error().display();
        return found ? *found : qorva_memory::Episode{};
    }
};

/// Parses a successful answer.
json answer_of(const ToolOutput& output) {
    EXPECT_FALSE(output.is_error) << output.output;
    return json::parse(output.output);
}

TEST(RecordEpisodeTool, StoresWhatTheModelWroteWithTheToolsDefaults) {
    Store store;
    ASSERT_TRUE(store.memory);
    const qorva_tools::record_episode::RecordEpisodeTool tool(store.memory);
    const auto output = tool.execute({{"summary", "  Chose SQLite for the cache. "},
                                      {"episode_type", " bugfix "},
                                      {"atomic_facts", {1, "a", "", nullptr}}});
    const auto answer = answer_of(output);
    // Keys in byte order: episode_id, success, summary.
    EXPECT_THAT(output.output, ::testing::StartsWith(R"({"episode_id":")"));
    EXPECT_THAT(output.output,
                ::testing::EndsWith(R"(","success":true,"summary":"Chose SQLite for the cache."})"));
    auto id = qorva_base::Uuid::parse(answer.at("episode_id").get<std::string>());
    ASSERT_TRUE(id);
    const auto stored = store.episode(*id);
    EXPECT_EQ(stored.summary, "Chose SQLite for the cache.");
    EXPECT_EQ(stored.episode_type, " bugfix ");
    EXPECT_EQ(stored.atomic_facts, (std::vector<std::string>{"a", ""}));
    EXPECT_EQ(stored.tier, MemoryTier::Project);
    EXPECT_EQ(stored.source, "agent");
    EXPECT_EQ(stored.source_product, "qorva-agent");
    EXPECT_EQ(stored.session_id, std::nullopt);
    EXPECT_EQ(stored.decay_score, 0.0);
    EXPECT_GT(stored.ts, 0);
}

TEST(RecordEpisodeTool, AnEpisodeRecordedInASessionCarriesItsId) {
    Store store;
    ASSERT_TRUE(store.memory);
    const qorva_tools::record_episode::RecordEpisodeTool tool(store.memory);
    for (const char* tier : {"project", "session"}) {
        auto context = qorva_tools::ToolContext::detached();
        context.session_id = "abcdef123456";
        const auto answer = answer_of(
            tool.execute_with_context({{"summary", "Chose ninja."}, {"tier", tier}}, context));
        auto id = qorva_base::Uuid::parse(answer.at("episode_id").get<std::string>());
        ASSERT_TRUE(id);
        EXPECT_EQ(store.episode(*id).session_id, std::optional<std::string>("abcdef123456")) << tier;
    }
    // Outside a session there is none to record.
    const auto answer = answer_of(
        tool.execute_with_context({{"summary", "Loose."}}, qorva_tools::ToolContext::detached()));
    auto id = qorva_base::Uuid::parse(answer.at("episode_id").get<std::string>());
    ASSERT_TRUE(id);
    EXPECT_EQ(store.episode(*id).session_id, std::nullopt);
}

TEST(RecordEpisodeTool, LabelsTiersAndRefusals) {
    Store store;
    ASSERT_TRUE(store.memory);
    const qorva_tools::record_episode::RecordEpisodeTool tool(store.memory);
    const auto blank_label = answer_of(tool.execute({{"summary", "s"}, {"episode_type", "  "},
                                                     {"tier", 5}}));
    auto id = qorva_base::Uuid::parse(blank_label.at("episode_id").get<std::string>());
    ASSERT_TRUE(id);
    EXPECT_EQ(store.episode(*id).episode_type, "note");
    EXPECT_EQ(store.episode(*id).tier, MemoryTier::Project);
    const auto global = answer_of(tool.execute({{"summary", "g"}, {"tier", "global"}}));
    id = qorva_base::Uuid::parse(global.at("episode_id").get<std::string>());
    ASSERT_TRUE(id);
    EXPECT_EQ(store.episode(*id).tier, MemoryTier::Global);

    EXPECT_EQ(tool.execute({{"summary", "   "}}),
              ToolOutput::error("record_episode: missing or empty required parameter `summary`."));
    EXPECT_EQ(tool.execute("s"),
              ToolOutput::error("record_episode: missing or empty required parameter `summary`."));
    EXPECT_EQ(tool.execute({{"summary", "s"}, {"tier", "Project"}}),
              ToolOutput::error(
                  "record_episode: unknown tier `Project` (expected session|project|global)."));
}

TEST(AssertFactTool, StoresTheTripleInTheRealStore) {
    Store store;
    ASSERT_TRUE(store.memory);
    const qorva_tools::assert_fact::AssertFactTool tool(store.memory);
    const auto output =
        tool.execute({{"subject", " user "}, {"predicate", "prefers"}, {"object", " tabs "}});
    const auto answer = answer_of(output);
    EXPECT_EQ(answer.at("triple"), "user prefers tabs");
    EXPECT_TRUE(qorva_base::Uuid::parse(answer.at("fact_id").get<std::string>()));
    EXPECT_THAT(output.output, ::testing::StartsWith(R"({"fact_id":")"));
    EXPECT_THAT(output.output,
                ::testing::EndsWith(R"(","success":true,"triple":"user prefers tabs"})"));
    // A later fact of the same subject and predicate is the store's to settle; the tool answers.
    EXPECT_FALSE(
        tool.execute({{"subject", "user"}, {"predicate", "prefers"}, {"object", "spaces"}}).is_error);
}

TEST(SessionSearchTool, FindsEpisodesAndShowsOnePerSession) {
    Store store;
    ASSERT_TRUE(store.memory);
    for (const auto* session : {"s-1", "s-1", "s-1"}) {
        qorva_memory::Episode episode;
        episode.id = qorva_base::Uuid::new_v7();
        episode.summary = "alpha migration step";
        episode.episode_type = "note";
        episode.source = "agent";
        episode.source_product = "qorva-agent";
        episode.session_id = session;
        ASSERT_TRUE(store.memory->record_episode(episode, CallerToken::main_agent()));
    }
    const qorva_tools::record_episode::RecordEpisodeTool record(store.memory);
    const auto recorded = answer_of(record.execute({{"summary", "alpha rollback without session"}}));

    const qorva_tools::session_search::SessionSearchTool tool(store.memory);
    // Three hits of one session fill a limit of 3: one result, the others not replaced.
    const auto three = answer_of(tool.execute({{"query", "migration"}, {"limit", 3}}));
    EXPECT_EQ(three.at("count"), 1) << three.dump();
    EXPECT_EQ(three.at("results")[0].at("session_id"), "s-1");

    const auto output = tool.execute({{"query", "  alpha "}, {"limit", 5}});
    const auto answer = answer_of(output);
    EXPECT_EQ(answer.at("query"), "alpha");
    EXPECT_EQ(answer.at("success"), true);
    ASSERT_EQ(answer.at("count"), 2) << output.output;
    ASSERT_EQ(answer.at("results").size(), 2u);
    std::vector<json> sessions;
    for (const auto& hit : answer.at("results")) {
        EXPECT_EQ(hit.at("partition"), "Episodic");
        EXPECT_EQ(hit.at("tier"), "project");
        EXPECT_TRUE(hit.at("score").is_number());
        sessions.push_back(hit.at("session_id"));
    }
    EXPECT_THAT(sessions, ::testing::UnorderedElementsAre(json("s-1"), json(nullptr)));
    // Keys of the answer and of a hit in byte order.
    EXPECT_THAT(output.output, ::testing::StartsWith(R"({"count":2,"query":"alpha","results":[{"id":)"));
    EXPECT_THAT(output.output, ::testing::EndsWith(R"(}],"success":true})"));
    EXPECT_THAT(output.output, ::testing::ContainsRegex(
                                   R"(\{"id":"[^"]+","partition":"Episodic","preview":"[^"]+",)"
                                   R"("score":[^,]+,"session_id":[^,]+,"tier":"project"\})"));
    EXPECT_THAT(output.output, ::testing::HasSubstr(recorded.at("episode_id").get<std::string>()));

}

/// Answers searches with the hits it was given, and records the queries; fails on demand.
class ScriptedMemory final : public qorva_memory::Memory {
public:
    std::vector<qorva_memory::SearchHit> hits;
    std::optional<qorva_memory::MemoryError> failure;
    mutable std::vector<qorva_memory::SearchQuery> queries;
    mutable std::vector<qorva_memory::Fact> facts;

    template <class T> qorva_memory::MemoryResult<T> fail_or(T value) const {
        if (failure) return std::unexpected(*failure);
        return value;
    }
    qorva_memory::MemoryResult<qorva_base::Uuid> record_episode(qorva_memory::Episode e,
                                                                CallerToken) const override {
        return fail_or(e.id);
    }
    qorva_memory::MemoryResult<qorva_base::Uuid> assert_fact(qorva_memory::Fact f,
                                                             CallerToken) const override {
        facts.push_back(f);
        return fail_or(f.id);
    }
    qorva_memory::MemoryResult<qorva_base::Uuid> upsert_procedure(qorva_memory::Procedure p,
                                                                  CallerToken) const override {
        return p.id;
    }
    qorva_memory::MemoryResult<std::vector<qorva_memory::Procedure>>
    list_procedures(MemoryTier, CallerToken) const override {
        return {};
    }
    qorva_memory::MemoryResult<void> update_user_model(std::string, json,
                                                       CallerToken) const override {
        return {};
    }
    qorva_memory::MemoryResult<std::vector<qorva_memory::SearchHit>>
    search(qorva_memory::SearchQuery query, CallerToken) const override {
        queries.push_back(query);
        return fail_or(hits);
    }
    qorva_memory::MemoryResult<qorva_memory::Episode> get_episode(const qorva_base::Uuid&,
                                                                  CallerToken) const override {
        return qorva_memory::Episode{};
    }
    qorva_memory::MemoryResult<std::vector<qorva_memory::UserModelEntry>>
    user_model(CallerToken) const override {
        return {};
    }
    qorva_memory::MemoryResult<qorva_memory::DreamReport> dream_now() const override {
        return qorva_memory::DreamReport{};
    }
    qorva_memory::MemoryResult<qorva_memory::CompactionReport> compact(std::uint64_t) const override {
        return qorva_memory::CompactionReport{};
    }
    qorva_memory::MemoryResult<void> record_procedure_outcome(std::string,
                                                              qorva_memory::ProcedureOutcome) const override {
        return {};
    }
    qorva_memory::MemoryResult<std::vector<qorva_memory::Procedure>>
    select_procedures(MemoryTier, std::size_t, std::uint64_t, CallerToken) const override {
        return {};
    }
    qorva_memory::MemoryResult<std::uint64_t> ingest_kg(std::string) const override { return 0; }
};

TEST(SessionSearchTool, LimitsAreClampedAndTheRequestIsAsSpecified) {
    struct Case {
        json limit;
        std::size_t asked;
    };
    const std::vector<Case> cases = {{0, 1}, {9, 5}, {2.0, 3}, {-1, 3}, {"2", 3}, {4, 4}};
    for (const auto& c : cases) {
        auto memory = std::make_shared<ScriptedMemory>();
        const qorva_tools::session_search::SessionSearchTool tool(memory);
        ASSERT_FALSE(tool.execute({{"query", "q"}, {"limit", c.limit}, {"tier", "global"}}).is_error);
        ASSERT_EQ(memory->queries.size(), 1u);
        qorva_memory::SearchQuery expected;
        expected.text = "q";
        expected.limit = c.asked;
        expected.tier = MemoryTier::Global;
        expected.kg_depth = 1;
        EXPECT_EQ(memory->queries[0], expected) << c.limit.dump();
    }
}

TEST(SessionSearchTool, DuplicatesAreDroppedNotReplacedAndOddScoresAreNull) {
    auto memory = std::make_shared<ScriptedMemory>();
    auto hit = [](std::string id, std::optional<std::string> session, double score) {
        qorva_memory::SearchHit h;
        h.id = std::move(id);
        h.summary = "preview " + h.id;
        h.session_id = std::move(session);
        h.score = score;
        return h;
    };
    memory->hits = {hit("1", "a", 0.5), hit("2", "a", 0.4), hit("3", std::nullopt,
                    std::numeric_limits<double>::quiet_NaN()),
                    hit("4", std::nullopt, 0.2), hit("5", "b", 0.1)};
    const qorva_tools::session_search::SessionSearchTool tool(memory);
    const auto answer = answer_of(tool.execute({{"query", "q"}, {"limit", 3}}));
    ASSERT_EQ(answer.at("count"), 3);
    const auto& results = answer.at("results");
    EXPECT_EQ(results[0].at("id"), "1");
    EXPECT_EQ(results[1].at("id"), "3");
    EXPECT_EQ(results[1].at("score"), nullptr);
    EXPECT_EQ(results[1].at("session_id"), nullptr);
    EXPECT_EQ(results[2].at("id"), "4");
}

TEST(AssertFactTool, ConfidenceDefaultsAndClampsAndRefusalsNameTheFirstMissingPart) {
    struct Case {
        json input;
        double stored;
    };
    const std::vector<Case> cases = {{1.7, 1.0}, {-3, 0.0}, {"high", 0.9}, {1, 1.0}, {0.25, 0.25},
                                     {nullptr, 0.9}};
    for (const auto& c : cases) {
        auto memory = std::make_shared<ScriptedMemory>();
        const qorva_tools::assert_fact::AssertFactTool tool(memory);
        ASSERT_FALSE(tool.execute({{"subject", "s"}, {"predicate", "p"}, {"object", "o"},
                                   {"confidence", c.input}})
                         .is_error);
        ASSERT_EQ(memory->facts.size(), 1u);
        EXPECT_EQ(memory->facts[0].confidence, c.stored) << c.input.dump();
        EXPECT_EQ(memory->facts[0].tier, MemoryTier::Project);
        EXPECT_EQ(memory->facts[0].source_episode, std::nullopt);
        EXPECT_EQ(memory->facts[0].id.version(), 7);
    }
    auto memory = std::make_shared<ScriptedMemory>();
    const qorva_tools::assert_fact::AssertFactTool tool(memory);
    EXPECT_EQ(tool.execute({{"object", "x"}}),
              ToolOutput::error("assert_fact: missing or empty required parameter `subject`."));
    EXPECT_EQ(tool.execute({{"subject", "a"}, {"predicate", " "}, {"object", "x"}}),
              ToolOutput::error("assert_fact: missing or empty required parameter `predicate`."));
    EXPECT_EQ(tool.execute({{"subject", "a"}, {"predicate", "b"}}),
              ToolOutput::error("assert_fact: missing or empty required parameter `object`."));
    EXPECT_EQ(tool.execute({{"subject", "a"}, {"predicate", "b"}, {"object", "x"}, {"tier", "all"}}),
              ToolOutput::error(
                  "assert_fact: unknown tier `all` (expected session|project|global)."));
    EXPECT_TRUE(memory->facts.empty());
}

TEST(MemoryTools, StoreFailuresAndQueryRefusals) {
    auto memory = std::make_shared<ScriptedMemory>();
    memory->failure = qorva_memory::MemoryError::access_denied("episodic", "project", "nope");
    const auto text = memory->failure->display();
    const qorva_tools::record_episode::RecordEpisodeTool record(memory);
    const qorva_tools::assert_fact::AssertFactTool fact(memory);
    const qorva_tools::session_search::SessionSearchTool search(memory);
    EXPECT_EQ(record.execute({{"summary", "s"}}),
              ToolOutput::error("record_episode: memory backend error: " + text));
    EXPECT_EQ(fact.execute({{"subject", "a"}, {"predicate", "b"}, {"object", "c"}}),
              ToolOutput::error("assert_fact: memory backend error: " + text));
    EXPECT_EQ(search.execute({{"query", "q"}}),
              ToolOutput::error("session_search: memory backend error: " + text));
    EXPECT_EQ(search.execute({{"query", 3}}),
              ToolOutput::error("session_search: missing required parameter `query`."));
    EXPECT_EQ(search.execute({{"query", "  "}}),
              ToolOutput::error("session_search requires a non-empty `query` (recent-sessions "
                                "browsing is not supported by MemoryApi)."));
    EXPECT_EQ(search.execute({{"query", "q"}, {"tier", "team"}}),
              ToolOutput::error(
                  "session_search: unknown tier `team` (expected session|project|global)."));
    // The parameter refusals never reached the store.
    EXPECT_EQ(memory->queries.size(), 1u);
}

TEST(SessionSearchTool, TheNullMemoryFindsNothing) {
    const qorva_tools::session_search::SessionSearchTool tool(
        std::make_shared<qorva_memory::NullMemory>());
    EXPECT_EQ(tool.execute({{"query", "x"}}),
              ToolOutput::success(R"({"count":0,"query":"x","results":[],"success":true})"));
}

} // namespace
