// The `agent new` wizard: six questions on the terminal, then a user agent manifest. It talks
// to the given streams directly, not through the output sink, and holds the input stream's lock
// for the whole run so that no other reader takes a line meant for it.

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fmt/format.h>
#include <qorva_agent/slash/agent_definitions.hpp>
#include <qorva_agent/slash/commands.hpp>
#include <qorva_agent/slash/console.hpp>
#include <qorva_base/text.hpp>
#include <qorva_base/utf8.hpp>

namespace qorva_agent::slash {

// Collects the answers for a new agent on a pair of stdio streams and saves them as a manifest.
// run_agent_wizard resolves the target directory, locks the input and lets run_steps ask the
// questions through a Terminal, which turns console failures into AgentWizardError. Each step
// returns early on error, and the manifest is rendered only after the last answer has passed its
// checks, so an abort or a refused answer saves nothing. At the end display folds the error's kind
// into one text, which goes back as a bad invocation.
AgentWizardError AgentWizardError::aborted(std::string_view step) {
    return AgentWizardError(Kind::Aborted, std::string(step));
}
AgentWizardError AgentWizardError::io(std::string error) {
    return AgentWizardError(Kind::Io, std::move(error));
}
AgentWizardError AgentWizardError::factory(std::string error) {
    return AgentWizardError(Kind::Factory, std::move(error));
}
AgentWizardError AgentWizardError::invalid(std::string message) {
    return AgentWizardError(Kind::Invalid, std::move(message));
}

// The stored text means something different per kind: a step name for Aborted, a cause for Io and
// Factory, and for Invalid a full message shown without a prefix. The return after the switch
// covers a value that matches no case.
std::string AgentWizardError::display() const {
    switch (m_kind) {
    case Kind::Aborted:
        return fmt::format("interactive flow aborted at step '{}'", m_text);
    case Kind::Io:
        return fmt::format("io: {}", m_text);
    case Kind::Factory:
        return fmt::format("factory: {}", m_text);
    case Kind::Invalid:
        return m_text;
    }
    return m_text;
}

namespace {

/// Holds a stdio stream's lock for its life.
class StreamLock {
public:
    explicit StreamLock(std::FILE* stream) : m_stream(stream) { flockfile(m_stream); }
    ~StreamLock() { funlockfile(m_stream); }
    StreamLock(const StreamLock&) = delete;
    StreamLock& operator=(const StreamLock&) = delete;

private:
    std::FILE* m_stream;
};

template <class T> using WizardResult = std::expected<T, AgentWizardError>;

/// The wizard's console: each failure becomes the wizard's I/O error.
class Terminal {
public:
    Terminal(std::FILE* in, std::FILE* out) : m_console{in, out} {}

    WizardResult<void> write(std::string_view text) {
        return lifted(write_console_text(m_console, text));
    }

    WizardResult<void> print_line(std::string_view text) {
        return lifted(write_console_line(m_console, text));
    }

    /// Shows `prompt` and reads one answer line (end of input reads as an empty one).
    WizardResult<std::string> ask(std::string_view prompt) {
        auto answer = read_stdin_line(m_console, prompt);
        if (!answer) return std::unexpected(AgentWizardError::io(answer.error().message));
        return *std::move(answer);
    }

private:
    template <class T>
    static WizardResult<T> lifted(std::expected<T, ConsoleError> result) {
        if (!result) return std::unexpected(AgentWizardError::io(result.error().message));
        // Dereferencing the result gives no value to return when T is void, so that case needs its
        // own branch.
        if constexpr (std::is_void_v<T>) {
            return {};
        } else {
            return *std::move(result);
        }
    }

    Console m_console;
};

/// A decimal number from 1 to 4294967295 with an optional leading "+" and nothing else.
std::optional<std::uint32_t> parse_max_turns(std::string_view text) {
    // from_chars takes no leading plus, so it is removed here; "+12" gives 12, while "+" alone and
    // "++5" fail the checks below.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    for (const char c : text)
        if (c < '0' || c > '9') return std::nullopt;
    std::uint32_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // 4294967296 passes the digit check but makes from_chars report a value out of range; 0 parses
    // and is refused here.
    if (error != std::errc() || end != text.data() + text.size() || value == 0) return std::nullopt;
    return value;
}

/// The answer split at commas, each piece trimmed, empty pieces dropped.
std::vector<std::string> split_tools(std::string_view answer) {
    std::vector<std::string> tools;
    // An answer of "Read, ,Bash," yields Read and Bash, and a blank answer yields an empty list.
    // Order and duplicates are kept.
    for (const std::string_view piece : qorva_base::split(answer, ",")) {
        const std::string_view tool = qorva_base::trim(piece);
        if (!tool.empty()) tools.emplace_back(tool);
    }
    return tools;
}

/// The built-in names, four to a line, each line indented by five spaces.
std::string builtin_name_lines() {
    const auto names = builtin_agent_names();
    std::string out;
    // With nine names i takes 0, 4 and 8, giving lines of four, four and one; no names give an
    // empty string.
    for (std::size_t i = 0; i < names.size(); i += 4) {
        std::string line = "     ";
        for (std::size_t j = i; j < names.size() && j < i + 4; ++j) {
            if (j != i) line += ", ";
            line += names[j];
        }
        out += line + "\n";
    }
    return out;
}

// Returns from the enclosing function with the step's error, so that function's result must be an
// expected that can take it. The do-while makes the macro a single statement and keeps its
// variable local to each use.
#define WIZARD_TRY(expr)                                                                           \
    do {                                                                                           \
        if (auto wizard_step = (expr); !wizard_step) return std::unexpected(wizard_step.error());  \
    } while (false)

/// The questions and the save, after the directory is known; the reply text.
WizardResult<std::string> run_steps(Terminal& terminal, const std::filesystem::path& dir) {
    WIZARD_TRY(terminal.print_line("--- /agent new ---"));
    WIZARD_TRY(
        terminal.print_line("(blank line at any prompt aborts; defaults shown in [brackets])"));

    auto description = terminal.ask("1. One-line description: ");
    if (!description) return std::unexpected(description.error());
    // End of input also lands here as an empty answer. If input ends later, the optional questions
    // read as blank and the name check aborts, so a session cut short saves no manifest.
    if (description->empty()) return std::unexpected(AgentWizardError::aborted("description"));

    WIZARD_TRY(terminal.print_line("\n2. Inherit prompt + tools from a built-in? (blank = no)"));
    WIZARD_TRY(terminal.print_line("   built-ins:"));
    WIZARD_TRY(terminal.write(builtin_name_lines()));
    auto inherit = terminal.ask("   inherit_from: ");
    if (!inherit) return std::unexpected(inherit.error());
    std::optional<std::string> inherit_from;
    if (!inherit->empty()) {
        // The lookup comes before the answer is moved out, since the error text still quotes it. A
        // miss ends the run instead of asking again.
        if (!find_builtin_agent(*inherit))
            return std::unexpected(AgentWizardError::invalid(fmt::format(
                "unknown built-in '{}' — pick one from the list above or leave blank", *inherit)));
        inherit_from = std::move(*inherit);
    }

    WIZARD_TRY(terminal.print_line(
        "\n3. Extra tools to permit (in addition to parent's allowlist).\n   comma-separated, "
        "e.g. 'Read,Bash,Edit'. Leave blank for none."));
    auto tools = terminal.ask("   tools: ");
    if (!tools) return std::unexpected(tools.error());

    auto model = terminal.ask(
        "\n4. Model override (e.g. claude-opus-4-7). Leave blank to inherit parent's.\n   model: ");
    if (!model) return std::unexpected(model.error());

    auto turns =
        terminal.ask("\n5. Max loop turns. Leave blank to inherit parent's.\n   max_turns: ");
    if (!turns) return std::unexpected(turns.error());
    // Stays empty for a blank answer; the emptiness test below keeps that apart from a bad number,
    // for which parse_max_turns also gives nullopt.
    std::optional<std::uint32_t> max_turns;
    if (!turns->empty()) {
        max_turns = parse_max_turns(*turns);
        if (!max_turns)
            return std::unexpected(AgentWizardError::invalid(
                fmt::format("max_turns must be a positive integer (got '{}')", *turns)));
    }

    auto name = terminal.ask("\n6. Save name (kebab-case): ");
    if (!name) return std::unexpected(name.error());
    if (name->empty()) return std::unexpected(AgentWizardError::aborted("name"));
    if (find_builtin_agent(*name))
        return std::unexpected(AgentWizardError::invalid(
            fmt::format("'{}' clashes with a built-in; pick a different name", *name)));

    AgentDraft draft;
    // Copied, not moved, because the saved message and the reply below still print the name.
    draft.name = *name;
    draft.description = std::move(*description);
    draft.inherit_from = std::move(inherit_from);
    draft.extra_tools = split_tools(*tools);
    if (!model->empty()) draft.model = std::move(*model);
    draft.max_turns = max_turns;
    auto saved = render_agent_manifest(draft, dir);
    if (!saved) return std::unexpected(AgentWizardError::factory(saved.error().display()));

    // The manifest has already been rendered here, so an I/O error from this print does not mean
    // that nothing was saved.
    WIZARD_TRY(terminal.print_line(
        fmt::format("\nSaved {0} at {1}.\nUse --agent={0} on the next session to enable it.", *name,
                    saved->string())));
    return fmt::format("agent '{}' saved to {}", *name, dir.string());
}

#undef WIZARD_TRY

} // namespace

SlashResult run_agent_wizard(std::FILE* in, std::FILE* out) {
    // A directory that can't be resolved ends the run before the user is asked anything.
    auto dir = user_agents_dir();
    if (!dir)
        return std::unexpected(SlashError::bad_invocation(
            fmt::format("could not resolve user-agent dir: {}", dir.error().display())));
    // flockfile counts locks per owning thread, so stdio reads made by this thread still go
    // through while other threads wait. The destructor frees the lock on both returns below.
    StreamLock lock(in);
    Terminal terminal(in, out);
    auto reply = run_steps(terminal, *dir);
    if (!reply) return std::unexpected(SlashError::bad_invocation(reply.error().display()));
    return SlashOutcome(SlashReply{std::move(*reply)});
}

} // namespace qorva_agent::slash
