#pragma once
// The provider chain's circuit-state callback, forwarded to the run's output sink.
//
//     auto callback = qorva_protocol::circuit_event_callback(sink);   // sink may be null
//     callback("anthropic", std::nullopt, qorva_config::CircuitState::HalfOpen, std::nullopt);
//     // sink->emit(event::ProviderCircuitEvent{"anthropic", nullopt, "half_open", nullopt})
//
// The callback holds one shared reference to the sink and nothing else, adds no lock, and may be
// called from any thread; without a sink it does nothing.

#include <qorva_protocol/output_sink.hpp>

#include <qorva_config/circuit_breaker.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string_view>

namespace qorva_protocol {

/// (primary, fallback, state, error): the primary provider's name, the fallback's name when
/// there is one, the breaker's state, and the failure's text when there is one.
using CircuitEventCallback =
    std::function<void(std::string_view primary, std::optional<std::string_view> fallback,
                       qorva_config::CircuitState state, std::optional<std::string_view> error)>;

/// "closed", "open" or "half_open".
[[nodiscard]] std::string_view circuit_state_name(qorva_config::CircuitState state);

/// A callback that reports each call to `sink` as a provider_circuit_event with the state's
/// name and everything else unchanged; with a null sink, a callback that does nothing.
[[nodiscard]] CircuitEventCallback circuit_event_callback(std::shared_ptr<const OutputSink> sink);

} // namespace qorva_protocol
