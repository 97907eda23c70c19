/*
 * Feeds protocol events to a terminal sink and compares the exact bytes it writes: answer text on
 * one stream, and tool calls, results, notices, errors and turn statistics on the other. Most
 * tests hold both streams in memory through Captured, while the spinner tests use a pipe and a
 * runtime because they must wait for a frame to be drawn. Colour and the shape of the streams pick
 * the variant under test. The order of events matters, since the sink remembers whether a bullet
 * is due and whether the answer's line is still open.
 */
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <qorva_cli/terminal_output.hpp>
#include <qorva_testkit/recording_sink.hpp>
#include <thread>
#include <unistd.h>

namespace qorva_cli {
namespace {

namespace report = qorva_testkit::report;

/// A TerminalOutput over two memory streams.
struct Captured {
    // open_memstream stores the addresses of these four fields and updates them on fflush and
    // fclose; until then they may be out of date. They stand before the streams because members
    // are initialised in the order of declaration.
    char* out_buffer = nullptr;
    std::size_t out_size = 0;
    char* err_buffer = nullptr;
    std::size_t err_size = 0;
    std::FILE* out = open_memstream(&out_buffer, &out_size);
    std::FILE* err = open_memstream(&err_buffer, &err_size);
    // Declared after the streams, because both constructors hand it `out` and `err`, which must be
    // open by then.
    TerminalOutput sink;

    /// `one_screen`: whether the two streams stand for one terminal screen (both terminals);
    /// otherwise they are taken for a file or a pipe.
    explicit Captured(bool colour, bool one_screen = true, bool dumb_terminal = false)
        : sink(colour, nullptr, TerminalStreams{out, err, one_screen, one_screen, one_screen, dumb_terminal}) {}
    /// Over streams shaped as `shape` says: which of them are terminals and whether they share
    /// a screen (its two streams give way to the memory ones).
    Captured(bool colour, TerminalStreams shape)
        : sink(colour, nullptr, TerminalStreams{out, err, shape.one_screen, shape.out_terminal,
                                                shape.err_terminal, shape.dumb_terminal}) {}
    ~Captured() {
        // Closing comes before freeing: fclose still flushes into the buffer and may move it, and
        // the buffer is the caller's to free afterwards.
        std::fclose(out);
        std::fclose(err);
        std::free(out_buffer);
        std::free(err_buffer);
    }
    std::string stdout_text() {
        // The flush brings the buffer pointer and the size up to date, so the text can be read
        // while the sink is still in use. Building the string from the size keeps zero bytes too.
        std::fflush(out);
        return std::string(out_buffer, out_size);
    }
    std::string stderr_text() {
        std::fflush(err);
        return std::string(err_buffer, err_size);
    }
};

TEST(TerminalOutput, ColourDecision) {
    // The first argument switches colour off even on a terminal, which the last argument stands
    // for.
    EXPECT_FALSE(colour_enabled(true, qorva_base::MapEnvironment{}, true));
    // NO_COLOR counts by being present, even with an empty value.
    EXPECT_FALSE(colour_enabled(false, qorva_base::MapEnvironment{{"NO_COLOR", ""}}, true));
    EXPECT_FALSE(colour_enabled(false, qorva_base::MapEnvironment{}, false));
    EXPECT_TRUE(colour_enabled(false, qorva_base::MapEnvironment{}, true));
    // A value that is not valid UTF-8 is passed over as if the variable were unset, so colour
    // stays on.
    EXPECT_TRUE(colour_enabled(false, qorva_base::MapEnvironment{{"NO_COLOR", "\xff"}}, true));
    // A dumb terminal gets plain text; any other TERM, or none, leaves it to the terminal test.
    EXPECT_FALSE(colour_enabled(false, qorva_base::MapEnvironment{{"TERM", "dumb"}}, true));
    // The match is on the whole value, not on a prefix.
    EXPECT_TRUE(colour_enabled(false, qorva_base::MapEnvironment{{"TERM", "dumb-ish"}}, true));
    EXPECT_TRUE(colour_enabled(false, qorva_base::MapEnvironment{{"TERM", "xterm-256color"}}, true));
}

TEST(TerminalOutput, PlainStreamOfATurnWithAToolCall) {
    Captured c(false);
    // The stream start makes a bullet due, and the first text with content uses it up: `Hel` and
    // `lo` join behind one bullet.
    c.sink.emit(qorva_protocol::event::StreamStart{.msg_id = "m1"});
    c.sink.emit(qorva_protocol::event::TextDelta{.text = "Hel", .msg_id = "m1"});
    c.sink.emit(qorva_protocol::event::TextDelta{.text = "lo", .msg_id = "m1"});
    // A tool call between two pieces of text closes the answer's line and makes a new bullet due,
    // which is why `Done` gets its own.
    c.sink.emit(report::tool_call("Read", nlohmann::json{{"path", "/a"}}));
    c.sink.emit(report::tool_result("Read", qorva_protocol::ToolResultStatus::Success, "contents"));
    c.sink.emit(report::tool_result("Bash", qorva_protocol::ToolResultStatus::Error, "failed"));
    // An empty delta writes nothing and must not use up the bullet that `Done` is waiting for.
    c.sink.emit(qorva_protocol::event::TextDelta{.text = "", .msg_id = "m1"});
    c.sink.emit(qorva_protocol::event::TextDelta{.text = "Done", .msg_id = "m1"});
    // Without colour the thinking text appears on neither stream.
    c.sink.emit(qorva_protocol::event::Thinking{.text = "hidden", .msg_id = "m1"});
    c.sink.emit(
        qorva_protocol::event::StreamEnd{.msg_id = "m1",
                                         .finish_reason = qorva_protocol::StreamFinishReason::Stop,
                                         .usage = qorva_protocol::stream_usage(1200, 80, 0, 0),
                                         .turns = 3});
    EXPECT_EQ(c.stdout_text(), "* Hello\n* Done");
    // The cache counts are zero, so the statistics leave out the cache parts. The blank line
    // before them belongs to the statistics and goes to the error stream; the answer stream gets
    // no newline at the end.
    EXPECT_EQ(c.stderr_text(), "> Read({\"path\":\"/a\"})\n  └> contents\n  X failed\n"
                               "\n[turns: 3 | tokens: 1200 in / 80 out]\n");
}

// The runtime is null here as in the plain test above, which expects no `Thinking…` line, so the
// dumb terminal flag is what brings it. The text is written once and closed with a newline instead
// of being redrawn.
TEST(TerminalOutput, ADumbTerminalSaysThinkingOnceOnALineOfItsOwn) {
    // The sink a TERM=dumb terminal gets: no colour, and no frames where the cursor cannot go back.
    Captured c(colour_enabled(false, qorva_base::MapEnvironment{{"TERM", "dumb"}}, true), true, true);
    c.sink.emit(qorva_protocol::event::StreamStart{.msg_id = "m1"});
    c.sink.emit(qorva_protocol::event::TextDelta{.text = "Hi", .msg_id = "m1"});
    c.sink.emit(qorva_protocol::event::StreamEnd{.msg_id = "m1",
                                                 .finish_reason = qorva_protocol::StreamFinishReason::Stop,
                                                 .usage = qorva_protocol::stream_usage(3, 1, 0, 0),
                                                 .turns = 1});
    EXPECT_EQ(c.stdout_text(), "* Hi");
    EXPECT_EQ(c.stderr_text(), "Thinking…\n\n[turns: 1 | tokens: 3 in / 1 out]\n");
}

TEST(TerminalOutput, TurnStatsWithCacheAndTruncation) {
    Captured c(false);
    // The four usage numbers are input, output, cache created and cache read. The read count, 7,
    // shows twice: as the cached part of the input and in the cache section. The Length finish
    // reason adds the truncation line.
    c.sink.emit(qorva_protocol::event::StreamEnd{.msg_id = "m",
                                                 .finish_reason =
                                                     qorva_protocol::StreamFinishReason::Length,
                                                 .usage = qorva_protocol::stream_usage(10, 2, 5, 7),
                                                 .turns = 1});
    EXPECT_EQ(c.stderr_text(),
              "\n[turns: 1 | tokens: 10 in (7 cached) / 2 out | cache: 5 created, 7 read]\n"
              "[truncated] response stopped at the max_tokens budget — visible output may be "
              "incomplete\n");
}

TEST(TerminalOutput, LongResultsAreCutByCharacters) {
    Captured c(false);
    c.sink.emit(
        report::tool_result("T", qorva_protocol::ToolResultStatus::Success, std::string(600, 'a')));
    std::string wide;
    for (int i = 0; i < 400; ++i) wide += "€";
    c.sink.emit(report::tool_result("T", qorva_protocol::ToolResultStatus::Success, wide));
    EXPECT_EQ(c.stderr_text(), "  └> " + std::string(500, 'a') + "...\n  └> " + wide + "\n");
    // A text exactly at the limit is kept as it is, and the three dots come on top of the limit:
    // `abcd` at 3 gives six characters.
    EXPECT_EQ(truncate_for_display("abc", 3), "abc");
    EXPECT_EQ(truncate_for_display("abcd", 3), "abc...");
}

TEST(TerminalOutput, ErrorChains) {
    Captured plain(false);
    // The cause is indented in the message but starts at the margin in the plain output.
    plain.sink.emit(qorva_protocol::engine_error("boom\n\n  Caused by: disk", false));
    EXPECT_EQ(plain.stderr_text(), "error: boom\n\nCaused by: disk\n");

    Captured colour(true);
    colour.sink.emit(qorva_protocol::engine_error("boom\n\nCaused by: disk", false));
    // In colour the label and the message are styled apart, and the later lines, the blank one
    // included, are indented by two spaces. A line's newline sits before the reset code, so a
    // change that moves the reset to the line end breaks this comparison.
    EXPECT_EQ(colour.stderr_text(),
              "\x1b[38;5;9m\x1b[1m✗ Error: \x1b[0m\x1b[38;5;9mboom\n\x1b[0m"
              "  \x1b[38;5;8m\n\x1b[0m"
              "  \x1b[38;5;9m\x1b[2mCaused by:\x1b[0m\x1b[38;5;8m disk\n\x1b[0m");
}

TEST(TerminalOutput, ColouredPiecesAndPrompt) {
    Captured c(true);
    c.sink.emit(
        qorva_protocol::event::TextDelta{.text = "x", .msg_id = "m"}); // no stream start: no bullet
    // The stream start does not close the line that `x` left open, so the bullet follows `x`
    // directly.
    c.sink.emit(qorva_protocol::event::StreamStart{.msg_id = "m"});
    c.sink.emit(qorva_protocol::event::TextDelta{.text = "y", .msg_id = "m"});
    // With colour on, thinking text is shown in italics on the error stream, unlike in the plain
    // test.
    c.sink.emit(qorva_protocol::event::Thinking{.text = "t", .msg_id = "m"});
    c.sink.emit(qorva_protocol::event::Info{.message = "note"});
    c.sink.print_prompt();
    // The info line ended the answer's line first; the prompt then opens its own.
    EXPECT_EQ(c.stdout_text(), "x\x1b[38;5;13m\x1b[1m⏺ \x1b[0my\n\n\x1b[38;5;10m\x1b[1m> \x1b[0m");
    EXPECT_EQ(c.stderr_text(), "\x1b[38;5;8m\x1b[3mt\x1b[0m\x1b[38;5;12m\x1b[2mnote\n\x1b[0m");
}

/// Appends exactly `size` bytes read from `fd` to `text`; false when the pipe ends first.
bool read_exactly(int fd, std::size_t size, std::string& text) {
    // The goal counts from what `text` already holds, so calls can append one after another.
    const std::size_t goal = text.size() + size;
    while (text.size() < goal) {
        char buffer[256];
        // Asks for no more than is still missing, so bytes past the goal stay in the pipe for
        // read_to_end().
        const auto n = read(fd, buffer, std::min(sizeof buffer, goal - text.size()));
        // Zero is the end of the pipe and a negative result an error; both give up and keep what
        // was read so far.
        if (n <= 0) return false;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    return true;
}

/// Appends everything left in `fd` to `text`, then closes it.
void read_to_end(int fd, std::string& text) {
    char buffer[4096];
    // read() returns 0 only when no write end is open any more, so callers must close theirs first
    // or this loop waits forever.
    for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<std::size_t>(n));
    close(fd);
}

TEST(TerminalOutput, TheSpinnerRunsUntilTheFirstText) {
    qorva_runtime::Runtime runtime;
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    std::FILE* err = fdopen(fds[1], "w");
    std::FILE* out = std::tmpfile();
    // Back to the line's start, the first spinner glyph with its text in grey, then an erase to
    // the end of the line so that nothing older shows behind it.
    const std::string first_frame = "\r\x1b[38;5;8m⠋ Thinking…\x1b[0m\x1b[K";
    std::string text;
    {
        TerminalOutput sink(true, &runtime, TerminalStreams{out, err});
        sink.emit(qorva_protocol::event::StreamStart{.msg_id = "m"});
        // Wait for the first frame itself, then let the answer stop the spinner.
        ASSERT_TRUE(read_exactly(fds[0], first_frame.size(), text));
        // The first text must stop the spinner and clear its line. It goes to `out`, so the pipe
        // on `err` carries the spinner alone.
        sink.emit(qorva_protocol::event::TextDelta{.text = "hi", .msg_id = "m"});
    } // the destructor waits for the spinner task
    // Closes the write end after the sink is gone and before read_to_end(), which needs the end of
    // the pipe to return.
    std::fclose(err);
    read_to_end(fds[0], text);
    std::fclose(out);
    EXPECT_TRUE(text.starts_with(first_frame)) << text;
    // The last bytes must be the clearing sequence. Just the start and the end are compared,
    // because the number of frames between them depends on timing.
    EXPECT_TRUE(text.ends_with("\r\x1b[K\x1b[1G")) << text;
}

TEST(TerminalOutput, TheSpinnersLineIsClearedBeforeTheAnswerAndNeverDrawnAfterIt) {
    // Both streams on one pipe, as on a terminal: what the reader sees is the screen's order.
    qorva_runtime::Runtime runtime;
    const std::string first_frame = "\r\x1b[38;5;8m⠋ Thinking…\x1b[0m\x1b[K";
    const std::string clear = "\r\x1b[K\x1b[1G";
    // Whether a late frame slips in depends on timing, so the sequence runs five times, with a
    // fresh pipe and sink on the same runtime.
    for (int round = 0; round < 5; ++round) {
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        std::FILE* shared = fdopen(fds[1], "w");
        std::string text;
        {
            // The pipe stands for the terminal: the answer gets its bullet.
            TerminalOutput sink(true, &runtime, TerminalStreams{shared, shared, false, true, true});
            sink.emit(qorva_protocol::event::StreamStart{.msg_id = "m"});
            // Waiting for a whole frame makes sure the spinner has drawn before the answer
            // arrives; otherwise there might be nothing to clear.
            ASSERT_TRUE(read_exactly(fds[0], first_frame.size(), text));
            sink.emit(qorva_protocol::event::TextDelta{.text = "Hello", .msg_id = "m"});
            // Give a spinner that wrongly kept drawing the time for two more frames.
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
            sink.emit(qorva_protocol::event::TextDelta{.text = " there", .msg_id = "m"});
            sink.end_answer_line();
        }
        std::fclose(shared);
        read_to_end(fds[0], text);
        const auto cleared = text.find(clear);
        ASSERT_NE(cleared, std::string::npos) << text;
        // Compares everything from the first clearing sequence to the end of the output, so one
        // stray frame between `Hello` and ` there` would fail it.
        EXPECT_EQ(text.substr(cleared), clear + "\x1b[38;5;13m\x1b[1m⏺ \x1b[0mHello there\n") << text;
        EXPECT_EQ(text.find("Thinking", cleared), std::string::npos) << text;
    }
}

TEST(TerminalOutput, TextFromOutsideShowsItsControlsOnlyOnATerminal) {
    // Holds an escape sequence, a bell, the two-byte control U+009B, the direction override
    // U+202E, a lone carriage return and a CR LF pair. The literal is split after \x9B because the
    // hex escape would otherwise take the following 2 as a further digit.
    const std::string hostile = "ok\x1b]52;c;eA==\x07\xC2\x9B" "2J\u202Eab\rZZ\r\n";
    const std::string R = "\uFFFD";
    // One mark stands for one character, not one byte: C2 9B gives a single mark. The lone
    // carriage return is marked too, while the one before the final newline is dropped, leaving a
    // plain line end.
    const std::string marked = "ok" + R + "]52;c;eA==" + R + R + "2J" + R + "ab" + R + "ZZ\n";
    const auto feed = [&](Captured& c) {
        c.sink.emit(qorva_protocol::event::StreamStart{.msg_id = "m"});
        c.sink.emit(qorva_protocol::event::TextDelta{.text = hostile, .msg_id = "m"});
        c.sink.emit(report::tool_call("mcp\x1b[2J", nlohmann::json{{"q", "\xC2\x9B\u2066x\x1b"}}));
        c.sink.emit(report::tool_result("T", qorva_protocol::ToolResultStatus::Success, hostile));
        c.sink.emit(report::tool_result("T", qorva_protocol::ToolResultStatus::Error, hostile));
        c.sink.emit(qorva_protocol::engine_error("API error 500: " + hostile, false));
        c.sink.emit(qorva_protocol::event::Info{.message = hostile});
        // The clear command's notice is the program's own sequence.
        c.sink.emit(qorva_protocol::event::Info{.message = "\x1b[2J\x1b[H(conversation cleared)"});
    };
    Captured screen(false);
    feed(screen);
    EXPECT_EQ(screen.stdout_text(), "* " + marked);
    // The text already ends in a newline and the sink adds its own, which gives the blank lines
    // here. The last line shows the clear notice keeping its escape codes, although the notice
    // before it had its controls marked.
    EXPECT_EQ(screen.stderr_text(), "> mcp" + R + "[2J({\"q\":\"\\u009b\\u2066x\\u001b\"})\n"
                                    "  └> " + marked + "\n"
                                    "  X " + marked + "\n"
                                    "error: API error 500: " + marked.substr(0, marked.size() - 1) + "\n\n" +
                                    marked + "\n" +
                                    "\x1b[2J\x1b[H(conversation cleared)\n");
    Captured file(false, /*one_screen=*/false);
    // The same events on streams that are no terminals: the bytes pass through unchanged and the
    // answer has no bullet.
    feed(file);
    EXPECT_EQ(file.stdout_text(), hostile);
    EXPECT_THAT(file.stderr_text(), ::testing::HasSubstr("  └> " + hostile + "\n"));
}

// An answer piped on (to `cat`, a pager) may end on the terminal the notices go to: a notice
// there starts a line of its own, and the answer's own bytes stay as they are.
TEST(TerminalOutput, ANoticeOnTheTerminalBesideAPipedAnswerStartsItsOwnLine) {
    // The shape of `program | cat`: the answer goes into a pipe while the notices still reach a
    // terminal.
    Captured c(false, TerminalStreams{.one_screen = false, .out_terminal = false, .err_terminal = true});
    c.sink.emit(qorva_protocol::event::StreamStart{.msg_id = "m1"});
    c.sink.emit(qorva_protocol::event::TextDelta{.text = "All done.", .msg_id = "m1"});
    // The answer's line is open, so the notice starts with a newline, written to the error stream
    // because the piped answer must not gain a byte.
    c.sink.emit(qorva_protocol::event::Info{.message = "memory: kept 1 fact"});
    c.sink.end_answer_line();
    // end_answer_line() has closed the line by now, so this notice needs no newline in front.
    c.sink.emit(qorva_protocol::event::Info{.message = "after the line"});
    EXPECT_EQ(c.stdout_text(), "All done.\n");
    EXPECT_EQ(c.stderr_text(), "\nmemory: kept 1 fact\nafter the line\n");
}

TEST(TerminalOutput, InfoLinesAndTheEndOfTheAnswerStartAFreshLine) {
    Captured c(false);
    c.sink.end_answer_line(); // nothing written yet: nothing to end
    c.sink.emit(qorva_protocol::event::StreamStart{.msg_id = "m1"});
    c.sink.emit(qorva_protocol::event::TextDelta{.text = "partial", .msg_id = "m1"});
    // On a shared screen the line break goes to the answer stream, right after `partial`.
    c.sink.emit(qorva_protocol::event::Info{.message = "retrying"});
    // A notice does not make a new bullet due, so the rest of the answer goes on without one.
    // Compare the tool call in the plain test, after which the text gets a bullet.
    c.sink.emit(qorva_protocol::event::TextDelta{.text = " rest\n", .msg_id = "m1"});
    c.sink.end_answer_line(); // the answer ended its own line
    c.sink.emit(qorva_protocol::event::StreamStart{.msg_id = "m2"});
    c.sink.emit(qorva_protocol::event::TextDelta{.text = "next", .msg_id = "m2"});
    c.sink.end_answer_line();
    // Calling it again adds nothing, because the line is already closed.
    c.sink.end_answer_line();
    EXPECT_EQ(c.stdout_text(), "* partial\n rest\n* next\n");
    EXPECT_EQ(c.stderr_text(), "retrying\n");
}

TEST(TerminalOutput, AnAnswerGoingElsewhereThanTheScreenGetsNoLineBreakOfANotice) {
    for (const bool colour : {false, true}) {
        Captured c(colour, /*one_screen=*/false);
        c.sink.emit(qorva_protocol::event::StreamStart{.msg_id = "m1"});
        c.sink.emit(qorva_protocol::event::TextDelta{.text = "partial", .msg_id = "m1"});
        c.sink.emit(qorva_protocol::event::Info{.message = "retrying"});
        c.sink.emit(qorva_protocol::event::TextDelta{.text = " rest", .msg_id = "m1"});
        // The answer's one newline comes from here; the notice in the middle added none to the
        // file.
        c.sink.end_answer_line();
        // A file or a pipe holds the answer alone: no bullet, coloured or not.
        EXPECT_EQ(c.stdout_text(), "partial rest\n");
        EXPECT_EQ(c.stderr_text(),
                  colour ? "\x1b[38;5;12m\x1b[2mretrying\n\x1b[0m" : "retrying\n");
    }
    // Streams that are no terminals are taken for a file or a pipe.
    char* buffer = nullptr;
    std::size_t size = 0;
    std::FILE* out = open_memstream(&buffer, &size);
    {
        // Both roles share one stream here, but the terminal flags keep their defaults. So the
        // notice follows `a` directly, giving `anote`, where a terminal would have had a line
        // break.
        TerminalOutput sink(false, nullptr, TerminalStreams{out, out});
        sink.emit(qorva_protocol::event::TextDelta{.text = "a", .msg_id = "m"});
        sink.emit(qorva_protocol::event::Info{.message = "note"});
        sink.emit(qorva_protocol::event::TextDelta{.text = "b", .msg_id = "m"});
    }
    // The sink's scope has ended, so nothing writes to the stream any more. Closing it settles
    // `buffer` and `size`, and the buffer is freed after the comparison.
    std::fclose(out);
    EXPECT_EQ(std::string(buffer, size), "anote\nb");
    std::free(buffer);
}

TEST(TerminalOutput, AModelWithoutACatalogPriceIsSaidOncePerSession) {
    Captured c(false);
    using qorva_protocol::TurnCost;
    const TurnCost priced{1, "claude-sonnet-4-6", "anthropic", 0.01};
    // The last field, `fallback`, marks a cost without a catalog price; `priced` leaves it out and
    // must cause no notice.
    const TurnCost estimated{2, "gemini-9", "gemini", 0.02, "fallback"};
    for (int turn = 0; turn < 2; ++turn) {
        // The same estimated cost stands twice in the list and the loop runs twice, which with the
        // two notices below makes six reports of one miss. A single line may come out.
        c.sink.emit(qorva_protocol::event::SessionCost{"s", 0.03, {priced, estimated, estimated}});
        // The budget's own notice of the same miss, every turn.
        c.sink.emit(qorva_protocol::event::Info{
            .message = "cost-catalog miss for gemini/gemini-9 \xE2\x80\x94 billing at compat-fallback rate; "
                       "add to pricing.toml"});
    }
    // Another model in the same session still gets its own line. The name is put together as
    // provider/model, here `openai/other`.
    c.sink.emit(qorva_protocol::event::SessionCost{"s", 0.0, {TurnCost{3, "other", "openai", 0.0, "fallback"}}});
    EXPECT_EQ(c.stderr_text(),
              "cost-catalog miss for gemini/gemini-9 \xE2\x80\x94 billing at compat-fallback rate; add to "
              "pricing.toml\n"
              "cost-catalog miss for openai/other \xE2\x80\x94 billing at compat-fallback rate; add to "
              "pricing.toml\n");
    EXPECT_EQ(c.stdout_text(), "");
}

TEST(TerminalOutput, RemembersTheLastErrorShown) {
    Captured c(false);
    // Before an error has been shown, no ending matches.
    EXPECT_FALSE(c.sink.last_error_ends_with("boom"));
    c.sink.emit(qorva_protocol::engine_error("Provider stream failed after retries: boom", true));
    // The match is on the end of the message, so the cause is found behind the words put in front
    // of it.
    EXPECT_TRUE(c.sink.last_error_ends_with("boom"));
    EXPECT_FALSE(c.sink.last_error_ends_with("other"));
    // Every string ends with the empty one, so this case needs its own refusal; without it an
    // empty cause would count as already shown.
    EXPECT_FALSE(c.sink.last_error_ends_with(""));
}

} // namespace
} // namespace qorva_cli
