#include <iostream>
#include <istream>
#include <ostream>
#include <qorva_agent/engine/approval.hpp>
#include <qorva_base/terminal.hpp>
#include <qorva_base/text.hpp>
#include <qorva_base/utf8.hpp>
#include <qorva_runtime/cancel.hpp>

#include <unistd.h>

namespace qorva_agent::engine {

TerminalApproval TerminalApproval::from_config(bool auto_approve,
                                               const std::vector<std::string>& allow_list) {
    TerminalApproval state;
    state.auto_approve = auto_approve;
    state.allowed.insert(allow_list.begin(), allow_list.end());
    return state;
}

bool TerminalApproval::allows(std::string_view tool_name) const {
    return allowed.contains(tool_name) || (inherited && inherited->allows(tool_name));
}

bool TerminalApproval::approves_all() const { return auto_approve || (inherited && inherited->approves_all()); }

bool TerminalApproval::passes_edits() const { return auto_edit || (inherited && inherited->passes_edits()); }

namespace {

enum class LineAnswer { Yes, Always, No, Quit, Unanswered };

/// One answer line from `in`.
LineAnswer read_answer(std::istream& in) {
    std::string line;
    std::getline(in, line);
    // Nothing read at all (end of input or a read error): nobody answered. Bytes that are not
    // UTF-8 deny.
    if (in.bad() || (line.empty() && in.eof())) return LineAnswer::Unanswered;
    if (!qorva_base::is_valid_utf8(line)) return LineAnswer::No;

    const std::string answer = qorva_base::to_lowercase(qorva_base::trim(line));
    if (answer.empty() || answer == "y" || answer == "yes") return LineAnswer::Yes;
    if (answer == "a" || answer == "always") return LineAnswer::Always;
    if (answer == "q" || answer == "quit") return LineAnswer::Quit;
    return LineAnswer::No;
}

/// The call's text as `err` shows it: on a terminal its controls as JSON escapes and its invisible
/// characters as marks; elsewhere the bytes as they are.
std::string shown_call(std::string_view text, bool on_terminal) {
    return on_terminal ? qorva_base::shown_call_on_terminal(text) : std::string(text);
}

/// Writes `prompt` (and, read from a terminal, the typed-ahead note) and reads the answer. Only a
/// line typed after the question answers it: an Enter pressed while the model was thinking, or
/// the next line of a paste, would otherwise approve the call, so input typed ahead is discarded
/// once the call is on screen and before the prompt that takes the answer.
LineAnswer ask_prompt(std::string_view prompt, std::istream& in, std::ostream& err,
                      const qorva_runtime::CancelToken* stop) {
    const bool asks_terminal = qorva_base::is_terminal(in);
    err.flush();
    (void)qorva_base::discard_typed_ahead(in);
    err << prompt << ' ';
    if (asks_terminal) err << qorva_base::typed_ahead_note << ' ';
    err << "> ";
    err.flush();
    // On the terminal nothing is buffered now (it was discarded): a stop of the turn ends the
    // wait for the key, as it ends the turn's other waits.
    if (stop != nullptr && asks_terminal && &in == &std::cin && !qorva_runtime::wait_readable(STDIN_FILENO, *stop)) {
        err << '\n';
        err.flush();
        return LineAnswer::No;
    }
    return read_answer(in);
}

/// Writes the call's line ("\n[tool] SHOWN(SUMMARY)\n") and the lines of `more`, then `prompt`,
/// and reads the answer. A call shown in part on a terminal is answered twice: a yes (or an
/// always) to its head prints the rest and asks again, so that nothing runs that was not printed.
/// Read from a pipe, the whole call is printed before the one question.
LineAnswer ask_line(std::string_view shown_as, const CallShown& input_summary,
                    std::string_view more, std::string_view prompt, std::istream& in,
                    std::ostream& err, const qorva_runtime::CancelToken* stop) {
    const bool on_terminal = qorva_base::is_terminal(err);
    const bool in_parts = !input_summary.rest.empty() && qorva_base::is_terminal(in);
    err << "\n[tool] "
        << (on_terminal ? qorva_base::shown_on_terminal(shown_as) : std::string(shown_as)) << '('
        << shown_call(input_summary.head, on_terminal);
    if (!in_parts) err << shown_call(input_summary.rest, on_terminal);
    err << ")\n";
    if (in_parts) err << input_summary.rest_note() << '\n';
    if (!more.empty())
        err << (on_terminal ? qorva_base::shown_on_terminal(more) : std::string(more)) << '\n';
    const LineAnswer first = ask_prompt(prompt, in, err, stop);
    if (!in_parts || first == LineAnswer::No || first == LineAnswer::Quit) return first;
    err << "\n[tool] "
        << (on_terminal ? qorva_base::shown_on_terminal(shown_as) : std::string(shown_as))
        << ", the rest:\n"
        << shown_call(input_summary.rest, on_terminal) << ")\n";
    if (!more.empty())
        err << (on_terminal ? qorva_base::shown_on_terminal(more) : std::string(more)) << '\n';
    return ask_prompt(prompt, in, err, stop);
}

} // namespace

std::string CallShown::rest_note() const {
    const std::size_t left = qorva_base::code_point_count(rest);
    return "\u2026 " + std::to_string(left) + (left == 1 ? " more character" : " more characters") +
           " of this call not shown yet: [y], Enter or [a] prints them and asks again";
}

std::string always_note(std::string_view tool_name) {
    return "[a]lways allows every " + std::string(tool_name) + " call for the rest of this run";
}

ApprovalAnswer prompt_terminal_approval(TerminalApproval& state, std::string_view tool_name,
                                        const CallShown& input_summary, std::istream& in,
                                        std::ostream& err) {
    return prompt_terminal_approval(state, tool_name, tool_name, input_summary, in, err);
}

ApprovalAnswer prompt_terminal_approval(TerminalApproval& state, std::string_view tool_name,
                                        std::string_view shown_as, const CallShown& input_summary,
                                        std::istream& in, std::ostream& err,
                                        const qorva_runtime::CancelToken* stop) {
    if (state.approves_all() || state.allows(tool_name)) return ApprovalAnswer::Allow;

    switch (ask_line(shown_as, input_summary, always_note(tool_name),
                     "Allow? [y]es / [n]o / [a]lways / [q]uit", in, err, stop)) {
    case LineAnswer::Yes:
        return ApprovalAnswer::Allow;
    case LineAnswer::Always:
        state.allowed.insert(std::string(tool_name));
        return ApprovalAnswer::Allow;
    case LineAnswer::Quit:
        return ApprovalAnswer::Quit;
    case LineAnswer::No:
        return ApprovalAnswer::Deny;
    case LineAnswer::Unanswered:
        return ApprovalAnswer::Unanswered;
    }
    return ApprovalAnswer::Deny;
}

ApprovalAnswer prompt_terminal_approval_in_every_mode(std::string_view tool_name,
                                                      const CallShown& input_summary,
                                                      std::string_view reason, std::istream& in,
                                                      std::ostream& err,
                                                      const qorva_runtime::CancelToken* stop) {
    const std::string more = "[approval] " + std::string(reason) + " (asked in every approval mode)";
    switch (ask_line(tool_name, input_summary, more, "Allow this call? [y]es / [n]o / [q]uit", in, err, stop)) {
    case LineAnswer::Yes:
    case LineAnswer::Always:
        return ApprovalAnswer::Allow;
    case LineAnswer::Quit:
        return ApprovalAnswer::Quit;
    case LineAnswer::No:
        return ApprovalAnswer::Deny;
    case LineAnswer::Unanswered:
        return ApprovalAnswer::Unanswered;
    }
    return ApprovalAnswer::Deny;
}

ApprovalAnswer prompt_terminal_approval(TerminalApproval& state, std::string_view tool_name,
                                        const CallShown& input_summary) {
    return prompt_terminal_approval(state, tool_name, input_summary, std::cin, std::cerr);
}

} // namespace qorva_agent::engine
