/*
 * Decides whether a skill may run, is refused or needs a person's approval. from_config compiles
 * the deny and allow lists into patterns, and check tries deny first, then allow, then automatic
 * approval. Only after those does it look at what the skill itself declares, so an allowed name is
 * never asked about.
 */
#include <qorva_skills/policy/policy.hpp>

#include <qorva_skills/executor/executor.hpp>

#include <algorithm>
#include <fmt/format.h>
#include <fmt/ranges.h>

namespace qorva_skills {
namespace {

// Only one trailing star is special: "git:*" matches each name starting with "git:", while "a*b"
// is compared literally. A lone "*" leaves an empty prefix, which matches every name.
std::vector<SkillNamePattern> compile(std::vector<std::string> texts) {
    std::vector<SkillNamePattern> patterns;
    for (auto& text : texts) {
        SkillNamePattern pattern;
        if (text.ends_with('*')) {
            text.pop_back();
            pattern.prefix = true;
        }
        pattern.text = std::move(text);
        patterns.push_back(std::move(pattern));
    }
    return patterns;
}

bool any_matches(const std::vector<SkillNamePattern>& patterns, std::string_view name) {
    return std::any_of(patterns.begin(), patterns.end(),
                       [&](const SkillNamePattern& p) { return p.matches(name); });
}

// Judged on exactly the markers a call runs.
bool runs_shell_markers(const SkillRecord& record) { return !skill_shell_markers(record).empty(); }

} // namespace

bool SkillNamePattern::matches(std::string_view name) const {
    return prefix ? name.starts_with(text) : name == text;
}

SkillPermissionPolicy SkillPermissionPolicy::from_config(std::vector<std::string> deny,
                                                         std::vector<std::string> allow,
                                                         bool auto_approve) {
    SkillPermissionPolicy policy;
    policy.m_deny = compile(std::move(deny));
    policy.m_allow = compile(std::move(allow));
    policy.m_auto_approve = auto_approve;
    return policy;
}

SkillPermissionDecision SkillPermissionPolicy::check(const SkillRecord& record) const {
    const std::string& name = record.name;
    // Deny must stay first, so that a denied name can't be let through by a broader allow pattern
    // or by automatic approval.
    if (any_matches(m_deny, name)) return SkillDenied{};
    if (any_matches(m_allow, name)) return SkillAllowed{};
    if (m_auto_approve) return SkillAllowed{};
    const bool has_tools = !record.allowed_tools.empty();
    // Hooks are tested before tools so that a skill with both gets the message naming both.
    if (record.hooks_raw) {
        if (has_tools)
            return SkillNeedsApproval{fmt::format(
                "Skill '{}' declares hooks and allowed-tools which grant elevated privileges.",
                name)};
        return SkillNeedsApproval{
            fmt::format("Skill '{}' declares hooks which may run arbitrary shell commands.", name)};
    }
    if (has_tools)
        return SkillNeedsApproval{fmt::format(
            "Skill '{}' declares allowed-tools ({}) which grant elevated tool access.", name,
            fmt::join(record.allowed_tools, ", "))};
    if (runs_shell_markers(record))
        return SkillNeedsApproval{
            // Reached only without hooks and allowed-tools. A skill with none of the three runs
            // without asking.
            fmt::format("Skill '{}' runs shell commands from its body.", name)};
    return SkillAllowed{};
}

} // namespace qorva_skills
