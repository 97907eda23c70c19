/*
 * Tests a whole path against a wildcard pattern by backtracking over decoded characters. match()
 * caches the answer for each pair of positions, and compute() walks the pattern, going back
 * through match() only where a star leaves several choices.
 */
#include <qorva_cli/tui/glob.hpp>

#include <vector>

namespace qorva_cli::tui {

namespace {

// The split search of the stars, with each (pattern, path) position answered once: a pattern
// of many stars against a long path stays polynomial.
class Matcher {
public:
    // The extra row and column stand for the end of the pattern and of the path.
    Matcher(std::u32string_view p, std::u32string_view t)
        : m_p(p), m_t(t), m_memo((p.size() + 1) * (t.size() + 1), 0) {}

    bool match(std::size_t pi, std::size_t ti) {
        // 0 is unanswered, 1 no match, 2 match. The reference survives the recursion because the
        // table is never resized.
        std::uint8_t& memo = m_memo[pi * (m_t.size() + 1) + ti];
        if (memo != 0) return memo == 2;
        const bool result = compute(pi, ti);
        memo = result ? 2 : 1;
        return result;
    }

private:
    bool compute(std::size_t i, std::size_t t) {
        while (i < m_p.size()) {
            const char32_t c = m_p[i];
            if (c == U'?') {
                if (t == m_t.size() || m_t[t] == U'/') return false;
                ++i, ++t;
                continue;
            }
            if (c == U'*' && i + 1 < m_p.size() && m_p[i + 1] == U'*') {
                std::size_t rest = i + 2;
                if (rest < m_p.size() && m_p[rest] == U'/') ++rest;
                for (std::size_t k = t; k <= m_t.size(); ++k)
                    if (match(rest, k)) return true;
                return false;
            }
            if (c == U'*') {
                for (std::size_t k = t;; ++k) {
                    // Tried before the slash test, so the star may cover nothing or end right at a
                    // slash: *.c matches a.c but not d/a.c.
                    if (match(i + 1, k)) return true;
                    if (k == m_t.size() || m_t[k] == U'/') return false;
                }
            }
            if (t == m_t.size() || m_t[t] != c) return false;
            ++i, ++t;
        }
        return t == m_t.size();
    }

    std::u32string_view m_p;
    std::u32string_view m_t;
    std::vector<std::uint8_t> m_memo;
};

} // namespace

bool glob_match(std::u32string_view pattern, std::u32string_view path) { return Matcher(pattern, path).match(0, 0); }

} // namespace qorva_cli::tui
