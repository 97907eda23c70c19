/*
 * Puts a chain of providers behind one provider: a primary guarded by a circuit breaker, then
 * fallbacks in their given order. stream() skips the primary while the breaker is open, records
 * its outcome otherwise, and moves on only after errors that should_fall_back() accepts. What
 * counts is whether a stream could be opened; an error event inside an opened stream reaches the
 * caller and starts no fallback.
 */
#include <qorva_providers/resilient.hpp>

#include <utility>

namespace qorva_providers::resilient {

using qorva_runtime::CancelToken;

std::string_view circuit_state_name(CircuitState state) {
    switch (state) {
    case CircuitState::Closed: return "closed";
    case CircuitState::Open: return "open";
    case CircuitState::HalfOpen: return "half_open";
    }
    return "closed";
}

// True for errors another provider might not share: rate limits, connection failures, and Api
// statuses 408, 429 and 500 upward. A missing status reads as 0 and does not fall back.
bool should_fall_back(const ProviderError& error) {
    switch (error.kind()) {
    case ProviderError::Kind::RateLimited:
    case ProviderError::Kind::Connection: return true;
    case ProviderError::Kind::Api: {
        const auto status = error.status().value_or(0);
        return status == 408 || status == 429 || status >= 500;
    }
    default: return false;
    }
}

// Leaves out errors that come from the request or its content and say nothing about the provider's
// health. An Api error is classified first, since its status alone does not settle that.
bool counts_against_breaker(const ProviderError& error) {
    switch (error.kind()) {
    case ProviderError::Kind::SseParse:
    case ProviderError::Kind::PromptTooLong:
    case ProviderError::Kind::Unsupported: return false;
    case ProviderError::Kind::Api: {
        const auto error_class =
            classify_provider_error(error, error.status(), std::nullopt, std::nullopt);
        return error_class != ProviderErrorClass::InvalidRequest &&
               error_class != ProviderErrorClass::ModelNotFound &&
               error_class != ProviderErrorClass::ContextTooLong;
    }
    default: return true;
    }
}

ResilientProvider::ResilientProvider(std::string name, SharedProvider primary,
                                     std::vector<Fallback> fallbacks, BreakerSettings breaker,
                                     std::shared_ptr<CircuitEventSink> sink,
                                     const qorva_base::Clock& clock)
    : m_name(std::move(name)),
      m_fallbacks(std::move(fallbacks)),
      m_breaker(std::make_unique<qorva_config::CircuitBreaker>(
          breaker.failure_threshold, breaker.failure_window, breaker.recovery_timeout, clock)),
      m_primary(std::move(primary)),
      m_sink(sink ? std::move(sink) : std::make_shared<NullCircuitEventSink>()) {}

std::string ResilientProvider::name() const {
    std::string own = m_primary ? m_primary->name() : std::string();
    return own.empty() ? m_name : own;
}

// Smallest limit in the chain, so a request that keeps to it fits whichever provider answers. 0
// stands for no limit and is passed over: limits of 0, 128 and 64 give 64.
std::size_t ResilientProvider::max_tools() const {
    std::size_t least = 0;
    const auto take = [&least](const SharedProvider& provider) {
        const std::size_t limit = provider ? provider->max_tools() : 0;
        if (limit != 0 && (least == 0 || limit < least)) least = limit;
    };
    take(m_primary);
    for (const auto& fallback : m_fallbacks) take(fallback.provider);
    return least;
}

std::vector<ModelInfo> ResilientProvider::list_models(const CancelToken& cancel) const {
    auto models = m_primary ? m_primary->list_models(cancel) : std::vector<ModelInfo>{};
    return models.empty() ? model_aliases(name()) : models;
}

std::expected<EventStream, ProviderError> ResilientProvider::stream(const ChatRequest& request,
                                                                    const CancelToken& cancel) const {
    // breaker → primary → count → fallbacks
    if (m_breaker->is_open()) {
        const std::optional<std::string_view> first_fallback =
            m_fallbacks.empty() ? std::nullopt
                                : std::optional<std::string_view>(m_fallbacks.front().name);
        m_sink->on_circuit_event(m_name, first_fallback, CircuitState::Open,
                                 "circuit open; skipping primary");
    } else {
        auto result = m_primary->stream(request, cancel);
        if (result) {
            // Only a success that ends a half-open trial is announced; ordinary successes stay
            // silent.
            if (m_breaker->record_success() == CircuitState::HalfOpen) {
                m_sink->on_circuit_event(m_name, std::nullopt, CircuitState::Closed, std::nullopt);
            }
            return result;
        }
        // An error such as status 400 goes straight to the caller, past both the breaker and the
        // fallbacks.
        if (!should_fall_back(result.error())) return result;
        if (counts_against_breaker(result.error())) {
            if (m_breaker->record_failure() == CircuitState::Open) {
                const std::string reason = result.error().display();
                m_sink->on_circuit_event(m_name, std::nullopt, CircuitState::Open, reason);
            }
        }
        // With nowhere to go, the caller gets the primary's own error rather than the general one
        // below.
        if (m_fallbacks.empty()) return result;
    }

    for (const auto& fallback : m_fallbacks) {
        auto result = fallback.provider->stream(request, cancel);
        if (result) {
            m_sink->on_circuit_event(m_name, fallback.name, CircuitState::Open, std::nullopt);
            return result;
        }
        if (!should_fall_back(result.error())) return result;
    }
    // Reached when each fallback failed with an error worth falling back from, or when the breaker
    // was open and there are no fallbacks.
    return std::unexpected(ProviderError::connection("all providers in chain failed"));
}

} // namespace qorva_providers::resilient
