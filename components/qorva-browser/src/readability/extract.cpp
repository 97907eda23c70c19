/*
 * Turns HTML into plain text with light Markdown by searching for tag text, without building a
 * document tree. extract_main_content removes page furniture, picks the container to keep,
 * converts its tags, tidies the lines and finally decodes a few entities. Until the container is
 * chosen, the text travels with a lowered copy of equal length: searches run on the copy and the
 * positions found are used in both, so any edit must change the two alike.
 */
#include <qorva_browser/readability/extract.hpp>

#include <qorva_base/text.hpp>
#include <qorva_base/utf8.hpp>

#include <array>
#include <cstring>
#include <vector>

namespace qorva_browser {

namespace {

// A name's position is its bit number in names_at and names_present, and also the order of the
// removal passes. A name longer than "noscript" would require a larger longest_pattern in
// extract_main_content.
constexpr std::array<std::string_view, 8> removed_elements = {"script", "style", "noscript", "nav",
                                                             "header", "footer", "aside", "form"};

// Tells a whole tag name from a longer one that starts the same: "<nav>" and "<nav class" count,
// "<navigation" does not.
bool is_delimiter(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '/' || c == '>';
}

bool is_white(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Changes ASCII letters only, byte for byte, so multi-byte characters stay intact and each offset
// means the same in both strings.
std::string lowered(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

/// The first `pattern` in `hay` from `from` (glibc's memmem: linear, fast on short needles).
std::size_t find_tag(std::string_view hay, std::string_view pattern, std::size_t from) {
    // Also keeps hay.size() - from from wrapping around. The position returned counts from the
    // start of hay, not from the search start.
    if (from >= hay.size()) return std::string_view::npos;
    const void* hit = ::memmem(hay.data() + from, hay.size() - from, pattern.data(), pattern.size());
    return hit == nullptr ? std::string_view::npos
                          : static_cast<std::size_t>(static_cast<const char*>(hit) - hay.data());
}

/// Bit i set: the opening pattern of removed_elements[i] occurs at `at` (which holds "<").
unsigned names_at(std::string_view lower, std::size_t at) {
    if (at + 1 >= lower.size()) return 0;
    switch (lower[at + 1]) {
    // First letters of the names in removed_elements, as a cheap filter before the comparisons. A
    // name with another initial needs its letter added here, or it would not be found.
    case 's': case 'n': case 'h': case 'f': case 'a': break;
    default: return 0;
    }
    unsigned found = 0;
    const std::string_view rest = lower.substr(at + 1);
    for (std::size_t i = 0; i < removed_elements.size(); ++i) {
        // Compares the start only, so "<navigation" sets the bit for "nav" as well; that costs one
        // pass, in which remove_element rejects the match.
        if (rest.starts_with(removed_elements[i])) found |= 1u << i;
    }
    return found;
}

/// Which removed elements' opening patterns occur in `lower` at all: one scan for "<".
unsigned names_present(std::string_view lower) {
    unsigned found = 0;
    for (std::size_t at = 0; at < lower.size(); ++at) {
        if (lower[at] == '<') found |= names_at(lower, at);
    }
    return found;
}

/// One removal pass over `text`, searching `lower` (its ASCII-lowered copy, same positions).
/// Both are compacted in place: what is kept moves down over what was dropped, always behind
/// the position being searched, so the text still to be searched is untouched.
void remove_element(std::string& text, std::string& lower, std::string_view name, std::vector<std::size_t>& junctions) {
    const std::string open = std::string("<").append(name);
    const std::string close = std::string("</").append(name).append(">");
    std::size_t at = find_tag(lower, open, 0);
    if (at == std::string::npos) return;
    std::size_t write = 0;
    std::size_t copy = 0;
    // Moves the kept stretch from copy up to end down to write. The ranges may overlap, hence
    // memmove; until something has been dropped, write equals copy and nothing needs to move.
    auto keep = [&](std::size_t end) {
        const std::size_t length = end - copy;
        if (length > 0 && write != copy) {
            std::memmove(text.data() + write, text.data() + copy, length);
            std::memmove(lower.data() + write, lower.data() + copy, length);
        }
        write += length;
    };
    for (;;) {
        if (at == std::string::npos) {
            keep(text.size());
            break;
        }
        const std::size_t after = at + open.size();
        if (after >= lower.size() || is_delimiter(lower[after])) {
            keep(at);
            const std::size_t end = find_tag(lower, close, at);
            // An element without a closing tag takes the rest of the text with it: only what stood
            // before it has been kept.
            if (end == std::string::npos) break;
            copy = end + close.size();
            // Recorded in positions of the compacted text, where the kept parts on either side now
            // meet. For "a<nav>b</nav>c" the junction is 1 and the result "ac".
            junctions.push_back(write);
            at = find_tag(lower, open, copy);
        } else {
            at = find_tag(lower, open, at + 1);
        }
    }
    text.resize(write);
    lower.resize(write);
}

/// The first `<name ...>...</name>` block, or nothing when its first opening match does not count.
std::optional<std::string_view> first_element(std::string_view text, const std::string& lower, std::string_view name) {
    const std::string open = std::string("<").append(name);
    const std::string close = std::string("</").append(name).append(">");
    const std::size_t at = find_tag(lower, open, 0);
    if (at == std::string::npos) return std::nullopt;
    const std::size_t after = at + open.size();
    // Only the first match is considered: if "<mainframe" comes before "<main>", the answer is
    // nothing.
    if (after >= lower.size() || !is_delimiter(lower[after])) return std::nullopt;
    const std::size_t end = find_tag(lower, close, after);
    if (end == std::string::npos) return std::nullopt;
    // The view points into text, so text must stay alive and unchanged while the result is in use.
    return text.substr(at, end + close.size() - at);
}

// Counts characters outside tags that are not white space, by code point and not by byte: "<div>a
// é</div>" gives 2.
std::size_t visible_count(std::string_view block) {
    std::size_t count = 0;
    bool in_tag = false;
    std::size_t i = 0;
    while (i < block.size()) {
        const char c = block[i];
        if (c == '<') {
            in_tag = true;
            ++i;
        } else if (c == '>') {
            in_tag = false;
            ++i;
        } else if (static_cast<unsigned char>(c) < 0x80) {
            if (!in_tag && !is_white(c)) ++count;
            ++i;
        } else {
            const auto decoded = qorva_base::decode_utf8_char(block, i);
            if (!in_tag && !qorva_base::is_whitespace(decoded.code_point)) ++count;
            // Moves on by at least one byte, so a sequence that does not decode cannot stall the
            // loop.
            i += decoded.length == 0 ? 1 : decoded.length;
        }
    }
    return count;
}

// Picks the div with the most visible characters, provided it has more than 200, and otherwise
// returns the whole text. A block runs to the first "</div>" after its start, and the search
// resumes behind it, so the candidates do not overlap.
std::string_view best_div(std::string_view text, const std::string& lower) {
    constexpr std::size_t threshold = 200;
    std::optional<std::string_view> best;
    std::size_t best_count = 0;
    std::size_t search = 0;
    for (;;) {
        const std::size_t at = find_tag(lower, "<div", search);
        if (at == std::string::npos) break;
        const std::size_t after = at + 4;
        if (after >= lower.size() || !is_delimiter(lower[after])) {
            search = after;
            continue;
        }
        const std::size_t end = find_tag(lower, "</div>", at);
        if (end == std::string::npos) break;
        const std::string_view block = text.substr(at, end + 6 - at);
        const std::size_t count = visible_count(block);
        // The strict comparison lets the earlier of two equally full blocks win.
        if (count > threshold && (!best || count > best_count)) {
            best = block;
            best_count = count;
        }
        search = end + 6;
    }
    return best ? *best : text;
}

/// `tag` is lowered in place (its text is not needed afterwards).
void interpret_tag(std::string& tag, std::string& out) {
    for (char& c : tag) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    std::string_view view = tag;
    const bool closing = !view.empty() && view.front() == '/';
    while (!view.empty() && view.front() == '/') view.remove_prefix(1);
    std::size_t end = 0;
    while (end < view.size() && !is_white(view[end])) ++end;
    // The name ends at white space, and slashes at its end are cut, so "br", "br/" and "br /" all
    // come out as "br". Names not listed below add nothing, while the text between such tags
    // stays.
    std::string_view name = view.substr(0, end);
    while (!name.empty() && name.back() == '/') name.remove_suffix(1);
    if (name == "p") {
        if (!closing) out += "\n\n";
    } else if (name == "br") {
        out += '\n';
    } else if (name.size() == 2 && name[0] == 'h' && name[1] >= '1' && name[1] <= '6') {
        if (closing) {
            out += '\n';
        } else {
            out += '\n';
            // The digit gives the number of marks: "h3" opens with a line break and "### ", and
            // its closing tag adds a line break.
            out.append(static_cast<std::size_t>(name[1] - '0'), '#');
            out += ' ';
        }
    } else if (name == "li") {
        if (!closing) out += "\n- ";
    } else if (name == "b" || name == "strong") {
        // Opening and closing tags write the same mark, since Markdown uses one on both sides.
        out += "**";
    } else if (name == "i" || name == "em") {
        out += '*';
    } else if (name == "code") {
        out += '`';
    }
}

std::string convert(std::string_view container) {
    std::string out;
    out.reserve(container.size() / 2);
    std::string tag;
    bool in_tag = false;
    std::size_t i = 0;
    while (i < container.size()) {
        // Runs between markup characters go to the output or the tag buffer in one piece.
        std::size_t mark = i;
        while (mark < container.size() && container[mark] != '<' && container[mark] != '>') ++mark;
        const std::size_t end = mark;
        if (mark == container.size()) mark = std::string_view::npos;
        (in_tag ? tag : out).append(container.substr(i, end - i));
        if (mark == std::string_view::npos) break;
        if (container[mark] == '<') {
            // A "<" inside an unfinished tag starts the tag afresh and discards what was
            // collected.
            tag.clear();
            in_tag = true;
        } else {
            // A ">" outside a tag arrives here with an empty buffer, so it writes nothing and is
            // dropped. A tag still open at the end of the text is not interpreted either.
            interpret_tag(tag, out);
            tag.clear();
            in_tag = false;
        }
        i = mark + 1;
    }
    return out;
}

// Trims each line and reduces a run of blank lines to one: "a", two blank lines and " b" become
// "a", one blank line and "b". Each line kept ends in a line break, the last one too.
std::string clean_lines(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    bool previous_empty = false;
    std::size_t start = 0;
    // The bound includes the end, so text that ends in a line break, or is empty, still has its
    // last empty line handled.
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        const bool last = end == std::string_view::npos;
        if (last) end = text.size();
        std::string_view line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        line = qorva_base::trim(line);
        if (!line.empty()) {
            out += line;
            out += '\n';
            previous_empty = false;
        } else {
            if (!previous_empty) out += '\n';
            previous_empty = true;
        }
        if (last) break;
        start = end + 1;
    }
    return out;
}

// Works in a single pass from left to right and does not search inserted text again. The pattern
// must not be empty, because the search position would then stop advancing.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
    if (text.find(from) == std::string::npos) return;
    std::string out;
    out.reserve(text.size());
    std::size_t start = 0;
    for (;;) {
        const std::size_t at = text.find(from, start);
        if (at == std::string::npos) break;
        out.append(text, start, at - start);
        out += to;
        start = at + from.size();
    }
    out.append(text, start, std::string::npos);
    text = std::move(out);
}

} // namespace

std::string extract_main_content(std::string_view html, ReadMode mode) {
    std::string text(html);
    std::string lower = lowered(text);
    // Passes whose name does not occur are skipped; a removal can only create an occurrence
    // where the text before a dropped element meets the text after it.
    unsigned present = names_present(lower);
    std::vector<std::size_t> junctions;
    for (std::size_t i = 0; i < removed_elements.size(); ++i) {
        // Tested afresh for each name, because the junction scan below may have set bits for names
        // still to come.
        if ((present & (1u << i)) == 0) continue;
        junctions.clear();
        remove_element(text, lower, removed_elements[i], junctions);
        // A bit left set for a name the pass removed only costs that name's pass a search.
        constexpr std::size_t longest_pattern = 9; // "<noscript"
        for (const std::size_t junction : junctions) {
            // An opening pattern that spans a junction has its "<" before it, at most eight bytes
            // back for the longest name. If "<na" and "v>" meet after a script is dropped, the "<"
            // lies three bytes back and the pass for "nav" is switched on.
            const std::size_t from = junction >= longest_pattern ? junction - longest_pattern : 0;
            for (std::size_t at = from; at < junction && at < lower.size(); ++at) {
                if (lower[at] == '<') present |= names_at(lower, at);
            }
        }
    }

    std::string_view container = text;
    // Raw skips only the choice of container; the removals above have already been applied. The
    // other modes share one path: the first article, else the first main element, else the fullest
    // div.
    if (mode != ReadMode::Raw) {
        if (auto article = first_element(text, lower, "article")) {
            container = *article;
        } else if (auto main = first_element(text, lower, "main")) {
            container = *main;
        } else {
            container = best_div(text, lower);
        }
    }

    // Tags are converted before entities are decoded, so "&lt;p&gt;" ends up as the visible text
    // "<p>" and is not taken for a paragraph.
    std::string out = clean_lines(convert(container));
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 6> entities = {{
        {"&nbsp;", " "}, {"&amp;", "&"}, {"&quot;", "\""}, {"&#39;", "'"}, {"&lt;", "<"}, {"&gt;", ">"}}};
    for (const auto& [from, to] : entities) replace_all(out, from, to);
    // Removes the blank lines that an opening paragraph leaves at the front and the line break
    // that clean_lines puts at the end.
    return std::string(qorva_base::trim(out));
}

} // namespace qorva_browser
