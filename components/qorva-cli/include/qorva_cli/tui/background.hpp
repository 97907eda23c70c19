#pragma once
// Whether the terminal draws on a light background, for the "auto" theme: from `COLORFGBG`
// (its last ";"-separated number: 11 and above is light) and, when that does not decide, from
// `TERM_PROGRAM` ("Apple_Terminal" is light); dark otherwise.
//
//     bool light = qorva_cli::tui::terminal_prefers_light_background(qorva_base::process_environment());

#include <qorva_base/env.hpp>

#include <optional>
#include <string_view>

namespace qorva_cli::tui {

/// Light (true), dark (false) or undecided.
[[nodiscard]] std::optional<bool> colorfgbg_background_is_light(std::string_view colorfgbg);
[[nodiscard]] bool terminal_prefers_light_background(const qorva_base::Environment& env);

} // namespace qorva_cli::tui
