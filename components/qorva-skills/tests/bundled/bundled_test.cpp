/*
 * Exercises the shared registry of bundled skills and the helpers that give their supporting files
 * a place on disk. Registered skills stay until init_bundled_skills resets the list to the
 * built-in one, so tests that read records start with that call. Path and directory names are
 * checked through map-backed environments, which keeps the real TMPDIR and XDG_RUNTIME_DIR out of
 * the results. The last two tests create real entries under a temporary directory and check
 * permissions, links and removal.
 */
#include <qorva_skills/bundled/bundled.hpp>
#include <qorva_skills/substitute/substitute.hpp>

#include <qorva_testkit/temp.hpp>

#include <fmt/format.h>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qs = qorva_skills;
namespace fs = std::filesystem;

namespace {

// Leaves context and model empty unless given, so a test sets just the fields whose conversion it
// checks.
qs::BundledSkill skill(std::string name, std::optional<std::string> context = std::nullopt,
                       std::optional<std::string> model = std::nullopt) {
    qs::BundledSkill s;
    s.name = std::move(name);
    s.context = std::move(context);
    s.model = std::move(model);
    return s;
}

} // namespace

TEST(BundledSkills, InitRegistersHelloOnly) {
    qs::init_bundled_skills();
    // Registered between two init calls to show that the second one clears the list instead of
    // adding to it; otherwise two or more records would come back.
    qs::register_bundled_skill(skill("plugin-skill"));
    qs::init_bundled_skills();
    auto records = qs::bundled_skill_records();
    ASSERT_EQ(records.size(), 1U);
    const auto& hello = records[0];
    EXPECT_EQ(hello.name, "hello");
    EXPECT_EQ(hello.description, "A simple greeting skill for testing the bundled skill framework.");
    EXPECT_EQ(hello.description.size(), 64U);
    EXPECT_TRUE(hello.description_from_front_matter);
    EXPECT_EQ(hello.body, "Hello! I'm a bundled skill. How can I help you today?");
    EXPECT_EQ(hello.body_len, 53U);
    // What a call hands the model reads well with and without arguments.
    EXPECT_EQ(qs::substitute_skill_body(hello, std::nullopt, std::nullopt),
              "Hello! I'm a bundled skill. How can I help you today?");
    // The body has no placeholder, so the arguments are appended after a blank line instead of
    // being lost.
    EXPECT_EQ(qs::substitute_skill_body(hello, "Ada", std::nullopt),
              "Hello! I'm a bundled skill. How can I help you today?\n\nARGUMENTS: Ada");
    EXPECT_EQ(hello.source, qs::SkillSource::Bundled);
    EXPECT_EQ(hello.loaded_from, qs::LoadedFrom::Bundled);
    EXPECT_TRUE(hello.user_invocable);
    EXPECT_FALSE(hello.hide_from_slash_command_tool);
    EXPECT_FALSE(hello.context_fork);
    EXPECT_FALSE(hello.skill_dir);
}

TEST(BundledSkills, RecordConversion) {
    qs::init_bundled_skills();
    qs::register_bundled_skill(skill("a", "fork", "inherit"));
    // Same name as the entry before: duplicates are kept, in registration order, giving hello plus
    // two. Only the exact lowercase "fork" sets context_fork, so "Fork" does not.
    qs::register_bundled_skill(skill("a", "Fork"));
    auto records = qs::bundled_skill_records();
    ASSERT_EQ(records.size(), 3U);
    EXPECT_EQ(records[1].model, "inherit");
    EXPECT_TRUE(records[1].context_fork);
    EXPECT_FALSE(records[2].context_fork);
    // The registry outlives the test, so the extra entries are dropped here.
    qs::init_bundled_skills();
}

TEST(BundledSkills, ResolvingSupportingFiles) {
    const fs::path dir = "/root/x";
    EXPECT_EQ(*qs::resolve_bundled_skill_file(dir, "references/guide.md"), dir / "references/guide.md");
    EXPECT_TRUE(qs::resolve_bundled_skill_file(dir, "./guide.md"));
    // "a/../../x" climbs above the directory, and "a/.." lands on the directory itself, which is
    // refused as well.
    for (std::string_view escaping : {"../x", "a/../../x", "a/.."})
        EXPECT_EQ(qs::resolve_bundled_skill_file(dir, escaping).error().display(),
                  fmt::format("bundled skill file path escapes skill dir: {}", escaping));
    // Backslash roots and drive prefixes are refused even on POSIX, where "C:x" would be an
    // ordinary relative name.
    for (std::string_view rooted : {"/etc/passwd", "\\temp\\x", "C:x", "C:\\x"})
        EXPECT_EQ(qs::resolve_bundled_skill_file(dir, rooted).error().display(),
                  fmt::format("bundled skill file path must be relative: {}", rooted));
}

TEST(BundledSkills, DirectoryNames) {
    const qorva_base::MapEnvironment env{{"TMPDIR", "/t"}};
    // The process id is part of the root's name, so two running processes do not share a
    // directory.
    EXPECT_EQ(*qs::bundled_skill_dir("hello", env),
              fs::path(fmt::format("/t/quorvel-core-bundled-skills-{}/hello", ::getpid())));
    qorva_testkit::TempDir run_dir;
    const qorva_base::MapEnvironment runtime{{"XDG_RUNTIME_DIR", run_dir.path().string()}, {"TMPDIR", "/t"}};
    EXPECT_EQ(qs::bundled_skills_root(runtime).parent_path(), run_dir.path());
    // A runtime directory that does not exist is passed over in favour of TMPDIR.
    const qorva_base::MapEnvironment missing{{"XDG_RUNTIME_DIR", "/nonexistent/run"}, {"TMPDIR", "/t"}};
    EXPECT_EQ(qs::bundled_skills_root(missing).parent_path(), "/t");
    for (std::string_view bad : {"..", "a/b", "c:x", "", "."})
        EXPECT_FALSE(qs::bundled_skill_dir(bad, env)) << bad;
}

TEST(BundledSkills, PrivateDirectoriesAndFiles) {
    qorva_testkit::TempDir dir;
    const auto root = dir.path() / "root" / "skill" / "scripts";
    ASSERT_TRUE(qs::create_private_dir(root));
    struct stat info {};
    // Looks at the topmost directory created, not the leaf: parents made on the way must be
    // private too.
    ASSERT_EQ(::stat((dir.path() / "root").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700U);
    ASSERT_TRUE(qs::create_private_dir(root)); // ours already: accepted

    // The caller owns the returned descriptor and has to close it.
    auto fd = qs::create_private_file(root / "run.sh");
    ASSERT_TRUE(fd);
    ::close(*fd);
    ASSERT_EQ(::stat((root / "run.sh").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600U);
    // Creation is exclusive: an existing file gives an error and is neither opened nor truncated.
    EXPECT_EQ(qs::create_private_file(root / "run.sh").error().code, std::errc::file_exists);

    fs::create_symlink(dir.path() / "root", dir.path() / "link");
    // The link's target is itself a 0700 directory, so it is the link that causes the refusal.
    EXPECT_FALSE(qs::create_private_dir(dir.path() / "link"));
    EXPECT_FALSE(qs::create_private_file(dir.path() / "link2" / "x"));
    fs::create_symlink(root / "run.sh", root / "linked.sh");
    EXPECT_FALSE(qs::create_private_file(root / "linked.sh"));

    const auto open_dir = dir.make_dir("open");
    ::chmod(open_dir.c_str(), 0755);
    EXPECT_FALSE(qs::create_private_dir(open_dir));
}

TEST(BundledSkills, RemovalChecksTheRootFirst) {
    qorva_testkit::TempDir dir;
    const qorva_base::MapEnvironment env{{"TMPDIR", dir.path().string()}};
    const auto root = qs::bundled_skills_root(env);
    qs::remove_bundled_skills_temp_dir(env); // nothing there: nothing happens

    { std::ofstream(root) << "a plain file"; }
    qs::remove_bundled_skills_temp_dir(env);
    EXPECT_TRUE(fs::is_regular_file(root));
    // Frees the name so that a directory can take the plain file's place.
    fs::remove(root);

    fs::create_directory(root);
    ::chmod(root.c_str(), 0755);
    qs::remove_bundled_skills_temp_dir(env);
    EXPECT_TRUE(fs::is_directory(root)); // not private: left alone
    ::chmod(root.c_str(), 0700);
    qorva_testkit::TempDir unused;
    // With mode 0700 the root is accepted, and the child directory makes the removal below prove
    // that it is recursive.
    ASSERT_TRUE(qs::create_private_dir(root / "hello"));
    qs::remove_bundled_skills_temp_dir(env);
    EXPECT_FALSE(fs::exists(root));
}
