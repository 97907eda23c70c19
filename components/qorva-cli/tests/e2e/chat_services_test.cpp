// The HTTP chat channels end to end: channel files and secrets under a temporary HOME, the real
// program in one-shot mode against a scripted Anthropic server, and fake chat services that
// answer the way the real ones do. A cron channel job reaches Teams from the session's runner.

#include "cli_process.hpp"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <qorva_testkit/chat_services.hpp>
#include <qorva_testkit/http_server.hpp>
#include <qorva_testkit/temp.hpp>
#include <string>
#include <thread>
#include <vector>

namespace qorva_cli {
namespace {
namespace chat_services_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testing::text_answer;
using testing::tool_answer;
using testing::tool_result;

struct Fixture {
    qorva_testkit::TempHome home;
    qorva_testkit::TempDir work{"qorva-chat-services-e2e"};
    std::unique_ptr<qorva_testkit::LoopbackServer> llm =
        std::make_unique<qorva_testkit::LoopbackServer>();
    fs::path project = work.make_dir("project");

    void channel_file(const std::string& name, const std::string& platform,
                      const std::string& options) {
        const fs::path dir = home.quorvel_home() / "channels";
        fs::create_directories(dir);
        std::ofstream(dir / (name + ".toml"))
            << "name = \"" << name << "\"\nplatform = \"" << platform << "\"\n[options]\n"
            << options;
    }
    void secrets(const std::vector<std::pair<std::string, std::string>>& entries) {
        fs::create_directories(home.quorvel_home());
        std::ofstream out(home.quorvel_home() / "credentials.toml");
        out << "[secrets]\n";
        for (const auto& [name, value] : entries)
            out << name << " = \"" << value << "\"\n";
    }
    testing::CliRun send(const std::string& target, const std::string& message,
                         std::vector<std::pair<std::string, std::string>> env = {}) {
        // A fresh model script for every run.
        llm = std::make_unique<qorva_testkit::LoopbackServer>();
        llm->enqueue(
            tool_answer("toolu_1", "send_message", {{"target", target}, {"message", message}}));
        llm->enqueue(text_answer("sent."));
        return testing::run_cli({"--provider", "anthropic", "--api-key", "test", "--base-url",
                                 llm->url(), "--no-color", "--auto-approve", "tell the team"},
                                {.env = std::move(env), .cwd = project});
    }
    /// The tool result text of the send; fails the test when the send was an error.
    std::string result_text(const testing::CliRun& ran) {
        EXPECT_EQ(ran.code, 0) << ran.err;
        EXPECT_EQ(llm->request_count(), 2u) << ran.err;
        if (llm->request_count() < 2) return {};
        const auto result = tool_result(llm->requests()[1], "toolu_1");
        EXPECT_TRUE(result);
        if (!result) return {};
        EXPECT_FALSE(result->is_error) << result->text;
        return result->text;
    }
    /// The message id the send reported.
    std::string message_id(const testing::CliRun& ran) {
        const json result = json::parse(result_text(ran), nullptr, false);
        if (!result.is_object() || !result.contains("message_id") ||
            !result.at("message_id").is_string())
            return {};
        return result.at("message_id").get<std::string>();
    }
    /// Every file the run left under the temporary home, and its output, hold no secret.
    void expect_secret_nowhere(const testing::CliRun& ran, const std::string& secret) {
        EXPECT_EQ(ran.out.find(secret), std::string::npos);
        EXPECT_EQ(ran.err.find(secret), std::string::npos);
        for (const auto& entry : fs::recursive_directory_iterator(home.root())) {
            if (!entry.is_regular_file() || entry.path().filename() == "credentials.toml") continue;
            std::ifstream in(entry.path(), std::ios::binary);
            const std::string text((std::istreambuf_iterator<char>(in)), {});
            EXPECT_EQ(text.find(secret), std::string::npos) << entry.path();
        }
    }
};

TEST(ChatServices, SendMessageReachesSlack) {
    Fixture f;
    const std::string token = "xoxb-SECRET-e2e-slack";
    qorva_testkit::FakeSlack slack(token);
    f.secrets({{"slack_bot", token}, {"slack_signing", "SECRET-e2e-signing"}});
    f.channel_file("slack", "slack",
                   "workspace_name = \"acme\"\ncredential_handle_bot_token = \"slack_bot\"\n"
                   "credential_handle_signing_secret = \"slack_signing\"\napi_base_url = \"" +
                       slack.url() + "\"\n");
    const auto ran = f.send("slack:C012ABCDE", "hi");
    EXPECT_EQ(f.message_id(ran), "1700000000.000100");
    const auto requests = slack.server().requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].target, "/api/chat.postMessage");
    EXPECT_EQ(requests[0].header("Authorization"), "Bearer " + token);
    EXPECT_EQ(requests[0].body, R"({"channel":"C012ABCDE","text":"hi"})");
    f.expect_secret_nowhere(ran, "SECRET-e2e");
}

TEST(ChatServices, SendMessageReachesATelegramSupergroup) {
    Fixture f;
    const std::string token = "4242:SECRET-e2e-telegram";
    qorva_testkit::FakeTelegramBot bot(token);
    f.secrets({{"telegram_bot", token}});
    f.channel_file("telegram", "telegram",
                   "credential_handle = \"telegram_bot\"\nlong_poll_timeout_secs = 0\n");
    const auto ran = f.send("telegram:-1001234567890", "deploy finished",
                            {{"QUORVEL_TELEGRAM_API_BASE", bot.url()}});
    EXPECT_EQ(f.message_id(ran), "1");
    const auto deliveries = bot.deliveries();
    ASSERT_EQ(deliveries.size(), 1u);
    EXPECT_EQ(deliveries[0].request, json({{"chat_id", "-1001234567890"},
                                           {"text", "deploy finished"},
                                           {"parse_mode", "MarkdownV2"}}));
    // Nothing in the program reads inbound messages, and taking updates would confirm them to
    // Telegram for every consumer of the bot: none is fetched.
    for (const auto& request : bot.server().requests()) {
        EXPECT_FALSE(request.path().ends_with("/getUpdates")) << request.target;
        EXPECT_EQ(request.header("User-Agent"), "quorvel-core/0.10.0");
    }
    f.expect_secret_nowhere(ran, "SECRET-e2e");
}

// Under the default MarkdownV2 Telegram refuses most sentences (". - ! ( )" are reserved): the
// refused send goes once more as plain text, and the sentence arrives as the model wrote it.
TEST(ChatServices, ATelegramSentenceWithPunctuationArrives) {
    Fixture f;
    const std::string token = "4242:SECRET-e2e-telegram";
    qorva_testkit::FakeTelegramBot bot(token);
    f.secrets({{"telegram_bot", token}});
    f.channel_file("telegram", "telegram", "credential_handle = \"telegram_bot\"\n");
    const std::string sentence = "Deploy finished (3 services) - all green. Thanks!";
    const auto ran = f.send("telegram:-1001234567890", sentence, {{"QUORVEL_TELEGRAM_API_BASE", bot.url()}});
    EXPECT_EQ(f.message_id(ran), "1");
    const auto deliveries = bot.deliveries();
    ASSERT_EQ(deliveries.size(), 1u);
    EXPECT_EQ(deliveries[0].request, json({{"chat_id", "-1001234567890"}, {"text", sentence}}));
    std::vector<std::string> modes;
    for (const auto& request : bot.server().requests())
        if (request.path().ends_with("/sendMessage")) modes.push_back(request.json_body().value("parse_mode", "-"));
    EXPECT_EQ(modes, (std::vector<std::string>{"MarkdownV2", "-"}));
}

TEST(ChatServices, SendMessageReachesWhatsappSmsAndMatrix) {
    Fixture f;
    qorva_testkit::FakeWhatsapp graph("SECRET-e2e-wa", "1065");
    qorva_testkit::FakeTwilio twilio("ACe2e", "SECRET-e2e-twilio");
    qorva_testkit::FakeMatrix homeserver("SECRET-e2e-matrix");
    f.secrets({{"wa_token", "SECRET-e2e-wa"},
               {"wa_secret", "SECRET-e2e-app"},
               {"twilio_sid", "ACe2e"},
               {"twilio_token", "SECRET-e2e-twilio"},
               {"matrix_token", "SECRET-e2e-matrix"}});
    f.channel_file("whatsapp", "whatsapp",
                   "workspace_name = \"acme\"\nphone_number_id = \"1065\"\n"
                   "credential_handle_access_token = \"wa_token\"\n"
                   "credential_handle_app_secret = \"wa_secret\"\napi_base_url = \"" +
                       graph.url() + "\"\n");
    f.channel_file(
        "sms", "sms",
        "from_number = \"+15550001111\"\ncredential_handle_account_sid = \"twilio_sid\"\n"
        "credential_handle_auth_token = \"twilio_token\"\napi_base_url = \"" +
            twilio.url() + "\"\n");
    f.channel_file("matrix", "matrix",
                   "homeserver_url = \"" + homeserver.url() +
                       "\"\ncredential_handle_access_token = \"matrix_token\"\n"
                       "user_id = \"@bot:server\"\n");

    const auto wa = f.send("whatsapp:+15551234567", "hello");
    EXPECT_EQ(f.message_id(wa), "wamid.HBgL1");
    ASSERT_EQ(graph.deliveries().size(), 1u);
    EXPECT_EQ(graph.deliveries()[0].conversation, "+15551234567");
    EXPECT_EQ(graph.server().requests()[0].target, "/v18.0/1065/messages");

    const auto sms = f.send("sms:+15551234567", "fish & chips");
    EXPECT_EQ(f.message_id(sms), "SM" + std::string(30, '0') + "1");
    ASSERT_EQ(twilio.deliveries().size(), 1u);
    EXPECT_EQ(twilio.server().requests()[0].body,
              "From=%2B15550001111&To=%2B15551234567&Body=fish+%26+chips");

    const auto mx = f.send("matrix:!room:server", "ping");
    EXPECT_EQ(f.message_id(mx), "$event1:srv");
    // The result names the room the message went to, whole.
    const json reported = json::parse(f.result_text(mx), nullptr, false);
    EXPECT_EQ(reported.value("chat_id", ""), "!room:server") << reported.dump();
    EXPECT_TRUE(reported.contains("thread_id") && reported.at("thread_id").is_null()) << reported.dump();
    ASSERT_EQ(homeserver.deliveries().size(), 1u);
    EXPECT_EQ(homeserver.deliveries()[0].conversation, "!room:server");
    EXPECT_TRUE(homeserver.server().requests()[0].target.starts_with(
        "/_matrix/client/v3/rooms/%21room%3Aserver/send/m.room.message/"));
    for (const auto* run : {&wa, &sms, &mx})
        f.expect_secret_nowhere(*run, "SECRET-e2e");
}

TEST(ChatServices, ACronChannelJobReachesTeams) {
    Fixture f;
    qorva_testkit::FakeBotFramework bot("teams-app", "SECRET-e2e-teams");
    f.secrets({{"teams_id", "teams-app"}, {"teams_password", "SECRET-e2e-teams"}});
    f.channel_file("msteams", "msteams",
                   "credential_handle_app_id = \"teams_id\"\n"
                   "credential_handle_app_password = \"teams_password\"\nservice_url = \"" +
                       bot.url() + "/amer/\"\n");
    // Every second: the session's runner fires it at its first tick.
    const auto added = testing::run_cli(
        {"cron", "add", "* * * * * *", "--channel", "msteams", "--text", "nightly report ready"},
        {.cwd = f.project});
    ASSERT_EQ(added.code, 0) << added.err;

    // The model's answer waits until the job has been delivered, so the session outlives the
    // runner's first tick.
    auto delivered = qorva_testkit::make_gate();
    f.llm->enqueue(text_answer("ok").with_gate(delivered));
    std::thread opener([&] {
        (void)bot.wait_for_deliveries(1, 55s);
        delivered->open();
    });
    const auto ran = testing::run_cli(
        {"--provider", "anthropic", "--api-key", "test", "--base-url", f.llm->url(), "--no-color",
         "hello"},
        {.env = {{"QUORVEL_MSTEAMS_TOKEN_URL", bot.token_url()}}, .cwd = f.project});
    delivered->open();
    opener.join();
    EXPECT_EQ(ran.code, 0) << ran.err;
    const auto deliveries = bot.deliveries();
    ASSERT_GE(deliveries.size(), 1u) << ran.err;
    EXPECT_EQ(deliveries[0].conversation, "msteams");
    EXPECT_EQ(
        deliveries[0].request,
        json({{"type", "message"}, {"text", "nightly report ready"}, {"textFormat", "plain"}}));
    std::vector<std::string> activity_targets;
    for (const auto& request : bot.server().requests())
        if (request.path().ends_with("/activities")) activity_targets.push_back(request.target);
    ASSERT_FALSE(activity_targets.empty());
    EXPECT_EQ(activity_targets[0], "/amer/v3/conversations/msteams/activities");
    EXPECT_EQ(bot.token_requests(), 1u) << "start fetched the token; the send reused it";
    f.expect_secret_nowhere(ran, "SECRET-e2e");
}

} // namespace chat_services_test
} // namespace
} // namespace qorva_cli
