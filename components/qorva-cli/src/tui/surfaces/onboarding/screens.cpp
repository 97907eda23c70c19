/*
 * Draws the current onboarding step as a titled card in the middle of the given area.
 * draw_onboarding_step clears the area, asks card_size for the outer size, and passes the card's
 * interior to the code for that step, which cuts it into row bands and fills them with styled
 * lines. Band heights and card sizes are chosen separately, so a change to one step's layout
 * usually touches both. The surface is read for its state, and the text cursor is the one thing
 * written back to it, anew on each draw.
 */
#include <qorva_cli/tui/surfaces/onboarding/screens.hpp>

#include <qorva_cli/providers/known_providers.hpp>
#include <qorva_cli/tui/render/banner.hpp>
#include <qorva_cli/tui/surfaces/onboarding/onboarding.hpp>
#include <qorva_cli/tui/text/panel.hpp>
#include <qorva_cli/tui/text/wrap.hpp>

#include <qorva_base/text.hpp>
#include <qorva_term/text/width.hpp>
#include <qorva_term/widgets/widgets.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <initializer_list>

namespace qorva_cli::tui {

using qorva_term::Line;
using qorva_term::Modifier;
using qorva_term::Rect;
using qorva_term::Span;
using qorva_term::Style;

namespace {

/// The key field shows one of these per character of the key.
constexpr std::string_view kMask = "•";

// Puts half of the spare columns, rounded down, in front as blanks: a 5-column line in 10 columns
// gets 2. A line that already fills the width is left alone, which also keeps the unsigned
// subtraction from wrapping.
Line centred(Line line, std::uint16_t width) {
    const std::size_t w = line.width();
    if (w < width) line.spans.insert(line.spans.begin(), Span{std::string((width - w) / 2, ' '), {}});
    return line;
}

/// Consecutive row bands of the given heights from the top of `area`; bands past its bottom
/// are empty.
std::vector<Rect> stack(Rect area, std::initializer_list<std::uint16_t> heights) {
    // The result has one band per height even when there is no room, so callers may index it by
    // position. An area 5 rows high cut as {2, 1, 13, 1} gives heights 2, 1, 2 and 0. Because
    // `taken` is capped at `room`, y cannot pass the bottom and `room` cannot wrap.
    std::vector<Rect> out;
    std::uint16_t y = area.y;
    for (const std::uint16_t h : heights) {
        const std::uint16_t room = static_cast<std::uint16_t>(area.bottom() - y);
        const std::uint16_t taken = std::min(h, room);
        out.push_back(Rect{area.x, y, area.width, taken});
        y = static_cast<std::uint16_t>(y + taken);
    }
    return out;
}

// Draws on the first row of the band, whatever its height. Empty bands are skipped here, so
// callers can pass whatever stack returned without checking that it fitted.
void draw_line(qorva_term::Buffer& buf, Rect row, const Line& line) {
    if (row.empty()) return;
    (void)qorva_term::draw_paragraph(buf, Rect{row.x, row.y, row.width, 1}, qorva_term::Paragraph{{line}, false, 0, {}});
}

void draw_centred(qorva_term::Buffer& buf, Rect row, Line line) { draw_line(buf, row, centred(std::move(line), row.width)); }

/// Lines drawn one per row from the top, each centred, cut at the bottom.
void draw_centred_lines(qorva_term::Buffer& buf, Rect area, std::vector<Line> lines) {
    for (std::size_t i = 0; i < lines.size() && i < area.height; ++i)
        draw_centred(buf, Rect{area.x, static_cast<std::uint16_t>(area.y + i), area.width, 1}, std::move(lines[i]));
}

// Returns the interior left by the border. The border and title styles repeat the surface
// background that was just laid over the whole area, so the frame blends with the card.
Rect card_block(qorva_term::Buffer& buf, Rect area, std::string_view title, const Theme& theme) {
    buf.set_style(area, Style{}.bg(theme.surface));
    return qorva_term::draw_block(buf, area,
                                  qorva_term::Block{.title = std::string(title),
                                                    .borders = true,
                                                    .border_style = Style{}.fg(theme.border_strong).bg(theme.surface),
                                                    .title_style = Style{}.fg(theme.text_faint).bg(theme.surface).add(Modifier::Bold)});
}

/// The cursor column of `input` on screen: the columns of its first `cursor` characters.
std::size_t visual_cursor(const qorva_term::TextInput& input, bool masked) {
    // A masked field shows one bullet per grapheme, so the cursor column is simply the capped
    // count. Unmasked text adds up real widths: with the cursor after two graphemes of width 2 the
    // column is 4, where the masked field would give 2.
    const auto gs = qorva_term::graphemes(input.value());
    if (masked) return std::min(input.cursor(), gs.size());
    std::size_t col = 0;
    for (std::size_t i = 0; i < input.cursor() && i < gs.size(); ++i) col += gs[i].width;
    return col;
}

// Draws a bordered one-line input. Only a focused field reports a cursor, both to the frame and
// through `cursor`; an unfocused one leaves both as they were.
void draw_text_field(qorva_term::Frame& frame, Rect area, const qorva_term::TextInput& input, std::string_view placeholder,
                     bool focused, bool masked, const Theme& theme, std::optional<std::pair<std::uint16_t, std::uint16_t>>& cursor) {
    if (area.empty()) return;
    auto& buf = frame.buffer;
    buf.set_style(area, Style{}.bg(theme.bg));
    const Rect inner = qorva_term::draw_block(
        buf, area, qorva_term::Block{.title = {}, .borders = true, .border_style = Style{}.fg(focused ? theme.accent : theme.border_strong).bg(theme.bg), .title_style = {}});
    // The border may use up a small area, leaving no row for the text or the cursor.
    if (inner.empty()) return;
    Line line{{coloured_span("› ", theme.accent)}};
    if (input.value().empty()) {
        line.spans.push_back(coloured_span(std::string(placeholder), theme.text_faint));
    } else if (masked) {
        std::string shown;
        // Bullets are counted by grapheme, as in visual_cursor, so the cursor lines up with them.
        // The key's own text does not reach the buffer.
        for (std::size_t i = 0, n = qorva_term::graphemes(input.value()).size(); i < n; ++i) shown += kMask;
        line.spans.push_back(coloured_span(std::move(shown), theme.text));
    } else {
        line.spans.push_back(coloured_span(input.value(), theme.text));
    }
    draw_line(buf, inner, line);
    if (focused) {
        // The 2 is the width of the prompt drawn before the text. The column is capped at the last
        // one inside the border: with inner.x 10, width 20 and 25 columns typed, 37 becomes 29.
        const std::size_t col = std::min<std::size_t>(inner.x + 2 + visual_cursor(input, masked), inner.right() - 1);
        cursor.emplace(static_cast<std::uint16_t>(col), inner.y);
        frame.set_cursor(static_cast<std::uint16_t>(col), inner.y);
    }
}

// The marker and the blanks that replace it are both two columns wide, so the text does not shift
// when the selection moves.
Line option_line(bool selected, std::string_view text, std::string_view hint, const Theme& theme) {
    return Line{{selected ? coloured_span("▸ ", theme.accent) : coloured_span("  ", theme.text_faint),
                 coloured_span(std::string(text), selected ? theme.text : theme.text_muted, selected),
                 coloured_span(fmt::format("   {}", hint), theme.text_faint)}};
}

Line marked_choice(bool selected, std::string_view text, const Theme& theme) {
    return Line{{coloured_span(selected ? "▸ " : "  ", theme.accent), coloured_span(std::string(text), selected ? theme.text : theme.text_muted, selected)}};
}

Line quorvel_line(const Theme& theme) { return Line{{coloured_span("Quorvel", theme.accent, true)}}; }

// Lays out the whole connect card: banner, status, detected keys, key field with live feedback,
// the three options and the progress trail. It reads the surface and redraws everything, so no
// layout state is kept between frames.
void draw_connect(OnboardingSurface& w, qorva_term::Frame& frame, Rect inner, const Theme& theme) {
    auto& buf = frame.buffer;
    // Rows for the detected block: a heading, one row per key and one more, so 3 keys take 5. With
    // no detected keys the block and its spacing vanish.
    const std::uint16_t d = w.detected.empty() ? 0 : static_cast<std::uint16_t>(w.detected.size() + 2);
    // Every choice stays on the card: on a short terminal the banner gives up its rows first
    // (down to the one-line wordmark, then to nothing).
    const int below_banner = 13 + d;
    // 13 + d is the sum of the heights after the banner in the stack call below, so the two must
    // change together. With d at 0, 24 rows inside the card leave 11 and the banner takes its full
    // 9, 15 rows leave it 2, and 12 rows give -1, which clamps to 0. The signed cast is what
    // allows that negative step.
    const auto banner = static_cast<std::uint16_t>(std::clamp(static_cast<int>(inner.height) - below_banner, 0, 9));
    // Bands 3, 7 and 9 are gaps that are never drawn; the others are used by index below, so
    // inserting a band shifts those indices.
    const auto rows = stack(inner, {banner, 1, d, 1, 1, 3, 1, 1, 3, 1, 1});
    if (!rows[0].empty()) render_banner(buf, rows[0], theme.accent, theme.text_muted);
    const std::size_t n = w.saved.size();
    draw_centred(buf, rows[1],
                 Line{{coloured_span(n > 0 ? fmt::format("{} provider{} connected · add another or continue", n, n == 1 ? "" : "s")
                                  : std::string("connect a provider to begin"),
                            theme.text_faint)}});
    if (d > 0) {
        std::vector<Line> lines{Line{{coloured_span("Detected in your environment — press the number to connect:", theme.accent, true)}}};
        for (std::size_t i = 0; i < w.detected.size(); ++i) {
            const DetectedKey& k = w.detected[i];
            lines.push_back(Line{{coloured_span(fmt::format("  {} ", i + 1), theme.accent, true), coloured_span(k.env_var, theme.text),
                                  coloured_span(" → ", theme.text_faint),
                                  coloured_span(std::string(onboarding_provider_name(k.provider)), theme.text_muted)}});
        }
        // Adding all is offered from two keys up, as a single key already has its own number.
        if (w.detected.size() >= 2)
            lines.push_back(Line{{coloured_span("  a ", theme.accent, true), coloured_span("add all detected keys", theme.text)}});
        // With two or more keys the line above has used the block's spare row: 3 keys make 6 lines
        // for 5 rows, and the height test in the loop drops this blank. With one key it fits and
        // separates the block from what follows.
        lines.emplace_back();
        for (std::size_t i = 0; i < lines.size() && i < rows[2].height; ++i)
            draw_line(buf, Rect{rows[2].x, static_cast<std::uint16_t>(rows[2].y + i), rows[2].width, 1}, lines[i]);
    }
    draw_line(buf, rows[4],
              Line{{coloured_span(w.detected.empty() ? "Paste your provider API key — we'll detect which provider."
                                            : "Or paste a different API key — we'll detect which provider.",
                         theme.text_muted)}});
    draw_text_field(frame, rows[5], w.key_input, "paste your provider API key here", w.editing_key, true, theme, w.cursor);
    const std::string_view typed = qorva_base::trim(w.key_input.value());
    // The feedback row holds one message. A failed validation takes precedence over live
    // detection, and with neither an error nor typed text the row stays blank.
    if (w.validation_error) {
        draw_line(buf, rows[6],
                  Line{{coloured_span("✗ ", theme.error), coloured_span(std::string(onboarding_provider_name(w.validation_error->first)), theme.text),
                        coloured_span(" — " + w.validation_error->second, theme.error)}});
    } else if (!typed.empty()) {
        // Detection runs again on each draw over the trimmed text, so the hint follows the field
        // without any stored result that could go stale.
        const providers::KeyDetection found = providers::detect_provider_from_key(typed);
        Line status;
        if (found.kind == providers::KeyDetection::Kind::Provider)
            status = Line{{coloured_span("• ", theme.accent), coloured_span(std::string(onboarding_provider_name(found.provider)), theme.text),
                           coloured_span(" detected — press ⏎ to validate.", theme.text_faint)}};
        else if (found.kind == providers::KeyDetection::Kind::Ambiguous)
            status = Line{{coloured_span("Ambiguous sk- key — press ⏎ to pick the provider.", theme.text_faint)}};
        else
            status = Line{{coloured_span("Unrecognized key — press ⏎ to pick the provider.", theme.text_faint)}};
        draw_line(buf, rows[6], status);
    }
    const Line options[] = {
        option_line(w.choice == ConnectChoice::ApiKey, "Enter an API key — any major provider", "⏎", theme),
        option_line(w.choice == ConnectChoice::Ollama, "Use Ollama — a local model, no API key needed", "o", theme),
        option_line(w.choice == ConnectChoice::Skip, "Skip for now (set up a provider later from /config)", "s", theme),
    };
    // Three is the size of the options array as well as the height of band 8. On a short card the
    // last options are cut first.
    for (std::uint16_t i = 0; i < 3 && i < rows[8].height; ++i)
        draw_line(buf, Rect{rows[8].x, static_cast<std::uint16_t>(rows[8].y + i), rows[8].width, 1}, options[i]);
    draw_centred(buf, rows[10],
                 Line{{coloured_span("● Connect", theme.accent), coloured_span("   ─   ", theme.border_strong), coloured_span("○ Ready", theme.text_faint)}});
}

// Lists the known providers for a key that detection could not settle. The key is still in the
// input field, so the reason shown is worked out from it again.
void draw_pick(OnboardingSurface& w, qorva_term::Buffer& buf, Rect inner, const Theme& theme) {
    const auto rows = stack(inner, {2, 1, 13, 1});
    const bool ambiguous = providers::detect_provider_from_key(qorva_base::trim(w.key_input.value())).kind ==
                           providers::KeyDetection::Kind::Ambiguous;
    draw_centred_lines(buf, rows[0],
                       {Line{{coloured_span("Which provider issued it?", theme.text, true)}},
                        Line{{coloured_span(ambiguous ? "That sk- key could belong to several providers."
                                             : "We couldn't recognize that key's prefix.",
                                   theme.text_faint)}}});
    const std::size_t height = rows[2].height;
    std::size_t first = 0;
    // The enum value doubles as an index into KNOWN_PROVIDERS, so the enumerators and that table
    // must keep the same order.
    const auto picked = static_cast<std::size_t>(w.picked_provider);
    // When the band got fewer than its 13 rows, the list scrolls just far enough to put the picked
    // row at the bottom. With height 5, pick 7 gives first = 3 and shows rows 3 to 7, while pick 4
    // still starts at 0. The 13 must match the height given to stack above.
    if (height > 0 && height < 13 && picked >= height - 1) first = picked + 1 - height;
    std::vector<Line> list;
    // There is no lower limit to the rows collected here; draw_centred_lines cuts those that do
    // not fit.
    for (std::size_t i = first; i < providers::KNOWN_PROVIDERS.size(); ++i) {
        const bool at = i == picked;
        list.push_back(Line{{coloured_span(at ? "▸ " : "  ", theme.accent),
                             coloured_span(std::string(providers::KNOWN_PROVIDERS[i].display_name), at ? theme.text : theme.text_muted, at)}});
    }
    draw_centred_lines(buf, rows[2], std::move(list));
    draw_centred(buf, rows[3], Line{{coloured_span("↑↓ choose · ⏎ validate · esc to edit the key", theme.text_muted)}});
}

void draw_ollama_pick(const OnboardingSurface& w, qorva_term::Buffer& buf, Rect inner, const Theme& theme) {
    // The list gets what remains after the two heading rows, the gap and the footer: 18 rows
    // inside give it 14. Testing the height first keeps the subtraction from going negative and
    // then wrapping in the cast. With 4 rows the list has its single row and the footer has none.
    const auto rows = stack(inner, {2, 1, static_cast<std::uint16_t>(inner.height > 5 ? inner.height - 4 : 1), 1});
    draw_centred_lines(buf, rows[0],
                       {Line{{coloured_span("Which model should Quorvel use?", theme.text, true)}},
                        Line{{coloured_span(fmt::format("Your Ollama server has {} models.", w.ollama_models.size()),
                                            theme.text_faint)}}});
    const std::size_t height = rows[2].height;
    std::size_t first = 0;
    // Keeps the picked model visible as the bottom row once it lies past the first screenful: pick
    // 9 in 6 rows starts at 4 and shows 4 to 9.
    if (height > 0 && w.ollama_pick >= height) first = w.ollama_pick + 1 - height;
    std::vector<Line> list;
    for (std::size_t i = first; i < w.ollama_models.size() && list.size() < height; ++i) {
        const bool at = i == w.ollama_pick;
        list.push_back(Line{{coloured_span(at ? "▸ " : "  ", theme.accent),
                             coloured_span(w.ollama_models[i], at ? theme.text : theme.text_muted, at)}});
    }
    draw_centred_lines(buf, rows[2], std::move(list));
    draw_centred(buf, rows[3], Line{{coloured_span("↑↓ choose · ⏎ use this model · esc back", theme.text_muted)}});
}

// Gives the headline and the detail line for the ready card, depending on how the user connected.
// Two saved keys read "API keys saved for A + B."
std::pair<std::string, std::string> ready_texts(const OnboardingSurface& w) {
    switch (w.mode) {
        case ConnectMode::Keys: {
            std::string names;
            for (std::size_t i = 0; i < w.saved.size(); ++i) {
                if (i > 0) names += " + ";
                names += onboarding_provider_name(w.saved[i].provider);
            }
            return {(w.saved.size() == 1 ? "API key saved for " : "API keys saved for ") + names + ".",
                    "You won't need to enter these again."};
        }
        case ConnectMode::Ollama:
            if (w.ollama_reachable == OllamaReachability::Reachable)
                return {"Connected to Ollama.", "Using your local model — no API calls leave this machine."};
            // Any reachability other than Reachable lands here, including a probe result that was
            // never set to it.
            return {"Ollama not reachable.",
                    "Saved the choice, but nothing answered at localhost:11434. Start Ollama, then send a prompt."};
        case ConnectMode::Skipped:
            return {"Skip for now.", "Browse code freely — connect a provider any time from /config."};
        case ConnectMode::Unset: break;
    }
    // Reached for the unset mode, which has nothing to report; the card then shows a tick with no
    // text.
    return {"", ""};
}

// Collects the card's text as unwrapped lines first, then wraps, trims and centres them in one
// pass at the end. Long paths and endpoints can therefore take several rows without each caller
// counting them.
void draw_ready(const OnboardingSurface& w, qorva_term::Buffer& buf, Rect inner, const Theme& theme) {
    const std::string_view name = qorva_base::trim(w.name_input.value());
    std::vector<Line> lines;
    lines.emplace_back();
    // The greeting needs both a saved key and a name that is not blank; the other modes show the
    // plain wordmark.
    lines.push_back(w.mode == ConnectMode::Keys && !name.empty()
                        ? Line{{coloured_span(fmt::format("Welcome, {}.", name), theme.accent, true)}}
                        : quorvel_line(theme));
    lines.emplace_back();
    auto [headline, detail] = ready_texts(w);
    lines.push_back(Line{{coloured_span("✓ ", theme.success), coloured_span(std::move(headline), theme.text, true)}});
    lines.push_back(Line{{coloured_span(std::move(detail), theme.text_faint)}});
    // While an existing config awaits the keep or overwrite choice, the card shows that choice in
    // place of a save result. Otherwise the result is shown if there is one, and nothing if no
    // save has run.
    if (!w.existing_config) {
        if (w.save_result && !w.save_result->failed) {
            lines.push_back(Line{{coloured_span(fmt::format("Saved to {}", w.save_result->text), theme.text_muted)}});
            // The endpoint the key was checked at went in with it: the next start goes there too.
            if (w.mode == ConnectMode::Keys)
                for (const SavedKey& key : w.saved)
                    if (key.base_url)
                        lines.push_back(Line{{coloured_span(
                            fmt::format("{} endpoint: {} (base_url in [providers.{}])", onboarding_provider_name(key.provider),
                                        *key.base_url, providers::known_provider(key.provider).slug),
                            theme.text_muted)}});
        } else if (w.save_result)
            lines.push_back(Line{{coloured_span(fmt::format("Config not saved: {}", w.save_result->text), theme.warning)}});
    } else {
        lines.emplace_back();
        lines.push_back(Line{{coloured_span(fmt::format("We found an existing config at {}", *w.existing_config), theme.warning)}});
        lines.push_back(marked_choice(!w.keep_existing, "Overwrite — use the providers I just connected", theme));
        lines.push_back(marked_choice(w.keep_existing, "Keep it — leave my existing config untouched", theme));
    }
    lines.emplace_back();
    lines.push_back(Line{{coloured_span(w.existing_config ? "↑↓ choose · ⏎ apply · esc to change your choice"
                                                 : "Press ⏎ to open the workspace · esc to change your choice",
                               theme.text_muted)}});
    std::vector<Line> rows;
    for (auto& part : wrap_styled_lines(std::move(lines), inner.width)) {
        // Blanks where a line broke (and before a marker) do not count for centring.
        while (!part.spans.empty()) {
            // The reference points into the first span and dies with the erase below, so the loop
            // must restart before reading text again. An empty span also yields npos and is
            // removed. A line made of blanks ends with no spans but is still pushed, which
            // preserves the spacing rows.
            std::string& t = part.spans.front().text;
            const std::size_t keep = t.find_first_not_of(' ');
            if (keep == std::string::npos) {
                part.spans.erase(part.spans.begin());
                continue;
            }
            t.erase(0, keep);
            break;
        }
        rows.push_back(std::move(part));
    }
    // Rows past the bottom are cut, so when wrapping makes the text too tall the key hints at the
    // end go first.
    draw_centred_lines(buf, inner, std::move(rows));
}

// Outer size wanted for a step's card, border included, with its title. The title is a view, which
// is sound because card_size returns string literals.
struct CardSize {
    std::uint16_t width;
    std::uint16_t height;
    std::string_view title;
};

CardSize card_size(const OnboardingSurface& w) {
    switch (w.step) {
        case OnboardingStep::Connect: {
            // Same formula as in draw_connect, and the two must agree: 2 detected keys add 4 rows
            // here and take 4 rows there.
            const std::uint16_t d = w.detected.empty() ? 0 : static_cast<std::uint16_t>(w.detected.size() + 2);
            return {80, static_cast<std::uint16_t>(26 + d), " Connect a provider "};
        }
        case OnboardingStep::PickProvider: return {60, 21, " Pick a provider "};
        case OnboardingStep::Validating: return {60, 11, " Validating "};
        case OnboardingStep::ProbingOllama: return {60, 11, " Ollama "};
        case OnboardingStep::KeysSaved: return {60, 13, " Keys saved "};
        case OnboardingStep::Name: return {60, 12, " Almost done "};
        // The 4 extra rows hold the blank, the notice and the two choices that draw_ready adds for
        // an existing config.
        case OnboardingStep::Ready: return {64, static_cast<std::uint16_t>(w.existing_config ? 17 : 13), " Ready "};
        case OnboardingStep::PickOllamaModel:
            // Grows with the list up to 12 models: 3 models ask for 11 rows, and 12 or more ask
            // for 20. Longer lists scroll in draw_ollama_pick.
            return {60, static_cast<std::uint16_t>(std::min<std::size_t>(w.ollama_models.size(), 12) + 8), " Pick a model "};
    }
    return {60, 11, ""};
}

} // namespace

// Entry point for drawing a step. The cursor is dropped first, so a step without a focused field
// leaves none behind from the previous frame. The clear has to come before the background and the
// card, or it would wipe them.
void draw_onboarding_step(OnboardingSurface& w, qorva_term::Frame& frame, Rect area, const Theme& theme) {
    auto& buf = frame.buffer;
    w.cursor.reset();
    qorva_term::draw_clear(buf, area);
    buf.set_style(area, Style{}.bg(theme.bg));
    const CardSize size = card_size(w);
    const Rect inner = card_block(buf, centred_rect(area, size.width, size.height), size.title, theme);
    // On a very small terminal the border can leave no interior, and the step is then not drawn at
    // all.
    if (inner.empty()) return;
    switch (w.step) {
        case OnboardingStep::Connect: draw_connect(w, frame, inner, theme); break;
        case OnboardingStep::PickProvider: draw_pick(w, buf, inner, theme); break;
        case OnboardingStep::PickOllamaModel: draw_ollama_pick(w, buf, inner, theme); break;
        case OnboardingStep::Validating:
            // The provider may be unset, in which case its name is left blank and the optional is
            // not read.
            draw_centred_lines(
                buf, inner,
                {Line{}, quorvel_line(theme), Line{},
                 Line{{coloured_span("⟳ ", theme.accent),
                       coloured_span(fmt::format("Validating your {} key…", (w.validating_provider ? onboarding_provider_name(*w.validating_provider) : "")), theme.text, true)}},
                 Line{{coloured_span("Checking the key with a live request.", theme.text_faint)}}, Line{},
                 Line{{coloured_span("esc to cancel", theme.text_muted)}}});
            break;
        case OnboardingStep::ProbingOllama:
            draw_centred_lines(buf, inner,
                               {Line{}, quorvel_line(theme), Line{},
                                Line{{coloured_span("⟳ ", theme.accent), coloured_span("Checking for a local Ollama server…", theme.text, true)}},
                                Line{{coloured_span("Probing localhost:11434.", theme.text_faint)}}, Line{},
                                Line{{coloured_span("esc to cancel", theme.text_muted)}}});
            break;
        case OnboardingStep::KeysSaved: {
            std::vector<Line> lines{Line{}, quorvel_line(theme), Line{}};
            for (const SavedKey& k : w.saved)
                lines.push_back(Line{{coloured_span("✓ ", theme.success), coloured_span(std::string(onboarding_provider_name(k.provider)), theme.text),
                                      coloured_span(" - saved", theme.text_faint)}});
            lines.emplace_back();
            // Both markers derive from the same flag, so exactly one of the two choices is marked.
            lines.push_back(marked_choice(!w.continue_selected, "Add another provider", theme));
            lines.push_back(marked_choice(w.continue_selected, "Continue", theme));
            draw_centred_lines(buf, inner, std::move(lines));
            break;
        }
        case OnboardingStep::Name: {
            // Bands 1 and 4 are gaps, and the 3-row band holds the field with its border. The
            // field is drawn as focused and unmasked, so this step places the cursor whenever the
            // field has room.
            const auto rows = stack(inner, {1, 1, 1, 3, 1, 1});
            draw_centred(buf, rows[0], quorvel_line(theme));
            draw_centred(buf, rows[2], Line{{coloured_span("What should I call you?", theme.text, true)}});
            draw_text_field(frame, rows[3], w.name_input, "your name", true, false, theme, w.cursor);
            draw_centred(buf, rows[5], Line{{coloured_span("press ⏎ to finish · esc to go back", theme.text_muted)}});
            break;
        }
        case OnboardingStep::Ready: draw_ready(w, buf, inner, theme); break;
    }
}

} // namespace qorva_cli::tui
