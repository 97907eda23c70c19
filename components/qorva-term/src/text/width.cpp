#include <qorva_term/text/width.hpp>

#include <qorva_base/terminal.hpp>

#include <utf8proc.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

namespace qorva_term {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

/// Whether a code point is shown as U+FFFD in a cell: what a terminal would obey instead of
/// showing (qorva_base::is_terminal_control, the bidi controls among them: the line modes mark
/// the same ones), and tab and line feed, which no cell holds.
bool shown_as_mark(char32_t cp) { return is_control(cp) || qorva_base::is_terminal_control(cp); }

void append_utf8(std::string& out, char32_t cp) {
    utf8proc_uint8_t buffer[4];
    const auto n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(cp), buffer);
    out.append(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(n));
}

/// Code points of `text`, bad bytes as U+FFFD (one per offending byte), each with the number of
/// bytes of `text` it stands for.
struct Decoded {
    std::vector<char32_t> cps;
    std::vector<std::uint8_t> lengths;
};

Decoded decode(std::string_view text) {
    Decoded out;
    out.cps.reserve(text.size());
    out.lengths.reserve(text.size());
    const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
    utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(text.size());
    while (left > 0) {
        utf8proc_int32_t cp = 0;
        const auto n = utf8proc_iterate(p, left, &cp);
        if (n <= 0) {
            out.cps.push_back(kReplacement);
            out.lengths.push_back(1);
            p += 1;
            left -= 1;
            continue;
        }
        out.cps.push_back(static_cast<char32_t>(cp));
        out.lengths.push_back(static_cast<std::uint8_t>(n));
        p += n;
        left -= n;
    }
    return out;
}

bool printable_ascii(char32_t cp) { return cp >= 0x20 && cp < 0x7f; }

/// Walks the clusters of `text`: `begin()` at the first code point of each, `add(cp, length)`
/// for each code point with the source bytes it came from. A cluster never reaches over a
/// printable ASCII character (what could join it from before, a prepended mark, is drawn on its
/// own by terminals), so any text cut before such a character has the clusters of the whole.
template <class Begin, class Add>
void walk_clusters(std::string_view text, Begin begin, Add add) {
    const Decoded decoded = decode(text);
    const auto& cps = decoded.cps;
    utf8proc_int32_t state = 0;
    for (std::size_t i = 0; i < cps.size(); ++i) {
        const char32_t cp = cps[i];
        const bool forced = i == 0 || shown_as_mark(cp) || shown_as_mark(cps[i - 1]) || printable_ascii(cp);
        // A forced break starts afresh, as the text cut there would.
        if (forced) state = 0;
        const bool breaks =
            forced || utf8proc_grapheme_break_stateful(static_cast<utf8proc_int32_t>(cps[i - 1]),
                                                       static_cast<utf8proc_int32_t>(cp), &state);
        if (breaks) begin();
        add(cp, decoded.lengths[i]);
    }
}

bool is_regional_indicator(char32_t cp) { return cp >= 0x1F1E6 && cp <= 0x1F1FF; }

/// Code points whose width terminals do not agree on: emoji (wide in some tables, narrow or
/// unknown in older ones), presentation selectors, joiners, skin tones, keycaps and tags.
bool emoji_like(char32_t cp) {
    if (cp == 0xFE0E || cp == 0xFE0F || cp == 0x200D || cp == 0x20E3) return true;
    if (cp >= 0xE0020 && cp <= 0xE007F) return true;
    if (is_regional_indicator(cp)) return true;
    if (cp < 0x80) return false;
    return utf8proc_get_property(static_cast<utf8proc_int32_t>(cp))->boundclass ==
           UTF8PROC_BOUNDCLASS_EXTENDED_PICTOGRAPHIC;
}

bool combining_mark(char32_t cp) {
    const auto category = utf8proc_get_property(static_cast<utf8proc_int32_t>(cp))->category;
    return category == UTF8PROC_CATEGORY_MN || category == UTF8PROC_CATEGORY_ME;
}

/// The columns of one cluster, fed its code points in order: as wide as its widest member (a ZWJ
/// sequence of wide emoji stays two columns, a base with combining marks keeps the base's
/// width); an emoji presentation and a flag (a pair of regional indicators) take two. A code
/// point shown as a mark is a cluster of its own, one column wide.
class ClusterWidth {
public:
    /// Adds `cp` and returns the cluster's width so far.
    std::uint8_t add(char32_t cp) {
        const bool first = !m_started;
        m_started = true;
        if (shown_as_mark(cp)) return m_width = 1;
        if (cp == 0xFE0F || (!first && is_regional_indicator(cp))) m_emoji_presentation = true;
        m_width = std::max(m_width, codepoint_width(cp));
        if (m_emoji_presentation && m_width == 1) m_width = 2;
        return m_width;
    }

private:
    std::uint8_t m_width = 0;
    bool m_started = false;
    bool m_emoji_presentation = false;
};

/// The widths the terminal was measured to draw clusters in. Layout asks for every cluster it
/// counts, so the common case (nothing measured) is one atomic load.
struct RememberedWidths {
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const {
            return std::hash<std::string_view>{}(s);
        }
    };
    std::atomic<bool> any{false};
    std::shared_mutex mutex;
    std::unordered_map<std::string, std::uint8_t, Hash, std::equal_to<>> widths;
};

RememberedWidths& remembered() {
    static RememberedWidths table;
    return table;
}

/// `width` as counted, or as the terminal was seen to draw `cluster`.
std::uint8_t as_drawn(std::string_view cluster, std::uint8_t width) {
    if (!remembered().any.load(std::memory_order_acquire)) return width;
    return remembered_cluster_width(cluster).value_or(width);
}

} // namespace

void remember_cluster_width(std::string_view cluster, std::uint8_t width) {
    auto& table = remembered();
    std::unique_lock lock(table.mutex);
    table.widths.insert_or_assign(std::string(cluster), width);
    table.any.store(true, std::memory_order_release);
}

std::optional<std::uint8_t> remembered_cluster_width(std::string_view cluster) {
    auto& table = remembered();
    if (!table.any.load(std::memory_order_acquire)) return std::nullopt;
    std::shared_lock lock(table.mutex);
    const auto found = table.widths.find(cluster);
    if (found == table.widths.end()) return std::nullopt;
    return found->second;
}

void forget_cluster_widths() {
    auto& table = remembered();
    std::unique_lock lock(table.mutex);
    table.widths.clear();
    table.any.store(false, std::memory_order_release);
}

std::uint8_t codepoint_width(char32_t cp) {
    if (shown_as_mark(cp)) return 1; // shown as U+FFFD
    const int w = utf8proc_charwidth(static_cast<utf8proc_int32_t>(cp));
    if (w <= 0) return 0;
    return w >= 2 ? 2 : 1;
}

std::vector<Grapheme> graphemes(std::string_view text) {
    std::vector<Grapheme> out;
    ClusterWidth width;
    walk_clusters(
        text,
        [&] {
            out.push_back(Grapheme{{}, 0});
            width = {};
        },
        [&](char32_t cp, std::uint8_t) {
            Grapheme& g = out.back();
            append_utf8(g.text, shown_as_mark(cp) ? kReplacement : cp);
            g.width = width.add(cp);
        });
    if (remembered().any.load(std::memory_order_acquire))
        for (auto& g : out) g.width = as_drawn(g.text, g.width);
    return out;
}

std::vector<std::size_t> grapheme_lengths(std::string_view text) {
    std::vector<std::size_t> out;
    walk_clusters(
        text, [&] { out.push_back(0); }, [&](char32_t, std::uint8_t length) { out.back() += length; });
    return out;
}

std::vector<ClusterExtent> grapheme_extents(std::string_view text) {
    // Measured as `graphemes` measures, in the same walk, without building the clusters' text.
    std::vector<ClusterExtent> out;
    ClusterWidth width;
    walk_clusters(
        text,
        [&] {
            out.push_back({});
            width = {};
        },
        [&](char32_t cp, std::uint8_t length) {
            out.back().length += length;
            out.back().width = width.add(cp);
        });
    if (remembered().any.load(std::memory_order_acquire)) {
        std::size_t at = 0;
        for (auto& extent : out) {
            extent.width = as_drawn(text.substr(at, extent.length), extent.width);
            at += extent.length;
        }
    }
    return out;
}

bool width_uncertain(std::string_view cluster) {
    // Asked for every cell of a changed row: it walks the text without building anything.
    const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(cluster.data());
    utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(cluster.size());
    for (bool first = true; left > 0; first = false) {
        utf8proc_int32_t code = 0;
        utf8proc_ssize_t n = utf8proc_iterate(p, left, &code);
        if (n <= 0) {
            n = 1;
            code = static_cast<utf8proc_int32_t>(kReplacement);
        }
        const auto cp = static_cast<char32_t>(code);
        if (emoji_like(cp)) return true;
        // Whatever joins a base but a plain combining mark (a zero-width space, a Hangul vowel
        // jamo, a spacing mark) is drawn by some terminals in a column of its own.
        if (!first && !combining_mark(cp)) return true;
        p += n;
        left -= n;
    }
    return false;
}

std::size_t display_width(std::string_view text) {
    std::size_t total = 0;
    for (const auto& g : graphemes(text)) total += g.width;
    return total;
}

} // namespace qorva_term
