#include <iostream>
#include <istream>
#include <ostream>
#include <qorva_agent/engine/approval.hpp>
#include <qorva_base/terminal.hpp>
#include <qorva_base/text.hpp>
#include <qorva_base/utf8.hpp>

namespace qorva_agent::engine {

TerminalApproval TerminalApproval::from_config(bool auto_approve,
                                               const std::vector<std::string>& allow_list) {
    TerminalApproval state;
    state.auto_approve = auto_approve;
    state.allowed.insert(allow_list.begin(), allow_list.end());
    return state;
}

ApprovalAnswer prompt_terminal_approval(TerminalApproval& state, std::string_view tool_name,
                                        std::string_view input_summary, std::istream& in,
                                        std::ostream& err) {
    if (state.auto_approve) return ApprovalAnswer::Allow;
    if (state.allowed.contains(tool_name)) return ApprovalAnswer::Allow;

    // The input is the model's: on a terminal its controls show as JSON escapes.
    const bool on_terminal = qorva_base::is_terminal(err);
    const bool asks_terminal = qorva_base::is_terminal(in);
    err << "\n[tool] ";
    if (on_terminal)
        err << qorva_base::shown_on_terminal(tool_name) << '(' << qorva_base::shown_json_on_terminal(input_summary);
    else
        err << tool_name << '(' << input_summary;
    err << ")\n";
    err.flush();
    // Only a line typed after the question answers it: an Enter pressed while the model was
    // thinking, or the next line of a paste, would otherwise approve the call. The input is
    // discarded once the call is on screen and before the prompt that takes the answer.
    (void)qorva_base::discard_typed_ahead(in);
    err << "Allow? [y]es / [n]o / [a]lways / [q]uit ";
    if (asks_terminal) err << qorva_base::typed_ahead_note << ' ';
    err << "> ";
    err.flush();

    std::string line;
    std::getline(in, line);
    // Nothing read at all (end of input or a read error) and bytes that are not UTF-8 deny.
    if (in.bad() || (line.empty() && in.eof())) return ApprovalAnswer::Deny;
    if (!qorva_base::is_valid_utf8(line)) return ApprovalAnswer::Deny;

    const std::string answer = qorva_base::to_lowercase(qorva_base::trim(line));
    if (answer.empty() || answer == "y" || answer == "yes") return ApprovalAnswer::Allow;
    if (answer == "a" || answer == "always") {
        state.allowed.insert(std::string(tool_name));
        return ApprovalAnswer::Allow;
    }
    if (answer == "q" || answer == "quit") return ApprovalAnswer::Quit;
    return ApprovalAnswer::Deny;
}

ApprovalAnswer prompt_terminal_approval(TerminalApproval& state, std::string_view tool_name,
                                        std::string_view input_summary) {
    return prompt_terminal_approval(state, tool_name, input_summary, std::cin, std::cerr);
}

} // namespace qorva_agent::engine
