// The start banner's two forms and the sub-agents strip's three forms, drawn at fixed sizes.

#include "../tui_testing.hpp"

#include <qorva_cli/tui/render/agents_strip.hpp>
#include <qorva_cli/tui/render/banner.hpp>
#include <qorva_cli/tui/render/thinking.hpp>

#include <gtest/gtest.h>

namespace qorva_cli::tui {
namespace {

using namespace std::chrono_literals;

// Draws the start banner and the one-row agents strip into in-memory buffers and compares the
// resulting text, in part with golden files. The banner tests pick a size and look at which form
// comes out and how many empty rows precede it. The strip tests fill a `StripFixture` with agents
// of a chosen state and age, then draw; the fixture's clock stands still unless a test moves it,
// so ages are exact and nothing sleeps.
std::string banner(std::uint16_t w, std::uint16_t h) {
    qorva_term::Buffer buf(qorva_term::Rect{0, 0, w, h});
    render_banner(buf, buf.area(), Colour::indexed(1), Colour::indexed(2));
    return testing::screen_text(buf);
}

TEST(Banner, Forms) {
    for (auto row : banner_logo()) EXPECT_EQ(char_count(row), 69u);
    testing::expect_golden("banner_large", banner(80, 12));
    testing::expect_golden("banner_tiny", banner(10, 3));
    // 69 × 8: the full form with no empty line above it.
    const std::string exact = banner(69, 8);
    // The logo row is padded to the full 69 columns, but the screen text carries no trailing
    // spaces, so they are removed before the comparison.
    std::string first_row(banner_logo()[0]);
    while (!first_row.empty() && first_row.back() == ' ') first_row.pop_back();
    EXPECT_EQ(exact.substr(0, exact.find('\n')), first_row);
    // 68 × 40: the short form with 18 empty lines above it.
    const std::string short_form = banner(68, 40);
    // The loop also ends on a text of newlines alone: `substr` at the very end returns an empty
    // string and does not throw.
    std::size_t empty = 0;
    while (short_form.substr(empty, 1) == "\n") ++empty;
    // The count fits a three-row block centred in the height: (40 - 3) / 2 rounds down to 18, and
    // 7 rows give 2.
    EXPECT_EQ(empty, 18u);
    EXPECT_NE(short_form.find("QUORVEL"), std::string::npos);
    // 120 × 7: short form too, two empty lines first.
    EXPECT_EQ(banner(120, 7).substr(0, 2), "\n\n");
    // The buffer has room but the area given to the banner has no width, so the text already there
    // must survive.
    qorva_term::Buffer untouched(qorva_term::Rect{0, 0, 5, 5});
    untouched.set_string(0, 0, "keep", {});
    render_banner(untouched, qorva_term::Rect{0, 0, 0, 5}, Colour::indexed(1), Colour::indexed(2));
    EXPECT_EQ(testing::screen_text(untouched).substr(0, 4), "keep");
}

struct StripFixture {
    App app{SurfaceKind::Workspace};
    Instant now = std::chrono::steady_clock::now();
    StripFixture() {
        // The lambda holds `this` and reads `now` at each call, so changing `f.now` moves the
        // app's clock. A copied or moved fixture would leave its clock tied to the old object.
        app.now = [this] { return now; };
    }
    // Backdates the start by `age`. The key is copied into the activity because it is needed again
    // for the map. The first agent added sets `subagents_first_seen`, even when a later one is
    // older, so the order of calls matters.
    void agent(std::string key, std::string name, SubAgentState state, std::chrono::seconds age) {
        app.subagents.push_back(SubAgentActivity{key, std::move(name), {}, 0, 0, state});
        app.subagents_started[key] = now - age;
        if (!app.subagents_first_seen) app.subagents_first_seen = now - age;
    }
    std::string draw(std::uint16_t width, AgentsStripState& state) {
        qorva_term::Buffer buf(qorva_term::Rect{0, 0, width, 1});
        draw_agents_strip(state, buf, buf.area(), app, testing::slot_theme());
        return testing::screen_text(buf);
    }
};

// Children the turn's end stopped are counted as stopped beside the finished ones: the strip
// neither says they are spawning nor that the swarm completed.
TEST(AgentsStrip, ChildrenTheTurnStoppedAreCountedAsStopped) {
    StripFixture f;
    for (int i = 0; i < 10; ++i) f.agent("d" + std::to_string(i), "done", SubAgentState::Finished, 20s);
    for (int i = 0; i < 10; ++i) f.agent("s" + std::to_string(i), "cut", SubAgentState::Stopped, 20s);
    AgentsStripState s;
    const std::string row = f.draw(100, s);
    EXPECT_NE(row.find("10 stopped · 10 done"), std::string::npos) << row;
    EXPECT_EQ(row.find("spawning"), std::string::npos) << row;
    EXPECT_EQ(row.find("running"), std::string::npos) << row;
    EXPECT_EQ(row.find("completed"), std::string::npos) << row;
}

TEST(AgentsStrip, Forms) {
    {
        StripFixture f;
        for (int i = 0; i < 3; ++i) f.agent("a" + std::to_string(i), "x", SubAgentState::Running, 1s);
        AgentsStripState s;
        testing::expect_golden("strip_spawning", f.draw(80, s));
        // Narrow: the long hint takes the whole row; at 40 columns two are left, without the lead.
        EXPECT_EQ(f.draw(30, s), "⌥A — open agent list · ⏎ open\n");
        // The hint takes 38 of the 40 columns, which leaves two for the start of the label.
        EXPECT_EQ(f.draw(40, s), "Sp⌥A — open agent list · ⏎ open · ⎋ back\n");
        // The agents are now 6 seconds old, and the same state is drawn again to get the short
        // hint.
        f.now += 5s;
        EXPECT_NE(f.draw(80, s).find("⌥A list"), std::string::npos);
    }
    {
        StripFixture f;
        f.agent("a", "first", SubAgentState::Finished, 90s);
        f.agent("b", "second", SubAgentState::Finished, 40s);
        f.agent("c", "third", SubAgentState::Failed, 20s);
        AgentsStripState s;
        testing::expect_golden("strip_finished", f.draw(80, s));
        // The test never sets this itself: drawing a strip whose agents have all ended writes it
        // into the caller's state.
        EXPECT_TRUE(s.flash_since.has_value());
    }
    {
        StripFixture f;
        f.agent("a", "running one", SubAgentState::Running, 10s);
        f.agent("b", "a label of twenty-five ch", SubAgentState::Finished, 20s);
        // One second past the 600-second limit that the counting test pins down.
        f.agent("c", "stale", SubAgentState::Running, 601s);
        AgentsStripState s;
        testing::expect_golden("strip_active", f.draw(100, s));
    }
}

TEST(AgentsStrip, Counting) {
    const Instant now = std::chrono::steady_clock::now();
    constexpr auto running = SubAgentState::Running;
    std::vector<SubAgentActivity> agents = {
        {"a", "", {}, 0, 0, running}, {"b", "", {}, 0, 0, running}, {"c", "", {}, 0, 0, running}};
    // `a` is exactly 600 seconds old and still counts as running, `b` is one millisecond over and
    // counts as stale, and `c` has no start time and counts as running. That gives 2 and 1.
    std::map<std::string, Instant, std::less<>> started = {{"a", now - 600s}, {"b", now - 600s - 1ms}};
    EXPECT_EQ(count_agent_statuses(agents, started, now), (AgentStatusCounts{2, 0, 0, 1}));
    std::map<std::string, Instant, std::less<>> recent;
    EXPECT_FALSE(expire_recent_activity(recent, now));
    // The cases put the limit above 10 seconds and no higher than 31. The result tells whether an
    // entry expired, so an empty map gives false.
    recent = {{"x", now - 31s}, {"y", now - 31s}};
    EXPECT_TRUE(expire_recent_activity(recent, now));
    recent = {{"x", now - 10s}};
    EXPECT_FALSE(expire_recent_activity(recent, now));
    EXPECT_EQ(recent.size(), 1u);
    // Each label is tried at the edges of its range: 5 and 6, 20 and 21, 50 and 51.
    for (auto [n, label] : std::vector<std::pair<int, std::string>>{{5, "Spawn"}, {6, "Swarm"}, {20, "Swarm"},
                                                                    {21, "Mesh"}, {50, "Mesh"}, {51, "Fleet"}}) {
        StripFixture f;
        for (int i = 0; i < n; ++i) f.agent(std::to_string(i), "x", SubAgentState::Running, 1s);
        AgentsStripState s;
        // `substr` counts bytes, and the label starts after a two-byte lead.
        EXPECT_EQ(f.draw(120, s).substr(2, label.size()), label) << n;
    }
}

} // namespace
} // namespace qorva_cli::tui
