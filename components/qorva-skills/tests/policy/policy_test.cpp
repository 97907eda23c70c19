/*
 * Checks how a policy made from deny patterns, allow patterns and an auto-approve flag judges a
 * skill. The rows show the precedence: a deny match beats both an allow match and auto-approval,
 * and either of those lets an elevated skill through. What remains is allowed if it is plain; if
 * it declares tools or hooks or carries shell markers, the answer is a request for approval with a
 * message naming the reason.
 */
#include <qorva_skills/policy/policy.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace qs = qorva_skills;

namespace {

// The defaults describe a skill with nothing elevated, so a row spells out only what it tests.
qs::SkillRecord skill(std::string name, std::vector<std::string> tools = {}, bool hooks = false,
                      std::string body = "", qs::LoadedFrom from = qs::LoadedFrom::Skills) {
    qs::SkillRecord r;
    r.name = std::move(name);
    r.allowed_tools = std::move(tools);
    // An empty object is enough: the presence of hooks counts, not their content.
    if (hooks) r.hooks_raw = nlohmann::json::object();
    r.body = std::move(body);
    r.loaded_from = from;
    return r;
}

} // namespace

TEST(SkillPermissionPolicy, DecisionTable) {
    using D = qs::SkillPermissionDecision;
    struct Case {
        std::vector<std::string> deny, allow;
        bool auto_approve;
        qs::SkillRecord record;
        D expected;
    };
    // "deploy*" is the prefix "deploy": it matches "deployment" but neither "Deploy" nor
    // "pre-deploy". "foo**" loses one star and becomes the prefix "foo*", so "foo*bar" matches and
    // "foobar" does not. An empty pattern does not match "x", and the slash of "/review" is not
    // stripped. When several reasons apply, tools and hooks are named ahead of shell markers.
    const std::vector<Case> cases{
        {{}, {}, false, skill("plain"), qs::SkillAllowed{}},
        {{}, {}, false, skill("t", {"Read", "Grep"}),
         qs::SkillNeedsApproval{"Skill 't' declares allowed-tools (Read, Grep) which grant "
                                "elevated tool access."}},
        {{}, {}, true, skill("t", {"Read"}), qs::SkillAllowed{}},
        {{}, {}, false, skill("h", {}, true),
         qs::SkillNeedsApproval{"Skill 'h' declares hooks which may run arbitrary shell commands."}},
        {{}, {}, false, skill("h", {"Read"}, true),
         qs::SkillNeedsApproval{
             "Skill 'h' declares hooks and allowed-tools which grant elevated privileges."}},
        {{"both"}, {"both"}, false, skill("both"), qs::SkillDenied{}},
        {{"deploy*"}, {}, false, skill("deploy"), qs::SkillDenied{}},
        {{"deploy*"}, {}, false, skill("deploy-prod"), qs::SkillDenied{}},
        {{"deploy*"}, {}, false, skill("deployment"), qs::SkillDenied{}},
        {{"deploy*"}, {}, false, skill("Deploy"), qs::SkillAllowed{}},
        {{"deploy*"}, {}, false, skill("pre-deploy"), qs::SkillAllowed{}},
        {{}, {"*"}, false, skill("h", {"Read"}, true, "!`x`"), qs::SkillAllowed{}},
        {{""}, {}, false, skill("x"), qs::SkillAllowed{}},
        {{"x"}, {}, true, skill("x"), qs::SkillDenied{}},
        {{"/review"}, {}, false, skill("review"), qs::SkillAllowed{}},
        {{"foo**"}, {}, false, skill("foo*bar"), qs::SkillDenied{}},
        {{"foo**"}, {}, false, skill("foobar"), qs::SkillAllowed{}},
        // Shell markers count as elevated, unless the skill's markers never run (MCP skills).
        {{}, {}, false, skill("m", {}, false, "Now !`echo hi`"),
         qs::SkillNeedsApproval{"Skill 'm' runs shell commands from its body."}},
        {{}, {}, false, skill("m", {}, false, "```!\nls\n```"),
         qs::SkillNeedsApproval{"Skill 'm' runs shell commands from its body."}},
        {{}, {}, true, skill("m", {}, false, "!`echo hi`"), qs::SkillAllowed{}},
        {{}, {"m"}, false, skill("m", {}, false, "!`echo hi`"), qs::SkillAllowed{}},
        {{}, {}, false, skill("m", {}, false, "!`echo hi`", qs::LoadedFrom::Mcp), qs::SkillAllowed{}},
        {{}, {}, false, skill("m", {"Read"}, false, "!`echo hi`"),
         qs::SkillNeedsApproval{
             "Skill 'm' declares allowed-tools (Read) which grant elevated tool access."}},
        {{}, {}, false, skill("m", {}, true, "!`echo hi`"),
         qs::SkillNeedsApproval{"Skill 'm' declares hooks which may run arbitrary shell commands."}},
    };
    for (const auto& c : cases) {
        auto policy = qs::SkillPermissionPolicy::from_config(c.deny, c.allow, c.auto_approve);
        // The wording of a request is part of the expected value, so changing a message means
        // changing its row.
        EXPECT_EQ(policy.check(c.record), c.expected) << c.record.name;
    }
}

TEST(SkillPermissionPolicy, PatternsCompileWithOneStarRemoved) {
    auto policy = qs::SkillPermissionPolicy::from_config({"foo**", "*", "a*b"}, {}, false);
    // The flag is true when a trailing star was removed. "*" thus becomes the empty prefix, which
    // fits every name, while the star inside "a*b" stays an ordinary character.
    EXPECT_EQ(policy.deny(), (std::vector<qs::SkillNamePattern>{
                                 {true, "foo*"}, {true, ""}, {false, "a*b"}}));
}
