/*
 * Checks how repeated successful turns become a drafted skill that awaits review. A task text is
 * reduced to a signature, the tracker gathers successful turns under that signature, and a
 * completed streak goes to the drafter. The drafter renders markdown, writes it with a manifest
 * under the skills home and again under the drafts directory, and stores it as a prompt variant in
 * the session database. The remaining tests cover a directory that cannot be made, the cleaning of
 * task texts and the choice of the drafts directory.
 */
#include <qorva_agent/auto_skill/drafter.hpp>

#include <qorva_base/fs.hpp>
#include <qorva_evolve/store/prompt_store.hpp>
#include <qorva_skills/bundled/bundled.hpp>
#include <qorva_skills/loader/catalog.hpp>
#include <qorva_testkit/clock.hpp>
#include <qorva_testkit/temp.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>

namespace qorva_agent::auto_skill {
namespace {

// Words are lowercased, filler such as "please" and "the" is dropped, repeats count once, the
// three longest remain and are joined in sorted order. In the first case staging, cluster and
// restart have seven letters and beat deploy and pods, which gives cluster-restart-staging.
TEST(TaskSignature, TheThreeLongestDistinctiveWordsSorted) {
    struct Case {
        std::string text;
        std::string signature;
    };
    // Texts with nothing distinctive give an empty signature, and fewer than three words give a
    // shorter one. Length is counted in bytes, so "é" stays where "x" is dropped. The sort is by
    // bytes too, which puts "ⅻ" before the full-width digits.
    const std::vector<Case> cases = {
        {"Please deploy the staging cluster and restart the staging pods", "cluster-restart-staging"},
        {"Fix the failing tests in parser.rs", "failing-parser-tests"},
        {"fix failing tests in parser.rs please", "failing-parser-tests"},
        {"Do it", ""},
        {"a b c I", ""},
        {"zeta alpha beta", "alpha-beta-zeta"},
        {"please FIX the Build", "build-fix"},
        {"é x ÉTÉ", "é-été"},          // one accented letter is two bytes
        {"déployer ２０２６ Ⅻ", "déployer-ⅻ-２０２６"}, // numbers of every kind are word characters
    };
    for (const auto& c : cases) EXPECT_EQ(task_signature(c.text), c.signature) << c.text;
}

// Successes are counted per signature and the third one returns the streak. A failure under the
// same signature discards what was gathered, so the two successes before it do not count towards
// the result.
TEST(StreakTracker, ThreeSuccessesWithoutAFailureBetween) {
    StreakTracker tracker;
    auto turn = [](std::string task, bool failed = false) { return ObservedTurn{std::move(task), "1 turn(s)", failed}; };
    EXPECT_FALSE(tracker.observe(turn("fix the build")));
    EXPECT_FALSE(tracker.observe(turn("fix the build")));
    // The words are swapped, but sorting gives the same signature, build-fix, so this failure hits
    // the bucket that already holds two successes.
    EXPECT_FALSE(tracker.observe(turn("build fix", /*failed=*/true)));
    EXPECT_FALSE(tracker.observe(turn("fix the build")));
    EXPECT_FALSE(tracker.observe(turn("write the docs"))); // another signature: neither extends nor breaks
    EXPECT_FALSE(tracker.observe(turn("fix the build")));
    // Capital letter and exclamation mark do not change the signature. This is the third success
    // since the failure, after the two that surround the docs turn.
    auto streak = tracker.observe(turn("Fix the build!"));
    ASSERT_TRUE(streak);
    EXPECT_EQ(streak->signature, "build-fix");
    EXPECT_EQ(streak->turns.size(), 3U);
    // The turns keep the task text as it was given, not its normalized form.
    EXPECT_EQ(streak->turns.back().task, "Fix the build!");
    // Returning a streak empties its bucket; otherwise this fourth success would report again at
    // once.
    EXPECT_FALSE(tracker.observe(turn("fix the build"))); // a new bucket
}

TEST(SkillDrafter, WritesTheDraftItsManifestACopyAndAPromptVariant) {
    qorva_testkit::TempDir dir("qorva-drafter");
    // Both the skills home and the drafts directory lie under the temporary directory, so the test
    // leaves the user's real skills alone.
    const qorva_base::MapEnvironment env{{"QUORVEL_HOME", (dir.path() / "home").string()}};
    qorva_testkit::FakeClock clock;
    auto session = *qorva_memory::db::open_tier_db(dir.path() / "session.db");
    // The set is given just the session database, the same one that the prompt store reads further
    // down.
    auto slot = std::make_shared<const qorva_memory::db::TierDbSet>(nullptr, nullptr, session);
    SkillDrafter drafter(dir.path() / "auto", slot, env, clock);
    // At 100 bytes this task is over the limit of 80, so the draft shows its first 80 characters
    // followed by "...".
    const std::string long_task(100, 'x');
    // A cut at exactly 80 bytes would keep half of the two-byte "é". The cut steps back to the
    // character boundary, leaving the 79 y's before the "...".
    const std::string cut_task = std::string(79, 'y') + "\xC3\xA9 tail"; // the 80th byte inside "é"
    TurnStreak streak{"build-fix",
                      {{"fix the build", "2 turn(s)", false}, {long_task, "1 turn(s)", false}, {cut_task, "3 turn(s)", false}}};
    auto drafted = drafter.draft_skill_from_streak(streak);
    ASSERT_TRUE(drafted) << drafted.error();
    EXPECT_EQ(drafted->name, "auto-build-fix");
    EXPECT_EQ(drafted->skill_md, dir.path() / "home/skills/auto-build-fix/SKILL.md");
    // The expected draft is spelled out in full because three later checks compare against it: the
    // skill file, its copy and the stored prompt body.
    const std::string md =
        "# Auto-drafted skill: auto-build-fix\n\n"
        "> NOTE: This skill was auto-drafted from a streak of successful turns with similar task signatures. Review "
        "and edit before treating it as canonical.\n\n"
        "Signature: `build-fix`\n\nEvidence: 3 successful turns\n\n## When to use\n\n"
        "Apply when the task shape resembles:\n\n"
        "1. `fix the build` -> 2 turn(s)\n2. `" + std::string(80, 'x') + "...` -> 1 turn(s)\n3. `" +
        std::string(79, 'y') + "...` -> 3 turn(s)\n"
        "\n## Approach\n\nDerive from the successful trajectories above. Refine after human review.\n";
    EXPECT_EQ(*qorva_base::read_file_capped(drafted->skill_md, 1 << 16), md);
    EXPECT_EQ(*qorva_base::read_file_capped(dir.path() / "auto/auto-build-fix/SKILL.md", 1 << 16), md);
    // The manifest is compared as parsed JSON, so key order and spacing do not matter. The
    // evidence count is the number of turns in the streak, and the time comes from the fake clock,
    // which makes it predictable.
    const auto manifest = nlohmann::json::parse(*qorva_base::read_file_capped(drafted->manifest, 1 << 16));
    EXPECT_EQ(manifest, (nlohmann::json{{"auto_drafted", true},
                                        {"drafted_at", "2026-01-01T00:00:00+00:00"},
                                        {"evidence_count", 3},
                                        {"name", "auto-build-fix"},
                                        {"needs_review", true},
                                        {"score", 0.7},
                                        {"scorer", "auto_drafter"},
                                        {"signature", "build-fix"}}));
    // Not a skill of this process or of the catalog until reviewed; a seed of 4 for the next start.
    for (const auto& skill : qorva_skills::bundled_skills()) EXPECT_NE(skill.name, "auto-build-fix");
    // The catalog is loaded anew on each call, so the second call sees the manifests as edited in
    // between.
    auto names = [&] {
        std::vector<std::string> out;
        for (const auto& summary : qorva_skills::load_catalog(dir.path() / "work", {}, nullptr, env))
            out.push_back(summary.name);
        return out;
    };
    const auto before_review = names();
    // While the manifest says needs_review, the catalog leaves the skill out even though its files
    // are in place.
    EXPECT_EQ(std::count(before_review.begin(), before_review.end(), "auto-build-fix"), 0);
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "auto/auto-build-fix/manifest.json"));
    auto reviewed = manifest;
    reviewed["needs_review"] = false;
    // The flag is cleared in both manifests, the one in the skills home and the one beside the
    // copy. The skill must then be listed exactly once, not once per directory.
    ASSERT_TRUE(qorva_base::write_file_atomic(drafted->manifest, reviewed.dump()));
    ASSERT_TRUE(qorva_base::write_file_atomic(dir.path() / "auto/auto-build-fix/manifest.json", reviewed.dump()));
    const auto after_review = names();
    EXPECT_EQ(std::count(after_review.begin(), after_review.end(), "auto-build-fix"), 1);
    auto rows = qorva_evolve::PromptStore(session).top_for_skill("auto-build-fix", "auto_drafter", 5);
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 1U);
    EXPECT_EQ((*rows)[0].prompt_body, md);
    // Unlike the manifest, the metadata is compared as a raw string, so its key order and compact
    // form are part of the expectation.
    EXPECT_EQ((*rows)[0].metadata, R"({"auto_drafted":true,"evidence_count":3,"signature":"build-fix"})");
    EXPECT_EQ((*qorva_evolve::load_best_evolved_prompts(qorva_evolve::PromptStore(session), {"auto-build-fix"},
                                                        "auto_drafter", 1)),
              (std::vector<std::pair<std::string, std::uint64_t>>{{"auto-build-fix", 4}}));
    qorva_skills::init_bundled_skills();
}

// A plain file sits where the skill's directory should go, so creating the directory fails. The
// draft must then return an error, and no copy may appear in the drafts directory either.
TEST(SkillDrafter, ASkillDirectoryThatCannotBeMadeFailsTheDraft) {
    qorva_testkit::TempDir dir("qorva-drafter");
    dir.write("home/skills/auto-x-y", "a file in the way");
    const qorva_base::MapEnvironment env{{"QUORVEL_HOME", (dir.path() / "home").string()}};
    SkillDrafter drafter(dir.path() / "auto", nullptr, env);
    auto drafted = drafter.draft_skill_from_streak({"x-y", {{"x y", "1 turn(s)", false}}});
    EXPECT_FALSE(drafted);
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "auto/auto-x-y"));
}

// Backticks, "$" and "!" each become one space, which is why the expected text has runs of two and
// three spaces. A backtick left in would end the code span that the draft puts around the task.
TEST(SkillDrafter, RequestTextsCarryNoMarkersIntoTheDraft) {
    const std::string md = render_streak_draft("auto-x", {"x", {{"run `rm -rf` $HOME !cmd", "1 turn(s)", false}}});
    EXPECT_NE(md.find("1. `run  rm -rf   HOME  cmd` -> 1 turn(s)\n"), std::string::npos) << md;
}

// QUORVEL_HOME wins over HOME when both are set and is used directly. With HOME alone, ".quorvel"
// is inserted before skills/auto.
TEST(SkillDrafter, TheDirectoryOfDrafts) {
    EXPECT_EQ(drafter_dir(qorva_base::MapEnvironment{{"QUORVEL_HOME", "/srv/q"}, {"HOME", "/home/u"}}),
              std::filesystem::path("/srv/q/skills/auto"));
    EXPECT_EQ(drafter_dir(qorva_base::MapEnvironment{{"HOME", "/home/u"}}), std::filesystem::path("/home/u/.quorvel/skills/auto"));
}

} // namespace
} // namespace qorva_agent::auto_skill
