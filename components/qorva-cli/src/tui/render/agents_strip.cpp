/*
 * Draws a one-row summary of the sub-agents, with a label and their counts on the left and key
 * hints on the right. The agents are first sorted into counts, and those counts choose one of
 * three layouts: all still spawning, all ended, or mixed. Times come from a map looked up by agent
 * key and are measured against a single now taken per draw. The strip state carries the last
 * failure count and the flash start from one draw to the next, so the caller must pass the same
 * object each time.
 */
#include <qorva_cli/tui/render/agents_strip.hpp>

#include <qorva_cli/tui/render/thinking.hpp>

#include <qorva_term/widgets/widgets.hpp>

#include <fmt/format.h>

namespace qorva_cli::tui {

using qorva_term::Line;
using qorva_term::Modifier;
using qorva_term::Span;
using qorva_term::Style;

namespace {

// An instant later than now counts as zero elapsed time, which also keeps the unsigned cast in
// whole_seconds from wrapping.
std::chrono::nanoseconds since(Instant then, Instant now) {
    return then > now ? std::chrono::nanoseconds(0) : now - then;
}
std::uint64_t whole_seconds(Instant then, Instant now) {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since(then, now)).count());
}

} // namespace

// Puts each agent in exactly one bucket, so the five counts add up to agents.size(). An ended
// state wins over age. Otherwise an agent is stale once its recorded instant is more than 600
// seconds old: at exactly 600 s it is still running, and so is one with no entry in the map.
AgentStatusCounts count_agent_statuses(const std::vector<SubAgentActivity>& agents,
                                       const std::map<std::string, Instant, std::less<>>& started, Instant now) {
    AgentStatusCounts c;
    for (const auto& a : agents) {
        if (a.state == SubAgentState::Finished) ++c.done;
        else if (a.state == SubAgentState::Failed) ++c.failed;
        else if (a.state == SubAgentState::Stopped) ++c.stopped;
        else if (auto it = started.find(a.key); it != started.end() && since(it->second, now) > std::chrono::seconds(600))
            ++c.stale;
        else
            ++c.running;
    }
    return c;
}

// Picks the agent that is not running and has the latest instant in the map; agents without an
// entry are passed over. On a tie the later one in the vector wins, because of the >=. The
// returned pointer points into agents, so it must not outlive that vector or a change to it.
std::optional<std::pair<const SubAgentActivity*, Instant>>
last_finished_agent(const std::vector<SubAgentActivity>& agents, const std::map<std::string, Instant, std::less<>>& started) {
    std::optional<std::pair<const SubAgentActivity*, Instant>> best;
    for (const auto& a : agents) {
        if (a.state == SubAgentState::Running) continue;
        const auto it = started.find(a.key);
        if (it == started.end()) continue;
        if (!best || it->second >= best->second) best = std::make_pair(&a, it->second);
    }
    return best;
}

bool expire_recent_activity(std::map<std::string, Instant, std::less<>>& activity, Instant now) {
    if (activity.empty()) return false;
    std::erase_if(activity, [&](const auto& kv) { return whole_seconds(kv.second, now) >= 30; });
    return activity.empty();
}

void draw_agents_strip(AgentsStripState& state, qorva_term::Buffer& buf, qorva_term::Rect area, const App& app,
                       const Theme& theme) {
    if (area.width == 0 || area.height == 0) return;
    const Instant now = app.now();
    const auto counts = count_agent_statuses(app.subagents, app.subagents_started, now);
    const std::size_t n = app.subagents.size();
    // The flash starts only when failures go from zero to some. Going from 1 to 2 does not restart
    // it, but a draw with no failures rearms it, which is why last_failed is stored on every draw.
    if (counts.failed > 0 && state.last_failed == 0) state.flash_since = now;
    state.last_failed = counts.failed;
    const bool flash = state.flash_since && since(*state.flash_since, now) < std::chrono::milliseconds(250);

    // The label follows the number of agents: 5 gives Spawn, 6 Swarm, 21 Mesh and 51 Fleet.
    const std::string label = n <= 5 ? "Spawn" : n <= 20 ? "Swarm" : n <= 50 ? "Mesh" : "Fleet";
    const Style accent = Style{}.fg(theme.accent);
    const Style faint = Style{}.fg(theme.text_faint);
    const Style dim = Style{}.fg(theme.accent_dim);
    const Style err = Style{}.fg(theme.error);

    std::vector<Span> hint;
    // The long hint shows for the first five seconds after agents were first seen, then the short
    // one takes over.
    if (app.subagents_first_seen && since(*app.subagents_first_seen, now) < std::chrono::seconds(5))
        hint = {Span{"⌥A", accent}, Span{" — open agent list · ", faint}, Span{"⏎", accent},
                Span{" open · ", faint}, Span{"⎋", accent}, Span{" back", faint}};
    else
        hint = {Span{"⌥A", accent}, Span{" list", faint}};
    std::size_t hint_width = 0;
    for (const auto& s : hint) hint_width += char_count(s.text);

    std::vector<Span> left;
    left.push_back(Span{label, accent});
    left.push_back(Span{"   "});
    // With every other count at zero, all agents are running, so the total n can stand for the
    // running count.
    const bool spawning =
        n > 0 && counts.done == 0 && counts.failed == 0 && counts.stale == 0 && counts.stopped == 0;
    const bool finished = !spawning && n > 0 && counts.running == 0 && counts.stale == 0;
    if (spawning) {
        // The number blinks by frame parity, and only while pulses exist and the terminal has
        // focus; otherwise it stays dim.
        const bool bright = !app.pulses.empty() && !app.terminal_unfocused && app.frame_tick % 2 == 0;
        left.push_back(Span{"spawning ", faint});
        left.push_back(Span{std::to_string(n), (bright ? accent : dim).add(Modifier::Bold)});
        left.push_back(Span{"…", faint});
    } else if (finished) {
        std::vector<Span> ended;
        if (counts.failed > 0) ended.push_back(Span{fmt::format("⚠ {} failed", counts.failed), err});
        if (counts.stopped > 0) ended.push_back(Span{fmt::format("{} stopped", counts.stopped), dim});
        if (counts.done > 0) ended.push_back(Span{fmt::format("{} done", counts.done), dim.add(Modifier::Bold)});
        for (std::size_t i = 0; i < ended.size(); ++i) {
            if (i > 0) left.push_back(Span{" · ", faint});
            left.push_back(std::move(ended[i]));
        }
        // The elapsed time runs from the earliest recorded instant among the agents, not from the
        // first in the list.
        std::optional<Instant> earliest;
        for (const auto& a : app.subagents)
            if (auto it = app.subagents_started.find(a.key); it != app.subagents_started.end())
                if (!earliest || it->second < *earliest) earliest = it->second;
        // A swarm the turn's end stopped did not complete.
        if (earliest && counts.stopped == 0)
            left.push_back(Span{"   completed in " + format_elapsed(whole_seconds(*earliest, now)), faint});
    } else {
        // The mixed layout also serves an empty agent list: no part is added then, and the label
        // stands alone.
        std::vector<Span> parts;
        if (counts.failed > 0) parts.push_back(Span{fmt::format("⚠ {} failed", counts.failed), err});
        if (counts.running > 0) parts.push_back(Span{fmt::format("{} running", counts.running), faint});
        if (counts.stopped > 0) parts.push_back(Span{fmt::format("{} stopped", counts.stopped), faint});
        if (counts.done > 0) parts.push_back(Span{fmt::format("{} done", counts.done), faint});
        if (counts.stale > 0) parts.push_back(Span{fmt::format("{} stale", counts.stale), faint});
        for (std::size_t i = 0; i < parts.size(); ++i) {
            if (i > 0) left.push_back(Span{" · ", faint});
            left.push_back(std::move(parts[i]));
        }
        if (auto last = last_finished_agent(app.subagents, app.subagents_started)) {
            const SubAgentActivity& a = *last->first;
            left.push_back(Span{"   last: ", faint});
            // A name of up to 24 characters is kept whole; a longer one becomes 23 plus the
            // ellipsis, so it also takes 24.
            left.push_back(Span{char_count(a.name) <= 24 ? a.name : truncate_chars(a.name, 23) + "…", faint});
            left.push_back(Span{" "});
            if (a.state == SubAgentState::Finished)
                left.push_back(Span{"✓", Style{}.fg(whole_seconds(last->second, now) < 30 ? theme.accent_dim : theme.text_muted)});
            else
                left.push_back(Span{"✗", err});
            left.push_back(Span{" "});
            left.push_back(Span{format_elapsed(whole_seconds(last->second, now)), faint});
        }
    }
    // The hint gets its room first and the left side takes the rest. An 80-column area with the
    // 7-character short hint leaves 73. Capping at area.width keeps the subtraction below from
    // wrapping in a narrow area.
    const auto right_width = static_cast<std::uint16_t>(std::min<std::size_t>(area.width, hint_width));
    const auto left_width = static_cast<std::uint16_t>(area.width - right_width);
    if (left_width > 2) left.insert(left.begin(), Span{"  "});
    const Style background = flash ? Style{}.bg(theme.error) : Style{};
    const qorva_term::Rect l{area.x, area.y, left_width, 1};
    const qorva_term::Rect r{static_cast<std::uint16_t>(area.x + left_width), area.y, right_width, 1};
    qorva_term::draw_paragraph(buf, l, qorva_term::Paragraph{{Line{left}}, false, 0, background});
    qorva_term::draw_paragraph(buf, r, qorva_term::Paragraph{{Line{hint}}, false, 0, background});
}

} // namespace qorva_cli::tui
