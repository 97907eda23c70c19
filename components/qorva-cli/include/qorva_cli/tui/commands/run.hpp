#pragma once
// What each slash command of the terminal UI does: which checks come first, which engine
// operation it starts, which surface it opens and which notice it adds. Notices are system
// lines of the transcript; nothing here writes to standard output.
//
//     bool quit = qorva_cli::tui::run_slash_command(surfaces, app, "/mode force");

#include <qorva_cli/tui/app.hpp>
#include <qorva_cli/tui/render/theme.hpp>

#include <string>
#include <string_view>

namespace qorva_cli::tui {

class Surfaces;

/// Runs the line; true for /quit and /exit.
bool run_slash_command(Surfaces& surfaces, App& app, std::string_view line);
/// Loads a saved session into the live engine; the notice to show.
[[nodiscard]] std::string reopen_session(Surfaces& surfaces, App& app, std::string_view id);
/// The theme mode named by the line's second word (auto when none or unknown).
[[nodiscard]] ThemeMode parse_theme_arg(std::string_view line);
/// "Default", "Auto-edit", "Force" and their descriptions.
[[nodiscard]] std::string_view approval_mode_name(qorva_config::ApprovalMode mode);
[[nodiscard]] std::string_view approval_mode_description(qorva_config::ApprovalMode mode);
/// The mode Shift+Tab and a bare /mode move to: Default → Auto-edit → Force → Default.
[[nodiscard]] qorva_config::ApprovalMode next_approval_mode(qorva_config::ApprovalMode mode);

/// Rebinds the live engine to a configured profile; the notice to show.
[[nodiscard]] std::string load_profile_live(Surfaces& surfaces, App& app, std::string_view name);
/// Rebinds the live engine to a provider (with its default model); the notice to show.
[[nodiscard]] std::string switch_provider_live(Surfaces& surfaces, App& app, std::string_view name);

} // namespace qorva_cli::tui
