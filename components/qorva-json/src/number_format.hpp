#pragma once
// Float layouts shared by the writers and by error texts.

#include <string>

namespace qorva_json::detail {

/// The writers' form: shortest round-trip digits, plain for decimal exponents -5..15 (with
/// ".0" on integral values), else exponent form with an explicit sign. Finite values only.
void append_float_json(std::string& out, double value);

/// Plain notation at every exponent with at least one fraction digit ("1e300" as
/// "1000...0.0"), the form error texts show a found float in; "inf", "-inf", "NaN" otherwise.
void append_float_plain(std::string& out, double value);

} // namespace qorva_json::detail
