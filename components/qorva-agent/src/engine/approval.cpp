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

/// Writes the call's line ("\n[tool] SHOWN(SUMMARY)\n") and the lines of `more`, then the prompt
/// `prompt` and reads the answer. The input is the model's: on a terminal its controls show as
/// JSON escapes. Only a line typed after the question answers it: an Enter pressed while the
/// model was thinking, or the next line of a paste, would otherwise approve the call, so input
/// typed ahead is discarded once the call is on screen and before the prompt that takes the answer.
LineAnswer ask_line(std::string_view shown_as, std::string_view input_summary, std::string_view more,
                    std::string_view prompt, std::istream& in, std::ostream& err,
                    const qorva_runtime::CancelToken* stop) {
    const bool on_terminal = qorva_base::is_terminal(err);
    const bool asks_terminal = qorva_base::is_terminal(in);
    err << "\n[tool] ";
    if (on_terminal)
        err << qorva_base::shown_on_terminal(shown_as) << '(' << qorva_base::shown_json_on_terminal(input_summary);
    else
        err << shown_as << '(' << input_summary;
    err << ")\n";
    if (!more.empty()) err << (on_terminal ? qorva_base::shown_on_terminal(more) : std::string(more)) << '\n';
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

} // namespace

ApprovalAnswer prompt_terminal_approval(TerminalApproval& state, std::string_view tool_name,
                                        std::string_view input_summary, std::istream& in,
                                        std::ostream& err) {
    return prompt_terminal_approval(state, tool_name, tool_name, input_summary, in, err);
}

ApprovalAnswer prompt_terminal_approval(TerminalApproval& state, std::string_view tool_name,
                                        std::string_view shown_as, std::string_view input_summary,
                                        std::istream& in, std::ostream& err,
                                        const qorva_runtime::CancelToken* stop) {
    if (state.approves_all() || state.allows(tool_name)) return ApprovalAnswer::Allow;

    switch (ask_line(shown_as, input_summary, {}, "Allow? [y]es / [n]o / [a]lways / [q]uit", in, err, stop)) {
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

ApprovalAnswer prompt_terminal_approval_in_every_mode(std::string_view tool_name, std::string_view input_summary,
                                                      std::string_view reason, std::istream& in, std::ostream& err,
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
                                        std::string_view input_summary) {
    return prompt_terminal_approval(state, tool_name, input_summary, std::cin, std::cerr);
}

} // namespace qorva_agent::engine
