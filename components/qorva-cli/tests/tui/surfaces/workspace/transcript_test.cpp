// What the workspace shows: tool rows in every status, transcript lines, the thinking line,
// the welcome screen, the transcript view's cache and scrolling, and whole workspace frames.

#include "../../tui_testing.hpp"

#include <qorva_cli/tui/event_bridge.hpp>
#include <qorva_cli/tui/surfaces/frame/frame.hpp>
#include <qorva_cli/tui/surfaces/surfaces.hpp>
#include <qorva_cli/tui/surfaces/workspace/thinking_line.hpp>
#include <qorva_cli/tui/surfaces/workspace/tool_rows.hpp>
#include <qorva_cli/tui/surfaces/workspace/transcript_lines.hpp>
#include <qorva_cli/tui/surfaces/workspace/workspace.hpp>

#include <qorva_testkit/temp.hpp>

#include <gtest/gtest.h>

namespace qorva_cli::tui {
namespace {

using namespace std::chrono_literals;

// Builds App state by hand and checks the text and colours the workspace makes of it, from single
// tool rows up to whole frames. Transcript entries hold only the ids of tool calls, while the
// cards with input, output and status lie in the App's own list, so a test that wants a call shown
// fills both. Large results are compared with golden files, small rules directly. The view tests
// draw again and again with one surface, whose render counter tells whether cached lines were
// reused. Where elapsed time is printed, the App's clock is frozen.
ToolCard card(std::string id, std::string tool, ToolCardStatus status, std::string input = {},
              std::optional<std::string> output = std::nullopt) {
    ToolCard c;
    c.call_id = std::move(id);
    c.tool_name = std::move(tool);
    c.input_json = std::move(input);
    c.output = std::move(output);
    c.status = status;
    return c;
}

TEST(ToolRows, InputPreview) {
    EXPECT_EQ(tool_input_preview("  {}  "), "");
    EXPECT_EQ(tool_input_preview("null"), "");
    // Each run of white space, line breaks and tabs included, becomes one space.
    EXPECT_EQ(tool_input_preview("{\n  \"a\": 1,\n\t\"b\": 2\n}"), "{ \"a\": 1, \"b\": 2 }");
    const std::string sixty(60, 'x');
    EXPECT_EQ(tool_input_preview(sixty), sixty);
    // The limit is 60 characters with the ellipsis counted: 60 pass whole, and 61 become 59 and
    // the ellipsis.
    EXPECT_EQ(tool_input_preview(sixty + "y"), std::string(59, 'x') + "…");
    // The two-byte letter lies beyond the cut, so no part of it may show up in the result.
    EXPECT_EQ(tool_input_preview(std::string(70, 'e') + "é"), std::string(59, 'e') + "…");
}

TEST(ToolRows, EveryStatusCompactAndExpanded) {
    const Theme theme = testing::slot_theme();
    // Eight lines of output, so that the compact and the expanded form have something to differ
    // in.
    const std::string listing = R"({"cmd":"ls","exit_code":0,"stdout":"a\nb\nc\nd\ne\nf\ng\nh\n"})";
    std::string out;
    for (std::uint64_t tick : {0, 3, 12}) {
        out += "running tick " + std::to_string(tick) + ": " +
               testing::styled({running_tool_row(card("r", "Bash", ToolCardStatus::Running, R"({"command":"ls"})"), tick, theme)});
    }
    for (const bool compact : {true, false}) {
        for (const auto& c : {card("d", "Bash", ToolCardStatus::Done, R"({"command":"ls"})", listing),
                              card("f", "Bash", ToolCardStatus::Failed, R"({"command":"false"})",
                                   R"({"cmd":"false","exit_code":1,"stderr":"boom"})"),
                              card("n", "mystery", ToolCardStatus::Done, "{}", std::nullopt)}) {
            std::vector<qorva_term::Line> lines;
            const bool failed = c.status == ToolCardStatus::Failed;
            finished_tool_header(lines, c, theme, failed ? "error" : "done", failed ? theme.error : theme.success);
            // Failed cards are asked for in full in both passes. The header and the result rows go
            // into the same vector, so the header has to be written first.
            tool_result_rows(lines, c, theme, failed ? false : compact);
            out += std::string(compact ? "compact " : "expanded ") + c.call_id + ":\n" + testing::styled(lines);
        }
    }
    out += "cancelled: " + testing::styled({cancelled_tool_row(card("x", "Write", ToolCardStatus::Cancelled, R"({"path":"a"})"), theme)});
    testing::expect_golden("tool_rows", out);
}

TEST(ToolRows, MemoEvictsTheOldestOf2048) {
    const Theme theme = testing::slot_theme();
    auto make = [](int i) {
        // The number goes into the command, so each i gives a different result: for 7 the output
        // is {"cmd":"echo 7","exit_code":0}.
        return card("c", "Bash", ToolCardStatus::Done, "{}", R"({"cmd":"echo )" + std::to_string(i) + R"(","exit_code":0})");
    };
    std::vector<qorva_term::Line> first;
    tool_result_rows(first, make(0), theme, true);
    // With the first card this makes 2049 different results, one more than 2048, and card 0 is the
    // oldest.
    for (int i = 1; i <= 2048; ++i) {
        std::vector<qorva_term::Line> lines;
        tool_result_rows(lines, make(i), theme, true);
    }
    std::vector<qorva_term::Line> again;
    tool_result_rows(again, make(0), theme, true);
    EXPECT_EQ(again, first); // rebuilt after eviction, the same rows
}

App conversation() {
    App app(SurfaceKind::Workspace);
    app.transcript.push_back(TranscriptEntry{TranscriptRole::User, {TextBlock{"first line\r\nsecond"}}});
    app.transcript.push_back(TranscriptEntry{TranscriptRole::System, {TextBlock{"Turn cancelled."}}});
    std::vector<std::string> urls;
    // Twelve sources, three of which are replaced below by cases that are not plain web addresses.
    for (int i = 1; i <= 12; ++i) urls.push_back("https://host" + std::to_string(i) + ".org/path?q=1");
    urls[1] = "mailto:a@b.org";
    urls[2] = "plain-text";
    // The address carries a terminal hyperlink sequence, ESC ]8;; up to BEL, so the golden file
    // records what is left of control bytes that arrive in a source.
    urls[3] = "https://x.org/\x1b]8;;evil\x07";
    app.transcript.push_back(TranscriptEntry{
        TranscriptRole::Assistant,
        {TextBlock{"漢字 answer with **bold** and a wide 😀 face"}, SourcesBlock{urls},
         FilesBlock{{"a", "b", "c", "d", "e", "f", "g"}}, ToolCallBlock{"t1"}, ToolCallBlock{"gone"}}});
    // Only t1 gets a card. The call named "gone" has none, which the transcript has to cope with.
    app.tool_cards.push_back(card("t1", "Read", ToolCardStatus::Cancelled, R"({"path":"x"})"));
    return app;
}

TEST(TranscriptLines, Golden) {
    const Theme theme = testing::slot_theme();
    const App app = conversation();
    const auto lines = transcript_lines(app, theme, 40, ApprovalPromptState{});
    testing::expect_golden("transcript_lines", testing::styled(lines));
    // A user line over the width has exactly its two spans.
    App wide(SurfaceKind::Workspace);
    wide.transcript.push_back(TranscriptEntry{TranscriptRole::User, {TextBlock{std::string(50, 'w')}}});
    EXPECT_EQ(transcript_lines(wide, theme, 40, {}).front().spans.size(), 2u);
    EXPECT_TRUE(transcript_lines(App(SurfaceKind::Workspace), theme, 40, {}).empty());
    // The port belongs to the host; path, query and fragment are cut off. With no host at all, as
    // in the next line, the whole text comes back.
    EXPECT_EQ(source_host("https://a.org:8/x?y#z"), "a.org:8");
    EXPECT_EQ(source_host("https:///x"), "https:///x");
}

TEST(TranscriptLines, PendingPromptsCountTheOthers) {
    const Theme theme = testing::slot_theme();
    App app(SurfaceKind::Workspace);
    app.transcript.push_back(TranscriptEntry{TranscriptRole::Assistant, {ToolCallBlock{"a"}, ToolCallBlock{"b"}, ToolCallBlock{"c"}}});
    for (const char* id : {"a", "b", "c"}) app.tool_cards.push_back(card(id, "Bash", ToolCardStatus::AwaitingApproval, R"({"command":"ls"})"));
    for (auto& c : app.tool_cards) c.summary = "ls";
    const auto lines = transcript_lines(app, theme, 60, {});
    const std::string text = testing::joined(lines);
    // Three cards wait, and the one that shows its prompt is not counted among the others: 3 - 1 =
    // 2.
    EXPECT_NE(text.find("  (+2 more pending)"), std::string::npos);
    EXPECT_EQ(text.find("more pending"), text.rfind("more pending")); // only the first shows a prompt
}

TEST(ThinkingLine, PhrasesTipsElapsedAndColour) {
    EXPECT_EQ(thinking_phrase(0), "Stoking the forge");
    EXPECT_EQ(thinking_phrase(179), "Setting the gears in motion");
    std::uint64_t seed = 0;
    std::vector<std::string_view> shown;
    for (int i = 0; i < 3; ++i) {
        // Each seed is made from the one before, starting at 0. The product soon passes 64 bits,
        // where unsigned arithmetic wraps by definition, so the sequence is the same on each
        // platform.
        seed = seed * 0x9E3779B1ULL + 0x9E3779B1ULL;
        shown.push_back(thinking_phrase(seed));
    }
    EXPECT_EQ(shown, (std::vector<std::string_view>{"Steeping the bytes", "Tempering the steel", "Picturing the outcome"}));
    EXPECT_EQ(thinking_tip(7), "Type /doctor to check provider health");
    for (const auto& [s, text] : std::vector<std::pair<std::uint64_t, std::string>>{
             {59, "59s"}, {60, "1m 0s"}, {3599, "59m 59s"}, {3600, "1h 0m"}, {3725, "1h 2m"}})
        EXPECT_EQ(thinking_elapsed(s), text);
    Theme theme = testing::slot_theme();
    theme.accent = Colour::rgb(255, 107, 53);
    theme.error = Colour::rgb(0, 0, 0);
    EXPECT_EQ(stall_colour(theme, 2.9), theme.accent);
    // The colour moves from accent to error between 3 and 8 seconds. 5.5 is halfway, (5.5 - 3) / 5
    // = 0.5, so against black 255, 107 and 53 become 127.5, 53.5 and 26.5, rounded up.
    EXPECT_EQ(stall_colour(theme, 5.5), Colour::rgb(128, 54, 27));
    EXPECT_EQ(stall_colour(theme, 9.0), theme.error);
    const Theme indexed = testing::slot_theme();
    // The slot theme's colours are not blended: the accent stays until just before 8 seconds, and
    // then the error colour replaces it at once.
    EXPECT_EQ(stall_colour(indexed, 7.9), indexed.accent);
    EXPECT_EQ(stall_colour(indexed, 8.0), indexed.error);
}

TEST(ThinkingLine, Golden) {
    const Theme theme = testing::slot_theme();
    App app(SurfaceKind::Workspace);
    Instant now = std::chrono::steady_clock::now();
    app.now = [&] { return now; };
    std::vector<qorva_term::Line> none;
    // No stream and no reasoning text: nothing is added.
    live_turn_lines(app, theme, "", none);
    EXPECT_TRUE(none.empty());
    // Reasoning text is shown even while no turn is streaming. The line break is CRLF on purpose.
    app.stream_thinking = "weighing\r\noptions";
    std::string out;
    std::vector<qorva_term::Line> lines;
    live_turn_lines(app, theme, "", lines);
    out += "reasoning, not streaming:\n" + testing::styled(lines);
    app.streaming = true;
    app.turn_seed = 61;
    app.frame_tick = 9;
    // 61 seconds on the frozen clock, just past the minute where the elapsed text changes its
    // form.
    app.stream_started_at = now - 61s;
    app.last_delta_at = now - 1s;
    app.stream_output_tokens = 1234;
    app.activity = ActivityState::of(ActivityState::Kind::RunningTool, "Bash");
    for (const auto since : {14s, 15s, 45s, 255s}) {
        app.activity_since = now - since;
        lines.clear();
        // The answer stops inside an open code span, as a stream may at any moment.
        live_turn_lines(app, theme, "Done **so far**.\n\nStill `typ", lines);
        out += "activity " + std::to_string(since.count()) + "s:\n" + testing::styled(lines);
    }
    // Cleared so that the frames for waiting approvals hold no reasoning text.
    app.stream_thinking.clear();
    for (const std::size_t count : {1u, 3u}) {
        app.activity = ActivityState::of(ActivityState::Kind::AwaitingApproval, "Write", count);
        lines.clear();
        live_turn_lines(app, theme, "", lines);
        out += "awaiting " + std::to_string(count) + ":\n" + testing::styled(lines);
    }
    testing::expect_golden("thinking_line", out);
}

TEST(Welcome, ThirteenAndFourteenRows) {
    const Theme theme = testing::slot_theme();
    std::string out;
    for (std::uint16_t h : {13, 14}) {
        qorva_term::Buffer buf(qorva_term::Rect{0, 0, 80, h});
        draw_welcome(buf, buf.area(), theme);
        out += "--- 80x" + std::to_string(h) + "\n" + testing::screen_text(buf);
    }
    // Same height as the taller screen above but half the width, so a difference between the two
    // comes from the width.
    qorva_term::Buffer narrow(qorva_term::Rect{0, 0, 40, 14});
    draw_welcome(narrow, narrow.area(), theme);
    out += "--- 40x14\n" + testing::screen_text(narrow);
    testing::expect_golden("welcome", out);
}

// The surface and the buffer live as long as the view, so what one draw caches is there for the
// next. Tests change the App between draws and watch the render counter.
struct View {
    App app{SurfaceKind::Workspace};
    WorkspaceSurface w;
    qorva_term::Buffer buf{qorva_term::Rect{0, 0, 40, 10}};
    Theme theme = testing::slot_theme();
    View() {
        app.status.model = "m";
        for (int i = 0; i < 30; ++i) app.transcript.push_back(TranscriptEntry{TranscriptRole::System, {TextBlock{"note " + std::to_string(i)}}});
    }
    std::string draw() {
        qorva_term::Frame frame{buf, std::nullopt};
        draw_transcript(w, frame, buf.area(), app, theme);
        return testing::screen_text(buf);
    }
};

TEST(TranscriptView, CacheScrollAndJumpButton) {
    View v;
    (void)v.draw();
    EXPECT_EQ(v.w.viewport_height, 10);
    // Each of the 30 notes takes two rows, which makes 60.
    EXPECT_EQ(v.w.content_height, 60);
    EXPECT_EQ(v.w.transcript_cache.renders, 1u);
    // The button lies on the last row and ends at column 22 + 16 = 38, two short of the right
    // edge.
    EXPECT_EQ(v.w.jump_button, (qorva_term::Rect{22, 9, 16, 1}));
    (void)v.draw();
    EXPECT_EQ(v.w.transcript_cache.renders, 1u); // nothing changed: reused
    // Pinned while lines arrive: the same lines stay in view.
    v.w.scroll_offset = 5;
    v.w.pinned = true;
    const std::string before = v.draw();
    v.app.transcript.push_back(TranscriptEntry{TranscriptRole::System, {TextBlock{"late"}}});
    const std::string after = v.draw();
    // The offset counts rows up from the newest line. The late note adds two rows at the bottom,
    // so 5 has to become 7 for the same text to stay in view.
    EXPECT_EQ(v.w.scroll_offset, 7);
    EXPECT_EQ(before, after);
    EXPECT_EQ(v.w.transcript_cache.renders, 2u);
    // An offset beyond the content shows the first line; the offset is kept.
    v.w.scroll_offset = 500;
    // Ten bytes, not ten characters: the gear sign takes three in UTF-8 and " note 0" takes seven.
    EXPECT_EQ(v.draw().substr(0, 10), "⚙ note 0");
    EXPECT_EQ(v.w.scroll_offset, 500);
    // Unpinned and nothing pending: back to the newest line.
    v.w.pinned = false;
    (void)v.draw();
    EXPECT_EQ(v.w.scroll_offset, 0);
    // A card's output changing invalidates the cache; so does the width.
    v.app.tool_cards.push_back(card("c", "Bash", ToolCardStatus::Running));
    (void)v.draw();
    v.app.tool_cards[0].output = "x";
    (void)v.draw();
    // The renders so far: the first draw, the late note, the new card and its output. The draws
    // that only scrolled added none.
    EXPECT_EQ(v.w.transcript_cache.renders, 4u);
    // Typing in the approval prompt's prefix editor shows at once.
    v.app.tool_cards[0].status = ToolCardStatus::AwaitingApproval;
    v.app.tool_cards[0].summary = "ls -la";
    // The card shows up in the transcript only through an entry that names it; without this there
    // would be no prompt to type into.
    v.app.transcript.push_back(TranscriptEntry{TranscriptRole::Assistant, {ToolCallBlock{"c"}}});
    (void)v.draw();
    // Both times are set back by the settle time, so the test need not wait for the prompt to
    // accept keys.
    v.w.prompt_shown.emplace("c", v.app.now() - WorkspaceSurface::prompt_settle_time); // on screen a while
    v.w.prompt_sight.drawn.emplace("c", v.app.now() - WorkspaceSurface::prompt_settle_time);
    (void)v.w.handle_key(qorva_term::Key{qorva_term::KeyCode::Char, U'a', 0, 0}, v.app);
    EXPECT_NE(v.draw().find("always allow commands starting with:"), std::string::npos);
    const auto renders = v.w.transcript_cache.renders;
    (void)v.w.handle_key(qorva_term::Key{qorva_term::KeyCode::Char, U'x', 0, 0}, v.app);
    (void)v.draw();
    // The editor's text belongs to what the cache compares, so one typed letter costs exactly one
    // render.
    EXPECT_EQ(v.w.transcript_cache.renders, renders + 1);
    v.app.tool_cards.clear();
    v.buf.resize(qorva_term::Rect{0, 0, 19, 10});
    (void)v.draw();
    EXPECT_FALSE(v.w.jump_button); // too narrow for the button
}

// A notice made while a turn's entry is open lies after it; the answer then lands in the open
// entry, not the last one. The drawn frame shows it all the same, and so does each frame after.
TEST(TranscriptView, AnAnswerAfterANoticeIsDrawn) {
    namespace ev = qorva_protocol::event;
    namespace qp = qorva_protocol;
    View v;
    v.app.transcript.clear();
    // Draws after each event, as a running program would, so lines cached after one event could
    // hide what the next one changes.
    auto apply = [&](qp::ProtocolEvent e) {
        translate_engine_event(v.app, std::move(e));
        ++v.app.frame_tick;
        return v.draw();
    };
    (void)apply(ev::StreamStart{"tui-1"});
    (void)apply(ev::ToolRequest{"tui-1", "c1", qp::ProtocolToolInfo{"Bash", qp::ToolCategory::Exec, {{"command", "ls"}}, ""}});
    (void)apply(ev::ToolResult{"tui-1", "c1", "Bash", qp::ToolResultStatus::Success, "ok", {}, {}});
    (void)apply(ev::Info{"tui-1", "Microcompact: cleared 6 tool results"});
    (void)apply(ev::TextDelta{"The answer is 42.", "tui-1"});
    const std::string ended = apply(ev::StreamEnd{"tui-1", qp::StreamFinishReason::Stop, std::nullopt});
    // The tool call and the answer share the first entry, the notice is the second. The assertion
    // stops the test here if there are fewer, before the next line reads entry 1.
    ASSERT_EQ(v.app.transcript.size(), 2u);
    EXPECT_EQ(v.app.transcript[1].role, TranscriptRole::System);
    EXPECT_NE(ended.find("The answer is 42."), std::string::npos) << ended;
    EXPECT_NE(ended.find("Microcompact"), std::string::npos) << ended;
    // Nothing changed since: the lines are reused and still hold the answer.
    const auto renders = v.w.transcript_cache.renders;
    EXPECT_NE(v.draw().find("The answer is 42."), std::string::npos);
    EXPECT_EQ(v.w.transcript_cache.renders, renders);
    // Any entry's change re-renders, the first one's too.
    v.app.transcript.edit(0).blocks.emplace_back(TextBlock{"A later line."});
    EXPECT_NE(v.draw().find("A later line."), std::string::npos);
    EXPECT_EQ(v.w.transcript_cache.renders, renders + 1);
}

TEST(TranscriptView, FollowsAStreamThroughItsTail) {
    View v;
    v.app.transcript.clear();
    v.app.streaming = true;
    v.app.turn_seed = 1;
    std::string text;
    for (int i = 0; i < 2000; ++i) text += "line " + std::to_string(i) + "\n";
    v.app.stream_text = text;
    const std::string screen = v.draw();
    // The view follows the newest text, so the end of the 2000 lines has to be on screen.
    EXPECT_NE(screen.find("1999"), std::string::npos) << screen;
    EXPECT_EQ(v.w.transcript_cache.renders, 1u);
    v.app.stream_text += "more\n";
    ++v.app.frame_tick;
    (void)v.draw();
    EXPECT_EQ(v.w.transcript_cache.renders, 1u); // the finished part stays cached while following
    const std::string_view tail = stream_tail(v.app.stream_text, 40, 10);
    EXPECT_EQ(std::count(tail.begin(), tail.end(), '\n'), 13);
    EXPECT_TRUE(tail.starts_with("line 1988")) << tail;
    // A long line without breaks: at most width × (height + 4) characters.
    const std::string flat(10000, 'z');
    // 40 × (10 + 4) = 560.
    EXPECT_EQ(stream_tail(flat, 40, 10).size(), 560u);
    EXPECT_EQ(stream_tail("short", 40, 10), "short");
}

TEST(WorkspaceFrames, Goldens) {
    qorva_testkit::TempDir dir;
    App app(SurfaceKind::Workspace);
    Instant now = std::chrono::steady_clock::now();
    // Frozen, and the stream start is set to the same moment, so no elapsed time can make the
    // golden frames differ between runs.
    app.now = [&] { return now; };
    app.stream_started_at = now;
    app.status.model = "anthropic/claude-test";
    app.context_window = 1000;
    // 420 of 1000 tokens is 42 % of the context window.
    app.context_tokens = 420;
    Surfaces s(app, Surfaces::Options{false, dir.path() / "frecency.json"});
    const Theme theme = testing::slot_theme();
    auto frame_text = [&](std::uint16_t w, std::uint16_t h) {
        qorva_term::Buffer buf(qorva_term::Rect{0, 0, w, h});
        qorva_term::Frame frame{buf, std::nullopt};
        draw_app(s, frame, buf.area(), app, theme);
        return testing::screen_text(buf);
    };
    std::string out = "--- empty\n" + frame_text(100, 24);
    // Only the entries are taken over. The card of t1 is not, so here both of the conversation's
    // tool calls are without a card.
    app.transcript = conversation().transcript;
    app.tool_cards = {card("p1", "Bash", ToolCardStatus::AwaitingApproval, R"({"command":"rm -rf build"})"),
                      card("p2", "Bash", ToolCardStatus::AwaitingApproval, R"({"command":"ls"})"),
                      card("p3", "Read", ToolCardStatus::Running, R"({"path":"a"})")};
    app.tool_cards[0].summary = "rm -rf build";
    app.tool_cards[1].summary = "ls";
    app.transcript.push_back(TranscriptEntry{TranscriptRole::Assistant, {ToolCallBlock{"p1"}, ToolCallBlock{"p2"}, ToolCallBlock{"p3"}}});
    out += "--- pending with rail\n" + frame_text(104, 30);
    // The entry naming p1 to p3 stays in the transcript, so the frames below also draw calls whose
    // cards are gone.
    app.tool_cards.clear();
    auto& w = dynamic_cast<WorkspaceSurface&>(s.active());
    // Nine lines in a frame of twenty rows, so the composer and the transcript have to share the
    // height.
    set_composer_text(w, "l1\nl2\nl3\nl4\nl5\nl6\nl7\nl8\nl9");
    out += "--- nine-line composer\n" + frame_text(60, 20);
    set_composer_text(w, "");
    // A provider without a model is a state of its own, drawn with the composer empty again.
    app.status.model.clear();
    app.status.provider = "groq";
    out += "--- no model\n" + frame_text(60, 20);
    testing::expect_golden("workspace_frames", out);
}

} // namespace
} // namespace qorva_cli::tui
