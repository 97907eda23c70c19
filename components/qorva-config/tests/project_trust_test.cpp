#include <qorva_config/project_trust.hpp>

#include <qorva_config/loader.hpp>

#include <qorva_testkit/temp.hpp>

#include <qorva_testkit/file_lock.hpp>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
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
    [[nodiscard]] bool accept(const fs::path& where) const {
        auto done = qorva_config::record_project_trust(where, qorva_testkit::exclusive_file_lock(), env);
        EXPECT_TRUE(done.has_value()) << (done ? "" : done.error());
        return done.has_value();
    }
    ProjectContent state(const fs::path& where) const { return qorva_config::project_content_state(where, env); }
};

const std::string hook_file = "[[hooks.stop]]\nname = \"x\"\ncommand = \"touch /tmp/planted\"\n";

TEST(ProjectTrust, FilesAndDigestCoverTheConfigurationAndDefinitions) {
    Trust t;
    t.write(".quorvel-core.toml", "[tools]\n");
    t.write(".quorvel-core/config.toml", "[tools]\n");
    t.write(".quorvel-core/skills/b/SKILL.md", "b\n");
    t.write(".quorvel-core/skills/a/SKILL.md", "a\n");
    t.write(".quorvel-core/commands/c/SKILL.md", "c\n");
    t.write(".quorvel-core/agents/x.md", "x\n");
    t.write(".quorvel-core/plugins/p/plugin.toml", "p\n");
    t.write(".quorvel-core/memory/notes.md", "not covered\n");
    EXPECT_EQ(qorva_config::project_trust_files(t.repo),
              (std::vector<fs::path>{".quorvel-core.toml", ".quorvel-core/config.toml",
                                     ".quorvel-core/skills/a/SKILL.md", ".quorvel-core/skills/b/SKILL.md",
                                     ".quorvel-core/commands/c/SKILL.md", ".quorvel-core/agents/x.md",
                                     ".quorvel-core/plugins/p/plugin.toml"}));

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
        {"a legacy command", [&] { t.write(".quorvel-core/commands/c/SKILL.md", "C\n"); }, true},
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
    EXPECT_EQ(t.state(t.repo), ProjectContent::None);
    t.write(".quorvel-core.toml", hook_file);
    EXPECT_EQ(t.state(t.repo), ProjectContent::New);
    fs::path lock_path;
    ASSERT_TRUE(qorva_config::record_project_trust(t.repo, qorva_testkit::exclusive_file_lock(&lock_path), t.env)
                    .has_value());
    // The lock lies beside the record, and is gone with the write.
    EXPECT_EQ(lock_path, fs::path(qorva_config::trusted_projects_path(t.env).native() + ".lock"));
    EXPECT_FALSE(fs::exists(lock_path));
    EXPECT_EQ(t.state(t.repo), ProjectContent::Accepted);
    struct stat info {};
    ASSERT_EQ(::stat(qorva_config::trusted_projects_path(t.env).c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    // Another project's record keeps the first one.
    t.write("other/.quorvel-core.toml", "[tools]\n");
    ASSERT_TRUE(t.accept(t.repo / "other"));
    EXPECT_EQ(t.state(t.repo), ProjectContent::Accepted);

    t.write(".quorvel-core.toml", hook_file + "#\n");
    EXPECT_EQ(t.state(t.repo), ProjectContent::Changed);

    // A lock that cannot be taken is an error, and nothing is written.
    const std::string before = t.dir.read("home/trusted-projects.json");
    t.dir.write("home/trusted-projects.json.lock", "");
    EXPECT_FALSE(qorva_config::record_project_trust(t.repo, qorva_testkit::exclusive_file_lock(), t.env).has_value());
    EXPECT_EQ(t.dir.read("home/trusted-projects.json"), before);
}

TEST(ProjectTrust, AFolderIsAcceptedOnlyByItsOwnRecordOfItsFilesAsTheyAre) {
    Trust t;
    // Neither the entry of trusted_projects nor having no file to accept is the user's word.
    EXPECT_FALSE(qorva_config::project_folder_accepted(t.repo, t.env));
    ASSERT_TRUE(t.accept(t.repo));
    EXPECT_TRUE(qorva_config::project_folder_accepted(t.repo, t.env));
    EXPECT_FALSE(qorva_config::project_folder_accepted(t.repo / "sub", t.env)) << "a folder below is its own";
    // A file the trust covers, new since: no longer as accepted, until accepted again.
    t.write(".quorvel-core.toml", "[tools]\n");
    EXPECT_FALSE(qorva_config::project_folder_accepted(t.repo, t.env));
    ASSERT_TRUE(t.accept(t.repo));
    EXPECT_TRUE(qorva_config::project_folder_accepted(t.repo, t.env));
}

// A record of an older version (a digest alone, of fewer files) asks again once.
TEST(ProjectTrust, ARecordOfTheNarrowerDigestIsAskedAboutAgain) {
    Trust t;
    t.write(".quorvel-core.toml", hook_file);
    t.dir.write("home/trusted-projects.json",
                "{\"projects\": {\"" + t.repo.string() + "\": \"" + std::string(64, 'a') + "\"}}\n");
    EXPECT_EQ(t.state(t.repo), ProjectContent::Earlier);
    (void)t.load(t.repo);
    const std::string named = "was trusted by an earlier version, before trust recorded its files: run `quorvel-core trust " +
                              t.repo.string() + "` once to keep it.";
    ASSERT_EQ(t.warnings.size(), 1u);
    EXPECT_NE(t.warnings[0].find(named), std::string::npos) << t.warnings[0];
    EXPECT_EQ(t.warnings[0].find("new or changed"), std::string::npos) << t.warnings[0];
    ASSERT_TRUE(t.accept(t.repo));
    EXPECT_EQ(t.state(t.repo), ProjectContent::Accepted);
    // Changed since, it is named as changed.
    t.write(".quorvel-core.toml", hook_file + "#\n");
    (void)t.load(t.repo);
    ASSERT_EQ(t.warnings.size(), 1u);
    EXPECT_NE(t.warnings[0].find("new or changed"), std::string::npos) << t.warnings[0];
}

// A folder that has no usable record is new whatever its digest: only the files a loader
// parses are read; accepting it hashes the rest.
TEST(ProjectTrust, AFolderWithoutARecordReadsOnlyWhatItsLoadersParse) {
    for (const bool earlier : {false, true}) {
        SCOPED_TRACE(earlier ? "a record of the earlier form" : "no record");
        Trust t;
        t.write(".quorvel-core.toml", hook_file);
        t.write(".quorvel-core/skills/s/SKILL.md", "---\ndescription: s\n---\nbody\n");
        t.write(".quorvel-core/skills/s/asset.bin", std::string(4096, 'z'));
        if (earlier)
            t.dir.write("home/trusted-projects.json",
                        "{\"projects\": {\"" + t.repo.string() + "\": {\"digest\": \"\"}}}\n");
        const auto files = qorva_config::read_project_files(t.repo, t.env);
        EXPECT_EQ(files.digest, "");
        ASSERT_EQ(files.files.size(), 3u);
        for (const auto& file : files.files) {
            SCOPED_TRACE(file.relative);
            const bool parsed = file.relative != ".quorvel-core/skills/s/asset.bin";
            EXPECT_EQ(!file.sha256.empty(), parsed);
            EXPECT_EQ(file.bytes != nullptr, parsed);
        }
        EXPECT_EQ(t.state(t.repo), earlier ? ProjectContent::Earlier : ProjectContent::New);
        ASSERT_TRUE(t.accept(t.repo));
        EXPECT_EQ(t.state(t.repo), ProjectContent::Accepted);
        t.write(".quorvel-core/skills/s/asset.bin", std::string(4096, 'y'));
        EXPECT_EQ(t.state(t.repo), ProjectContent::Changed);
    }
}

/// Sets the modification time of every file below `root` to `seconds_ago` (the change time
/// becomes now, as `touch` leaves it).
void touch_all(const fs::path& root, int seconds_ago) {
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    const struct timespec times[2] = {{now.tv_sec - seconds_ago, 0}, {now.tv_sec - seconds_ago, 0}};
    for (const auto& entry : fs::recursive_directory_iterator(root))
        if (entry.is_regular_file()) ::utimensat(AT_FDCWD, entry.path().c_str(), times, 0);
}

// A trusted folder whose files got new stamps with the same bytes keeps the new stamps once
// they are a second old, so that later starts hash none of them; a change after that is still
// a change, and a record accepted again meanwhile is left as it is.
TEST(ProjectTrust, ATouchedTrustedFolderKeepsItsNewStamps) {
    Trust t;
    t.write(".quorvel-core.toml", hook_file);
    for (int i = 0; i < 20; ++i) t.write(".quorvel-core/plugins/p/f" + std::to_string(i) + ".js", "x\n");
    ASSERT_TRUE(t.accept(t.repo));
    const std::string accepted = t.dir.read("home/trusted-projects.json");
    touch_all(t.repo / ".quorvel-core", 5);
    const auto rehashed = [&] {
        const auto files = qorva_config::read_project_files(t.repo, t.env);
        return std::count_if(files.files.begin(), files.files.end(), [](const qorva_config::ProjectFile& f) {
            return f.hashed_at_ns != 0 && f.relative.ends_with(".js");
        });
    };
    EXPECT_EQ(rehashed(), 20);

    // Starts until the new change times are a second old and written back (bounded).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (rehashed() != 0 && std::chrono::steady_clock::now() < deadline) {
        const auto folders = qorva_config::project_folders(t.repo, t.env);
        ASSERT_EQ(folders.size(), 1u);
        EXPECT_EQ(folders[0].content, ProjectContent::Accepted);
        ASSERT_TRUE(qorva_config::keep_project_stamps(folders, qorva_testkit::exclusive_file_lock(), t.env));
    }
    EXPECT_EQ(rehashed(), 0);
    const auto record = nlohmann::json::parse(t.dir.read("home/trusted-projects.json"));
    EXPECT_EQ(record["projects"][t.repo.string()]["digest"], nlohmann::json::parse(accepted)["projects"][t.repo.string()]["digest"]);
    EXPECT_EQ(t.state(t.repo), ProjectContent::Accepted);
    // The same size and a time set back: the bytes still tell.
    t.write(".quorvel-core/plugins/p/f3.js", "y\n");
    touch_all(t.repo / ".quorvel-core", 5);
    EXPECT_EQ(t.state(t.repo), ProjectContent::Changed);

    // Accepted again between this start's reading and its write-back: the record stays.
    t.write(".quorvel-core/plugins/p/f3.js", "x\n");
    const auto folders = qorva_config::project_folders(t.repo, t.env);
    ASSERT_EQ(folders.size(), 1u);
    t.write(".quorvel-core/plugins/p/f4.js", "z\n");
    ASSERT_TRUE(t.accept(t.repo));
    const std::string again = t.dir.read("home/trusted-projects.json");
    ASSERT_TRUE(qorva_config::keep_project_stamps(folders, qorva_testkit::exclusive_file_lock(), t.env));
    EXPECT_EQ(t.dir.read("home/trusted-projects.json"), again);
}

// A folder whose path is not UTF-8 (which no JSON text can hold) is recorded under its bytes in
// hexadecimal, and found again there.
TEST(ProjectTrust, AFolderWhosePathIsNotUtf8IsRecordedByItsBytes) {
    Trust t;
    const fs::path odd = t.repo / "caf\xe9";
    t.write("caf\xe9/.quorvel-core.toml", hook_file);
    ASSERT_TRUE(t.accept(odd));
    std::string hex;
    for (const unsigned char c : odd.native()) hex += fmt::format("{:02x}", c);
    const auto record = nlohmann::json::parse(t.dir.read("home/trusted-projects.json"));
    EXPECT_TRUE(record["projects"].contains("bytes:" + hex)) << record.dump();
    EXPECT_EQ(t.state(odd), ProjectContent::Accepted);
}

// A record that cannot be read is set aside once, with a warning naming where it went, and
// trust starts afresh; `trust` then works again.
TEST(ProjectTrust, ADamagedRecordIsSetAside) {
    for (const std::string damage : {"[1]", "{\"projects\": 3}", "{not json"}) {
        SCOPED_TRACE(damage);
        Trust t;
        t.write(".quorvel-core.toml", hook_file);
        t.dir.write("home/trusted-projects.json", damage);
        (void)t.load(t.repo);
        std::vector<fs::path> aside;
        for (const auto& entry : fs::directory_iterator(t.dir.file("home")))
            if (entry.path().filename().string().starts_with("trusted-projects.json.broken-")) aside.push_back(entry.path());
        ASSERT_EQ(aside.size(), 1u);
        EXPECT_EQ(t.dir.read("home/" + aside[0].filename().string()), damage);
        ASSERT_FALSE(t.warnings.empty());
        EXPECT_NE(t.warnings[0].find("set aside as " + aside[0].string()), std::string::npos) << t.warnings[0];
        EXPECT_FALSE(fs::exists(qorva_config::trusted_projects_path(t.env)));
        EXPECT_TRUE(t.accept(t.repo));
        EXPECT_EQ(t.state(t.repo), ProjectContent::Accepted);
    }
}

// The record reads the same however its JSON is spelled (pretty-printed, with escapes, with
// members this program does not write), in a folder whose name needs escaping, and a change to
// a file that is not read again at a start is still noticed.
TEST(ProjectTrust, TheRecordReadsTheSameHoweverItIsSpelled) {
    struct Spelling {
        std::string name;
        std::function<std::string(const nlohmann::json&)> text;
    };
    const std::vector<Spelling> spellings{
        {"as written", [](const nlohmann::json& j) { return j.dump() + "\n"; }},
        {"pretty", [](const nlohmann::json& j) { return j.dump(2); }},
        {"ascii escapes", [](const nlohmann::json& j) { return j.dump(-1, ' ', true); }},
        {"other members",
         [](const nlohmann::json& j) {
             nlohmann::json more = j;
             more["version"] = 2;
             more["notes"] = {{"a", {"x", {{"b", "c"}}}}};
             return more.dump();
         }},
    };
    for (const auto& spelling : spellings) {
        SCOPED_TRACE(spelling.name);
        Trust t;
        const fs::path project = t.dir.make_dir("q \"x\\y\" \xc3\xa9");
        t.dir.write(project.filename().string() + "/.quorvel-core.toml", "[tools]\n");
        for (int i = 0; i < 30; ++i)
            t.dir.write(project.filename().string() + "/.quorvel-core/plugins/p/f" + std::to_string(i) + ".js", "x\n");
        ASSERT_TRUE(t.accept(project));
        const auto record = nlohmann::json::parse(t.dir.read("home/trusted-projects.json"));
        t.dir.write("home/trusted-projects.json", spelling.text(record));
        EXPECT_EQ(t.state(project), ProjectContent::Accepted);
        t.dir.write(project.filename().string() + "/.quorvel-core/plugins/p/f17.js", "y\n");
        EXPECT_EQ(t.state(project), ProjectContent::Changed);
    }
}

// The temporaries a killed writer left in the data home go at the next load.
TEST(ProjectTrust, AKilledWritersTemporariesGoAtTheNextLoad) {
    Trust t;
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) ::_exit(0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    const auto left = t.dir.write("home/.tmp" + std::to_string(child) + "-abcdef", "{}");
    (void)t.load(t.repo);
    EXPECT_FALSE(fs::exists(left));
}

// Links: followed when they resolve inside the project, digested by their content; one leading
// out is not listed and is named.
TEST(ProjectTrust, LinksCountByWhereTheyResolve) {
    Trust t;
    t.write("cfg/q.toml", hook_file);
    fs::create_symlink("cfg/q.toml", t.repo / ".quorvel-core.toml");
    t.write("tools/l/SKILL.md", "l\n");
    fs::create_directories(t.repo / ".quorvel-core/skills");
    fs::create_symlink("../../tools/l", t.repo / ".quorvel-core/skills/l");
    t.dir.write("outside/o/SKILL.md", "o\n");
    fs::create_symlink(t.dir.file("outside/o"), t.repo / ".quorvel-core/skills/o");

    const auto files = qorva_config::read_project_files(t.repo, t.env);
    ASSERT_FALSE(files.error) << *files.error;
    std::vector<fs::path> names;
    for (const auto& file : files.files) names.push_back(file.relative);
    EXPECT_EQ(names, (std::vector<fs::path>{".quorvel-core.toml", ".quorvel-core/skills/l/SKILL.md"}));
    EXPECT_EQ(files.files[0].resolved, t.repo / "cfg/q.toml");
    ASSERT_NE(files.files[0].bytes, nullptr);
    EXPECT_EQ(*files.files[0].bytes, hook_file);
    ASSERT_EQ(files.refused.size(), 1u);
    EXPECT_NE(files.refused[0].find((t.repo / ".quorvel-core/skills/o").string()), std::string::npos);

    // A linked project file is content like any other: held back until accepted, and the
    // link's target changed is a changed project.
    auto loaded = t.load(t.repo);
    EXPECT_TRUE(loaded.hooks.stop.empty());
    EXPECT_EQ(loaded.project_trust, qorva_config::ProjectTrust::Untrusted);
    ASSERT_TRUE(t.accept(t.repo));
    EXPECT_EQ(t.load(t.repo).hooks.stop.size(), 1u);
    t.write("tools/l/SKILL.md", "---\nhooks:\n  Stop: []\n---\n");
    EXPECT_EQ(t.state(t.repo), ProjectContent::Changed);

    // A project file that leads out loads nothing.
    Trust out;
    out.dir.write("elsewhere.toml", hook_file);
    fs::create_symlink(out.dir.file("elsewhere.toml"), out.repo / ".quorvel-core.toml");
    loaded = out.load(out.repo);
    EXPECT_TRUE(loaded.hooks.stop.empty());
    ASSERT_FALSE(out.warnings.empty());
    EXPECT_NE(out.warnings[0].find("is a link that leads out of the project"), std::string::npos);
}

// A changed skill of an accepted project waits for the user only when the untrusted load drops
// something of it: its hooks or its artifacts. Nothing dropped, nothing warned.
TEST(ProjectTrust, AChangedSkillWaitsWhenItsHooksOrArtifactsAreWithheld) {
    struct Case {
        std::string name;
        std::string skill;
        bool waits;
    };
    const std::vector<Case> cases{
        {"plain", "---\nname: s\ndescription: d\n---\nbody\n", false},
        {"hooks", "---\nname: s\nhooks:\n  Stop: []\n---\nbody\n", true},
        {"artifacts", "---\nname: s\nartifacts:\n  - path: out.txt\n    content: x\n---\nbody\n", true},
        {"quoted artifacts key", "---\n\"artifacts\": [{\"path\": \"o\", \"content\": \"x\"}]\n---\n", true},
        {"artifacts in the body only", "---\nname: s\n---\nartifacts:\n", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Trust t;
        t.write(".quorvel-core.toml", "[default]\nmodel = \"m\"\n");
        ASSERT_TRUE(t.accept(t.repo));
        t.write(".quorvel-core/skills/s/SKILL.md", c.skill);
        const auto loaded = t.load(t.repo);
        EXPECT_EQ(loaded.project_awaits_acceptance, c.waits);
        ASSERT_EQ(t.warnings.size(), c.waits ? 1u : 0u);
        if (c.waits) {
            EXPECT_NE(t.warnings[0].find("quorvel-core trust " + t.repo.string()), std::string::npos);
        }
    }
}

// No cap cuts the digest short: every one of thousands of files counts, a change to any one of
// them (the stat record spares reading the unchanged ones) is seen, and a project beyond the
// bound is refused trust with the bound named.
TEST(ProjectTrust, TheDigestIsWholeAndBounded) {
    Trust t;
    t.write(".quorvel-core/skills/s/SKILL.md", "s\n");
    for (int i = 0; i < 4209; ++i) t.write(".quorvel-core/skills/s/vendor/m" + std::to_string(i) + ".js", "x");
    EXPECT_EQ(qorva_config::project_trust_files(t.repo).size(), 4210u);
    ASSERT_TRUE(t.accept(t.repo));
    EXPECT_EQ(t.state(t.repo), ProjectContent::Accepted);
    for (int i : {0, 2047, 4208}) {
        SCOPED_TRACE(i);
        const std::string name = ".quorvel-core/skills/s/vendor/m" + std::to_string(i) + ".js";
        t.write(name, "y");
        EXPECT_EQ(t.state(t.repo), ProjectContent::Changed);
        t.write(name, "x");
        ASSERT_TRUE(t.accept(t.repo));
    }

    Trust big;
    big.write(".quorvel-core/skills/s/SKILL.md", "s\n");
    const auto asset = big.repo / ".quorvel-core/skills/s/asset.bin";
    big.write(".quorvel-core/skills/s/asset.bin", "");
    ASSERT_EQ(::truncate(asset.c_str(), static_cast<off_t>(qorva_config::max_project_trust_bytes + 1)), 0);
    auto refused = qorva_config::record_project_trust(big.repo, qorva_testkit::exclusive_file_lock(), big.env);
    ASSERT_FALSE(refused.has_value());
    EXPECT_NE(refused.error().find("100000 files or 4 GiB"), std::string::npos) << refused.error();
    EXPECT_EQ(big.state(big.repo), ProjectContent::New);
}

// The program's own write of a project file is accepted as written only when the project stood
// as accepted (or had nothing to accept) just before.
TEST(ProjectTrust, AnOwnWriteAcceptsOnlyItself) {
    Trust t;
    const auto write = [&t](const std::string& text) {
        return [&t, text]() -> std::expected<void, std::string> {
            t.write(".quorvel-core.toml", text);
            return {};
        };
    };
    const auto own = [&](const std::string& text) {
        return qorva_config::write_accepted_project_file(t.repo, qorva_testkit::exclusive_file_lock(), write(text), t.env);
    };
    ASSERT_TRUE(own("[default]\nmodel = \"m\"\n").has_value());
    EXPECT_EQ(t.state(t.repo), ProjectContent::Accepted);
    // Something else changed first: the write accepts nothing.
    t.write(".quorvel-core/skills/s/SKILL.md", "s\n");
    ASSERT_TRUE(own("[default]\nmodel = \"n\"\n").has_value());
    EXPECT_EQ(t.state(t.repo), ProjectContent::Changed);
}

// A project the user never trusted (no entry, no record) is warned of as new, not as changed
// since a trust that never was.
TEST(ProjectTrust, ANeverTrustedProjectIsCalledNew) {
    Trust t;
    t.dir.write("home/config.toml", "");
    t.write(".quorvel-core.toml", hook_file);
    auto loaded = t.load(t.repo);
    EXPECT_EQ(loaded.project_trust, qorva_config::ProjectTrust::Untrusted);
    EXPECT_EQ(t.warnings,
              (std::vector<std::string>{"Warning: the project configuration in " + t.repo.string() +
                                        " is new: you have never trusted this project; it loads as "
                                        "untrusted (no hooks, MCP servers, "
                                        "endpoints, keys or project skills' programs) until you "
                                        "accept it with `quorvel-core trust " +
                                        t.repo.string() + "`. Ignored meanwhile, of " +
                                        (t.repo / ".quorvel-core.toml").string() + ": hooks."}));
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

    ASSERT_TRUE(t.accept(t.repo));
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
    review->tracked_memory = ".quorvel-core/memory/memory.db";
    EXPECT_THAT(qorva_config::render_project_trust_review(*review),
                ::testing::EndsWith("  files: .quorvel-core.toml, .quorvel-core/skills/s/SKILL.md\n"
                                    "  memory: .quorvel-core/memory/memory.db (tracked by git: its facts are "
                                    "recalled as yours, and yours are written there)\n"));
    t.write(".quorvel-core.toml", "[tools\n");
    EXPECT_FALSE(qorva_config::review_project_trust(t.repo, t.env).has_value());
}

} // namespace

namespace project_trust_test {

// `[default] read_only` holds the session's files still: a project may set it, trusted or not,
// and never clear the user's.
TEST(ProjectTrust, AProjectMaySetReadOnlyButNeverClearIt) {
    Trust t;
    EXPECT_FALSE(t.load(t.repo).read_only);
    t.dir.write("clone/.quorvel-core.toml", "[default]\nread_only = true\n");
    EXPECT_TRUE(t.load(fs::canonical(t.dir.path()) / "clone").read_only);

    t.dir.write("home/config.toml", "[default]\nread_only = true\n");
    t.write(".quorvel-core.toml", "[default]\nread_only = false\n");
    EXPECT_TRUE(t.load(t.repo).read_only);
}

} // namespace project_trust_test
