#pragma once
// The command tree as data: every command and argument with its names, value kind, default,
// environment fallback, relations and help text. The CLI11 parser is built from it, the help
// formatter renders it, and the record readers find values by argument id.

#include <qorva_base/env.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qorva_cli::detail {

/// How an argument's values are checked while parsing.
enum class ValueKind {
    Flag,      ///< no value
    Text,      ///< any valid UTF-8 text
    Path,      ///< any non-empty text
    U32,       ///< signed decimal, 0..4294967295
    U64,       ///< decimal digits with an optional "+", fits 64 bits
    Workers,   ///< like U64, at least 1
    Reduce,    ///< a reduce mode
    Choice,    ///< one of `choices`
};

struct ArgSpec {
    std::string id;
    std::string long_name;  ///< without "--"; empty for a positional
    char short_name = 0;    ///< 0 when none
    std::string value_name; ///< "PROVIDER"; for a positional its display name
    ValueKind kind = ValueKind::Text;
    std::optional<std::string> default_value;
    std::optional<std::string> env; ///< environment fallback
    bool show_env_value = true;
    bool required = false;
    bool multiple = false;   ///< may be given several times (each occurrence one value)
    bool swallow = false;    ///< positional taking every later argument (the prompt words)
    std::vector<std::string> hidden_aliases; ///< long names, not listed
    std::vector<std::string> conflicts;      ///< ids
    std::vector<std::string> requires_ids;   ///< ids
    /// Listed in the help; enforced by the parser only for `Choice` (a `Text` with choices is
    /// checked by the command that runs it).
    std::vector<std::string> choices;
    std::string help;
    std::string long_help; ///< empty: same as help

    [[nodiscard]] bool positional() const { return long_name.empty() && short_name == 0; }
    [[nodiscard]] bool takes_value() const { return kind != ValueKind::Flag; }
};

struct CommandSpec {
    std::string name;
    std::string about;
    std::string long_about; ///< empty: same as about
    std::vector<std::string> visible_aliases;
    std::vector<ArgSpec> args;
    std::vector<CommandSpec> subcommands;
    bool needs_subcommand = false;
    bool has_version = false;
    /// Top level only: the prompt words are handled by the pre-scan, not by CLI11.
    bool top_level = false;
    /// Rows shown after the options under "Exit status:" (status, meaning); none: no section.
    std::vector<std::pair<std::string, std::string>> exit_statuses;

    [[nodiscard]] const ArgSpec* find_arg(std::string_view id) const;
    [[nodiscard]] const ArgSpec* find_long(std::string_view long_name) const;
    [[nodiscard]] const ArgSpec* find_short(char short_name) const;
    /// The subcommand named `name` or having it as a visible alias; `help` is not among them.
    [[nodiscard]] const CommandSpec* find_subcommand(std::string_view name) const;
    [[nodiscard]] bool has_subcommands() const { return !subcommands.empty(); }
};

/// The whole tree of `quorvel-core`. The environment is read for the values that the help
/// output shows beside `--provider`, `--base-url` and `--model`.
[[nodiscard]] CommandSpec build_command_spec();

/// "--provider <PROVIDER>", "<NAME>", "[PROMPT]...", "--force": the argument as usage and
/// error messages name it.
[[nodiscard]] std::string arg_display(const ArgSpec& arg);

/// The help text of `command` (`path` names it from the top: {"quorvel-core", "cron", "add"},
/// the first element being the program's file name). `long_form` selects the long about and
/// long help texts.
[[nodiscard]] std::string render_help(const CommandSpec& command,
                                      const std::vector<std::string>& path, bool long_form,
                                      const qorva_base::Environment& env);

/// The other name `workflow` answers to.
inline constexpr std::string_view kWorkflowAlias = "weftlines";

/// "quorvel-core [OPTIONS] [PROMPT]... [COMMAND]" and the like.
[[nodiscard]] std::string render_usage(const CommandSpec& command,
                                       const std::vector<std::string>& path);

/// "error: {message}\n\nUsage: {usage}\n\nFor more information, try '--help'.\n".
[[nodiscard]] std::string render_usage_error(std::string_view message, const CommandSpec& command,
                                             const std::vector<std::string>& path);

} // namespace qorva_cli::detail
