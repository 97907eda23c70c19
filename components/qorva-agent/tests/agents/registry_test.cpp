#include <qorva_agent/agents/registry.hpp>

#include <gtest/gtest.h>

#include <algorithm>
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

TEST(AgentRegistryTest, TwoNameMapsIterateTheSameNamesInDifferentOrders) {
    // Each map keys its hash afresh, so over a few maps of 64 names at least two orders differ.
    const auto order = [] {
        auto map = qorva_agent::new_name_map();
        for (int n = 0; n < 64; ++n) (void)map->insert_plugin_agent(definition("agent-" + std::to_string(n), ""));
        std::vector<std::string> names;
        for (const auto& summary : map->summaries()) names.push_back(summary.name);
        return names;
    };
    const auto first = order();
    bool differs = false;
    for (int attempt = 0; attempt < 4 && !differs; ++attempt) {
        const auto other = order();
        auto sorted_first = first;
        auto sorted_other = other;
        std::sort(sorted_first.begin(), sorted_first.end());
        std::sort(sorted_other.begin(), sorted_other.end());
        ASSERT_EQ(sorted_first, sorted_other);
        differs = other != first;
    }
    EXPECT_TRUE(differs);
}

} // namespace
