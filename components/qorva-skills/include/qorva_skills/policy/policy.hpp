#pragma once
// Whether a skill may run: the `[tools.skills]` deny and allow lists, `auto_approve`, and what
// the skill itself declares.
//
//     auto policy = qorva_skills::SkillPermissionPolicy::from_config(
//         config.tools.skills.deny, config.tools.skills.allow, config.tools.auto_approve);
//     auto decision = policy.check(record);   // Allowed, Denied or NeedsApproval{reason}
//
// Patterns are exact names, or prefixes when they end in "*" (one "*" removed). Deny wins over
// allow; an allow match waives every elevation rule; `auto_approve` waives the elevation rules
// but never a deny. Elevated skills are those with hooks, with allowed tools, or (not served by
// an MCP server, whose markers never run) with shell markers in their body.

#include <qorva_skills/frontmatter/skill_file.hpp>

#include <string>
#include <variant>
#include <vector>

namespace qorva_skills {

struct SkillNamePattern {
    bool prefix = false;
    std::string text;

    [[nodiscard]] bool matches(std::string_view name) const;
    friend bool operator==(const SkillNamePattern&, const SkillNamePattern&) = default;
};

struct SkillAllowed {
    friend bool operator==(const SkillAllowed&, const SkillAllowed&) = default;
};
struct SkillDenied {
    friend bool operator==(const SkillDenied&, const SkillDenied&) = default;
};
struct SkillNeedsApproval {
    std::string reason;
    friend bool operator==(const SkillNeedsApproval&, const SkillNeedsApproval&) = default;
};
using SkillPermissionDecision = std::variant<SkillAllowed, SkillDenied, SkillNeedsApproval>;

class SkillPermissionPolicy {
public:
    [[nodiscard]] static SkillPermissionPolicy from_config(std::vector<std::string> deny,
                                                           std::vector<std::string> allow,
                                                           bool auto_approve);

    [[nodiscard]] SkillPermissionDecision check(const SkillRecord& record) const;

    [[nodiscard]] const std::vector<SkillNamePattern>& deny() const { return m_deny; }
    [[nodiscard]] const std::vector<SkillNamePattern>& allow() const { return m_allow; }
    [[nodiscard]] bool auto_approve() const { return m_auto_approve; }

private:
    std::vector<SkillNamePattern> m_deny;
    std::vector<SkillNamePattern> m_allow;
    bool m_auto_approve = false;
};

} // namespace qorva_skills
