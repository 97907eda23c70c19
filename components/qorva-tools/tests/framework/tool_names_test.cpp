/*
 * Covers how tool names are reserved, checked and made unique: the set of built-in names, the
 * pattern a vendor accepts, and outside_tool_name, which turns a foreign source and name into a
 * valid, unused one. In the last test each result goes back into the set that the next call
 * consults, so the order of its calls matters.
 */
#include <qorva_tools/framework/tool_names.hpp>

#include <qorva_tools/framework/catalog.hpp>

#include <gtest/gtest.h>

#include <string>

namespace qorva_tools {
namespace {

TEST(BuiltinToolNames, EveryBuiltInIsReservedRegisteredOrNot) {
    const auto& names = builtin_tool_names();
    // Checked in one direction only: each catalog entry must be reserved, while the set may hold
    // further names.
    for (const auto& entry : builtin_catalog()) EXPECT_TRUE(names.contains(entry.name)) << entry.name;
    for (const char* name : {"Skill", "ToolSearch", "EnterPlanMode", "ExitPlanMode", "transcribe_audio", "Browser", "Cua",
                             "Read", "Bash"}) {
        EXPECT_TRUE(names.contains(name)) << name;
    }
    // The set itself compares exactly; ignoring case is the work of reserved_match_ignoring_case.
    EXPECT_FALSE(names.contains("read"));
    for (const auto& name : names) EXPECT_TRUE(is_vendor_tool_name(name)) << name;
}

TEST(VendorToolNames, ThePatternAndTheCaseInsensitiveReservation) {
    struct Case {
        std::string name;
        bool vendor;
        bool namespaced;
    };
    // The two flags answer different questions. "read" fits the vendor pattern yet needs a
    // namespace because it equals "Read" apart from case, and each name that fails the pattern
    // needs one as well. The length limit lies between 64, accepted, and 65, refused.
    const std::vector<Case> cases = {
        {"notes", true, false},          {"my-tool_2", true, false},      {"read", true, true},
        {"READ", true, true},            {"Read ", false, true},          {"R\u0435ad", false, true},
        {"", false, true},               {std::string(64, 'a'), true, false}, {std::string(65, 'a'), false, true},
        {"a.b", false, true},            {"toolsearch", true, true},
        // The first character is a letter or an underscore: Gemini refuses any other.
        {"3d_render", false, true},      {"-x", false, true},             {"_x", true, false},
    };
    const ToolNameSet reserved{"Read", "ToolSearch"};
    for (const auto& c : cases) {
        EXPECT_EQ(is_vendor_tool_name(c.name), c.vendor) << c.name;
        EXPECT_EQ(needs_namespace(reserved, c.name), c.namespaced) << c.name;
    }
    ASSERT_NE(reserved_match_ignoring_case(reserved, "tOOLsEARCH"), nullptr);
    EXPECT_EQ(*reserved_match_ignoring_case(reserved, "tOOLsEARCH"), "ToolSearch");
}

TEST(VendorToolNames, NamespacedNamesAreSafeUniqueAndCapped) {
    ToolNameSet taken;
    // Captures the set by reference, so each call sees the names given out before it.
    const auto is_taken = [&](std::string_view n) { return taken.contains(n); };
    const auto give = [&](std::string_view source, std::string_view name) {
        std::string out = outside_tool_name("mcp", source, name, is_taken);
        taken.insert(out);
        return out;
    };
    EXPECT_EQ(give("look", "read"), "mcp__look__read");
    EXPECT_EQ(give("look", "Read "), "mcp__look__Read_");
    EXPECT_EQ(give("look", "R\u0435ad"), "mcp__look__R_ad");
    // The Cyrillic letter above and the space here both become one underscore, so both names turn
    // into mcp__look__R_ad; the later one gets the suffix _2.
    EXPECT_EQ(give("look", "R ad"), "mcp__look__R_ad_2");
    EXPECT_EQ(give("my server", "x"), "mcp__my_server__x");
    EXPECT_EQ(give("render", "3d_render"), "mcp__render__3d_render");
    const std::string long_name = give("look", std::string(80, 'z'));
    // The prefix mcp__look__ takes 11 characters, which leaves 53 of the 64 for the name.
    EXPECT_EQ(long_name, "mcp__look__" + std::string(53, 'z'));
    // Cut to the limit this would equal the previous name, so it needs a suffix, and the suffix
    // has to fit inside the 64 characters as well.
    const std::string second = give("look", std::string(90, 'z'));
    EXPECT_EQ(second.size(), max_vendor_tool_name);
    EXPECT_TRUE(second.ends_with("_2"));
    for (const auto& name : taken) EXPECT_TRUE(is_vendor_tool_name(name)) << name;
}

} // namespace
} // namespace qorva_tools
