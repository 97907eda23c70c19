#include <qorva_skills/bundled/bundled.hpp>
#include <qorva_skills/loader/catalog.hpp>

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
    auto catalog = qs::load_catalog(repo / "sub", {dir.path() / "extra", dir.path() / "none"}, &mcp, env);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(names(catalog), (std::vector<std::string>{"hello", "docs:deploy:prod", "docs:hello",
                                                        "auto:drafted", "shared", "near", "extra",
                                                        "cmd", "pcmd"}));
    EXPECT_EQ(catalog[4].description, "from the user");
    EXPECT_EQ(catalog[5].description, "near");
    EXPECT_EQ(catalog[1].source, qs::SkillSource::Mcp);
    EXPECT_EQ(catalog[1].file_path, "<virtual:docs:deploy:prod>");
    EXPECT_EQ(catalog[1].inline_body, "Run !`make deploy`\n");
    EXPECT_EQ(catalog[8].loaded_from, qs::LoadedFrom::CommandsDeprecated);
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
    EXPECT_EQ(names(qs::load_catalog(dir.path(), {}, nullptr, env)), (std::vector<std::string>{"hello"}));
}
