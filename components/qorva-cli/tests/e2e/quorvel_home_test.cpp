// Where the commands that write the user's files put them, with QUORVEL_HOME set and without:
// one folder moves them all, as "Where data lives" in the README says.

#include "cli_process.hpp"

#include <qorva_testkit/doc_examples.hpp>
#include <qorva_testkit/temp.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace qorva_cli {
namespace {

namespace fs = std::filesystem;

namespace quorvel_home_test {

const std::string plugin_manifest =
    "[plugin]\nname = \"my-plugin\"\nversion = \"0.1.0\"\ndescription = \"Echoes.\"\nentry = \"plugin.py\"\n"
    "license = \"MIT\"\n[runtime]\nkind = \"subprocess\"\n[runtime.subprocess]\nbinary_path = \"plugin.py\"\n";

/// The regular files under `dir`, relative to it, sorted; none when it does not exist.
std::vector<std::string> files_under(const fs::path& dir) {
    std::vector<std::string> found;
    std::error_code ec;
    if (!fs::exists(dir, ec)) return found;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        if (entry.is_regular_file()) found.push_back(fs::relative(entry.path(), dir).string());
    }
    std::sort(found.begin(), found.end());
    return found;
}

struct Case {
    std::string label;
    qorva_testkit::QuorvelHome quorvel_home;
};

} // namespace quorvel_home_test

TEST(QuorvelHome, PluginInstallAgentCreateAndCronAddWriteWhereTheReadmeSays) {
    using namespace quorvel_home_test;
    for (const Case& c : {Case{"QUORVEL_HOME set", qorva_testkit::QuorvelHome::Set},
                          Case{"QUORVEL_HOME unset", qorva_testkit::QuorvelHome::Unset}}) {
        SCOPED_TRACE(c.label);
        qorva_testkit::TempHome home(c.quorvel_home);
        const bool moved = c.quorvel_home == qorva_testkit::QuorvelHome::Set;
        // With QUORVEL_HOME, that one folder; without, the data home and ~/.quorvel.
        const fs::path data_home = moved ? home.quorvel_home() : home.data_home() / "quorvel-core";
        const fs::path program_dir = moved ? home.quorvel_home() : home.home() / ".quorvel";

        home.dir().write("work/my-plugin/plugin.toml", plugin_manifest);
        home.dir().write("work/my-plugin/plugin.py", "#!/bin/sh\n");
        const testing::CliOptions in_work{.cwd = home.dir().file("work")};
        const auto installed = testing::run_cli({"plugin", "install", "my-plugin", "--source", "./my-plugin"}, in_work);
        ASSERT_EQ(installed.code, 0) << installed.err;
        EXPECT_THAT(installed.out, ::testing::StartsWith("Installed plugin my-plugin into " +
                                                         (data_home / "plugins" / "my-plugin").string() + ".\n"));

        const auto created = testing::run_cli({"agent", "create", "my-arch", "--inherit-from", "architect"}, in_work);
        ASSERT_EQ(created.code, 0) << created.err;
        EXPECT_EQ(created.out, "created " + (program_dir / "agents" / "my-arch.toml").string() + "\n");

        const auto added = testing::run_cli({"cron", "add", "0 9 * * *", "--skill", "status"}, in_work);
        ASSERT_EQ(added.code, 0) << added.err;

        EXPECT_EQ(files_under(data_home / "plugins"),
                  (std::vector<std::string>{"my-plugin/plugin.py", "my-plugin/plugin.toml"}));
        EXPECT_EQ(files_under(program_dir / "agents"), (std::vector<std::string>{"my-arch.toml"}));
        EXPECT_THAT(files_under(program_dir / "cron"), ::testing::Contains("jobs.json"));
        // Nothing of them went anywhere else.
        EXPECT_EQ(files_under(home.data_home() / "quorvel"), std::vector<std::string>{});
        if (moved) {
            EXPECT_EQ(files_under(home.home() / ".quorvel"), std::vector<std::string>{});
        }

        // What the commands wrote is what they read back.
        EXPECT_THAT(testing::run_cli({"plugin", "list"}, in_work).out, ::testing::HasSubstr("my-plugin"));
        EXPECT_THAT(testing::run_cli({"agent", "list"}, in_work).out, ::testing::HasSubstr("my-arch"));
        EXPECT_THAT(testing::run_cli({"cron", "list"}, in_work).out, ::testing::HasSubstr("skill    status"));

        // Installing over it says how to go on; removing takes out what the listing shows, the
        // folder included, and a new version installs in its place.
        const auto again = testing::run_cli({"plugin", "install", "my-plugin", "--source", "./my-plugin"}, in_work);
        EXPECT_EQ(again.code, 1);
        EXPECT_EQ(again.err, "error: plugin my-plugin is already installed; remove it first (quorvel-core plugin "
                             "remove my-plugin)\n");
        const auto removed = testing::run_cli({"plugin", "remove", "my-plugin"}, in_work);
        ASSERT_EQ(removed.code, 0) << removed.err;
        EXPECT_EQ(removed.out, "Removed plugin my-plugin.\n  deleted " +
                                   (data_home / "plugins" / "my-plugin").string() + "\n");
        EXPECT_THAT(testing::run_cli({"plugin", "list"}, in_work).out, ::testing::Not(::testing::HasSubstr("my-plugin")));
        EXPECT_EQ(files_under(data_home / "plugins"), std::vector<std::string>{});
        const auto gone = testing::run_cli({"plugin", "remove", "my-plugin"}, in_work);
        EXPECT_EQ(gone.code, 1);
        EXPECT_EQ(gone.err, "error: plugin my-plugin is not installed\n");
        home.dir().write("work/my-plugin/plugin.py", "#!/bin/sh\necho 2\n");
        const auto reinstalled = testing::run_cli({"plugin", "install", "my-plugin", "--source", "./my-plugin"}, in_work);
        ASSERT_EQ(reinstalled.code, 0) << reinstalled.err;
        EXPECT_EQ(qorva_testkit::read_text_file(data_home / "plugins" / "my-plugin" / "plugin.py"), "#!/bin/sh\necho 2\n");
    }
}

TEST(QuorvelHome, PluginsInstalledByEarlierReleasesStillLoad) {
    qorva_testkit::TempHome home;
    const fs::path legacy = home.data_home() / "quorvel" / "plugins";
    home.dir().write(fs::relative(legacy / "old-plugin" / "plugin.toml", home.root()),
                     "[plugin]\nname = \"old-plugin\"\nversion = \"0.2.0\"\ndescription = \"d\"\nentry = \"p\"\n"
                     "license = \"MIT\"\n[runtime]\nkind = \"subprocess\"\n[runtime.subprocess]\nbinary_path = \"p\"\n");
    const auto listed = testing::run_cli({"plugin", "list"}, {.cwd = home.root()});
    ASSERT_EQ(listed.code, 0) << listed.err;
    // Both folders are named, the plugins root first.
    EXPECT_THAT(listed.out, ::testing::HasSubstr("On-disk plugins (" + (home.quorvel_home() / "plugins").string() +
                                                 ", " + legacy.string() + "):\n"))
        << listed.out;
    // Found where it was; unsigned, it is not loaded, and the listing says why.
    EXPECT_THAT(listed.out, ::testing::HasSubstr("  old-plugin           0.2.0      not loaded: ")) << listed.out;
}

} // namespace
} // namespace qorva_cli
