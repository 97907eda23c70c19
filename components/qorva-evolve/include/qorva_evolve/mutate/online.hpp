#pragma once
// Online prompt evolution of one finished session: the session is scored by the share of its
// turns that called a tool, the judgement goes to the host as an `evolution_event`, and at a
// score of 0.5 or more the session's model is asked for a paraphrase of the system prompt,
// written to `<data home>/evolved/<session label>.md`. Nothing is applied to a running engine.
//
//     qorva_evolve::run_online_evolution({label, turns, with_calls, provider, model, prompt,
//                                         data_home, writer.get(), cancel});
//
// It never fails: every failure is logged (target qorva_agent::online_evolve) and ends the step.

#include <qorva_protocol/event_writer.hpp>
#include <qorva_providers/provider.hpp>
#include <qorva_runtime/cancel.hpp>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace qorva_evolve {

struct OnlineEvolutionLimits {
    std::chrono::milliseconds request{20000}; ///< the mutator's own limit
    std::chrono::milliseconds overall{30000}; ///< the whole request, opening included
};

/// What the step reads of the finished session.
struct SessionOutcome {
    std::string label;
    std::size_t turns = 0;                 ///< recorded turns (the newest few)
    std::size_t turns_with_tool_calls = 0; ///< of those, the ones that called a tool
    qorva_providers::SharedProvider provider;
    std::string model;
    std::string system_prompt;
    std::filesystem::path data_home;
    qorva_protocol::EventWriter* events = nullptr; ///< the host's writer, when there is one
    qorva_runtime::CancelToken cancel = qorva_runtime::CancelToken::never();
    /// Told what the paraphrase request billed, for the session's cost.
    std::function<void(const qorva_types::TokenUsage&)> billed{};
};

/// The share of turns that called a tool (0 for no turns).
[[nodiscard]] double session_score(std::size_t turns, std::size_t turns_with_tool_calls);

void run_online_evolution(const SessionOutcome& session, const OnlineEvolutionLimits& limits = {});

} // namespace qorva_evolve
