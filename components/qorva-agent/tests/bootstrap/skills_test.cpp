/*
 * Checks what happens when plugin skills meet the user's own skills while the catalog is built.
 * One test writes a real SKILL.md under a temporary home, runs setup_skills with two plugin
 * skills, and reads both the resulting entries and the captured log. The other calls
 * plugin_skill_refusal directly on a hand-made list of names and folders.
 */
#include "bootstrap/skills.hpp"

#include <qorva_base/log.hpp>
#include <qorva_skills/dirs/dirs.hpp>
#include <qorva_testkit/temp.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

namespace qorva_agent::bootstrap {
namespace {

qorva_plugin_api::PluginSkill plugin_skill(std::string name) {
    qorva_plugin_api::PluginSkill skill;
    skill.name = std::move(name);
    skill.description = "from a plugin";
    skill.body = "PLUGIN BODY";
    return skill;
}

// A plugin's skill never takes the place of the user's skill of the same name: it is refused
// with one line, and the user's skill stays the one the catalog lists.
TEST(PluginSkills, ASkillOfTheUsersNameIsRefused) {
    qorva_testkit::TempHome home;
    const auto user_dir = qorva_skills::user_skills_dir();
    ASSERT_TRUE(user_dir);
    std::filesystem::create_directories(*user_dir / "review");
    std::ofstream(*user_dir / "review" / "SKILL.md") << "---\nname: review\ndescription: the user's review\n---\nUSER BODY\n";
    const auto work = home.dir().make_dir("work");

    // Must exist before setup_skills runs, because the refusal is checked through its log record.
    qorva_base::LogCapture logs;
    SkillInputs inputs;
    inputs.working_dir = work;
    // One name clashes with the user's folder and one is free, so the test also shows that a
    // refusal does not drop the remaining plugin skills.
    inputs.plugin_skills = {plugin_skill("review"), plugin_skill("plugin_only")};
    const SkillSetup setup = setup_skills(inputs);

    const auto& entries = *setup.entries;
    const auto count = [&](const std::string& name) {
        return std::count_if(entries.begin(), entries.end(), [&](const auto& e) { return e.name == name; });
    };
    // Asserted, not just expected, so that the find_if below cannot yield end() and be
    // dereferenced.
    ASSERT_EQ(count("review"), 1);
    const auto review = std::find_if(entries.begin(), entries.end(), [](const auto& e) { return e.name == "review"; });
    EXPECT_FALSE(review->builtin);
    EXPECT_EQ(review->description, "the user's review");
    ASSERT_EQ(count("plugin_only"), 1);

    std::vector<std::string> refusals;
    for (const auto& record : logs.records()) {
        if (record.message.starts_with("plugin skill name collides")) refusals.push_back(record.message);
    }
    ASSERT_EQ(refusals.size(), 1u);
    EXPECT_EQ(refusals[0], "plugin skill name collides with a user or project skill in " + user_dir->string() +
                               " \u2014 skipping plugin skill");
}

TEST(PluginSkills, RefusalLooksForTheExactName) {
    const std::vector<std::pair<std::string, std::string>> entries{{"review", "/u"}, {"deploy", "/p"}};
    EXPECT_TRUE(plugin_skill_refusal("review", entries));
    EXPECT_TRUE(plugin_skill_refusal("deploy", entries));
    // The comparison is case-sensitive: "Review" does not clash with the listed "review".
    EXPECT_FALSE(plugin_skill_refusal("Review", entries));
    EXPECT_FALSE(plugin_skill_refusal("other", entries));
}

} // namespace
} // namespace qorva_agent::bootstrap
