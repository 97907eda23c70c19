#include <qorva_agent/agents/registry.hpp>

#include <gtest/gtest.h>

#include <thread>

namespace {

using qorva_agent::AgentEntry;
using qorva_agent::AgentRegistry;
using qorva_agent::AgentSourceKind;
using qorva_agent::slash::AgentDefinition;

AgentDefinition definition(std::string name, std::string description) {
    AgentDefinition d;
    d.name = std::move(name);
    d.description = std::move(description);
    return d;
}

TEST(AgentRegistryTest, PluginAgentsAreFiledWithTheirSource) {
    auto agents = AgentRegistry::create();
    EXPECT_TRUE(agents->empty());
    ASSERT_TRUE(agents->insert_plugin_agent(definition("reviewer", "reviews")).has_value());
    EXPECT_EQ(agents->find("reviewer"),
              (AgentEntry{definition("reviewer", "reviews"), {AgentSourceKind::Plugin, "plugin"}}));
    EXPECT_EQ(agents->find("Reviewer"), std::nullopt);
}

TEST(AgentRegistryTest, ASecondAgentOfATakenNameIsRefusedAndTheFirstStays) {
    auto agents = AgentRegistry::create();
    ASSERT_TRUE(agents->insert_plugin_agent(definition("reviewer", "first")).has_value());
    const auto again = agents->insert_plugin_agent(definition("reviewer", "second"));
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error(), "agent reviewer already registered");
    EXPECT_EQ(agents->find("reviewer")->definition.description, "first");
    EXPECT_EQ(agents->size(), 1u);
}

TEST(AgentRegistryTest, ConcurrentRegistrationsOfOneNameLetExactlyOneIn) {
    auto agents = AgentRegistry::create();
    std::atomic<int> accepted{0};
    std::vector<std::jthread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&, i] {
            for (int n = 0; n < 50; ++n) {
                if (agents->insert_plugin_agent(definition("a" + std::to_string(n),
                                                           std::to_string(i)))) {
                    ++accepted;
                }
            }
        });
    }
    threads.clear();
    EXPECT_EQ(accepted.load(), 50);
    EXPECT_EQ(agents->size(), 50u);
    EXPECT_EQ(agents->names().front(), "a0");
}

} // namespace
