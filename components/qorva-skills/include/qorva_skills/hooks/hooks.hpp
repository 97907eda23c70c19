#pragma once
// Hooks a skill declares in its front matter, read into a small typed form and turned into the
// hook machinery's `HooksConfig`.
//
//     auto hooks = qorva_skills::parse_skill_hooks(record.hooks_raw, record.name, record.source);
//     if (hooks) config = qorva_skills::skill_hooks_config(*hooks, record.name);
//     // a PreToolUse entry of skill "lint" becomes HookDef "skill:lint:pre_tool_use:0"
//
// Every unusable part is skipped with one line on standard error ("[skill:lint] …") and the
// rest is kept. Skills served by an MCP server never get hooks.

#include <qorva_config/sections/hooks.hpp>
#include <qorva_skills/frontmatter/skill_file.hpp>

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qorva_skills {

struct SkillHookEntry {
    std::optional<std::uint64_t> timeout; ///< seconds
    std::string command;
    std::optional<std::string> matcher;

    friend bool operator==(const SkillHookEntry&, const SkillHookEntry&) = default;
};

struct SkillHooks {
    std::vector<SkillHookEntry> pre_tool_use;
    std::vector<SkillHookEntry> post_tool_use;
    std::vector<SkillHookEntry> stop;

    friend bool operator==(const SkillHooks&, const SkillHooks&) = default;
};

/// The hooks of `hooks_raw`; nothing when there are none, the value is unusable, or the skill
/// comes from an MCP server.
[[nodiscard]] std::optional<SkillHooks>
parse_skill_hooks(const std::optional<nlohmann::json>& hooks_raw, std::string_view name,
                  SkillSource source);

/// One event's entries as hook definitions named "skill:{name}:{event}:{index}".
[[nodiscard]] std::vector<qorva_config::HookDef>
skill_hook_defs(const std::vector<SkillHookEntry>& entries, std::string_view name,
                std::string_view event);

/// The three lists as a `HooksConfig`.
[[nodiscard]] qorva_config::HooksConfig skill_hooks_config(const SkillHooks& hooks,
                                                           std::string_view name);

} // namespace qorva_skills
