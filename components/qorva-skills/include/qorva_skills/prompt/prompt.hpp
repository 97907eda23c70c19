#pragma once
// The skill listing of the system prompt: "- name: description" per skill, within a budget of
// display columns that grows with the model's context window (1 % of it at 4 characters a
// token, 8000 columns without one).
//
//     std::string listing = qorva_skills::skills_prompt_section(visible_entries, 200000);
//
// When the full list does not fit, built-in skills keep their full lines and the descriptions
// of the others are cut evenly, down to bare names. Widths are terminal columns (East Asian
// Width); a cut text ends in "…".

#include <qorva_skills/registry/registry.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qorva_skills {

/// The description, " - " and `when_to_use` when that is present and not empty; cut to 249
/// columns plus "…" when wider than 250.
[[nodiscard]] std::string skill_listing_text(const SkillSummary& entry);

/// The listing, lines joined with "\n" (no trailing one); "" for no entries.
[[nodiscard]] std::string skills_prompt_section(const std::vector<SkillSummary>& entries,
                                                std::optional<std::uint64_t> context_window);

/// Display width in terminal columns (control characters count 0).
[[nodiscard]] std::size_t display_width(std::string_view text);

} // namespace qorva_skills
