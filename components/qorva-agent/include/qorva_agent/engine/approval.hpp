#pragma once
// The terminal approval question: asked on standard error when a tool call needs the user's
// permission and no host is attached, answered with one line on standard input.
//
//     auto policy = qorva_agent::engine::TerminalApproval::from_config(tools.auto_approve,
//                                                                      tools.allow_list);
//     switch (qorva_agent::engine::prompt_terminal_approval(policy, "Bash", summary)) {
//         case ApprovalAnswer::Allow: run(); break;
//         case ApprovalAnswer::Deny:  answer_error("Tool execution denied by user"); break;
//         case ApprovalAnswer::Quit:  stop_asking(); break;
//     }
//
// The question reads "\n[tool] NAME(SUMMARY)\n[a]lways allows every NAME call for the rest of
// this run\nAllow? [y]es / [n]o / [a]lways / [q]uit > ".
// Enter alone, "y" or "yes" allow; "a" or "always" allow and remember the tool; "q" or "quit"
// quit; anything else, a read error, input that is not UTF-8 and end of input deny. Answers
// are trimmed and compared in lower case.
//
// Asked on the terminal (standard input is one), the question says "(typed-ahead input
// discarded)" before its "> " and throws away what was typed before it: only a line typed after
// it answers. Piped answers are read as they come. On a terminal the name and the summary show
// their controls as marks and escapes.

#include <iosfwd>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qorva_runtime {
class CancelToken;
}

namespace qorva_agent::engine {

/// Which tools run without asking. The engine keeps one behind a mutex; the caller holds it for
/// a whole question, so questions never overlap and an "always" is seen by the next one.
struct TerminalApproval {
    /// Tool names that run without asking (exact, case-sensitive); grows with "always".
    std::set<std::string, std::less<>> allowed;
    /// Every tool runs without asking.
    bool auto_approve = false;
    /// Approval mode auto-edit: file edits (tools of the info and edit categories) run without
    /// asking, in every run mode.
    bool auto_edit = false;
    /// A sub-agent's: the state of the agent it works for, read through and never written, under
    /// the same lock. Its grants cover this one; an "always" answered here stays here.
    std::shared_ptr<const TerminalApproval> inherited;

    /// Whether `tool_name` runs without asking by an "always" or the allow-list, here or inherited.
    [[nodiscard]] bool allows(std::string_view tool_name) const;
    /// Whether every tool runs without asking, by this switch or an inherited one.
    [[nodiscard]] bool approves_all() const;
    /// Whether file edits run without asking, by this switch or an inherited one.
    [[nodiscard]] bool passes_edits() const;

    /// The `[tools]` switch and allow-list (duplicates collapse).
    [[nodiscard]] static TerminalApproval from_config(bool auto_approve,
                                                      const std::vector<std::string>& allow_list);

    friend bool operator==(const TerminalApproval&, const TerminalApproval&) = default;
};

enum class ApprovalAnswer {
    Allow,
    Deny,
    Quit,
    /// Nobody answered: the input had ended (or failed) before a line came. Refused like Deny,
    /// but said as a call nobody could be asked about.
    Unanswered,
};

/// What a question prints of a call. `head` goes in the question's first line; `rest`, when not
/// empty, is what `head` left out. Asked on a terminal, the question says how much is left
/// (`rest_note`), and a yes, an Enter or an "always" prints the rest and asks again (the second
/// answer counts); a no or a quit answers at once. Asked through a pipe or a file the rest is
/// printed right after the head and one question is asked, so piped answers stay in step.
struct CallShown {
    CallShown() = default;
    // A text shown whole (implicit: most questions show their call in one piece).
    CallShown(std::string_view whole) : head(whole) {}   // NOLINT(google-explicit-constructor)
    CallShown(const std::string& whole) : head(whole) {} // NOLINT(google-explicit-constructor)
    CallShown(const char* whole) : head(whole) {}        // NOLINT(google-explicit-constructor)
    CallShown(std::string head_text, std::string rest_text)
        : head(std::move(head_text)), rest(std::move(rest_text)) {}

    std::string head;
    std::string rest;

    /// "… N more characters of this call not shown yet: [y], Enter or [a] prints them and
    /// asks again".
    [[nodiscard]] std::string rest_note() const;

    friend bool operator==(const CallShown&, const CallShown&) = default;
};

/// The line the question prints before "Allow? …": what an "always" answer grants.
[[nodiscard]] std::string always_note(std::string_view tool_name);

/// Asks whether `tool_name` may run with the input shown as `input_summary`; allowed at once
/// without a question when `approves_all` or `allows` says so; "always" joins `allowed`. Writes the
/// question to `err` (flushed) and reads one line from `in`. Before "Allow? …" a line says what
/// "always" grants (`always_note`).
[[nodiscard]] ApprovalAnswer prompt_terminal_approval(TerminalApproval& state,
                                                      std::string_view tool_name,
                                                      const CallShown& input_summary,
                                                      std::istream& in, std::ostream& err);

/// The same question showing the tool as `shown_as` (a tool from outside the program names its
/// server or plugin there, "mcp look · read"); "always" and the allowed set still go by
/// `tool_name`. With `stop`, a question read from the terminal through `std::cin` ends as a
/// denial once `stop` is cancelled (the turn was stopped while it waited).
[[nodiscard]] ApprovalAnswer
prompt_terminal_approval(TerminalApproval& state, std::string_view tool_name,
                         std::string_view shown_as, const CallShown& input_summary,
                         std::istream& in, std::ostream& err,
                         const qorva_runtime::CancelToken* stop = nullptr);

/// The question of a call that every approval mode asks about (`Tool::question_in_every_mode`):
/// "\n[tool] NAME(SUMMARY)\n[approval] {reason} (asked in every approval mode)\nAllow this call?
/// [y]es / [n]o / [q]uit > ", asked whatever `auto_approve` and the remembered tools say. Answers
/// as above, but "always" allows this call only and remembers nothing.
[[nodiscard]] ApprovalAnswer
prompt_terminal_approval_in_every_mode(std::string_view tool_name, const CallShown& input_summary,
                                       std::string_view reason, std::istream& in, std::ostream& err,
                                       const qorva_runtime::CancelToken* stop = nullptr);

/// The same on the process's standard input and standard error.
[[nodiscard]] ApprovalAnswer prompt_terminal_approval(TerminalApproval& state,
                                                      std::string_view tool_name,
                                                      const CallShown& input_summary);

} // namespace qorva_agent::engine
