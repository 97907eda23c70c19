/*
 * Holds the engine's stop reasons and its error type, and turns both into text. Provider stop
 * reasons are mapped to the engine's own, which also include MaxTurns, a reason no provider value
 * maps to. An AgentError is made through factories that fill just the fields its kind needs, and
 * display reads them back by that kind.
 */
#include <fmt/format.h>
#include <qorva_agent/engine/result.hpp>

namespace qorva_agent::engine {

std::string_view to_string(StopReason reason) {
    switch (reason) {
    case StopReason::EndTurn:
        return "EndTurn";
    case StopReason::ToolUse:
        return "ToolUse";
    case StopReason::MaxTokens:
        return "MaxTokens";
    case StopReason::MaxTurns:
        return "MaxTurns";
    }
    // Reached only by a value outside the enumerators, which is then named like a normal end.
    return "EndTurn";
}

StopReason stop_reason_of(qorva_providers::StopReason reason) {
    switch (reason) {
    case qorva_providers::StopReason::EndTurn:
        return StopReason::EndTurn;
    case qorva_providers::StopReason::ToolUse:
        return StopReason::ToolUse;
    case qorva_providers::StopReason::MaxTokens:
        return StopReason::MaxTokens;
    }
    // An unlisted provider reason counts as EndTurn, which the session-end code treats as a
    // success.
    return StopReason::EndTurn;
}

AgentError AgentError::api(std::string text) {
    AgentError error(Kind::Api);
    error.m_message = std::move(text);
    return error;
}

AgentError AgentError::provider(qorva_providers::ProviderError provider_error) {
    AgentError error(Kind::Provider);
    error.m_provider = std::move(provider_error);
    return error;
}

AgentError AgentError::user_aborted() {
    return AgentError(Kind::UserAborted);
}

AgentError AgentError::context_window_full(std::uint64_t used, std::uint64_t limit) {
    AgentError error(Kind::ContextWindowFull);
    error.m_used = used;
    error.m_limit = limit;
    return error;
}

// Reads only the fields belonging to the kind, so a new kind needs its own case here or it
// displays as empty text.
std::string AgentError::display() const {
    switch (m_kind) {
    case Kind::Api:
        return fmt::format("API error: {}", m_message);
    case Kind::Provider:
        return fmt::format("Provider error: {}", m_provider ? m_provider->display() : "");
    case Kind::UserAborted:
        return "User aborted the session";
    case Kind::ContextWindowFull:
        return fmt::format("Context window nearly full ({} tokens used, limit {})", m_used,
                           m_limit);
    }
    return {};
}

// The party and the road matter only for a provider error that carries its details; everything
// else reads the same as display().
std::string AgentError::display_for(const qorva_providers::ErrorParty& party,
                                    qorva_providers::ModelListRoad road) const {
    if (m_kind != Kind::Provider || !m_provider) return display();
    return "Provider error: " + qorva_providers::actionable_provider_error(*m_provider, party, road);
}

} // namespace qorva_agent::engine
