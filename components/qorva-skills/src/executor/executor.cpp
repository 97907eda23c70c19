#include <qorva_skills/executor/executor.hpp>

#include <qorva_skills/substitute/substitute.hpp>

#include <algorithm>
#include <future>
#include <string>
#include <vector>

namespace qorva_skills {

namespace {

// Placeholders of a command first become these marks (index between them), then a variable
// reference written for the quoting the shell reads it in.
constexpr char mark_open = '\x1e';
constexpr char mark_close = '\x1f';

/// Whether `c` ends a shell word outside quotes (after it, a "#" opens a comment).
bool ends_word(char c) {
    switch (c) {
    case ' ':
    case '\t':
    case '\n':
    case ';':
    case '&':
    case '|':
    case '(':
    case ')':
    case '<':
    case '>': return true;
    default: return false;
    }
}

/// `command` with each mark replaced by a reference to its variable, read as the shell reads
/// it: `${VAR}` bare, inside double quotes, in a comment and in a here-document's body (where
/// quotes are plain characters); inside single quotes, where the shell expands nothing, the
/// quote is closed around a double-quoted reference (`'"${VAR}"'`), so that the value reads as
/// written there too. The value stays in the environment either way: the shell never parses it
/// as code.
class ReferencePlacer {
public:
    ReferencePlacer(std::string_view command, const std::vector<std::string>& variables)
        : m_command(command), m_variables(variables) {}

    std::string run() {
        for (m_at = 0; m_at < m_command.size(); ++m_at) step();
        return std::move(m_out);
    }

private:
    enum class Quote { None, Single, Double };
    /// A here-document whose body starts after the line that opened it.
    struct HereDocument {
        std::string delimiter; ///< with its quotes removed
        bool strip_tabs = false; ///< "<<-": the body's leading tabs are not part of the lines
    };

    void step() {
        const char c = m_command[m_at];
        if (c == mark_open) {
            place(m_quote == Quote::Single);
            m_word_start = false;
            return;
        }
        switch (m_quote) {
        case Quote::Single:
            m_out += c;
            if (c == '\'') m_quote = Quote::None;
            return;
        case Quote::Double:
            m_out += c;
            if (c == '\\') {
                copy_escaped();
            } else if (c == '"') {
                m_quote = Quote::None;
            }
            return;
        case Quote::None: break;
        }
        if (c == '#' && m_word_start) return comment();
        if (c == '\n') return line_end();
        if (c == '<' && here_document_operator()) return here_document();
        m_out += c;
        m_word_start = ends_word(c);
        if (c == '\\') {
            copy_escaped();
            m_word_start = false;
        } else if (c == '"') {
            m_quote = Quote::Double;
        } else if (c == '\'') {
            m_quote = Quote::Single;
        }
    }

    /// The character after a backslash: it opens or closes nothing.
    void copy_escaped() {
        if (m_at + 1 < m_command.size() && m_command[m_at + 1] != mark_open) m_out += m_command[++m_at];
    }

    /// The mark at `m_at` as its reference; `m_at` left on the mark's end.
    void place(bool single_quoted) {
        const auto close = m_command.find(mark_close, m_at);
        const std::size_t index = std::stoul(std::string(m_command.substr(m_at + 1, close - m_at - 1)));
        const std::string reference = "${" + m_variables[index] + "}";
        m_out += single_quoted ? "'\"" + reference + "\"'" : reference;
        m_at = close;
    }

    /// Copies up to the end of the line (not the line break) with bare references.
    void copy_line() {
        for (; m_at < m_command.size() && m_command[m_at] != '\n'; ++m_at) {
            if (m_command[m_at] == mark_open) {
                place(false);
            } else {
                m_out += m_command[m_at];
            }
        }
    }

    /// A comment runs to the end of its line; no quote in it opens anything.
    void comment() {
        copy_line();
        --m_at; // the line break, if any, is the next step's
    }

    /// "<<" or "<<-" at `m_at`, not the here-string "<<<".
    [[nodiscard]] bool here_document_operator() const {
        return m_command.substr(m_at).starts_with("<<") && !m_command.substr(m_at).starts_with("<<<");
    }

    /// The operator and its delimiter word, copied; the body waits for the end of the line.
    void here_document() {
        HereDocument document;
        m_out += "<<";
        m_at += 2;
        if (m_at < m_command.size() && m_command[m_at] == '-') {
            document.strip_tabs = true;
            m_out += m_command[m_at++];
        }
        while (m_at < m_command.size() && (m_command[m_at] == ' ' || m_command[m_at] == '\t')) m_out += m_command[m_at++];
        while (m_at < m_command.size() && !ends_word(m_command[m_at]) && m_command[m_at] != mark_open) {
            const char c = m_command[m_at];
            m_out += c;
            ++m_at;
            if (c == '\'' || c == '"') {
                for (; m_at < m_command.size() && m_command[m_at] != c; ++m_at) {
                    document.delimiter += m_command[m_at];
                    m_out += m_command[m_at];
                }
                if (m_at < m_command.size()) m_out += m_command[m_at++];
            } else if (c == '\\' && m_at < m_command.size()) {
                document.delimiter += m_command[m_at];
                m_out += m_command[m_at++];
            } else {
                document.delimiter += c;
            }
        }
        m_pending.push_back(std::move(document));
        m_word_start = false;
        --m_at;
    }

    /// A line break outside quotes: the bodies of the here-documents the line opened follow.
    void line_end() {
        m_out += '\n';
        m_word_start = true;
        for (const auto& document : m_pending) {
            while (m_at + 1 < m_command.size()) {
                ++m_at;
                const std::size_t start = m_at;
                copy_line();
                std::string_view line = m_command.substr(start, m_at - start);
                if (document.strip_tabs) line.remove_prefix(std::min(line.find_first_not_of('\t'), line.size()));
                if (m_at < m_command.size()) m_out += '\n';
                if (line == document.delimiter) break;
            }
        }
        m_pending.clear();
    }

    std::string_view m_command;
    const std::vector<std::string>& m_variables;
    std::string m_out;
    std::size_t m_at = 0;
    Quote m_quote = Quote::None;
    bool m_word_start = true; ///< the next character begins a word
    std::vector<HereDocument> m_pending;
};

std::string place_references(std::string_view command, const std::vector<std::string>& variables) {
    return ReferencePlacer(command, variables).run();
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
