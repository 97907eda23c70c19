#pragma once

#include <string_view>

namespace qorva_config::detail {

/// The TOML text of the built-in provider catalog.
[[nodiscard]] std::string_view builtin_catalog_text();

} // namespace qorva_config::detail
