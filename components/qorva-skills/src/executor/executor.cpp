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

std::expected<std::string, ShellError>
execute_skill(const SkillRecord& record, const std::filesystem::path& working_dir,
              std::optional<std::string_view> arguments, std::optional<std::string_view> session_id,
              const qorva_runtime::CancelToken& cancel,
              std::shared_ptr<const qorva_sandbox::SandboxBackend> backend) {
    const std::string text = expand_skill_preface(record, session_id);
    const auto markers = record.loaded_from == LoadedFrom::Mcp ? std::vector<ShellCommand>{}
                                                               : extract_shell_commands(text);
    if (markers.empty())
        return substitute_skill_args(text, arguments, record.arguments, std::nullopt, std::nullopt);

    // Inside commands, each argument is a variable reference; the values go in the environment.
    ShellEnv env;
    const std::vector<std::string> tokens = arguments ? split_skill_args(*arguments)
                                                      : std::vector<std::string>{};
    if (arguments) {
        for (std::size_t i = 0; i < tokens.size(); ++i) env.emplace_back(skill_argument_variable(i), tokens[i]);
        env.emplace_back(skill_arguments_variable, *arguments);
    }
    auto variable = [](ArgumentRef ref) {
        return ref.index ? skill_argument_variable(*ref.index) : std::string(skill_arguments_variable);
    };
    std::vector<std::future<std::expected<std::string, ShellError>>> runs;
    bool changed = false; // whether any argument placeholder was filled, inside markers or out
    for (const auto& marker : markers) {
        std::string command = marker.command;
        if (arguments && command.find_first_of(std::string_view("\x1e\x1f", 2)) == std::string::npos) {
            std::vector<std::string> variables;
            const std::string marked = replace_argument_placeholders(
                command, *arguments, record.arguments, [&](ArgumentRef ref) {
                    variables.push_back(variable(ref));
                    return mark_open + std::to_string(variables.size() - 1) + mark_close;
                });
            command = place_references(marked, variables);
        } else if (arguments) {
            // A command holding the marks' own bytes gets plain references.
            command = replace_argument_placeholders(command, *arguments, record.arguments,
                                                    [&](ArgumentRef ref) { return "${" + variable(ref) + "}"; });
        }
        changed = changed || command != marker.command;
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

    // Arguments outside the markers, as the plain expansion would put them in.
    auto literal = [&](ArgumentRef ref) {
        return ref.index ? tokens[*ref.index] : std::string(*arguments);
    };
    std::string out;
    std::size_t pos = 0;
    auto outside = [&](std::string_view segment) {
        if (!arguments) {
            out += segment;
            return;
        }
        std::string replaced = replace_argument_placeholders(segment, *arguments, record.arguments, literal);
        changed = changed || replaced != segment;
        out += replaced;
    };
    for (std::size_t i = 0; i < markers.size(); ++i) {
        outside(std::string_view(text).substr(pos, markers[i].start - pos));
        out += *results[i];
        pos = markers[i].end;
    }
    outside(std::string_view(text).substr(pos));
    if (arguments && !changed && !arguments->empty()) {
        out += "\n\nARGUMENTS: ";
        out += *arguments;
    }
    return out;
}

} // namespace qorva_skills
