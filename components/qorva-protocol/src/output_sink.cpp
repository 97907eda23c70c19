/*
 * Builds protocol events and their parts from plain values, with no state of its own. The helpers
 * copy borrowed text into the event, so an event can outlive the caller's strings. Input that is
 * missing or of the wrong shape leaves a field unset or at its default and raises no error.
 */
#include <nlohmann/json.hpp>
#include <qorva_json/record.hpp>
#include <qorva_json/writer.hpp>
#include <qorva_protocol/output_sink.hpp>

namespace qorva_protocol {

event::Error engine_error(std::string message, bool retryable) {
    return event::Error{.msg_id = std::nullopt,
                        .error = ProtocolErrorInfo{.code = "engine_error",
                                                   .message = std::move(message),
                                                   .retryable = retryable}};
}

// Cache creation comes before cache read here; all four arguments share one type, so swapping them
// would still compile.
ProtocolUsage stream_usage(std::uint64_t input_tokens, std::uint64_t output_tokens,
                           std::uint64_t cache_creation_tokens, std::uint64_t cache_read_tokens) {
    ProtocolUsage usage;
    usage.input_tokens = input_tokens;
    usage.output_tokens = output_tokens;
    // A zero count leaves the field unset: cache creation 0 and cache read 50 give
    // cache_read_tokens 50 and no cache_write_tokens.
    if (cache_read_tokens > 0) usage.cache_read_tokens = cache_read_tokens;
    if (cache_creation_tokens > 0) usage.cache_write_tokens = cache_creation_tokens;
    return usage;
}

event::ProviderCircuitEvent provider_circuit_event(std::string_view primary,
                                                   std::optional<std::string_view> fallback,
                                                   std::string_view state,
                                                   std::optional<std::string_view> error) {
    event::ProviderCircuitEvent circuit{.primary = std::string(primary),
                                        .fallback = std::nullopt,
                                        .state = std::string(state),
                                        .error = std::nullopt};
    if (fallback) circuit.fallback = std::string(*fallback);
    if (error) circuit.error = std::string(*error);
    return circuit;
}

std::string tool_input_text(const qorva_json::Value& args) {
    // The JSON writer would mend ill-formed text; such input is shown as nothing instead.
    if (!qorva_json::all_text_valid_utf8(args)) return {};
    std::string out;
    qorva_json::append_compact(out, args);
    return out;
}

event::SessionCost session_cost_from_report(std::string_view session_id,
                                            const qorva_json::Value& report) {
    event::SessionCost cost;
    cost.session_id = std::string(session_id);
    // A report that is not an object still yields an event, carrying just the session id.
    if (!report.is_object()) return cost;
    // is_number accepts integers too, so a total of 2 is read as 2.0.
    if (auto total = report.find("total_cost_usd"); total != report.end() && total->is_number()) {
        cost.total_cost_usd = total->get<double>();
    }
    if (auto turns = report.find("per_turn"); turns != report.end() && turns->is_array()) {
        auto read = qorva_json::from_value<std::vector<TurnCost>>(*turns);
        // When the conversion fails, per_turn keeps its default and the total read above is still
        // reported.
        if (read) cost.per_turn = std::move(*read);
    }
    return cost;
}

} // namespace qorva_protocol
