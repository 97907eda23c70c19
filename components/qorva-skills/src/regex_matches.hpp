#pragma once
// Walking the matches of an RE2 pattern over a text, shared by the placeholder and marker
// scanners. RE2 is linear in the text, so skill bodies from anywhere are safe to scan.

#include <re2/re2.h>

#include <array>
#include <cstddef>
#include <string_view>

namespace qorva_skills::detail {

// Unicode classes for \w, \d and \s: RE2's own are ASCII only.
#define QORVA_RE_WORD "\\pL\\pM\\p{Nd}\\p{Pc}\\x{200C}\\x{200D}"
#define QORVA_RE_DIGIT "\\p{Nd}"
#define QORVA_RE_SPACE "[\\t-\\r\\x{85}\\p{Z}]"

/// Calls `on_match(groups)` for every non-overlapping match of `re` in `text`, left to right;
/// `groups[0]` is the whole match, unmatched groups are empty views. The views point into
/// `text` (offset = view.data() - text.data()).
template <std::size_t Groups, class OnMatch>
void for_each_match(const RE2& re, std::string_view text, OnMatch&& on_match) {
    std::array<re2::StringPiece, Groups + 1> pieces;
    std::array<std::string_view, Groups + 1> groups;
    std::size_t pos = 0;
    const re2::StringPiece whole(text.data(), text.size());
    while (pos <= text.size() &&
           re.Match(whole, pos, text.size(), RE2::UNANCHORED, pieces.data(),
                    static_cast<int>(pieces.size()))) {
        for (std::size_t i = 0; i < pieces.size(); ++i)
            groups[i] = pieces[i].data() == nullptr
                            ? std::string_view(text.data() + pos, 0)
                            : std::string_view(pieces[i].data(), pieces[i].size());
        on_match(groups);
        const std::size_t end = static_cast<std::size_t>(groups[0].data() - text.data()) +
                                groups[0].size();
        pos = end > pos ? end : pos + 1;
    }
}

} // namespace qorva_skills::detail
