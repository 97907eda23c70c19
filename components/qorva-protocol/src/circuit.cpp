/*
 * Turns a provider's circuit state changes into protocol events for an output sink.
 */
#include <qorva_protocol/circuit.hpp>

namespace qorva_protocol {

std::string_view circuit_state_name(qorva_config::CircuitState state) {
    switch (state) {
    case qorva_config::CircuitState::Closed:
        return "closed";
    case qorva_config::CircuitState::Open:
        return "open";
    case qorva_config::CircuitState::HalfOpen:
        return "half_open";
    }
    return "closed";
}

CircuitEventCallback circuit_event_callback(std::shared_ptr<const OutputSink> sink) {
    if (!sink) {
        // Without a sink the callback can still be called and does nothing.
        return [](std::string_view, std::optional<std::string_view>, qorva_config::CircuitState,
                  std::optional<std::string_view>) {};
    }
    // The closure shares ownership, so the sink lives at least as long as the callback.
    return [sink = std::move(sink)](
               std::string_view primary, std::optional<std::string_view> fallback,
               qorva_config::CircuitState state, std::optional<std::string_view> error) {
        sink->emit(provider_circuit_event(primary, fallback, circuit_state_name(state), error));
    };
}

} // namespace qorva_protocol
