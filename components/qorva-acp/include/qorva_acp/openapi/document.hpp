#pragma once
// The OpenAPI 3.0.3 document of the REST surface and the documentation page that lists it.
//
//     std::string json = qorva_acp::openapi_json();   // the same text on every call
//     std::string_view html = qorva_acp::doc_page();

#include <string>
#include <string_view>

namespace qorva_acp {

/// The program's version ("0.10.0").
[[nodiscard]] std::string_view program_version();
/// The document as compact JSON.
[[nodiscard]] std::string openapi_json();
/// The page: loads /openapi.json from the same origin and lists every operation.
[[nodiscard]] std::string_view doc_page();

} // namespace qorva_acp
