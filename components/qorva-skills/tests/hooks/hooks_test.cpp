/*
 * Checks how the raw JSON hooks of a skill become hook definitions. parse_skill_hooks filters the
 * JSON by source, event and hook type and reports what it skips on stderr; skill_hook_defs and
 * skill_hooks_config then flatten the groups that remain into named definitions with timeouts in
 * milliseconds. The skill name lint goes into both steps, so it appears in the messages and in the
 * definition names.
 */
#include <qorva_skills/hooks/hooks.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace qs = qorva_skills;

namespace {

struct ParsedHooks {
    std::optional<qs::SkillHooks> hooks;
    std::string stderr_text;
};

// Source defaults to User because an MCP source has its hooks ignored before their content
// matters.
ParsedHooks parse_hooks(const std::optional<nlohmann::json>& raw,
                        qs::SkillSource source = qs::SkillSource::User) {
    testing::internal::CaptureStderr();
    auto hooks = qs::parse_skill_hooks(raw, "lint", source);
    return {std::move(hooks), testing::internal::GetCapturedStderr()};
}

} // namespace

TEST(SkillHooks, PreToolUseGroupBecomesNamedHookDef) {
    // The definition name is built from the skill, the event in snake case and an index. The
    // matcher becomes the tool match, and the timeout is given in seconds: 5 * 1000 = 5000 ms.
    auto raw = nlohmann::json::parse(R"({"PreToolUse":[{"matcher":"Bash","hooks":[
        {"type":"command","command":"check.sh","timeout":5}]}]})");
    auto parsed = parse_hooks(raw);
    ASSERT_TRUE(parsed.hooks);
    EXPECT_EQ(parsed.stderr_text, "");
    auto config = qs::skill_hooks_config(*parsed.hooks, "lint");
    ASSERT_EQ(config.pre_tool_use.size(), 1U);
    const auto& def = config.pre_tool_use[0];
    EXPECT_EQ(def.name, "skill:lint:pre_tool_use:0");
    EXPECT_EQ(def.tool_match, (std::vector<std::string>{"Bash"}));
    EXPECT_TRUE(def.file_match.empty());
    EXPECT_EQ(def.command, "check.sh");
    EXPECT_EQ(def.timeout_ms, 5000U);
}

TEST(SkillHooks, TimeoutsAndMatchersAndOrder) {
    // The first hook has no timeout and gets 30000 ms, as does the negative one, while 0 is kept
    // as 0. The value 18446744073709551615 is 2^64 - 1, so multiplying it by 1000 must stop at the
    // maximum instead of wrapping. The string and the group without hooks add nothing and print
    // nothing.
    auto raw = nlohmann::json::parse(R"({"Stop":[
        {"hooks":[{"type":"command","command":"a"},{"type":"command","command":"b","timeout":0}]},
        {"hooks":[{"type":"command","command":"c","timeout":-1}]},
        {"hooks":[{"type":"command","command":"d","timeout":18446744073709551615}]},
        "not a group", {"matcher":"X"}]})");
    auto parsed = parse_hooks(raw);
    ASSERT_TRUE(parsed.hooks);
    EXPECT_EQ(parsed.stderr_text, "");
    auto defs = qs::skill_hook_defs(parsed.hooks->stop, "lint", "stop");
    ASSERT_EQ(defs.size(), 4U);
    // The index counts hooks across the event, not within a group.
    EXPECT_EQ(defs[0].name, "skill:lint:stop:0");
    EXPECT_EQ(defs[0].timeout_ms, 30000U);
    EXPECT_TRUE(defs[0].tool_match.empty());
    EXPECT_EQ(defs[1].name, "skill:lint:stop:1");
    EXPECT_EQ(defs[1].timeout_ms, 0U);
    EXPECT_EQ(defs[2].timeout_ms, 30000U);
    EXPECT_EQ(defs[3].timeout_ms, std::numeric_limits<std::uint64_t>::max());
}

TEST(SkillHooks, UnusablePartsAreReportedAndSkipped) {
    struct Case {
        std::optional<nlohmann::json> raw;
        qs::SkillSource source;
        std::string stderr_text;
        bool has_hooks;
    };
    // The MCP message appears even when there are no hooks, so the source is checked first. Event
    // names must be spelled as in PreToolUse; the snake case form is unknown. A number in place of
    // a hook is reported like a hook without a type. When nothing usable remains the result is
    // absent, not an empty set, but in the last case one bad hook does not take its valid
    // neighbour with it.
    const std::vector<Case> cases{
        {std::nullopt, qs::SkillSource::User, "", false},
        {std::nullopt, qs::SkillSource::Mcp, "[skill:lint] MCP source \u2014 hooks ignored\n", false},
        {nlohmann::json::parse(R"({"Stop":[{"hooks":[{"type":"command","command":"x"}]}]})"),
         qs::SkillSource::Mcp, "[skill:lint] MCP source \u2014 hooks ignored\n", false},
        {nlohmann::json::array(), qs::SkillSource::User,
         "[skill:lint] hooks_raw is not a JSON object, ignoring\n", false},
        {nlohmann::json::parse(R"({"pre_tool_use":[]})"), qs::SkillSource::User,
         "[skill:lint] unknown hook event 'pre_tool_use', skipping\n", false},
        {nlohmann::json::parse(R"({"Stop":{}})"), qs::SkillSource::User,
         "[skill:lint] hook event 'Stop' value is not an array, skipping\n", false},
        {nlohmann::json::parse(R"({"Stop":[{"hooks":[{"type":"prompt","command":"x"}]}]})"),
         qs::SkillSource::User, "[skill:lint] unsupported hook type 'prompt', skipping\n", false},
        {nlohmann::json::parse(R"({"Stop":[{"hooks":[{"command":"x"},3]}]})"),
         qs::SkillSource::User,
         "[skill:lint] hook missing type field, skipping\n"
         "[skill:lint] hook missing type field, skipping\n",
         false},
        {nlohmann::json::parse(
             R"({"Stop":[{"hooks":[{"type":"command"},{"type":"command","command":"ok"}]}]})"),
         qs::SkillSource::User, "[skill:lint] command-type hook missing command field, skipping\n",
         true},
    };
    for (const auto& c : cases) {
        auto parsed = parse_hooks(c.raw, c.source);
        // The whole output is compared, so an extra or repeated message fails too.
        EXPECT_EQ(parsed.stderr_text, c.stderr_text) << (c.raw ? c.raw->dump() : "absent");
        EXPECT_EQ(parsed.hooks.has_value(), c.has_hooks);
    }
}
