/*
 * Runs extraction of bundled skills end to end: skills are registered, written below a root taken
 * from the environment, and returned as records whose skill_dir is set only when their files were
 * written. Failures do not stop the run; they appear as lines on stderr, which the extract helper
 * captures together with the records. The fixture gives each test its own temporary root and
 * resets the shared registry afterwards.
 */
#include <qorva_skills/bundled/extract.hpp>

#include <qorva_testkit/temp.hpp>

#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace qs = qorva_skills;
namespace fs = std::filesystem;

namespace {

qs::BundledSkill with_files(std::string name,
                            std::vector<std::pair<std::string, std::string>> files) {
    qs::BundledSkill s;
    s.name = std::move(name);
    s.description = "d";
    s.files = std::move(files);
    return s;
}

// Uses lstat, so a symbolic link would be judged by its own mode and not by its target's.
unsigned mode_of(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 0777;
}

struct Extracted {
    std::vector<qs::SkillRecord> records;
    std::string stderr_text;
};

// Capture has to start before the call. The braced return evaluates left to right, and the text is
// collected once extraction has finished.
Extracted extract(const qorva_base::Environment& env) {
    testing::internal::CaptureStderr();
    auto records = qs::extract_bundled_skills(env);
    return {std::move(records), testing::internal::GetCapturedStderr()};
}

} // namespace

class BundledExtraction : public testing::Test {
protected:
    void TearDown() override { qs::init_bundled_skills(); }
    // Declared before env, whose initializer reads this path; members are built in declaration
    // order.
    qorva_testkit::TempDir tmp;
    qorva_base::MapEnvironment env{{"TMPDIR", tmp.path().string()}};
};

TEST_F(BundledExtraction, HelloAloneWritesNothing) {
    qs::init_bundled_skills();
    auto done = extract(env);
    ASSERT_EQ(done.records.size(), 1U);
    EXPECT_FALSE(done.records[0].skill_dir);
    EXPECT_EQ(done.stderr_text, "");
    EXPECT_FALSE(fs::exists(qs::bundled_skills_root(env)));
}

TEST_F(BundledExtraction, FilesArePrivateAndEveryLoadGivesTheBaseDirectory) {
    qs::init_bundled_skills();
    qs::register_bundled_skill(with_files("tool", {{"SKILL-notes.md", "notes"}, {"scripts/run.sh", "#!/bin/sh\n"}}));
    // The second pass finds the directory already there and must still report it, with the same
    // content and modes.
    for (int load = 0; load < 2; ++load) {
        auto done = extract(env);
        EXPECT_EQ(done.stderr_text, "") << load;
        const fs::path dir = *qs::bundled_skill_dir("tool", env);
        ASSERT_EQ(done.records.size(), 2U);
        EXPECT_EQ(done.records[1].skill_dir, dir.string()) << load;
        std::ifstream notes(dir / "SKILL-notes.md");
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(notes), {}), "notes");
        EXPECT_EQ(mode_of(qs::bundled_skills_root(env)), 0700U);
        EXPECT_EQ(mode_of(dir), 0700U);
        EXPECT_EQ(mode_of(dir / "scripts"), 0700U);
        EXPECT_EQ(mode_of(dir / "scripts/run.sh"), 0600U);
    }
    // Only the skill's own directory is left beside nothing else: no staging directories stay.
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(qs::bundled_skills_root(env))) ++entries;
    EXPECT_EQ(entries, 1U);
    qs::remove_bundled_skills_temp_dir(env);
    EXPECT_FALSE(fs::exists(qs::bundled_skills_root(env)));
}

TEST_F(BundledExtraction, OneBadPathWritesNothingForThatSkillOnly) {
    qs::init_bundled_skills();
    // The first path is fine and the second escapes, so "ok.md" must not be left behind either.
    qs::register_bundled_skill(with_files("bad", {{"ok.md", "x"}, {"../secret.txt", "y"}}));
    // Paths are unique within a skill: the second "a.md" meets the first and fails with errno 17,
    // EEXIST.
    qs::register_bundled_skill(with_files("twice", {{"a.md", "1"}, {"a.md", "2"}}));
    qs::register_bundled_skill(with_files("good", {{"g.md", "g"}}));
    auto done = extract(env);
    const fs::path bad = *qs::bundled_skill_dir("bad", env);
    const fs::path twice = *qs::bundled_skill_dir("twice", env);
    EXPECT_EQ(done.stderr_text,
              "[quorvel-core] failed to extract bundled skill 'bad' to " + bad.string() +
                  ": bundled skill file path escapes skill dir: ../secret.txt\n"
                  "[quorvel-core] failed to extract bundled skill 'twice' to " + twice.string() +
                  ": File exists (os error 17)\n");
    EXPECT_FALSE(fs::exists(bad));
    EXPECT_FALSE(fs::exists(twice));
    // Index 0 is hello, so 1, 2 and 3 are bad, twice and good in registration order.
    EXPECT_FALSE(done.records[1].skill_dir);
    EXPECT_FALSE(done.records[2].skill_dir);
    EXPECT_TRUE(done.records[3].skill_dir);
}

TEST_F(BundledExtraction, ARootThatIsNotPrivateIsNotUsed) {
    qs::init_bundled_skills();
    qs::register_bundled_skill(with_files("tool", {{"a.md", "x"}}));
    const fs::path root = qs::bundled_skills_root(env);
    fs::create_directory_symlink(tmp.path(), root); // someone planted a link
    auto done = extract(env);
    EXPECT_NE(done.stderr_text.find("failed to extract bundled skill 'tool'"), std::string::npos);
    EXPECT_FALSE(done.records[1].skill_dir);
    // The link points at tmp, so following it would have put the skill's directory here.
    EXPECT_FALSE(fs::exists(tmp.path() / "tool"));
}
