#pragma once
// The short form of a tool's description that request builders send for deferred tools.
//
//     qorva_types::tool_description_summary("Reads a file.\n\nLong details…")
//     // == "Reads a file.…"

#include <cstddef>
#include <string>
#include <string_view>

namespace qorva_types {

/// Longest summary in bytes before the cut (the cut may run past it to finish a character).
inline constexpr std::size_t tool_summary_max_bytes = 200;

/// The description's first paragraph (the text before the first "\n\n"), at most
/// `tool_summary_max_bytes` bytes. A description that already fits is returned unchanged;
/// otherwise it is cut at the first UTF-8 character boundary at or after the limit (a character
/// that begins before the limit is kept whole) and "…" (U+2026) is appended. A description that
/// begins with a blank line gives "…" alone.
[[nodiscard]] std::string tool_description_summary(std::string_view description);

} // namespace qorva_types
