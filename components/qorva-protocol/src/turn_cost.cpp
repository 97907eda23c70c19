/*
 * Describes how TurnCost maps to JSON keys: four required and one optional. The description is
 * built on the first call, and later calls return a reference to the same object.
 */
#include <qorva_protocol/turn_cost.hpp>

namespace qorva_protocol {

const qorva_json::Record<TurnCost>& TurnCost::record() {
    static const auto r = qorva_json::Record<TurnCost>("TurnCost")
                              .required("turn", &TurnCost::turn)
                              .required("model", &TurnCost::model)
                              .required("provider", &TurnCost::provider)
                              .required("cost_usd", &TurnCost::cost_usd)
                              .optional("priced", &TurnCost::priced);
    return r;
}

} // namespace qorva_protocol
