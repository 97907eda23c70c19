#pragma once
// The egress consent question of the line prompt and the one-shot prompt. Their output sink shows
// no approval requests, so a question filed with the approval broker would wait out its deadline
// unseen; this doorbell asks on the terminal instead, the way tool calls are approved there.
//
//     if (auto guard = qorva_egress::installed_egress_policy())
//         guard->set_doorbell(std::make_shared<qorva_cli::TerminalEgressDoorbell>(stdin, stderr));

#include <cstdio>
#include <mutex>
#include <qorva_egress/egress_policy.hpp>
#include <qorva_runtime/cancel.hpp>
#include <string>

namespace qorva_cli {

class TerminalEgressDoorbell final : public qorva_egress::EgressDoorbell {
public:
    /// Questions go to `out`, answers are read from `in`, one line each.
    TerminalEgressDoorbell(std::FILE* in, std::FILE* out) : m_in(in), m_out(out) {}

    /// "y"/"yes" allow this request, "a"/"always" the destination's whole domain; anything
    /// else, an empty line, end of input and bytes that are not UTF-8 decline. A cancelled
    /// request is declined without a question, and one cancelled while the question waits on a
    /// terminal is declined then. When `in` is a terminal, what was typed before
    /// the question is discarded (the question says so) and only a line typed after it answers.
    [[nodiscard]] qorva_egress::ConsentAnswer
    ask(const std::string& host, const std::string& apex, const std::string& reason,
        const qorva_runtime::CancelToken& cancel) override;

private:
    std::mutex m_mutex; ///< one question on the terminal at a time (calls may run in parallel)
    std::FILE* m_in;
    std::FILE* m_out;
};

} // namespace qorva_cli
