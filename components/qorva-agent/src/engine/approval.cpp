#include <iostream>
#include <istream>
#include <ostream>
#include <qorva_agent/engine/approval.hpp>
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
    return prompt_terminal_approval(state, tool_name, tool_name, input_summary, in, err);
}

ApprovalAnswer prompt_terminal_approval(TerminalApproval& state, std::string_view tool_name,
                                        std::string_view shown_as, std::string_view input_summary,
                                        std::istream& in, std::ostream& err) {
    if (state.auto_approve) return ApprovalAnswer::Allow;
    if (state.allowed.contains(tool_name)) return ApprovalAnswer::Allow;

    err << "\n[tool] " << shown_as << '(' << input_summary << ")\n"
        << "Allow? [y]es / [n]o / [a]lways / [q]uit > ";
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
