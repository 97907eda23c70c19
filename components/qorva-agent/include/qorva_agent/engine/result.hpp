#pragma once
// How one run of the engine ends: a `TurnResult`, or an `AgentError`.
//
//     auto outcome = qorva_agent::engine::engine_turn_body(engine, "fix the test", "msg-1");
//     if (!outcome) print(outcome.error().display());   // "User aborted the session"
//     else print(outcome->text);

#include <cstdint>
#include <optional>
#include <qorva_providers/error.hpp>
#include <qorva_providers/error_text.hpp>
#include <qorva_providers/provider.hpp>
#include <qorva_types/usage.hpp>
#include <string>
#include <string_view>

namespace qorva_agent::engine {

/// Why a run ended, as its result carries it.
enum class StopReason : std::uint8_t {
    EndTurn = 0,
    ToolUse = 1,
    MaxTokens = 2,
    MaxTurns = 3, ///< every stop through `finish_turn` (turn limit, size guard, budget)
};

/// "EndTurn", "ToolUse", "MaxTokens", "MaxTurns".
[[nodiscard]] std::string_view to_string(StopReason reason);

/// The stop reason of a response.
[[nodiscard]] StopReason stop_reason_of(qorva_providers::StopReason reason);

/// The outcome of a run that ended normally or was stopped by a limit.
struct TurnResult {
    std::string text;              ///< the final answer; empty when the run was stopped
    qorva_types::TokenUsage usage; ///< the engine's cumulative usage at the end of the run
    std::uint64_t turns = 0;       ///< model requests made (see engine_turn_body)
    /// How the last answer ended; `Length` on every stop through `finish_turn`.
    qorva_providers::FinishReason flag = qorva_providers::FinishReason::Stop;
    StopReason stop_reason = StopReason::EndTurn;
    /// For a run stopped by a limit, the line that said which (as shown on the sink); empty
    /// otherwise.
    std::string stopped_by{};

    friend bool operator==(const TurnResult&, const TurnResult&) = default;
};

/// A run that failed.
class AgentError {
public:
    enum class Kind {
        Api,               ///< the stream failed after its retries, or fatally; a graph failure
        Provider,          ///< opening the stream failed with an error not worth a retry
        UserAborted,       ///< the run was cancelled or the user quit at an approval
        ContextWindowFull, ///< the context stayed over its emergency limit
    };

    /// "API error: {text}".
    [[nodiscard]] static AgentError api(std::string text);
    /// "Provider error: {error}".
    [[nodiscard]] static AgentError provider(qorva_providers::ProviderError error);
    /// "User aborted the session".
    [[nodiscard]] static AgentError user_aborted();
    /// "Context window nearly full ({used} tokens used, limit {limit})".
    [[nodiscard]] static AgentError context_window_full(std::uint64_t used, std::uint64_t limit);

    [[nodiscard]] Kind kind() const { return m_kind; }
    /// The text of Api; "" otherwise.
    [[nodiscard]] const std::string& message() const { return m_message; }
    /// The provider error of Provider.
    [[nodiscard]] const std::optional<qorva_providers::ProviderError>& provider_error() const {
        return m_provider;
    }
    [[nodiscard]] std::string display() const;
    /// The display text as a person reads it: a provider's refusal of a request to `party` is
    /// worded by `qorva_providers::actionable_provider_error` ("Provider error: API error 401:
    /// invalid x-api-key\nThe provider refused the API key from …"); the other kinds as
    /// `display`.
    [[nodiscard]] std::string display_for(const qorva_providers::ErrorParty& party,
                                          qorva_providers::ModelListRoad road =
                                              qorva_providers::ModelListRoad::Command) const;

    friend bool operator==(const AgentError&, const AgentError&) = default;

private:
    explicit AgentError(Kind kind) : m_kind(kind) {}

    Kind m_kind;
    std::string m_message;
    std::optional<qorva_providers::ProviderError> m_provider;
    std::uint64_t m_used = 0;
    std::uint64_t m_limit = 0;
};

} // namespace qorva_agent::engine
