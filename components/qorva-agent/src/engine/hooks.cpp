/*
 * Collects what a session's hooks want at the start and end of a turn into one HookEffects value.
 * The in-process hooks run first, in list order, and their outcomes are sorted into the effects;
 * the plugin registrations for the same event then add one log line apiece. Firing a plugin hook
 * here means formatting and logging that line. The plugin list is guarded by its own mutex, while
 * the `hooks` list is read without it.
 */
#include <fmt/format.h>
#include <qorva_agent/engine/hooks.hpp>
#include <qorva_base/log.hpp>

namespace qorva_agent::engine {

namespace {

constexpr std::string_view hooks_target = "qorva_agent::hooks";

/// Sorts one turn-event outcome into `effects`.
void collect_turn_outcome(HookEffects& effects, const Hook& hook, HookOutcome outcome,
                          std::string_view event_name) {
    // An outcome type with no branch below leaves the effects as they were.
    std::visit(
        [&](auto&& value) {
            using T = std::decay_t<decltype(value)>;
            // A changed input or a block has no effect on a turn event. Both end as log lines, so
            // `modified_input` and `block` stay unset on this path.
            if constexpr (std::is_same_v<T, HookOutcome::ModifyInput>) {
                effects.log_lines.push_back(
                    fmt::format("[hook:{}] ModifyInput ignored on {}", hook.name(), event_name));
            } else if constexpr (std::is_same_v<T, HookOutcome::Block>) {
                effects.log_lines.push_back(fmt::format("[hook:{}] Block ignored on {}: {}",
                                                        hook.name(), event_name, value.reason));
            } else if constexpr (std::is_same_v<T, HookOutcome::InjectMessage>) {
                effects.inject.push_back(std::move(value.message));
            } else if constexpr (std::is_same_v<T, HookOutcome::SwitchModel>) {
                // The last hook wins: if one asks for "a" and a later one for "b", the turn gets
                // "b". Injected messages, by contrast, add up in hook order.
                effects.switch_model = std::move(value.model);
            }
        },
        std::move(outcome.value));
}

} // namespace

std::string_view hook_event_name(HookEvent event) {
    switch (event) {
    case HookEvent::SessionStart:
        return "session_start";
    case HookEvent::OnSessionEnd:
        return "on_session_end";
    case HookEvent::OnTurnStart:
        return "on_turn_start";
    case HookEvent::OnTurnEnd:
        return "on_turn_end";
    case HookEvent::PreToolUse:
        return "pre_tool_use";
    case HookEvent::PostToolUse:
        return "post_tool_use";
    case HookEvent::PrePrompt:
        return "pre_prompt";
    case HookEvent::PreCompact:
        return "pre_compact";
    }
    // Reached only for a value that no case names.
    return "unknown";
}

// Appends without looking for duplicates, so an entry registered twice fires twice.
void HookSet::register_plugin_hooks(std::vector<PluginHookRegistration> entries) {
    std::lock_guard lock(m_plugin_mutex);
    for (auto& entry : entries)
        m_plugin_hooks.push_back(std::move(entry));
}

// Returns a copy taken under the lock, so callers can walk it while other threads register more.
std::vector<PluginHookRegistration> HookSet::plugin_hooks() const {
    std::lock_guard lock(m_plugin_mutex);
    return m_plugin_hooks;
}

std::vector<std::string> fire_plugin_hooks(const HookSet& hooks, HookEvent event,
                                           std::string_view payload) {
    std::vector<std::string> lines;
    const std::string_view name = hook_event_name(event);
    for (const auto& entry : hooks.plugin_hooks()) {
        if (entry.event != event) continue;
        std::string line =
            fmt::format("[plugin-hook:{}:{}] {} fired {}", entry.plugin, entry.hook, name, payload);
        // Logged before the move below empties `line`.
        QLOG_DEBUG(hooks_target, line);
        lines.push_back(std::move(line));
    }
    return lines;
}

bool HookEffects::empty() const {
    // A new field in HookEffects has to be tested here too, or effects holding only that field
    // count as empty.
    return inject.empty() && notices.empty() && log_lines.empty() && !block && !switch_model &&
           !modified_input;
}

HookEffects collect_turn_start_effects(const HookSet& hooks, std::uint64_t turn,
                                       const TurnStartContext& context) {
    HookEffects effects;
    for (const auto& hook : hooks.hooks) {
        collect_turn_outcome(effects, *hook, hook->on_turn_start(turn, context), "on_turn_start");
    }
    for (auto& line :
         fire_plugin_hooks(hooks, HookEvent::OnTurnStart, fmt::format("(turn {})", turn)))
        effects.log_lines.push_back(std::move(line));
    return effects;
}

HookEffects collect_turn_end_effects(const HookSet& hooks, std::uint64_t turn,
                                     const TurnEndSummary& summary) {
    HookEffects effects;
    for (const auto& hook : hooks.hooks) {
        collect_turn_outcome(effects, *hook, hook->on_turn_end(turn, summary), "on_turn_end");
    }
    for (auto& line :
         fire_plugin_hooks(hooks, HookEvent::OnTurnEnd, fmt::format("(turn {})", turn)))
        effects.log_lines.push_back(std::move(line));
    return effects;
}

} // namespace qorva_agent::engine
