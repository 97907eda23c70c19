#include <qorva_cli/terminal_output.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <cstdio>
#include <cstdlib>

#include <unistd.h>

#include <algorithm>

namespace qorva_cli {
namespace {

/// A TerminalOutput over two memory streams.
struct Captured {
    char* out_buffer = nullptr;
    std::size_t out_size = 0;
    char* err_buffer = nullptr;
    std::size_t err_size = 0;
    std::FILE* out = open_memstream(&out_buffer, &out_size);
    std::FILE* err = open_memstream(&err_buffer, &err_size);
    TerminalOutput sink;

    explicit Captured(bool colour) : sink(colour, nullptr, TerminalStreams{out, err}) {}
    ~Captured() {
        std::fclose(out);
        std::fclose(err);
        std::free(out_buffer);
        std::free(err_buffer);
    }
    std::string stdout_text() {
        std::fflush(out);
        return std::string(out_buffer, out_size);
    }
    std::string stderr_text() {
        std::fflush(err);
        return std::string(err_buffer, err_size);
    }
};

TEST(TerminalOutput, ColourDecision) {
    EXPECT_FALSE(colour_enabled(true, qorva_base::MapEnvironment{}, true));
    EXPECT_FALSE(colour_enabled(false, qorva_base::MapEnvironment{{"NO_COLOR", ""}}, true));
    EXPECT_FALSE(colour_enabled(false, qorva_base::MapEnvironment{}, false));
    EXPECT_TRUE(colour_enabled(false, qorva_base::MapEnvironment{}, true));
    EXPECT_TRUE(colour_enabled(false, qorva_base::MapEnvironment{{"NO_COLOR", "\xff"}}, true));
}

TEST(TerminalOutput, PlainStreamOfATurnWithAToolCall) {
    Captured c(false);
    c.sink.emit_stream_start("m1");
    c.sink.emit_text_delta("Hel", "m1");
    c.sink.emit_text_delta("lo", "m1");
    c.sink.emit_tool_call("Read", R"({"path":"/a"})");
    c.sink.emit_tool_result("Read", false, "contents");
    c.sink.emit_tool_result("Bash", true, "failed");
    c.sink.emit_text_delta("", "m1");
    c.sink.emit_text_delta("Done", "m1");
    c.sink.emit_thinking("hidden", "m1");
    c.sink.emit_stream_end("m1", 3, 1200, 80, 0, 0, qorva_protocol::StreamFinishReason::Stop);
    EXPECT_EQ(c.stdout_text(), "* Hello\n* Done");
    EXPECT_EQ(c.stderr_text(), "> Read({\"path\":\"/a\"})\n  └> contents\n  X failed\n"
                               "\n[turns: 3 | tokens: 1200 in / 80 out]\n");
}

TEST(TerminalOutput, TurnStatsWithCacheAndTruncation) {
    Captured c(false);
    c.sink.emit_stream_end("m", 1, 10, 2, 5, 7, qorva_protocol::StreamFinishReason::Length);
    EXPECT_EQ(c.stderr_text(),
              "\n[turns: 1 | tokens: 10 in (7 cached) / 2 out | cache: 5 created, 7 read]\n"
              "[truncated] response stopped at the max_tokens budget — visible output may be "
              "incomplete\n");
}

TEST(TerminalOutput, LongResultsAreCutByCharacters) {
    Captured c(false);
    c.sink.emit_tool_result("T", false, std::string(600, 'a'));
    std::string wide;
    for (int i = 0; i < 400; ++i) wide += "€";
    c.sink.emit_tool_result("T", false, wide);
    EXPECT_EQ(c.stderr_text(), "  └> " + std::string(500, 'a') + "...\n  └> " + wide + "\n");
    EXPECT_EQ(truncate_for_display("abc", 3), "abc");
    EXPECT_EQ(truncate_for_display("abcd", 3), "abc...");
}

TEST(TerminalOutput, ErrorChains) {
    Captured plain(false);
    plain.sink.emit_error("boom\n\n  Caused by: disk", false);
    EXPECT_EQ(plain.stderr_text(), "error: boom\n\nCaused by: disk\n");

    Captured colour(true);
    colour.sink.emit_error("boom\n\nCaused by: disk", false);
    EXPECT_EQ(colour.stderr_text(),
              "\x1b[38;5;9m\x1b[1m✗ Error: \x1b[0m\x1b[38;5;9mboom\n\x1b[0m"
              "  \x1b[38;5;8m\n\x1b[0m"
              "  \x1b[38;5;9m\x1b[2mCaused by:\x1b[0m\x1b[38;5;8m disk\n\x1b[0m");
}

TEST(TerminalOutput, ColouredPiecesAndPrompt) {
    Captured c(true);
    c.sink.emit_text_delta("x", "m"); // no stream start: no bullet
    c.sink.emit_stream_start("m");
    c.sink.emit_text_delta("y", "m");
    c.sink.emit_thinking("t", "m");
    c.sink.emit_info("note");
    c.sink.print_prompt();
    // The info line ended the answer's line first; the prompt then opens its own.
    EXPECT_EQ(c.stdout_text(), "x\x1b[38;5;13m\x1b[1m⏺ \x1b[0my\n\n\x1b[38;5;10m\x1b[1m> \x1b[0m");
    EXPECT_EQ(c.stderr_text(), "\x1b[38;5;8m\x1b[3mt\x1b[0m\x1b[38;5;12m\x1b[2mnote\n\x1b[0m");
}

/// Appends exactly `size` bytes read from `fd` to `text`; false when the pipe ends first.
bool read_exactly(int fd, std::size_t size, std::string& text) {
    const std::size_t goal = text.size() + size;
    while (text.size() < goal) {
        char buffer[256];
        const auto n = read(fd, buffer, std::min(sizeof buffer, goal - text.size()));
        if (n <= 0) return false;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    return true;
}

/// Appends everything left in `fd` to `text`, then closes it.
void read_to_end(int fd, std::string& text) {
    char buffer[4096];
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
    const std::string first_frame = "\r\x1b[38;5;8m⠋ Thinking…\x1b[0m\x1b[K";
    std::string text;
    {
        TerminalOutput sink(true, &runtime, TerminalStreams{out, err});
        sink.emit_stream_start("m");
        // Wait for the first frame itself, then let the answer stop the spinner.
        ASSERT_TRUE(read_exactly(fds[0], first_frame.size(), text));
        sink.emit_text_delta("hi", "m");
    } // the destructor waits for the spinner task
    std::fclose(err);
    read_to_end(fds[0], text);
    std::fclose(out);
    EXPECT_TRUE(text.starts_with(first_frame)) << text;
    EXPECT_TRUE(text.ends_with("\r\x1b[K\x1b[1G")) << text;
}

TEST(TerminalOutput, TheSpinnersLineIsClearedBeforeTheAnswerAndNeverDrawnAfterIt) {
    // Both streams on one pipe, as on a terminal: what the reader sees is the screen's order.
    qorva_runtime::Runtime runtime;
    const std::string first_frame = "\r\x1b[38;5;8m⠋ Thinking…\x1b[0m\x1b[K";
    const std::string clear = "\r\x1b[K\x1b[1G";
    for (int round = 0; round < 5; ++round) {
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        std::FILE* shared = fdopen(fds[1], "w");
        std::string text;
        {
            TerminalOutput sink(true, &runtime, TerminalStreams{shared, shared});
            sink.emit_stream_start("m");
            ASSERT_TRUE(read_exactly(fds[0], first_frame.size(), text));
            sink.emit_text_delta("Hello", "m");
            // Give a spinner that wrongly kept drawing the time for two more frames.
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
            sink.emit_text_delta(" there", "m");
            sink.end_answer_line();
        }
        std::fclose(shared);
        read_to_end(fds[0], text);
        const auto cleared = text.find(clear);
        ASSERT_NE(cleared, std::string::npos) << text;
        EXPECT_EQ(text.substr(cleared), clear + "\x1b[38;5;13m\x1b[1m⏺ \x1b[0mHello there\n") << text;
        EXPECT_EQ(text.find("Thinking", cleared), std::string::npos) << text;
    }
}

TEST(TerminalOutput, InfoLinesAndTheEndOfTheAnswerStartAFreshLine) {
    Captured c(false);
    c.sink.end_answer_line(); // nothing written yet: nothing to end
    c.sink.emit_stream_start("m1");
    c.sink.emit_text_delta("partial", "m1");
    c.sink.emit_info("retrying");
    c.sink.emit_text_delta(" rest\n", "m1");
    c.sink.end_answer_line(); // the answer ended its own line
    c.sink.emit_stream_start("m2");
    c.sink.emit_text_delta("next", "m2");
    c.sink.end_answer_line();
    c.sink.end_answer_line();
    EXPECT_EQ(c.stdout_text(), "* partial\n rest\n* next\n");
    EXPECT_EQ(c.stderr_text(), "retrying\n");
}

TEST(TerminalOutput, RemembersTheLastErrorShown) {
    Captured c(false);
    EXPECT_FALSE(c.sink.last_error_ends_with("boom"));
    c.sink.emit_error("Provider stream failed after retries: boom", true);
    EXPECT_TRUE(c.sink.last_error_ends_with("boom"));
    EXPECT_FALSE(c.sink.last_error_ends_with("other"));
    EXPECT_FALSE(c.sink.last_error_ends_with(""));
}

} // namespace
} // namespace qorva_cli
