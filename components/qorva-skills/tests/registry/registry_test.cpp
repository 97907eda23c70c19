/*
 * Checks how a skill record turns into a summary and how SkillRegistry looks both up. find_summary
 * searches the list given at construction, while get reads full records from a cache that the test
 * fills through with_cache. Both ignore leading slashes and return a null pointer when they have
 * nothing to give. The remaining tests cover the cache's eviction order, names made from skill
 * URIs, and the overrides a record asks for.
 */
#include <qorva_skills/registry/registry.hpp>

#include <gtest/gtest.h>
#include <thread>

namespace qs = qorva_skills;

namespace {

qs::SkillRecord record(std::string name, qs::SkillSource source = qs::SkillSource::Project) {
    qs::SkillRecord r;
    r.name = std::move(name);
    r.body = "body";
    // Has to agree with the length of the body set above.
    r.body_len = 4;
    r.source = source;
    return r;
}

} // namespace

TEST(SkillRegistry, SummaryFromRecord) {
    auto notes = record("notes");
    // A record without a folder gets a made-up path, so the field is never empty.
    EXPECT_EQ(qs::skill_summary_from_record(notes).file_path, "<virtual:notes>");
    notes.skill_dir = "/d";
    auto summary = qs::skill_summary_from_record(notes);
    EXPECT_EQ(summary.file_path, "/d/SKILL.md");
    // A skill with a folder carries no body in its summary; the bundled and MCP ones below do.
    EXPECT_FALSE(summary.inline_body);
    EXPECT_EQ(qs::skill_summary_from_record(record("b", qs::SkillSource::Bundled)).inline_body, "body");
    auto mcp = record("docs:x", qs::SkillSource::Mcp);
    mcp.loaded_from = qs::LoadedFrom::Mcp;
    EXPECT_EQ(qs::skill_summary_from_record(mcp).inline_body, "body");
    notes.artifacts = {{"a", "b"}};
    EXPECT_TRUE(qs::skill_summary_from_record(notes).has_artifacts);
}

TEST(SkillRegistry, FindSummaryIgnoresLeadingSlashesAndTakesTheFirst) {
    auto first = qs::skill_summary_from_record(record("lint"));
    auto second = first;
    second.description = "second";
    qs::SkillRegistry registry({first, second});
    ASSERT_NE(registry.find_summary("//lint"), nullptr);
    // Both entries are called "lint"; the empty description shows that the first one was returned.
    EXPECT_EQ(registry.find_summary("lint")->description, "");
    EXPECT_EQ(registry.find_summary("Lint"), nullptr);
}

TEST(SkillRegistry, GetReadsTheCacheUnlessItIsBusy) {
    qs::SkillRegistry registry({});
    registry.with_cache([](qs::SkillRecordCache& cache) {
        cache.put("lint", std::make_shared<const qs::SkillRecord>(record("lint")));
    });
    ASSERT_NE(registry.get("/lint"), nullptr);
    EXPECT_EQ(registry.get("lint")->name, "lint");
    // Stays locked until the end of the test, so the thread below meets a busy cache.
    auto held = registry.lock_cache();
    std::shared_ptr<const qs::SkillRecord> while_busy = registry.get("lint");
    // The lock is still held during join(), so a get that waited for it would hang here. Null
    // therefore means "busy", although "lint" is in the cache.
    std::thread other([&] { while_busy = registry.get("lint"); });
    other.join();
    EXPECT_EQ(while_busy, nullptr);
}

TEST(SkillRegistry, CacheEvictsTheLeastRecentlyUsed) {
    qs::SkillRecordCache cache(qs::SkillRegistry::cache_capacity);
    // 32 entries fill the cache exactly, so the next put has to evict one.
    for (int i = 0; i < 32; ++i)
        cache.put("s" + std::to_string(i), std::make_shared<const qs::SkillRecord>(record("x")));
    ASSERT_NE(cache.get("s0"), nullptr); // s0 is now the most recent; s1 the least
    cache.put("s32", std::make_shared<const qs::SkillRecord>(record("x")));
    EXPECT_NE(cache.get("s0"), nullptr);
    EXPECT_EQ(cache.get("s1"), nullptr);
    EXPECT_EQ(cache.size(), 32U);
    // The lookup of s0 above refreshed it again and s1 is already gone, which leaves s2 as the
    // oldest entry.
    cache.put("s33", std::make_shared<const qs::SkillRecord>(record("x")));
    EXPECT_EQ(cache.get("s2"), nullptr);
}

TEST(SkillRegistry, ParseSkillUri) {
    EXPECT_EQ(qs::parse_skill_uri("docs", "skill://team/review"), "docs:team:review");
    EXPECT_EQ(qs::parse_skill_uri("docs", "file:///x"), "docs:file::::x");
    EXPECT_EQ(qs::parse_skill_uri("docs", "skill://"), "docs:");
}

TEST(SkillRegistry, ContextOverride) {
    auto plain = record("p");
    EXPECT_FALSE(qs::skill_context_override(plain));
    // One set field is enough to produce an override; the fields that were not set stay empty in
    // it.
    plain.effort = qorva_types::EffortLevel::High;
    auto with_effort = qs::skill_context_override(plain);
    ASSERT_TRUE(with_effort);
    EXPECT_EQ(*with_effort,
              (qs::SkillContextOverride{{}, std::nullopt, std::nullopt, qorva_types::EffortLevel::High}));
}
