// `quorvel-core plugin`: the real program over a temporary data home, and installs from a local
// registry directory and from a loopback code host.

#include "../cli_process.hpp"

#include <qorva_cli/plugins/command.hpp>

#include <qorva_testkit/http_server.hpp>
#include <qorva_testkit/temp.hpp>

#include <gtest/gtest.h>

namespace qorva_cli::plugins {
namespace {

using qorva_cli::testing::run_cli;

TEST(PluginProgram, InstallListRemove) {
    qorva_testkit::TempHome home;
    // The built-in plugins are always there; nothing is installed yet.
    auto listed = run_cli({"plugin", "list"});
    EXPECT_EQ(listed.code, 0) << listed.err;
    EXPECT_TRUE(listed.out.starts_with("Built-in plugins:\n  quorvel-")) << listed.out;
    EXPECT_EQ(listed.out.find("Installed from the registry"), std::string::npos) << listed.out;
    EXPECT_EQ(listed.out.find("On-disk plugins"), std::string::npos) << listed.out;

    auto installed = run_cli({"plugin", "install", "quorvel-movu"});
    EXPECT_EQ(installed.code, 0) << installed.err;
    EXPECT_EQ(installed.out, "Installed plugin quorvel-movu 0.1.0 into " +
                                 (home.quorvel_home() / "plugins").string() + ".\n");
    EXPECT_TRUE(std::filesystem::exists(home.quorvel_home() / "plugins" / "quorvel-movu.json"));

    auto available = run_cli({"plugin", "available"});
    EXPECT_EQ(available.code, 0) << available.err;
    EXPECT_NE(available.out.find("quorvel-movu         0.1.0      (installed)"), std::string::npos) << available.out;
    EXPECT_NE(available.out.find("quorvel-ollama"), std::string::npos) << available.out;

    listed = run_cli({"plugin", "list"});
    EXPECT_NE(listed.out.find("Installed from the registry (" + (home.quorvel_home() / "plugins").string() +
                              "):\n  quorvel-movu         0.1.0"),
              std::string::npos)
        << listed.out;

    auto again = run_cli({"plugin", "install", "quorvel-movu"});
    EXPECT_EQ(again.code, 1);
    EXPECT_EQ(again.err, "error: plugin quorvel-movu is already installed; remove it first (quorvel-core plugin "
                         "remove quorvel-movu)\n");
    auto bad = run_cli({"plugin", "install", "../evil"});
    EXPECT_EQ(bad.code, 1);
    EXPECT_EQ(bad.err, "error: invalid plugin name: ../evil (must match ^[a-z][a-z0-9-]*$)\n");

    auto removed = run_cli({"plugin", "remove", "quorvel-movu"});
    EXPECT_EQ(removed.code, 0) << removed.err;
    EXPECT_EQ(removed.out, "Removed plugin quorvel-movu.\n");
    auto gone = run_cli({"plugin", "remove", "quorvel-movu"});
    EXPECT_EQ(gone.code, 1);
    EXPECT_EQ(gone.err, "error: plugin quorvel-movu is not installed\n");
}

TEST(PluginCommand, InstallsFromALocalRegistryAndFromTheCodeHost) {
    qorva_testkit::TempDir dir;
    dir.write("registry/tool-x.json", R"({"name":"tool-x","version":"2.0.0","description":"local"})");
    std::string printed;
    const auto out = [&](std::string_view text) { printed += text; };
    const auto root = dir.file("root");
    PluginArgs local{root, PluginInstall{"tool-x", dir.file("registry").string(), std::nullopt}};
    ASSERT_TRUE(run_plugin_command(local, out));
    EXPECT_EQ(printed, "Installed plugin tool-x 2.0.0 into " + root.string() + ".\n");

    qorva_testkit::LoopbackServer host;
    host.enqueue(qorva_testkit::Response::json(200, R"({"tag_name":"v3.1.0","body":"from the host"})"));
    PluginCommandOptions options;
    options.release.api_base = host.url();
    printed.clear();
    PluginArgs remote{root, PluginInstall{"tool-y", std::string("someone/tool-y"), std::nullopt}};
    ASSERT_TRUE(run_plugin_command(remote, out, options));
    EXPECT_EQ(printed, "Installed plugin tool-y 3.1.0 into " + root.string() + ".\n");
    EXPECT_EQ(host.requests().at(0).path(), "/repos/someone/tool-y/releases/latest");

    host.enqueue(qorva_testkit::Response::json(404, "{}"));
    PluginArgs missing{root, PluginInstall{"tool-z", std::string("someone/tool-z"), std::nullopt}};
    auto refused = run_plugin_command(missing, out, options);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), "no release asset found for plugin tool-z on github.com");

    auto listed = list_installed_plugins(root);
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 2u);
    EXPECT_EQ((*listed)[1], (PluginManifest{"tool-y", "3.1.0", "from the host", {}, false}));
}

} // namespace
} // namespace qorva_cli::plugins
