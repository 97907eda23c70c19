#pragma once
// The terminal UI's slash commands: the built-in table (27 rows in six categories), the rows
// the live engine's runnable skills add, the /help listing, and the classification of a
// submitted line (an exact command, /help, an unknown word with a "did you mean", or anything
// else).
//
//     auto table = qorva_cli::tui::builtin_slash_commands();
//     auto parsed = qorva_cli::tui::parse_slash_input(table, "/mdoel x");   // DidYouMean{"/mdoel", "/model"}

#include <qorva_cli/tui/text/shared.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qorva_cli::tui {

enum class SlashCategory : std::uint8_t { Session = 0, ModelProvider, ContextMemory, ToolsExtensions, Workflow, Diagnostics };

/// "SESSION", "MODEL & PROVIDER", "CONTEXT & MEMORY", "TOOLS & EXTENSIONS", "WORKFLOW",
/// "DIAGNOSTICS".
[[nodiscard]] std::string_view slash_category_title(SlashCategory category);

struct SlashCommand {
    std::string name; ///< with its leading "/"
    std::string description;
    bool return_mark = false; ///< the palette shows "↩ " (only /rewind)
    SlashCategory category = SlashCategory::Session;

    [[nodiscard]] static SlashCommand make(std::string name, std::string description, SlashCategory category) {
        return SlashCommand{std::move(name), std::move(description), false, category};
    }
    friend bool operator==(const SlashCommand&, const SlashCommand&) = default;
};

[[nodiscard]] std::vector<SlashCommand> builtin_slash_commands();
/// Replaces the row of the same name (a name without "/" gets one) or appends the row.
void upsert_slash_command(std::vector<SlashCommand>& table, SlashCommand row);
[[nodiscard]] std::vector<const SlashCommand*> commands_in_category(const std::vector<SlashCommand>& table,
                                                                   SlashCategory category);
[[nodiscard]] std::string slash_help_text(const std::vector<SlashCommand>& table);

/// A skill of the engine as a command row source.
struct SkillInfo {
    std::string name;
    std::string description;
    bool user_invocable = false;
    friend bool operator==(const SkillInfo&, const SkillInfo&) = default;
};
/// Adds "/<name>" for each runnable skill whose name no row has yet.
void add_skill_commands(std::vector<SlashCommand>& table, const std::vector<SkillInfo>& skills);

namespace slash_parse {
struct Run {
    std::string name;
    friend bool operator==(const Run&, const Run&) = default;
};
struct Help {
    friend bool operator==(const Help&, const Help&) = default;
};
struct DidYouMean {
    std::string typed;
    std::string suggestion;
    friend bool operator==(const DidYouMean&, const DidYouMean&) = default;
};
struct Other {
    std::string text;
    friend bool operator==(const Other&, const Other&) = default;
};
} // namespace slash_parse
using SlashParse = std::variant<slash_parse::Run, slash_parse::Help, slash_parse::DidYouMean, slash_parse::Other>;

[[nodiscard]] SlashParse parse_slash_input(const std::vector<SlashCommand>& table, std::string_view line);

/// The optimal-string-alignment distance of two character sequences.
[[nodiscard]] std::size_t restricted_edit_distance(const std::u32string& a, const std::u32string& b);

} // namespace qorva_cli::tui
