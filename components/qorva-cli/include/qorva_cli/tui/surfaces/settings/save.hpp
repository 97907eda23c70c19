#pragma once
// The settings surface's save: the values of its working copy that differ from the saved copy
// go into the user config.toml, each as one key set in place; every other byte of the file stays
// (written through a temporary file and a rename).
//
//     if (auto why = qorva_cli::tui::save_settings(current, saved)) show("⚠ save failed: " + *why);

#include <qorva_cli/tui/surfaces/settings/settings.hpp>

#include <qorva_base/env.hpp>

#include <optional>
#include <string>

namespace qorva_cli::tui {

/// Writes those of max_turns, approval, compaction, long_term_memory and plan_first whose value
/// differs from `before`; nothing on success, else the message ("parsing <path>: …", "writing
/// <path>: …", …). A failed save leaves the file as it was.
[[nodiscard]] std::optional<std::string> save_settings(const SettingsValues& values, const SettingsValues& before,
                                                       const qorva_base::Environment& env = qorva_base::process_environment());

} // namespace qorva_cli::tui
