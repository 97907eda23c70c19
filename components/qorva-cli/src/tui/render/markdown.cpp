#include <qorva_cli/tui/render/markdown.hpp>

#include <qorva_cli/tui/render/thinking.hpp>

#include <qorva_base/siphash.hpp>
#include <qorva_base/text.hpp>
#include <qorva_base/utf8.hpp>
#include <qorva_term/text/width.hpp>

#include <md4c.h>

#include <algorithm>
#include <charconv>
#include <deque>
#include <limits>
#include <optional>
#include <unordered_map>

namespace qorva_cli::tui {

using qorva_term::Line;
using qorva_term::Modifier;
using qorva_term::Span;
using qorva_term::Style;

namespace {

thread_local std::uint64_t t_parses = 0;

// ---- nested fence repair ------------------------------------------------------------------------

struct FenceLine {
    std::size_t line = 0;
    std::size_t run = 0;
    std::size_t indent = 0;
    char ch = '`';
    bool info = false;
    std::size_t rest_at = 0; // byte offset in the line's content after the run
};

std::optional<FenceLine> fence_of(std::string_view content, std::size_t index) {
    std::size_t i = 0;
    while (i < content.size() && i < 4 && content[i] == ' ') ++i;
    if (i > 3) return std::nullopt;
    if (i >= content.size() || (content[i] != '`' && content[i] != '~')) return std::nullopt;
    const char ch = content[i];
    std::size_t j = i;
    while (j < content.size() && content[j] == ch) ++j;
    if (j - i < 3) return std::nullopt;
    const std::string_view rest = content.substr(j);
    if (ch == '`' && rest.find('`') != std::string_view::npos) return std::nullopt;
    return FenceLine{index, j - i, i, ch, !qorva_base::trim(rest).empty(), j};
}

// ---- entities ------------------------------------------------------------------------------------

std::string decode_entity(std::string_view e) {
    // "&name;", "&#123;", "&#x1F;"
    if (e.size() >= 4 && e[1] == '#') {
        const bool hex = e[2] == 'x' || e[2] == 'X';
        const std::string_view digits = e.substr(hex ? 3 : 2, e.size() - (hex ? 4 : 3));
        std::uint32_t cp = 0;
        const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), cp, hex ? 16 : 10);
        std::string out;
        if (ec != std::errc() || end != digits.data() + digits.size() || cp == 0 || cp > 0x10FFFF ||
            (cp >= 0xD800 && cp <= 0xDFFF))
            cp = 0xFFFD;
        qorva_base::append_utf8(out, cp);
        return out;
    }
    static const std::unordered_map<std::string_view, std::string_view> kNamed = {
        {"&amp;", "&"},    {"&lt;", "<"},     {"&gt;", ">"},     {"&quot;", "\""},  {"&apos;", "'"},
        {"&nbsp;", "\u00A0"}, {"&copy;", "©"}, {"&reg;", "®"},    {"&trade;", "™"},  {"&hellip;", "…"},
        {"&mdash;", "—"},  {"&ndash;", "–"},  {"&laquo;", "«"},  {"&raquo;", "»"},  {"&ldquo;", "“"},
        {"&rdquo;", "”"},  {"&lsquo;", "‘"},  {"&rsquo;", "’"},  {"&middot;", "·"}, {"&times;", "×"},
        {"&deg;", "°"},    {"&euro;", "€"},   {"&pound;", "£"},  {"&sect;", "§"},   {"&para;", "¶"},
        {"&bull;", "•"},   {"&rarr;", "→"},   {"&larr;", "←"},   {"&check;", "✓"},
    };
    if (auto it = kNamed.find(e); it != kNamed.end()) return std::string(it->second);
    return std::string(e);
}

std::string attribute_text(const MD_ATTRIBUTE& a) {
    std::string out;
    if (a.text == nullptr) return out;
    if (a.substr_types == nullptr || a.substr_offsets == nullptr) return std::string(a.text, a.size);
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
    std::vector<Align> alignments;
    std::vector<std::vector<Span>> header;
    std::vector<std::vector<std::vector<Span>>> rows;
    std::vector<std::vector<Span>> row;
    std::vector<Span> cell;
    bool in_head = false;
};

bool line_is_blank(const Line& line) {
    return std::all_of(line.spans.begin(), line.spans.end(),
                       [](const Span& s) { return qorva_base::trim(s.text).empty(); });
}

bool printable_ascii(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= 0x20 && c < 0x7F; });
}

class Renderer {
public:
    Renderer(std::uint16_t width, const Theme& theme) : m_width(width), m_theme(theme) {}

    RenderedMarkdown run(std::string_view text) {
        MD_PARSER parser{};
        parser.abi_version = 0;
        parser.flags = MD_FLAG_TABLES | MD_FLAG_STRIKETHROUGH;
        parser.enter_block = [](MD_BLOCKTYPE t, void* d, void* u) { return static_cast<Renderer*>(u)->enter_block(t, d); };
        parser.leave_block = [](MD_BLOCKTYPE t, void* d, void* u) { return static_cast<Renderer*>(u)->leave_block(t, d); };
        parser.enter_span = [](MD_SPANTYPE t, void* d, void* u) { return static_cast<Renderer*>(u)->enter_span(t, d); };
        parser.leave_span = [](MD_SPANTYPE t, void* d, void* u) { return static_cast<Renderer*>(u)->leave_span(t, d); };
        parser.text = [](MD_TEXTTYPE t, const MD_CHAR* s, MD_SIZE n, void* u) {
            return static_cast<Renderer*>(u)->on_text(t, std::string_view(s, n));
        };
        (void)md_parse(text.data(), static_cast<MD_SIZE>(text.size()), &parser, this);
        flush_text();
        if (!m_spans.empty()) flush_line();
        return RenderedMarkdown{std::move(m_lines), std::move(m_links)};
    }

private:
    // -- events

    int enter_block(MD_BLOCKTYPE type, void* detail) {
        flush_text();
        switch (type) {
            case MD_BLOCK_P:
                if (!m_loose.empty()) m_loose.back() = true;
                break;
            case MD_BLOCK_H: {
                flush_pending();
                if (!m_lines.empty() && !line_is_blank(m_lines.back())) m_lines.emplace_back();
                m_bold = true;
                const unsigned level = static_cast<MD_BLOCK_H_DETAIL*>(detail)->level;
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
                if (d->fence_char != 0) {
                    const std::string info = attribute_text(d->info);
                    if (!info.empty())
                        push_code_line(Span{info, Style{}.fg(m_theme.text_faint).bg(m_theme.border)}, true);
                }
                break;
            }
            case MD_BLOCK_UL:
                flush_pending();
                m_lists.emplace_back(std::nullopt);
                m_loose.push_back(false);
                break;
            case MD_BLOCK_OL:
                flush_pending();
                m_lists.emplace_back(static_cast<std::uint64_t>(static_cast<MD_BLOCK_OL_DETAIL*>(detail)->start));
                m_loose.push_back(false);
                break;
            case MD_BLOCK_LI: flush_pending(); m_item_prefix = item_prefix(); break;
            case MD_BLOCK_HR:
                flush_pending();
                m_spans.push_back(Span{"────────", Style{}.fg(m_theme.text_muted)});
                flush_line();
                break;
            case MD_BLOCK_TABLE:
                flush_pending();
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
                while (start < code.size()) {
                    const std::size_t end = std::min(code.find('\n', start), code.size());
                    const std::string_view piece = std::string_view(code).substr(start, end - start);
                    if (piece.empty()) push_code_line(std::nullopt, false);
                    else push_code_line(Span{std::string(piece), Style{}.fg(m_theme.accent).bg(m_theme.border)}, false);
                    start = end + 1;
                }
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
                if (!m_loose.empty() && m_loose.back() && (m_lines.empty() || !line_is_blank(m_lines.back())))
                    m_lines.emplace_back();
                break;
            case MD_BLOCK_TH:
            case MD_BLOCK_TD:
                if (m_table) m_table->row.push_back(std::move(m_table->cell));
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
                    if (!m_table->row.empty()) m_table->header = std::move(m_table->row);
                    m_table->row.clear();
                    m_table->in_head = false;
                }
                break;
            case MD_BLOCK_TABLE:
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
                m_links.push_back(url);
                m_link = std::move(url);
                break;
            }
            case MD_SPAN_CODE:
                m_in_inline_code = true;
                m_inline_code.clear();
                break;
            default: break;
        }
        return 0;
    }

    int leave_span(MD_SPANTYPE type, void*) {
        flush_text();
        switch (type) {
            case MD_SPAN_EM: m_italic = false; break;
            case MD_SPAN_STRONG: m_bold_span = false; break;
            case MD_SPAN_DEL: m_crossed = false; break;
            case MD_SPAN_A:
                if (m_link) {
                    target().push_back(Span{" (" + *m_link + ")", Style{}.fg(m_theme.text_muted)});
                    m_link.reset();
                }
                break;
            case MD_SPAN_CODE:
                m_in_inline_code = false;
                target().push_back(Span{std::move(m_inline_code), Style{}.fg(m_theme.accent).bg(m_theme.border)});
                m_inline_code.clear();
                break;
            default: break;
        }
        return 0;
    }

    int on_text(MD_TEXTTYPE type, std::string_view text) {
        if (m_in_code && type == MD_TEXT_CODE) {
            m_code += text;
            return 0;
        }
        if (m_in_inline_code) {
            for (char c : text) m_inline_code += c == '\n' ? ' ' : c;
            if (type == MD_TEXT_SOFTBR || type == MD_TEXT_BR) m_inline_code += ' ';
            return 0;
        }
        switch (type) {
            case MD_TEXT_NORMAL: m_text += text; break;
            case MD_TEXT_ENTITY: m_text += decode_entity(text); break;
            case MD_TEXT_NULLCHAR: m_text += "\uFFFD"; break;
            case MD_TEXT_BR:
            case MD_TEXT_SOFTBR:
                flush_text();
                flush_line();
                break;
            case MD_TEXT_HTML: {
                // Raw HTML shows as text; its own line breaks stay line breaks.
                std::size_t start = 0;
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

    void flush_pending() {
        if (!m_spans.empty()) flush_line();
    }

    void flush_text() {
        if (m_text.empty()) return;
        push_text(std::exchange(m_text, {}));
    }

    void push_text(std::string text) {
        Style style;
        if (m_heading) style = style.fg(*m_heading);
        if (m_bold || m_bold_span || (m_table && m_table->in_head)) style = style.add(Modifier::Bold);
        if (m_italic) style = style.add(Modifier::Italic);
        if (m_crossed) style = style.add(Modifier::CrossedOut);
        if (m_link && !m_link->starts_with("mailto:") && printable_ascii(*m_link)) {
            target().push_back(Span{std::move(text), style.fg(m_theme.blue).add(Modifier::Underlined), *m_link});
            return;
        }
        target().push_back(Span{std::move(text), style});
    }

    void flush_line() {
        std::vector<Span> spans = std::exchange(m_spans, {});
        Line line;
        if (m_in_quote) line.spans.push_back(Span{"│ ", Style{}.fg(m_theme.text_muted)});
        if (m_item_prefix) {
            line.spans.push_back(Span{std::move(*m_item_prefix), Style{}.fg(m_theme.text_muted)});
            m_item_prefix.reset();
        }
        for (auto& s : spans) line.spans.push_back(std::move(s));
        m_lines.push_back(std::move(line));
    }

    void push_code_line(std::optional<Span> span, bool label) {
        Line line;
        line.spans.push_back(Span{"▎ ", Style{}.fg(label ? m_theme.text_faint : m_theme.border_strong).bg(m_theme.border)});
        if (span) line.spans.push_back(std::move(*span));
        if (m_width != kNoWidthLimit) {
            std::size_t w = 0;
            for (const auto& s : line.spans) w = std::min<std::size_t>(65535, w + qorva_term::display_width(s.text));
            if (w < m_width) line.spans.push_back(Span{std::string(m_width - w, ' '), Style{}.bg(m_theme.border)});
        }
        m_lines.push_back(std::move(line));
    }

    std::string item_prefix() {
        if (m_lists.empty()) return "  • ";
        std::string prefix = "  ";
        for (std::size_t i = 1; i < m_lists.size(); ++i) prefix += "  ";
        auto& next = m_lists.back();
        if (!next) return prefix + "• ";
        prefix += std::to_string(*next) + ". ";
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

    Line table_row_line(const std::vector<std::vector<Span>>& cells, const std::vector<std::size_t>& widths) const {
        const Style border = Style{}.fg(m_theme.text_muted);
        Line line;
        line.spans.push_back(Span{"│", border});
        for (std::size_t c = 0; c < widths.size(); ++c) {
            const std::size_t len = cell_length(cells[c]);
            const std::size_t fill = widths[c] > len ? widths[c] - len : 0;
            const Align a = c < m_table->alignments.size() ? m_table->alignments[c] : Align::None;
            const std::size_t left = a == Align::Right ? fill : a == Align::Center ? fill / 2 : 0;
            const std::size_t right = fill - left;
            line.spans.push_back(Span{" "});
            if (left > 0) line.spans.push_back(Span{std::string(left, ' ')});
            for (const auto& s : cells[c]) line.spans.push_back(s);
            if (right > 0) line.spans.push_back(Span{std::string(right, ' ')});
            line.spans.push_back(Span{" "});
            line.spans.push_back(Span{"│", border});
        }
        return line;
    }

    void draw_table() {
        if (!m_table) return;
        flush_pending();
        Table& t = *m_table;
        std::size_t n = t.header.size();
        for (const auto& r : t.rows) n = std::max(n, r.size());
        if (n == 0) return;
        t.header.resize(n);
        for (auto& r : t.rows) r.resize(n);
        std::vector<std::size_t> widths(n, 1);
        for (std::size_t c = 0; c < n; ++c) {
            widths[c] = std::max(widths[c], cell_length(t.header[c]));
            for (const auto& r : t.rows) widths[c] = std::max(widths[c], cell_length(r[c]));
        }
        std::size_t need = 3 * n + 1;
        for (auto w : widths) need += w;
        const Style muted = Style{}.fg(m_theme.text_muted);
        if (m_width != kNoWidthLimit && need > m_width) {
            bool labels = false;
            for (const auto& h : t.header) labels = labels || !qorva_base::trim(cell_text(h)).empty();
            for (const auto& r : t.rows) {
                if (std::all_of(r.begin(), r.end(), [](const auto& c) { return cell_blank(c); })) continue;
                Line first;
                first.spans.push_back(Span{"• ", muted});
                for (const auto& s : r[0]) first.spans.push_back(s);
                m_lines.push_back(std::move(first));
                std::vector<Span> rest;
                bool shown = false;
                for (std::size_t c = 1; c < n; ++c) {
                    if (cell_blank(r[c])) continue;
                    if (shown) rest.push_back(Span{" · ", muted});
                    shown = true;
                    if (labels) {
                        const std::string label(qorva_base::trim(cell_text(t.header[c])));
                        if (!label.empty()) rest.push_back(Span{label + ": ", muted});
                    }
                    for (const auto& s : r[c]) rest.push_back(s);
                }
                if (shown) {
                    Line second;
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
            for (std::size_t k = 0; k < widths[c] + 2; ++k) run += "─";
            sep.spans.push_back(Span{std::move(run), muted});
            sep.spans.push_back(Span{c + 1 == n ? "┤" : "┼", muted});
        }
        m_lines.push_back(std::move(sep));
        for (const auto& r : t.rows) m_lines.push_back(table_row_line(r, widths));
    }

    std::uint16_t m_width;
    const Theme& m_theme;
    std::vector<Line> m_lines;
    std::vector<Span> m_spans;
    std::vector<std::optional<std::uint64_t>> m_lists;
    std::vector<bool> m_loose;
    std::vector<std::string> m_links;
    std::optional<std::string> m_link;
    std::optional<std::string> m_item_prefix;
    std::optional<Table> m_table;
    std::optional<Colour> m_heading;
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

struct Cache {
    std::unordered_map<std::uint64_t, RenderedMarkdown> entries;
    std::deque<std::uint64_t> order;
};

} // namespace

std::string repair_nested_fences(std::string_view text) {
    std::vector<std::string_view> lines; // with their endings
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t nl = text.find('\n', start);
        const std::size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
        lines.push_back(text.substr(start, end - start));
        start = end;
    }
    auto content_of = [](std::string_view line) {
        while (!line.empty() && line.back() == '\n') line.remove_suffix(1);
        while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        return line;
    };
    std::vector<FenceLine> fences;
    for (std::size_t i = 0; i < lines.size(); ++i)
        if (auto f = fence_of(content_of(lines[i]), i)) fences.push_back(*f);
    std::vector<std::size_t> new_run(lines.size(), 0);
    std::vector<std::size_t> stack; // indexes into fences
    bool changed = false;
    for (std::size_t k = 0; k < fences.size(); ++k) {
        const FenceLine& f = fences[k];
        if (f.info || stack.empty() || f.ch != fences[stack.back()].ch || f.run < fences[stack.back()].run) {
            stack.push_back(k);
            continue;
        }
        const std::size_t opener = stack.back();
        stack.pop_back();
        std::size_t inner = 0;
        for (std::size_t m = opener + 1; m < k; ++m) inner = std::max(inner, fences[m].run);
        if (inner >= fences[opener].run) {
            new_run[fences[opener].line] = inner + 1;
            new_run[f.line] = inner + 1;
            changed = true;
        }
    }
    if (!changed) return std::string(text);
    std::string out;
    out.reserve(text.size() + 16);
    std::size_t fi = 0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        while (fi < fences.size() && fences[fi].line < i) ++fi;
        if (new_run[i] == 0) {
            out += lines[i];
            continue;
        }
        const FenceLine& f = fences[fi];
        const std::string_view content = content_of(lines[i]);
        out.append(f.indent, ' ');
        out.append(new_run[i], f.ch);
        out += content.substr(f.rest_at);
        out += lines[i].substr(content.size());
    }
    return out;
}

RenderedMarkdown render_markdown(std::string_view text, std::uint16_t width, const Theme& theme) {
    thread_local Cache cache;
    qorva_base::SipHasher13 hasher;
    hasher.write(text);
    hasher.write_u8(0xFF);
    hasher.write_u16_le(width);
    palette_hash(theme, hasher);
    const std::uint64_t key = hasher.finish();
    if (auto it = cache.entries.find(key); it != cache.entries.end()) return it->second;
    ++t_parses;
    const std::string repaired = repair_nested_fences(text);
    RenderedMarkdown result = Renderer(width, theme).run(repaired);
    if (cache.entries.emplace(key, result).second) {
        cache.order.push_back(key);
        if (cache.order.size() > 4096) {
            cache.entries.erase(cache.order.front());
            cache.order.pop_front();
        }
    }
    return result;
}

std::uint64_t markdown_parse_count() { return t_parses; }

} // namespace qorva_cli::tui
