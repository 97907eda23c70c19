// @-mentions of a message and the steps of a plan text.

#include <qorva_cli/tui/text/mentions.hpp>

#include <gtest/gtest.h>

namespace qorva_cli::tui {
namespace {

TEST(AtMentions, Table) {
    EXPECT_EQ(at_mentions("hi @ @a @@b"), (std::vector<std::string>{"a", "b"}));
    // A lone @ gives no mention, but a doubled one followed by a blank gives an empty string.
    EXPECT_EQ(at_mentions("@@ x"), (std::vector<std::string>{""}));
    // The ideographic space U+3000 ends a mention, while a comma stays part of it.
    EXPECT_EQ(at_mentions("read @src/main.rs, please\u3000@x,"), (std::vector<std::string>{"src/main.rs,", "x,"}));
    EXPECT_EQ(at_mentions("mail me@host"), (std::vector<std::string>{}));
}

TEST(PlanStepsFromText, Table) {
    // Blank lines make no step, and the carriage return is trimmed with the spaces.
    EXPECT_EQ(plan_steps_from_text("  one \r\n\n   \ntwo\n"),
              (std::vector<PlanStep>{{"one", "step", {}}, {"two", "step", {}}}));
    EXPECT_TRUE(plan_steps_from_text("\n \n\t\n").empty());
    EXPECT_TRUE(plan_steps_from_text("").empty());
}

} // namespace
} // namespace qorva_cli::tui
