#include <qorva_config/in_process_hook.hpp>

#include <nlohmann/json.hpp>

namespace qorva_config {

// The default handlers: the engine goes on as if the hook had not subscribed to the event.

HookOutcome Hook::pre_tool_use(std::string_view, const qorva_json::Value&) const { return HookOutcome::proceed(); }

HookOutcome Hook::post_tool_use(std::string_view, std::string_view, const qorva_json::Value&, std::string_view,
                                bool) const {
    return HookOutcome::proceed();
}

HookOutcome Hook::on_turn_start(std::uint64_t, const TurnStartContext&) const { return HookOutcome::proceed(); }

HookOutcome Hook::on_turn_end(std::uint64_t, const TurnEndSummary&) const { return HookOutcome::proceed(); }

HookOutcome Hook::on_session_end(const SessionEndContext&) const { return HookOutcome::proceed(); }

} // namespace qorva_config
