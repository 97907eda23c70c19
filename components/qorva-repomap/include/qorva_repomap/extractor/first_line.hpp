#pragma once
// The line that stands for a file of no known language in the repository map.
//
//     first_meaningful_line("\n// licence\n# Title\n")   // "# Title"
//
// Lines are trimmed; empty lines, a lone "*", and lines that begin with "//", "/*", "--" or "*"
// are passed over. The first other line is cut to at most 200 bytes (at a character boundary).

#include <optional>
#include <string>
#include <string_view>

namespace qorva_repomap::extractor {

inline constexpr std::size_t first_line_max_bytes = 200;

[[nodiscard]] std::optional<std::string> first_meaningful_line(std::string_view text);

} // namespace qorva_repomap::extractor
