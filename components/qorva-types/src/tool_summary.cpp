/*
 * Shortens a tool description to its first paragraph within a byte limit, without splitting a
 * UTF-8 character.
 */
#include <qorva_types/tool_summary.hpp>

#include <algorithm>

namespace qorva_types {
namespace {

bool is_continuation_byte(char c) {
    return (static_cast<unsigned char>(c) & 0xC0U) == 0x80U;
}

} // namespace

std::string tool_description_summary(std::string_view description) {
    const auto blank_line = description.find("\n\n");
    const std::size_t paragraph_end =
        blank_line == std::string_view::npos ? description.size() : blank_line;
    const std::size_t limit = std::min(paragraph_end, tool_summary_max_bytes);
    if (limit >= description.size()) {
        return std::string(description);
    }
    std::size_t cut = limit;
    // With 199 one-byte characters and then "€" at bytes 199 to 201, cut moves from 200 to 202.
    while (cut < description.size() && is_continuation_byte(description[cut])) {
        ++cut;
    }
    std::string summary(description.substr(0, cut));
    summary += "\u2026";
    return summary;
}

} // namespace qorva_types
