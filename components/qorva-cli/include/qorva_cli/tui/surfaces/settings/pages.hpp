#pragma once
// What the settings surface draws on its overview, in its choice popup and on its expert page.
//
//     qorva_cli::tui::draw_settings_overview(buf, body, settings, app, theme);
//     if (settings.page == SettingsPage::Choice) qorva_cli::tui::draw_choice_popup(buf, body, settings, theme);
//
// Each page is framed by the shared panel; drawing reads the surface and `App::rebind_failed`
// and changes nothing.

#include <qorva_cli/tui/app.hpp>
#include <qorva_cli/tui/render/theme.hpp>

#include <qorva_term/buffer/buffer.hpp>
#include <qorva_term/widgets/widgets.hpp>

#include <array>
#include <string_view>
#include <vector>

namespace qorva_cli::tui {

class ConfigSurface;

/// A provider compatibility field as the expert page lists it.
struct ExpertField {
    std::string_view group;
    std::string_view key;
    std::string_view description;
};
/// The nineteen fields, in page order.
[[nodiscard]] const std::array<ExpertField, 19>& expert_fields();

/// One choice of a popup: its label and help text.
struct SettingsChoice {
    std::string_view label;
    std::string_view help;
};
/// The question and the choices of the popup of overview row 0, 1, 3 or 4; the index of the
/// chosen one with the surface's current values.
struct SettingsQuestion {
    std::string_view question;
    std::vector<SettingsChoice> choices;
    std::size_t chosen = 0;
};
[[nodiscard]] SettingsQuestion settings_question(const ConfigSurface& surface, std::uint8_t row);

/// "● " for the chosen label and "○ " for the others, each label followed by three spaces.
[[nodiscard]] std::vector<qorva_term::Span> radio_inline(const std::vector<std::string_view>& labels, std::size_t chosen,
                                                         const Theme& theme);
/// The off/on pair: "off" and `on_label`.
[[nodiscard]] std::vector<qorva_term::Span> on_off_inline(bool value, std::string_view on_label, const Theme& theme);
/// "  ● label  — help" (or "  ○ …") for one choice of the popup.
[[nodiscard]] qorva_term::Line radio_option_line(const SettingsChoice& choice, bool chosen, const Theme& theme);

void draw_settings_overview(qorva_term::Buffer& buf, qorva_term::Rect body, const ConfigSurface& surface, const App& app,
                            const Theme& theme);
void draw_choice_popup(qorva_term::Buffer& buf, qorva_term::Rect body, const ConfigSurface& surface, const Theme& theme);
void draw_expert_page(qorva_term::Buffer& buf, qorva_term::Rect body, const ConfigSurface& surface, const Theme& theme);

} // namespace qorva_cli::tui
