/*
 * Tests the core partition, which holds the user model. The first test gives infer_core_user_model
 * lists of tool calls and checks the key and value pairs it derives. The others write through the
 * router of a TestStore, then compare the entries read back with the lines added to the global
 * changelog; an Inspector changes the table directly where a test needs a state the router would
 * not produce.
 */
#include <qorva_memory/partition/core.hpp>

#include "store_support.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace qorva_memory {
namespace {

using nlohmann::json;
using testing::Inspector;
using testing::TestStore;
using Pairs = std::vector<std::pair<std::string, json>>;

TEST(UserModelInference, Table) {
    // Both elements are pairs that start with a string, so nlohmann::json builds an object here,
    // not an array of arrays.
    const json window = {{"start", "00:00"}, {"end", "23:59"}};
    struct Case {
        const char* name;
        std::vector<TurnTools> turns;
        Pairs expected;
    };
    // In the Read, Bash, Grep case, tool_order lists tools by first use from the first turn on,
    // while recent_top5 matches a walk from the last turn back: Read, Grep, then Bash. Both lists
    // drop repeats and stop at five, so F and G are lost. No turns gives no pairs at all, but
    // turns without calls still give all four keys.
    const Case cases[] = {
        {"no turns", {}, {}},
        {"Read, Bash, Grep",
         {{"Read", "Read"}, {"Bash"}, {"Read", "Grep"}},
         {{"preferences.tool_order", {"Read", "Bash", "Grep"}},
          {"tool_habits.recent_top5", {"Read", "Grep", "Bash"}},
          {"language.primary", "en"},
          {"working_hours.local_tz_window", window}}},
        {"seven tools in one turn",
         {{"A", "B", "C", "D", "E", "F", "G"}},
         {{"preferences.tool_order", {"A", "B", "C", "D", "E"}},
          {"tool_habits.recent_top5", {"A", "B", "C", "D", "E"}},
          {"language.primary", "en"},
          {"working_hours.local_tz_window", window}}},
        {"turns without calls",
         {{}, {}},
         {{"preferences.tool_order", json::array()},
          {"tool_habits.recent_top5", json::array()},
          {"language.primary", "en"},
          {"working_hours.local_tz_window", window}}},
    };
    for (const auto& c : cases) EXPECT_EQ(infer_core_user_model(c.turns), c.expected) << c.name;
}

TEST(CorePartition, OnlyTheSystemWritesAndEveryWriteIsADelta) {
    TestStore store;
    const Memory& memory = *store.router;
    EXPECT_EQ(memory.user_model(CallerToken::system()), std::vector<UserModelEntry>{});
    ASSERT_TRUE(memory.update_user_model("style", "terse", CallerToken::system()));
    ASSERT_TRUE(memory.update_user_model("style", json::array({1, 2}), CallerToken::system()));
    // Refused by caller kind. The attempt leaves no trace: the changelog below has two lines, for
    // the two system writes.
    auto refused = memory.update_user_model("style", "x", CallerToken::main_agent());
    EXPECT_EQ(refused.error().kind(), MemoryError::Kind::AccessDenied);
    // Written past the router, so it adds no changelog line. Reading text that does not parse as
    // JSON yields a null value and not an error.
    Inspector(store.global_db()).exec("INSERT INTO user_model VALUES ('bad', 'not json', 4)");
    auto entries = memory.user_model(CallerToken::system());
    ASSERT_TRUE(entries);
    // Entries come back sorted by key: "bad" was inserted last and is listed first.
    EXPECT_EQ(*entries, (std::vector<UserModelEntry>{{"bad", nullptr, 4},
                                                     {"style", json::array({1, 2}), 1767225600}}));
    const auto lines = testing::file_lines(store.changelog("global"));
    ASSERT_EQ(lines.size(), 2u);
    // On the first write of a key there is nothing to replace, and old is null.
    EXPECT_EQ(json::parse(lines[0]).at("payload"), (json{{"key", "style"}, {"new", "terse"}, {"old", nullptr}}));
    EXPECT_EQ(json::parse(lines[1]).at("payload"),
              (json{{"key", "style"}, {"new", json::array({1, 2})}, {"old", "terse"}}));
}

TEST(CorePartition, AValueItAlreadyHoldsWritesNothingAndAddsNoChangelogLine) {
    TestStore store;
    const Memory& memory = *store.router;
    const json window = {{"start", "00:00"}, {"end", "23:59"}};
    ASSERT_TRUE(memory.update_user_model("language.primary", "en", CallerToken::system()));
    ASSERT_TRUE(memory.update_user_model("working_hours.local_tz_window", window, CallerToken::system()));
    ASSERT_TRUE(memory.update_user_model("tools", json::array(), CallerToken::system()));
    // Gives every row a time the test can recognise; a repeated write that touched its row would
    // replace the 7.
    Inspector(store.global_db()).exec("UPDATE user_model SET ts = 7");
    const auto before = testing::file_lines(store.changelog("global"));
    ASSERT_EQ(before.size(), 3u);

    // The same values again (an object whose keys come in another order is the same value):
    // the stored times stay and the changelog gains nothing.
    ASSERT_TRUE(memory.update_user_model("language.primary", "en", CallerToken::system()));
    ASSERT_TRUE(memory.update_user_model("working_hours.local_tz_window",
                                         json{{"end", "23:59"}, {"start", "00:00"}}, CallerToken::system()));
    ASSERT_TRUE(memory.update_user_model("tools", json::array(), CallerToken::system()));
    auto entries = memory.user_model(CallerToken::system());
    ASSERT_TRUE(entries);
    EXPECT_EQ(*entries, (std::vector<UserModelEntry>{
                            {"language.primary", "en", 7}, {"tools", json::array(), 7},
                            {"working_hours.local_tz_window", window, 7}}));
    EXPECT_EQ(testing::file_lines(store.changelog("global")), before);

    // A new null value is a change (from nothing); a changed value is one too, with its delta.
    ASSERT_TRUE(memory.update_user_model("unset", nullptr, CallerToken::system()));
    ASSERT_TRUE(memory.update_user_model("tools", json::array({"Read"}), CallerToken::system()));
    const auto after = testing::file_lines(store.changelog("global"));
    ASSERT_EQ(after.size(), 5u);
    // old is null for a key that was missing, so this line looks the same as a change from null to
    // null; only the existence of the line shows that a row was added.
    EXPECT_EQ(json::parse(after[3]).at("payload"), (json{{"key", "unset"}, {"new", nullptr}, {"old", nullptr}}));
    // The delta carries the whole old and new arrays, not just the added element.
    EXPECT_EQ(json::parse(after[4]).at("payload"),
              (json{{"key", "tools"}, {"new", json::array({"Read"})}, {"old", json::array()}}));
    entries = memory.user_model(CallerToken::system());
    ASSERT_TRUE(entries);
    // The three earlier keys plus "unset": a null value is stored as an entry and does not remove
    // or hide the key.
    EXPECT_EQ(entries->size(), 4u);
}

} // namespace
} // namespace qorva_memory
