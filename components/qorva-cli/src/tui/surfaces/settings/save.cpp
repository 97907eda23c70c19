#include <qorva_cli/tui/surfaces/settings/save.hpp>

#include <qorva_config/config_writer.hpp>

namespace qorva_cli::tui {

std::optional<std::string> save_settings(const SettingsValues& values, const qorva_base::Environment& env) {
    const qorva_config::ConfigSaveSettings settings{.max_turns = values.max_turns,
                                                    .approval_mode = values.approval,
                                                    .compaction = values.compaction,
                                                    .plan_first = values.plan_first,
                                                    .memory_enabled = values.long_term_memory};
    auto saved = qorva_config::write_config_toml(settings, env);
    if (!saved) return saved.error().display();
    return std::nullopt;
}

} // namespace qorva_cli::tui
