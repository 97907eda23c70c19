// Plugin hooks from registration to dispatch: a built-in plugin files its hooks through its
// hooks surface, the registration result goes into the engine's hook set, and each hook point
// yields one notice per hook registered for it.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <qorva_agent/orchestration/tool_hooks.hpp>
#include <qorva_agent/orchestration/turn_node_executor.hpp>
#include <qorva_agent/plugins/runner.hpp>
#include <qorva_agent/plugins/step.hpp>
#include <qorva_base/log.hpp>
#include <qorva_plugin_api/plugin/builtin.hpp>
#include <qorva_plugin_api/registry/scoped_registry.hpp>

namespace {

namespace qe = qorva_agent::engine;
namespace qo = qorva_agent::orchestration;
namespace qp = qorva_agent::plugins;
using qe::HookEvent;

/// A plugin that registers a fixed list of hooks through its hooks surface.
class FakeHookPlugin final : public qorva_plugin_api::Plugin {
public:
    // The list is kept as given, duplicates included, so a test can hand in the same event and
    // name twice and watch the second be refused.
    FakeHookPlugin(std::string name, std::vector<std::pair<HookEvent, std::string>> hooks)
        : m_hooks(std::move(hooks)) {
        m_spec.plugin.name = std::move(name);
        m_spec.plugin.version = "0.1.0";
        // The manifest declares that this plugin registers hooks; its name is what later appears
        // in the notices and in the failure texts.
        m_spec.permissions.register_hooks = true;
    }
    const qorva_plugin_api::PluginSpec& manifest() const override { return m_spec; }
    std::expected<void, qorva_plugin_api::PluginApiError>
    initialize(qorva_plugin_api::PluginContext& context) const override {
        // A context may come without a hooks surface. The pointer is tested before the loop
        // dereferences it, and its absence becomes an error that names this plugin.
        if (!context.hooks) {
            return std::unexpected(
                qorva_plugin_api::PluginApiError::host_misconfiguration(m_spec.plugin.name, "hooks"));
        }
        // Hooks are registered in list order and the first refusal ends the loop. What was
        // registered before it is not undone here: with a, a, b the first a stays, the second is
        // refused and b is not tried.
        for (const auto& [event, name] : m_hooks) {
            // The registration call takes the event as a byte rather than as the engine's enum,
            // hence the cast.
            if (auto added = qorva_plugin_api::register_hook(*context.hooks, static_cast<std::uint8_t>(event), name);
                !added)
                return added;
        }
        return {};
    }

private:
    qorva_plugin_api::PluginSpec m_spec;
    std::vector<std::pair<HookEvent, std::string>> m_hooks;
};

/// Registers the plugins in order and installs their hooks; the registration's failures.
std::vector<std::string> load(std::vector<FakeHookPlugin> plugins, qe::HookSet& hooks) {
    std::vector<qp::ValidatedPlugin> validated;
    for (auto& plugin : plugins) {
        // The plugin is moved into shared ownership first, and the manifest and name are then read
        // from the new object, because the vector element is left moved-from.
        auto shared = std::make_shared<FakeHookPlugin>(std::move(plugin));
        validated.push_back({shared->manifest(), shared->manifest().plugin.name, shared});
    }
    qorva_plugin_api::ScopedRegistry registry;
    auto registrations = qp::register_plugin(validated, registry);
    // Hooks are installed whether or not there were failures, so the hooks a plugin registered
    // before its refusal still reach the set. The duplicate tests below rely on this.
    qp::install_plugin_hooks(hooks, registrations.hooks);
    std::vector<std::string> failures;
    // Failures are flattened to their display text so that tests can compare whole vectors of
    // strings.
    for (const auto& failure : registrations.failures) failures.push_back(failure.error.display());
    return failures;
}

TEST(PluginHooks, NoHooksYieldNothingAndLogNothing) {
    // The capture has to exist before the hooks fire, since the last check reads what was logged
    // while they did.
    qorva_base::LogCapture capture;
    qe::HookSet hooks;
    for (auto event : {HookEvent::SessionStart, HookEvent::PreToolUse, HookEvent::PreCompact})
        EXPECT_EQ(qe::fire_plugin_hooks(hooks, event, "x"), std::vector<std::string>{});
    EXPECT_EQ(capture.records_for("qorva_agent::hooks"), std::vector<qorva_base::LogRecord>{});
}

// Beta registers its PostToolUse hook first, which must not show up in the PreToolUse notices.
// Those left follow the order of the plugin list: alpha's audit, then beta's guard.
TEST(PluginHooks, TwoPluginsOnPreToolUseGiveTwoNoticesInRegistrationOrder) {
    qorva_base::LogCapture capture;
    auto hooks = std::make_shared<qe::HookSet>();
    ASSERT_TRUE(load({FakeHookPlugin("alpha", {{HookEvent::PreToolUse, "audit"}}),
                      FakeHookPlugin("beta", {{HookEvent::PostToolUse, "after"}, {HookEvent::PreToolUse, "guard"}})},
                     *hooks)
                    .empty());

    // Through the tool executor's pre stage, as a Bash call sees it.
    auto pre = qo::run_pre_tool_use(qo::hooks_of(hooks), "Bash", qorva_json::Value::object(),
                                    qorva_runtime::CancelToken::never());
    // Asserted rather than expected, because the notices are read through this result further
    // down.
    ASSERT_TRUE(pre.has_value());
    // A notice is built from plugin name, hook name, event in snake case and a payload; here the
    // payload is the text naming the tool.
    const std::vector<std::string> expected = {
        "[plugin-hook:alpha:audit] pre_tool_use fired for tool \"Bash\"",
        "[plugin-hook:beta:guard] pre_tool_use fired for tool \"Bash\""};
    EXPECT_EQ(pre->notices, expected);

    // Firing also logs each notice at Debug level. The messages are compared with the same
    // expected vector, so log and notices must agree in both text and order.
    std::vector<std::string> logged;
    for (const auto& record : capture.records_for("qorva_agent::hooks")) {
        EXPECT_EQ(record.level, qorva_base::LogLevel::Debug);
        logged.push_back(record.message);
    }
    EXPECT_EQ(logged, expected);
}

// One plugin registers three events in an order unlike that of the cases, so a match has to come
// from the event and not from the position in the list.
TEST(PluginHooks, EachEventYieldsOnlyItsOwnHooksWithItsPayload) {
    auto hooks = std::make_shared<qe::HookSet>();
    ASSERT_TRUE(load({FakeHookPlugin("p", {{HookEvent::PreCompact, "squeeze"},
                                           {HookEvent::SessionStart, "hello"},
                                           {HookEvent::OnSessionEnd, "bye"}})},
                     *hooks)
                    .empty());
    struct Case {
        HookEvent event;
        std::string payload;
        std::vector<std::string> notices;
    };
    // The payload is appended after "fired " as it stands, so an empty one leaves a trailing space
    // in the expected text. PrePrompt and OnTurnStart have no hook here and yield an empty list
    // even when a payload is given.
    const Case cases[] = {
        {HookEvent::PrePrompt, "", {}},
        {HookEvent::PreCompact,
         fmt::format("(turn {}, {} messages)", 3, 41),
         {"[plugin-hook:p:squeeze] pre_compact fired (turn 3, 41 messages)"}},
        {HookEvent::SessionStart, "", {"[plugin-hook:p:hello] session_start fired "}},
        {HookEvent::OnSessionEnd,
         fmt::format("(turns: {})", 2),
         {"[plugin-hook:p:bye] on_session_end fired (turns: 2)"}},
        {HookEvent::OnTurnStart, "(turn 1)", {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(qe::fire_plugin_hooks(*hooks, c.event, c.payload), c.notices) << c.payload;
}

TEST(PluginHooks, ASecondRegistrationOfTheSameEventAndNameIsRefused) {
    auto hooks = std::make_shared<qe::HookSet>();
    // The same name for another event is accepted; the same event and name again is refused,
    // and the plugin stops there. Another plugin may use the same name.
    const auto failures = load({FakeHookPlugin("alpha", {{HookEvent::OnTurnEnd, "audit"},
                                                         {HookEvent::OnTurnStart, "audit"},
                                                         {HookEvent::OnTurnEnd, "audit"}}),
                                FakeHookPlugin("beta", {{HookEvent::OnTurnEnd, "audit"}})},
                               *hooks);
    // The failure text names the plugin and the hook but not the event that was registered twice.
    EXPECT_EQ(failures, std::vector<std::string>{"plugin alpha: duplicate registration of hook `audit`"});
    // Alpha's first two registrations survive its refused third, and beta's follows them. The
    // plugin name is part of what makes a hook distinct, so beta's OnTurnEnd audit does not clash
    // with alpha's.
    EXPECT_EQ(hooks->plugin_hooks(),
              (std::vector<qe::PluginHookRegistration>{{"alpha", "audit", HookEvent::OnTurnEnd},
                                                       {"alpha", "audit", HookEvent::OnTurnStart},
                                                       {"beta", "audit", HookEvent::OnTurnEnd}}));
    EXPECT_EQ(qe::fire_plugin_hooks(*hooks, HookEvent::OnTurnEnd, "(turn 4)"),
              (std::vector<std::string>{"[plugin-hook:alpha:audit] on_turn_end fired (turn 4)",
                                        "[plugin-hook:beta:audit] on_turn_end fired (turn 4)"}));
}

// The list is a, a, b for one event. The refusal of the second a ends initialization, so b is
// missing although it would have been no duplicate, while the first a still fires.
TEST(PluginHooks, APluginStopsAtItsFirstRefusedHook) {
    auto hooks = std::make_shared<qe::HookSet>();
    const auto failures = load(
        {FakeHookPlugin("dup", {{HookEvent::PrePrompt, "a"}, {HookEvent::PrePrompt, "a"}, {HookEvent::PrePrompt, "b"}})},
        *hooks);
    EXPECT_EQ(failures, std::vector<std::string>{"plugin dup: duplicate registration of hook `a`"});
    EXPECT_EQ(qe::fire_plugin_hooks(*hooks, HookEvent::PrePrompt, ""),
              std::vector<std::string>{"[plugin-hook:dup:a] pre_prompt fired "});
}

} // namespace
