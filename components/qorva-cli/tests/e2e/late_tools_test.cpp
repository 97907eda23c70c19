// The bootstrap's late tool step: its order in the first request the program sends, and what
// the step hands the tools it builds.

#include <qorva_agent/bootstrap/late_tools.hpp>

#include "cli_process.hpp"

#include <qorva_agent/approvals/egress_doorbell.hpp>
#include <qorva_testkit/http_server.hpp>
#include <qorva_testkit/recording_sink.hpp>
#include <qorva_testkit/temp.hpp>
#include <qorva_tools/framework/tool_search.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace qorva_cli {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Names = std::vector<std::string>;
using qorva_tools::ToolKind;
using namespace qorva_agent::bootstrap;

/// The tool names of the first request of a one-shot run under `config`, written as both the
/// user's config.toml and the project's .quorvel-core.toml (the skills lifecycle, on by default,
/// is off only when both files turn it off).
Names first_request_tools(const std::string& config,
                          std::vector<std::pair<std::string, std::string>> env = {}) {
    qorva_testkit::TempHome home;
    qorva_testkit::LoopbackServer server;
    fs::create_directories(home.quorvel_home());
    const fs::path work = home.root() / "work";
    fs::create_directories(work);
    std::ofstream(work / ".quorvel-core.toml") << config;
    std::ofstream(home.quorvel_home() / "config.toml") << config;
    server.enqueue(testing::text_answer("ok"));
    auto run = testing::run_cli({"--provider", "anthropic", "--api-key", "test", "--base-url",
                                 server.url(), "--no-color", "hello"},
                                {.env = std::move(env), .cwd = work});
    EXPECT_EQ(run.code, 0) << run.err;
    if (server.request_count() == 0) return {};
    Names names;
    const json first = server.requests()[0].json_body();
    for (const auto& tool : first.at("tools"))
        names.push_back(tool.at("name").get<std::string>());
    return names;
}

/// The names after `Skill`, the last tool before the late step, up to `ToolSearch`, the last
/// one the registry holds. (The request puts the deferred tools after all the others, and
/// offers `ExitPlanMode` only in plan mode.)
Names late_part(const Names& names) {
    const auto skill = std::ranges::find(names, "Skill");
    const auto search = std::ranges::find(names, "ToolSearch");
    EXPECT_NE(skill, names.end());
    EXPECT_NE(search, names.end());
    if (skill == names.end() || search == names.end() || search < skill) return {};
    return Names(skill + 1, search + 1);
}

TEST(LateTools, TheFirstRequestOffersThemInTheirOrder) {
    struct Case {
        const char* label;
        std::string config;
        std::vector<std::pair<std::string, std::string>> env;
        Names late;
    };
    const std::string memory_off = "[memory]\nenabled = false\n[observability]\nskills_lifecycle = false\n";
    const std::vector<Case> cases = {
        {"memory on (the default)", "", {},
         {"session_search", "record_episode", "assert_fact", "Spawn", "Workflow", "Delegate", "EnterPlanMode", "ToolSearch"}},
        {"memory off", memory_off, {}, {"Spawn", "Workflow", "Delegate", "EnterPlanMode", "ToolSearch"}},
        // The user's off switch holds over the skills lifecycle (on by default).
        {"memory off, the skills lifecycle on", "[memory]\nenabled = false\n", {},
         {"Spawn", "Workflow", "Delegate", "EnterPlanMode", "ToolSearch"}},
        {"plan mode off", memory_off + "[plan]\nenabled = false\n", {},
         {"Spawn", "Workflow", "Delegate", "ToolSearch"}},
        {"Script on", memory_off, {{"QUORVEL_SCRIPT_TOOL", "1"}},
         {"Spawn", "Workflow", "Delegate", "EnterPlanMode", "Script", "ToolSearch"}},
    };
    for (const auto& c : cases) {
        const auto names = first_request_tools(c.config, c.env);
        EXPECT_EQ(late_part(names), c.late) << c.label;
        // The conversation tools come with the built-in ones, in the catalog's order.
        const auto at = [&](std::string_view name) {
            return std::ranges::find(names, name) - names.begin();
        };
        EXPECT_EQ(at("clarify"), at("Jsonl") + 1) << c.label;
        EXPECT_EQ(at("AskUserQuestion"), at("clarify") + 1) << c.label;
        EXPECT_EQ(at("todo"), at("AskUserQuestion") + 1) << c.label;
        // send_message is replaced by the chat channels' transport at the end of the bootstrap:
        // it follows ToolSearch (the deferred tools still come after it).
        EXPECT_EQ(at("send_message"), at("ToolSearch") + 1) << c.label;
        EXPECT_LT(at("RepoMap"), at("Skill")) << c.label;
        EXPECT_EQ(std::ranges::count(names, "RepoMap"), 1) << c.label;
    }
}

TEST(LateTools, SpawnListingMode) {
    using qorva_tools::AgentListing;
    EXPECT_EQ(spawn_listing_mode(0), AgentListing::Full);
    EXPECT_EQ(spawn_listing_mode(10), AgentListing::Full);
    EXPECT_EQ(spawn_listing_mode(11), AgentListing::Brief);
    EXPECT_EQ(spawn_listing_mode(500), AgentListing::Brief);
    EXPECT_EQ(static_cast<std::uint8_t>(AgentListing::Brief), 3) << "the byte the Spawn tool is handed";
}

/// A tool of a catalog kind that does nothing; built by the recording factories below.
class KindTool final : public qorva_tools::CatalogTool {
public:
    explicit KindTool(ToolKind kind) : CatalogTool(kind) {}
    json input_schema() const override { return {{"type", "object"}}; }
    qorva_tools::ToolOutput execute(json) const override {
        return qorva_tools::ToolOutput::success("ran");
    }
};

struct Recorded {
    std::vector<ToolKind> built;
    std::vector<qorva_tools::AgentListing> listing_modes;
    std::vector<const qorva_memory::Memory*> memories;
    std::vector<qorva_tools::PlanModeFlag> plan_flags;
};

/// Factories for every late kind that record what they are given.
qorva_tools::ToolFactories recording_factories(Recorded& recorded) {
    qorva_tools::ToolFactories factories;
    for (auto kind : {ToolKind::SessionSearch, ToolKind::RecordEpisode, ToolKind::AssertFact,
                      ToolKind::Spawn, ToolKind::Workflow, ToolKind::Delegate,
                      ToolKind::EnterPlanMode, ToolKind::ExitPlanMode}) {
        factories.set(kind, [&recorded, kind](const qorva_tools::ToolBuildContext& context) {
            recorded.built.push_back(kind);
            if (kind == ToolKind::Spawn) recorded.listing_modes.push_back(context.spawn_listing_mode);
            if (context.memory) recorded.memories.push_back(context.memory.get());
            if (context.plan_mode) recorded.plan_flags.push_back(context.plan_mode);
            return std::make_unique<KindTool>(kind);
        });
    }
    return factories;
}

std::shared_ptr<qorva_agent::AgentRegistry> agents(int count) {
    auto registry = qorva_agent::AgentRegistry::create();
    for (int i = 0; i < count; ++i) {
        qorva_agent::slash::AgentDefinition definition;
        definition.name = "agent-" + std::to_string(i);
        definition.description = "an agent";
        EXPECT_TRUE(registry->insert_plugin_agent(definition));
    }
    return registry;
}

TEST(LateTools, EveryStepInOrderWithWhatItHandsTheTools) {
    for (const int agent_count : {10, 11}) {
        Recorded recorded;
        const auto factories = recording_factories(recorded);
        const qorva_tools::ToolEnvironment environment;
        qorva_tools::MainRegistryOptions options;
        options.project_root = "/project";
        qorva_runtime::Runtime runtime;
        auto memory = std::make_shared<qorva_memory::NullMemory>();
        qorva_tools::ToolRegistry registry;
        registry.register_tool(std::make_unique<KindTool>(ToolKind::Read));
        const auto late = register_late_tools(
            registry, {.factories = factories,
                       .environment = environment,
                       .options = options,
                       .memory = memory,
                       .memory_wired = true,
                       .agents = agents(agent_count),
                       .plan_enabled = true,
                       .sink = std::make_shared<qorva_testkit::SilentSink>(),
                       .runtime = runtime});
        EXPECT_EQ(registry.tool_names(),
                  (Names{"Read", "session_search", "record_episode", "assert_fact", "Spawn",
                         "Workflow", "Delegate", "EnterPlanMode", "ExitPlanMode", "ToolSearch"}));
        EXPECT_EQ(recorded.listing_modes,
                  std::vector<qorva_tools::AgentListing>{agent_count > 10 ? qorva_tools::AgentListing::Brief
                                                                          : qorva_tools::AgentListing::Full});
        // All three memory tools hold the one handle; the plan tools the flag the engine gets.
        EXPECT_EQ(recorded.memories, (std::vector<const qorva_memory::Memory*>(
                                         recorded.built.size(), memory.get())));
        ASSERT_EQ(recorded.plan_flags.size(), 2u);
        EXPECT_EQ(recorded.plan_flags[0], late.plan_flag);
        EXPECT_EQ(recorded.plan_flags[1], late.plan_flag);
        EXPECT_FALSE(late.plan_flag->load());
        ASSERT_NE(late.approval_broker, nullptr);
        EXPECT_TRUE(late.sweeper.has_value());
        EXPECT_EQ(late.core_registry, nullptr);

        // ToolSearch searches every tool registered before it, not itself.
        const auto search = registry.find("ToolSearch");
        ASSERT_NE(search, nullptr);
        const auto* tool_search = dynamic_cast<const qorva_tools::ToolSearch*>(search.get());
        ASSERT_NE(tool_search, nullptr);
        Names searchable;
        for (const auto& definition : tool_search->searchable()) searchable.push_back(definition.name);
        Names before = registry.tool_names();
        before.pop_back();
        EXPECT_EQ(searchable, before);
    }
}

TEST(LateTools, SwitchesOffLeaveTheirToolsOutButTheEngineStillGetsAFlag) {
    Recorded recorded;
    const auto factories = recording_factories(recorded);
    const qorva_tools::ToolEnvironment environment;
    qorva_tools::MainRegistryOptions options;
    qorva_runtime::Runtime runtime;
    qorva_tools::ToolRegistry registry;
    const auto late = register_late_tools(
        registry, {.factories = factories,
                   .environment = environment,
                   .options = options,
                   .memory = std::make_shared<qorva_memory::NullMemory>(),
                   .memory_wired = false,
                   .agents = nullptr,
                   .plan_enabled = false,
                   .sink = std::make_shared<qorva_testkit::SilentSink>(),
                   .runtime = runtime});
    // Without a store no memory tool is offered, not even the search.
    EXPECT_EQ(registry.tool_names(), (Names{"Spawn", "Workflow", "Delegate", "ToolSearch"}));
    ASSERT_NE(late.plan_flag, nullptr);
    EXPECT_FALSE(late.plan_flag->load());
    EXPECT_TRUE(recorded.plan_flags.empty());
}

TEST(LateTools, TwoBootstrapsInOneProcessEachAttachTheirOwnBroker) {
    const qorva_tools::ToolFactories factories;
    const qorva_tools::ToolEnvironment environment;
    qorva_tools::MainRegistryOptions options;
    qorva_runtime::Runtime runtime;
    auto sink = std::make_shared<qorva_testkit::SilentSink>();
    auto run = [&] {
        qorva_tools::ToolRegistry registry;
        return register_late_tools(registry, {.factories = factories,
                                              .environment = environment,
                                              .options = options,
                                              .memory = nullptr,
                                              .memory_wired = false,
                                              .agents = nullptr,
                                              .plan_enabled = false,
                                              .sink = sink,
                                              .runtime = runtime});
    };
    const auto first = run();
    const auto second = run();
    ASSERT_NE(first.approval_broker, second.approval_broker);
    const auto& router = qorva_agent::approvals::egress_doorbell_router();
    EXPECT_TRUE(router->is_attached(first.approval_broker));
    EXPECT_TRUE(router->is_attached(second.approval_broker));
}

} // namespace
} // namespace qorva_cli
