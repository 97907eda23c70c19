#pragma once
// HTTP status codes as people read them: "400 Bad Request".
//
//     qorva_egress::status_display(429)   // "429 Too Many Requests"

#include <string>
#include <string_view>

namespace qorva_egress {

/// The standard reason phrase of `status` (RFC 9110 and the common extensions); empty for a
/// code without one.
[[nodiscard]] std::string_view canonical_reason(int status);

/// The code and its reason phrase ("404 Not Found"); the code alone when it has none.
[[nodiscard]] std::string status_display(int status);

} // namespace qorva_egress
