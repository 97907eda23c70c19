// Chat channels end to end: channel files under a temporary HOME, the real program in one-shot
// mode against a scripted Anthropic server, and a fake signal-cli that records what it is sent.

#include "cli_process.hpp"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <qorva_testkit/http_server.hpp>
#include <qorva_testkit/temp.hpp>
#include <string>
#include <vector>

namespace qorva_cli {
namespace {
namespace channels_test {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::text_answer;
using testing::tool_answer;
using testing::tool_result;

const std::string kFakeSignalCli =
    std::string(QORVA_SOURCE_DIR) +
    "/components/qorva-channel-signal/tests/fixtures/fake_signal_cli.py";

struct Fixture {
    qorva_testkit::TempHome home;
    qorva_testkit::TempDir work{"qorva-channels-e2e"};
    qorva_testkit::LoopbackServer server;
    fs::path project = work.make_dir("project");
    fs::path signal_log = work.path() / "signal-requests.log";

    void channel_file(const std::string& name, const std::string& text) {
        const fs::path dir = home.quorvel_home() / "channels";
        fs::create_directories(dir);
        std::ofstream(dir / (name + ".toml")) << text;
    }
    testing::CliRun run(const json& tool_input) {
        server.enqueue(tool_answer("toolu_1", "send_message", tool_input));
        server.enqueue(text_answer("sent."));
        return testing::run_cli(
            {"--provider", "anthropic", "--api-key", "test", "--base-url", server.url(),
             "--no-color", "--auto-approve", "tell the team"},
            {.env = {{"FAKE_SIGNAL_LOG", signal_log.string()}}, .cwd = project});
    }
    std::vector<std::string> signal_requests() const {
        std::ifstream in(signal_log);
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }
};

TEST(ChatChannels, SendMessageGoesThroughTheSignalChannelOfTheChannelFile) {
    Fixture f;
    f.channel_file("signal",
                   "name = \"signal\"\nplatform = \"signal\"\n[options]\nsignal_cli_path = \"" +
                       kFakeSignalCli + "\"\naccount = \"+15550001111\"\n");
    const auto ran = f.run({{"target", "signal:+15551234567"}, {"message", "build done"}});
    ASSERT_EQ(ran.code, 0) << ran.err;
    EXPECT_EQ(
        f.signal_requests(),
        std::vector<std::string>{
            R"({"jsonrpc":"2.0","method":"send","params":{"message":"build done","recipient":["+15551234567"]},"id":1})"});
    ASSERT_EQ(f.server.request_count(), 2u);
    const auto result = tool_result(f.server.requests()[1], "toolu_1");
    ASSERT_TRUE(result);
    EXPECT_FALSE(result->is_error) << result->text;
    EXPECT_NE(result->text.find("1700000000123"), std::string::npos) << result->text;
    EXPECT_NE(ran.err.find("F-014: channels auto-registered from ~/.quorvel/channels count=1"),
              std::string::npos)
        << ran.err;
    EXPECT_NE(ran.err.find("F-014: channel_manager.start_all() complete — inbound polling active"),
              std::string::npos);
}

TEST(ChatChannels, AChannelIsReachedByTheNameItsFileGivesAndAPlatformByItsOneChannel) {
    Fixture f;
    const std::string options = "[options]\nsignal_cli_path = \"" + kFakeSignalCli + "\"\naccount = \"+15550001111\"\n";
    f.channel_file("team-signal", "name = \"team-signal\"\nplatform = \"signal\"\n" + options);
    struct Case {
        std::string target;
        bool sent;
        std::string result_holds;
    };
    for (const auto& c : std::vector<Case>{
             {"team-signal:+15551234567", true, R"("platform":"signal")"},
             {"signal:+15551234567", true, R"("platform":"signal")"},
             {"team-slack:C0123456789", false, "Registered channels: team-signal"},
         }) {
        fs::remove(f.signal_log);
        const auto before = f.server.request_count();
        const auto ran = f.run({{"target", c.target}, {"message", "build done"}});
        ASSERT_EQ(ran.code, 0) << ran.err;
        ASSERT_EQ(f.server.request_count(), before + 2) << c.target;
        const auto result = tool_result(f.server.requests()[before + 1], "toolu_1");
        ASSERT_TRUE(result) << c.target;
        EXPECT_EQ(result->is_error, !c.sent) << c.target << ": " << result->text;
        EXPECT_NE(result->text.find(c.result_holds), std::string::npos) << c.target << ": " << result->text;
        EXPECT_EQ(f.signal_requests().size(), c.sent ? 1u : 0u) << c.target;
    }
    // A second channel of the platform: the platform alone no longer says which.
    f.channel_file("home-signal", "name = \"home-signal\"\nplatform = \"signal\"\n" + options);
    fs::remove(f.signal_log);
    const auto before = f.server.request_count();
    const auto ran = f.run({{"target", "signal:+15551234567"}, {"message", "build done"}});
    ASSERT_EQ(ran.code, 0) << ran.err;
    ASSERT_EQ(f.server.request_count(), before + 2);
    const auto result = tool_result(f.server.requests()[before + 1], "toolu_1");
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->is_error);
    EXPECT_NE(result->text.find("(home-signal, team-signal)"), std::string::npos) << result->text;
    EXPECT_TRUE(f.signal_requests().empty());
}

TEST(ChatChannels, WithoutChannelFilesSendMessageNamesTheUnknownChannel) {
    Fixture f;
    const auto ran = f.run({{"target", "signal:+15551234567"}, {"message", "build done"}});
    ASSERT_EQ(ran.code, 0) << ran.err;
    EXPECT_NE(ran.err.find("F-014: channels auto-registered from ~/.quorvel/channels count=0"),
              std::string::npos)
        << ran.err;
    ASSERT_EQ(f.server.request_count(), 2u);
    const auto result = tool_result(f.server.requests()[1], "toolu_1");
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->is_error);
    EXPECT_EQ(result->text, R"({"error":"config: unknown channel: signal"})");
    EXPECT_TRUE(f.signal_requests().empty());
}

TEST(ChatChannels, ABareSignalCliIsFoundOnThePath) {
    Fixture f;
    const fs::path bin = f.work.make_dir("bin");
    fs::copy_file(kFakeSignalCli, bin / "signal-cli");
    fs::permissions(bin / "signal-cli", fs::perms::owner_all);
    f.channel_file(
        "signal",
        "name = \"signal\"\nplatform = \"signal\"\n[options]\naccount = \"+15550001111\"\n");
    f.server.enqueue(
        tool_answer("toolu_1", "send_message", {{"target", "signal:g1"}, {"message", "hi group"}}));
    f.server.enqueue(text_answer("sent."));
    const std::string path =
        bin.string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
    const auto ran = testing::run_cli(
        {"--provider", "anthropic", "--api-key", "test", "--base-url", f.server.url(), "--no-color",
         "--auto-approve", "go"},
        {.env = {{"FAKE_SIGNAL_LOG", f.signal_log.string()}, {"PATH", path}}, .cwd = f.project});
    ASSERT_EQ(ran.code, 0) << ran.err;
    ASSERT_EQ(f.signal_requests().size(), 1u);
    EXPECT_EQ(json::parse(f.signal_requests()[0]).at("params").at("recipient"),
              json::array({"g1"}));
}

} // namespace channels_test
} // namespace
} // namespace qorva_cli
