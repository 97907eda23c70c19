// Writing the settings that the settings screen saves into the user's config.toml: from the
// defaults when there is no file, in place when the layout allows it, and never half.

#include <qorva_config/config_writer.hpp>

#include <qorva_config/config.hpp>
#include <qorva_config/toml/source.hpp>

#include <qorva_base/env.hpp>
#include <qorva_testkit/temp.hpp>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {
namespace config_save_test {

using namespace qorva_config;

// Gives the permission bits of the path, or 0 when stat fails. Since 0 equals neither 0600 nor
// 0700, a missing file fails the mode checks below instead of passing unnoticed.
unsigned mode_of(const std::filesystem::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return 0;
    // The mask drops the file type bits that share st_mode: a regular file with 0100600 comes out
    // as 0600.
    return static_cast<unsigned>(info.st_mode) & 07777u;
}

/// A data home in a temporary directory.
struct SaveWorld {
    qorva_testkit::TempDir dir;
    qorva_base::MapEnvironment env;

    // The home is taken relative to the temporary directory and handed over through env, the same
    // object that the tests pass to write_config_toml. path() reads the variable back, so the
    // tests look at the home that the writer was given.
    explicit SaveWorld(const std::filesystem::path& home = "home") { env.set("QUORVEL_HOME", dir.file(home).string()); }
    std::filesystem::path path() const { return std::filesystem::path(*env.get("QUORVEL_HOME")) / "config.toml"; }
};

// Gives a value to all five settings, so that a save with them touches four tables: [default],
// [compact], [plan] and [memory].
ConfigSaveSettings settings() {
    ConfigSaveSettings s;
    s.max_turns = 40;
    s.approval_mode = ApprovalMode::AutoEdit;
    s.compaction = CompactionMode::Full;
    s.plan_first = true;
    s.memory_enabled = false;
    return s;
}

TEST(WriteConfigToml, WithoutAFileWritesOnlyTheSettingsGiven) {
    SaveWorld world("new/home");
    ASSERT_TRUE(write_config_toml(settings(), world.env).has_value());
    const std::string text = world.dir.read("new/home/config.toml");
    // The whole text is compared, not parts of it, so one extra default key, a different table
    // order or a missing blank line fails the test.
    EXPECT_EQ(text, "[default]\nmax_turns = 40\napproval_mode = \"auto-edit\"\n\n[compact]\ncompaction = \"full\"\n\n"
                    "[plan]\nplan_first = true\n\n[memory]\nenabled = false\n");
    // What the loader reads back: the five values, every other key at its default.
    Config expected = default_config();
    expected.default_section.max_turns = 40;
    expected.default_section.approval_mode = ApprovalMode::AutoEdit;
    expected.compact.compaction = CompactionMode::Full;
    expected.plan.plan_first = true;
    // The memory section is optional and has to be created before its field can be set. The saved
    // file holds only enabled, so the other memory values must come back as MemoryConfig{} has
    // them.
    expected.memory = MemoryConfig{};
    expected.memory->enabled = false;
    Config read = parse_config_text(text).value();
    // The session directory is levelled out first, so the comparison below rests on the saved keys
    // and the other defaults, not on where sessions are kept.
    read.session.directory = expected.session.directory;
    EXPECT_EQ(config_serialize(read).value(), config_serialize(expected).value());
    EXPECT_EQ(mode_of(world.path()), 0600u);
    EXPECT_EQ(mode_of(world.path().parent_path()), 0700u);
}

// Covers settings left unset: each case gives one setting, the last gives none, and only the given
// one may show up in the file. A given false is still written, as the plan_first case shows, so
// "not given" and "false" must stay apart.
TEST(WriteConfigToml, ASettingNotGivenIsNotWritten) {
    // Changing one setting pins none of today's defaults into the user's file.
    struct Case {
        void (*set)(ConfigSaveSettings&);
        std::string added;
    };
    // [default] is the last table here, so a new key of that table lands at the end of the text,
    // while a key of another table needs a blank line and its own header first. The comments are
    // there to show that they survive.
    const std::string before = "# mine\n[default]\nprovider = \"openai\"  # work\n";
    const Case cases[] = {
        {[](ConfigSaveSettings& s) { s.approval_mode = ApprovalMode::Force; }, "approval_mode = \"force\"\n"},
        {[](ConfigSaveSettings& s) { s.max_turns = 12; }, "max_turns = 12\n"},
        {[](ConfigSaveSettings& s) { s.plan_first = false; }, "\n[plan]\nplan_first = false\n"},
        {[](ConfigSaveSettings& s) { s.memory_enabled = true; }, "\n[memory]\nenabled = true\n"},
        {[](ConfigSaveSettings&) {}, ""},
    };
    for (const auto& c : cases) {
        SaveWorld world;
        world.dir.write("home/config.toml", before);
        ConfigSaveSettings given;
        c.set(given);
        ASSERT_TRUE(write_config_toml(given, world.env).has_value());
        // Comparing with the old text plus the addition also proves that not one earlier byte
        // changed; with nothing given the file stays as it was.
        EXPECT_EQ(world.dir.read("home/config.toml"), before + c.added);
    }
}

TEST(WriteConfigToml, SetsTheFiveKeysInPlaceAndMakesTheFileOwnerOnly) {
    SaveWorld world;
    // Mixes the situations an edit in place meets: max_turns and enabled exist and are replaced,
    // approval_mode is missing from a table that exists, and [compact] and [plan] are missing
    // altogether. The unknown key and table must come through untouched.
    const std::string before = "# my notes\n[default]\nmodel = \"m\"   # keep\nmax_turns = 7 # turns\nmystery = 1\n"
                               "[unknown]\nx = 2\n"
                               "[security]\ntrusted_projects = [\"/work/repo\"]\n[memory]\nenabled = true\n";
    world.dir.write("home/config.toml", before);
    // Starts from a wider mode, so that 0600 after the save shows that the writer narrows an
    // existing file too.
    ASSERT_EQ(::chmod(world.path().c_str(), 0644), 0);
    ASSERT_TRUE(write_config_toml(settings(), world.env).has_value());
    const std::string after = world.dir.read("home/config.toml");
    // The replaced value keeps its trailing comment, and approval_mode goes in after the last key
    // of [default], before [unknown]; further down it would belong to another table. The new
    // tables follow at the end.
    EXPECT_EQ(after, "# my notes\n[default]\nmodel = \"m\"   # keep\nmax_turns = 40 # turns\nmystery = 1\n"
                     "approval_mode = \"auto-edit\"\n"
                     "[unknown]\nx = 2\n"
                     "[security]\ntrusted_projects = [\"/work/repo\"]\n[memory]\nenabled = false\n"
                     "\n[compact]\ncompaction = \"full\"\n"
                     "\n[plan]\nplan_first = true\n");
    EXPECT_EQ(mode_of(world.path()), 0600u);

    // What the loader reads back is what the surface saved.
    Config read = parse_config_text(after).value();
    EXPECT_EQ(read.default_section.max_turns, std::optional<std::uint64_t>(40));
    EXPECT_EQ(read.default_section.approval_mode, ApprovalMode::AutoEdit);
    EXPECT_EQ(read.compact.compaction, CompactionMode::Full);
    EXPECT_TRUE(read.plan.plan_first);
    ASSERT_TRUE(read.memory.has_value());
    EXPECT_FALSE(read.memory->enabled);

    // A second save without a change writes the same text.
    ASSERT_TRUE(write_config_toml(settings(), world.env).has_value());
    // [compact] and [plan] exist by now, so this save has to find their keys; appending them again
    // would define the tables twice.
    EXPECT_EQ(world.dir.read("home/config.toml"), after);
}

// An inline table is closed on its one line, and TOML forbids extending it with a [default]
// header, so keys cannot be slotted in. The rewrite keeps model from the old file and writes out
// defaults such as provider, which an edit in place leaves out.
TEST(WriteConfigToml, ALayoutThatCannotTakeTheKeysInPlaceIsRewrittenWhole) {
    SaveWorld world;
    world.dir.write("home/config.toml", "default = { model = \"m\" }\n");
    ASSERT_TRUE(write_config_toml(settings(), world.env).has_value());
    const std::string after = world.dir.read("home/config.toml");
    EXPECT_TRUE(after.starts_with("[default]\nprovider = \"anthropic\"\nmodel = \"m\"\n")) << after;
    EXPECT_NE(after.find("max_turns = 40\n"), std::string::npos) << after;
}

/// A directory whose path leaves room for "config.toml" but not for the writer's longer
/// temporary name, so that creating the temporary file fails whoever runs the test.
std::filesystem::path too_deep_for_a_temporary_file(const qorva_testkit::TempDir& dir) {
    constexpr std::size_t target = 4081; // + "/config.toml" fits 4095, + "/.tmp" and 12 more does not
    std::filesystem::path path = dir.path();
    while (path.native().size() < target) {
        // One character is kept back for the separator that the append adds. From a path of 20
        // characters, twenty rounds of 201 reach 4040; then room is 40, and 4040 + 1 + 40 gives
        // exactly 4081.
        std::size_t room = target - path.native().size() - 1;
        // The cap of 200 keeps each directory name under the usual limit of 255 bytes for one path
        // component.
        path /= std::string(std::min<std::size_t>(room, 200), 'd');
    }
    std::filesystem::create_directories(path);
    return path;
}

TEST(WriteConfigToml, EveryFailureLeavesTheOldFileAlone) {
    struct Case {
        std::string name;
        std::function<std::filesystem::path(const qorva_testkit::TempDir&)> prepare; // the data home
        std::string before;                                                        // "" leaves no file
        // Also steers the loop below, which picks the extra checks of a case by comparing this
        // text.
        std::string error_start;
    };
    const std::vector<Case> cases = {
        {"a syntax error",
         [](const auto& dir) {
             dir.write("home/config.toml", "[default\nmodel = 1\n");
             return dir.file("home");
         },
         "[default\nmodel = 1\n", "parsing "},
        {"a value of the wrong type",
         [](const auto& dir) {
             // This is valid TOML, so only reading it as a configuration can reject it. The save
             // must refuse it even though max_tokens is not among the keys it sets.
             dir.write("home/config.toml", "[default]\nmax_tokens = \"many\"\n");
             return dir.file("home");
         },
         "[default]\nmax_tokens = \"many\"\n", "parsing "},
        {"a directory at the file's place", [](const auto& dir) { return dir.make_dir("home/config.toml").parent_path(); },
         "", "reading "},
        {"a file in place of the data home",
         [](const auto& dir) {
             // A regular file stands where a parent directory is needed, so the data home cannot
             // be created below it.
             dir.write("blocker", "x");
             return dir.file("blocker/home");
         },
         "", "creating config dir "},
        {"no room for the temporary file",
         [](const auto& dir) {
             auto home = too_deep_for_a_temporary_file(dir);
             std::ofstream(home / "config.toml") << "[default]\nmodel = \"kept\"\n";
             return home;
         },
         "[default]\nmodel = \"kept\"\n", "writing "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        qorva_testkit::TempDir dir;
        const std::filesystem::path home = c.prepare(dir);
        qorva_base::MapEnvironment env{{"QUORVEL_HOME", home.string()}};
        auto saved = write_config_toml(settings(), env);
        ASSERT_FALSE(saved.has_value());
        EXPECT_TRUE(saved.error().display().starts_with(c.error_start)) << saved.error().display();
        const auto path = home / "config.toml";
        // Only these cases leave a regular config.toml behind to compare with; in the others its
        // place is a directory or cannot be reached. Their messages must also name the full path
        // of the file.
        if (c.error_start == "parsing " || c.error_start == "writing ") {
            EXPECT_TRUE(saved.error().display().starts_with(c.error_start + path.string() + ": "))
                << saved.error().display();
            std::ifstream in(path, std::ios::binary);
            std::ostringstream now;
            now << in.rdbuf();
            EXPECT_EQ(now.str(), c.before);
        }
        if (c.error_start == "creating config dir ") {
            EXPECT_EQ(saved.error().display(), "creating config dir " + home.string() + ": Not a directory (os error 20)");
        }
        // The blocked case has no home directory to list. In the others, no temporary file may
        // remain after the failure.
        if (std::filesystem::is_directory(home)) {
            for (const auto& entry : std::filesystem::directory_iterator(home)) {
                EXPECT_FALSE(entry.path().filename().string().starts_with(".tmp")) << entry.path();
            }
        }
    }
}

} // namespace config_save_test
} // namespace
