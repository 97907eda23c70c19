#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <qorva_agent/approvals/plugin_hooks.hpp>
#include <qorva_agent/orchestration/tool_hooks.hpp>
#include <qorva_agent/orchestration/turn_node_executor.hpp>
#include <qorva_base/log.hpp>
#include <qorva_plugin_api/plugin/builtin.hpp>

namespace {

namespace qa = qorva_agent::approvals;
namespace qe = qorva_agent::engine;
namespace qo = qorva_agent::orchestration;
using qe::HookEvent;

/// A plugin that registers a fixed list of hooks through its hooks surface.
class FakeHookPlugin final : public qorva_plugin_api::Plugin {
public:
    FakeHookPlugin(std::string name, std::vector<std::pair<HookEvent, std::string>> hooks)
        : m_hooks(std::move(hooks)) {
        m_spec.plugin.name = std::move(name);
        m_spec.plugin.version = "0.1.0";
        m_spec.permissions.register_hooks = true;
    }
    const qorva_plugin_api::PluginSpec& manifest() const override { return m_spec; }
    std::expected<void, qorva_plugin_api::PluginApiError>
    initialize(qorva_plugin_api::PluginContext&) const override {
        return {};
    }
    /// The hooks part of its registration.
    std::expected<void, qorva_plugin_api::PluginApiError>
    register_hooks(qa::PluginHooksSurface& surface) const {
        for (const auto& [event, name] : m_hooks) {
            if (auto added = surface.register_hook(event, name); !added) return added;
        }
        return {};
    }

private:
    qorva_plugin_api::PluginSpec m_spec;
    std::vector<std::pair<HookEvent, std::string>> m_hooks;
};

std::expected<void, qorva_plugin_api::PluginApiError>
load(const FakeHookPlugin& plugin, const std::shared_ptr<qe::HookSet>& hooks) {
    qa::PluginHooksSurface surface(plugin.manifest().plugin.name, hooks);
    return plugin.register_hooks(surface);
}

TEST(PluginHooks, NoHooksYieldNothingAndLogNothing) {
    qorva_base::LogCapture capture;
    qe::HookSet hooks;
    for (auto event : {HookEvent::SessionStart, HookEvent::PreToolUse, HookEvent::PreCompact})
        EXPECT_EQ(qe::fire_plugin_hooks(hooks, event, "x"), std::vector<std::string>{});
    EXPECT_EQ(capture.records_for("qorva_agent::hooks"), std::vector<qorva_base::LogRecord>{});
}

TEST(PluginHooks, TwoPluginsOnPreToolUseGiveTwoNoticesInRegistrationOrder) {
    qorva_base::LogCapture capture;
    auto hooks = std::make_shared<qe::HookSet>();
    ASSERT_TRUE(load(FakeHookPlugin("alpha", {{HookEvent::PreToolUse, "audit"}}), hooks));
    ASSERT_TRUE(load(FakeHookPlugin("beta", {{HookEvent::PostToolUse, "after"},
                                             {HookEvent::PreToolUse, "guard"}}),
                     hooks));

    // Through the tool executor's pre stage, as a Bash call sees it.
    auto pre = qo::run_pre_tool_use(qo::hooks_of(hooks), "Bash", qorva_json::Value::object(),
                                    qorva_runtime::CancelToken::never());
    ASSERT_TRUE(pre.has_value());
    const std::vector<std::string> expected = {
        "[plugin-hook:alpha:audit] pre_tool_use fired for tool \"Bash\"",
        "[plugin-hook:beta:guard] pre_tool_use fired for tool \"Bash\""};
    EXPECT_EQ(pre->notices, expected);

    std::vector<std::string> logged;
    for (const auto& record : capture.records_for("qorva_agent::hooks")) {
        EXPECT_EQ(record.level, qorva_base::LogLevel::Debug);
        logged.push_back(record.message);
    }
    EXPECT_EQ(logged, expected);
}

TEST(PluginHooks, EachEventYieldsOnlyItsOwnHooksWithItsPayload) {
    auto hooks = std::make_shared<qe::HookSet>();
    ASSERT_TRUE(load(FakeHookPlugin("p", {{HookEvent::PreCompact, "squeeze"},
                                          {HookEvent::SessionStart, "hello"},
                                          {HookEvent::OnSessionEnd, "bye"}}),
                     hooks));
    struct Case {
        HookEvent event;
        std::string payload;
        std::vector<std::string> notices;
    };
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
    qa::PluginHooksSurface surface("alpha", hooks);
    ASSERT_TRUE(surface.register_hook(HookEvent::OnTurnEnd, "audit"));
    ASSERT_TRUE(surface.register_hook(HookEvent::OnTurnStart, "audit"));
    const auto again = surface.register_hook(HookEvent::OnTurnEnd, "audit");
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().kind(), qorva_plugin_api::PluginApiError::Kind::DuplicateRegistration);
    EXPECT_EQ(again.error().display(), "plugin alpha: duplicate registration of hook `audit`");

    // Another plugin may use the same name.
    ASSERT_TRUE(load(FakeHookPlugin("beta", {{HookEvent::OnTurnEnd, "audit"}}), hooks));
    EXPECT_EQ(hooks->plugin_hooks(),
              (std::vector<qe::PluginHookRegistration>{{"alpha", "audit", HookEvent::OnTurnEnd},
                                                       {"alpha", "audit", HookEvent::OnTurnStart},
                                                       {"beta", "audit", HookEvent::OnTurnEnd}}));
    EXPECT_EQ(qe::fire_plugin_hooks(*hooks, HookEvent::OnTurnEnd, "(turn 4)"),
              (std::vector<std::string>{"[plugin-hook:alpha:audit] on_turn_end fired (turn 4)",
                                        "[plugin-hook:beta:audit] on_turn_end fired (turn 4)"}));
}

TEST(PluginHooks, APluginStopsAtItsFirstRefusedHook) {
    auto hooks = std::make_shared<qe::HookSet>();
    const FakeHookPlugin twice(
        "dup",
        {{HookEvent::PrePrompt, "a"}, {HookEvent::PrePrompt, "a"}, {HookEvent::PrePrompt, "b"}});
    const auto loaded = load(twice, hooks);
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(loaded.error().display(), "plugin dup: duplicate registration of hook `a`");
    EXPECT_EQ(qe::fire_plugin_hooks(*hooks, HookEvent::PrePrompt, ""),
              std::vector<std::string>{"[plugin-hook:dup:a] pre_prompt fired "});
}

} // namespace
