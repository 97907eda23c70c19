// The application frame: header tabs at two widths, the status row's cases, and the layout of
// a whole frame around a surface.

#include "../../tui_testing.hpp"

#include <qorva_cli/tui/surfaces/frame/frame.hpp>
#include <qorva_cli/tui/surfaces/surfaces.hpp>
#include <qorva_cli/tui/text/shared.hpp>

#include <qorva_testkit/temp.hpp>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>

namespace qorva_cli::tui {
namespace {

using namespace std::chrono_literals;

struct Clocked {
    App app{SurfaceKind::Workspace};
    Instant now = std::chrono::steady_clock::now();
    Clocked() {
        app.now = [this] { return now; };
        app.stream_started_at = now;
        app.status.model = "anthropic/claude-test";
    }
};

TEST(Frame, HeaderAtFortyAndOneHundredThreeColumns) {
    const Theme theme = testing::slot_theme();
    App app(SurfaceKind::Workspace);
    std::string out;
    for (std::uint16_t width : {40, 103}) {
        for (SurfaceKind k : {SurfaceKind::Workspace, SurfaceKind::Palette, SurfaceKind::Diagnostics, SurfaceKind::Agent}) {
            app.surface = k;
            out += fmt::format("{} @{}: ", surface_title(k), width) + testing::styled({frame_header_line(app, width, theme)});
        }
    }
    testing::expect_golden("frame_header", out);
    // 103 columns leave 72 free: 12 a label, so "Diagnostics" stays whole; "Sub-Agents" too.
    EXPECT_EQ(testing::line_text(frame_header_line(app, 103, theme)),
              "  ◆ QUORVEL   Workspace   Sub-Agents   Plan   Config   Plugins   Diagnostics");
    // At 80 columns 49 are free, 8 a label: longer labels are cut.
    EXPECT_EQ(testing::line_text(frame_header_line(app, 80, theme)),
              "  ◆ QUORVEL   Workspa…   Sub-Age…   Plan   Config   Plugins   Diagnos…");
}

TEST(Frame, StatusRowCases) {
    const Theme theme = testing::slot_theme();
    Clocked c;
    std::string out;
    auto row = [&](const std::string& label, std::uint16_t width) {
        out += label + ": " + testing::styled({frame_status_line(c.app, width, theme, std::nullopt)});
    };
    c.app.context_window = 1000;
    for (std::uint64_t tokens : {0, 500, 800, 950, 1200}) {
        c.app.context_tokens = tokens;
        row(fmt::format("ratio {}", tokens), 100);
    }
    c.app.context_window = 0;
    row("window 0", 100);
    c.app.context_window = 1000;
    c.app.context_tokens = 123;
    c.app.session_cost = CostReport{"s", {}, 0.05};
    c.now = c.app.stream_started_at + 59s;
    row("cost 0.05 at 59s", 100);
    c.app.session_cost->total_cost_usd = 1.234;
    c.now = c.app.stream_started_at + 61s;
    row("cost 1.234 at 61s", 100);
    c.now = c.app.stream_started_at + 3725s;
    row("at 3725s", 100);
    row("63 columns", 63);
    c.app.approval_mode = qorva_config::ApprovalMode::Force;
    c.app.status.mode_pinned = true;
    c.app.toast = "Copied";
    c.app.toast_at = c.now - 1s;
    row("forced, pinned, toast", 63);
    c.app.toast_at = c.now - 2s;
    row("toast expired", 63);
    c.app.status.model = "router/vendor/model-x-with-a-rather-long-name";
    row("long model", 40);
    c.app.status.model = "";
    row("no model", 100);
    c.app.quit_armed = true;
    row("armed", 100);
    testing::expect_golden("frame_status", out);

    c.app.quit_armed = false;
    EXPECT_EQ(testing::line_text(frame_status_line(c.app, 100, theme, std::string("branch main"))), " branch main ");
}

TEST(Frame, ElapsedAndGaugeFigures) {
    EXPECT_EQ(frame_elapsed(59), "59s");
    EXPECT_EQ(frame_elapsed(61), "1m01s");
    EXPECT_EQ(frame_elapsed(3725), "1h02m");
    const Theme theme = testing::slot_theme();
    Clocked c;
    c.app.context_window = 100;
    c.app.context_tokens = 50;
    const auto line = frame_status_line(c.app, 100, theme, std::nullopt);
    std::string gauge;
    for (const auto& s : line.spans)
        if (s.text == "█" || s.text == " ") gauge += s.text;
    EXPECT_EQ(testing::line_text(line).find(" ctx ██████████          "), testing::line_text(line).find(" ctx "));
    EXPECT_NE(testing::line_text(line).find(" 50% "), std::string::npos);
}

TEST(Frame, WholeFrameAroundTheWorkspace) {
    qorva_testkit::TempDir dir;
    Clocked c;
    Surfaces s(c.app, Surfaces::Options{false, dir.path() / "frecency.json"});
    const Theme theme = testing::slot_theme();
    qorva_term::Buffer buf(qorva_term::Rect{0, 0, 72, 20});
    qorva_term::Frame frame{buf, std::nullopt};
    draw_app(s, frame, buf.area(), c.app, theme);
    testing::expect_golden("frame_welcome_72x20", testing::screen_text(buf));
    EXPECT_EQ(frame_body(buf.area()), (qorva_term::Rect{2, 3, 68, 14}));
    // Every cell has the background colour.
    for (std::uint16_t y = 0; y < 20; ++y)
        for (std::uint16_t x = 0; x < 72; ++x) ASSERT_EQ(buf.at(x, y).bg, theme.bg) << x << "," << y;
}

TEST(Frame, EveryCellCarriesTheThemesColours) {
    // Text drawn with no colour of its own (a paragraph of an answer, a card's key hint) and
    // cells cleared by a surface take the theme's text and background, so that nothing is left
    // in the terminal's own colours over a painted background.
    qorva_testkit::TempDir dir;
    Clocked c;
    c.app.transcript.push_back(TranscriptEntry{TranscriptRole::User, {TextBlock{"list\tthe files"}}});
    c.app.transcript.push_back(TranscriptEntry{
        TranscriptRole::Assistant, {TextBlock{"Plain prose\twith a tab.\n\n```sh\nls -la\n```"}, ToolCallBlock{"c1"}}});
    ToolCard card;
    card.call_id = "c1";
    card.tool_name = "Bash";
    card.summary = "ls -la";
    card.status = ToolCardStatus::AwaitingApproval;
    c.app.tool_cards = {card};
    Surfaces s(c.app, Surfaces::Options{false, dir.path() / "frecency.json"});
    const Theme theme = testing::slot_theme();
    const std::pair<const char*, std::function<void()>> states[] = {
        {"workspace", [] {}},
        {"palette", [&] { (void)s.apply_outcome(outcome::OpenOverlay{SurfaceKind::Palette}, c.app); }},
        {"config", [&] { s.switch_to(c.app, SurfaceKind::Config); }},
        {"plugins", [&] { s.switch_to(c.app, SurfaceKind::Plugins); }},
        {"diagnostics", [&] { s.switch_to(c.app, SurfaceKind::Diagnostics); }},
        {"sub-agents", [&] { s.switch_to(c.app, SurfaceKind::SubAgents); }},
    };
    for (const auto& [name, enter] : states) {
        enter();
        for (const qorva_term::Rect area : {qorva_term::Rect{0, 0, 100, 30}, qorva_term::Rect{0, 0, 20, 6}}) {
            qorva_term::Buffer buf(area);
            qorva_term::Frame frame{buf, std::nullopt};
            draw_app(s, frame, area, c.app, theme);
            for (std::uint16_t y = 0; y < area.height; ++y)
                for (std::uint16_t x = 0; x < area.width; ++x) {
                    ASSERT_NE(buf.at(x, y).fg.kind, Colour::Kind::Reset) << name << " " << x << "," << y;
                    ASSERT_NE(buf.at(x, y).bg.kind, Colour::Kind::Reset) << name << " " << x << "," << y;
                }
            // No cell holds the mark a tab would have become.
            EXPECT_EQ(buf.to_text().find("\uFFFD"), std::string::npos) << name << ":\n" << testing::screen_text(buf);
        }
    }
}

TEST(Frame, TooFewRowsForABodyLeaveOneLineAskingForALargerWindow) {
    qorva_testkit::TempDir dir;
    Clocked c;
    Surfaces s(c.app, Surfaces::Options{false, dir.path() / "frecency.json"});
    for (const qorva_term::Rect area : {qorva_term::Rect{0, 0, 20, 6}, qorva_term::Rect{0, 0, 80, 8}, qorva_term::Rect{0, 0, 3, 4}}) {
        qorva_term::Buffer buf(area);
        qorva_term::Frame frame{buf, std::nullopt};
        draw_app(s, frame, area, c.app, testing::slot_theme());
        std::string expected;
        for (std::uint16_t y = 0; y < area.height; ++y)
            expected += (y == area.height / 2 ? clip_chars(kEnlargeText, area.width) : std::string()) + "\n";
        EXPECT_EQ(testing::screen_text(buf), expected) << area.width << "x" << area.height;
    }
}

TEST(Frame, TheSecondSampleOfTheFirstReadingComesWithAFrameNotAtCreation) {
    // Creating the surfaces takes one reading and waits for nothing: with `sample_system` the
    // frame takes the next one 200 ms later (completing the processor figure), otherwise a
    // whole interval later; each reading then sets the next one an interval on.
    struct Case {
        bool sample_system;
        std::chrono::milliseconds first_due;
    };
    const Theme theme = testing::slot_theme();
    for (const Case& k : {Case{true, 200ms}, Case{false, 1000ms}}) {
        qorva_testkit::TempDir dir;
        Clocked c;
        Surfaces s(c.app, Surfaces::Options{k.sample_system, dir.path() / "frecency.json"});
        const Instant created = s.system.at;
        EXPECT_EQ(s.next_system_reading, created + k.first_due) << k.sample_system;
        qorva_term::Buffer buf(qorva_term::Rect{0, 0, 72, 20});
        qorva_term::Frame frame{buf, std::nullopt};
        c.now = created + k.first_due - 1ms;
        draw_app(s, frame, buf.area(), c.app, theme);
        EXPECT_EQ(s.system.at, created) << "a frame before the reading is due keeps the first one";
        c.now = created + k.first_due;
        draw_app(s, frame, buf.area(), c.app, theme);
        EXPECT_GT(s.system.at, created) << k.sample_system;
        EXPECT_GT(s.system.total_memory, 0u);
        EXPECT_EQ(s.next_system_reading, s.system.at + kSystemReadingInterval);
    }
}

} // namespace
} // namespace qorva_cli::tui
