// What a built-in plugin contributes beyond tools reaches the engine the bootstrap builds: its
// skill joins the skill catalog, its rules close the system prompt, its agent lands in the
// agent registry and its hook in the engine's hook set.

#include <qorva_agent/bootstrap/bootstrap.hpp>

#include <qorva_agent/engine/engine.hpp>
#include <qorva_plugin_api/plugin/builtin.hpp>
#include <qorva_plugin_api/registry/surfaces.hpp>
#include <qorva_providers/anthropic/provider.hpp>
#include <qorva_testkit/recording_sink.hpp>
#include <qorva_testkit/temp.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>

namespace qorva_cli {
namespace {

namespace api = qorva_plugin_api;

/// Contributes only while a test asks it to: the program-wide plugin list keeps its entry for
/// the rest of the process.
std::atomic<bool> g_contribute{false};

// A plugin that contributes one skill, two rules, an agent and a hook, each with a text the test
// can find again in the engine.
class CompanionPlugin final : public api::Plugin {
public:
    // The manifest asks for one permission for each kind of contribution that initialize()
    // registers; a new kind added there needs its permission here.
    CompanionPlugin() {
        m_spec.plugin.name = "test-companion";
        m_spec.plugin.version = "0.1.0";
        m_spec.permissions.register_skills = true;
        m_spec.permissions.register_rules = true;
        m_spec.permissions.register_agents = true;
        m_spec.permissions.register_hooks = true;
    }
    const api::PluginSpec& manifest() const override { return m_spec; }
    // With the flag off it succeeds without registering anything, so the entry does no harm to
    // other tests in the process. Otherwise the first registration that fails ends the sequence
    // and its error is returned.
    std::expected<void, api::PluginApiError> initialize(api::PluginContext& context) const override {
        if (!g_contribute.load()) return {};
        api::PluginSkill skill;
        skill.name = "companion-skill";
        skill.description = "A skill a plugin brings.";
        skill.body = "Do the companion thing.";
        if (auto r = api::register_skill(*context.skills, skill); !r) return r;
        // The spaces around the text are deliberate: the test expects the rule trimmed in the
        // prompt.
        if (auto r = api::register_rule(*context.rules, {"universal", "  Always answer politely.  ", false}); !r) return r;
        if (auto r = api::register_rule(*context.rules, {"project", "Keep the project tidy.", true}); !r) return r;
        if (auto r = api::register_agent(*context.agents, {"reviewer", "Reviews.", std::nullopt, "You review.", {}, 3});
            !r)
            return r;
        // The context takes the event as a plain byte, hence the cast from the engine's enum.
        // "audit" is the label that comes back in the fired hook's line.
        return api::register_hook(*context.hooks, static_cast<std::uint8_t>(qorva_agent::engine::HookEvent::OnTurnEnd),
                                  "audit");
    }

private:
    api::PluginSpec m_spec;
};

// What the program-wide list holds: a name, the same as in the manifest, and a factory that makes
// a new plugin on each call.
class CompanionEntry final : public api::BuiltinPluginEntry {
public:
    std::string_view name() const override { return "test-companion"; }
    api::SharedPlugin create() const override { return std::make_shared<CompanionPlugin>(); }
};

// Builds an engine the way the program does, for a given project folder. The runtime is the
// caller's and is shared by the builds of a test.
qorva_agent::bootstrap::BootstrapResult build(const qorva_testkit::TempHome& home, const std::filesystem::path& project,
                      qorva_runtime::Runtime& runtime) {
    qorva_config::LoadedConfig config;
    config.system_prompt = "Custom prompt.";
    qorva_agent::engine::AgentBuilder builder;
    builder.provider_name = "anthropic";
    builder.project_root = project.string();
    builder.sink = std::make_shared<qorva_testkit::SilentSink>();
    // A ready provider with a dummy key and a loopback address, enough to build the engine; the
    // test sends no turn through it.
    builder.ready_provider = std::make_shared<qorva_providers::anthropic::AnthropicProvider>(
        "test", "http://127.0.0.1:9", config.compat, config.debug);
    (void)home;
    auto built = qorva_agent::bootstrap::bootstrap_engine(std::move(builder), config, runtime);
    EXPECT_TRUE(built.has_value()) << built.error().display();
    return std::move(*built);
}

TEST(BootstrapContributions, SkillsRulesAgentsAndHooksReachTheEngine) {
    (void)api::builtin_plugins().add(std::make_shared<CompanionEntry>());
    // Must be set before build(), because the plugin reads it while it is being initialised.
    g_contribute = true;
    qorva_testkit::TempHome home;
    const auto plain = home.dir().make_dir("plain");
    const auto project = home.dir().make_dir("project");
    // The .git folder is the one difference between the two folders, so it is what makes the
    // second count as a project.
    home.dir().make_dir("project/.git");
    qorva_runtime::Runtime runtime;

    // The second round builds again in the same process with the same runtime, so it also shows
    // that contributions do not pile up: the hook must still answer exactly once.
    for (const bool in_project : {false, true}) {
        auto built = build(home, in_project ? project : plain, runtime);
        const auto& engine = built.engine;
        // The rules come last, trimmed, the project rule only inside a project.
        const std::string rules =
            in_project ? "Always answer politely.\n\nKeep the project tidy." : "Always answer politely.";
        // ends_with proves that nothing follows the rules, and that rules are set apart by a blank
        // line.
        EXPECT_TRUE(engine.system_prompt().ends_with("\n\n" + rules)) << engine.system_prompt();
        // The configured prompt is a section of the built prompt, before the skills listing.
        const auto custom_at = engine.system_prompt().find("\n\nCustom prompt.\n\n");
        ASSERT_NE(custom_at, std::string::npos) << engine.system_prompt();
        // A missing skill would give npos, the largest value, and still satisfy this; the ASSERT
        // below rules that out.
        EXPECT_LT(custom_at, engine.system_prompt().find("companion-skill"));
        const auto skills_at = engine.system_prompt().find("companion-skill");
        ASSERT_NE(skills_at, std::string::npos) << engine.system_prompt();
        EXPECT_LT(skills_at, engine.system_prompt().find("Always answer politely."));

        ASSERT_NE(engine.skill_catalog(), nullptr);
        EXPECT_TRUE(std::any_of(engine.skill_catalog()->begin(), engine.skill_catalog()->end(),
                                [](const auto& entry) { return entry.name == "companion-skill"; }));

        ASSERT_NE(built.plugins.agents, nullptr);
        auto agent = built.plugins.agents->find("reviewer");
        ASSERT_TRUE(agent.has_value());
        EXPECT_EQ(agent->definition.system_prompt, "You review.");
        // The label records that the agent came from a plugin.
        EXPECT_EQ(agent->source.label, "plugin");

        ASSERT_NE(qorva_agent::engine::state_of(engine).hooks, nullptr);
        // Fires the hooks by hand, since no turn is run here. The line is put together from the
        // plugin's name, the hook's label, the event and the text passed in, and the comparison
        // allows no second entry.
        EXPECT_EQ(qorva_agent::engine::fire_plugin_hooks(*qorva_agent::engine::state_of(engine).hooks, qorva_agent::engine::HookEvent::OnTurnEnd,
                                                         "(turn 1)"),
                  std::vector<std::string>{"[plugin-hook:test-companion:audit] on_turn_end fired (turn 1)"});
        EXPECT_TRUE(built.plugin_contributions);
        EXPECT_THAT(built.plugin_names, ::testing::Contains("test-companion"));
    }
    // Turned off again so that engines built later in this process get nothing from the entry,
    // which stays in the list.
    g_contribute = false;
}

} // namespace
} // namespace qorva_cli
