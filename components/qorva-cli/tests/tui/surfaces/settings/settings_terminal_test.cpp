// The settings surface in a real terminal: changing the approval mode writes config.toml and
// the live session takes the new mode.

#include "tui/tmux_pane.hpp"

#include <qorva_testkit/http_server.hpp>
#include <qorva_testkit/temp.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

namespace qorva_cli {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

/// From the workspace to the settings, the approval mode one step on, saved.
void save_the_next_approval_mode(testing::Tmux& t) {
    t.wait_for("◆ QUORVEL");
    // Through the ring: Tab leaves the workspace (which types digits), "4" is the settings.
    t.keys({"Tab"});
    t.wait_for("Sub-Agents");
    t.keys({"4"});
    t.wait_for("Quorvel · Settings");
    t.keys({"Enter"});
    t.wait_for("Settings · Approval");
    t.keys({"j"});
    t.keys({"Enter"});
    t.wait_for("✓ saved · now live");
}

TEST(SettingsTerminal, ChangingTheApprovalModeWritesConfigAndGoesLive) {
    if (auto why = testing::missing_tmux(); !why.empty()) GTEST_SKIP() << why;
    qorva_testkit::TempHome home;
    qorva_testkit::LoopbackServer server;
    std::filesystem::create_directories(home.quorvel_home());
    const auto config = home.quorvel_home() / "config.toml";
    std::ofstream(config) << "[default]\nprovider = \"anthropic\"\nmodel = \"claude-sonnet-4-6\"\n\n[providers.anthropic]\n"
                          << "api_key = \"test\"\nbase_url = \"" << server.url() << "\"\n";
    testing::Tmux t(home, {});
    ASSERT_TRUE(t.started());
    save_the_next_approval_mode(t);
    std::ifstream in(config);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_THAT(text.str(), HasSubstr("approval_mode = \"auto-edit\""));
    EXPECT_THAT(text.str(), HasSubstr("api_key = \"test\"")) << "the rest of the file stays";
    // Back in the workspace the status row names the live mode.
    t.keys({"Escape"});
    std::string screen;
    for (int i = 0; i < 400; ++i) {
        screen = t.screen();
        if (screen.find("Quorvel · Settings") == std::string::npos) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_THAT(screen, Not(HasSubstr("Quorvel · Settings")));
    EXPECT_THAT(screen, HasSubstr(" Auto-edit ")) << screen;
    t.keys({"C-c", "C-c"});
    testing::expect_terminal_restored(t.wait_for("extproc"));
}

TEST(SettingsTerminal, SavingOneSettingChangesOneLine) {
    if (auto why = testing::missing_tmux(); !why.empty()) GTEST_SKIP() << why;
    qorva_testkit::TempHome home;
    qorva_testkit::LoopbackServer server;
    std::filesystem::create_directories(home.quorvel_home());
    const auto config = home.quorvel_home() / "config.toml";
    const std::string head = "# my setup\n[default]\nprovider = \"anthropic\"   # the usual\nmodel = \"claude-sonnet-4-6\"\n";
    const std::string tail = "\n[providers.anthropic]\napi_key = \"test\"\nbase_url = \"" + server.url() + "\"\n";
    std::ofstream(config) << head << tail;
    testing::Tmux t(home, {});
    ASSERT_TRUE(t.started());
    save_the_next_approval_mode(t);
    std::ifstream in(config);
    std::stringstream text;
    text << in.rdbuf();
    // The approval mode, and none of the settings left at their defaults.
    EXPECT_EQ(text.str(), head + "approval_mode = \"auto-edit\"\n" + tail);
    t.keys({"C-c", "C-c"});
    testing::expect_terminal_restored(t.wait_for("extproc"));
}

} // namespace
} // namespace qorva_cli
