/*
 * Follows a skill draft from recorded turns to its identifier, its rendered text and its event.
 * Turns are grouped by signature, meaning the sequence of tool names plus the input keys of each
 * call, and a group that repeats often enough becomes a draft. In the option pair the first number
 * is the repeats needed and the second the fewest tool calls a turn must have. Rendered text is
 * also parsed back, tying the drafting code to the skill file reader.
 */
#include <qorva_skills/draft/draft.hpp>
#include <qorva_skills/frontmatter/skill_file.hpp>

#include <gtest/gtest.h>

namespace qs = qorva_skills;

namespace {

// Gives each call the same input, so turns built from equal tool lists have equal signatures by
// default.
qs::RecordedTurn turn(const std::vector<std::string>& tools, nlohmann::json input = {{"path", "x"}}) {
    qs::RecordedTurn t;
    for (const auto& name : tools) t.tool_calls.push_back({name, input});
    return t;
}

const std::vector<std::string> five{"Read", "Grep", "Read", "Edit", "Bash"};

} // namespace

TEST(SkillDrafting, ThreeRepeatedTurnsGiveOneDraft) {
    auto drafts = qs::draft_skill({3, 5}, {turn(five), turn(five), turn(five)});
    ASSERT_EQ(drafts.size(), 1U);
    const auto& d = drafts[0];
    EXPECT_EQ(d.repeat_count, 3U);
    EXPECT_EQ(d.name, "auto-read-grep-read-edit-bash");
    EXPECT_EQ(d.description,
              "Auto-drafted from 3 repeated turns: Read \u2192 Grep \u2192 Read \u2192 Edit \u2192 Bash");
    // The shape holds key names per call, not values: "x" appears nowhere in it.
    EXPECT_EQ(d.input_shape, std::vector<std::vector<std::string>>(5, {"path"}));
}

TEST(SkillDrafting, SignaturesSeparateAndShortTurnsDoNotCount) {
    auto odd = turn(five);
    // One extra key in the third call splits the turns into groups of two and one, both short of
    // three repeats.
    odd.tool_calls[2].input = {{"path", "x"}, {"limit", 1}};
    EXPECT_TRUE(qs::draft_skill({3, 5}, {turn(five), turn(five), odd}).empty());
    const std::vector<std::string> four{"Read", "Grep", "Read", "Edit"};
    EXPECT_TRUE(qs::draft_skill({3, 5}, {turn(four), turn(four), turn(four), turn(four)}).empty());
}

TEST(SkillDrafting, NonObjectInputsHaveEmptyShapesAndDraftsSortByBytes) {
    const std::vector<std::string> zip{"Zip", "a", "b", "c", "d"};
    const std::vector<std::string> edit{"edit", "a", "b", "c", "d"};
    // The edit turn goes in first but comes out second: "Z" (0x5A) sorts before "e" (0x65) in byte
    // order. An empty object and an array both count as having no keys.
    auto drafts = qs::draft_skill(
        {1, 5}, {turn(edit, nlohmann::json::object()), turn(zip, nlohmann::json::array({1}))});
    ASSERT_EQ(drafts.size(), 2U);
    EXPECT_EQ(drafts[0].tool_sequence, zip);
    EXPECT_EQ(drafts[1].tool_sequence, edit);
    EXPECT_EQ(drafts[0].input_shape, std::vector<std::vector<std::string>>(5));
}

TEST(SkillDrafting, IdentifierDependsOnTheSignatureOnly) {
    auto three = qs::draft_skill({3, 5}, std::vector<qs::RecordedTurn>(3, turn(five)));
    // Repeat counts of 3 and 30 must give the same identifier, so a draft keeps its identity as
    // more repeats are recorded.
    auto thirty = qs::draft_skill({3, 5}, std::vector<qs::RecordedTurn>(30, turn(five)));
    EXPECT_EQ(qs::skill_draft_id(three[0]), qs::skill_draft_id(thirty[0]));
    EXPECT_EQ(qs::skill_draft_id(three[0]).version(), 5);
    // The same bytes through the namespace by hand.
    const std::string bytes = "Read\x1fGrep\x1fRead\x1f" "Edit\x1f" "Bash\x1epath\x1fpath\x1fpath\x1fpath\x1fpath\x1f";
    EXPECT_EQ(qs::skill_draft_id(three[0]), qorva_base::Uuid::new_v5(qs::skill_draft_namespace(), bytes));
    // Identifiers are derived from this namespace, so changing it changes the identifier of each
    // draft.
    EXPECT_EQ(qs::skill_draft_namespace().to_string(), "f10af10a-f10a-f10a-7c0d-e517c0f1e10d");
}

TEST(SkillDrafting, RenderedDraftReadsBackWithEveryField) {
    auto draft = qs::draft_skill({3, 5}, std::vector<qs::RecordedTurn>(3, turn(five)))[0];
    const std::string text = qs::render_skill_draft(draft);
    // The description is quoted because it contains a colon followed by a space, which plain YAML
    // would take for a mapping.
    EXPECT_EQ(text,
              "---\nname: auto-read-grep-read-edit-bash\n"
              "description: \"Auto-drafted from 3 repeated turns: Read \u2192 Grep \u2192 Read \u2192 "
              "Edit \u2192 Bash\"\nstatus: staged\nallowed-tools: Read, Grep, Read, Edit, Bash\n---\n\n"
              "# auto-read-grep-read-edit-bash\n\n"
              "Auto-drafted from 3 repeated turns: Read \u2192 Grep \u2192 Read \u2192 Edit \u2192 Bash\n\n"
              "Observed tool sequence: Read \u2192 Grep \u2192 Read \u2192 Edit \u2192 Bash.\n"
              "Observed input shape: [[\"path\"], [\"path\"], [\"path\"], [\"path\"], [\"path\"]].\n"
              "Observed repeats: 3.\n");
    testing::internal::CaptureStderr();
    auto parsed = qs::parse_skill_frontmatter(text, "draft");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    auto record = qs::build_skill_from_frontmatter(parsed.front_matter, parsed.body, draft.name,
                                                   qs::SkillSource::User, qs::LoadedFrom::Skills,
                                                   std::nullopt);
    EXPECT_EQ(record.display_name, draft.name);
    EXPECT_EQ(record.description, draft.description);
    EXPECT_TRUE(record.description_from_front_matter);
    // "Read" comes back twice: the tool list keeps order and repeats.
    EXPECT_EQ(record.allowed_tools, five);
}

TEST(SkillDrafting, Event) {
    auto draft = qs::draft_skill({3, 5}, std::vector<qs::RecordedTurn>(3, turn(five)))[0];
    // Comparing the dumped text checks key order as well as values; nlohmann::json sorts its keys,
    // which puts description first.
    EXPECT_EQ(qs::skill_drafted_event(draft).dump(),
              nlohmann::json({{"description", draft.description},
                              {"kind", "skill_drafted"},
                              {"name", draft.name},
                              {"repeat_count", 3},
                              {"tool_sequence", five}})
                  .dump());
    EXPECT_TRUE(qs::skill_drafted_event(draft).dump().starts_with("{\"description\""));
}
