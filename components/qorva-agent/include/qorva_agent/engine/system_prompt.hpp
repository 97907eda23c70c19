#pragma once
// The system prompt, assembled once when an engine is built.
//
//     qorva_agent::context::SystemPromptBuilder builder;
//     qorva_agent::context::SystemPromptInputs inputs;
//     inputs.custom = config.system_prompt;
//     inputs.working_directory = cwd;
//     inputs.model = "claude-x";
//     std::string prompt = qorva_agent::context::build_system_prompt(builder, inputs, sources);
//
// The prompt is a sequence of sections joined with one blank line, in this order: intro (model,
// working directory, today's UTC date), tool guidance, the custom prompt (also when empty), the
// project instruction files, the file-based memory section and the memory tools text (with a
// memory directory), the TOON notation (TOON switch on), the skills listing (skills visible to
// the model) and the plugin rules. Sections that come out empty are left out, the custom one
// excepted.
//
// The instruction files, the memory section and the skills listing are rendered by their own
// components; they reach the builder through `PromptSectionSource`, whose defaults render
// nothing.

#include <filesystem>
#include <map>
#include <optional>
#include <qorva_agent/engine/skill_entry.hpp>
#include <qorva_base/clock.hpp>
#include <string>
#include <vector>

namespace qorva_agent::context {

/// A rule contributed by a plugin.
struct PluginRule {
    std::string text;
    /// Taken only when the working directory lies inside a project (a ".git" above it).
    bool project_only = false;

    friend bool operator==(const PluginRule&, const PluginRule&) = default;
};

/// The sections other components render. Each default returns the empty text, except the
/// memory section, which is the memory store's own.
class PromptSectionSource {
public:
    virtual ~PromptSectionSource() = default;
    /// The project and user instruction files found for `working_directory`, rendered.
    [[nodiscard]] virtual std::string
    project_instructions(const std::filesystem::path& working_directory) const;
    /// The file-based memory section for `memory_directory` (the project's auto-memory
    /// directory): `qorva_memory::auto_memory_prompt_section`.
    [[nodiscard]] virtual std::string
    memory_section(const std::filesystem::path& memory_directory) const;
    /// The listing of `skills` (all visible to the model), within its fixed character budget.
    [[nodiscard]] virtual std::string
    skills_listing(const std::vector<engine::SkillEntry>& skills) const;
};

/// What `build_system_prompt` is given.
struct SystemPromptInputs {
    std::optional<std::string> custom; ///< the configured system prompt
    std::filesystem::path working_directory;
    std::string model;
    std::vector<engine::SkillEntry> skills; ///< in the order given
    std::optional<std::filesystem::path> memory_directory;
    bool toon = false;
    std::vector<PluginRule> plugin_rules; ///< in registration order
};

/// Remembers the sections it computed and the last prompt with its TOON switch.
struct SystemPromptBuilder {
    std::optional<std::string> prompt;
    bool prompt_toon = false;
    std::map<std::string, std::string, std::less<>> sections;
};

/// The assembled prompt (also stored in `builder`). A builder that already holds a prompt built
/// with the same TOON switch returns it unchanged; a section computed once is reused. Never
/// fails. The date is read from `clock` in UTC.
[[nodiscard]] std::string
build_system_prompt(SystemPromptBuilder& builder, const SystemPromptInputs& inputs,
                    const PromptSectionSource& sources,
                    const qorva_base::Clock& clock = qorva_base::system_clock());

/// The nearest of `directory` and its parents (at most 32 levels up) that holds an entry named
/// ".git"; nothing when none does.
[[nodiscard]] std::optional<std::filesystem::path>
find_project_root(const std::filesystem::path& directory);

/// The plugin rules section: outside a project (no ".git" found from `working_directory`) the
/// project-only rules are left out; each rule trimmed, empty ones dropped, the rest joined with
/// a blank line, in the given order. Empty when nothing is left.
[[nodiscard]] std::string plugin_rules_section(const std::vector<PluginRule>& rules,
                                               const std::filesystem::path& working_directory);

// The fixed texts, for tests and for front ends that show them.
[[nodiscard]] std::string_view tool_guidance_text();
[[nodiscard]] std::string_view memory_tools_text();
[[nodiscard]] std::string_view toon_text();

} // namespace qorva_agent::context
