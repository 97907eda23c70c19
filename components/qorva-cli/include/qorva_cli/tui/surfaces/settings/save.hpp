#pragma once
// The settings surface's save: five values of its working copy into the user config.toml,
// everything else as the file holds it (a read, modify and write of the whole record through a
// temporary file and a rename).
//
//     if (auto why = qorva_cli::tui::save_settings(values)) show("⚠ save failed: " + *why);

#include <qorva_cli/tui/surfaces/settings/settings.hpp>

#include <qorva_base/env.hpp>

#include <optional>
#include <string>

namespace qorva_cli::tui {

/// Writes max_turns, approval, compaction, long_term_memory and plan_first; nothing on success,
/// else the message ("parsing <path>: …", "writing <path>: …", …). A failed save leaves the
/// file as it was.
[[nodiscard]] std::optional<std::string> save_settings(const SettingsValues& values,
                                                       const qorva_base::Environment& env = qorva_base::process_environment());

} // namespace qorva_cli::tui
