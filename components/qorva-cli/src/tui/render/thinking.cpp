/*
 * Renders a block of reasoning as terminal lines: a header with a short summary and optional
 * figures, followed by the full text when expanded. The summary is cut by characters, not bytes,
 * so UTF-8 sequences stay whole.
 */
#include <qorva_cli/tui/render/thinking.hpp>

#include <qorva_base/text.hpp>
#include <qorva_base/utf8.hpp>

#include <fmt/format.h>

namespace qorva_cli::tui {

using qorva_term::Line;
using qorva_term::Modifier;
using qorva_term::Span;
using qorva_term::Style;

// Counts the bytes that are not UTF-8 continuation bytes, so "é", two bytes long, counts as one.
std::size_t char_count(std::string_view text) {
    std::size_t n = 0;
    for (unsigned char c : text) n += (c & 0xC0) != 0x80;
    return n;
}

std::string truncate_chars(std::string_view text, std::size_t n) {
    std::size_t chars = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
        // Cuts at the first byte of character n + 1, so the continuation bytes of the last kept
        // character stay with it.
        if (chars == n) return std::string(text.substr(0, i));
        ++chars;
    }
    return std::string(text);
}

// Leaves the ending mark out and returns a view into `text`, which must outlive the result.
std::string_view first_sentence(std::string_view text) {
    const auto at = text.find_first_of(".!?");
    return at == std::string_view::npos ? text : text.substr(0, at);
}

// A closed bold heading at the start wins over the first sentence. Whitespace runs, newlines
// included, shrink to one space so the summary fits on the header line. Over 50 characters, 49 are
// kept plus the ellipsis, which makes 50 again.
std::string reasoning_summary(std::string_view text) {
    const std::string_view trimmed = qorva_base::trim(text);
    std::string_view picked;
    if (trimmed.size() >= 2 && trimmed.starts_with("**") && trimmed.find("**", 2) != std::string_view::npos)
        picked = qorva_base::trim(trimmed.substr(2, trimmed.find("**", 2) - 2));
    else
        picked = first_sentence(trimmed);
    std::string joined;
    for (auto word : qorva_base::split_whitespace(picked)) {
        if (!joined.empty()) joined += ' ';
        joined += word;
    }
    if (char_count(joined) > 50) return truncate_chars(joined, 49) + "…";
    return joined;
}

// Drops the smallest unit from an hour upwards: 59 gives "59s", 125 gives "2m5s" and 3725 gives
// "1h2m".
std::string format_elapsed(std::uint64_t s) {
    if (s < 60) return fmt::format("{}s", s);
    if (s < 3600) return fmt::format("{}m{}s", s / 60, s % 60);
    return fmt::format("{}h{}m", s / 3600, (s % 3600) / 60);
}

std::vector<Line> render_thinking_block(std::string_view text, std::uint64_t elapsed_secs, std::uint64_t tokens,
                                        bool expanded, const Theme& theme) {
    std::vector<Line> out;
    const Style faint = Style{}.fg(theme.text_faint);
    const Style muted = Style{}.fg(theme.text_muted);
    Line header;
    header.spans.push_back(Span{expanded ? "▼ " : "▶ ", faint});
    header.spans.push_back(Span{"Thought: ", faint.add(Modifier::Bold)});
    header.spans.push_back(Span{reasoning_summary(text), muted});
    std::string figures;
    // Zero stands for no figure and is left out; with both at zero the header gets no fourth span.
    if (elapsed_secs > 0) figures += fmt::format(" · {}s", elapsed_secs);
    if (tokens > 0) figures += fmt::format(" · {} tok", tokens);
    if (!figures.empty()) header.spans.push_back(Span{std::move(figures), faint});
    out.push_back(std::move(header));
    if (expanded)
        for (auto line : qorva_base::lines(text)) out.push_back(Line{{Span{"  " + std::string(line), muted}}});
    return out;
}

} // namespace qorva_cli::tui
