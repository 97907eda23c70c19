#pragma once
// Hooks a skill declares in its front matter, read into a small typed form and turned into the
// hook machinery's `HooksConfig`.
//
//     auto hooks = qorva_skills::parse_skill_hooks(record.hooks_raw, record.name, record.source);
//     if (hooks) config = qorva_skills::skill_hooks_config(*hooks, record.name);
//     // a PreToolUse entry of skill "lint" becomes HookDef "skill:lint:pre_tool_use:0"
//
// Every unusable part is skipped with one line on standard error ("[skill:lint] …") and the
// rest is kept. Skills served by an MCP server never get hooks; a project's skills get theirs,
// and write their artifacts, only in a trusted project (`with_trusted_hooks`).

#include <qorva_config/loader.hpp>
#include <qorva_config/sections/hooks.hpp>
#include <qorva_skills/frontmatter/skill_file.hpp>

#include <cstdint>
#include <memory>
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

/// `record` as a run whose project has `trust` may use it. Hooks run commands on the host and
/// artifacts are files written on it, so those of a project's skills (source `Project`: the
/// project's own folders and its sibling projects) take effect only in a trusted project, as the
/// project configuration's hooks do: in an untrusted one the skill keeps its text and is given
/// back without them (no `hooks_raw`, so it is not elevated either; no `artifacts`), with
/// `hooks_withheld` and `artifacts_withheld` saying what went, and the warnings "hooks of a
/// project skill ignored: the project is not trusted" and "artifacts of a project skill not
/// written: the project is not trusted" naming it. Any other record comes back as it is.
[[nodiscard]] std::shared_ptr<const SkillRecord>
with_trusted_hooks(std::shared_ptr<const SkillRecord> record, qorva_config::ProjectTrust trust);

/// One event's entries as hook definitions named "skill:{name}:{event}:{index}".
[[nodiscard]] std::vector<qorva_config::HookDef>
skill_hook_defs(const std::vector<SkillHookEntry>& entries, std::string_view name,
                std::string_view event);

/// The three lists as a `HooksConfig`.
[[nodiscard]] qorva_config::HooksConfig skill_hooks_config(const SkillHooks& hooks,
                                                           std::string_view name);

} // namespace qorva_skills
