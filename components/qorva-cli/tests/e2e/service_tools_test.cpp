// The service tools end to end: the real program in one-shot mode against a scripted Anthropic
// server on 127.0.0.1 offers the code-host tools always and the Discord tool only with its bot
// token, and refuses a Discord call aimed at the metadata address before anything is sent.

#include "cli_process.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <qorva_testkit/http_server.hpp>
#include <qorva_testkit/temp.hpp>
#include <string>
#include <vector>

namespace qorva_cli {
namespace {

using nlohmann::json;
using testing::text_answer;
using testing::tool_answer;

std::vector<std::string> offered(const qorva_testkit::LoopbackServer& server) {
    std::vector<std::string> names;
    const json first = server.requests().at(0).json_body();
    for (const auto& tool : first.at("tools")) names.push_back(tool.at("name").get<std::string>());
    return names;
}

TEST(ServiceTools, CodeHostToolsAlwaysDiscordOnlyWithItsToken) {
    qorva_testkit::TempHome home;
    qorva_testkit::LoopbackServer server;
    server.enqueue(text_answer("done."));
    const auto run = testing::run_cli({"--provider", "anthropic", "--api-key", "test", "--base-url",
                                       server.url(), "--no-color", "hello"},
                                      {.env = {{"DISCORD_BOT_TOKEN", "   "}}, .cwd = home.root()});
    EXPECT_EQ(run.code, 0) << run.err;
    ASSERT_EQ(server.requests().size(), 1U) << run.err;
    const auto names = offered(server);
    for (const auto* name : {"github_api", "gitlab_api", "linear_api", "notion_api"}) {
        EXPECT_THAT(names, ::testing::Contains(name));
    }
    EXPECT_THAT(names, ::testing::Not(::testing::Contains("discord_server")));
}

TEST(ServiceTools, DiscordRefusesTheMetadataAddressWithNothingSent) {
    qorva_testkit::TempHome home;
    qorva_testkit::LoopbackServer server;
    server.enqueue(tool_answer("toolu_dc", "discord_server",
                               {{"action", "list_guilds"},
                                {"query", "https://169.254.169.254/latest/meta-data/"}}));
    server.enqueue(text_answer("done."));
    const auto run = testing::run_cli({"--provider", "anthropic", "--api-key", "test", "--base-url",
                                       server.url(), "--no-color", "--auto-approve", "list my servers"},
                                      {.env = {{"DISCORD_BOT_TOKEN", "bot-test"}}, .cwd = home.root()});
    EXPECT_EQ(run.code, 0) << run.err;
    ASSERT_EQ(server.requests().size(), 2U) << run.err;
    EXPECT_THAT(offered(server), ::testing::Contains("discord_server"));
    const auto result = testing::tool_result(server.requests()[1], "toolu_dc");
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->is_error);
    EXPECT_EQ(result->text, R"({"error":"Rejected unsafe URL in 'query' (private/metadata target)."})");
}

} // namespace
} // namespace qorva_cli
