#include <qorva_skills/executor/executor.hpp>

#include <qorva_skills/substitute/substitute.hpp>

#include <future>
#include <string>
#include <vector>

namespace qorva_skills {

namespace {

// Placeholders of a command first become these marks (index between them), then a variable
// reference written for the quoting the shell reads it in.
constexpr char mark_open = '\x1e';
constexpr char mark_close = '\x1f';

/// `command` with each mark replaced by a reference to its variable: `${VAR}` bare and inside
/// double quotes; inside single quotes, where the shell expands nothing, the quote is closed
/// around a double-quoted reference (`'"${VAR}"'`), so that the value reads as written there
/// too. The value stays in the environment either way: the shell never parses it as code.
std::string place_references(std::string_view command, const std::vector<std::string>& variables) {
    enum class Quote { None, Single, Double };
    Quote quote = Quote::None;
    std::string out;
    for (std::size_t i = 0; i < command.size(); ++i) {
        const char c = command[i];
        if (c == mark_open) {
            const auto close = command.find(mark_close, i);
            const std::size_t index = std::stoul(std::string(command.substr(i + 1, close - i - 1)));
            const std::string reference = "${" + variables[index] + "}";
            out += quote == Quote::Single ? "'\"" + reference + "\"'" : reference;
            i = close;
            continue;
        }
        out += c;
        if (quote == Quote::Single) {
            if (c == '\'') quote = Quote::None;
        } else if (c == '\\' && i + 1 < command.size() && command[i + 1] != mark_open) {
            out += command[++i]; // an escaped character opens or closes nothing
        } else if (c == '"') {
            quote = quote == Quote::Double ? Quote::None : Quote::Double;
        } else if (c == '\'' && quote == Quote::None) {
            quote = Quote::Single;
        }
    }
    return out;
}

} // namespace

std::string skill_argument_variable(std::size_t index) {
    return "QORVA_SKILL_ARG_" + std::to_string(index);
}

std::vector<ShellCommand> skill_shell_markers(const SkillRecord& record) {
    if (record.loaded_from == LoadedFrom::Mcp) return {};
    return extract_shell_commands(record.body);
}

std::expected<std::string, ShellError>
execute_skill(const SkillRecord& record, const std::filesystem::path& working_dir,
              std::optional<std::string_view> arguments, std::optional<std::string_view> session_id,
              const qorva_runtime::CancelToken& cancel,
              std::shared_ptr<const qorva_sandbox::SandboxBackend> backend) {
    // Only the skill's own body can hold markers: the line put before it and the values of the
    // folder and session placeholders are text the skill's author did not write as commands.
    const auto markers = skill_shell_markers(record);
    if (markers.empty()) return substitute_skill_body(record, arguments, session_id);

    // Inside commands, each argument, the folder and the session id are variable references;
    // the values go in the environment.
    ShellEnv env;
    const std::vector<std::string> tokens = arguments ? split_skill_args(*arguments)
                                                      : std::vector<std::string>{};
    if (arguments) {
        for (std::size_t i = 0; i < tokens.size(); ++i) env.emplace_back(skill_argument_variable(i), tokens[i]);
        env.emplace_back(skill_arguments_variable, *arguments);
    }
    if (record.skill_dir) env.emplace_back(skill_dir_variable, *record.skill_dir);
    if (session_id) env.emplace_back(skill_session_variable, *session_id);
    auto variable = [](ArgumentRef ref) {
        return ref.index ? skill_argument_variable(*ref.index) : std::string(skill_arguments_variable);
    };
    std::vector<std::future<std::expected<std::string, ShellError>>> runs;
    bool changed = false; // whether any argument placeholder was filled, inside markers or out
    for (const auto& marker : markers) {
        // A command holding the marks' own bytes gets plain references.
        const bool plain = marker.command.find_first_of(std::string_view("\x1e\x1f", 2)) != std::string::npos;
        std::vector<std::string> variables;
        auto reference = [&](std::string_view name) {
            if (plain) return "${" + std::string(name) + "}";
            variables.emplace_back(name);
            return mark_open + std::to_string(variables.size() - 1) + mark_close;
        };
        // The folder and session placeholders, replaced as the plain expansion replaces them.
        const auto dir = record.skill_dir ? std::optional(reference(skill_dir_variable)) : std::nullopt;
        const auto session = session_id ? std::optional(reference(skill_session_variable)) : std::nullopt;
        std::string command = substitute_skill_args(marker.command, std::nullopt, record.arguments, dir, session);
        if (arguments) {
            const std::string before = command;
            command = replace_argument_placeholders(command, *arguments, record.arguments,
                                                    [&](ArgumentRef ref) { return reference(variable(ref)); });
            changed = changed || command != before;
        }
        if (!plain) command = place_references(command, variables);
        runs.push_back(std::async(std::launch::async, [command = std::move(command), &working_dir,
                                                       &cancel, &env, backend] {
            return run_shell_command(command, working_dir, cancel, env, backend);
        }));
    }
    std::vector<std::expected<std::string, ShellError>> results;
    for (auto& run : runs) results.push_back(run.get()); // all finish, also after a failure
    for (std::size_t i = 0; i < markers.size(); ++i) {
        if (!results[i]) return std::unexpected(ShellError{markers[i].pattern, results[i].error().display()});
    }

    // The folder, the session and the arguments outside the markers, as the plain expansion
    // would put them in.
    auto literal = [&](ArgumentRef ref) {
        return ref.index ? tokens[*ref.index] : std::string(*arguments);
    };
    std::string out = skill_preface_line(record);
    std::size_t pos = 0;
    const std::string_view body = record.body;
    auto outside = [&](std::string_view segment) {
        const std::string filled = substitute_skill_args(segment, std::nullopt, record.arguments,
                                                         record.skill_dir, session_id);
        if (!arguments) {
            out += filled;
            return;
        }
        std::string replaced = replace_argument_placeholders(filled, *arguments, record.arguments, literal);
        changed = changed || replaced != filled;
        out += replaced;
    };
    for (std::size_t i = 0; i < markers.size(); ++i) {
        outside(body.substr(pos, markers[i].start - pos));
        out += *results[i];
        pos = markers[i].end;
    }
    outside(body.substr(pos));
    if (arguments && !changed && !arguments->empty()) {
        out += "\n\nARGUMENTS: ";
        out += *arguments;
    }
    return out;
}

} // namespace qorva_skills
