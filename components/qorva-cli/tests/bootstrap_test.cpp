// The engine settings taken from the configuration, and the engine the bootstrap builds.

#include <qorva_agent/bootstrap/bootstrap.hpp>

#include <qorva_agent/engine/engine.hpp>
#include <qorva_base/log.hpp>
#include <qorva_providers/anthropic/provider.hpp>
#include <qorva_testkit/env.hpp>
#include <qorva_testkit/recording_sink.hpp>
#include <qorva_testkit/temp.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>
#include <optional>
#include <string>
#include <vector>

namespace qorva_cli {
namespace {

namespace qe = qorva_agent::engine;

/// A builder for `project` whose provider points at a port nothing listens on.
qe::AgentBuilder unreachable_builder(const std::filesystem::path& project, const qorva_config::LoadedConfig& config) {
    qe::AgentBuilder builder;
    builder.provider_name = "anthropic";
    builder.project_root = project.string();
    builder.sink = std::make_shared<qorva_testkit::SilentSink>();
    builder.ready_provider = std::make_shared<qorva_providers::anthropic::AnthropicProvider>(
        "test", "http://127.0.0.1:9", config.compat, config.debug);
    return builder;
}

TEST(SettingsFromConfig, CarriesEveryConfiguredValue) {
    qorva_config::LoadedConfig config;
    config.model = "claude-test";
    config.system_prompt = "be brief";
    config.max_turns = 7;
    config.max_tokens = 1234;
    config.tools.auto_approve = true;
    config.tools.allow_list = {"Read"};
    config.session.max_sessions = 9;
    config.approval_mode = qorva_config::ApprovalMode::Default;
    const qe::AgentSettings settings = qorva_agent::bootstrap::settings_from_config(config);
    EXPECT_EQ(settings.model, "claude-test");
    EXPECT_EQ(settings.system_prompt, std::optional<std::string>("be brief"));
    EXPECT_EQ(settings.max_turns, std::optional<std::uint64_t>(7));
    EXPECT_EQ(settings.max_tokens, 1234u);
    EXPECT_EQ(settings.tools, config.tools);
    EXPECT_EQ(settings.session, config.session);
    EXPECT_EQ(settings.compact, config.compact);
    EXPECT_EQ(settings.provider_compat, config.compat);
    EXPECT_EQ(settings.observability, config.observability);
}

TEST(BootstrapEngine, FillsTheRegistryInItsOneOrderWithThePlanFlagShared) {
    for (const bool script : {false, true}) {
        qorva_testkit::TempHome home;
        qorva_testkit::EnvScope env;
        env.set("QUORVEL_SCRIPT_TOOL", script ? "1" : "0");
        qorva_runtime::Runtime runtime;
        qorva_config::LoadedConfig config;
        qe::AgentBuilder builder;
        builder.provider_name = "anthropic";
        builder.project_root = home.root().string();
        builder.sink = std::make_shared<qorva_testkit::SilentSink>();
        builder.ready_provider = std::make_shared<qorva_providers::anthropic::AnthropicProvider>(
            "test", "http://127.0.0.1:9", config.compat, config.debug);
        auto built = qorva_agent::bootstrap::bootstrap_engine(std::move(builder), config, runtime);
        ASSERT_TRUE(built.has_value()) << built.error().display();
        const std::vector<std::string> names = built->engine.registry->tool_names();
        // The built-in tools come first and are what the snapshot holds, except send_message:
        // the chat channels' transport replaces it at the end of the bootstrap, last in the
        // registry.
        ASSERT_FALSE(built->tool_names.empty());
        std::vector<std::string> builtins = built->tool_names;
        std::erase(builtins, "send_message");
        ASSERT_GE(names.size(), builtins.size());
        EXPECT_TRUE(std::equal(builtins.begin(), builtins.end(), names.begin()));
        EXPECT_EQ(built->tool_names.front(), "Read");
        // Then the Skill tool (after plugins and MCP), the memory tools (memory is on by
        // default), the sub-agent tools, the plan-mode tools, Script when switched on, and
        // ToolSearch last.
        std::vector<std::string> tail(names.begin() + static_cast<std::ptrdiff_t>(builtins.size()),
                                      names.end());
        std::vector<std::string> expected{"Skill",       "session_search", "record_episode",
                                          "assert_fact", "Spawn",          "Workflow",
                                          "Delegate",    "EnterPlanMode",  "ExitPlanMode"};
        if (script) expected.push_back("Script");
        expected.push_back("ToolSearch");
        expected.push_back("send_message");
        EXPECT_EQ(tail, expected) << "script " << script;
        // The plan-mode tools read the engine's own flag.
        const auto enter = built->engine.registry->find("EnterPlanMode");
        const auto exit = built->engine.registry->find("ExitPlanMode");
        ASSERT_NE(enter, nullptr);
        ASSERT_NE(exit, nullptr);
        ASSERT_NE(built->engine.plan_flag, nullptr);
        EXPECT_TRUE(exit->execute(nlohmann::json::object()).is_error);
        built->engine.plan_flag->store(true);
        EXPECT_TRUE(enter->execute(nlohmann::json::object()).is_error);
        EXPECT_FALSE(exit->execute(nlohmann::json::object()).is_error);
    }
}

TEST(BootstrapEngine, TheSkillWatcherLogsACatalogChange) {
    qorva_testkit::TempHome home;
    const auto project = home.dir().make_dir("proj");
    home.dir().make_dir("proj/.git");
    const auto skills = home.dir().make_dir("proj/.quorvel-core/skills");
    qorva_base::LogCapture capture;
    qorva_runtime::Runtime runtime;
    qorva_config::LoadedConfig config;
    qe::AgentBuilder builder = unreachable_builder(project, config);
    auto built = qorva_agent::bootstrap::bootstrap_engine(std::move(builder), config, runtime);
    ASSERT_TRUE(built.has_value()) << built.error().display();
    ASSERT_NE(built->engine.skill_catalog, nullptr);
    EXPECT_EQ(built->engine.skill_catalog->front().name, "hello");
    EXPECT_NE(built->engine.registry->find("Skill"), nullptr);

    home.dir().write("proj/.quorvel-core/skills/new/SKILL.md", "A new skill.\n");
    const std::string expected =
        "F-039: skill catalog changed (version=1); reload will apply on next session start "
        "(in-session hot-swap: TODO W3-B-follow-on)";
    bool seen = false;
    for (int i = 0; i < 1000 && !seen; ++i) {
        for (const auto& record : capture.records())
            seen = seen || record.message == expected;
        if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(seen);
}

class CountingObserver final : public qorva_memory::MemoryOpObserver {
public:
    void on_op(std::string_view op, std::string_view, std::string_view, std::uint64_t, bool) override {
        std::lock_guard lock(mutex);
        ops.emplace_back(op);
    }
    std::mutex mutex;
    std::vector<std::string> ops;
};

TEST(BootstrapEngine, TheBuildersSkillDirectoriesAndMemoryObserverAreUsed) {
    qorva_testkit::TempHome home;
    const auto project = home.dir().make_dir("proj");
    const auto extra = home.dir().make_dir("shared");
    home.dir().write("shared/.quorvel-core/skills/shared-lint/SKILL.md",
                     "---\ndescription: Lints with the shared rules\n---\nLint.\n");
    const auto not_a_dir = home.dir().write("notes.txt", "x");
    qorva_runtime::Runtime runtime;
    qorva_config::LoadedConfig config;
    auto observer = std::make_shared<CountingObserver>();
    qe::AgentBuilder builder = unreachable_builder(project, config);
    builder = std::move(builder).with_extra_dir(not_a_dir, "skills").with_extra_dir(extra, "skills").with_observer(observer);
    auto built = qorva_agent::bootstrap::bootstrap_engine(std::move(builder), config, runtime);
    ASSERT_TRUE(built.has_value()) << built.error().display();
    ASSERT_NE(built->engine.skill_catalog, nullptr);
    const auto& catalog = *built->engine.skill_catalog;
    EXPECT_TRUE(std::any_of(catalog.begin(), catalog.end(), [](const auto& skill) { return skill.name == "shared-lint"; }));

    ASSERT_NE(built->engine.memory, nullptr);
    (void)built->engine.memory->user_model(qorva_memory::CallerToken::main_agent());
    std::lock_guard lock(observer->mutex);
    EXPECT_FALSE(observer->ops.empty());
}

} // namespace
} // namespace qorva_cli
