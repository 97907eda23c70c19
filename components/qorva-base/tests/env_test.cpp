/*
 * Checks two lookups over a fixed set of variables: one treats an empty value as unset, the other
 * a blank one as well, and both treat bytes that are not UTF-8 as unset.
 */
#include <qorva_base/env.hpp>

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

TEST(EnvLookups, EmptyAndBlankVariants) {
    // U+3000 is a space outside ASCII, so a test for ASCII blanks alone would wrongly count BLANK
    // as set.
    const qorva_base::MapEnvironment env{{"BLANK", " \t\u3000"}, {"PADDED", "  word  "}, {"BAD", "key\xff"},
                                         {"EMPTY", ""},          {"PLAIN", "v"}};
    struct Case {
        const char* name;
        std::optional<std::string> non_empty;
        std::optional<std::string> non_blank;
    };
    const Case cases[] = {
        {"BLANK", " \t\u3000", std::nullopt}, // White_Space only: set for one, unset for the other
        {"PADDED", "  word  ", "  word  "},   // returned untrimmed by both
        {"BAD", std::nullopt, std::nullopt},  // not UTF-8
        {"EMPTY", std::nullopt, std::nullopt},
        {"PLAIN", "v", "v"},
        {"MISSING", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(qorva_base::env_non_empty(env, c.name), c.non_empty) << c.name;
        EXPECT_EQ(qorva_base::env_non_blank(env, c.name), c.non_blank) << c.name;
    }
}

} // namespace
