/*
 * Picks one representative line from a text: the first that, once trimmed, is not blank and does
 * not open like a comment, cut to a byte limit.
 */
#include <qorva_repomap/extractor/first_line.hpp>

#include <qorva_base/text.hpp>
#include <qorva_base/utf8.hpp>

namespace qorva_repomap::extractor {

std::optional<std::string> first_meaningful_line(std::string_view text) {
    std::size_t start = 0;
    // The `<=` gives even an empty text one pass, which ends at the break below and yields no
    // result.
    while (start <= text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        const auto trimmed = qorva_base::trim(line);
        // The empty test must come first, because front() needs a character.
        const bool skipped = trimmed.empty() || trimmed.starts_with("//") ||
                             trimmed.starts_with("/*") || trimmed.starts_with("--") ||
                             trimmed.front() == '*';
        if (!skipped) return std::string(qorva_base::truncate_to_bytes(trimmed, first_line_max_bytes));
        if (end == text.size()) break;
        start = end + 1;
    }
    return std::nullopt;
}

} // namespace qorva_repomap::extractor
