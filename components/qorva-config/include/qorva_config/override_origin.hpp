#pragma once
// Where a command-line override came from: the option itself, or the environment variable the
// option falls back to (`API_KEY` for `--api-key`, `BASE_URL` for `--base-url`). Messages name
// the setting the user actually gave.
//
//     overrides.api_key_origin = qorva_config::OverrideOrigin::Variable;   // "the variable API_KEY"

#include <cstdint>

namespace qorva_config {

enum class OverrideOrigin : std::uint8_t { Option = 0, Variable = 1 };

} // namespace qorva_config
