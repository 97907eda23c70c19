/*
 * Checks the prompt store against a real SQLite file in a temporary directory, made fresh for each
 * Store. Rows go in through record_variant and are read back for one skill, for many skills at
 * once, or as seed counts computed from the best scores. Raw SQL bypasses the store where a test
 * needs a row or a table state that the store's own calls would not produce. The failure cases pin
 * the exact error texts, so a change to the table's columns or its unique key shows up here.
 */
#include <qorva_evolve/store/prompt_store.hpp>

#include <qorva_memory/db/sqlite.hpp>
#include <qorva_testkit/temp.hpp>

#include <gtest/gtest.h>


namespace qorva_evolve {
namespace {

// The member order matters: the database is opened inside dir, and store is built on db.
// Destruction runs in reverse, so the store and this handle go before the directory object.
struct Store {
    qorva_testkit::TempDir dir{"qorva-evolve"};
    qorva_memory::db::SharedTierDb db = *qorva_memory::db::open_tier_db(dir.path() / "memory.db");
    PromptStore store{db};

    // The values follow the field order of EvolvedPrompt. The two empty optionals are parent_id
    // and metadata, and the 0 is the generation. As the generation is the same for each row made
    // here, rows of one skill need different ids.
    EvolvedPrompt row(std::string id, std::string skill, double score, std::string scorer = "bench",
                      std::int64_t created_at = 100) {
        return {std::move(id), std::move(skill), std::nullopt, "body", score, std::move(scorer), 0, created_at,
                std::nullopt};
    }
    // Holds the database lock for the whole statement. ASSERT_TRUE needs a void function, and its
    // failure leaves only this helper, not the calling test.
    void exec(std::string_view sql) {
        auto lock = db->lock();
        ASSERT_TRUE(qorva_memory::db::exec(lock.get(), sql));
    }
};

TEST(PromptStore, SeedsFromTheBestScoreOfEachSkill) {
    Store s;
    struct Case {
        std::string skill;
        double score;
        std::optional<std::uint64_t> seed; // none: left out
    };
    // The expected seeds fit a score clamped to 0..1, multiplied by 5 and rounded with halves
    // going up: 0.5 gives 2.5 and so 3, 0.1 gives 0.5 and so 1, and 1.7 is cut to 1 and gives 5.
    // 0.09 gives 0.45, which rounds to 0, and such a skill is left out instead of being listed
    // with a zero.
    const std::vector<Case> cases = {{"half", 0.5, 3}, {"drafted", 0.7, 4}, {"tenth", 0.1, 1},
                                     {"tiny", 0.09, std::nullopt}, {"over", 1.7, 5}, {"negative", -2.0, std::nullopt}};
    std::vector<std::string> names;
    std::vector<std::pair<std::string, std::uint64_t>> expected;
    int id = 0;
    for (const auto& c : cases) {
        ASSERT_TRUE(s.store.record_variant(s.row("id-" + std::to_string(++id), c.skill, c.score)));
        names.push_back(c.skill);
        // Expected pairs are added in the order the names are asked for, so the comparison below
        // fixes the order of the result as well.
        if (c.seed) expected.emplace_back(c.skill, *c.seed);
    }
    // A lower score of the same skill and another scorer's rows change nothing.
    ASSERT_TRUE(s.store.record_variant(s.row("low", "half", 0.0)));
    // Mixing scorers would lift "tiny" to 1.0 and give it 5 seeds. It has to stay left out.
    ASSERT_TRUE(s.store.record_variant(s.row("other", "tiny", 1.0, "auto_drafter")));
    // A skill without rows adds no entry and is not an error.
    names.push_back("unknown");
    auto seeds = load_best_evolved_prompts(s.store, names, "bench", 1);
    ASSERT_TRUE(seeds) << seeds.error().display();
    EXPECT_EQ(*seeds, expected);
    EXPECT_EQ(*load_best_evolved_prompts(s.store, {}, "bench", 1), (std::vector<std::pair<std::string, std::uint64_t>>{}));
}

TEST(PromptStore, RowsReadBackBestThenNewest) {
    Store s;
    // This row fills each optional field and a non-zero generation, so comparing it whole at the
    // end shows that all of its columns survive the round trip.
    auto older = s.row("a", "x", 0.5, "bench", 100);
    older.parent_id = "root";
    older.metadata = R"({"k":1})";
    older.generation = 7;
    ASSERT_TRUE(s.store.record_variant(older));
    ASSERT_TRUE(s.store.record_variant(s.row("b", "x", 0.5, "bench", 200)));
    ASSERT_TRUE(s.store.record_variant(s.row("c", "x", 0.9, "bench", 50)));
    // "c" leads on its score of 0.9 although it has the earliest time, 50. "b" and "a" tie at 0.5,
    // and the later time, 200 against 100, puts "b" first.
    auto rows = s.store.top_for_skill("x", "bench", 10);
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 3u);
    EXPECT_EQ((*rows)[0].id, "c");
    EXPECT_EQ((*rows)[1].id, "b");
    EXPECT_EQ((*rows)[2], older);
    // An integer score reads as that number.
    s.exec("INSERT INTO evolved_prompts VALUES ('d', 'y', NULL, 'b', 1, 'bench', 0, 0, NULL)");
    EXPECT_EQ(s.store.top_for_skill("y", "bench", 1)->at(0).score, 1.0);
}

TEST(PromptStore, OneStatementForManySkillsReadsWhatEachReadsAlone) {
    Store s;
    // "a2" and "a3" tie at 0.8 and differ only in time, so with a limit of 1 the choice between
    // them rests on the newest-first rule.
    ASSERT_TRUE(s.store.record_variant(s.row("a1", "a", 0.2, "bench", 100)));
    ASSERT_TRUE(s.store.record_variant(s.row("a2", "a", 0.8, "bench", 100)));
    ASSERT_TRUE(s.store.record_variant(s.row("a3", "a", 0.8, "bench", 300)));
    ASSERT_TRUE(s.store.record_variant(s.row("b1", "b", 0.4, "auto_drafter")));
    ASSERT_TRUE(s.store.record_variant(s.row("c1", "c", 0.6, "bench")));
    // Repeats, a skill without rows between others, one with only another scorer's rows.
    const std::vector<std::string> skills = {"a", "none", "b", "c", "a"};
    for (const std::int64_t limit : {1, 2, 10}) {
        // Results are matched by position and not by skill name, so the repeated "a" must fill
        // both slot 0 and slot 4, and "none" must keep an empty slot.
        auto tops = s.store.top_for_skills(skills, "bench", limit);
        ASSERT_TRUE(tops) << tops.error().display();
        ASSERT_EQ(tops->size(), skills.size());
        for (std::size_t i = 0; i < skills.size(); ++i)
            EXPECT_EQ((*tops)[i], *s.store.top_for_skill(skills[i], "bench", limit)) << skills[i] << " " << limit;
    }
    // The limit applies to each skill: "a" has three rows and gives two. The fixed count also
    // keeps the comparison above from passing merely because both reads return nothing.
    EXPECT_EQ(s.store.top_for_skills(skills, "bench", 2)->at(0).size(), 2u);
    EXPECT_EQ(s.store.top_for_skills({}, "bench", 1)->size(), 0u);
    // A database without any evolved prompt answers every skill with no rows.
    Store empty;
    // The outer list still has one entry for each skill asked, five here, so callers can index it
    // without checking for missing slots.
    auto none = empty.store.top_for_skills(skills, "bench", 1);
    ASSERT_TRUE(none) << none.error().display();
    EXPECT_EQ(*none, std::vector<std::vector<EvolvedPrompt>>(skills.size()));
}

TEST(PromptStore, FailuresAreTheDatabasesText) {
    Store s;
    ASSERT_TRUE(s.store.record_variant(s.row("same", "x", 0.5)));
    // The key is skill, generation and id together. Both rows share all three, generation 0
    // included, so the second insert is refused and the first row stays as it was.
    auto repeated = s.store.record_variant(s.row("same", "x", 0.5));
    ASSERT_FALSE(repeated);
    EXPECT_EQ(repeated.error().display(), "prompt store: UNIQUE constraint failed: evolved_prompts.skill_name, "
                                         "evolved_prompts.generation, evolved_prompts.id");
    EXPECT_EQ(s.store.top_for_skill("x", "bench", 10)->size(), 1u);
    // Puts text where a number belongs. Counting columns from zero, the score is index 4, which is
    // the index named in the error below.
    s.exec("INSERT INTO evolved_prompts VALUES ('bad', 'z', NULL, 'b', 'high', 'bench', 0, 0, NULL)");
    // One unreadable row fails the whole call, even though "x" has a valid row and is asked for
    // first.
    auto undecodable = load_best_evolved_prompts(s.store, {"x", "z"}, "bench", 1);
    ASSERT_FALSE(undecodable);
    EXPECT_EQ(undecodable.error().display(), "prompt store: invalid column type at index 4: expected REAL");
    // The many-skill read must give the same error as the seed read, with no partial list.
    EXPECT_EQ(s.store.top_for_skills({"x", "z", "x"}, "bench", 1).error(), undecodable.error());
    // With the table gone, reads and writes both report SQLite's own message behind the store's
    // prefix.
    s.exec("DROP TABLE evolved_prompts");
    EXPECT_EQ(s.store.top_for_skills({"x"}, "bench", 1).error().display(), "prompt store: no such table: evolved_prompts");
    auto missing = s.store.record_variant(s.row("n", "x", 0.5));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().display(), "prompt store: no such table: evolved_prompts");
}

} // namespace
} // namespace qorva_evolve
