/*
 * Turns an HTML page into plain text by one forward scan, without building a tree. Tags are
 * matched in a lower-case copy while text is taken from the original, so both views must keep the
 * same length and offsets. The scan first narrows to a main container, then drops tags and
 * unwanted elements and writes line breaks for block elements. A final pass decodes entities and
 * cleans up blanks; it runs after the tags are gone, so an escaped "&lt;b&gt;" stays visible as
 * text.
 */
#include <qorva_agent/backends/web_fetch.hpp>

#include <array>
#include <charconv>
#include <qorva_base/text.hpp>
#include <qorva_base/utf8.hpp>
#include <string>

namespace qorva_agent::backends {
namespace {

// Elements whose content is never text a reader wants.
constexpr std::array<std::string_view, 7> hidden_elements = {
    "script", "style", "noscript", "template", "svg", "head", "iframe"};
// Page furniture around the main content.
constexpr std::array<std::string_view, 5> furniture_elements = {"nav", "header", "footer", "aside",
                                                                "form"};
// Elements that start a line of their own.
constexpr std::array<std::string_view, 27> block_elements = {
    "p",  "div", "br", "li", "ul",     "ol",         "h1",      "h2",   "h3",
    "h4", "h5",  "h6", "tr", "table",  "section",    "article", "main", "pre",
    "hr", "dt",  "dd", "dl", "figure", "figcaption", "address", "td",   "blockquote"};

// Starts each line of preformatted text, whose blanks are kept.
constexpr char preformatted_mark = '\x01';

// Only lower-case letters are listed, so callers must pass text from the lower-cased page.
bool is_name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == ':';
}

/// The element name of the tag starting at `lower[at]` == '<' ("" for comments and
/// declarations), and whether it is a closing tag.
std::string_view tag_name(std::string_view lower, std::size_t at, bool& closing) {
    std::size_t i = at + 1;
    closing = i < lower.size() && lower[i] == '/';
    if (closing) ++i;
    const std::size_t start = i;
    while (i < lower.size() && is_name_char(lower[i]))
        ++i;
    return lower.substr(start, i - start);
}

template <std::size_t N>
bool is_one_of(std::string_view name, const std::array<std::string_view, N>& set) {
    for (const auto item : set) {
        if (item == name) return true;
    }
    return false;
}

/// The range inside the first <name …>…</name> of the page; nullopt when there is none.
std::optional<std::pair<std::size_t, std::size_t>> inner_range(std::string_view lower,
                                                               std::string_view name) {
    const std::string open = "<" + std::string(name);
    // Each retry starts one character further on, so a longer name that merely begins with the
    // wanted one is passed over.
    for (auto at = lower.find(open); at != std::string_view::npos; at = lower.find(open, at + 1)) {
        const std::size_t after = at + open.size();
        if (after < lower.size() && is_name_char(lower[after])) continue; // <mainly>
        const auto tag_end = lower.find('>', after);
        if (tag_end == std::string_view::npos) return std::nullopt;
        const auto close = lower.find("</" + std::string(name), tag_end);
        // For "<main>hi</main>" the range is 6 to 8, which is "hi" without its tags. A missing
        // closing tag extends the range to the end of the page.
        return std::make_pair(tag_end + 1, close == std::string_view::npos ? lower.size() : close);
    }
    return std::nullopt;
}

// Appends the decoded character, or the entity exactly as it was written when it is unknown or
// malformed, so no text is lost.
void append_entity(std::string& out, std::string_view entity) {
    // entity: the text between '&' and ';'
    if (!entity.empty() && entity.front() == '#') {
        unsigned value = 0;
        std::string_view digits = entity.substr(1);
        int base = 10;
        if (!digits.empty() && (digits.front() == 'x' || digits.front() == 'X')) {
            digits.remove_prefix(1);
            base = 16;
        }
        // The number must use up all the digits: "#x41" gives 65, the letter A, while "#12z" stops
        // early and an overflowing value sets ec. Both of those fall through and are written back
        // unchanged, since no name in the table starts with '#'.
        const auto [end, ec] =
            std::from_chars(digits.data(), digits.data() + digits.size(), value, base);
        if (ec == std::errc{} && end == digits.data() + digits.size() && !digits.empty()) {
            qorva_base::append_utf8(out, value == 0 ? U'\uFFFD' : static_cast<char32_t>(value));
            return;
        }
    }
    struct Named {
        std::string_view name;
        std::string_view text;
    };
    static constexpr std::array<Named, 12> named = {{{"amp", "&"},
                                                     {"lt", "<"},
                                                     {"gt", ">"},
                                                     {"quot", "\""},
                                                     {"apos", "'"},
                                                     {"nbsp", " "},
                                                     {"mdash", "\u2014"},
                                                     {"ndash", "\u2013"},
                                                     {"hellip", "\u2026"},
                                                     {"copy", "\u00A9"},
                                                     {"laquo", "\u00AB"},
                                                     {"raquo", "\u00BB"}}};
    // The comparison is case-sensitive and the text comes from the original page, so "&AMP;" is
    // left as it stands.
    for (const auto& item : named) {
        if (item.name == entity) {
            out += item.text;
            return;
        }
    }
    out += '&';
    out += entity;
    out += ';';
}

/// Decodes entities and tidies the lines: blanks collapsed, lines trimmed, at most one empty
/// line in a row, none at the ends.
std::string tidy(std::string_view raw) {
    std::string decoded;
    decoded.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] == '&') {
            const auto semi = raw.find(';', i + 1);
            // The limit leaves at most 11 characters between '&' and ';', which keeps a plain
            // ampersand from pairing with a semicolon far along in the sentence. Decoding happens
            // once only: "&amp;lt;" becomes "&lt;" and goes no further.
            if (semi != std::string_view::npos && semi - i <= 12) {
                append_entity(decoded, raw.substr(i + 1, semi - i - 1));
                i = semi;
                continue;
            }
        }
        decoded += raw[i];
    }
    std::string out;
    for (std::string_view line : qorva_base::lines(decoded)) {
        // Preformatted lines lose the mark and their trailing blanks but keep their indentation.
        if (line.starts_with(preformatted_mark)) {
            const std::string_view kept = qorva_base::trim_end(line.substr(1));
            if (kept.empty()) continue;
            if (!out.empty()) out += '\n';
            out += kept;
            continue;
        }
        std::string collapsed;
        bool space = false;
        for (const char c : line) {
            if (c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v') {
                space = true;
                continue;
            }
            // A run of blanks is held back until the next visible character, so "  a \t b "
            // becomes "a b" and blanks at either end are never written.
            if (space && !collapsed.empty()) collapsed += ' ';
            space = false;
            collapsed += c;
        }
        const std::string_view trimmed = qorva_base::trim(collapsed);
        if (trimmed.empty()) continue;
        // Breaks are added only between lines that have text, so the result neither starts nor
        // ends with one.
        if (!out.empty()) out += '\n';
        out += trimmed;
    }
    return out;
}

} // namespace

std::string extract_readable_text(std::string_view html) {
    const std::string lower_page = qorva_base::to_ascii_lowercase(html);
    std::string_view page = html;
    std::string_view lower = lower_page;
    // The order is a preference: an article is taken before main, and main before body. With none
    // of them the whole page is scanned.
    for (const std::string_view container : {"article", "main", "body"}) {
        if (const auto range = inner_range(lower, container)) {
            page = page.substr(range->first, range->second - range->first);
            // Both views must be cut by the same range, because the loop below uses one index for
            // the two.
            lower = lower.substr(range->first, range->second - range->first);
            break;
        }
    }

    std::string raw;
    raw.reserve(page.size());
    std::size_t i = 0;
    while (i < page.size()) {
        if (page[i] != '<') {
            // A line break in the source is only a blank in HTML. Lines in the result come from
            // block elements and preformatted text instead.
            raw += page[i] == '\n' ? ' ' : page[i];
            ++i;
            continue;
        }
        // Comments are handled before tags because they may contain '>', which would end a tag too
        // soon. An unclosed comment swallows the rest of the page.
        if (lower.substr(i).starts_with("<!--")) {
            const auto end = lower.find("-->", i + 4);
            i = end == std::string_view::npos ? page.size() : end + 3;
            continue;
        }
        const auto tag_end = lower.find('>', i);
        // A '<' with no '>' after it ends the scan, and the text collected so far is kept.
        if (tag_end == std::string_view::npos) break;
        bool closing = false;
        const std::string_view name = tag_name(lower, i, closing);
        i = tag_end + 1;
        if (!closing && (is_one_of(name, hidden_elements) || is_one_of(name, furniture_elements))) {
            if (lower[tag_end - 1] == '/') continue; // <svg/>
            const std::string close = "</" + std::string(name);
            // The content is jumped over unread, so a '<' inside a script is not taken for a tag.
            // If the closing tag is missing, the rest of the page is dropped.
            const auto end = lower.find(close, i);
            if (end == std::string_view::npos) break;
            const auto close_end = lower.find('>', end);
            i = close_end == std::string_view::npos ? page.size() : close_end + 1;
            continue;
        }
        if (name == "pre") {
            raw += '\n';
            // The inner loop below stops in front of "</pre", so the outer loop meets that tag
            // here and the break just added separates the following text.
            if (closing) continue;
            // Preformatted text keeps its line breaks.
            const auto end = lower.find("</pre", i);
            const std::size_t stop = end == std::string_view::npos ? page.size() : end;
            // Each line gets its own mark because tidy judges lines one at a time: "<pre>a\n
            // b</pre>" comes out as "a" and then "  b", still indented.
            raw += preformatted_mark;
            for (; i < stop; ++i) {
                if (page[i] == '\n') {
                    raw += '\n';
                    raw += preformatted_mark;
                    continue;
                }
                if (page[i] == '<') {
                    const auto inner_end = lower.find('>', i);
                    if (inner_end == std::string_view::npos || inner_end >= stop) break;
                    // Landing on '>' lets the loop's own step move past it, so tags inside the
                    // block, such as highlighting, vanish while their text stays.
                    i = inner_end;
                    continue;
                }
                raw += page[i];
            }
            continue;
        }
        // Inline tags add nothing, so "a<b>c</b>" reads "ac". Opening and closing block tags both
        // add a break, and tidy drops the empty lines this leaves.
        if (is_one_of(name, block_elements)) {
            raw += '\n';
        } else if (name == "td" || name == "th") {
            // The blank keeps neighbouring header cells apart: "<th>a</th><th>b</th>" ends up as
            // "a b".
            raw += ' ';
        }
    }
    return tidy(raw);
}

} // namespace qorva_agent::backends
