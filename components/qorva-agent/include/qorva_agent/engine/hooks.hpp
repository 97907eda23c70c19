#pragma once
// The engine's hooks: in-process hook objects that answer each event with an outcome, the
// configured command hooks of the `[hooks]` section, and plugin hook registrations that report
// themselves as fired; and `HookEffects`, what one hook point collects for the engine to apply.
//
//     auto hooks = std::make_shared<qorva_agent::engine::HookSet>();
//     hooks->hooks.push_back(std::make_shared<MyHook>());
//     hooks->register_plugin_hooks({{"plugin", "audit", HookEvent::OnTurnEnd}});
//     auto lines = fire_plugin_hooks(*hooks, HookEvent::OnTurnEnd, "(turn 0)");
//         // {"[plugin-hook:plugin:audit] on_turn_end fired (turn 0)"}
//
// The hook set is shared: the engine and the tool phase of a turn hold the same object, and the
// hook objects are called from the turn's thread and from the tool executor's threads, so every
// Hook implementation must be thread-safe. Running command hooks and the tool-use events belongs
// to the tool executor; the engine fires the turn events.

#include <cstdint>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <qorva_config/in_process_hook.hpp>
#include <qorva_config/sections/hooks.hpp>
#include <qorva_json/value.hpp>
#include <qorva_types/message.hpp>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qorva_agent::engine {

/// The hook events, numbered as plugin hooks see them.
enum class HookEvent : std::uint8_t {
    SessionStart = 0,
    OnSessionEnd = 1,
    OnTurnStart = 2,
    OnTurnEnd = 3,
    PreToolUse = 4,
    PostToolUse = 5,
    PrePrompt = 6,
    PreCompact = 7,
};

/// "session_start", "on_session_end", "on_turn_start", "on_turn_end", "pre_tool_use",
/// "post_tool_use", "pre_prompt", "pre_compact".
[[nodiscard]] std::string_view hook_event_name(HookEvent event);

/// The in-process hook interface and what it is told and answers: one interface with the tool
/// executor's stages (qorva_config/in_process_hook.hpp).
using qorva_config::Hook;
using qorva_config::HookOutcome;
using qorva_config::SessionEndContext;
using qorva_config::TurnEndSummary;
using qorva_config::TurnStartContext;

/// The built-in hook that the engine adds when `[tools]` `verify_edits` is on. After each
/// successful `Write` call it reads the file back; when the file cannot be read (missing,
/// unreadable, not valid UTF-8) it injects the user message
///   "[verification] Write on `{file_path}` reported success but the file could not be re-read"
/// and when it does not hold exactly the content that was to be written
///   "[verification] Write on `{file_path}` did not produce the expected content on disk.
///   Re-read the file and reconcile before continuing." (one line, one space after the dot)
/// with the path as the model sent it. Other tools, error results, inputs without string
/// "file_path" and "content" members and every other event answer Continue. Stateless.
class VerifyWriteHook final : public Hook {
public:
    /// "verify_write".
    [[nodiscard]] std::string name() const override { return "verify_write"; }
    [[nodiscard]] HookOutcome post_tool_use(std::string_view tool_name, std::string_view call_id,
                                            const qorva_json::Value& input,
                                            std::string_view output,
                                            bool is_error) const override;
};

/// A plugin's hook: the plugin's name, the hook's name and the event it subscribes to.
struct PluginHookRegistration {
    std::string plugin;
    std::string hook;
    HookEvent event = HookEvent::OnTurnStart;
    friend bool operator==(const PluginHookRegistration&, const PluginHookRegistration&) = default;
};

/// The hooks of one engine, in registration order.
class HookSet {
public:
    HookSet() = default;
    HookSet(const HookSet&) = delete;
    HookSet& operator=(const HookSet&) = delete;

    /// In-process hook objects.
    std::vector<std::shared_ptr<const Hook>> hooks;
    /// The configured command hooks.
    std::vector<qorva_config::HookDef> pre_tool_use;
    std::vector<qorva_config::HookDef> post_tool_use;
    std::vector<qorva_config::HookDef> stop;

    /// Appends plugin hook registrations (thread-safe).
    void register_plugin_hooks(std::vector<PluginHookRegistration> entries);
    /// A copy of the plugin hook registrations, in order.
    [[nodiscard]] std::vector<PluginHookRegistration> plugin_hooks() const;

private:
    mutable std::mutex m_plugin_mutex;
    std::vector<PluginHookRegistration> m_plugin_hooks;
};

/// One line "[plugin-hook:{plugin}:{hook}] {event name} fired {payload}" per plugin hook
/// registered for `event`, in registration order, each also logged at debug level (target
/// qorva_agent::hooks). Runs no plugin code; never fails.
[[nodiscard]] std::vector<std::string> fire_plugin_hooks(const HookSet& hooks, HookEvent event,
                                                         std::string_view payload);

/// What one hook point collected.
struct HookEffects {
    std::vector<qorva_types::Message> inject; ///< messages to append, in arrival order
    std::vector<std::string> notices;         ///< texts for the user unless they are hook notices
    std::vector<std::string> log_lines;       ///< refused outcomes and plugin-hook lines
    std::optional<std::string> block;         ///< an accepted Block reason (a later one wins)
    std::optional<std::string> switch_model;  ///< an accepted model switch (a later one wins)
    std::optional<qorva_json::Value> modified_input;

    /// True when applying it would change nothing and log nothing.
    [[nodiscard]] bool empty() const;

    friend bool operator==(const HookEffects&, const HookEffects&) = default;
};

/// The effects of the `on_turn_start` point: each in-process hook's handler, one after the other
/// (InjectMessage and SwitchModel accepted; ModifyInput and Block refused with the log lines
/// "[hook:{}] ModifyInput ignored on on_turn_start" and "[hook:{}] Block ignored on
/// on_turn_start: {}"), then the plugin hooks with the payload "(turn {turn})".
[[nodiscard]] HookEffects collect_turn_start_effects(const HookSet& hooks, std::uint64_t turn,
                                                     const TurnStartContext& context);

/// The same for `on_turn_end`, with "… on on_turn_end" in the refusal lines.
[[nodiscard]] HookEffects collect_turn_end_effects(const HookSet& hooks, std::uint64_t turn,
                                                   const TurnEndSummary& summary);

} // namespace qorva_agent::engine
