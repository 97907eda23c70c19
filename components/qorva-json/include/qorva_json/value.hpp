#pragma once
// Free-form JSON values.
//
// `Value` is nlohmann::json: objects are std::map, so members are kept in ascending byte order
// of their keys and written in that order. Include <nlohmann/json.hpp> where a Value is built or
// inspected; headers that only name it need this one.

#include <nlohmann/json_fwd.hpp>

namespace qorva_json {

using Value = nlohmann::json;

} // namespace qorva_json
