/*
 * Puts a question about a desktop operation to a person and turns the reply into approved,
 * declined or cancelled. One approver sends the question over a bridge and waits for the reply,
 * the other asks on a terminal; with both, anything but a clear yes withholds approval. A slot
 * guarded by a mutex holds the approver in use and an optional standing grant, so both can be
 * replaced while calls are running.
 */
#include <qorva_cua/tool/approval.hpp>

#include <qorva_base/terminal.hpp>
#include <qorva_base/text.hpp>
#include <qorva_json/writer.hpp>
#include <qorva_protocol/output_sink.hpp>
#include <qorva_tools/shell/script_tool.hpp>

#include <fmt/format.h>

namespace qorva_cua {

// A null approver is allowed: `CuaTool::run` then answers an operation that needs approval with an
// approval_required error.
void ApproverSlot::set(std::shared_ptr<CuaApprover> approver) {
    const std::lock_guard lock(m_mutex);
    m_approver = std::move(approver);
}

// The returned copy shares ownership, so an approver that is waiting for an answer stays alive
// even if another one is set meanwhile.
std::shared_ptr<CuaApprover> ApproverSlot::get() const {
    const std::lock_guard lock(m_mutex);
    return m_approver;
}

void ApproverSlot::set_standing_grant(std::function<bool()> grants) {
    const std::lock_guard lock(m_mutex);
    m_grants = std::move(grants);
}

// The callback is copied under the lock but called outside it, so it may use this slot without
// deadlock. It is asked afresh on each call, and an unset callback means no grant.
bool ApproverSlot::granted() const {
    std::function<bool()> grants;
    {
        const std::lock_guard lock(m_mutex);
        grants = m_grants;
    }
    return grants && grants();
}

BridgeApprover::BridgeApprover(std::shared_ptr<qorva_tools::ApprovalBridge> bridge,
                               std::shared_ptr<const qorva_protocol::OutputSink> sink)
    : m_bridge(std::move(bridge)), m_sink(std::move(sink)) {}

ApprovalAnswer BridgeApprover::ask(const ApprovalQuestion& question, const qorva_runtime::CancelToken& cancel) {
    if (!m_bridge) return ApprovalAnswer::Declined;
    const std::string call_id = question.call_id.empty() ? "cua" : question.call_id;
    std::string details;
    {
        qorva_json::Writer w(details, qorva_json::Style::Compact);
        w.begin_object();
        w.key("app_id");
        w.write_string(question.app_id);
        w.key("op");
        w.write_string(question.op_kind);
        w.key("reason");
        w.write_string(question.message);
        w.end_object();
        w.flush();
    }
    // The request comes before the events because they carry the approval id it returns, by which
    // a reply can be matched.
    auto ticket = m_bridge->request(call_id, question.message, details);
    if (m_sink) {
        m_sink->emit(
            qorva_protocol::event::ApprovalRequired{.call_id = std::string(call_id),
                                                    .resume_token = std::string(ticket.approval_id),
                                                    .reason = std::string(question.message),
                                                    .context = std::string(details)});
        m_sink->emit(qorva_protocol::event::Suspend{
            .reason = "awaiting_approval", .resume_token = std::string(ticket.approval_id)});
    }
    // Blocks until a decision arrives or the token is cancelled; any other way the wait ends
    // counts as declined.
    auto decision = ticket.reply.recv(cancel);
    if (decision) return decision->approved ? ApprovalAnswer::Approved : ApprovalAnswer::Declined;
    if (decision.error().kind() == qorva_runtime::RecvError::Kind::Cancelled) return ApprovalAnswer::Cancelled;
    return ApprovalAnswer::Declined;
}

ApprovalAnswer TerminalApprover::ask(const ApprovalQuestion& question, const qorva_runtime::CancelToken& cancel) {
    if (cancel.is_cancelled()) return ApprovalAnswer::Cancelled;
    // Held from question to answer, so that two calls cannot mix their prompts or take each
    // other's replies.
    const std::lock_guard lock(m_mutex);
    const bool terminal = qorva_base::is_terminal(m_in);
    const std::string prompt = qorva_base::shown_on(
        m_out, fmt::format("\n[cua] {} ({})\n", question.message, question.op_kind));
    std::fwrite(prompt.data(), 1, prompt.size(), m_out);
    std::fflush(m_out);
    // Only a line typed after the question answers it: what was typed before is discarded
    // before the prompt that takes the answer.
    (void)qorva_base::discard_typed_ahead(m_in);
    fmt::print(m_out, "Allow? [y]es / [n]o {}{}> ",
               terminal ? qorva_base::typed_ahead_note : std::string_view(), terminal ? " " : "");
    std::fflush(m_out);
    std::string line;
    for (int c = std::fgetc(m_in); c != EOF && c != '\n'; c = std::fgetc(m_in)) line += static_cast<char>(c);
    // Checked again after the read, so a yes typed once the call was cancelled does not approve
    // it.
    if (cancel.is_cancelled()) return ApprovalAnswer::Cancelled;
    // " Yes " is approved, while "yep", an empty line or end of input is declined.
    const std::string answer = qorva_base::to_ascii_lowercase(qorva_base::trim(line));
    return answer == "y" || answer == "yes" ? ApprovalAnswer::Approved : ApprovalAnswer::Declined;
}

} // namespace qorva_cua
