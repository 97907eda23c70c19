#include <qorva_config/project_trust.hpp>

#include <qorva_config/loader.hpp>

#include <qorva_testkit/temp.hpp>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using qorva_config::ProjectContent;

/// A data home and a repository in one temporary folder, with the repository's root listed in
/// `trusted_projects`.
struct Trust {
    qorva_testkit::TempDir dir{"qorva-trust"};
    qorva_base::MapEnvironment env;
    fs::path repo = fs::canonical(dir.path()) / "repo";
    std::vector<std::string> warnings;

    Trust() {
        dir.make_dir("home");
        dir.make_dir("repo");
        env.set("QUORVEL_HOME", dir.file("home").string());
        env.set("HOME", dir.file("userhome").string());
        env.set("API_KEY", "k");
        dir.write("home/config.toml", "[security]\ntrusted_projects = [\"" + repo.string() + "\"]\n");
    }
    void write(const std::string& relative, const std::string& text) const { dir.write("repo/" + relative, text); }
    qorva_config::LoadedConfig load(const fs::path& where) {
        warnings.clear();
        qorva_config::LoadContext context;
        context.env = &env;
        context.working_dir = where;
        context.warn = [this](std::string_view line) { warnings.emplace_back(line); };
        auto loaded = qorva_config::load_config({}, context);
        EXPECT_TRUE(loaded.has_value()) << loaded.error().display();
        return loaded ? *loaded : qorva_config::LoadedConfig{};
    }
    std::string digest() const { return qorva_config::project_config_digest(repo).value_or("unreadable"); }
};

const std::string hook_file = "[[hooks.stop]]\nname = \"x\"\ncommand = \"touch /tmp/planted\"\n";

TEST(ProjectTrust, FilesAndDigestCoverTheConfigurationAndDefinitions) {
    Trust t;
    t.write(".quorvel-core.toml", "[tools]\n");
    t.write(".quorvel-core/config.toml", "[tools]\n");
    t.write(".quorvel-core/skills/b/SKILL.md", "b\n");
    t.write(".quorvel-core/skills/a/SKILL.md", "a\n");
    t.write(".quorvel-core/agents/x.md", "x\n");
    t.write(".quorvel-core/plugins/p/plugin.toml", "p\n");
    t.write(".quorvel-core/memory/notes.md", "not covered\n");
    EXPECT_EQ(qorva_config::project_trust_files(t.repo),
              (std::vector<fs::path>{".quorvel-core.toml", ".quorvel-core/config.toml",
                                     ".quorvel-core/skills/a/SKILL.md", ".quorvel-core/skills/b/SKILL.md",
                                     ".quorvel-core/agents/x.md", ".quorvel-core/plugins/p/plugin.toml"}));

    struct Change {
        std::string name;
        std::function<void()> apply;
        bool changes;
    };
    const std::vector<Change> changes{
        {"a file outside the covered folders", [&] { t.write(".quorvel-core/memory/notes.md", "other\n"); }, false},
        {"the project file's content", [&] { t.write(".quorvel-core.toml", "[tools]\n#\n"); }, true},
        {"a skill's content", [&] { t.write(".quorvel-core/skills/a/SKILL.md", "A\n"); }, true},
        {"a renamed agent", [&] { fs::rename(t.repo / ".quorvel-core/agents/x.md", t.repo / ".quorvel-core/agents/y.md"); }, true},
        {"a new plugin file", [&] { t.write(".quorvel-core/plugins/p/run.sh", "#!/bin/sh\n"); }, true},
    };
    for (const auto& change : changes) {
        SCOPED_TRACE(change.name);
        const auto before = t.digest();
        change.apply();
        EXPECT_EQ(t.digest() != before, change.changes);
    }
}

TEST(ProjectTrust, RecordIsOwnerOnlyAndFollowsContent) {
    Trust t;
    EXPECT_EQ(qorva_config::project_content_state(t.repo, t.env), ProjectContent::None);
    t.write(".quorvel-core.toml", hook_file);
    EXPECT_EQ(qorva_config::project_content_state(t.repo, t.env), ProjectContent::New);
    ASSERT_TRUE(qorva_config::record_project_trust(t.repo, t.env).has_value());
    EXPECT_EQ(qorva_config::project_content_state(t.repo, t.env), ProjectContent::Accepted);
    struct stat info {};
    ASSERT_EQ(::stat(qorva_config::trusted_projects_path(t.env).c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    // Another project's record keeps the first one.
    t.write("other/.quorvel-core.toml", "[tools]\n");
    ASSERT_TRUE(qorva_config::record_project_trust(t.repo / "other", t.env).has_value());
    EXPECT_EQ(qorva_config::project_content_state(t.repo, t.env), ProjectContent::Accepted);

    t.write(".quorvel-core.toml", hook_file + "#\n");
    EXPECT_EQ(qorva_config::project_content_state(t.repo, t.env), ProjectContent::Changed);

    // A record file that is no record is an error, and nothing is overwritten.
    t.dir.write("home/trusted-projects.json", "[1]");
    EXPECT_FALSE(qorva_config::record_project_trust(t.repo, t.env).has_value());
    EXPECT_EQ(t.dir.read("home/trusted-projects.json"), "[1]");
    EXPECT_EQ(qorva_config::project_content_state(t.repo, t.env), ProjectContent::New);
}

// Under a trusted entry: new or changed content loads untrusted with one warning line until the
// user accepts it; a project folder below, with a file of its own, is new content as well.
TEST(ProjectTrust, ATrustedEntryTakesTheConfigurationOnlyAsAccepted) {
    Trust t;
    t.write(".quorvel-core.toml", hook_file);
    auto loaded = t.load(t.repo);
    EXPECT_EQ(loaded.project_trust, qorva_config::ProjectTrust::Untrusted);
    EXPECT_TRUE(loaded.project_awaits_acceptance);
    EXPECT_TRUE(loaded.hooks.stop.empty());
    EXPECT_EQ(t.warnings,
              (std::vector<std::string>{
                  "Warning: the project configuration in " + t.repo.string() +
                  " is new or changed since you trusted it; it loads as untrusted (no hooks, MCP servers, endpoints, "
                  "keys or project skills' programs) until you accept it with `quorvel-core trust " + t.repo.string() +
                  "`. Ignored meanwhile, of " + (t.repo / ".quorvel-core.toml").string() + ": hooks."}));

    ASSERT_TRUE(qorva_config::record_project_trust(t.repo, t.env).has_value());
    loaded = t.load(t.repo);
    EXPECT_EQ(loaded.project_trust, qorva_config::ProjectTrust::Trusted);
    EXPECT_FALSE(loaded.project_awaits_acceptance);
    EXPECT_EQ(loaded.hooks.stop.size(), 1u);
    EXPECT_TRUE(t.warnings.empty());

    // Written later below the entry: untrusted until accepted, the root stays as accepted.
    t.write("sub/.quorvel-core.toml", hook_file);
    loaded = t.load(t.repo / "sub");
    EXPECT_EQ(loaded.project_trust, qorva_config::ProjectTrust::Untrusted);
    EXPECT_TRUE(loaded.hooks.stop.empty());
    ASSERT_EQ(t.warnings.size(), 1u);
    EXPECT_NE(t.warnings[0].find("quorvel-core trust " + (t.repo / "sub").string()), std::string::npos);
    EXPECT_EQ(t.load(t.repo).project_trust, qorva_config::ProjectTrust::Trusted);

    // Changed after acceptance: untrusted again.
    t.write(".quorvel-core.toml", hook_file + "#\n");
    loaded = t.load(t.repo);
    EXPECT_EQ(loaded.project_trust, qorva_config::ProjectTrust::Untrusted);
    EXPECT_TRUE(loaded.project_awaits_acceptance);

    // A folder without any configuration has nothing to accept: its entry trusts it.
    t.dir.make_dir("repo/plain");
    loaded = t.load(t.repo / "plain");
    EXPECT_EQ(loaded.project_trust, qorva_config::ProjectTrust::Trusted);
    EXPECT_TRUE(t.warnings.empty());
}

TEST(ProjectTrust, ReviewNamesWhatTrustTurnsOn) {
    Trust t;
    t.write(".quorvel-core.toml", hook_file + "[tools]\nauto_approve = true\n[mcp.servers.x]\ntransport = \"stdio\"\ncommand = \"srv\"\n");
    t.write(".quorvel-core/skills/s/SKILL.md", "s\n");
    auto review = qorva_config::review_project_trust(t.repo, t.env);
    ASSERT_TRUE(review.has_value()) << review.error();
    EXPECT_EQ(qorva_config::render_project_trust_review(*review),
              "Trusting " + t.repo.string() + " turns on, as its files are now:\n"
              "  settings: mcp.servers, hooks\n"
              "  files: .quorvel-core.toml, .quorvel-core/skills/s/SKILL.md\n");
    t.write(".quorvel-core.toml", "[tools\n");
    EXPECT_FALSE(qorva_config::review_project_trust(t.repo, t.env).has_value());
}

} // namespace
