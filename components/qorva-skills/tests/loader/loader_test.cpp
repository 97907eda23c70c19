/*
 * Builds small skill trees in temporary directories and checks which records the loaders return,
 * under which names and in what order. Most tests reduce the result to its names and compare the
 * whole list, so an extra, missing or reordered skill fails as well as a wrong one. The later
 * tests cover the steps after loading: dropping records that come from the same file, keeping one
 * record per exact name, and deriving a name from a path.
 */
#include <qorva_skills/loader/loader.hpp>

#include <qorva_base/log.hpp>
#include <qorva_testkit/temp.hpp>

#include <gtest/gtest.h>

namespace qs = qorva_skills;
namespace fs = std::filesystem;

namespace {

std::vector<std::string> names(const std::vector<qs::LoadedSkill>& skills) {
    std::vector<std::string> out;
    for (const auto& s : skills) out.push_back(s.record.name);
    return out;
}

} // namespace

TEST(SkillLoader, SkillDirectoryLayout) {
    qorva_testkit::TempDir dir;
    // The name in the front matter ends up in display_name only; the record's own name comes from
    // the path, here "tools:lint".
    dir.write("tools/lint/SKILL.md", "---\nname: Other\n---\nLint it.\n");
    dir.write("a/SKILL.md", "A skill.\n");
    // Folder a already holds a SKILL.md, so the walk stops there and a/b yields nothing.
    dir.write("a/b/SKILL.md", "inner, never searched\n");
    dir.write("SKILL.md", "directly in the root\n");
    dir.write("lower/skill.md", "not a skill file\n");
    // Folder lower has no file spelled exactly SKILL.md, so it counts as a plain group and the
    // walk goes on to "lower:deep".
    dir.write("lower/deep/SKILL.md", "found below\n");
    dir.write("flat.md", "no flat files in skill directories\n");
    dir.write("bad/SKILL.md", "\xff\xfe not UTF-8");
    // One byte over the limit. This file and the non-UTF-8 one are left out without costing the
    // other skills their place.
    dir.write("big/SKILL.md", std::string(qs::max_skill_file_bytes + 1, 'x'));
    dir.make_dir("linkdir");
    // A SKILL.md that links to a file already in the tree must not add a second record, so no
    // "linkdir" is expected below.
    fs::create_symlink(dir.path() / "a/SKILL.md", dir.path() / "linkdir/SKILL.md");
    dir.make_dir("group");
    fs::create_directory_symlink(dir.path() / "group", dir.path() / "group/loop"); // to itself

    auto skills = qs::load_skill_dir(dir.path(), qs::SkillSource::Project, qs::LoadedFrom::Skills);
    EXPECT_EQ(names(skills), (std::vector<std::string>{"a", "lower:deep", "tools:lint"}));
    const auto& lint = skills[2].record;
    EXPECT_EQ(lint.display_name, "Other");
    EXPECT_EQ(lint.description, "Lint it.");
    EXPECT_EQ(lint.skill_dir, (dir.path() / "tools/lint").string());
    EXPECT_EQ(lint.source, qs::SkillSource::Project);
    // source_path is resolved through links while skill_dir stays as it was walked, so only this
    // side needs canonical().
    EXPECT_EQ(skills[2].source_path, fs::canonical(dir.path() / "tools/lint/SKILL.md"));
}

// A project's skill folder that links to a folder above it (or to /) would list every skill
// on the disk and walk it all at each start; such links are refused by name, a link to one
// skill folder elsewhere is followed, and a folder reached twice is walked once.
TEST(SkillLoader, LinksUpwardsAreRefusedAndNamed) {
    qorva_testkit::TempDir dir;
    dir.write("other-project/.quorvel-core/skills/private/SKILL.md", "another project's skill\n");
    dir.write("shared/review/SKILL.md", "a skill kept elsewhere\n");
    dir.write("project/.quorvel-core/skills/own/SKILL.md", "the project's skill\n");
    const auto skills = dir.path() / "project/.quorvel-core/skills";
    // A relative target is resolved from the folder holding the link: skills, .quorvel-core and
    // project are climbed in turn, which ends at the temporary root. Following it would list the
    // skill of other-project.
    fs::create_directory_symlink("../../..", skills / "up");
    fs::create_directory_symlink("/", skills / "root");
    fs::create_directory_symlink(".", skills / "self");
    fs::create_directory_symlink(dir.path() / "shared/review", skills / "review");
    // Two links to one skill folder both load, each under its link's name; merging records of the
    // same file is left to dedupe_skills_by_source.
    fs::create_directory_symlink(dir.path() / "shared/review", skills / "again");

    // The capture has to exist before the load, since the refusals are logged during it.
    qorva_base::LogCapture capture;
    auto loaded = qs::load_skill_dir(skills, qs::SkillSource::Project, qs::LoadedFrom::Skills);
    EXPECT_EQ(names(loaded), (std::vector<std::string>{"again", "own", "review"}));
    std::vector<std::string> refused;
    for (const auto& record : capture.records_for("qorva_skills::loader")) {
        if (!record.message.starts_with("skill directory link refused")) continue;
        for (const auto& [key, value] : record.fields)
            if (key == "link") refused.push_back(std::get<std::string>(value.storage()));
    }
    // Comparing the full list also proves that the two links to shared/review were not refused.
    EXPECT_EQ(refused, (std::vector<std::string>{(skills / "root").string(), (skills / "self").string(),
                                                 (skills / "up").string()}));
}

// A link to a big tree elsewhere costs a bounded walk: in depth and in entries looked at.
TEST(SkillLoader, TheWalkIsBounded) {
    qorva_testkit::TempDir dir;
    fs::path deep = "skills";
    // Puts the file twelve folders below the start. It must be missed while its neighbour one
    // level down is found; the exact depth limit is not fixed here.
    for (int i = 0; i < 12; ++i) deep /= "d";
    dir.write(deep / "SKILL.md", "too deep\n");
    dir.write("skills/near/SKILL.md", "near\n");
    EXPECT_EQ(names(qs::load_skill_dir(dir.path() / "skills", qs::SkillSource::Project, qs::LoadedFrom::Skills)),
              (std::vector<std::string>{"near"}));

    // The w folders sort before zz, so a walk in name order spends its allowance on 5010 empty
    // folders before it meets the only skill.
    for (int i = 0; i < 5010; ++i) dir.make_dir("wide/w" + std::to_string(i));
    dir.write("wide/zz/SKILL.md", "past the bound\n");
    dir.make_dir("linked");
    fs::create_directory_symlink(dir.path() / "wide", dir.path() / "linked/big");
    qorva_base::LogCapture capture;
    EXPECT_EQ(names(qs::load_skill_dir(dir.path() / "linked", qs::SkillSource::Project, qs::LoadedFrom::Skills)),
              (std::vector<std::string>{}));
    // An empty result could also mean that the link was never followed, so the log message is
    // needed to show that the bound ended the walk.
    bool logged = false;
    for (const auto& record : capture.records_for("qorva_skills::loader"))
        logged = logged || record.message == "skill directory walk stopped at its bound";
    EXPECT_TRUE(logged);
}

TEST(SkillLoader, CommandDirectoryLayout) {
    qorva_testkit::TempDir dir;
    dir.write("deploy/SKILL.md", "folder skill\n");
    dir.write("deploy.md", "flat file, loses to the folder\n");
    dir.write("notes.MD", "wrong extension\n");
    dir.write(".md", "only an extension\n");
    // Only the last extension is cut, which leaves "a.b" as the name.
    dir.write("a.b.md", "a command\n");
    dir.write("frontend/deploy.md", "nested command\n");
    auto skills = qs::load_command_dir(dir.path(), qs::SkillSource::User);
    // Skills from subfolders come before the flat files beside them, so "a.b" is last although it
    // sorts first.
    EXPECT_EQ(names(skills), (std::vector<std::string>{"deploy", "frontend:deploy", "a.b"}));
    for (const auto& s : skills) EXPECT_EQ(s.record.loaded_from, qs::LoadedFrom::CommandsDeprecated);
    // For a flat command, skill_dir is the file's path without .md; no such folder exists here.
    EXPECT_EQ(skills[1].record.skill_dir, (dir.path() / "frontend/deploy").string());

    // The same flat file without a rival folder does load, so in the first tree it was the folder
    // that kept it out.
    qorva_testkit::TempDir lone;
    lone.write("deploy.md", "alone it loads\n");
    EXPECT_EQ(names(qs::load_command_dir(lone.path(), qs::SkillSource::User)),
              (std::vector<std::string>{"deploy"}));
}

TEST(SkillLoader, FiltersKeepTheFirstPerSourceAndPerName) {
    qorva_testkit::TempDir dir;
    dir.write("root/x/SKILL.md", "x\n");
    // The alias makes one file reachable by two paths, so both loads return it and only the
    // resolved source_path shows that they are the same.
    fs::create_directory_symlink(dir.path() / "root", dir.path() / "alias");
    auto first = qs::load_skill_dir(dir.path() / "root", qs::SkillSource::User, qs::LoadedFrom::Skills);
    auto second = qs::load_skill_dir(dir.path() / "alias", qs::SkillSource::Project, qs::LoadedFrom::Skills);
    first.insert(first.end(), second.begin(), second.end());
    ASSERT_EQ(first.size(), 2U);
    // The earlier record wins, so the order in which the lists are joined decides that User beats
    // Project.
    auto records = qs::dedupe_skills_by_source(first);
    ASSERT_EQ(records.size(), 1U);
    EXPECT_EQ(records[0].source, qs::SkillSource::User);

    qs::SkillRecord upper, lower, again;
    upper.name = "Deploy";
    lower.name = "deploy";
    again.name = "deploy";
    again.description = "second";
    // Names are compared with case, so "Deploy" and "deploy" both stay. The third record repeats a
    // name and is dropped, which the empty description at index 1 confirms.
    auto indexed = qs::index_skills_by_name({upper, lower, again});
    ASSERT_EQ(indexed.size(), 2U);
    EXPECT_EQ(indexed[1].description, "");
}

TEST(SkillLoader, NameFromPath) {
    // The path below the root becomes the name, with ":" between folders. Extra slashes do not
    // count, the root itself gives an empty name, and a path outside the root falls back to its
    // last component.
    EXPECT_EQ(qs::skill_name_from_path("/r", "/r/git/commit"), "git:commit");
    EXPECT_EQ(qs::skill_name_from_path("/r/", "/r//deploy"), "deploy");
    EXPECT_EQ(qs::skill_name_from_path("/r", "/r"), "");
    EXPECT_EQ(qs::skill_name_from_path("/r", "/other/x"), "x");
}
