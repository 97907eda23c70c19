#include <qorva_cli/tui/surfaces/settings/save.hpp>

#include <qorva_config/config_writer.hpp>

namespace qorva_cli::tui {

std::optional<std::string> save_settings(const SettingsValues& values, const SettingsValues& before,
                                         const qorva_base::Environment& env) {
    // Only what differs from the saved copy: the user's file gains no value they did not choose.
    qorva_config::ConfigSaveSettings settings;
    if (values.max_turns != before.max_turns) settings.max_turns = values.max_turns;
    if (values.approval != before.approval) settings.approval_mode = values.approval;
    if (values.compaction != before.compaction) settings.compaction = values.compaction;
    if (values.plan_first != before.plan_first) settings.plan_first = values.plan_first;
    if (values.long_term_memory != before.long_term_memory) settings.memory_enabled = values.long_term_memory;
    auto saved = qorva_config::write_config_toml(settings, env);
    if (!saved) return saved.error().display();
    return std::nullopt;
}

} // namespace qorva_cli::tui
