/*
 * Turns Markdown text into styled terminal lines plus a list of link targets, and keeps finished
 * renderings in a cache for each thread. A request first looks in the cache; on a miss the nested
 * code fences are repaired, md4c parses the result, and its callbacks drive a Renderer. The
 * Renderer gathers raw text, turns it into styled spans when the style or block changes, and joins
 * the spans into lines. Inside a table, spans go to the current cell instead, and the table is
 * laid out only when it ends, because column widths need all rows. Pending text must be flushed
 * before any style flag changes, or it would take the wrong style.
 */
#include <qorva_cli/tui/render/markdown.hpp>

#include <qorva_cli/tui/render/thinking.hpp>
#include <qorva_cli/tui/text/shared.hpp>

#include <qorva_base/siphash.hpp>
#include <qorva_base/text.hpp>
#include <qorva_base/utf8.hpp>
#include <qorva_term/text/width.hpp>

#include <md4c.h>

#include <algorithm>
#include <charconv>
#include <deque>
#include <iterator>
#include <limits>
#include <optional>
#include <unordered_map>

namespace qorva_cli::tui {

using qorva_term::Line;
using qorva_term::Modifier;
using qorva_term::Span;
using qorva_term::Style;

namespace {

// Grows by one for each cache miss on this thread; a hit leaves it alone.
thread_local std::uint64_t t_parses = 0;

// ---- nested fence repair ------------------------------------------------------------------------

struct FenceLine {
    std::size_t line = 0; // where the line starts in the text
    // Count of fence characters in a row, at least 3.
    std::size_t run = 0;
    // Leading spaces, 0 to 3; kept so that a rewritten fence stays in its column.
    std::size_t indent = 0;
    char ch = '`';
    // True when something other than whitespace follows the run. Such a line can only open a
    // block, since a closing fence carries no info text.
    bool info = false;
    std::size_t rest_at = 0; // byte offset in the line's content after the run
};

// Expects content without its line ending. The index is not used for parsing; it is only stored as
// the start of the line in the whole text.
std::optional<FenceLine> fence_of(std::string_view content, std::size_t index) {
    std::size_t i = 0;
    while (i < content.size() && i < 4 && content[i] == ' ') ++i;
    // The scan stops after four spaces, so 4 here means four or more. In Markdown that much indent
    // makes the line code or a continuation, not a fence.
    if (i > 3) return std::nullopt;
    if (i >= content.size() || (content[i] != '`' && content[i] != '~')) return std::nullopt;
    const char ch = content[i];
    std::size_t j = i;
    while (j < content.size() && content[j] == ch) ++j;
    if (j - i < 3) return std::nullopt;
    const std::string_view rest = content.substr(j);
    // A backtick fence may not have another backtick after its run: "```a```" on one line is
    // inline code. Tilde fences have no such limit.
    if (ch == '`' && rest.find('`') != std::string_view::npos) return std::nullopt;
    // For "  ```cpp" this gives run 3, indent 2, info true and rest_at 5, the offset of "cpp".
    return FenceLine{index, j - i, i, ch, !qorva_base::trim(rest).empty(), j};
}

// ---- entities ------------------------------------------------------------------------------------

std::string decode_entity(std::string_view e) {
    // "&name;", "&#123;", "&#x1F;"
    if (e.size() >= 4 && e[1] == '#') {
        const bool hex = e[2] == 'x' || e[2] == 'X';
        // Cuts off the "&#" or "&#x" in front and the ";" at the end: "&#123;" leaves "123" and
        // "&#x1F;" leaves "1F".
        const std::string_view digits = e.substr(hex ? 3 : 2, e.size() - (hex ? 4 : 3));
        std::uint32_t cp = 0;
        // from_chars reports overflow or missing digits through ec instead of throwing, and end
        // shows whether all the digits were used.
        const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), cp, hex ? 16 : 10);
        std::string out;
        // Malformed numbers, zero, values above the Unicode range and surrogates have no valid
        // UTF-8 form, so they become the replacement character U+FFFD.
        if (ec != std::errc() || end != digits.data() + digits.size() || cp == 0 || cp > 0x10FFFF ||
            (cp >= 0xD800 && cp <= 0xDFFF))
            cp = 0xFFFD;
        qorva_base::append_utf8(out, cp);
        return out;
    }
    // The keys include the "&" and ";" because md4c hands over the entity as written. The views
    // point at string literals, so they stay valid for the life of the program.
    static const std::unordered_map<std::string_view, std::string_view> kNamed = {
        {"&amp;", "&"},    {"&lt;", "<"},     {"&gt;", ">"},     {"&quot;", "\""},  {"&apos;", "'"},
        {"&nbsp;", "\u00A0"}, {"&copy;", "©"}, {"&reg;", "®"},    {"&trade;", "™"},  {"&hellip;", "…"},
        {"&mdash;", "—"},  {"&ndash;", "–"},  {"&laquo;", "«"},  {"&raquo;", "»"},  {"&ldquo;", "“"},
        {"&rdquo;", "”"},  {"&lsquo;", "‘"},  {"&rsquo;", "’"},  {"&middot;", "·"}, {"&times;", "×"},
        {"&deg;", "°"},    {"&euro;", "€"},   {"&pound;", "£"},  {"&sect;", "§"},   {"&para;", "¶"},
        {"&bull;", "•"},   {"&rarr;", "→"},   {"&larr;", "←"},   {"&check;", "✓"},
    };
    if (auto it = kNamed.find(e); it != kNamed.end()) return std::string(it->second);
    // A name that is not in the table is shown just as it was typed.
    return std::string(e);
}

// md4c splits an attribute such as a link target or a fence's info text into typed pieces. For
// "a&amp;b" the offsets are 0, 1, 6, 7, so the pieces "a", "&amp;" and "b" join to "a&b".
std::string attribute_text(const MD_ATTRIBUTE& a) {
    std::string out;
    if (a.text == nullptr) return out;
    if (a.substr_types == nullptr || a.substr_offsets == nullptr) return std::string(a.text, a.size);
    // The offsets array has one entry more than the pieces, and that last entry equals a.size. It
    // ends the loop and also makes reading offset i + 1 valid for the last piece.
    for (unsigned i = 0; a.substr_offsets[i] < a.size; ++i) {
        const std::string_view piece(a.text + a.substr_offsets[i], a.substr_offsets[i + 1] - a.substr_offsets[i]);
        if (a.substr_types[i] == MD_TEXT_ENTITY) out += decode_entity(piece);
        else if (a.substr_types[i] == MD_TEXT_NULLCHAR) out += "\uFFFD";
        else out += piece;
    }
    return out;
}

// ---- the renderer ---------------------------------------------------------------------------------

enum class Align : std::uint8_t { None, Left, Center, Right };

struct Table {
    // One entry for each header cell, in column order; body cells take their column's value from
    // here.
    std::vector<Align> alignments;
    std::vector<std::vector<Span>> header;
    std::vector<std::vector<std::vector<Span>>> rows;
    // The row and cell being filled; they move into header or rows when their end event arrives.
    std::vector<std::vector<Span>> row;
    std::vector<Span> cell;
    bool in_head = false;
};

// A line without spans counts as blank too, because all_of is true for an empty range. A quote bar
// or code gutter makes a line non-blank.
bool line_is_blank(const Line& line) {
    return std::all_of(line.spans.begin(), line.spans.end(),
                       [](const Span& s) { return qorva_base::trim(s.text).empty(); });
}

// False for an empty string. Bytes of 0x80 and above fail whether char is signed (they are
// negative) or unsigned (they are past 0x7F).
bool printable_ascii(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= 0x20 && c < 0x7F; });
}

/// Terminal columns of a text: one per byte for printable ASCII (most code), else by graphemes.
std::size_t columns(std::string_view s) {
    if (std::all_of(s.begin(), s.end(), [](char c) { return c >= 0x20 && c < 0x7F; })) return s.size();
    return qorva_term::display_width(s);
}

// Good for one run only: the results are moved out at the end and the state is not reset. The md4c
// callbacks arrive in document order, and each one flushes what came before it as far as its block
// or span needs.
class Renderer {
public:
    Renderer(std::uint16_t width, const Theme& theme) : m_width(width), m_theme(theme) {}

    RenderedMarkdown run(std::string_view text) {
        MD_PARSER parser{};
        parser.abi_version = 0;
        parser.flags = MD_FLAG_TABLES | MD_FLAG_STRIKETHROUGH;
        // Lambdas without captures convert to the plain function pointers md4c wants, and the
        // Renderer travels through the user-data pointer. The handlers return 0 because any other
        // value makes md4c stop parsing.
        parser.enter_block = [](MD_BLOCKTYPE t, void* d, void* u) { return static_cast<Renderer*>(u)->enter_block(t, d); };
        parser.leave_block = [](MD_BLOCKTYPE t, void* d, void* u) { return static_cast<Renderer*>(u)->leave_block(t, d); };
        parser.enter_span = [](MD_SPANTYPE t, void* d, void* u) { return static_cast<Renderer*>(u)->enter_span(t, d); };
        parser.leave_span = [](MD_SPANTYPE t, void* d, void* u) { return static_cast<Renderer*>(u)->leave_span(t, d); };
        parser.text = [](MD_TEXTTYPE t, const MD_CHAR* s, MD_SIZE n, void* u) {
            return static_cast<Renderer*>(u)->on_text(t, std::string_view(s, n));
        };
        // About one line per source line; a few more (headings, table rules) grow it once.
        m_lines.reserve(static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1);
        (void)md_parse(text.data(), static_cast<MD_SIZE>(text.size()), &parser, this);
        // Picks up text and spans that no closing event has turned into a line.
        flush_text();
        if (!m_spans.empty()) flush_line();
        return RenderedMarkdown{std::move(m_lines), std::move(m_links)};
    }

private:
    // -- events

    int enter_block(MD_BLOCKTYPE type, void* detail) {
        // Text gathered so far belongs to the enclosing block, so it must become a span before the
        // cases below change any state.
        flush_text();
        switch (type) {
            case MD_BLOCK_P:
                // md4c reports paragraphs inside list items only when the list is loose, so seeing
                // one marks the innermost open list as loose. The end of each item reads this
                // flag.
                if (!m_loose.empty()) m_loose.back() = true;
                break;
            case MD_BLOCK_H: {
                flush_pending();
                // Sets the heading off with one blank line, but not at the very top or where a
                // blank line is already there.
                if (!m_lines.empty() && !line_is_blank(m_lines.back())) m_lines.emplace_back();
                m_bold = true;
                const unsigned level = static_cast<MD_BLOCK_H_DETAIL*>(detail)->level;
                // Levels 1 and 2 get the teal colour; deeper headings are told apart by bold
                // alone.
                m_heading = level <= 2 ? std::optional<Colour>(m_theme.teal) : std::nullopt;
                break;
            }
            case MD_BLOCK_QUOTE:
                flush_pending();
                m_in_quote = true;
                break;
            case MD_BLOCK_CODE: {
                flush_pending();
                m_in_code = true;
                m_code.clear();
                const auto* d = static_cast<MD_BLOCK_CODE_DETAIL*>(detail);
                // An indented code block has fence_char 0 and no info text, so only fenced blocks
                // can get a label line.
                if (d->fence_char != 0) {
                    const std::string info = attribute_text(d->info);
                    if (!info.empty())
                        push_code_line(Span{info, Style{}.fg(m_theme.text_faint).bg(m_theme.border)}, true);
                }
                break;
            }
            case MD_BLOCK_UL:
                flush_pending();
                // An empty optional marks a bullet list; an ordered list stores the number its
                // next item will get. m_lists and m_loose are pushed and popped together, so they
                // keep the same depth.
                m_lists.emplace_back(std::nullopt);
                m_loose.push_back(false);
                break;
            case MD_BLOCK_OL:
                flush_pending();
                m_lists.emplace_back(static_cast<std::uint64_t>(static_cast<MD_BLOCK_OL_DETAIL*>(detail)->start));
                m_loose.push_back(false);
                break;
            // The flush comes first because a tight outer item sends no paragraph end, so its text
            // may still be waiting here. The new prefix is then held until the next flush_line,
            // which puts it on the item's first line.
            case MD_BLOCK_LI: flush_pending(); m_item_prefix = item_prefix(); break;
            case MD_BLOCK_HR:
                flush_pending();
                m_spans.push_back(Span{"────────", Style{}.fg(m_theme.text_muted)});
                flush_line();
                break;
            case MD_BLOCK_TABLE:
                flush_pending();
                // From here until the table ends, target() sends spans to the cell instead of the
                // current line.
                m_table = Table{};
                break;
            case MD_BLOCK_THEAD:
                if (m_table) {
                    m_table->in_head = true;
                    m_table->row.clear();
                }
                break;
            case MD_BLOCK_TR:
                if (m_table) m_table->row.clear();
                break;
            case MD_BLOCK_TH:
            case MD_BLOCK_TD:
                if (m_table) {
                    m_table->cell.clear();
                    // Only header cells record an alignment; reading the body cells as well would
                    // add an entry for each of them and break the match between index and column.
                    if (type == MD_BLOCK_TH) {
                        const MD_ALIGN a = static_cast<MD_BLOCK_TD_DETAIL*>(detail)->align;
                        m_table->alignments.push_back(a == MD_ALIGN_LEFT     ? Align::Left
                                                      : a == MD_ALIGN_CENTER ? Align::Center
                                                      : a == MD_ALIGN_RIGHT  ? Align::Right
                                                                             : Align::None);
                    }
                }
                break;
            default: break;
        }
        return 0;
    }

    int leave_block(MD_BLOCKTYPE type, void*) {
        // Must run before the flags are cleared, so that the last words of a heading still get its
        // bold and colour.
        flush_text();
        switch (type) {
            case MD_BLOCK_P: flush_pending(); break;
            case MD_BLOCK_H:
                m_bold = false;
                m_heading.reset();
                flush_pending();
                break;
            case MD_BLOCK_QUOTE:
                flush_pending();
                m_in_quote = false;
                break;
            case MD_BLOCK_CODE: {
                std::size_t start = 0;
                const std::string code = std::move(m_code);
                // "a\n\nb\n" gives three lines: "a", an empty one and "b". The last newline adds
                // none, as start then equals the size. Without a newline at the end, min turns
                // npos into the size and the last piece is still taken.
                while (start < code.size()) {
                    const std::size_t end = std::min(code.find('\n', start), code.size());
                    const std::string_view piece = std::string_view(code).substr(start, end - start);
                    // An empty source line still gets the gutter and background, so the block has
                    // no gaps.
                    if (piece.empty()) push_code_line(std::nullopt, false);
                    else push_code_line(Span{expand_tabs(piece), Style{}.fg(m_theme.accent).bg(m_theme.border)}, false);
                    start = end + 1;
                }
                // Lines of code carry the gutter and so are not blank; this takes away an earlier
                // blank line only if the block added no line of its own.
                if (m_spans.empty() && !m_lines.empty() && line_is_blank(m_lines.back())) m_lines.pop_back();
                m_in_code = false;
                break;
            }
            case MD_BLOCK_UL:
            case MD_BLOCK_OL:
                flush_pending();
                if (!m_lists.empty()) m_lists.pop_back();
                if (!m_loose.empty()) m_loose.pop_back();
                break;
            case MD_BLOCK_LI:
                flush_pending();
                // Nested lists have been popped by now, so the back entry belongs to this item's
                // own list. Items of a loose list are followed by one blank line, and none is
                // added if one is already there.
                if (!m_loose.empty() && m_loose.back() && (m_lines.empty() || !line_is_blank(m_lines.back())))
                    m_lines.emplace_back();
                break;
            case MD_BLOCK_TH:
            case MD_BLOCK_TD:
                if (m_table) m_table->row.push_back(std::move(m_table->cell));
                // Clearing after the move leaves the cell in a known empty state for the next one.
                if (m_table) m_table->cell.clear();
                break;
            case MD_BLOCK_TR:
                if (m_table) {
                    if (m_table->in_head) m_table->header = std::move(m_table->row);
                    else m_table->rows.push_back(std::move(m_table->row));
                    m_table->row.clear();
                }
                break;
            case MD_BLOCK_THEAD:
                if (m_table) {
                    // The header row was normally taken at the end of its TR, which left row
                    // empty. The check keeps that empty row from replacing the header.
                    if (!m_table->row.empty()) m_table->header = std::move(m_table->row);
                    m_table->row.clear();
                    m_table->in_head = false;
                }
                break;
            case MD_BLOCK_TABLE:
                // The drawing reads m_table, so the reset has to come after it; the reset also
                // points target() back at the line.
                draw_table();
                m_table.reset();
                break;
            default: break;
        }
        return 0;
    }

    int enter_span(MD_SPANTYPE type, void* detail) {
        flush_text();
        switch (type) {
            case MD_SPAN_EM: m_italic = true; break;
            case MD_SPAN_STRONG: m_bold_span = true; break;
            case MD_SPAN_DEL: m_crossed = true; break;
            case MD_SPAN_A: {
                std::string url = attribute_text(static_cast<MD_SPAN_A_DETAIL*>(detail)->href);
                // Targets are listed in the order they appear, and a repeated target is listed
                // again.
                m_links.push_back(url);
                m_link = std::move(url);
                break;
            }
            case MD_SPAN_CODE:
                m_in_inline_code = true;
                m_inline_code.clear();
                break;
            // An image ends up here: its alternative text arrives through on_text like ordinary
            // text, and its source is not shown.
            default: break;
        }
        return 0;
    }

    int leave_span(MD_SPANTYPE type, void*) {
        // Runs while m_link and the style flags are still set, so the text inside the span gets
        // them.
        flush_text();
        switch (type) {
            case MD_SPAN_EM: m_italic = false; break;
            case MD_SPAN_STRONG: m_bold_span = false; break;
            case MD_SPAN_DEL: m_crossed = false; break;
            case MD_SPAN_A:
                if (m_link) {
                    // The target is printed after the link text, so the reader can see it even
                    // when the text itself carries no link.
                    target().push_back(Span{" (" + *m_link + ")", Style{}.fg(m_theme.text_muted)});
                    m_link.reset();
                }
                break;
            case MD_SPAN_CODE:
                m_in_inline_code = false;
                target().push_back(Span{expand_tabs(m_inline_code), Style{}.fg(m_theme.accent).bg(m_theme.border)});
                m_inline_code.clear();
                break;
            default: break;
        }
        return 0;
    }

    int on_text(MD_TEXTTYPE type, std::string_view text) {
        // md4c may deliver a code block in many pieces, so they are joined here and split into
        // lines when the block ends.
        if (m_in_code && type == MD_TEXT_CODE) {
            m_code += text;
            return 0;
        }
        // Inline code stays on one line, so a newline within it becomes a space.
        if (m_in_inline_code) {
            for (char c : text) m_inline_code += c == '\n' ? ' ' : c;
            if (type == MD_TEXT_SOFTBR || type == MD_TEXT_BR) m_inline_code += ' ';
            return 0;
        }
        switch (type) {
            // Pieces of the same style collect in m_text: "a &amp; b" arrives in three calls but
            // becomes the single span "a & b".
            case MD_TEXT_NORMAL: m_text += text; break;
            case MD_TEXT_ENTITY: m_text += decode_entity(text); break;
            case MD_TEXT_NULLCHAR: m_text += "\uFFFD"; break;
            // A soft break ends the line just as a hard one does, so the line breaks of the source
            // are kept and paragraphs are not refilled.
            case MD_TEXT_BR:
            case MD_TEXT_SOFTBR:
                flush_text();
                flush_line();
                break;
            case MD_TEXT_HTML: {
                // Raw HTML shows as text; its own line breaks stay line breaks.
                std::size_t start = 0;
                // For "a\nb" the first pass ends a line after "a", and "b" stays in m_text so that
                // later text can join it. With a newline at the end, the last pass adds nothing
                // and leaves.
                while (start <= text.size()) {
                    const std::size_t end = std::min(text.find('\n', start), text.size());
                    m_text += text.substr(start, end - start);
                    if (end == text.size()) break;
                    flush_text();
                    flush_line();
                    start = end + 1;
                }
                break;
            }
            default: m_text += text; break;
        }
        return 0;
    }

    // -- building lines

    std::vector<Span>& target() { return m_table ? m_table->cell : m_spans; }

    // Ends the line only if it holds something. Calling flush_line directly adds a line even when
    // there are no spans, which is how breaks can yield empty lines.
    void flush_pending() {
        if (!m_spans.empty()) flush_line();
    }

    // The exchange empties m_text as it hands the text over, so calling this again is harmless and
    // event handlers can do so freely.
    void flush_text() {
        if (m_text.empty()) return;
        push_text(std::exchange(m_text, {}));
    }

    void push_text(std::string text) {
        // Tabs become spaces to the next stop of the line being built.
        if (text.find('\t') != std::string::npos) {
            // Tab stops depend on where the text starts, so the widths of the spans already in the
            // line or cell are added up first.
            std::size_t column = 0;
            for (const auto& span : target()) column += columns(span.text);
            text = expand_tabs(text, column);
        }
        Style style;
        if (m_heading) style = style.fg(*m_heading);
        // Heading, strong emphasis and table header each ask for bold on their own. Separate flags
        // mean that strong text ending inside a heading does not end the heading's bold.
        if (m_bold || m_bold_span || (m_table && m_table->in_head)) style = style.add(Modifier::Bold);
        if (m_italic) style = style.add(Modifier::Italic);
        if (m_crossed) style = style.add(Modifier::CrossedOut);
        // Only a non-empty target of printable ASCII that is not a mail address is attached to the
        // span. Other links keep their normal text style, so control bytes in a target do not
        // reach the span's link field.
        if (m_link && !m_link->starts_with("mailto:") && printable_ascii(*m_link)) {
            // The target is copied, not moved, because one link can hold several spans, for
            // example when part of its text is bold.
            target().push_back(Span{std::move(text), style.fg(m_theme.blue).add(Modifier::Underlined), *m_link});
            return;
        }
        target().push_back(Span{std::move(text), style});
    }

    void flush_line() {
        // The spans are gathered in a scratch list that keeps its room, so each line costs one
        // allocation of its exact size.
        Line line;
        // Counts the optional bar and prefix exactly, to keep to the single allocation.
        line.spans.reserve(m_spans.size() + (m_in_quote ? 1 : 0) + (m_item_prefix ? 1 : 0));
        if (m_in_quote) line.spans.push_back(Span{"│ ", Style{}.fg(m_theme.text_muted)});
        if (m_item_prefix) {
            line.spans.push_back(Span{std::move(*m_item_prefix), Style{}.fg(m_theme.text_muted)});
            // Moving the string out leaves the optional engaged, so without the reset the item's
            // later lines would start with a prefix too.
            m_item_prefix.reset();
        }
        std::move(m_spans.begin(), m_spans.end(), std::back_inserter(line.spans));
        m_spans.clear();
        m_lines.push_back(std::move(line));
    }

    // Adds a finished line straight to m_lines without going through m_spans. The line is neither
    // wrapped nor cut; text wider than the width is left as it is.
    void push_code_line(std::optional<Span> span, bool label) {
        Line line;
        // Room for the gutter, the text and the fill.
        line.spans.reserve(3);
        line.spans.push_back(Span{"▎ ", Style{}.fg(label ? m_theme.text_faint : m_theme.border_strong).bg(m_theme.border)});
        if (span) line.spans.push_back(std::move(*span));
        if (m_width != kNoWidthLimit) {
            static const std::size_t gutter = qorva_term::display_width("▎ ");
            std::size_t w = gutter;
            for (std::size_t k = 1; k < line.spans.size(); ++k)
                w = std::min<std::size_t>(65535, w + columns(line.spans[k].text));
            // Fills the line with spaces so the background reaches the right edge. With width 20,
            // a gutter of 2 and text of 5 columns, 13 spaces are added.
            if (w < m_width) line.spans.push_back(Span{std::string(m_width - w, ' '), Style{}.bg(m_theme.border)});
        }
        m_lines.push_back(std::move(line));
    }

    // Each nesting level indents by two spaces. In a second-level ordered list starting at 3, the
    // first item gets "    3. " and the next "    4. ", because the call also advances the stored
    // number.
    std::string item_prefix() {
        if (m_lists.empty()) return "  • ";
        std::string prefix = "  ";
        for (std::size_t i = 1; i < m_lists.size(); ++i) prefix += "  ";
        auto& next = m_lists.back();
        if (!next) return prefix + "• ";
        prefix += std::to_string(*next) + ". ";
        // Stays at the largest value instead of wrapping round to 0.
        if (*next != std::numeric_limits<std::uint64_t>::max()) ++*next;
        return prefix;
    }

    // -- tables

    static std::size_t cell_length(const std::vector<Span>& cell) {
        std::size_t n = 0;
        for (const auto& s : cell) n += char_count(s.text);
        return n;
    }
    static std::string cell_text(const std::vector<Span>& cell) {
        std::string out;
        for (const auto& s : cell) out += s.text;
        return out;
    }
    static bool cell_blank(const std::vector<Span>& cell) {
        return std::all_of(cell.begin(), cell.end(), [](const Span& s) { return qorva_base::trim(s.text).empty(); });
    }

    /// The row's cells move into the line: a drawn table is not looked at again.
    Line table_row_line(std::vector<std::vector<Span>>& cells, const std::vector<std::size_t>& widths) const {
        const Style border = Style{}.fg(m_theme.text_muted);
        // The spaces before and after each cell's text that fill it to its column's width.
        std::vector<std::pair<std::size_t, std::size_t>> pads(widths.size());
        // Counts the spans in advance so the reserve below is exact: one for the left border, then
        // for each column its own spans, two spaces, a border and up to two fills.
        std::size_t count = 1;
        for (std::size_t c = 0; c < widths.size(); ++c) {
            // Needs at least as many cells as there are widths; draw_table makes sure of that by
            // resizing every row.
            const std::size_t len = cell_length(cells[c]);
            const std::size_t fill = widths[c] > len ? widths[c] - len : 0;
            // A body row may have more columns than there are recorded alignments; the extra ones
            // count as unaligned.
            const Align a = c < m_table->alignments.size() ? m_table->alignments[c] : Align::None;
            // Centring puts the odd space on the right: a fill of 5 gives 2 before and 3 after.
            // Unaligned and left-aligned cells have all their fill after the text.
            const std::size_t left = a == Align::Right ? fill : a == Align::Center ? fill / 2 : 0;
            pads[c] = {left, fill - left};
            count += cells[c].size() + 3 + (left > 0 ? 1 : 0) + (fill > left ? 1 : 0);
        }
        Line line;
        line.spans.reserve(count);
        line.spans.push_back(Span{"│", border});
        for (std::size_t c = 0; c < widths.size(); ++c) {
            const auto [left, right] = pads[c];
            line.spans.push_back(Span{" "});
            if (left > 0) line.spans.push_back(Span{std::string(left, ' ')});
            std::move(cells[c].begin(), cells[c].end(), std::back_inserter(line.spans));
            if (right > 0) line.spans.push_back(Span{std::string(right, ' ')});
            line.spans.push_back(Span{" "});
            line.spans.push_back(Span{"│", border});
        }
        return line;
    }

    void draw_table() {
        if (!m_table) return;
        // The cells are not in m_spans, so this only ends a line from before the table.
        flush_pending();
        Table& t = *m_table;
        // Rows may differ in length, so all are brought up to the longest one with empty cells;
        // the loops below can then index any column.
        std::size_t n = t.header.size();
        for (const auto& r : t.rows) n = std::max(n, r.size());
        // Also guards the narrow layout, which reads r[0] of each row.
        if (n == 0) return;
        t.header.resize(n);
        for (auto& r : t.rows) r.resize(n);
        // Starting at 1 gives a column of empty cells some width.
        std::vector<std::size_t> widths(n, 1);
        for (std::size_t c = 0; c < n; ++c) {
            widths[c] = std::max(widths[c], cell_length(t.header[c]));
            for (const auto& r : t.rows) widths[c] = std::max(widths[c], cell_length(r[c]));
        }
        // Each column costs two spaces and a border, plus one border at the left. Widths of 5, 8
        // and 3 need 3 * 3 + 1 + 16 = 26 columns.
        std::size_t need = 3 * n + 1;
        for (auto w : widths) need += w;
        const Style muted = Style{}.fg(m_theme.text_muted);
        // A table too wide for the terminal is shown as a list, with up to two lines for each row.
        // With headers Name, Size, Type, the row "a", "", "dir" becomes "• a" and "    Type: dir".
        if (m_width != kNoWidthLimit && need > m_width) {
            bool labels = false;
            for (const auto& h : t.header) labels = labels || !qorva_base::trim(cell_text(h)).empty();
            for (auto& r : t.rows) {
                if (std::all_of(r.begin(), r.end(), [](const auto& c) { return cell_blank(c); })) continue;
                Line first;
                first.spans.reserve(r[0].size() + 1);
                first.spans.push_back(Span{"• ", muted});
                std::move(r[0].begin(), r[0].end(), std::back_inserter(first.spans));
                m_lines.push_back(std::move(first));
                std::vector<Span> rest;
                bool shown = false;
                for (std::size_t c = 1; c < n; ++c) {
                    if (cell_blank(r[c])) continue;
                    // Depends on whether a cell was shown before, not on the column number, so
                    // skipped blank cells leave no stray separators.
                    if (shown) rest.push_back(Span{" · ", muted});
                    shown = true;
                    if (labels) {
                        // The header text is copied, not moved, since every row needs it again.
                        const std::string label(qorva_base::trim(cell_text(t.header[c])));
                        if (!label.empty()) rest.push_back(Span{label + ": ", muted});
                    }
                    std::move(r[c].begin(), r[c].end(), std::back_inserter(rest));
                }
                // A row with text only in its first cell takes just one line.
                if (shown) {
                    Line second;
                    second.spans.reserve(rest.size() + 1);
                    second.spans.push_back(Span{"    "});
                    for (auto& s : rest) second.spans.push_back(std::move(s));
                    m_lines.push_back(std::move(second));
                }
            }
            return;
        }
        m_lines.push_back(table_row_line(t.header, widths));
        Line sep;
        sep.spans.push_back(Span{"├", muted});
        for (std::size_t c = 0; c < n; ++c) {
            std::string run;
            // The extra 2 covers the spaces around each cell, which keeps the crossings under the
            // borders. The loop is needed because the rule character takes several bytes in UTF-8.
            for (std::size_t k = 0; k < widths[c] + 2; ++k) run += "─";
            sep.spans.push_back(Span{std::move(run), muted});
            sep.spans.push_back(Span{c + 1 == n ? "┤" : "┼", muted});
        }
        m_lines.push_back(std::move(sep));
        for (auto& r : t.rows) m_lines.push_back(table_row_line(r, widths));
    }

    std::uint16_t m_width;
    // A reference, so the theme must outlive the Renderer.
    const Theme& m_theme;
    std::vector<Line> m_lines;
    std::vector<Span> m_spans;
    std::vector<std::optional<std::uint64_t>> m_lists;
    // Runs parallel to m_lists: true once the list at that depth has held a paragraph.
    std::vector<bool> m_loose;
    std::vector<std::string> m_links;
    std::optional<std::string> m_link;
    std::optional<std::string> m_item_prefix;
    // Engaged only from the start to the end of a table; target() and the bold rule depend on it.
    std::optional<Table> m_table;
    std::optional<Colour> m_heading;
    // Text without a style yet. It gets the flags in force when it is flushed, which is why each
    // block or span event flushes first.
    std::string m_text;
    std::string m_code;
    std::string m_inline_code;
    bool m_bold = false;      // a heading
    bool m_bold_span = false; // strong emphasis
    bool m_italic = false;
    bool m_crossed = false;
    bool m_in_quote = false;
    bool m_in_code = false;
    bool m_in_inline_code = false;
};

// The cache finds its candidates by a key that reads a bounded part of the text (its length, head
// and tail), so a lookup never hashes a long answer; a candidate is taken only when its stored
// text, width and palette are equal to the asked ones, so a text changed anywhere is never served
// the old rendering.
constexpr std::size_t kCacheEntries = 4096;
// Bytes taken from each end of the text for the key. A shorter text is read whole, both as head
// and as tail.
constexpr std::size_t kKeyEdge = 64;

struct CacheEntry {
    std::uint64_t key = 0;
    std::string text;
    std::uint16_t width = 0;
    // Held by value, so that later lookups can compare it after the caller's theme is gone.
    Theme theme;
    std::shared_ptr<const RenderedMarkdown> result;
};

// Drops the oldest entry first, with no regard to how recently it was used. Serials are stored
// instead of positions because positions shift when the front goes, while a serial stays the same
// for the life of its entry.
struct Cache {
    std::deque<CacheEntry> entries; // insertion order; entries[0] has the serial `first`
    std::uint64_t first = 0;
    std::unordered_multimap<std::uint64_t, std::uint64_t> serials; // key -> serial

    const CacheEntry* find(std::uint64_t key, std::string_view text, std::uint16_t width, const Theme& theme) const {
        const auto [begin, end] = serials.equal_range(key);
        for (auto it = begin; it != end; ++it) {
            // A serial minus first gives the position: with first at 10, serial 12 is entries[2].
            const CacheEntry& e = entries[static_cast<std::size_t>(it->second - first)];
            // Different texts can share a key, for instance when only their middles differ, so the
            // full comparison decides.
            if (e.width == width && e.text == text && e.theme == theme) return &e;
        }
        return nullptr;
    }

    void insert(CacheEntry entry) {
        // Must come before the push, while the size still equals the position the new entry will
        // have.
        serials.emplace(entry.key, first + entries.size());
        entries.push_back(std::move(entry));
        if (entries.size() <= kCacheEntries) return;
        // Several entries may share this key, so the loop removes only the one whose serial is
        // first; erasing by key would lose live entries. It leaves right after the erase, since
        // that iterator is no longer valid.
        const auto [begin, end] = serials.equal_range(entries.front().key);
        for (auto it = begin; it != end; ++it)
            if (it->second == first) {
                serials.erase(it);
                break;
            }
        entries.pop_front();
        // Goes together with pop_front: one without the other would make every stored serial point
        // at the wrong entry.
        ++first;
    }
};

std::uint64_t cache_key(std::string_view text, std::uint16_t width, const Theme& theme) {
    qorva_base::SipHasher13 hasher;
    hasher.write_u64_le(text.size());
    hasher.write(text.substr(0, std::min(text.size(), kKeyEdge)));
    // For a text of 100 bytes the head is bytes 0 to 63 and the tail 36 to 99; the overlap does no
    // harm.
    hasher.write(text.substr(text.size() - std::min(text.size(), kKeyEdge)));
    hasher.write_u8(0xFF);
    hasher.write_u16_le(width);
    palette_hash(theme, hasher);
    return hasher.finish();
}

/// The repaired text, or nothing when no fence needs a change.
std::optional<std::string> repaired_fences(std::string_view text) {
    // Most texts without a fence leave here, before any line is examined.
    if (text.find("```") == std::string_view::npos && text.find("~~~") == std::string_view::npos) return std::nullopt;
    auto content_of = [](std::string_view line) {
        while (!line.empty() && line.back() == '\n') line.remove_suffix(1);
        while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        return line;
    };
    // The fence lines, each with where its line starts (`line`), where its content ends and where
    // the line with its ending ends; other lines are only looked at once.
    std::vector<FenceLine> fences;
    // Parallel to fences: the end of the content and the end of the line with its ending. Keeping
    // both lets a rewritten line retain its own "\n" or "\r\n".
    std::vector<std::pair<std::size_t, std::size_t>> ends;
    for (std::size_t start = 0; start < text.size();) {
        const std::size_t nl = text.find('\n', start);
        const std::size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
        const std::string_view content = content_of(text.substr(start, end - start));
        if (auto f = fence_of(content, start)) {
            fences.push_back(*f);
            ends.emplace_back(start + content.size(), end);
        }
        start = end;
    }
    // Zero means the fence stays as it is.
    std::vector<std::size_t> new_run(fences.size(), 0);
    // The open fences, each with the longest run among the fence lines after it so far. Every
    // fence line after an opener was pushed and closed above it (a pair) or closes it, so the
    // longest run between an opener and its closer is carried down at each close: one pass,
    // however deep the nesting a model's answer makes.
    struct Open {
        std::size_t index;
        std::size_t longest_inside = 0;
    };
    std::vector<Open> stack;
    bool changed = false;
    for (std::size_t k = 0; k < fences.size(); ++k) {
        const FenceLine& f = fences[k];
        // A fence closes the innermost open one only if it has no info text, uses the same
        // character and is at least as long. Anything else opens a new level, so a fence with info
        // text inside an open block counts as nested.
        if (f.info || stack.empty() || f.ch != fences[stack.back().index].ch || f.run < fences[stack.back().index].run) {
            stack.push_back(Open{k});
            continue;
        }
        const Open opener = stack.back();
        stack.pop_back();
        const std::size_t inner = opener.longest_inside;
        // An inner fence at least as long as the outer one could end the outer block early. For
        // "```md", "```cpp", "```", "```" the inner pair has run 3, so the first and last lines
        // are widened to 4.
        if (inner >= fences[opener.index].run) {
            new_run[opener.index] = inner + 1;
            new_run[k] = inner + 1;
            changed = true;
        }
        if (!stack.empty())
            stack.back().longest_inside =
                std::max({stack.back().longest_inside, inner, fences[opener.index].run, f.run});
    }
    // Returning nothing lets the caller go on using its own text without a copy.
    if (!changed) return std::nullopt;
    std::string out;
    out.reserve(text.size() + 16);
    std::size_t copied = 0;
    for (std::size_t k = 0; k < fences.size(); ++k) {
        if (new_run[k] == 0) continue;
        const FenceLine& f = fences[k];
        const auto [content_end, end] = ends[k];
        // Copies everything since the last rewritten line unchanged, then the line is rebuilt from
        // its indent, the longer run, the rest of its content and its original ending.
        out += text.substr(copied, f.line - copied);
        out.append(f.indent, ' ');
        out.append(new_run[k], f.ch);
        out += text.substr(f.line + f.rest_at, content_end - (f.line + f.rest_at));
        out += text.substr(content_end, end - content_end);
        copied = end;
    }
    out += text.substr(copied);
    return out;
}

} // namespace

std::string repair_nested_fences(std::string_view text) {
    auto repaired = repaired_fences(text);
    return repaired ? std::move(*repaired) : std::string(text);
}

// The cache is keyed by the text as given, not the repaired one, so a hit skips the fence repair
// as well. The result is const and shared, and a caller may keep it after its entry has been
// dropped.
std::shared_ptr<const RenderedMarkdown> render_markdown_shared(std::string_view text, std::uint16_t width,
                                                               const Theme& theme) {
    // One cache for each thread, so no lock is needed, but a text rendered on two threads is
    // parsed on both.
    thread_local Cache cache;
    const std::uint64_t key = cache_key(text, width, theme);
    if (const CacheEntry* hit = cache.find(key, text, width, theme)) return hit->result;
    ++t_parses;
    const auto repaired = repaired_fences(text);
    // The view may point into repaired, which therefore has to live until run returns.
    auto result = std::make_shared<const RenderedMarkdown>(Renderer(width, theme).run(repaired ? *repaired : text));
    cache.insert(CacheEntry{key, std::string(text), width, theme, result});
    return result;
}

// Copies the whole rendering out of the cached one; render_markdown_shared avoids that copy.
RenderedMarkdown render_markdown(std::string_view text, std::uint16_t width, const Theme& theme) {
    return *render_markdown_shared(text, width, theme);
}

// Reports only the calling thread's count.
std::uint64_t markdown_parse_count() { return t_parses; }

} // namespace qorva_cli::tui
