#pragma once
// The provider the engine actually talks to: a primary provider behind a circuit breaker, and
// an ordered list of fallbacks tried when the primary fails in a way that falls back.
//
//     auto chain = std::make_shared<qorva_providers::resilient::ResilientProvider>(
//         "anthropic", primary, std::vector<qorva_providers::resilient::Fallback>{},
//         qorva_providers::resilient::BreakerSettings{3, 30s, 30s},
//         std::make_shared<qorva_providers::resilient::NullCircuitEventSink>());
//
// The chain adds no retry of its own (that is each provider's retry policy); it only decides
// whether the primary may be tried, counts its failures and moves on to the fallbacks.

#include <qorva_providers/provider.hpp>

#include <qorva_base/clock.hpp>
#include <qorva_config/circuit_breaker.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qorva_providers::resilient {

using qorva_config::CircuitState;

/// "closed", "open" or "half_open".
[[nodiscard]] std::string_view circuit_state_name(CircuitState state);

/// Receives the chain's circuit events. Called on the requesting thread; must not fail.
class CircuitEventSink {
public:
    virtual ~CircuitEventSink() = default;
    virtual void on_circuit_event(std::string_view provider, std::optional<std::string_view> fallback,
                                  CircuitState state, std::optional<std::string_view> reason) = 0;
};

/// Ignores every event.
class NullCircuitEventSink final : public CircuitEventSink {
public:
    void on_circuit_event(std::string_view, std::optional<std::string_view>, CircuitState,
                          std::optional<std::string_view>) override {}
};

/// Forwards every event to a function.
class FunctionCircuitEventSink final : public CircuitEventSink {
public:
    using Function = std::function<void(std::string_view provider,
                                        std::optional<std::string_view> fallback,
                                        CircuitState state, std::optional<std::string_view> reason)>;
    explicit FunctionCircuitEventSink(Function function) : m_function(std::move(function)) {}
    void on_circuit_event(std::string_view provider, std::optional<std::string_view> fallback,
                          CircuitState state, std::optional<std::string_view> reason) override {
        m_function(provider, fallback, state, reason);
    }

private:
    Function m_function;
};

struct Fallback {
    std::string name;
    SharedProvider provider;
};

struct BreakerSettings {
    std::uint64_t failure_threshold = 3;
    std::chrono::nanoseconds failure_window = std::chrono::seconds(30);
    std::chrono::nanoseconds recovery_timeout = std::chrono::seconds(30);
};

/// True for RateLimited, Connection, and Api with status 408, 429 or 500 and up.
[[nodiscard]] bool should_fall_back(const ProviderError& error);
/// False for SseParse, PromptTooLong, and Api whose status classifies as InvalidRequest,
/// ModelNotFound or ContextTooLong; true otherwise.
[[nodiscard]] bool counts_against_breaker(const ProviderError& error);

class ResilientProvider final : public LlmProvider {
public:
    /// The clock (of the breaker) must outlive the chain.
    ResilientProvider(std::string name, SharedProvider primary, std::vector<Fallback> fallbacks,
                      BreakerSettings breaker, std::shared_ptr<CircuitEventSink> sink,
                      const qorva_base::Clock& clock = qorva_base::system_clock());

    /// Skips the primary while its breaker is open; otherwise tries it. A failure that falls
    /// back is counted against the breaker (when it counts) and the fallbacks are tried in
    /// order; a failure that does not fall back is returned as it is. With nothing left:
    /// Connection "all providers in chain failed", or the primary's own failure when there are
    /// no fallbacks.
    [[nodiscard]] std::expected<EventStream, ProviderError>
    stream(const ChatRequest& request, const qorva_runtime::CancelToken& cancel) const override;

    /// The primary's own name, or the name the chain was given for it when the primary has
    /// none: whoever asks the chain which provider it talks to gets the primary, not "".
    [[nodiscard]] std::string name() const override;
    /// The primary's models, or the aliases of `name()` when the primary lists none; the
    /// fallbacks are not asked.
    [[nodiscard]] std::vector<ModelInfo> list_models(const qorva_runtime::CancelToken& cancel) const override;
    /// The smallest limit of the primary and the fallbacks: a request may go to any of them.
    [[nodiscard]] std::size_t max_tools() const override;

    [[nodiscard]] const std::string& primary_name() const { return m_name; }
    [[nodiscard]] const SharedProvider& primary() const { return m_primary; }
    [[nodiscard]] const std::vector<Fallback>& fallbacks() const { return m_fallbacks; }
    [[nodiscard]] qorva_config::CircuitBreaker& breaker() const { return *m_breaker; }

private:
    std::string m_name;
    std::vector<Fallback> m_fallbacks;
    std::unique_ptr<qorva_config::CircuitBreaker> m_breaker;
    SharedProvider m_primary;
    std::shared_ptr<CircuitEventSink> m_sink;
};

} // namespace qorva_providers::resilient
