/*
 * Builds the rows that change while a turn is streaming: the reasoning text, then the answer so
 * far, then one status row. live_turn_lines reads the App state and appends to the caller's
 * vector, while the small functions above it turn a counter or a duration into a word, a time or a
 * colour. Nothing here keeps state of its own: what moves on screen comes from frame_tick,
 * turn_seed and app.now(), so the animation goes on only as long as the caller redraws with a
 * fresh App state.
 */
#include <qorva_cli/tui/surfaces/workspace/thinking_line.hpp>

#include <qorva_cli/tui/render/markdown.hpp>
#include <qorva_cli/tui/render/reasoning.hpp>
#include <qorva_cli/tui/surfaces/workspace/transcript_lines.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>

namespace qorva_cli::tui {

using qorva_term::Line;
using qorva_term::Modifier;
using qorva_term::Span;
using qorva_term::Style;

namespace {

// The rotating phrases of the thinking line, one per stream.
constexpr std::array<std::string_view, 180> kPhrases = {
    "Stoking the forge", "Tending the hearth", "Tempering the steel", "Quenching the blade", "Folding the steel",
    "Banking the coals", "Hammering the anvil", "Drawing out the billet", "Working the bellows", "Raking the embers",
    "Setting the rivets", "Truing the edge", "Filing the burr", "Striking while hot", "Coaxing the flame",
    "Feeding the firebox", "Forging the chain", "Annealing the work", "Casting the ingot", "Pouring the crucible",
    "Sharpening the bit", "Oiling the hinges", "Setting the keystone", "Squaring the corners", "Planing the grain",
    "Joining the dovetails", "Sanding the edges", "Mortising the joint", "Clamping the glue-up", "Whetting the chisel",
    "Mulling it over", "Turning it over", "Chewing on it", "Weighing the options", "Connecting the dots",
    "Following the thread", "Tracing the logic", "Untangling the knot", "Squinting at the problem", "Sketching the approach",
    "Mapping the terrain", "Charting a course", "Plotting the route", "Sizing it up", "Reading between the lines",
    "Joining the threads", "Reasoning it through", "Sleeping on it briefly", "Letting it marinate", "Considering the angles",
    "Pondering the shape of it", "Lining up the dominoes", "Threading the needle", "Doing the mental math", "Running the numbers",
    "Picturing the outcome", "Imagining the next step", "Reconciling the constraints", "Holding the whole thing in view", "Looking before leaping",
    "Brewing the response", "Steeping the bytes", "Leavening the dough", "Proofing the loaf", "Kneading the logic",
    "Whisking it together", "Simmering the broth", "Reducing the sauce", "Folding in the details", "Plating the answer",
    "Garnishing the reply", "Setting the table", "Letting it rest", "Tasting for seasoning", "Stirring the pot",
    "Toasting the edges", "Caramelizing the surface", "Pressing the cider", "Bottling the result", "Decanting the answer",
    "Assembling the pieces", "Wiring it up", "Bolting it together", "Soldering the joints", "Fitting the parts",
    "Torquing the bolts", "Calibrating the gauges", "Aligning the gears", "Greasing the cogs", "Spinning up the works",
    "Priming the pump", "Topping off the tank", "Warming the engine", "Tuning the carburetor", "Balancing the load",
    "Stacking the blocks", "Squaring the frame", "Laying the foundation", "Pouring the slab", "Raising the rafters",
    "Stringing the cable", "Routing the wires", "Patching it through", "Closing the loop", "Sealing the seams",
    "Buttoning it up", "Tightening the screws", "Lining up the parts", "Snapping it into place", "Dialing it in",
    "Surveying the scene", "Scouting ahead", "Combing the records", "Sifting the findings", "Panning for gold",
    "Casting the net", "Gathering the threads", "Rummaging the shelves", "Foraging for clues", "Digging into it",
    "Spelunking the codebase", "Excavating the details", "Dredging the archives", "Canvassing the options", "Triangulating the answer",
    "Sounding the depths", "Reading the map", "Walking the perimeter", "Checking the corners", "Taking inventory",
    "Drafting the reply", "Penning the response", "Sharpening the prose", "Trimming the fat", "Polishing the phrasing",
    "Finding the right words", "Choosing the verbs", "Tightening the draft", "Outlining the answer", "Threading the argument",
    "Shaping the response", "Wordsmithing it", "Editing on the fly", "Inking the page", "Composing the lines",
    "Rounding out the edges", "Filling in the blanks", "Connecting the paragraphs", "Stitching it together", "Drawing the conclusions",
    "Consulting the rubber duck", "Asking the oracle", "Spinning the dials", "Counting the electrons", "Herding the photons",
    "Chasing the runtime", "Coaxing the daemon", "Bribing the cache", "Negotiating with the linker", "Wrangling the pointers",
    "Petting the type system", "Befriending the borrow checker", "Summoning the answer", "Channeling the muse", "Reticulating the splines",
    "Buffering brilliance", "Defragmenting thoughts", "Recompiling the plan", "Warming up the cores", "Spooling up",
    "Catching the train of thought", "Aligning the stars", "Waiting on the muse", "Loading the good part", "Chasing down the answer",
    "Cranking the handle", "Turning the crank", "Greasing the wheels", "Winding the spring", "Setting the gears in motion",
};
// thinking_tip takes its index modulo the array size, so tips can be added or dropped if the
// declared size is changed too. A size larger than the list would leave empty tips at the end.
constexpr std::array<std::string_view, 8> kTips = {
    "Use /btw to ask a quick side question without interrupting",
    "Press Ctrl+E to expand tool details",
    "Mouse-wheel scrolls the transcript",
    "↓ jump to latest scrollback hint appears when scrolled up",
    "Approval modal opens for mutating tools — Y/N to decide",
    "Sources block at turn-end collects all cited URLs",
    "Press Ctrl+C twice to exit",
    "Type /doctor to check provider health",
};

// live_turn_lines picks from these with a literal modulo 4, so a change in the number of glyphs
// must be made there as well.
constexpr std::array<std::string_view, 4> kGlyphs = {"✻", "⋆", "✦", "✷"};

// Fractions are cut off, so 1.9 seconds gives 1. A start at or after now gives 0; without that
// check a negative count would turn into a huge unsigned number.
std::uint64_t whole_seconds(Instant now, Instant since) {
    if (since >= now) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now - since).count());
}

} // namespace

// Numbers past the end wrap round, so any seed is valid: 185 gives index 5, "Banking the coals".
// The view points at a static literal and stays valid.
std::string_view thinking_phrase(std::uint64_t n) { return kPhrases[n % kPhrases.size()]; }
// Wraps in the same way: with eight tips, number 8 shows the first one again.
std::string_view thinking_tip(std::uint64_t n) { return kTips[n % kTips.size()]; }

// Shows at most two units and drops the smaller rest: 59 gives "59s", 60 gives "1m 0s", and 3725
// gives "1h 2m" without its 5 seconds. Hours are not folded into days.
std::string thinking_elapsed(std::uint64_t s) {
    if (s < 60) return fmt::format("{}s", s);
    if (s < 3600) return fmt::format("{}m {}s", s / 60, s % 60);
    return fmt::format("{}h {}m", s / 3600, (s % 3600) / 60);
}

// q is the number of seconds since the stream last delivered something. Up to 3 seconds the accent
// colour stays, then it moves towards the error colour and reaches it at 8.
Colour stall_colour(const Theme& theme, double q) {
    if (q < 3.0) return theme.accent;
    // The fade takes five seconds: q = 5.5 gives t = 0.5, and from 8 on the clamp holds t at 1.
    const double t = std::clamp((q - 3.0) / 5.0, 0.0, 1.0);
    const Colour a = theme.accent, b = theme.error;
    // Only RGB colours have channels that can be mixed, so both ends must be of that kind.
    if (a.kind == Colour::Kind::Rgb && b.kind == Colour::Kind::Rgb) {
        auto mix = [t](std::uint8_t x, std::uint8_t y) {
            // Each channel is interpolated as a double and rounded: from 100 to 200 at t = 0.5
            // gives 150. A falling channel works too, since the difference may be negative.
            const double v = std::round(static_cast<double>(x) + (static_cast<double>(y) - static_cast<double>(x)) * t);
            return static_cast<std::uint8_t>(std::clamp(v, 0.0, 255.0));
        };
        return Colour::rgb(mix(a.r, b.r), mix(a.g, b.g), mix(a.b, b.b));
    }
    // Colours of other kinds can't be blended, so they stay on the accent and switch to the error
    // colour in one step at 8 seconds.
    return t < 1.0 ? a : b;
}

// Appends only, so rows already in out are left alone. The answer text comes as a parameter, while
// the reasoning and the status come from app.
void live_turn_lines(const App& app, const Theme& theme, std::string_view answer, std::vector<Line>& out) {
    if (!app.stream_thinking.empty()) {
        out.push_back(Line{{Span{"  thinking…", Style{}.fg(theme.text_faint).add(Modifier::Italic)}}});
        for (std::string_view row : split_text_lines(app.stream_thinking))
            out.push_back(Line{{Span{"  " + std::string(row), Style{}.fg(theme.text_faint)}}});
    }
    if (!answer.empty()) {
        // The answer is cut in two: the part before m is rendered as markdown, the rest is shown
        // as raw text until later output moves the split. The min keeps m within the text, because
        // substr throws when its start lies past the end.
        const std::size_t m = std::min(safe_split(answer), answer.size());
        if (m > 0)
            for (auto& l : render_markdown(answer.substr(0, m), kNoWidthLimit, theme).lines) {
                // The indent goes in as a span of its own, so the styles of the rendered spans
                // stay as they are.
                l.spans.insert(l.spans.begin(), Span{"  "});
                out.push_back(std::move(l));
            }
        // When m covers the whole answer the rest is empty and split_text_lines yields no rows.
        for (std::string_view row : split_text_lines(answer.substr(m)))
            out.push_back(Line{{Span{"  "}, Span{std::string(row), Style{}.fg(theme.text)}}});
    }
    // Text left from a stream that has stopped is still drawn above; only the status row depends
    // on streaming.
    if (!app.streaming) return;
    Line line{{Span{"  "}}};
    // Waiting for the user replaces the animated row entirely, so no phrase, timer or tip is shown
    // next to the request.
    if (app.activity.kind == ActivityState::Kind::AwaitingApproval) {
        std::string text = "⊘ Awaiting your approval: " + app.activity.tool;
        // The count includes the tool already named, so a count of 3 reads "(+2 more pending)".
        if (app.activity.count > 1) text += fmt::format(" (+{} more pending)", app.activity.count - 1);
        line.spans.push_back(Span{std::move(text), Style{}.fg(theme.warning).add(Modifier::Bold)});
        out.push_back(std::move(line));
        return;
    }
    // The clock is read once, so the times in this row all refer to the same moment.
    const Instant now = app.now();
    // A last delta that is not in the past counts as no delay, which keeps the glyph in the accent
    // colour.
    const double since_delta =
        now > app.last_delta_at ? std::chrono::duration<double>(now - app.last_delta_at).count() : 0.0;
    // The glyph changes every 8 ticks and the cycle repeats after 32: tick 17 gives index 2.
    line.spans.push_back(Span{std::string(kGlyphs[(app.frame_tick / 8) % 4]) + " ", Style{}.fg(stall_colour(theme, since_delta))});
    // The phrase follows turn_seed and not the tick, so it holds still while the glyph next to it
    // moves.
    line.spans.push_back(Span{std::string(thinking_phrase(app.turn_seed)) + "… ", Style{}.fg(theme.text).add(Modifier::Bold)});
    // The bracket stays open here because a tip may still be added before it is closed.
    std::string detail = fmt::format("({} · ↑ {} tokens · {}", thinking_elapsed(whole_seconds(now, app.stream_started_at)),
                                     app.stream_output_tokens, activity_label(app.activity));
    // Idle time counts from the last change of activity, not from the start of the stream, so a
    // new activity puts the tips off again.
    const std::uint64_t idle = whole_seconds(now, app.activity_since);
    // The first tip appears at 15 seconds and the next ones at 45, 75 and so on: 44 gives (44 -
    // 15) / 30 = 0, 45 gives 1. The test also keeps the unsigned subtraction from wrapping.
    if (idle >= 15) detail += " · " + std::string(thinking_tip((idle - 15) / 30));
    detail += ")";
    line.spans.push_back(Span{std::move(detail), Style{}.fg(theme.text_muted)});
    out.push_back(std::move(line));
}

} // namespace qorva_cli::tui
