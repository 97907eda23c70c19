#pragma once
// How the `Cua` tool asks a person when its policy wants approval for an operation.
//
//     auto slot = std::make_shared<qorva_cua::ApproverSlot>();       // handed to the tool when it is built
//     slot->set(std::make_shared<qorva_cua::BridgeApprover>(broker, sink));   // once the session's broker exists
//
// With no approver in the slot (a run nobody can answer), a request for approval ends the call
// with the policy's text, as a refusal does. A run started with --auto-approve or in force mode
// grants the policy's approvals without asking (`set_standing_grant`).

#include <qorva_runtime/cancel.hpp>

#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace qorva_protocol {
class OutputSink;
}
namespace qorva_tools {
class ApprovalBridge;
}

namespace qorva_cua {

struct ApprovalQuestion {
    /// The model's tool call; empty outside the engine.
    std::string call_id;
    /// The frontmost application, empty when unknown.
    std::string app_id;
    /// The operation's kind ("left_click", …).
    std::string op_kind;
    /// The policy's message ("first-time approval needed for app xterm").
    std::string message;
};

enum class ApprovalAnswer { Approved, Declined, Cancelled };

class CuaApprover {
public:
    virtual ~CuaApprover() = default;
    /// Blocks until the person answers, the request expires or `cancel` fires.
    [[nodiscard]] virtual ApprovalAnswer ask(const ApprovalQuestion& question,
                                             const qorva_runtime::CancelToken& cancel) = 0;
};

/// The approver a tool uses, settable after the tool is built (the session's broker comes
/// later in the assembly than the tools). Thread-safe.
class ApproverSlot {
public:
    void set(std::shared_ptr<CuaApprover> approver);
    [[nodiscard]] std::shared_ptr<CuaApprover> get() const;

    /// Installs the test of the run's standing grant: while it answers true (--auto-approve,
    /// force mode), the policy's approvals are granted as every other approval of the run is,
    /// and nobody is asked. Asked afresh before each question, so a mode changed during the
    /// session applies at once.
    void set_standing_grant(std::function<bool()> grants);
    /// Whether the standing grant holds now; false without one.
    [[nodiscard]] bool granted() const;

private:
    mutable std::mutex m_mutex;
    std::shared_ptr<CuaApprover> m_approver;
    std::function<bool()> m_grants;
};

/// Files the question with the session's approval broker and announces it on the sink
/// ("approval_required", then "suspend"), the way gated script steps do; a front end resolves
/// it. Expiry, a closed request and a cancelled call decline.
class BridgeApprover final : public CuaApprover {
public:
    BridgeApprover(std::shared_ptr<qorva_tools::ApprovalBridge> bridge,
                   std::shared_ptr<const qorva_protocol::OutputSink> sink);
    [[nodiscard]] ApprovalAnswer ask(const ApprovalQuestion& question,
                                     const qorva_runtime::CancelToken& cancel) override;

private:
    std::shared_ptr<qorva_tools::ApprovalBridge> m_bridge;
    std::shared_ptr<const qorva_protocol::OutputSink> m_sink;
};

/// Asks on a terminal: "\n[cua] MESSAGE (OP)\nAllow? [y]es / [n]o > " on `out`, one line of `in`;
/// "y" or "yes" (any case) approves, anything else, an empty line and end of input decline.
/// For the line prompt, whose output shows no approval requests. When `in` is a terminal, the
/// question ends "(typed-ahead input discarded) > " and what was typed before it is discarded.
class TerminalApprover final : public CuaApprover {
public:
    TerminalApprover(std::FILE* in, std::FILE* out) : m_in(in), m_out(out) {}
    [[nodiscard]] ApprovalAnswer ask(const ApprovalQuestion& question,
                                     const qorva_runtime::CancelToken& cancel) override;

private:
    std::mutex m_mutex; ///< one question at a time
    std::FILE* m_in;
    std::FILE* m_out;
};

} // namespace qorva_cua
