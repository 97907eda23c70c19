/*
 * Tests the skill directory watcher from the classification of single inotify events up to the
 * generation counter that receivers wait on. The live tests follow one order: create the watcher
 * with its receiver, start it on directories, write files, then wait up to ten seconds for a
 * change. Reading the receiver with borrow_and_update marks that generation as seen, so the next
 * wait needs a newer one.
 */
#include <qorva_skills/watcher/watcher.hpp>

#include <qorva_testkit/temp.hpp>

#include <fstream>
#include <gtest/gtest.h>
#include <sys/inotify.h>

namespace qs = qorva_skills;
namespace fs = std::filesystem;

namespace {

// The temporary stream closes at the end of the statement, so the text has been flushed when this
// returns.
void save(const fs::path& path, std::string_view text) { std::ofstream(path) << text; }

} // namespace

TEST(SkillWatcher, EventClassification) {
    struct Case {
        std::uint32_t mask;
        std::string name;
        bool signals;
    };
    // Directory creation is no signal in itself, and neither are attribute changes, reads or the
    // close after a write. A leading dot in the entry's own name silences a modification.
    const std::vector<Case> cases{
        {IN_MODIFY, "SKILL.md", true},       {IN_CREATE, "new.md", true},
        {IN_DELETE, "x", true},              {IN_MOVED_TO, "x", true},
        {IN_MODIFY, ".hidden", false},       {IN_CREATE | IN_ISDIR, "sub", false},
        {IN_ATTRIB, "SKILL.md", false},      {IN_ACCESS, "SKILL.md", false},
        {IN_CLOSE_WRITE, "SKILL.md", false}, {IN_DELETE_SELF, "skills", true},
    };
    for (const auto& c : cases) EXPECT_EQ(qs::skill_event_signals(c.mask, c.name), c.signals) << c.name;
}

TEST(SkillWatcher, BurstOfSavesGivesOneGeneration) {
    qorva_testkit::TempDir dir;
    auto created = qs::SkillWatcher::create();
    ASSERT_TRUE(created);
    auto& [watcher, generations] = *created;
    // Written before the watch exists, so it must not add to the count checked below.
    save(dir.path() / "before.md", "events before start give nothing");
    testing::internal::CaptureStderr();
    // The list mixes a missing path, the same directory twice and a regular file. The duplicate
    // collapses to one watch, and the regular file is reported with the same message as the
    // missing path.
    ASSERT_TRUE(watcher->start({dir.path() / "missing", dir.path(), dir.path(), dir.path() / "before.md"}));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[skills/watcher] Skipped non-existent directory: " + (dir.path() / "missing").string() +
                  "\n[skills/watcher] Skipped non-existent directory: " +
                  (dir.path() / "before.md").string() + "\n");
    EXPECT_EQ(watcher->watched_directories(), (std::vector<fs::path>{dir.path()}));

    // Ten quick saves must be merged: the counter reads 1 afterwards, not 10.
    for (int i = 0; i < 10; ++i) save(dir.path() / "SKILL.md", std::to_string(i));
    ASSERT_TRUE(generations.changed_for(std::chrono::seconds(10), qorva_runtime::CancelToken::never()));
    EXPECT_EQ(*generations.borrow_and_update(), 1U);

    // A save after the first generation was consumed must count again, which shows that merging
    // does not swallow later changes.
    save(dir.path() / "SKILL.md", "again");
    ASSERT_TRUE(generations.changed_for(std::chrono::seconds(10), qorva_runtime::CancelToken::never()));
    EXPECT_EQ(*generations.borrow_and_update(), 2U);
}

TEST(SkillWatcher, NewSubdirectoriesAndHiddenFoldersAreWatched) {
    qorva_testkit::TempDir dir;
    auto created = qs::SkillWatcher::create();
    ASSERT_TRUE(created);
    auto& [watcher, generations] = *created;
    ASSERT_TRUE(watcher->start({dir.path()}));
    // Creating directories gives no signal, so the generation awaited below has to come from the
    // file. HEAD has no leading dot; the hidden name belongs to its parent folder, which does not
    // silence it.
    fs::create_directories(dir.path() / "new" / ".git");
    save(dir.path() / "new" / ".git" / "HEAD", "file in a hidden folder signals");
    ASSERT_TRUE(generations.changed_for(std::chrono::seconds(10), qorva_runtime::CancelToken::never()));
    // A lower bound, because the number of generations this setup produces is not fixed.
    EXPECT_GE(*generations.borrow_and_update(), 1U);
    const auto seen = watcher->generation();
    save(dir.path() / "new" / "SKILL.md", "file in the new folder");
    ASSERT_TRUE(generations.changed_for(std::chrono::seconds(10), qorva_runtime::CancelToken::never()));
    EXPECT_GT(*generations.borrow_and_update(), seen);
}

TEST(SkillWatcher, CounterRisesWithoutReceivers) {
    qorva_testkit::TempDir dir;
    auto created = qs::SkillWatcher::create();
    ASSERT_TRUE(created);
    auto watcher = std::move(created->first);
    // The copy must be taken before the block below moves the original receiver out and destroys
    // it.
    auto probe = created->second; // a copy watches on; the original goes away
    { auto dropped = std::move(created->second); }
    ASSERT_TRUE(watcher->start({dir.path()}));
    save(dir.path() / "a.md", "x");
    ASSERT_TRUE(probe.changed_for(std::chrono::seconds(10), qorva_runtime::CancelToken::never()));
    // One save gives generation 1, read from the watcher itself rather than through a receiver.
    EXPECT_EQ(watcher->generation(), 1U);
}
