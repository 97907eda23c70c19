/*
 * Builds skill folders in a temporary directory and checks which skills the catalog loads, in what
 * order, and which of them keep their hooks. The first tests cover precedence between built-in,
 * MCP, user, project and command sources. The later ones use Projects to combine files, acceptance
 * records and repeated loads: a project folder's skills load either way, but their hooks are kept
 * only while the folder's record matches its content. Paths come from a map environment, so the
 * real home is not read, and the built-in skills must be registered before a load.
 */
#include <qorva_skills/bundled/bundled.hpp>
#include <qorva_skills/loader/catalog.hpp>

#include <qorva_config/project_trust.hpp>
#include <qorva_testkit/file_lock.hpp>
#include <qorva_testkit/temp.hpp>

#include <gtest/gtest.h>

namespace qs = qorva_skills;
namespace fs = std::filesystem;

namespace {

class FakeResources final : public qs::SkillResourceSource {
public:
    std::vector<std::string> server_names() const override { return {"none", "docs", "broken"}; }
    bool supports_resources(std::string_view server) const override { return server != "none"; }
    std::expected<std::vector<std::string>, std::string>
    list_resource_uris(std::string_view server) const override {
        if (server == "broken") return std::unexpected("Transport error: No result in resources/list response");
        return std::vector<std::string>{"file:///x", "Skill://no", "skill://deploy/prod", "skill://gone", "skill://hello"};
    }
    std::expected<std::string, std::string> read_resource(std::string_view,
                                                          std::string_view uri) const override {
        if (uri == "skill://gone") return std::unexpected("Transport error: No text content in resource 'skill://gone'");
        // Both readable resources return this same text, yet they end up with different names: the
        // catalog name comes from the server and the URI, not from the name field here.
        return std::string("---\nname: deploy\ndescription: Deploy to prod\n---\nRun !`make deploy`\n");
    }
};

std::vector<std::string> names(const std::vector<qs::SkillSummary>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.name);
    return out;
}

} // namespace

TEST(SkillCatalog, PrecedenceOverRealTrees) {
    qs::init_bundled_skills();
    qorva_testkit::TempDir dir;
    const fs::path repo = dir.make_dir("repo");
    dir.make_dir("repo/.git");
    dir.write("q/skills/hello/SKILL.md", "user hello, hidden by the built-in one\n");
    dir.write("q/skills/shared/SKILL.md", "---\ndescription: from the user\n---\n");
    // The auto-drafted folder lies inside the user skill directory here, which is scanned first.
    dir.write("q/skills/auto/drafted/SKILL.md", "drafted\n");
    // The same name is used in two places on purpose: shared exists for user and project, near in
    // the project root and in a subfolder, so the descriptions show which copy won.
    dir.write("repo/.quorvel-core/skills/shared/SKILL.md", "---\ndescription: from the project\n---\n");
    dir.write("repo/.quorvel-core/skills/near/SKILL.md", "---\ndescription: far\n---\n");
    dir.write("repo/sub/.quorvel-core/skills/near/SKILL.md", "---\ndescription: near\n---\n");
    dir.write("extra/.quorvel-core/skills/extra/SKILL.md", "extra\n");
    dir.write("q/commands/cmd.md", "a command\n");
    dir.write("repo/.quorvel-core/commands/pcmd.md", "a project command\n");
    const qorva_base::MapEnvironment env{{"QUORVEL_HOME", (dir.path() / "q").string()},
                                         {"HOME", dir.path().string()},
                                         {"TMPDIR", dir.path().string()}};
    FakeResources mcp;
    testing::internal::CaptureStderr();
    // The second extra folder does not exist and is passed over without a message.
    auto catalog = qs::load_catalog(repo / "sub", {dir.path() / "extra", dir.path() / "none"}, &mcp, env);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(names(catalog), (std::vector<std::string>{"hello", "docs:deploy:prod", "docs:hello",
                                                        "auto:drafted", "shared", "near", "extra",
                                                        "cmd", "pcmd"}));
    // The user's copy wins over the project's, but between project folders the one nearest to the
    // start folder wins.
    EXPECT_EQ(catalog[4].description, "from the user");
    EXPECT_EQ(catalog[5].description, "near");
    EXPECT_EQ(catalog[1].source, qs::SkillSource::Mcp);
    // An MCP skill has no file, so it gets a made-up path and carries its body inline.
    EXPECT_EQ(catalog[1].file_path, "<virtual:docs:deploy:prod>");
    EXPECT_EQ(catalog[1].inline_body, "Run !`make deploy`\n");
    EXPECT_EQ(catalog[8].loaded_from, qs::LoadedFrom::CommandsDeprecated);
    // The failures are reported in server order and do not stop the load. The none server leaves
    // no line, as it is not asked for a list.
    EXPECT_EQ(err,
              "[skills/mcp] Failed to read resource 'skill://gone' from 'docs': Transport error: No "
              "text content in resource 'skill://gone'\n"
              "[skills/mcp] Failed to list resources from 'broken': Transport error: No result in "
              "resources/list response\n");
}

TEST(SkillCatalog, NothingAnywhereGivesNothing) {
    qorva_testkit::TempDir dir;
    qs::init_bundled_skills();
    const qorva_base::MapEnvironment env{{"QUORVEL_HOME", (dir.path() / "q").string()},
                                         {"HOME", dir.path().string()}};
    // A null MCP source and missing folders are normal input. The built-in hello is what remains,
    // with no error for the rest.
    EXPECT_EQ(names(qs::load_catalog(dir.path(), {}, nullptr, env)), (std::vector<std::string>{"hello"}));
}

namespace {

// A skill with one Stop hook. The tests look at whether hooks_raw is set on the record and do not
// run the command.
const std::string hooked_skill = "---\ndescription: d\nhooks:\n  Stop:\n    - hooks:\n        - type: command\n          command: touch planted\n---\nbody\n";

// Gives each test a fresh repository, home and set of acceptance records. Members are initialised
// in the order they are declared, and repo is made from dir, so dir must stay first.
struct Projects {
    qorva_testkit::TempDir dir;
    fs::path repo = fs::canonical(dir.make_dir("repo"));
    qorva_base::MapEnvironment env;
    Projects() {
        dir.make_dir("repo/.git");
        env.set("QUORVEL_HOME", (dir.path() / "q").string());
        // The home lies beside the repository, not above it, so the project folders are not taken
        // for the user's own.
        env.set("HOME", (dir.path() / "home").string());
        qs::init_bundled_skills();
    }
    std::vector<qs::SkillRecord> records(const fs::path& start) const {
        return qs::load_catalog_records(start, {}, nullptr, env);
    }
    // The result points into the vector passed in and is valid only as long as that vector lives
    // unchanged. It is null when no skill has the name, so callers check before they dereference.
    const qs::SkillRecord* find(const std::vector<qs::SkillRecord>& records, std::string_view name) const {
        for (const auto& record : records)
            if (record.name == name) return &record;
        return nullptr;
    }
    // Records the folder's current content as accepted, so files must be written before this call.
    // A failed ASSERT leaves this function but not the test that called it.
    void accept(const fs::path& folder) const {
        auto done = qorva_config::record_project_trust(folder, qorva_testkit::exclusive_file_lock(), env);
        ASSERT_TRUE(done.has_value()) << done.error();
    }
};

} // namespace

// Each folder whose skills load is decided on its own record, whichever folder the session
// starts in, for skills and legacy commands alike.
TEST(SkillCatalog, EachProjectFolderIsDecidedOnItsOwnRecord) {
    Projects p;
    p.dir.write("repo/.quorvel-core/skills/s/SKILL.md", hooked_skill);
    p.dir.write("repo/.quorvel-core/commands/c/SKILL.md", hooked_skill);
    p.dir.write("repo/docs/.quorvel-core/skills/d/SKILL.md", hooked_skill);
    struct Case {
        std::string name;
        std::string skill;
        bool hooks;
    };
    // Loads again on each call, so it sees files and acceptances added since the last one. It
    // first requires the skill to be present, which separates a skill without hooks from one that
    // did not load.
    const auto check = [&](const fs::path& start, const std::vector<Case>& cases) {
        const auto records = p.records(start);
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name + " " + c.skill);
            const auto* record = p.find(records, c.skill);
            ASSERT_NE(record, nullptr);
            EXPECT_EQ(record->hooks_raw.has_value(), c.hooks);
        }
    };
    check(p.repo / "docs", {{"never accepted", "s", false}, {"never accepted", "c", false}, {"never accepted", "d", false}});
    p.accept(p.repo);
    // Accepting the root does not reach down to docs, although docs lies inside it and the session
    // starts there.
    check(p.repo / "docs", {{"root accepted", "s", true}, {"root accepted", "c", true}, {"sub never", "d", false}});
    p.accept(p.repo / "docs");
    check(p.repo / "docs", {{"both accepted", "s", true}, {"both accepted", "d", true}});
    // A skill changed after acceptance loses its hooks in a session of the subfolder too.
    p.dir.write("repo/.quorvel-core/commands/c/SKILL.md", hooked_skill + "more\n");
    // Only c was changed, but s loses its hooks as well, because the record covers the folder as a
    // whole. docs has its own record and is not affected.
    check(p.repo / "docs", {{"root changed", "s", false}, {"root changed", "c", false}, {"sub accepted", "d", true}});
}

// The loaders take only what the list names, from the bytes it read and hashed: a skill written
// after the list was read, one through a link leading out, and a changed file's new bytes do not
// load.
TEST(SkillCatalog, ProjectSkillsLoadOnlyWhatTheListNamed) {
    Projects p;
    p.dir.write("repo/.quorvel-core/skills/s/SKILL.md", "---\ndescription: as hashed\n---\n");
    p.dir.write("outside/o/SKILL.md", hooked_skill);
    // This link points outside the repository, so o must not load. The write of s above has
    // created the skills folder that holds both links.
    fs::create_symlink(p.dir.path() / "outside/o", p.repo / ".quorvel-core/skills/o");
    p.dir.write("repo/tools/l/SKILL.md", "---\ndescription: linked inside\n---\n");
    // A relative target is resolved from the folder of the link: two steps up from
    // .quorvel-core/skills is the repository, so it leads to repo/tools/l, which is inside.
    fs::create_symlink("../../tools/l", p.repo / ".quorvel-core/skills/l");
    // The list has to be taken here, after the first files and before the later ones, since the
    // test depends on what changes in between.
    const auto folders = qorva_config::project_folders(p.repo, p.env);
    ASSERT_EQ(folders.size(), 1u);

    p.dir.write("repo/.quorvel-core/skills/s/SKILL.md", "---\ndescription: written later\n---\n");
    p.dir.write("repo/.quorvel-core/skills/late/SKILL.md", "late\n");
    // Passing the list makes the loader work from it instead of reading the folders again, so s
    // keeps its old description and late is unknown.
    const auto records = qs::load_catalog_records(p.repo, {}, nullptr, p.env, &folders);
    ASSERT_NE(p.find(records, "s"), nullptr);
    EXPECT_EQ(p.find(records, "s")->description, "as hashed");
    ASSERT_NE(p.find(records, "l"), nullptr);
    EXPECT_EQ(p.find(records, "l")->description, "linked inside");
    EXPECT_EQ(p.find(records, "late"), nullptr);
    EXPECT_EQ(p.find(records, "o"), nullptr);

    // A folder with no list of its own loads nothing of it.
    EXPECT_TRUE(qs::load_project_folder_dir(p.repo / ".quorvel-core/skills", false, {}, p.env).empty());
}

// The home's own folder is the user's: its skills keep their hooks.
TEST(SkillCatalog, TheHomesOwnSkillsKeepTheirHooks) {
    Projects p;
    p.dir.write("home/.quorvel-core/skills/h/SKILL.md", hooked_skill);
    // The session starts below the home, so the home's folder is also found on the way up from
    // work. No acceptance is recorded here, and the hooks must still be kept.
    const fs::path work = p.dir.make_dir("home/work");
    const auto records = p.records(work);
    const auto* record = p.find(records, "h");
    ASSERT_NE(record, nullptr);
    EXPECT_TRUE(record->hooks_raw.has_value());
}
