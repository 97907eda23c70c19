#include <chrono>
#include <fmt/chrono.h>
#include <fmt/format.h>
#include <qorva_agent/engine/system_prompt.hpp>
#include <qorva_memory/index/index.hpp>
#include <qorva_base/text.hpp>
#include <qorva_base/utf8.hpp>
#include <system_error>

namespace qorva_agent::context {

namespace {

constexpr std::string_view intro_template =
    "You are an AI assistant that can use tools to help with tasks.\n"
    "You are powered by the model {}.\n"
    "Working directory: {}\n"
    "Current date: {}\n"
    "When constructing time-bound queries (web searches, news, releases \"this week\"), use the "
    "Current date above as the authoritative \"today\". Do NOT substitute a different month or "
    "year \xE2\x80\x94 your training cutoff is older than the Current date, and guessing a future "
    "month produces wrong queries.";

constexpr std::string_view tool_guidance =
    "# Using your tools\n"
    " - Do NOT use Bash when a dedicated tool is available. Using dedicated tools allows the user "
    "to better understand and review your work:\n"
    "   - File search: Glob (not find or ls)\n"
    "   - Content search: Grep (not grep or rg)\n"
    "   - Read files: Read (not cat, head, or tail)\n"
    "   - Edit files: Edit (not sed or awk)\n"
    "   - Write files: Write (not echo redirection or cat with heredoc)\n"
    " - You can call multiple tools in a single response. If there are no dependencies between "
    "them, make all independent calls in parallel. However, if one call depends on a previous "
    "result, run them sequentially.\n"
    " - Prefer Edit over Write for modifying existing files \xE2\x80\x94 Edit sends only the "
    "diff, which is easier to review.\n"
    " - Always Read a file before editing it.\n"
    " - Some tools are deferred \xE2\x80\x94 only their names are visible. Before calling a "
    "deferred tool, use ToolSearch to load its full schema first.";

constexpr std::string_view memory_tools =
    "## Durable memory\n"
    "You have long-term memory that persists across sessions:\n"
    "- `session_search` \xE2\x80\x94 recall past sessions/episodes. Use proactively when the user "
    "references prior work (\"last time\", \"we did this before\") or asks about something not "
    "in the current context.\n"
    "- `record_episode` \xE2\x80\x94 log a meaningful event worth remembering (a decision, a fix, "
    "a learned preference).\n"
    "- `assert_fact` \xE2\x80\x94 store a durable (subject, predicate, object) truth (e.g. a user "
    "preference or a project fact).\n"
    "Prefer recalling before asking the user to repeat themselves; store sparingly \xE2\x80\x94 "
    "only what will matter in a later session.";

constexpr std::string_view toon =
    "# TOON Format\n"
    "\n"
    "Tool results may contain data in TOON (Token-Oriented Object Notation) tabular format for "
    "token efficiency. Format:\n"
    "\n"
    "```\n"
    "[N]{field1,field2,...}:\n"
    "  value1,value2,...\n"
    "  value1,value2,...\n"
    "```\n"
    "\n"
    "- `[N]` is the array length\n"
    "- `{fields}` are column headers\n"
    "- Each indented line is one row, values comma-separated\n"
    "- String values containing commas are quoted\n"
    "\n"
    "This is equivalent to a JSON array of objects. Example:\n"
    "```\n"
    "[2]{id,name,role}:\n"
    "  1,Alice,admin\n"
    "  2,Bob,user\n"
    "```\n"
    "equals `[{\"id\":1,\"name\":\"Alice\",\"role\":\"admin\"},{\"id\":2,\"name\":\"Bob\","
    "\"role\":\"user\"}]`";

constexpr std::size_t max_project_root_levels = 32;

std::string utc_date(const qorva_base::Clock& clock) {
    const auto now = std::chrono::floor<std::chrono::seconds>(clock.now_system());
    const auto days = std::chrono::floor<std::chrono::days>(now);
    const std::chrono::year_month_day ymd{days};
    return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(ymd.year()),
                       static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
}

/// The section's text, computed by `make` the first time its name is asked for.
template <class Make>
const std::string& section(SystemPromptBuilder& builder, std::string_view name, Make&& make) {
    auto it = builder.sections.find(name);
    if (it == builder.sections.end())
        it = builder.sections.emplace(std::string(name), make()).first;
    return it->second;
}

std::string plugin_rules_text(const SystemPromptInputs& inputs) {
    return plugin_rules_section(inputs.plugin_rules, inputs.working_directory);
}

} // namespace

std::string plugin_rules_section(const std::vector<PluginRule>& rules, const std::filesystem::path& working_directory) {
    if (rules.empty()) return {};
    const bool in_project = find_project_root(working_directory).has_value();
    std::string out;
    for (const auto& rule : rules) {
        if (rule.project_only && !in_project) continue;
        std::string_view text = qorva_base::trim(rule.text);
        if (text.empty()) continue;
        if (!out.empty()) out += "\n\n";
        out += text;
    }
    return out;
}

std::string PromptSectionSource::project_instructions(const std::filesystem::path&) const {
    return {};
}
std::string PromptSectionSource::memory_section(const std::filesystem::path& memory_directory) const {
    return qorva_memory::auto_memory_prompt_section(memory_directory);
}
std::string PromptSectionSource::skills_listing(const std::vector<engine::SkillEntry>&) const {
    return {};
}

std::string_view tool_guidance_text() {
    return tool_guidance;
}
std::string_view memory_tools_text() {
    return memory_tools;
}
std::string_view toon_text() {
    return toon;
}

std::optional<std::filesystem::path> find_project_root(const std::filesystem::path& directory) {
    std::filesystem::path current = directory;
    for (std::size_t level = 0; level <= max_project_root_levels; ++level) {
        std::error_code error;
        if (std::filesystem::exists(current / ".git", error)) return current;
        const auto parent = current.parent_path();
        if (parent.empty() || parent == current) break;
        current = parent;
    }
    return std::nullopt;
}

std::string build_system_prompt(SystemPromptBuilder& builder, const SystemPromptInputs& inputs,
                                const PromptSectionSource& sources,
                                const qorva_base::Clock& clock) {
    if (builder.prompt && builder.prompt_toon == inputs.toon) return *builder.prompt;

    std::vector<std::string> present;
    auto add = [&](const std::string& text) {
        if (!text.empty()) present.push_back(text);
    };

    add(section(builder, "intro", [&] {
        // The folder as the file tools take it back: a byte that is not UTF-8 spelled "\xNN".
        return fmt::format(fmt::runtime(intro_template), inputs.model,
                           qorva_base::name_as_text(inputs.working_directory.native()), utc_date(clock));
    }));
    add(section(builder, "tool_guidance", [] { return std::string(tool_guidance); }));
    // A custom prompt is a section even when it is empty.
    if (inputs.custom)
        present.push_back(section(builder, "custom", [&] { return *inputs.custom; }));
    add(section(builder, "agents_md",
                [&] { return sources.project_instructions(inputs.working_directory); }));
    if (inputs.memory_directory) {
        add(section(builder, "memory",
                    [&] { return sources.memory_section(*inputs.memory_directory); }));
        add(section(builder, "memory_tools", [] { return std::string(memory_tools); }));
    }
    if (inputs.toon) add(section(builder, "toon", [] { return std::string(toon); }));

    std::vector<engine::SkillEntry> visible;
    for (const auto& skill : inputs.skills) {
        if (!skill.hidden_from_model) visible.push_back(skill);
    }
    if (!visible.empty()) {
        add(section(builder, "skills", [&] {
            const std::string listing = sources.skills_listing(visible);
            if (listing.empty()) return std::string();
            return "<system-reminder>\nThe following skills are available for use with the Skill "
                   "tool:\n\n" +
                   listing + "\n</system-reminder>";
        }));
    }
    add(section(builder, "plugin_rules", [&] { return plugin_rules_text(inputs); }));

    std::string prompt;
    for (std::size_t i = 0; i < present.size(); ++i) {
        if (i > 0) prompt += "\n\n";
        prompt += present[i];
    }
    builder.prompt = prompt;
    builder.prompt_toon = inputs.toon;
    return prompt;
}

} // namespace qorva_agent::context
