#include <qorva_agent/agents/spawner.hpp>

#include <qorva_base/time.hpp>
#include <qorva_testkit/clock.hpp>

#include <gtest/gtest.h>

#include <vector>

namespace {

using namespace qorva_agent::spawner;
using qorva_agent::engine::AgentSettings;

/// Records what was sent; `subscribers` decides the answer.
class RecordingBus final : public AgentBus {
public:
    std::expected<std::size_t, AgentEvent> send(AgentEvent event) override {
        events.push_back(event);
        if (subscribers == 0) return std::unexpected(std::move(event));
        return subscribers;
    }
    std::vector<AgentEvent> events;
    std::size_t subscribers = 1;
};

AgentSettings parent_settings() {
    AgentSettings s;
    s.provider = "anthropic";
    s.system_prompt = "parent prompt";
    s.max_tokens = 8192;
    s.session.enabled = true;
    s.session.directory = "/data/sessions";
    s.observability.workflow_detection_enabled = true;
    s.observability.workflow_live_mode = true;
    s.observability.structured_traces = true;
    s.provider_compat.cost_per_input_token = 0.5;
    return s;
}

SubAgentRequest request(std::optional<std::string> system_prompt) {
    SubAgentRequest r;
    r.name = "reviewer";
    r.prompt = "review";
    r.system_prompt = std::move(system_prompt);
    r.max_turns = 200;
    r.max_tokens = 4096;
    return r;
}

TEST(AgentSpawner, ChildSettings) {
    const AgentSettings parent = parent_settings();
    AgentSpawner spawner(parent);
    for (const auto& prompt : {std::optional<std::string>(), std::optional<std::string>("own")}) {
        AgentSettings expected = parent;
        expected.max_turns = 200;
        expected.max_tokens = 4096;
        if (prompt) expected.system_prompt = prompt;
        expected.session.enabled = false;
        expected.observability.workflow_detection_enabled = false;
        expected.observability.workflow_live_mode = false;
        EXPECT_EQ(spawner.child_settings(request(prompt)), expected);
    }
    EXPECT_EQ(spawner.settings(), parent);
}

TEST(AgentSpawner, AnnouncementsOnTheBus) {
    qorva_testkit::FakeClock clock(*qorva_base::parse_rfc3339("2025-03-14T09:26:53.589Z"));
    auto bus = std::make_shared<RecordingBus>();
    AgentSpawner spawner(parent_settings(), clock);
    spawner.with_bus(bus);
    spawner.emit_spawned("reviewer", std::string("call_1"));
    spawner.emit_spawned("helper", std::nullopt);
    spawner.emit_errored("reviewer", "provider error: 500");
    bus->subscribers = 0; // nobody listening: dropped, nothing fails
    spawner.emit_errored("helper", "x");
    EXPECT_EQ(bus->events,
              (std::vector<AgentEvent>{Spawned{"reviewer", "call_1", 1741944413589},
                                       Spawned{"helper", std::nullopt, 1741944413589},
                                       Errored{"reviewer", "provider error: 500"},
                                       Errored{"helper", "x"}}));
}

TEST(AgentSpawner, ClockBeforeTheEpochGivesZero) {
    qorva_testkit::FakeClock clock(*qorva_base::parse_rfc3339("1969-12-31T23:59:59Z"));
    auto bus = std::make_shared<RecordingBus>();
    AgentSpawner spawner(parent_settings(), clock);
    spawner.with_bus(bus);
    spawner.emit_spawned("a", std::nullopt);
    EXPECT_EQ(bus->events, (std::vector<AgentEvent>{Spawned{"a", std::nullopt, 0}}));
}

} // namespace
