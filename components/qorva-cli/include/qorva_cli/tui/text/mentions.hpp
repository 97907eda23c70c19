#pragma once
// Pieces read out of texts the user or the model wrote: the @-mentions of a submitted message
// and the steps of a plan text.
//
//     qorva_cli::tui::at_mentions("see @src/main.rs and @@b")   // {"src/main.rs", "b"}

#include <string>
#include <string_view>
#include <vector>

namespace qorva_cli::tui {

/// The words (runs of non-white-space) of at least 2 bytes that begin with "@", each without
/// its leading "@"s, in order ("@@" gives an empty text).
[[nodiscard]] std::vector<std::string> at_mentions(std::string_view message);

/// One step of a plan as the plan review lists it.
struct PlanStep {
    std::string text;
    std::string kind = "step";
    std::vector<std::string> items;
    friend bool operator==(const PlanStep&, const PlanStep&) = default;
};

/// One step per line of `plan` (split at line feeds, a carriage return before one dropped) that
/// is not blank, trimmed.
[[nodiscard]] std::vector<PlanStep> plan_steps_from_text(std::string_view plan);

} // namespace qorva_cli::tui
