/*
 * Checks the skill listing that goes into a prompt, one line per skill, and how it shrinks. Two
 * limits apply: each entry's text is capped at 250 columns, and the whole section has a budget
 * that grows with the context window, one column for every 25 tokens in these cases. Without a
 * window the budget is 8000 columns. Built-in skills keep their text under the budget, and the
 * others share what is left.
 */
#include <qorva_skills/prompt/prompt.hpp>

#include <gtest/gtest.h>

namespace qs = qorva_skills;

namespace {

qs::SkillSummary entry(std::string name, std::string description,
                       qs::SkillSource source = qs::SkillSource::Project) {
    qs::SkillSummary s;
    s.name = std::move(name);
    s.description = std::move(description);
    s.source = source;
    return s;
}

} // namespace

TEST(SkillsPromptSection, FullLinesWhenTheyFit) {
    auto with_when = entry("b", "does b");
    with_when.when_to_use = "when b";
    auto empty_when = entry("c", "");
    // An empty when_to_use counts as absent, so no dangling " - " follows the description.
    empty_when.when_to_use = "";
    EXPECT_EQ(qs::skills_prompt_section({entry("a", "does a"), with_when, empty_when}, std::nullopt),
              "- a: does a\n- b: does b - when b\n- c: ");
    EXPECT_EQ(qs::skills_prompt_section({}, std::nullopt), "");
}

TEST(SkillsPromptSection, LongEntryTextsAreCut) {
    // 249 letters and the ellipsis make exactly 250 columns.
    EXPECT_EQ(qs::skill_listing_text(entry("a", std::string(300, 'x'))),
              std::string(249, 'x') + "\u2026");
    std::string cjk;
    for (int i = 0; i < 200; ++i) cjk += "\u4e2d";
    std::string expected;
    // Each of these characters is two columns wide: 124 of them take 248, and the ellipsis makes
    // 249. One more would give 251, over the cap.
    for (int i = 0; i < 124; ++i) expected += "\u4e2d";
    EXPECT_EQ(qs::skill_listing_text(entry("a", cjk)), expected + "\u2026");
}

TEST(SkillsPromptSection, BudgetFollowsTheContextWindow) {
    // 100,000 tokens: 4000 columns, less than twenty 254-column lines need.
    std::vector<qs::SkillSummary> entries;
    // Each line is 14 columns of frame and name plus 240 of text. The text stays below the
    // 250-column cap, so an ellipsis can only come from the budget: twenty lines and 19 newlines
    // need 5099 columns, which fits 8000 but not 4000.
    for (int i = 10; i < 30; ++i)
        entries.push_back(entry("skill" + std::to_string(i) + "xxx", std::string(240, 'd')));
    const std::string full = qs::skills_prompt_section(entries, std::nullopt);
    EXPECT_EQ(full.find("\u2026"), std::string::npos); // 8000 columns: everything fits
    const std::string cut = qs::skills_prompt_section(entries, 100000);
    EXPECT_NE(cut.find("\u2026"), std::string::npos);
    EXPECT_EQ(qs::skills_prompt_section(entries, 200000), full);
}

TEST(SkillsPromptSection, AllowanceSharesTheBudgetAmongNonBuiltInSkills) {
    // budget 1000 (window 25,000): allowance (1000 - 9 - 10 * 14) / 10 = 85
    std::vector<qs::SkillSummary> entries;
    for (int i = 0; i < 10; ++i) entries.push_back(entry("name-" + std::to_string(i) + "abcd", std::string(120, 'y')));
    const std::string section = qs::skills_prompt_section(entries, 25000);
    // 83 letters and the ellipsis use 84 of the 85 columns. With the 14 in front, ten such lines
    // and nine newlines come to 989, within the 1000.
    const std::string expected_line = "- name-0abcd: " + std::string(83, 'y') + "\u2026";
    EXPECT_EQ(section.substr(0, section.find('\n')), expected_line);
}

TEST(SkillsPromptSection, BuiltInLinesStayWholeAndTinyAllowancesLeaveNames) {
    std::vector<qs::SkillSummary> entries{entry("hello", std::string(200, 'h'), qs::SkillSource::Bundled)};
    for (int i = 0; i < 5; ++i) entries.push_back(entry("s" + std::to_string(i), std::string(200, 'z')));
    // window 5000 → 200 columns; the built-in line alone takes it all.
    const std::string section = qs::skills_prompt_section(entries, 5000);
    // The built-in line is 209 columns wide, more than the whole budget, yet it is not cut. The
    // others lose their text and the colon too, but never their names.
    EXPECT_EQ(section, "- hello: " + std::string(200, 'h') + "\n- s0\n- s1\n- s2\n- s3\n- s4");
    std::vector<qs::SkillSummary> only_builtin{entry("a", std::string(240, 'a'), qs::SkillSource::Bundled),
                                               entry("b", std::string(240, 'b'), qs::SkillSource::Bundled)};
    // A budget of 40 columns changes nothing when there are only built-in skills.
    EXPECT_EQ(qs::skills_prompt_section(only_builtin, 1000),
              qs::skills_prompt_section(only_builtin, std::nullopt));
}
