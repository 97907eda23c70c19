/*
 * Checks how a plan is stored as one JSON file per session id, then read back and aged. A save
 * takes its base directory from the argument or the environment and writes the plan, stamped with
 * the clock's time, under plans, so the id abc123 becomes plans/abc123.json. A load finds that
 * file again from the same id and base. Its result has three outcomes that the tests keep apart:
 * an error, success without a plan, and success with one. Temporary directories, and fake clocks
 * where the time matters, let paths and timestamps be compared exactly.
 */
#include <gtest/gtest.h>
#include <qorva_agent/engine/plans.hpp>
#include <qorva_base/env.hpp>
#include <qorva_testkit/clock.hpp>
#include <qorva_testkit/temp.hpp>

namespace {

namespace qe = qorva_agent::engine;
namespace fs = std::filesystem;

// A whole number of seconds, since that is the unit of `ts_unix`; the same number is expected in
// the written file.
const qorva_base::SystemTime saved_at{std::chrono::seconds(1766000000)};

TEST(PersistedPlans, SaveWritesOrderedPrettyJsonAndLoadReadsItBack) {
    qorva_testkit::TempDir dir;
    qorva_testkit::FakeClock clock(saved_at);
    qorva_base::MapEnvironment env;
    auto path = qe::save_persisted_plan("abc123", "1. read \"x\"\n2. fix", dir.path(), clock, env);
    ASSERT_TRUE(path.has_value()) << path.error().display();
    EXPECT_EQ(*path, dir.path() / "plans" / "abc123.json");
    // A plan is drawn from the conversation: private to the user like the sessions.
    EXPECT_EQ(fs::status(*path).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(fs::status(dir.path() / "plans").permissions() & fs::perms::all,
              fs::perms::owner_all);
    // The whole text is compared, so the member order, the two-space indent, the escaping of
    // quotes and newlines and the lack of a final newline are all part of the format.
    EXPECT_EQ(dir.read("plans/abc123.json"), "{\n"
                                             "  \"session_id\": \"abc123\",\n"
                                             "  \"ts_unix\": 1766000000,\n"
                                             "  \"plan_text\": \"1. read \\\"x\\\"\\n2. fix\",\n"
                                             "  \"source_product\": \"quorvel-core\"\n"
                                             "}");
    auto loaded = qe::load_persisted_plan("abc123", dir.path(), env);
    ASSERT_TRUE(loaded.has_value()) << loaded.error().display();
    EXPECT_EQ(*loaded,
              (qe::PersistedPlan{"abc123", 1766000000, "1. read \"x\"\n2. fix", "quorvel-core"}));
}

TEST(PersistedPlans, ASecondSaveReplacesTheFirst) {
    qorva_testkit::TempDir dir;
    qorva_testkit::FakeClock clock(saved_at);
    qorva_base::MapEnvironment env;
    ASSERT_TRUE(qe::save_persisted_plan("abc123", "first", dir.path(), clock, env));
    // Moving the clock makes the two saves differ in time as well as text: 1766000000 + 7 gives
    // the 1766000007 expected below.
    clock.advance(std::chrono::seconds(7));
    ASSERT_TRUE(qe::save_persisted_plan("abc123", "second", dir.path(), clock, env));
    auto loaded = qe::load_persisted_plan("abc123", dir.path(), env);
    // The outer value says that reading worked, the inner one that a plan was found; both must
    // hold before the double dereference.
    ASSERT_TRUE(loaded.has_value() && loaded->has_value());
    EXPECT_EQ((*loaded)->plan_text, "second");
    EXPECT_EQ((*loaded)->ts_unix, 1766000007U);
    // Counting the directory entries shows that replacing a plan leaves no temporary or backup
    // file beside it.
    std::size_t files = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir.path() / "plans"))
        ++files;
    EXPECT_EQ(files, 1U);
}

TEST(PersistedPlans, ReadingCases) {
    struct Case {
        std::string name;
        std::string content; ///< empty: no file
        std::optional<qe::PersistedPlan> plan;
        std::string error;
    };
    // Both readable forms below must give this plan: the array is matched by position, in the
    // order of the struct's members, the object by name.
    const qe::PersistedPlan plan{"abc123", 5, "p", "quorvel-core"};
    const std::vector<Case> cases = {
        {"missing file", "", std::nullopt, ""},
        {"array form", R"(["abc123", 5, "p", "quorvel-core"])", plan, ""},
        {"object form in any order",
         R"({"plan_text":"p","source_product":"quorvel-core","ts_unix":5,"session_id":"abc123"})",
         plan, ""},
        {"missing plan_text",
         "{\n  \"session_id\": \"abc123\",\n  \"ts_unix\": 5,\n  \"source_product\": \"q\"\n}",
         std::nullopt, "missing field `plan_text` at line 5 column 1"},
        {"duplicate member",
         R"({"session_id":"a","session_id":"b","ts_unix":5,"plan_text":"p","source_product":"q"})",
         std::nullopt, "duplicate field `session_id` at line 1 column 31"},
        {"not JSON", "{oops", std::nullopt, "key must be a string at line 1 column 2"},
    };
    for (const auto& c : cases) {
        qorva_testkit::TempDir dir;
        if (!c.content.empty()) dir.write("plans/abc123.json", c.content);
        auto loaded = qe::load_persisted_plan("abc123", dir.path(), qorva_base::MapEnvironment{});
        // No expected error means that the load succeeds, with or without a plan: a missing file
        // compares equal to `nullopt` here.
        if (c.error.empty()) {
            ASSERT_TRUE(loaded.has_value()) << c.name << ": " << loaded.error().display();
            EXPECT_EQ(*loaded, c.plan) << c.name;
        } else {
            ASSERT_FALSE(loaded.has_value()) << c.name;
            EXPECT_EQ(loaded.error().kind(), qe::PlanError::Kind::InvalidData) << c.name;
            EXPECT_EQ(loaded.error().display(), c.error) << c.name;
        }
    }
}

TEST(PersistedPlans, ASessionIdThatIsNoPlainFileNameIsRefused) {
    qorva_testkit::TempDir dir;
    qorva_testkit::FakeClock clock(saved_at);
    // An id becomes part of a path, so empty ids, the two dot names and ids with a slash are
    // refused by the save and the load alike.
    for (std::string_view id : {"", ".", "..", "../escape", "a/b"}) {
        auto saved = qe::save_persisted_plan(id, "p", dir.path() / "base", clock,
                                             qorva_base::MapEnvironment{});
        ASSERT_FALSE(saved.has_value()) << id;
        EXPECT_EQ(saved.error().kind(), qe::PlanError::Kind::InvalidId);
        EXPECT_EQ(saved.error().display(),
                  "invalid session id for a plan file: '" + std::string(id) + "'");
        EXPECT_FALSE(qe::load_persisted_plan(id, dir.path() / "base", qorva_base::MapEnvironment{})
                         .has_value());
    }
    // The base directory was never made, so the id is checked before anything is created on disk.
    EXPECT_FALSE(fs::exists(dir.path() / "base"));
    EXPECT_FALSE(fs::exists(dir.path() / "escape.json"));
}

TEST(PersistedPlans, TheDirectoryThatCannotBeCreatedIsAnIoError) {
    qorva_testkit::TempDir dir;
    // A regular file stands where the base directory is expected, so creating plans below it fails
    // with the system's "not a directory" error, number 20 on Linux.
    dir.write("base", "a file, not a directory");
    auto saved = qe::save_persisted_plan("abc123", "p", dir.path() / "base");
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(saved.error().kind(), qe::PlanError::Kind::Io);
    EXPECT_EQ(saved.error().display(), "Not a directory (os error 20)");
    // The reader creates the directory too, and fails the same way.
    auto loaded = qe::load_persisted_plan("abc123", dir.path() / "base");
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(loaded.error(), saved.error());
}

TEST(PersistedPlans, ALinkToNowhereIsNoPlanAndAnUnreadableFileAnIoError) {
    qorva_testkit::TempDir dir;
    fs::create_directories(dir.path() / "plans");
    // The directory entry exists but its target does not, so following the link finds no file, and
    // that counts as having no plan.
    fs::create_symlink(dir.path() / "gone.json", dir.path() / "plans" / "abc123.json");
    auto dangling = qe::load_persisted_plan("abc123", dir.path(), qorva_base::MapEnvironment{});
    ASSERT_TRUE(dangling.has_value()) << dangling.error().display();
    EXPECT_EQ(*dangling, std::nullopt);

    // A directory under the plan's file name is present but cannot be read as a file, so the load
    // must report an error instead of an absent plan.
    fs::create_directories(dir.path() / "plans" / "def456.json");
    auto unreadable = qe::load_persisted_plan("def456", dir.path(), qorva_base::MapEnvironment{});
    ASSERT_FALSE(unreadable.has_value());
    EXPECT_EQ(unreadable.error().kind(), qe::PlanError::Kind::Io);
    EXPECT_EQ(unreadable.error().display(), "Is a directory (os error 21)");
}

TEST(PersistedPlans, TheDataHomeIsTheDefaultBaseAndFallsBackToXdg) {
    qorva_testkit::TempDir dir;
    qorva_testkit::FakeClock clock(saved_at);
    struct Case {
        qorva_base::MapEnvironment env;
        fs::path expected;
    };
    // Each row sets the preferred variable together with the next one, until only HOME is left.
    // QUORVEL_HOME is used as it stands, while the other two get a quorvel-core directory of their
    // own.
    const std::vector<Case> cases = {
        {{{"QUORVEL_HOME", (dir.path() / "q").string()},
          {"XDG_DATA_HOME", (dir.path() / "xdg").string()}},
         dir.path() / "q" / "plans" / "abc123.json"},
        {{{"XDG_DATA_HOME", (dir.path() / "xdg").string()}, {"HOME", (dir.path() / "h").string()}},
         dir.path() / "xdg" / "quorvel-core" / "plans" / "abc123.json"},
        {{{"HOME", (dir.path() / "h").string()}},
         dir.path() / "h" / ".local" / "share" / "quorvel-core" / "plans" / "abc123.json"},
    };
    for (const auto& c : cases) {
        // Without an explicit base the location comes from the environment passed in, not from
        // that of the test process.
        auto saved = qe::save_persisted_plan("abc123", "p", std::nullopt, clock, c.env);
        ASSERT_TRUE(saved.has_value()) << saved.error().display();
        EXPECT_EQ(*saved, c.expected);
        EXPECT_TRUE(fs::exists(c.expected));
    }
}

TEST(PersistedPlans, AgeIsZeroForAPlanFromTheFuture) {
    qorva_testkit::FakeClock clock(saved_at);
    EXPECT_EQ(qe::plan_age_seconds({"a", 1766000000 - 90, "p", "q"}, clock), 90U);
    // A plan stamped 90 seconds ahead of the clock gives 0, not a negative age or a huge wrapped
    // number.
    EXPECT_EQ(qe::plan_age_seconds({"a", 1766000000 + 90, "p", "q"}, clock), 0U);
    // A clock at -5 seconds lies before the epoch; against a plan stamped 0 the age is again held
    // at 0.
    qorva_testkit::FakeClock before_1970(qorva_base::SystemTime(std::chrono::seconds(-5)));
    EXPECT_EQ(qe::plan_age_seconds({"a", 0, "p", "q"}, before_1970), 0U);
}

TEST(FilePlanStore, SavesUnderTheSessionIdAndReportsFailuresAsText) {
    qorva_testkit::TempDir dir;
    qorva_testkit::FakeClock clock(saved_at);
    qorva_base::MapEnvironment env;
    qe::FilePlanStore store(dir.path(), clock, env);
    ASSERT_TRUE(store.save_plan("abc123", "the plan").has_value());
    auto loaded = qe::load_persisted_plan("abc123", dir.path(), env);
    ASSERT_TRUE(loaded.has_value() && loaded->has_value());
    EXPECT_EQ((*loaded)->plan_text, "the plan");
    // The store passes on the same refusal as the free function, but as plain text without an
    // error kind.
    const auto refused = store.save_plan("../x", "p");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "invalid session id for a plan file: '../x'");
}

} // namespace
