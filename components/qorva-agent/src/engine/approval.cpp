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

namespace {

enum class LineAnswer { Yes, Always, No, Quit };

/// One answer line from `in`.
LineAnswer read_answer(std::istream& in) {
    std::string line;
    std::getline(in, line);
    // Nothing read at all (end of input or a read error) and bytes that are not UTF-8 deny.
    if (in.bad() || (line.empty() && in.eof())) return LineAnswer::No;
    if (!qorva_base::is_valid_utf8(line)) return LineAnswer::No;

    const std::string answer = qorva_base::to_lowercase(qorva_base::trim(line));
    if (answer.empty() || answer == "y" || answer == "yes") return LineAnswer::Yes;
    if (answer == "a" || answer == "always") return LineAnswer::Always;
    if (answer == "q" || answer == "quit") return LineAnswer::Quit;
    return LineAnswer::No;
}

} // namespace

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
    switch (read_answer(in)) {
    case LineAnswer::Yes:
        return ApprovalAnswer::Allow;
    case LineAnswer::Always:
        state.allowed.insert(std::string(tool_name));
        return ApprovalAnswer::Allow;
    case LineAnswer::Quit:
        return ApprovalAnswer::Quit;
    case LineAnswer::No:
        return ApprovalAnswer::Deny;
    }
    return ApprovalAnswer::Deny;
}

ApprovalAnswer prompt_terminal_approval_in_every_mode(std::string_view tool_name, std::string_view input_summary,
                                                      std::string_view reason, std::istream& in, std::ostream& err) {
    err << "\n[tool] " << tool_name << '(' << input_summary << ")\n"
        << "[approval] " << reason << " (asked in every approval mode)\nAllow this call? [y]es / [n]o / [q]uit > ";
    err.flush();
    switch (read_answer(in)) {
    case LineAnswer::Yes:
    case LineAnswer::Always:
        return ApprovalAnswer::Allow;
    case LineAnswer::Quit:
        return ApprovalAnswer::Quit;
    case LineAnswer::No:
        return ApprovalAnswer::Deny;
    }
    return ApprovalAnswer::Deny;
}

ApprovalAnswer prompt_terminal_approval(TerminalApproval& state, std::string_view tool_name,
                                        std::string_view input_summary) {
    return prompt_terminal_approval(state, tool_name, input_summary, std::cin, std::cerr);
}

} // namespace qorva_agent::engine
