#include <qorva_term/text/width.hpp>

#include <utf8proc.h>

namespace qorva_term {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

void append_utf8(std::string& out, char32_t cp) {
    utf8proc_uint8_t buffer[4];
    const auto n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(cp), buffer);
    out.append(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(n));
}

/// Code points of `text`, bad bytes as U+FFFD (one per offending byte).
std::vector<char32_t> decode(std::string_view text) {
    std::vector<char32_t> out;
    out.reserve(text.size());
    const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
    utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(text.size());
    while (left > 0) {
        utf8proc_int32_t cp = 0;
        const auto n = utf8proc_iterate(p, left, &cp);
        if (n <= 0) {
            out.push_back(kReplacement);
            p += 1;
            left -= 1;
            continue;
        }
        out.push_back(static_cast<char32_t>(cp));
        p += n;
        left -= n;
    }
    return out;
}

} // namespace

std::uint8_t codepoint_width(char32_t cp) {
    if (is_control(cp)) return 1; // shown as U+FFFD
    const int w = utf8proc_charwidth(static_cast<utf8proc_int32_t>(cp));
    if (w <= 0) return 0;
    return w >= 2 ? 2 : 1;
}

std::vector<Grapheme> graphemes(std::string_view text) {
    std::vector<Grapheme> out;
    const auto cps = decode(text);
    utf8proc_int32_t state = 0;
    bool has_emoji_presentation = false;
    for (std::size_t i = 0; i < cps.size(); ++i) {
        const char32_t cp = cps[i];
        const bool breaks =
            i == 0 || is_control(cp) || is_control(cps[i - 1]) ||
            utf8proc_grapheme_break_stateful(static_cast<utf8proc_int32_t>(cps[i - 1]),
                                            static_cast<utf8proc_int32_t>(cp), &state);
        if (breaks) {
            out.push_back(Grapheme{{}, 0});
            has_emoji_presentation = false;
        }
        Grapheme& g = out.back();
        if (is_control(cp)) {
            append_utf8(g.text, kReplacement);
            g.width = 1;
            continue;
        }
        append_utf8(g.text, cp);
        if (cp == 0xFE0F) has_emoji_presentation = true;
        // The cluster is as wide as its widest member: a ZWJ sequence of wide emoji stays two
        // columns, a base with combining marks keeps the base's width.
        const std::uint8_t w = codepoint_width(cp);
        if (w > g.width) g.width = w;
        if (has_emoji_presentation && g.width == 1) g.width = 2;
    }
    return out;
}

std::size_t display_width(std::string_view text) {
    std::size_t total = 0;
    for (const auto& g : graphemes(text)) total += g.width;
    return total;
}

} // namespace qorva_term
