#include <qorva_cli/terminal_egress_doorbell.hpp>

#include <qorva_agent/approvals/egress_doorbell.hpp>
#include <qorva_base/terminal.hpp>
#include <qorva_base/text.hpp>
#include <qorva_base/utf8.hpp>

#include <fmt/format.h>

namespace qorva_cli {

qorva_egress::ConsentAnswer TerminalEgressDoorbell::ask(const std::string& host,
                                                        const std::string& apex,
                                                        const std::string& reason,
                                                        const qorva_runtime::CancelToken& cancel) {
    using qorva_egress::ConsentAnswer;
    const std::lock_guard lock(m_mutex);
    if (cancel.is_cancelled()) return ConsentAnswer::Declined;
    const bool terminal = qorva_base::is_terminal(m_in);
    // The host and the reason come from the model's request.
    const std::string question = qorva_base::shown_on(
        m_out, fmt::format("\n[egress] {} (host {})\n",
                           qorva_agent::approvals::egress_consent_prompt(apex, reason), host));
    std::fwrite(question.data(), 1, question.size(), m_out);
    std::fflush(m_out);
    // Only a line typed after the question answers it: what was typed before is discarded
    // before the prompt that takes the answer.
    (void)qorva_base::discard_typed_ahead(m_in);
    fmt::print(m_out, "Allow? [y]es / [a]lways / [N]o {}{}> ",
               terminal ? qorva_base::typed_ahead_note : std::string_view(), terminal ? " " : "");
    std::fflush(m_out);

    // What the terminal held was discarded: a stop of the turn ends the wait for the key.
    if (terminal && !qorva_runtime::wait_readable(::fileno(m_in), cancel)) {
        std::fputc('\n', m_out);
        std::fflush(m_out);
        return ConsentAnswer::Declined;
    }
    std::string line;
    for (int c = std::fgetc(m_in); c != EOF && c != '\n'; c = std::fgetc(m_in))
        line.push_back(static_cast<char>(c));
    if (!qorva_base::is_valid_utf8(line)) return ConsentAnswer::Declined;
    const std::string answer = qorva_base::to_lowercase(qorva_base::trim(line));
    if (answer == "y" || answer == "yes") return ConsentAnswer::AllowOnce;
    if (answer == "a" || answer == "always") return ConsentAnswer::AllowAlways;
    return ConsentAnswer::Declined;
}

} // namespace qorva_cli
