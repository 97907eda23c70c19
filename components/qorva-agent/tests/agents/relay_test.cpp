#include <qorva_agent/agents/relay.hpp>

#include <qorva_runtime/pool.hpp>
#include <qorva_testkit/recording_sink.hpp>

#include <gtest/gtest.h>

#include <thread>

namespace qorva_agent::agents {
namespace {

namespace sink = qorva_testkit::sink;

TEST(SubAgentRelay, DeliversInOrderAndEndsWhenTheSendersAreGone) {
    auto recording = std::make_shared<qorva_testkit::RecordingSink>();
    auto [tx, rx] = qorva_runtime::bounded_channel<RelayMessage>(2);
    qorva_runtime::Runtime runtime;
    auto relay = runtime.spawn_blocking([rx = std::move(rx), recording](const qorva_runtime::CancelToken& cancel) mutable {
        relay_sub_agent_events(std::move(rx), recording, cancel);
    });
    {
        // Two children, each with its own sender; more messages than the channel holds.
        auto second = tx;
        std::thread child([second = std::move(second)]() mutable {
            for (int i = 0; i < 3; ++i) (void)second.send({"call-2", "spawn:1:b", qorva_json::Value{{"n", i}}}, qorva_runtime::CancelToken::never());
        });
        for (int i = 0; i < 3; ++i) (void)tx.send({"call-1", "spawn:0:a", qorva_json::Value{{"n", i}}}, qorva_runtime::CancelToken::never());
        child.join();
        auto done = std::move(tx);
    }
    ASSERT_TRUE(relay.join()); // ends on its own
    std::vector<std::string> first, second;
    for (const auto& event : recording->of<sink::SubAgentEvent>()) {
        auto& list = event.parent_call_id == "call-1" ? first : second;
        list.push_back(event.agent_name + " " + event.inner.dump());
    }
    EXPECT_EQ(first, (std::vector<std::string>{R"(spawn:0:a {"n":0})", R"(spawn:0:a {"n":1})", R"(spawn:0:a {"n":2})"}));
    EXPECT_EQ(second, (std::vector<std::string>{R"(spawn:1:b {"n":0})", R"(spawn:1:b {"n":1})", R"(spawn:1:b {"n":2})"}));
}

} // namespace
} // namespace qorva_agent::agents
