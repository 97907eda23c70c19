// The dispatcher: global keys, the double Esc, parking, outcomes, pastes, ticks and the
// contained failure of a surface; the workspace's approval keys.

#include "../tui_testing.hpp"

#include <qorva_cli/tui/surfaces/agent_transcript.hpp>
#include <qorva_cli/tui/surfaces/surfaces.hpp>
#include <qorva_cli/tui/surfaces/workspace/workspace.hpp>

#include <qorva_testkit/temp.hpp>

#include <gtest/gtest.h>

namespace qorva_cli::tui {
namespace {
namespace surfaces_test {

using namespace std::chrono_literals;
using qorva_term::Key;
using qorva_term::KeyCode;
namespace km = qorva_term;

// Drives the surface dispatcher with hand-made keys, pastes and outcomes, then reads the result
// from the App: the current surface, the overlay, the back stack and the transcript notices. Time
// is a plain value in the fixture, so the double Esc can be tested to the millisecond without
// waiting. A stub surface that counts calls and throws on demand takes the place of a real one; it
// has to be parked before the switch that makes it active. The last test draws the sub-agent
// transcript directly, without the dispatcher.
Key chr(char32_t c, std::uint8_t m = 0) { return Key{KeyCode::Char, c, 0, m}; }
Key code(KeyCode c, std::uint8_t m = 0) { return Key{c, 0, 0, m}; }

// The clock lambda holds this, so a fixture must stay where it was built, neither copied nor
// moved. The directory is declared first and is therefore destroyed last, after the Surfaces that
// were given a path in it.
struct Fixture {
    qorva_testkit::TempDir dir;
    App app{SurfaceKind::Workspace};
    Instant now = std::chrono::steady_clock::now();
    // Optional so that its construction can wait for the constructor body, after the test clock is
    // in place.
    std::optional<Surfaces> s;
    Fixture() {
        app.now = [this] { return now; };
        s.emplace(app, Surfaces::Options{false, dir.path() / "frecency.json"});
    }
    // An empty transcript gives an empty string, because back() needs an entry.
    std::string last_notice() { return app.transcript.empty() ? "" : join_text_blocks(app.transcript.back()); }
};

/// A surface that counts its calls and can be told to fail.
class Probe final : public Surface {
public:
    // The kind is passed in, so one class can take the place of whichever surface a test needs.
    explicit Probe(SurfaceKind k) : m_kind(k) {}
    SurfaceKind kind() const override { return m_kind; }
    void draw(qorva_term::Frame&, qorva_term::Rect, App&, const Theme&) override {}
    SurfaceOutcome handle_key(const Key& key, App&) override {
        // Counted before the throw, so a key that fails counts as delivered too.
        ++keys;
        if (key.ch == U'!') throw std::runtime_error("boom");
        return next;
    }
    void handle_paste(std::string, App&) override { throw std::runtime_error("paste boom"); }
    void on_enter(App&) override { ++enters; }
    SurfaceKind m_kind;
    int keys = 0;
    int enters = 0;
    // The answer to each key that does not throw. None leaves the dispatcher with nothing to do,
    // so a change of surface in a test comes from the dispatcher's own keys.
    SurfaceOutcome next = outcome::None{};
};

TEST(Surfaces, TabDigitsAndParking) {
    Fixture f;
    auto& s = *f.s;
    s.handle_key(code(KeyCode::Tab), f.app);
    EXPECT_EQ(f.app.surface, SurfaceKind::SubAgents);
    EXPECT_EQ(s.active().kind(), SurfaceKind::SubAgents);
    s.handle_key(chr(U'4'), f.app);
    EXPECT_EQ(f.app.surface, SurfaceKind::Config);
    s.handle_key(code(KeyCode::BackTab), f.app);
    EXPECT_EQ(f.app.surface, SurfaceKind::Plan);
    s.handle_key(chr(U'5'), f.app);
    s.handle_key(code(KeyCode::Tab), f.app);
    EXPECT_EQ(f.app.surface, SurfaceKind::Diagnostics);
    s.handle_key(code(KeyCode::Tab), f.app);
    EXPECT_EQ(f.app.surface, SurfaceKind::Workspace);
    // The digit is text on the workspace.
    s.handle_key(chr(U'3'), f.app);
    EXPECT_EQ(f.app.surface, SurfaceKind::Workspace);
    // The cast to a reference throws std::bad_cast if another type of surface is active, which
    // also fails the test.
    EXPECT_EQ(dynamic_cast<WorkspaceSurface&>(s.active()).composer().value(), "3");
    std::vector<SurfaceKind> parked;
    // The order is that in which the surfaces were left, with one exception: Diagnostics, left
    // last, stands first, in the place Workspace gave up when it became active again.
    for (const auto& p : s.parked()) parked.push_back(p.kind);
    // The surface taken out of the parked list leaves its place to the last one.
    EXPECT_EQ(parked, (std::vector<SurfaceKind>{SurfaceKind::Diagnostics, SurfaceKind::SubAgents, SurfaceKind::Config,
                                                SurfaceKind::Plan, SurfaceKind::Plugins}));
}

TEST(Surfaces, RingKeysAndDigitsByKind) {
    using K = SurfaceKind;
    struct Row {
        K from;
        K tab, back_tab;
        bool digits_switch;
    };
    // Tab after Diagnostics is the workspace; from outside the ring Tab goes to Sub-Agents and
    // Shift+Tab to Diagnostics.
    const std::vector<Row> rows = {
        {K::SubAgents, K::Plan, K::Workspace, true},      {K::Plan, K::Config, K::SubAgents, true},
        {K::Config, K::Plugins, K::Plan, true},           {K::Plugins, K::Diagnostics, K::Config, true},
        {K::Diagnostics, K::Workspace, K::Plugins, false}, {K::Onboarding, K::SubAgents, K::Diagnostics, false},
        {K::Agent, K::SubAgents, K::Diagnostics, false},
    };
    // A fresh fixture for each of the three keys, so a switch made by one cannot change the
    // starting point of the next.
    for (const auto& row : rows) {
        for (int which = 0; which < 3; ++which) {
            Fixture f;
            auto& s = *f.s;
            // Parked first, so that switch_to finds the probe and makes it active. The cast below
            // fails the test if some other surface came up.
            s.park(std::make_unique<Probe>(row.from));
            s.switch_to(f.app, row.from);
            auto& probe = dynamic_cast<Probe&>(s.active());
            if (which == 0) {
                s.handle_key(code(KeyCode::Tab), f.app);
                EXPECT_EQ(f.app.surface, row.tab) << surface_title(row.from);
            } else if (which == 1) {
                s.handle_key(code(KeyCode::BackTab), f.app);
                EXPECT_EQ(f.app.surface, row.back_tab) << surface_title(row.from);
            } else {
                s.handle_key(chr(U'6', km::Alt), f.app); // whatever the modifiers
                if (row.digits_switch) {
                    EXPECT_EQ(f.app.surface, K::Diagnostics) << surface_title(row.from);
                } else {
                    EXPECT_EQ(f.app.surface, row.from) << surface_title(row.from);
                    // For Diagnostics the check on the surface is not enough, since 6 is its own
                    // digit and a switch would end in the same place. The key count shows that the
                    // digit reached the surface.
                    EXPECT_EQ(probe.keys, 1) << "the digit is input for " << surface_title(row.from);
                }
            }
        }
    }
    // On the agent navigator Tab always goes to the surface.
    Fixture f;
    f.s->park(std::make_unique<Probe>(K::Agents));
    f.s->switch_to(f.app, K::Agents);
    f.s->handle_key(code(KeyCode::Tab), f.app);
    EXPECT_EQ(f.app.surface, K::Agents);
    EXPECT_EQ(dynamic_cast<Probe&>(f.s->active()).keys, 1);
    // With an overlay open, digits go to the overlay.
    f.s->switch_to(f.app, K::Plan);
    (void)f.s->apply_outcome(outcome::OpenOverlay{K::Palette}, f.app);
    // The table above has digits switching away from Plan, so staying there shows that the overlay
    // took the key.
    f.s->handle_key(chr(U'2'), f.app);
    EXPECT_EQ(f.app.surface, K::Plan);
}

// The limit is exclusive: a gap of 249 ms is a double Esc, 250 ms is two single ones.
TEST(Surfaces, DoubleEscInsideAndOutside250Milliseconds) {
    using namespace std::chrono_literals;
    for (const auto& [gap, unwinds] : std::vector<std::pair<std::chrono::milliseconds, bool>>{
             {0ms, true}, {249ms, true}, {250ms, false}, {400ms, false}}) {
        Fixture f;
        auto& s = *f.s;
        // An entry is a scroll offset and a surface, oldest first. Unwinding goes to the oldest:
        // the test expects Workspace at offset 3, not Plugins, although Plugins is on top.
        f.app.surface_back_stack = {{3, SurfaceKind::Workspace}, {0, SurfaceKind::Plugins}};
        s.switch_to(f.app, SurfaceKind::Workspace);
        f.now += 1s;
        s.handle_key(code(KeyCode::Esc), f.app);
        f.now += gap;
        s.handle_key(code(KeyCode::Esc), f.app);
        EXPECT_EQ(f.app.surface_back_stack.empty(), unwinds) << gap.count();
        if (unwinds) {
            EXPECT_EQ(f.app.surface, SurfaceKind::Workspace);
            EXPECT_EQ(dynamic_cast<WorkspaceSurface&>(s.active()).scroll_offset, 3);
        }
    }
}

TEST(Surfaces, ParkedSurfacesKeepTheirState) {
    Fixture f;
    auto& s = *f.s;
    auto probe = std::make_unique<Probe>(SurfaceKind::Config);
    // The raw pointer is taken before ownership moves to the dispatcher. Comparing it with the
    // active surface later proves that the same object came back, not a new one of the same kind.
    Probe* config = probe.get();
    s.park(std::move(probe));
    s.switch_to(f.app, SurfaceKind::Config);
    EXPECT_EQ(&s.active(), config);
    EXPECT_EQ(config->enters, 1);
    s.switch_to(f.app, SurfaceKind::Plugins);
    s.handle_key(chr(U'4'), f.app);
    EXPECT_EQ(&s.active(), config);
    EXPECT_EQ(config->enters, 2);
    // Switching to the current kind only closes the overlay.
    s.open_key_help();
    s.switch_to(f.app, SurfaceKind::Config);
    EXPECT_EQ(s.overlay(), nullptr);
    // Still 2: a switch to the current kind does not call on_enter again.
    EXPECT_EQ(config->enters, 2);
}

// On the workspace Shift+Tab does not move round the ring. The mode after Force is Default, so the
// cycle wraps.
TEST(Surfaces, ShiftTabCyclesTheModeOnTheWorkspace) {
    Fixture f;
    f.app.approval_mode = qorva_config::ApprovalMode::Force;
    f.s->handle_key(code(KeyCode::BackTab), f.app);
    EXPECT_EQ(f.app.approval_mode, qorva_config::ApprovalMode::Default);
}

TEST(Surfaces, EscRules) {
    Fixture f;
    auto& s = *f.s;
    // A running turn with no waiting card: Esc is /cancel (nothing to cancel without an engine).
    f.app.streaming = true;
    s.handle_key(code(KeyCode::Esc), f.app);
    EXPECT_TRUE(f.app.transcript.empty());
    f.app.streaming = false;
    // Double Esc unwinds the back stack and leaves plan review.
    s.switch_to(f.app, SurfaceKind::Plan);
    f.app.surface_back_stack = {{3, SurfaceKind::Workspace}, {5, SurfaceKind::Config}};
    f.app.pending_plan = PlanProposal{};
    s.handle_key(code(KeyCode::Esc), f.app); // single: the placeholder answers CloseOverlay → Workspace
    EXPECT_EQ(f.app.surface, SurfaceKind::Workspace);
    // The first Esc has already moved from Plan to Workspace. The second, 100 ms later, still
    // pairs with it, so a change of surface between the two does not break a double Esc.
    f.now += 100ms;
    s.handle_key(code(KeyCode::Esc), f.app);
    EXPECT_TRUE(f.app.surface_back_stack.empty());
    EXPECT_EQ(f.app.surface, SurfaceKind::Workspace);
    EXPECT_FALSE(f.app.pending_plan);
    // Two Esc 300 ms apart are two single ones.
    f.app.surface_back_stack = {{0, SurfaceKind::Config}};
    f.now += 1s;
    s.handle_key(code(KeyCode::Esc), f.app);
    f.now += 300ms;
    s.handle_key(code(KeyCode::Esc), f.app);
    EXPECT_EQ(f.app.surface_back_stack.size(), 1u);
    // An Esc that closes an overlay does not start a double Esc.
    s.open_key_help();
    s.handle_key(code(KeyCode::Esc), f.app);
    EXPECT_EQ(s.overlay(), nullptr);
    f.now += 100ms;
    s.handle_key(code(KeyCode::Esc), f.app);
    // 100 ms is inside the limit, so the stack would have been emptied if the Esc that closed the
    // overlay had counted as the first of a pair.
    EXPECT_EQ(f.app.surface_back_stack.size(), 1u);
    // On the Agent transcript Esc is one level back.
    f.app.surface_back_stack = {{7, SurfaceKind::Workspace}};
    f.app.focused_agent = "a";
    s.switch_to(f.app, SurfaceKind::Agent);
    // A second's pause keeps this Esc from pairing with the one before, so it tests the single
    // step back.
    f.now += 1s;
    s.handle_key(code(KeyCode::Esc), f.app);
    EXPECT_EQ(f.app.surface, SurfaceKind::Workspace);
    EXPECT_FALSE(f.app.focused_agent);
}

TEST(Surfaces, HelpKeyAndF4) {
    Fixture f;
    auto& s = *f.s;
    s.handle_key(chr(U'?'), f.app); // the workspace takes "?" as text
    EXPECT_EQ(s.overlay(), nullptr);
    s.switch_to(f.app, SurfaceKind::Plan);
    s.handle_key(chr(U'?', km::Shift), f.app);
    EXPECT_EQ(s.overlay(), nullptr);
    s.handle_key(chr(U'?'), f.app);
    ASSERT_NE(s.overlay(), nullptr);
    EXPECT_EQ(s.overlay()->kind(), SurfaceKind::Plan);
    // The key help is held by the dispatcher alone. Its kind is that of the surface it explains,
    // and the App does not list it as an open overlay.
    EXPECT_EQ(f.app.overlay_surface, kNoSurface);
    s.handle_key(chr(U'3'), f.app); // every key closes it, and is consumed
    EXPECT_EQ(s.overlay(), nullptr);
    EXPECT_EQ(f.app.surface, SurfaceKind::Plan);
    std::string written;
    // Set before F4 is pressed, so the bytes for the terminal land in the string instead.
    s.write_terminal = [&](std::string_view b) { written += b; };
    s.handle_key(Key{KeyCode::F, 0, 4, 0}, f.app);
    EXPECT_FALSE(f.app.mouse_capture);
    EXPECT_FALSE(written.empty());
}

TEST(Surfaces, FailingHandlersAreContained) {
    Fixture f;
    auto& s = *f.s;
    s.park(std::make_unique<Probe>(SurfaceKind::Config));
    s.switch_to(f.app, SurfaceKind::Config);
    // The exception has to stop inside the dispatcher. The user gets a notice, and the surface
    // that failed stays active.
    s.handle_key(chr(U'!'), f.app);
    EXPECT_EQ(f.last_notice(), "Something went wrong while handling a keypress; that input was ignored. The session is still running.");
    s.handle_paste("x", f.app);
    EXPECT_EQ(f.last_notice(), "Something went wrong while handling a paste; that input was ignored. The session is still running.");
    EXPECT_EQ(f.app.surface, SurfaceKind::Config);
}

TEST(Surfaces, Outcomes) {
    Fixture f;
    auto& s = *f.s;
    // The result says whether to quit, so it is true for Quit below. Text of spaces alone is
    // dropped without a notice.
    EXPECT_FALSE(s.apply_outcome(outcome::Queue{"   "}, f.app));
    EXPECT_TRUE(f.app.transcript.empty());
    (void)s.apply_outcome(outcome::Queue{"  hi "}, f.app);
    (void)s.apply_outcome(outcome::Queue{"two"}, f.app);
    // There is one place for a queued message: the second replaces the first, and its notice says
    // so.
    EXPECT_EQ(f.app.queued_message, std::optional<std::string>("two"));
    ASSERT_EQ(f.app.transcript.size(), 2u);
    EXPECT_EQ(join_text_blocks(f.app.transcript[0]), "Message queued — it will be sent when this turn ends.");
    EXPECT_EQ(join_text_blocks(f.app.transcript[1]), "Replaced the queued message — it will be sent when this turn ends.");
    EXPECT_TRUE(s.apply_outcome(outcome::Quit{}, f.app));
    EXPECT_FALSE(s.apply_outcome(outcome::SetMode{qorva_config::ApprovalMode::Force}, f.app));
    EXPECT_EQ(f.app.approval_mode, qorva_config::ApprovalMode::Force);
    EXPECT_FALSE(s.apply_outcome(outcome::Back{}, f.app)); // empty stack: nothing
    EXPECT_EQ(f.app.surface, SurfaceKind::Workspace);
    (void)s.apply_outcome(outcome::OpenOverlay{SurfaceKind::Palette}, f.app);
    EXPECT_EQ(f.app.overlay_surface, static_cast<std::uint8_t>(SurfaceKind::Palette));
    (void)s.apply_outcome(outcome::CloseOverlay{}, f.app);
    EXPECT_EQ(f.app.overlay_surface, kNoSurface);
    s.switch_to(f.app, SurfaceKind::Plugins);
    s.open_plugins(f.app);
    // The active surface is not in the parked list, so a count of 0 shows that opening Plugins
    // while on it did not park a second one.
    EXPECT_EQ(std::count_if(s.parked().begin(), s.parked().end(), [](const auto& p) { return p.kind == SurfaceKind::Plugins; }), 0);
}

TEST(Surfaces, SubmitInput) {
    Fixture f;
    auto& s = *f.s;
    submit_input(s, f.app, "  hi @a.txt @@ x");
    ASSERT_EQ(f.app.transcript.size(), 2u);
    // The transcript keeps the text as typed, leading spaces included, while the input history
    // gets it trimmed.
    EXPECT_EQ(join_text_blocks(f.app.transcript[0]), "  hi @a.txt @@ x");
    EXPECT_EQ(join_text_blocks(f.app.transcript[1]), "(no engine attached — message not sent)");
    EXPECT_EQ(f.app.input_history, (std::deque<std::string>{"hi @a.txt @@ x"}));
    EXPECT_EQ(s.frecency.entries.count("a.txt"), 1u);
    EXPECT_EQ(s.frecency.entries.count(""), 1u);
    // Read back from disk, to show that submitting also saves the store.
    EXPECT_EQ(FrecencyStore::load_from(f.dir.path() / "frecency.json").entries.size(), 2u);
    submit_input(s, f.app, "hi @a.txt @@ x");
    // Trimmed, this equals the last history entry, so it is not added again. It does reach the
    // transcript, which grows from two entries to four.
    EXPECT_EQ(f.app.input_history.size(), 1u);
    submit_input(s, f.app, " \t ");
    EXPECT_EQ(f.app.transcript.size(), 4u);
    for (int i = 0; i < 51; ++i) submit_input(s, f.app, "m" + std::to_string(i));
    EXPECT_EQ(f.app.input_history.size(), 50u);
    // 52 messages have gone in: the first one and m0 to m50. The history holds 50, so the two
    // oldest, the first one and m0, are gone.
    EXPECT_EQ(f.app.input_history.front(), "m1");
}

TEST(AgentTranscript, FollowsAndScrolls) {
    App app(SurfaceKind::Agent);
    app.subagents.push_back(SubAgentActivity{"k", "helper", {}, 2, 300, SubAgentState::Running});
    for (int i = 0; i < 30; ++i) app.subagents[0].lines.push_back("line " + std::to_string(i));
    AgentTranscriptSurface t;
    qorva_term::Buffer buf(qorva_term::Rect{0, 0, 40, 6});
    qorva_term::Frame frame{buf, std::nullopt};
    t.draw(frame, buf.area(), app, testing::slot_theme());
    // The surface finds its sub-agent through focused_agent. While that is unset, a draw renders
    // nothing and is not counted.
    EXPECT_EQ(t.renders, 0u); // no open transcript
    app.focused_agent = "k";
    t.on_enter(app);
    t.draw(frame, buf.area(), app, testing::slot_theme());
    testing::expect_golden("agent_transcript", testing::screen_text(buf));
    EXPECT_EQ(t.scroll, 25);
    (void)t.handle_key(code(KeyCode::Up), app);
    EXPECT_FALSE(t.follow);
    app.subagents[0].lines.push_back("new");
    t.draw(frame, buf.area(), app, testing::slot_theme());
    // The offset counts from the top. Up took it from 25 to 24 and stopped the following, so the
    // new line at the end does not move the view.
    EXPECT_EQ(t.scroll, 24);
    EXPECT_EQ(t.renders, 2u);
    (void)t.handle_key(code(KeyCode::PageDown), app);
    // Paging down to the end turns following on again; Home turns it off.
    EXPECT_TRUE(t.follow);
    (void)t.handle_key(code(KeyCode::Home), app);
    EXPECT_FALSE(t.follow);
    EXPECT_EQ(t.handle_key(code(KeyCode::Esc, km::Alt), app), (SurfaceOutcome{outcome::Back{}}));
    // 5001 lines: the older ones are pruned, with a note first.
    app.subagents[0].lines.assign(5001, "x");
    t.draw(frame, buf.area(), app, testing::slot_theme());
    EXPECT_EQ(testing::line_text(t.cached_lines.front()), "… (older lines pruned)");
}

} // namespace surfaces_test
} // namespace
} // namespace qorva_cli::tui
