/*
 * Reads the hooks a skill declares and turns them into the hook definitions of the configuration.
 * parse_skill_hooks sorts the raw JSON into one list per event, and skill_hooks_config converts
 * those lists through skill_hook_defs. with_trusted_hooks works before that on the whole record:
 * it takes hooks and artifacts away from a project skill whose project is not trusted. Bad entries
 * are skipped one by one, so the valid ones next to them still count.
 */
#include <qorva_skills/hooks/hooks.hpp>

#include <qorva_base/log.hpp>

#include <fmt/format.h>
#include <limits>
#include <nlohmann/json.hpp>

namespace qorva_skills {

std::optional<SkillHooks> parse_skill_hooks(const std::optional<nlohmann::json>& hooks_raw,
                                            std::string_view name, SkillSource source) {
    // Comes before any look at the JSON, so the content of an MCP skill's hooks plays no part.
    if (source == SkillSource::Mcp) {
        write_stderr_line(fmt::format("[skill:{}] MCP source \u2014 hooks ignored", name));
        return std::nullopt;
    }
    if (!hooks_raw) return std::nullopt;
    if (!hooks_raw->is_object()) {
        write_stderr_line(fmt::format("[skill:{}] hooks_raw is not a JSON object, ignoring", name));
        return std::nullopt;
    }
    SkillHooks hooks;
    for (const auto& [key, event] : hooks_raw->items()) {
        // Event names must match exactly, letter case included. The pointer leads into `hooks`, so
        // entries pushed below land directly in the result.
        std::vector<SkillHookEntry>* list = key == "PreToolUse"    ? &hooks.pre_tool_use
                                            : key == "PostToolUse" ? &hooks.post_tool_use
                                            : key == "Stop"        ? &hooks.stop
                                                                   : nullptr;
        if (list == nullptr) {
            write_stderr_line(fmt::format("[skill:{}] unknown hook event '{}', skipping", name, key));
            continue;
        }
        if (!event.is_array()) {
            write_stderr_line(fmt::format(
                "[skill:{}] hook event '{}' value is not an array, skipping", name, key));
            continue;
        }
        for (const auto& group : event) {
            if (!group.is_object()) continue;
            // The matcher belongs to the group and is copied into each of its entries. One that is
            // not a string counts as absent, and skill_hook_defs then leaves tool_match at its
            // default.
            std::optional<std::string> matcher;
            if (auto it = group.find("matcher"); it != group.end() && it->is_string())
                matcher = it->get<std::string>();
            auto entries = group.find("hooks");
            // A group without a list of hooks is passed over without a message, unlike a faulty
            // entry inside such a list.
            if (entries == group.end() || !entries->is_array()) continue;
            for (const auto& entry : *entries) {
                const auto type = entry.is_object() ? entry.find("type") : entry.end();
                if (!entry.is_object() || type == entry.end() || !type->is_string()) {
                    write_stderr_line(fmt::format("[skill:{}] hook missing type field, skipping", name));
                    continue;
                }
                if (type->get<std::string>() != "command") {
                    write_stderr_line(fmt::format("[skill:{}] unsupported hook type '{}', skipping",
                                                  name, type->get<std::string>()));
                    continue;
                }
                const auto command = entry.find("command");
                if (command == entry.end() || !command->is_string()) {
                    write_stderr_line(fmt::format(
                        "[skill:{}] command-type hook missing command field, skipping", name));
                    continue;
                }
                // In seconds, as skill_hook_defs multiplies it by 1000. A negative number, a
                // fraction or a text leaves it unset, which later means the default; the entry
                // itself is kept.
                std::optional<std::uint64_t> timeout;
                if (auto t = entry.find("timeout"); t != entry.end()) {
                    if (t->is_number_unsigned()) timeout = t->get<std::uint64_t>();
                    else if (t->is_number_integer() && t->get<std::int64_t>() >= 0)
                        timeout = static_cast<std::uint64_t>(t->get<std::int64_t>());
                }
                list->push_back({timeout, command->get<std::string>(), matcher});
            }
        }
    }
    // Nothing usable gives the same result as no hooks, so a returned SkillHooks has at least one
    // entry.
    if (hooks.pre_tool_use.empty() && hooks.post_tool_use.empty() && hooks.stop.empty())
        return std::nullopt;
    return hooks;
}

// Returns the same pointer when there is nothing to withhold, which includes a null record and a
// source other than Project. Otherwise the result is a changed copy: the record passed in is const
// and may be shared, so its other holders still see the hooks.
std::shared_ptr<const SkillRecord> with_trusted_hooks(std::shared_ptr<const SkillRecord> record,
                                                      qorva_config::ProjectTrust trust) {
    if (!record || (!record->hooks_raw && record->artifacts.empty()) || record->source != SkillSource::Project ||
        trust == qorva_config::ProjectTrust::Trusted)
        return record;
    auto without = std::make_shared<SkillRecord>(*record);
    if (without->hooks_raw) {
        QLOG_WARN("qorva_skills::hooks", "hooks of a project skill ignored: the project is not trusted",
                  {{"skill", record->name}, {"dir", record->skill_dir.value_or("")}});
        without->hooks_raw.reset();
        // Remembers that hooks were there, which the emptied hooks_raw no longer shows.
        without->hooks_withheld = true;
    }
    if (!without->artifacts.empty()) {
        QLOG_WARN("qorva_skills::hooks", "artifacts of a project skill not written: the project is not trusted",
                  {{"skill", record->name}, {"dir", record->skill_dir.value_or("")}});
        // The paths are noted before the clear, so the copy can still tell which artifacts were
        // held back.
        for (const auto& artifact : without->artifacts) without->artifacts_withheld.push_back(artifact.path);
        without->artifacts.clear();
    }
    return without;
}

std::vector<qorva_config::HookDef> skill_hook_defs(const std::vector<SkillHookEntry>& entries,
                                                   std::string_view name, std::string_view event) {
    std::vector<qorva_config::HookDef> defs;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const SkillHookEntry& entry = entries[i];
        qorva_config::HookDef def;
        // The index keeps names apart within one event: the first stop hook of a skill `fmt` is
        // "skill:fmt:stop:0".
        def.name = fmt::format("skill:{}:{}:{}", name, event, i);
        if (entry.matcher) def.tool_match = {*entry.matcher};
        def.command = entry.command;
        constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
        // Seconds become milliseconds: unset gives 30000, 5 gives 5000 and 0 stays 0. From
        // 18446744073709552 seconds on the product would wrap round to a small number, so the
        // largest value is used instead.
        def.timeout_ms = !entry.timeout          ? 30000
                         : *entry.timeout > max / 1000 ? max
                                                       : *entry.timeout * 1000;
        defs.push_back(std::move(def));
    }
    return defs;
}

// The event texts given here only go into the definitions' names; the field assigned decides which
// event a hook belongs to.
qorva_config::HooksConfig skill_hooks_config(const SkillHooks& hooks, std::string_view name) {
    qorva_config::HooksConfig config;
    config.pre_tool_use = skill_hook_defs(hooks.pre_tool_use, name, "pre_tool_use");
    config.post_tool_use = skill_hook_defs(hooks.post_tool_use, name, "post_tool_use");
    config.stop = skill_hook_defs(hooks.stop, name, "stop");
    return config;
}

} // namespace qorva_skills
