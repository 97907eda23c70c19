// The reference guard's path patterns.

#include <qorva_cli/tui/glob.hpp>

#include <gtest/gtest.h>

namespace qorva_cli::tui {
namespace {

// Runs a table of patterns, paths and expected verdicts through `glob_match`, then tries one input
// that would punish naive backtracking. The table fixes how `*`, `**` and `?` treat slashes, and
// that letter case counts.
TEST(Glob, Cases) {
    struct Case {
        std::u32string pattern;
        std::u32string path;
        bool want;
    };
    const Case cases[] = {
        {U"", U"", true},           {U"", U"a", false},
        {U"*.env", U".env", true},  {U"*.env", U"a.env", true},          {U"*.env", U"dir/a.env", false},
        {U"**/*.env", U"dir/a.env", true}, {U"**/*.env", U"a.env", true},
        {U"src/*/mod.rs", U"src/ui/mod.rs", true}, {U"src/*/mod.rs", U"src/ui/x/mod.rs", false},
        {U"src/**/mod.rs", U"src/ui/x/mod.rs", true}, {U"src/**/mod.rs", U"src/mod.rs", true},
        {U"?x", U"ax", true},       {U"?x", U"/x", false},               {U"?x", U"x", false},
        {U"**/b", U"xb", true},     {U"**/b", U"a/b", true},             {U"a/**", U"a/", true},
        {U"a/**", U"a/b/c", true},  {U"*.ENV", U"a.env", false},         {U"é*", U"éa", true},
    };
    for (const auto& c : cases) EXPECT_EQ(glob_match(c.pattern, c.path), c.want);
    // Many stars against a long path that does not match still ends quickly.
    EXPECT_FALSE(glob_match(std::u32string(30, U'*') + U"x", std::u32string(2000, U'a')));
}

} // namespace
} // namespace qorva_cli::tui
