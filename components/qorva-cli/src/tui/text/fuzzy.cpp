/*
 * Scores how well a pattern matches a text as a subsequence, and ranks palette entries with that
 * score. Both texts are normalised to code points first, so case and accents don't count. The
 * matcher then fills one row of scores for each pattern character, keeping the rows in its members
 * between steps and calls, so one matcher can't serve two calls at once. Palette entries get a
 * further bonus when the name equals the query or starts with it.
 */
#include <qorva_cli/tui/text/fuzzy.hpp>

#include <qorva_base/text.hpp>

#include <utf8proc.h>

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <memory>

namespace qorva_cli::tui {

namespace {

// Marks a position where no match can end. Half the minimum stays far below real scores and leaves
// room to subtract without overflow.
constexpr std::int32_t kNone = std::numeric_limits<std::int32_t>::min() / 2;

std::u32string decode(std::string_view text) {
    std::u32string out;
    const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
    const auto length = static_cast<utf8proc_ssize_t>(text.size());
    for (utf8proc_ssize_t at = 0; at < length;) {
        utf8proc_int32_t cp = 0;
        const utf8proc_ssize_t n = utf8proc_iterate(bytes + at, length - at, &cp);
        if (n <= 0) {
            // An invalid byte becomes one replacement character and the scan moves on by that
            // byte, so the loop always ends.
            out.push_back(0xFFFD);
            ++at;
            continue;
        }
        out.push_back(static_cast<char32_t>(cp));
        at += n;
    }
    return out;
}

// Letters and numbers count as word characters. The range tests rely on the order of utf8proc's
// category enum.
bool is_word_char(char32_t cp) {
    const auto category = utf8proc_category(static_cast<utf8proc_int32_t>(cp));
    return (category >= UTF8PROC_CATEGORY_LU && category <= UTF8PROC_CATEGORY_LO) ||
           (category >= UTF8PROC_CATEGORY_ND && category <= UTF8PROC_CATEGORY_NO);
}

} // namespace

std::u32string fuzzy_normalise(std::string_view text) {
    utf8proc_uint8_t* mapped = nullptr;
    const auto options = static_cast<utf8proc_option_t>(UTF8PROC_COMPOSE | UTF8PROC_COMPAT | UTF8PROC_CASEFOLD |
                                                        UTF8PROC_STRIPMARK | UTF8PROC_IGNORE);
    const utf8proc_ssize_t n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(text.data()),
                                            static_cast<utf8proc_ssize_t>(text.size()), &mapped, options);
    if (n < 0) return decode(text); // not UTF-8: compared as it is
    // utf8proc allocates the result with malloc, so it must be released with free.
    const std::unique_ptr<utf8proc_uint8_t, decltype(&std::free)> owned(mapped, &std::free);
    return decode(std::string_view(reinterpret_cast<const char*>(mapped), static_cast<std::size_t>(n)));
}

std::optional<std::uint32_t> FuzzyMatcher::score(std::string_view pattern, std::string_view haystack) {
    const std::u32string needle = fuzzy_normalise(pattern);
    const std::u32string hay = fuzzy_normalise(haystack);
    // Also covers a pattern that normalises to nothing; needle[0] is read further down.
    if (needle.empty()) return 0u;
    const std::size_t n = hay.size();
    // Past this check the haystack has at least one character, which the final max_element needs.
    if (needle.size() > n) return std::nullopt;
    // m_best[j] is the best score of the pattern so far with its last character matched at j;
    // m_run[j] is the length of the unbroken run ending there.
    m_best.assign(n, kNone);
    m_run.assign(n, 0);
    const auto boundary = [&](std::size_t j) { return j == 0 || !is_word_char(hay[j - 1]); };
    // Row 0: the first pattern character matched at j.
    for (std::size_t j = 0; j < n; ++j)
        if (hay[j] == needle[0]) {
            m_best[j] = kMatch + (boundary(j) ? 2 * kBoundaryBonus : 0);
            m_run[j] = 1;
        }
    for (std::size_t i = 1; i < needle.size(); ++i) {
        m_next_best.assign(n, kNone);
        m_next_run.assign(n, 0);
        // The best earlier match, charged for the gap up to j - 1.
        std::int32_t carried = kNone;
        for (std::size_t j = 1; j < n; ++j) {
            // A gap of g characters costs kGapStart plus g - 1 times kGapExtension. With matches
            // at 0 and 3, the start is paid at j = 2 and one extension at j = 3. Older gaps are
            // charged before the match at j - 2 joins them.
            if (carried != kNone) carried -= kGapExtension;
            if (j >= 2 && m_best[j - 2] != kNone) carried = std::max(carried, m_best[j - 2] - kGapStart);
            // Must come after the update of carried, since gaps grow over characters that don't
            // match too.
            if (hay[j] != needle[i]) continue;
            const std::int32_t base = kMatch + (boundary(j) ? kBoundaryBonus : 0);
            std::int32_t best = kNone;
            std::int32_t run = 1;
            if (m_best[j - 1] != kNone) {
                // The bonus grows with the run: the second character in a row earns it once, the
                // third twice.
                best = m_best[j - 1] + base + kConsecutiveBonus * m_run[j - 1];
                run = m_run[j - 1] + 1;
            }
            // On a tie the unbroken run is kept, as its next character earns a larger bonus.
            if (carried != kNone && carried + base > best) {
                best = carried + base;
                run = 1;
            }
            m_next_best[j] = best;
            m_next_run[j] = best == kNone ? 0 : run;
        }
        std::swap(m_best, m_next_best);
        std::swap(m_run, m_next_run);
    }
    const std::int32_t top = *std::max_element(m_best.begin(), m_best.end());
    if (top == kNone) return std::nullopt;
    // Gap costs can push a real match below zero; it still counts as a match, with score 0.
    return static_cast<std::uint32_t>(std::max(top, 0));
}

std::optional<std::uint32_t> palette_entry_score(FuzzyMatcher& matcher, std::string_view query, std::string_view name,
                                                 std::string_view description) {
    std::string haystack(name);
    haystack += ' ';
    haystack += description;
    const auto fuzzy = matcher.score(query, haystack);
    // The fuzzy match sees the query with its slashes, so "/he" needs a slash somewhere in the
    // name or description before a bonus can apply.
    if (!fuzzy) return std::nullopt;
    const auto bare = [](std::string_view text) {
        while (text.starts_with('/')) text.remove_prefix(1);
        return qorva_base::to_ascii_lowercase(text);
    };
    const std::string bare_query = bare(query);
    const std::string bare_name = bare(name);
    // "/he" against "/help" compares "he" with "help" and gains 500000. An empty query is a prefix
    // of every name.
    const std::uint64_t bonus = bare_name == bare_query ? 1000000 : bare_name.starts_with(bare_query) ? 500000 : 0;
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(std::uint64_t{*fuzzy} + bonus,
                                                              std::numeric_limits<std::uint32_t>::max()));
}

} // namespace qorva_cli::tui
