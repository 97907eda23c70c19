// The first-run wizard in a real terminal: an empty QUORVEL_HOME opens it, a pasted key is
// checked against a loopback model list, a name is typed, the configuration is written 0600 and
// the workspace follows, rebound to the new provider.

#include "tui/tmux_pane.hpp"

#include <qorva_testkit/http_server.hpp>
#include <qorva_testkit/temp.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <sys/stat.h>

namespace qorva_cli {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST(WizardTerminal, AnEmptyHomeOpensTheWizardAndAPastedKeyConnects) {
    if (auto why = testing::missing_tmux(); !why.empty()) GTEST_SKIP() << why;
    qorva_testkit::TempHome home;
    qorva_testkit::LoopbackServer server;
    server.enqueue(qorva_testkit::Response::json(200, R"({"data":[]})"));
    testing::Tmux t(home, {}, {{"ANTHROPIC_API_BASE", server.url()}});
    ASSERT_TRUE(t.started());
    t.wait_for("Connect a provider");
    t.keys({"Enter"});
    t.paste("sk-ant-pasted-key\n");
    auto screen = t.wait_for("Anthropic detected — press ⏎ to validate.");
    EXPECT_THAT(screen, Not(HasSubstr("sk-ant-pasted-key"))) << "the key is shown masked";
    t.keys({"Enter"});
    t.wait_for("Keys saved");
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].path(), "/v1/models");
    EXPECT_EQ(requests[0].header("x-api-key"), std::optional<std::string>("sk-ant-pasted-key"));
    t.keys({"Enter"});
    t.wait_for("What should I call you?");
    t.literal("Ada");
    t.keys({"Enter"});
    screen = t.wait_for("Welcome, Ada.");
    EXPECT_THAT(screen, HasSubstr("API key saved for Anthropic."));
    EXPECT_THAT(screen, HasSubstr("Saved to "));

    const auto config = home.quorvel_home() / "config.toml";
    struct stat st{};
    ASSERT_EQ(::stat(config.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::ifstream in(config);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(), "[default]\nmodel = \"claude-sonnet-4-6\"\nprovider = \"anthropic\"\nuser = \"Ada\"\n\n"
                          "[providers.anthropic]\napi_key = \"sk-ant-pasted-key\"\n");

    // The workspace follows, its status row showing the model of the rebound session.
    t.keys({"Enter"});
    t.wait_for("claude-sonnet-4-6");
    t.keys({"C-c", "C-c"});
    screen = t.wait_for("extproc");
    EXPECT_THAT(screen, HasSubstr("EXIT=0"));
    testing::expect_terminal_restored(screen);
}

TEST(WizardTerminal, SetupOpensTheWizardOverAnExistingConfig) {
    if (auto why = testing::missing_tmux(); !why.empty()) GTEST_SKIP() << why;
    qorva_testkit::TempHome home;
    std::filesystem::create_directories(home.quorvel_home());
    const auto config = home.quorvel_home() / "config.toml";
    std::ofstream(config) << "[default]\nprovider = \"groq\"\n";
    testing::Tmux t(home, {"setup"});
    ASSERT_TRUE(t.started());
    t.wait_for("Connect a provider");
    t.keys({"s"});
    t.wait_for("Skip for now.");
    t.keys({"Enter"});
    t.keys({"C-c", "C-c"});
    const auto screen = t.wait_for("extproc");
    EXPECT_THAT(screen, HasSubstr("EXIT=0"));
    std::ifstream in(config);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(), "[default]\nprovider = \"groq\"\n") << "skipping writes nothing";
}

} // namespace
} // namespace qorva_cli
