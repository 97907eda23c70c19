/*
 * Runs the console helpers over in-memory streams instead of a terminal. A test builds a
 * MemoryConsole, hands its two streams over as a Console, and compares the returned value and the
 * bytes collected in the output buffer. One test swaps the output for a device that refuses
 * writes, to show what happens to the input when the prompt can't be shown.
 */
#include <gtest/gtest.h>
#include <qorva_agent/slash/console.hpp>

#include <cstdio>
#include <string>

namespace qorva_agent::slash {
namespace {

/// A console reading `input` and writing to a memory buffer.
struct MemoryConsole {
    // An empty input is read from /dev/null, so the first read meets end of file at once.
    explicit MemoryConsole(const std::string& input)
        : m_input(input), in(fmemopen(m_input.data(), m_input.size(), "r")),
          out(open_memstream(&m_written, &m_size)) {
        if (m_input.empty()) {
            std::fclose(in);
            in = std::fopen("/dev/null", "r");
        }
    }
    ~MemoryConsole() {
        std::fclose(in);
        // Closing may still update m_written, so the free has to come after it; open_memstream
        // leaves that buffer to the caller.
        std::fclose(out);
        std::free(m_written);
    }
    std::string written() {
        // The buffer pointer and size are current only after a flush or close.
        std::fflush(out);
        return std::string(m_written, m_size);
    }
    Console console() const { return {in, out}; }

private:
    std::string m_input;
    // Declared before `out`, so these initialisers run before open_memstream stores into them
    // through their addresses.
    char* m_written = nullptr;
    std::size_t m_size = 0;

public:
    std::FILE* in;
    std::FILE* out;
};

// One call takes one line: "one\ntwo\n" gives "one". A trailing \r\n goes, spaces stay, and end of
// input gives an empty answer, not an error.
TEST(Console, AnswersAreReadUpToTheLineEnd) {
    struct Case {
        std::string input;
        std::string answer;
    };
    const std::vector<Case> cases = {
        {"", ""},
        {"abc\r\n", "abc"},
        {"abc\n\r\n", "abc"},
        {"  name  \n", "  name  "},
        {"last", "last"},
        {"one\ntwo\n", "one"},
    };
    for (const auto& c : cases) {
        MemoryConsole memory(c.input);
        const auto answer = read_stdin_line(memory.console(), "6. Save name (kebab-case): ");
        ASSERT_TRUE(answer.has_value()) << c.input;
        EXPECT_EQ(*answer, c.answer);
        EXPECT_EQ(memory.written(), "6. Save name (kebab-case): ");
    }
}

TEST(Console, InvalidUtf8AndAFailingOutput) {
    // 0xE9 opens a multi-byte UTF-8 sequence, but a line feed follows it, so the text is invalid.
    MemoryConsole memory("caf\xe9\n");
    EXPECT_EQ(read_stdin_line(memory.console(), "? ").error().message,
              "stream did not contain valid UTF-8");

    // Opening /dev/full succeeds and writing to it fails for lack of space, so the error arises in
    // the write itself.
    std::FILE* full = std::fopen("/dev/full", "w");
    ASSERT_NE(full, nullptr);
    MemoryConsole input("never read\n");
    const Console closed{input.in, full};
    EXPECT_FALSE(write_console_line(closed, "hello").has_value());
    EXPECT_FALSE(read_stdin_line(closed, "? ").has_value());
    std::fclose(full);
    // Nothing was taken from the input.
    EXPECT_EQ(*read_stdin_line(input.console(), ""), "never read");
}

TEST(Console, ALineIsTheTextAndOneLineFeed) {
    MemoryConsole memory("");
    ASSERT_TRUE(write_console_line(memory.console(), "--- /agent new ---").has_value());
    EXPECT_EQ(memory.written(), "--- /agent new ---\n");
}

} // namespace
} // namespace qorva_agent::slash
