/*
 * Checks how the memory paths are derived from environment variables and project paths, using
 * made-up environments so that the real one plays no part. The base directory is settled first,
 * the databases, change logs and sessions hang below it, and a project path becomes one directory
 * name through its slug. The last test creates real directories to see which of them are listed as
 * holding a database.
 */
#include <qorva_memory/paths/paths.hpp>

#include <qorva_base/env.hpp>
#include <qorva_config/paths.hpp>
#include <qorva_testkit/temp.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace qorva_memory {
namespace {

namespace fs = std::filesystem;

TEST(MemoryBaseDir, PrecedenceOfTheVariablesAndTheConfigurationHome) {
    struct Case {
        const char* name;
        qorva_base::MapEnvironment env;
        fs::path expected;
    };
    // The byte 0xff cannot occur in valid UTF-8.
    const std::string not_utf8 = "/mem\xff";
    Case cases[] = {
        {"memory dir wins", {{"QORVA_MEMORY_DIR", "/m"}, {"OSTREL_MEMORY_DIR", "/o"}}, "/m"},
        {"empty memory dir falls to the legacy one",
         {{"QORVA_MEMORY_DIR", ""}, {"OSTREL_MEMORY_DIR", "/mnt/mem"}},
         "/mnt/mem"},
        {"invalid UTF-8 is unset", {{"QORVA_MEMORY_DIR", not_utf8}, {"OSTREL_MEMORY_DIR", "/o"}}, "/o"},
        {"both unset gives the configuration home", {{"QUORVEL_HOME", "/data/q"}}, "/data/q"},
        {"an empty legacy variable too",
         {{"OSTREL_MEMORY_DIR", ""}, {"QUORVEL_HOME", "/data/q"}},
         "/data/q"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(memory_base_dir(c.env), c.expected) << c.name;
    }
    qorva_base::MapEnvironment unset;
    EXPECT_EQ(memory_base_dir(unset), qorva_config::config_home_dir(unset));
}

TEST(MemoryPaths, LayoutUnderTheBase) {
    const qorva_base::MapEnvironment env{{"QORVA_MEMORY_DIR", "/b"}};
    EXPECT_EQ(global_memory_db_path(env), fs::path("/b/memory/memory.db"));
    EXPECT_EQ(audit_db_path(env), fs::path("/b/memory/audit.db"));
    EXPECT_EQ(changelog_path("project", env), fs::path("/b/memory/changelog/project.changelog.jsonl"));
    EXPECT_EQ(session_memory_db_path("boot", env), fs::path("/b/memory/sessions/boot.db"));
    EXPECT_EQ(session_memory_db_path("", env), fs::path("/b/memory/sessions/.db"));
    // Takes no environment: this database lives inside the project, wherever the base is. The auto
    // memory directory is the opposite, under the base and named by the project's slug.
    EXPECT_EQ(project_memory_db_path("/home/me/proj"),
              fs::path("/home/me/proj/.quorvel-core/memory/memory.db"));
    EXPECT_EQ(project_auto_memory_dir("/home/me/proj", env),
              fs::path("/b/projects/-home-me-proj/memory"));
}

TEST(ProjectSlug, Table) {
    struct Case {
        std::string text;
        std::string slug;
    };
    // These two straddle the length limit: 200 characters are kept whole, while 201 are cut to 200
    // and get a hyphen and a hash, so that long paths with the same beginning can still differ.
    const std::string a200(200, 'a');
    const std::string a201(201, 'a');
    const Case cases[] = {
        {"/home/me/proj", "-home-me-proj"},
        {"", ""},
        {"caf\xc3\xa9", "caf-"},                 // é is one character, one hyphen
        {"\xf0\x9f\x98\x80x", "-x"},             // so is a four-byte one
        {"a/b", "a-b"},
        {"a:b", "a-b"},
        {"MiXeD09", "MiXeD09"},
        {a200, a200},
        {a201, a200 + "-28941e1e1c49bb62"},
    };
    for (const auto& c : cases) EXPECT_EQ(project_slug(c.text), c.slug) << c.text;

    // 200 characters of slug from more bytes stays unhashed; 201 characters is hashed.
    std::string accents;
    // 200 two-byte characters are 400 bytes but 200 hyphens, so the limit is measured on the slug
    // and not on the input.
    for (int i = 0; i < 200; ++i) accents += "\xc3\xa9";
    EXPECT_EQ(project_slug(accents), std::string(200, '-'));
    const std::string hashed = project_slug(accents + "x");
    EXPECT_EQ(hashed.substr(0, 201), std::string(200, '-') + "-");
    EXPECT_GT(hashed.size(), 201u);
    // After the 200 characters and the hyphen come 1 to 16 characters of hash, so the length lies
    // between 202 and 217.
    EXPECT_LE(hashed.size(), 217u);
}

TEST(ListDirsWithMemoryDb, KeepsOnlyRealDirectoriesHoldingADatabaseFile) {
    qorva_testkit::TempDir dir;
    // A directory that does not exist gives an empty list, not an error.
    EXPECT_TRUE(list_dirs_with_memory_db(dir.path() / "missing").empty());
    // An empty file is enough, so the listing goes by the file's presence and not its contents.
    dir.write("good/memory.db", "");
    dir.make_dir("dir-db/memory.db");            // memory.db is a directory
    dir.make_dir("empty");
    dir.write("plain-file", "");
    // If links were followed, good would be listed twice, once under the name link.
    fs::create_directory_symlink(dir.path() / "good", dir.path() / "link");
    const auto found = list_dirs_with_memory_db(dir.path());
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].first, "good");
    EXPECT_EQ(found[0].second, dir.path() / "good" / "memory.db");
}

} // namespace
} // namespace qorva_memory
