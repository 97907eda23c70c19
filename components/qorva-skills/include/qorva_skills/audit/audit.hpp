#pragma once
// The skills audit: stale skill files, near-duplicate descriptions and artifact paths that
// leave the skill's directory.
//
//     auto report = qorva_skills::audit_skills(summaries, {.stale_days = 180,
//                                                          .max_description_distance = 5});
//     write(".quorvel-core/skills-audit.json", qorva_skills::audit_report_json(report));
//     std::cout << qorva_skills::render_audit_findings(report);
//
// Never fails: a file that cannot be read just drops out of the pass that wanted it.

#include <qorva_base/clock.hpp>
#include <qorva_skills/registry/registry.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

namespace qorva_skills {

struct SkillAuditConfig {
    std::uint64_t stale_days = 180;
    std::uint32_t max_description_distance = 5;
};

struct StaleFinding {
    std::string name;
    std::uint64_t last_modified_days_ago = 0;
    friend bool operator==(const StaleFinding&, const StaleFinding&) = default;
};
struct DuplicateFinding {
    std::vector<std::string> skills; ///< two names
    std::string reason;              ///< "description Levenshtein distance = {d}"
    friend bool operator==(const DuplicateFinding&, const DuplicateFinding&) = default;
};
struct BrokenRefFinding {
    std::string name;
    std::string ref_kind; ///< "artifact_path"
    std::string target;
    friend bool operator==(const BrokenRefFinding&, const BrokenRefFinding&) = default;
};
using SkillAuditFinding = std::variant<StaleFinding, DuplicateFinding, BrokenRefFinding>;

struct SkillAuditReport {
    std::string audited_at; ///< RFC 3339, UTC, "+00:00"
    std::vector<SkillAuditFinding> findings;
    std::size_t total_skills = 0;
    friend bool operator==(const SkillAuditReport&, const SkillAuditReport&) = default;
};

/// Edit distance over characters (Unicode scalar values), unit costs, no normalisation.
[[nodiscard]] std::size_t levenshtein_distance(std::string_view a, std::string_view b);

/// The characters (Unicode scalar values) of `text`, for repeated comparisons.
[[nodiscard]] std::vector<char32_t> text_code_points(std::string_view text);
/// Whether the edit distance of the two character lists is at most `limit`: the same answer as
/// `levenshtein_distance(a, b) <= limit`, computed in a band of 2 * limit + 1 cells a row and
/// stopped as soon as every cell of a row exceeds the limit.
[[nodiscard]] bool within_edit_distance(std::span<const char32_t> a, std::span<const char32_t> b, std::size_t limit);

/// Stale findings (summary order), then duplicates (pair order), then broken references.
[[nodiscard]] SkillAuditReport audit_skills(const std::vector<SkillSummary>& summaries,
                                            const SkillAuditConfig& config,
                                            const qorva_base::Clock& clock = qorva_base::system_clock());

/// The report as pretty JSON (two-space indent), keys in their fixed order, "kind" first.
[[nodiscard]] std::string audit_report_json(const SkillAuditReport& report);

/// The report as Markdown.
[[nodiscard]] std::string render_audit_findings(const SkillAuditReport& report);

} // namespace qorva_skills
