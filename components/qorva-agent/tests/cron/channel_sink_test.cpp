// A cron job that sends to a chat channel, fired by the agent's runner through the channel
// manager and a real Discord channel against loopback gateway and REST servers.

#include <gtest/gtest.h>
#include <qorva_agent/cron/channel_sink.hpp>
#include <qorva_agent/cron/handler.hpp>
#include <qorva_agent/cron/runner_service.hpp>
#include <qorva_channel_discord/channel.hpp>
#include <qorva_cron/history.hpp>
#include <qorva_cron/store.hpp>
#include <qorva_runtime/pool.hpp>
#include <qorva_testkit/http_server.hpp>
#include <qorva_testkit/temp.hpp>
#include <qorva_testkit/websocket_server.hpp>

namespace qorva_agent::cron {
namespace {

qorva_cron::CronJob due_job(std::string id, std::string channel, std::string text) {
    qorva_cron::CronJob job;
    job.id = std::move(id);
    // The expression matches every minute, and the creation time fixes where the schedule starts.
    // Counting from the start of the runner instead could take up to a minute, longer than the 30
    // seconds the test waits.
    job.expression = "* * * * *";
    job.target = qorva_cron::ChannelTarget{std::move(channel), std::move(text)};
    job.created_at = *qorva_cron::parse_timestamp("2026-01-01T00:00:00Z");
    return job;
}

TEST(CronChannelJobs, GoThroughTheChannelManagerToTheChannel) {
    qorva_testkit::TempDir home("qorva-agent-cron-channel");
    // The home variable points into the temporary directory, and both the job store and the
    // history path are resolved from this environment, so a real home is not touched.
    qorva_base::MapEnvironment env{{"QUORVEL_HOME", home.path().string()}};
    auto store = qorva_cron::resolve_cron_store_dir(env);
    ASSERT_TRUE(store);
    ASSERT_TRUE(store->add(due_job("nightly", "discord", "nightly build done")));
    // No channel named "ops" is registered below, so this job takes the failure path while the
    // other one is delivered.
    ASSERT_TRUE(store->add(due_job("lost", "ops", "nobody listens")));

    // A started Discord channel over loopback servers, registered as "discord".
    qorva_testkit::ScriptedDiscordGateway gateway({qorva_testkit::GatewaySessionScript{}});
    qorva_testkit::LoopbackServer rest;
    rest.enqueue(qorva_testkit::Response::json(200, R"({"id":"m-1","channel_id":"discord"})"));
    auto credentials =
        std::make_shared<qorva_config::PlainFileStore>(home.path() / "credentials.toml");
    // The config holds just the handle; the token is looked up in the credential store under it
    // and shows up later in the Authorization header.
    ASSERT_TRUE(credentials->set("discord_bot", "bot-secret"));
    qorva_channels::config::DiscordConfig config;
    config.credential_handle = "discord_bot";
    auto manager = std::make_unique<qorva_channels::ChannelManager>();
    manager->register_channel(std::make_unique<qorva_channel_discord::DiscordChannel>(
        "discord", config, rest.url(), gateway.url(), qorva_egress::EgressClient::make_default(),
        credentials));
    // Channels are registered and started while the manager is still owned here. The next
    // statement moves it into the shared wrapper and leaves this pointer null.
    ASSERT_TRUE(manager->start_all(qorva_runtime::CancelToken::never()));
    auto shared = std::make_shared<qorva_channels::SharedChannelManager>(std::move(manager));

    // Both jobs have channel targets, so the sink is the one dependency this test supplies and the
    // other two stay null.
    auto handler = std::make_shared<EngineCronHandler>(
        nullptr, nullptr, std::make_shared<ManagerChannelSink>(shared));
    qorva_runtime::Runtime runtime;
    auto runner = start_cron_runner(
        runtime,
        {.handler = handler, .period = std::chrono::milliseconds(50), .environment = &env});
    ASSERT_NE(runner, nullptr);
    // Only the delivered job reaches the REST server, so this wait says nothing about the other
    // one. Its outcome is awaited through the history below.
    ASSERT_TRUE(rest.wait_for_requests(1, std::chrono::seconds(30)));
    const auto history = qorva_cron::default_cron_history_path(env);
    // The poll gives up after 300 rounds of 20 ms, about 6 seconds. It does not fail by itself; a
    // missing outcome shows in the checks on the stored job.
    for (int i = 0; i < 300 && qorva_cron::read_cron_history("lost", 10, history).empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // The runner is stopped before the requests and the store are read, so that further ticks do
    // not change them during the checks.
    runner->stop();

    const auto requests = rest.requests();
    // Exactly one request shows two things: the unknown channel sent nothing, and the 50 ms ticks
    // did not deliver the other job twice.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, "/api/v10/channels/discord/messages");
    EXPECT_EQ(requests[0].body, R"({"content":"nightly build done"})");
    EXPECT_EQ(requests[0].header("Authorization"), "Bot bot-secret");

    auto jobs = store->list();
    ASSERT_TRUE(jobs);
    ASSERT_EQ(jobs->size(), 2u);
    // The jobs are told apart by id, so the test does not depend on the order in which the store
    // lists them.
    const auto& nightly = (*jobs)[0].id == "nightly" ? (*jobs)[0] : (*jobs)[1];
    const auto& lost = (*jobs)[0].id == "nightly" ? (*jobs)[1] : (*jobs)[0];
    EXPECT_TRUE(nightly.last_fired.has_value());
    EXPECT_TRUE(std::holds_alternative<qorva_cron::CronFireSuccess>(*nightly.last_result));
    // A failed fire leaves last_fired empty and records the error in last_result, so the two
    // fields have to be read together.
    EXPECT_FALSE(lost.last_fired.has_value());
    ASSERT_TRUE(lost.last_result.has_value());
    const auto* failed = std::get_if<qorva_cron::CronFireError>(&*lost.last_result);
    ASSERT_NE(failed, nullptr);
    // Each layer puts its own prefix in front of the cause, and the text ends with the name of the
    // channel that was not found.
    EXPECT_EQ(failed->message, "dispatch error: channel send: config: unknown channel: ops");
}

} // namespace
} // namespace qorva_agent::cron
