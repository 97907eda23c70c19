/*
 * Runs the slash command palette: typing narrows a list of commands, and Enter hands the chosen
 * one to the caller as an outcome. refresh_rows turns the query into m_rows, a flat list of
 * category headers and entries, and places m_selected on an entry; it must run after each change
 * of the query, because key handling and drawing both rely on those two fields. Usage is recorded
 * in the frecency store when a command is run, and it orders the groups while the query is empty.
 */
#include <qorva_cli/tui/surfaces/palette/palette.hpp>

#include <qorva_cli/tui/text/fill.hpp>
#include <qorva_cli/tui/text/panel.hpp>

#include <qorva_base/utf8.hpp>
#include <qorva_term/layout/layout.hpp>
#include <qorva_term/widgets/widgets.hpp>

#include <algorithm>
#include <chrono>
#include <optional>

namespace qorva_cli::tui {

using qorva_term::KeyCode;
using qorva_term::Line;
using qorva_term::Modifier;
using qorva_term::Rect;
using qorva_term::Span;
using qorva_term::Style;

namespace {

// Order of the groups on screen. refresh_rows walks this list, so a command whose category is
// missing here would get no row.
constexpr SlashCategory kCategories[] = {SlashCategory::Session,         SlashCategory::ModelProvider,
                                         SlashCategory::ContextMemory,   SlashCategory::ToolsExtensions,
                                         SlashCategory::Workflow,        SlashCategory::Diagnostics};

// Accepts ASCII letters, digits, - and _, and a slash only as the first character. Every accepted
// character is one byte, which is what lets handle_key append with a cast and delete with
// pop_back.
bool query_char(char32_t c, bool query_empty) {
    if (c < 0x80 && ((c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || (c >= U'0' && c <= U'9'))) return true;
    return c == U'-' || c == U'_' || (c == U'/' && query_empty);
}

// Seconds since the epoch, taken from the store's own clock when it has one, so that scores can be
// computed against a chosen time.
std::uint64_t unix_now(const FrecencyStore& store) {
    if (store.clock) return store.clock();
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// Form used to compare names: all leading slashes go and ASCII letters become lower case, so
// "//Model" gives "model". Other bytes are kept as they are.
std::string bare(std::string_view text) {
    while (!text.empty() && text.front() == '/') text.remove_prefix(1);
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

} // namespace

// Leaves a margin and caps the box at 72 by 20: an area of 100 by 30 gives 72 by 20, and 40 by 10
// gives 32 by 6. Below 9 columns or 8 rows the fixed small sizes avoid an unsigned wrap, and the
// final minimum keeps the box within the area, so 2 rows stay 2 and not 3.
Rect palette_box(Rect area) {
    const std::uint16_t w = area.width, h = area.height;
    std::uint16_t width = w >= 9 ? std::min<std::uint16_t>(static_cast<std::uint16_t>(w - 8), 72) : 1;
    width = std::min(width, w);
    std::uint16_t height = h >= 8 ? static_cast<std::uint16_t>(h - 4) : 3;
    height = std::min<std::uint16_t>({height, h, 20});
    return centred_rect(area, width, height);
}

// An empty `frecency_file` means that usage is saved through the store's own default. The rows are
// built here so that the first key or draw finds them ready.
PaletteSurface::PaletteSurface(std::vector<SlashCommand> entries, FrecencyStore frecency,
                               std::filesystem::path frecency_file)
    : m_entries(std::move(entries)), m_frecency(std::move(frecency)), m_frecency_file(std::move(frecency_file)) {
    refresh_rows();
}

PaletteSurface::PaletteSurface() : PaletteSurface(builtin_slash_commands(), FrecencyStore::load(), {}) {}

void PaletteSurface::refresh_rows() {
    std::vector<SlashCommand> kept;
    std::optional<std::string> best;
    if (!m_query.empty()) {
        const std::string bare_query = bare(m_query);
        std::vector<std::pair<std::uint32_t, const SlashCommand*>> scored;
        for (const auto& entry : m_entries) {
            // The whole query is the pattern: it holds no white space, so it is a single atom.
            auto fuzzy = m_matcher.score(m_query, entry.name + " " + entry.description);
            if (!fuzzy) continue;
            const std::string name = bare(entry.name);
            // An exact name gets the largest bonus and a prefix the next, so "mod" lifts "/model"
            // by 500000 over a command that matched through its description. A query of just "/"
            // has an empty bare form, which every name starts with, so the fuzzy score decides.
            const std::uint64_t bonus = name == bare_query ? 1000000 : name.starts_with(bare_query) ? 500000 : 0;
            // Summed in 64 bits and capped, so the narrowing cast below cannot wrap a high score
            // into a low one.
            const std::uint64_t total = std::min<std::uint64_t>(std::uint64_t{*fuzzy} + bonus, UINT32_MAX);
            scored.emplace_back(static_cast<std::uint32_t>(total), &entry);
        }
        std::stable_sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
        for (const auto& [score, entry] : scored) kept.push_back(*entry);
        // Grouping may move the best match away from the top, so its name is remembered to find
        // its row again below.
        if (!kept.empty()) best = kept.front().name;
    } else {
        kept = m_entries;
    }
    // Read once, so that each comparison in the sorts uses the same time and the order stays
    // consistent.
    const std::uint64_t now = unix_now(m_frecency);
    std::vector<PaletteRow> rows;
    for (const SlashCategory category : kCategories) {
        std::vector<SlashCommand> group;
        for (const auto& entry : kept)
            if (entry.category == category) group.push_back(entry);
        if (group.empty()) continue;
        // With a query the group keeps the score order it inherited from `kept`. Ties in frecency
        // keep the order of m_entries, since the sort is stable.
        if (m_query.empty())
            std::stable_sort(group.begin(), group.end(), [&](const SlashCommand& a, const SlashCommand& b) {
                return m_frecency.score(a.name, now) > m_frecency.score(b.name, now);
            });
        rows.push_back(PaletteRow{true, category, {}});
        for (auto& entry : group) rows.push_back(PaletteRow{false, category, std::move(entry)});
    }
    m_rows = std::move(rows);
    m_selected = 0;
    // Row 0 is a header whenever there are rows, so index 0 is no valid selection. The best match
    // wins; without one the first entry is taken. With no rows m_selected stays 0, which Enter
    // checks for.
    std::optional<std::size_t> first_entry;
    for (std::size_t i = 0; i < m_rows.size(); ++i) {
        if (m_rows[i].header) continue;
        if (!first_entry) first_entry = i;
        if (best && m_rows[i].entry.name == *best) {
            m_selected = i;
            return;
        }
    }
    if (first_entry) m_selected = *first_entry;
}

SurfaceOutcome PaletteSurface::handle_key(const qorva_term::Key& key, App&) {
    switch (key.code) {
        case KeyCode::Backspace:
            if (!m_query.empty()) m_query.pop_back();
            refresh_rows();
            return outcome::None{};
        case KeyCode::Enter: {
            if (m_selected >= m_rows.size() || m_rows[m_selected].header) return outcome::None{};
            const std::string name = m_rows[m_selected].entry.name;
            m_frecency.record(name);
            // The result of saving is ignored on purpose of control flow: the command is still
            // returned if the usage file cannot be written.
            if (m_frecency_file.empty()) (void)m_frecency.save();
            else (void)m_frecency.save_to(m_frecency_file);
            return outcome::RunCommand{name};
        }
        case KeyCode::Up:
            // Steps over headers and stays put if no entry lies above. With rows header, entry,
            // entry, header, entry, Up from 4 goes to 2, and Down from 2 returns to 4.
            for (std::size_t i = m_selected; i > 0; --i)
                if (!m_rows[i - 1].header) {
                    m_selected = i - 1;
                    break;
                }
            return outcome::None{};
        case KeyCode::Down:
            for (std::size_t i = m_selected + 1; i < m_rows.size(); ++i)
                if (!m_rows[i].header) {
                    m_selected = i;
                    break;
                }
            return outcome::None{};
        case KeyCode::Char: {
            if (query_char(key.ch, m_query.empty())) {
                m_query.push_back(static_cast<char>(key.ch));
                refresh_rows();
                return outcome::None{};
            }
            // A character the query cannot hold turns the input back into ordinary text: the query
            // "model" followed by a space is passed on as "/model ". The character is a code
            // point, so it is encoded as UTF-8 and not cast to one byte.
            std::string text = "/" + m_query;
            qorva_base::append_utf8(text, key.ch);
            return outcome::PasteToActive{std::move(text)};
        }
        case KeyCode::Esc: return outcome::CloseOverlay{};
        default: return outcome::None{};
    }
}

void PaletteSurface::draw(qorva_term::Frame& frame, Rect area, App&, const Theme& theme) {
    if (area.empty()) return;
    auto& buf = frame.buffer;
    const Rect box = palette_box(area);
    qorva_term::draw_clear(buf, box);
    buf.set_style(box, Style{}.bg(theme.surface_raised));
    const Rect inner = qorva_term::draw_block(
        buf, box,
        qorva_term::Block{.title = " /  command ",
                          .borders = true,
                          .border_style = Style{}.fg(theme.border_strong).bg(theme.surface_raised),
                          .title_style = Style{}.fg(theme.text_faint).bg(theme.surface_raised)});
    if (inner.empty()) return;
    const Style base = Style{}.bg(theme.surface_raised);
    // One row for the query, one for the key hints, and the rest for the list.
    const auto parts = qorva_term::split(inner, qorva_term::Direction::Vertical,
                                         {qorva_term::Constraint::length(1), qorva_term::Constraint::min(1),
                                          qorva_term::Constraint::length(1)});
    draw_lines(buf, parts[0],
               {Line{{Span{"/ ", Style{}.fg(theme.accent).add(Modifier::Bold)}, Span{m_query, Style{}.fg(theme.text)}}}},
               base);

    std::vector<Line> lines;
    const Rect list = parts[1];
    if (m_rows.empty()) {
        lines.push_back(Line{{Span{"no commands match", Style{}.fg(theme.text_faint)}}});
    } else {
        const std::size_t height = list.height;
        // Scrolls so that the selected row is at most the last one visible: row 12 in a list 10
        // high starts at 3. Headers count as rows here. The zero test keeps height - 1 from
        // wrapping.
        const std::size_t first = height == 0 ? 0 : (m_selected > height - 1 ? m_selected - (height - 1) : 0);
        for (std::size_t i = first; i < m_rows.size() && lines.size() < height; ++i) {
            const PaletteRow& row = m_rows[i];
            if (row.header) {
                lines.push_back(Line{{Span{std::string(slash_category_title(row.category)),
                                           Style{}.fg(theme.text_faint).add(Modifier::Bold)}}});
                continue;
            }
            const bool selected = i == m_selected;
            // Names are padded to 11 characters to line up the descriptions; a return mark, where
            // present, comes between the two.
            Line line{{Span{selected ? "› " : "  ", Style{}.fg(theme.accent)},
                       Span{pad_chars(row.entry.name, 11),
                            Style{}.fg(selected ? theme.accent : theme.text).add(Modifier::Bold)}}};
            if (row.entry.return_mark) line.spans.push_back(Span{"↩ ", Style{}.fg(theme.warning).add(Modifier::Bold)});
            line.spans.push_back(Span{row.entry.description, Style{}.fg(selected ? theme.text_muted : theme.text_faint)});
            lines.push_back(std::move(line));
        }
    }
    draw_lines(buf, list, std::move(lines), base);
    const Style key = Style{}.fg(theme.accent), label = Style{}.fg(theme.text_faint);
    draw_lines(buf, parts[2],
               {Line{{Span{"↑↓", key}, Span{" move", label}, Span{"   "}, Span{"⏎", key}, Span{" run", label}, Span{"   "},
                      Span{"esc", key}, Span{" close", label}}}},
               base);
}

} // namespace qorva_cli::tui
