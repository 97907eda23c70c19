// The agent bus over the runtime's broadcast ring, and the observer's log lines.

#include <qorva_agent/agents/bus.hpp>
#include <qorva_agent/agents/observer.hpp>
#include <qorva_base/log.hpp>

#include <gtest/gtest.h>

#include <thread>

namespace {

using namespace qorva_agent::agents;
using qorva_runtime::CancelToken;

TEST(AgentBus, AnEventBeforeAnySubscriberIsDropped) {
    AgentBus bus(256);
    EXPECT_EQ(bus.send(Abort{"early"}), 0U);
    auto late = bus.subscribe();
    EXPECT_EQ(late.try_recv().error().kind(), qorva_runtime::RecvError::Kind::Empty);
    EXPECT_EQ(bus.send(Abort{"now"}), 1U);
    EXPECT_EQ(late.try_recv().value(), AgentBusEvent(Abort{"now"}));
}

TEST(AgentBus, EverySubscriberSeesEveryLaterEventOnceInOrder) {
    AgentBus bus;
    auto first = bus.subscribe();
    auto second = bus.subscribe();
    EXPECT_EQ(bus.send(Completed{"a", 2, 30}), 2U);
    EXPECT_EQ(bus.send(Errored{"b", "boom"}), 2U);
    for (auto* receiver : {&first, &second}) {
        EXPECT_EQ(receiver->try_recv().value(), AgentBusEvent(Completed{"a", 2, 30}));
        EXPECT_EQ(receiver->try_recv().value(), AgentBusEvent(Errored{"b", "boom"}));
        EXPECT_EQ(receiver->try_recv().error().kind(), qorva_runtime::RecvError::Kind::Empty);
    }
}

TEST(AgentBus, ASlowSubscriberLearnsHowManyItLostThenReadsTheRest) {
    AgentBus bus(256);
    EXPECT_EQ(bus.capacity(), 256U);
    EXPECT_EQ(AgentBus(200).capacity(), 256U);
    auto slow = bus.subscribe();
    for (std::uint64_t i = 0; i < 300; ++i) (void)bus.send(Completed{"a", i, 0});
    auto lag = slow.try_recv();
    ASSERT_FALSE(lag.has_value());
    EXPECT_EQ(lag.error().kind(), qorva_runtime::RecvError::Kind::Lagged);
    EXPECT_EQ(lag.error().skipped(), 44U);
    for (std::uint64_t i = 44; i < 300; ++i)
        EXPECT_EQ(slow.try_recv().value(), AgentBusEvent(Completed{"a", i, 0}));
    EXPECT_EQ(slow.try_recv().error().kind(), qorva_runtime::RecvError::Kind::Empty);
}

TEST(PreviewTruncate, CountsCharactersNotBytes) {
    struct Case {
        std::string text;
        std::size_t limit;
        std::string expected;
    };
    const std::string two_hundred(200, 'x');
    std::string umlauts;
    for (int i = 0; i < 250; ++i) umlauts += "ü";
    std::string two_hundred_umlauts;
    for (int i = 0; i < 200; ++i) two_hundred_umlauts += "ü";
    for (const Case& c : {Case{two_hundred, 200, two_hundred},
                          Case{two_hundred + "y", 200, two_hundred + "…"},
                          Case{umlauts, 200, two_hundred_umlauts + "…"},
                          Case{"", 200, ""}}) {
        EXPECT_EQ(preview_truncate(c.text, c.limit), c.expected);
    }
}

TEST(AgentBusObserver, OneDebugLinePerEventAndAWarningWithTheLag) {
    struct Case {
        AgentBusEvent event;
        std::string line;
    };
    const std::vector<Case> cases{
        {StatusUpdate{"a", "half way"}, "agent.bus StatusUpdate agent=a message=half way"},
        {ResultFragment{"a", {{"k", 1}, {"b", "x"}}}, R"(agent.bus ResultFragment agent=a payload={"b":"x","k":1})"},
        {RequestHelp{"a", "why?"}, "agent.bus RequestHelp agent=a question=why?"},
        {Abort{"stop"}, "agent.bus Abort reason=stop"},
        {Spawned{"a", std::nullopt, 17}, "agent.bus Spawned agent=a parent_call_id=- ts_ms=17"},
        {Spawned{"a", "call_1", 0}, "agent.bus Spawned agent=a parent_call_id=call_1 ts_ms=0"},
        {FirstMessage{"a", "look"}, "agent.bus FirstMessage agent=a preview=look"},
        {Completed{"a", 3, 120}, "agent.bus Completed agent=a turns=3 output_tokens=120"},
        {Errored{"a", "API error: x"}, "agent.bus Errored agent=a error=API error: x"},
    };
    qorva_base::LogCapture capture;
    AgentBus bus;
    CancelToken cancel;
    std::thread observer([&, live = bus.subscribe()]() mutable {
        AgentBusObserver::run(std::move(live), cancel);
    });
    for (const auto& c : cases) (void)bus.send(c.event);
    for (int i = 0; i < 1000 && capture.records_for(bus_log_target).size() < cases.size(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    cancel.cancel();
    observer.join();
    std::vector<std::string> logged;
    for (const auto& record : capture.records_for(bus_log_target)) {
        EXPECT_EQ(record.level, qorva_base::LogLevel::Debug);
        logged.push_back(record.message);
    }
    std::vector<std::string> expected;
    for (const auto& c : cases) expected.push_back(c.line);
    EXPECT_EQ(logged, expected);
}

TEST(AgentBusObserver, ALagIsLoggedWithItsCountAndReadingGoesOn) {
    qorva_base::LogCapture capture;
    AgentBus bus(256);
    auto behind = bus.subscribe();
    for (std::uint64_t i = 0; i < 300; ++i) (void)bus.send(Completed{"a", i, 0});
    CancelToken cancel;
    std::thread observer([&] { AgentBusObserver::run(std::move(behind), cancel); });
    for (int i = 0; i < 1000 && capture.records_for(bus_log_target).size() < 257; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    cancel.cancel();
    observer.join();
    const auto records = capture.records_for(bus_log_target);
    ASSERT_EQ(records.size(), 257U);
    EXPECT_EQ(records[0].level, qorva_base::LogLevel::Warn);
    EXPECT_EQ(records[0].message, "AgentBusObserver dropped events (broadcast lag)");
    ASSERT_EQ(records[0].fields.size(), 1U);
    EXPECT_EQ(records[0].fields[0].first, "lagged");
    EXPECT_EQ(records[0].fields[0].second.storage(), qorva_base::LogValue(std::uint64_t{44}).storage());
    EXPECT_EQ(records[1].message, "agent.bus Completed agent=a turns=44 output_tokens=0");
    EXPECT_EQ(records[256].message, "agent.bus Completed agent=a turns=299 output_tokens=0");
}

} // namespace
