#pragma once
// Skill drafting: turns that called the same tools in the same order with inputs of the same
// shape, seen often enough, become a proposed skill.
//
//     auto drafts = qorva_skills::draft_skill({.min_repeats = 3, .min_tool_calls = 5}, turns);
//     for (const auto& d : drafts) {
//         auto id = qorva_skills::skill_draft_id(d);          // UUID v5, stable per signature
//         auto text = qorva_skills::render_skill_draft(d);    // SKILL.md with status: staged
//         auto event = qorva_skills::skill_drafted_event(d);  // {"kind": "skill_drafted", …}
//     }

#include <qorva_base/ids.hpp>

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace qorva_skills {

struct RecordedToolCall {
    std::string name;
    nlohmann::json input;
};

struct RecordedTurn {
    std::vector<RecordedToolCall> tool_calls;
};

struct SkillDraftConfig {
    std::size_t min_repeats = 3;
    std::size_t min_tool_calls = 5;
};

struct SkillDraft {
    std::vector<std::string> tool_sequence;
    std::vector<std::vector<std::string>> input_shape;
    std::string name;        ///< "auto-" + lower-cased tool names joined with "-"
    std::string description; ///< "Auto-drafted from {n} repeated turns: A → B → …"
    std::uint64_t repeat_count = 0;

    friend bool operator==(const SkillDraft&, const SkillDraft&) = default;
};

/// "f10af10a-f10a-f10a-7c0d-e517c0f1e10d".
[[nodiscard]] qorva_base::Uuid skill_draft_namespace();

/// One draft per signature seen in at least `min_repeats` turns of at least `min_tool_calls`
/// calls, in ascending signature order.
[[nodiscard]] std::vector<SkillDraft> draft_skill(const SkillDraftConfig& config,
                                                  const std::vector<RecordedTurn>& turns);

/// The draft's name-based UUID (version 5) over its signature; independent of the count.
[[nodiscard]] qorva_base::Uuid skill_draft_id(const SkillDraft& draft);

/// The draft as SKILL.md text (front matter with "status: staged", then the observations).
/// Values YAML would misread are written as double-quoted scalars, so the text reads back.
[[nodiscard]] std::string render_skill_draft(const SkillDraft& draft);

/// {"description", "kind": "skill_drafted", "name", "repeat_count", "tool_sequence"}.
[[nodiscard]] nlohmann::json skill_drafted_event(const SkillDraft& draft);

} // namespace qorva_skills
