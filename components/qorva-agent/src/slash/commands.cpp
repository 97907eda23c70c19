// The commands that only report or ask the loop for one thing: help, style, exit, clear, plugin
// and skill.

#include <array>
#include <fmt/format.h>
#include <optional>
#include <qorva_agent/slash/commands.hpp>
#include <qorva_agent/slash/handles.hpp>
#include <qorva_base/error.hpp>

namespace qorva_agent::slash {

namespace {

/// The first arg (the sub-action), the second (the name); absent when not given.
std::optional<std::string_view> arg_at(const SlashInvocation& invocation, std::size_t index) {
    // The returned view points into the invocation's own strings, so it must not outlive the
    // invocation. An index past the end gives nullopt, which leaves each command to choose between
    // a default and a refusal.
    if (index >= invocation.args.size()) return std::nullopt;
    return std::string_view(invocation.args[index]);
}

// Text sent back this way counts as success: apply_slash_result emits it as an Info event and
// reports the line as Handled.
SlashResult reply(std::string text) {
    return SlashOutcome(SlashReply{std::move(text)});
}

// The message travels as the error side of SlashResult. The loop puts "bad slash invocation: "
// before it, so callers pass only the usage line or the reason.
SlashResult refuse(std::string message) {
    return std::unexpected(SlashError::bad_invocation(std::move(message)));
}

} // namespace

std::string_view slash_help_text() {
    // The text has static storage, so the returned view stays valid for the whole run. The list is
    // written by hand and not built from the registry, so a command added there needs a line here
    // as well.
    static constexpr std::string_view text =
        "Available slash commands:\n"
        "  /help              Show this help.\n"
        "  /agent             List or switch agents.\n"
        "  /style             Set the response style.\n"
        "  /memory            Inspect or clear memory.\n"
        "  /plugin            List / install / remove plugins.\n"
        "  /skill             List / show / run a skill.\n"
        "  /clear             Clear the screen.\n"
        "  /exit              Exit the session.\n"
        "\n"
        "Pass `--help` to quorvel-core for full CLI documentation.";
    return text;
}

SlashResult HelpCommand::run(const SlashInvocation&) const {
    return reply(std::string(slash_help_text()));
}

// The word must match an option exactly, case included, so "Terse" is refused. Nothing changes
// here: "/style terse" yields the instruction "Respond in a terse style.", and the loop appends it
// to the engine's system prompt.
SlashResult StyleCommand::run(const SlashInvocation& invocation) const {
    // The same four words are spelled out in the usage reply and in the refusal below, so a change
    // to this array has to be made in both texts too.
    static constexpr std::array<std::string_view, 4> options{"terse", "playful", "focused",
                                                             "match-me"};
    const auto option = arg_at(invocation, 0);
    // A bare /style is taken as a question, so it gets the options as a normal reply and not as an
    // error.
    if (!option)
        return reply("style options: terse | playful | focused | match-me\nusage: /style <option>");
    for (const std::string_view known : options)
        if (*option == known)
            return SlashOutcome(SlashSetStyle{fmt::format("Respond in a {} style.", *option)});
    return refuse(
        fmt::format("unknown style '{}'. Options: terse | playful | focused | match-me", *option));
}

SlashResult ExitCommand::run(const SlashInvocation&) const {
    // The handler ends nothing itself. The loop turns this outcome into SlashLineAction::Exit and
    // leaves the rest to its caller.
    return SlashOutcome(SlashExit{});
}

SlashResult ClearCommand::run(const SlashInvocation&) const {
    // Commands hold no engine, so this is a request: the loop calls clear_history and then emits
    // the notice that fits its kind.
    return SlashOutcome(SlashClearConversation{});
}

// --- plugin ----------------------------------------------------------------------------------

namespace {

// Null means the command was built without a registry, which gets a different text from a registry
// that holds no handles, so the user can tell "not known here" from "none loaded".
std::string plugin_list(const PluginRegistry* plugins) {
    if (plugins == nullptr)
        return "/plugin list: full plugin inventory needs the runtime PluginRegistry handle; use "
               "`quorvel-core plugin list` from the CLI in v0.7.0.";
    const auto& handles = plugins->runtime_handles();
    if (handles.empty())
        return "/plugin list: no on-disk plugin runtime handles loaded in this session (built-in "
               "static plugins are wired directly into the engine and are not enumerated here).";
    std::string out = fmt::format("Loaded plugin runtime handles ({}):\n", handles.size());
    for (std::size_t index = 0; index < handles.size(); ++index) {
        // The handle's type picks the branch at compile time. Nothing follows the last test, so a
        // new alternative in the handle variant needs its own branch here. The kind is a view of a
        // literal, while the detail is an owned string because some of the details are built on
        // the spot.
        const auto [kind, detail] = std::visit(
            [](const auto& handle) -> std::pair<std::string_view, std::string> {
                using T = std::decay_t<decltype(handle)>;
                if constexpr (std::is_same_v<T, EmptyPlugin>) return {"none", "(empty)"};
                if constexpr (std::is_same_v<T, WasmPlugin>) return {"wasm", handle.label};
                if constexpr (std::is_same_v<T, SubprocessPlugin>)
                    return {"subprocess", "subprocess plugin"};
                if constexpr (std::is_same_v<T, McpBridgePlugin>)
                    return {"mcp-bridge", fmt::format("{} synthesized tools", handle.tool_count)};
            },
            handles[index]);
        // Positions count from 0, so a bridge with 3 tools in first place prints as "  0.
        // [mcp-bridge] 3 synthesized tools".
        out += fmt::format("  {}. [{}] {}\n", index, kind, detail);
    }
    return out;
}

} // namespace

// Neither install nor remove touches the disk or the registry; both answer with the CLI command to
// run. A missing sub-action means list, and words after the name are ignored.
SlashResult PluginCommand::run(const SlashInvocation& invocation) const {
    const auto action = arg_at(invocation, 0);
    const auto name = arg_at(invocation, 1);
    if (!action || *action == "list") return reply(plugin_list(m_plugins.get()));
    if (*action == "install") {
        // The name is tested before the registry, so a missing name is refused in the same way
        // whether or not a registry is attached, and the replies below can dereference it.
        if (!name) return refuse("/plugin install <name>");
        if (!m_plugins)
            return reply(
                fmt::format("use `quorvel-core plugin install {}` from the CLI in v0.7.0", *name));
        // The numbered placeholder {0} puts the one name argument into the text twice.
        return reply(fmt::format(
            "/plugin install {0}: install records live on disk and require a restart for this "
            "session to pick up the new plugin. Run `quorvel-core plugin install {0}` from another "
            "terminal, then restart this session.",
            *name));
    }
    if (*action == "remove") {
        if (!name) return refuse("/plugin remove <name>");
        if (!m_plugins)
            return reply(
                fmt::format("use `quorvel-core plugin remove {}` from the CLI in v0.7.0", *name));
        return reply(fmt::format(
            "/plugin remove {0}: install records live on disk; run `quorvel-core plugin remove "
            "{0}` from another terminal. The change takes effect at the next session start.",
            *name));
    }
    // The action is present here, because a missing one was already answered as list at the top.
    return refuse(fmt::format(
        "/plugin: unknown sub-action '{}'. Try: list | install <name> | remove <name>", *action));
}

// --- skill -----------------------------------------------------------------------------------

std::string_view skill_source_name(SkillSource source) {
    // The switch has no default, so a compiler that checks enum switches can point out a new
    // enumerator that has no name yet.
    switch (source) {
    case SkillSource::User:
        return "User";
    case SkillSource::Project:
        return "Project";
    case SkillSource::Managed:
        return "Managed";
    case SkillSource::Bundled:
        return "Bundled";
    case SkillSource::Mcp:
        return "Mcp";
    case SkillSource::Legacy:
        return "Legacy";
    }
    // Reached only when the value matches none of the cases above; the return keeps the function
    // defined for such a value.
    return "User";
}

std::string_view skill_loaded_from_name(SkillLoadedFrom loaded_from) {
    switch (loaded_from) {
    case SkillLoadedFrom::Skills:
        return "Skills";
    case SkillLoadedFrom::CommandsDeprecated:
        return "CommandsDeprecated";
    case SkillLoadedFrom::Managed:
        return "Managed";
    case SkillLoadedFrom::Bundled:
        return "Bundled";
    case SkillLoadedFrom::Mcp:
        return "Mcp";
    }
    return "Skills";
}

// Leading slashes are dropped, so "/foo" and "//foo" both find "foo"; the rest must match exactly,
// case included. The scan goes in catalog order, so with duplicate names the first entry wins. The
// pointer refers into m_entries and is good only while the registry lives and its entries stay
// put; null means no match.
const SkillCatalogEntry* SkillRegistry::find(std::string_view name) const {
    while (!name.empty() && name.front() == '/')
        name.remove_prefix(1);
    for (const auto& entry : m_entries)
        if (entry.name == name) return &entry;
    return nullptr;
}

namespace {

std::string lower_source_name(SkillSource source) {
    std::string name(skill_source_name(source));
    // Only A to Z are mapped, by arithmetic and not through the locale: 'M' is 77, and 77 - 65 +
    // 97 gives 109, which is 'm'. So "Managed" becomes "managed".
    for (char& c : name)
        c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return name;
}

std::string skill_list(const SkillRegistry* skills) {
    if (skills == nullptr)
        return "/skill list: full skill inventory needs the runtime SkillRegistry handle; use "
               "`quorvel-core --skills-audit` from the CLI in v0.7.0.";
    const auto& entries = skills->entries();
    if (entries.empty()) return "/skill list: no skills loaded in this session.";
    std::string out = fmt::format("Skills in catalog ({}):\n", entries.size());
    // Counted in the same pass that prints the lines, so the summary agrees with the "(hidden)"
    // marks. It cannot exceed the number of entries, so the subtraction below does not wrap: 5
    // entries with 2 hidden give "3 visible to the model, 2 hidden".
    std::size_t hidden = 0;
    for (const auto& entry : entries) {
        if (entry.hidden_from_model) ++hidden;
        out += fmt::format("  - {}{} [src={}]\n", entry.name,
                           entry.hidden_from_model ? " (hidden)" : "",
                           lower_source_name(entry.source));
    }
    out += fmt::format("\nSummary: {} visible to the model, {} hidden.\n", entries.size() - hidden,
                       hidden);
    return out;
}

// The display name, the when_to_use text and the paths get a line only when the entry has them;
// the other lines are printed even if their value is empty.
std::string skill_card(const SkillCatalogEntry& entry) {
    std::string out = fmt::format("Skill: {}\n", entry.name);
    if (entry.display_name) out += fmt::format("  display_name: {}\n", *entry.display_name);
    out += fmt::format("  description: {}\n", entry.description);
    if (entry.when_to_use) out += fmt::format("  when_to_use: {}\n", *entry.when_to_use);
    if (!entry.paths.empty()) {
        std::string list;
        for (const auto& path : entry.paths) {
            // The separator goes in front of a path once the list holds something, which leaves no
            // trailing comma.
            if (!list.empty()) list += ", ";
            list += qorva_base::debug_quote(path);
        }
        out += fmt::format("  paths: [{}]\n", list);
    }
    // The card shows the source as skill_source_name spells it, while the list shows it in lower
    // case: "Bundled" here, "[src=bundled]" there.
    out += fmt::format("  source: {}\n", skill_source_name(entry.source));
    out += fmt::format("  loaded_from: {}\n", skill_loaded_from_name(entry.loaded_from));
    out += fmt::format("  file_path: {}\n", entry.file_path.string());
    out += fmt::format("  visibility: {}\n",
                       entry.hidden_from_model ? "hidden from model" : "visible to model");
    out += fmt::format("  user_invocable: {}\n", entry.user_invocable ? "true" : "false");
    return out;
}

} // namespace

// No branch starts a skill. The sub-action is matched first, then the name is required, and the
// catalog handle is looked at last, so a usage mistake is refused even without a catalog.
SlashResult SkillCommand::run(const SlashInvocation& invocation) const {
    const auto action = arg_at(invocation, 0);
    const auto name = arg_at(invocation, 1);
    if (!action || *action == "list") return reply(skill_list(m_skills.get()));
    if (*action == "show") {
        if (!name) return refuse("/skill show <name>");
        if (!m_skills)
            return reply(fmt::format(
                "use `quorvel-core --skills-audit` then grep for '{}' in v0.7.0", *name));
        // The entry pointer is used at once, while m_skills keeps the registry alive.
        if (const auto* entry = m_skills->find(*name)) return reply(skill_card(*entry));
        // An unknown skill is a reply and not a refusal, since the command itself was well formed.
        return reply(fmt::format(
            "/skill show '{}': not found in catalog. Run `/skill list` to see available skills.",
            *name));
    }
    if (*action == "run") {
        if (!name) return refuse("/skill run <name> [...args]");
        if (!m_skills)
            return reply(fmt::format(
                "/skill run '{}': runtime dispatch wired in 3.C.4 alongside the TUI.", *name));
        // The lookup only decides which text to send. If the skill exists, the user is told to ask
        // the agent for it, which keeps the request on the path that goes through approval and
        // telemetry.
        if (m_skills->find(*name) != nullptr)
            return reply(fmt::format(
                "/skill run '{0}': skill exists in the catalog. Skill dispatch flows through the "
                "agent's SkillTool — ask the agent to use the skill (e.g. \"use the {0} skill\") "
                "so the request goes through the approval + telemetry pipeline.",
                *name));
        return reply(fmt::format("/skill run '{0}': no skill named '{0}' in the catalog. Run "
                                 "`/skill list` to see available skills.",
                                 *name));
    }
    return refuse(fmt::format(
        "/skill: unknown sub-action '{}'. Try: list | show <name> | run <name>", *action));
}

} // namespace qorva_agent::slash
