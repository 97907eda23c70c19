#pragma once
// The cost of one turn: an entry of the session cost report's "per_turn" list and of the
// "session_cost" event.
//
//     qorva_protocol::TurnCost cost{.turn = 1, .model = "m", .provider = "p", .cost_usd = 0.25};
//     qorva_json::write(cost);      // {"turn":1,"model":"m","provider":"p","cost_usd":0.25}
//     qorva_json::to_value(cost);   // keys in byte order: cost_usd, model, provider, turn
//     auto back = qorva_json::from_value<qorva_protocol::TurnCost>(value);
//
// Read from an object with the four keys (each at most once, all required, other keys skipped)
// or from an array of exactly four elements in the order turn, model, provider, cost_usd; "turn"
// is a non-negative integer, "cost_usd" any JSON number. A cost that is not finite is written as
// null. A turn the pricing catalog had no row for also carries "priced": "fallback", so that a
// report never passes an estimate off as a price.

#include <qorva_json/record.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace qorva_protocol {

struct TurnCost {
    /// The turn's number.
    std::uint64_t turn = 0;
    /// The model and the provider that served the turn.
    std::string model;
    std::string provider;
    /// In US dollars.
    double cost_usd = 0.0;
    /// "fallback" when the cost is the provider's compatibility estimate; absent when the
    /// pricing catalog priced the turn.
    std::optional<std::string> priced{};

    static const qorva_json::Record<TurnCost>& record();

    friend bool operator==(const TurnCost&, const TurnCost&) = default;
};

} // namespace qorva_protocol
