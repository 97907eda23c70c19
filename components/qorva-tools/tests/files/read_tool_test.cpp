/*
 * Pins down what the Read tool answers: numbered windows of a text file, a short notice for a
 * window already served, and the exact wording of errors. Tests write files to a temporary
 * directory, call execute or execute_with_context, and compare the results. The fixture's tool and
 * the test body share one FileCache, so state carries from call to call and a repeated request
 * gets the notice instead of the text. Tests that need the text every time use a tool with a null
 * cache or clear the entries first.
 */
#include <qorva_tools/files/read_tool.hpp>

#include "files/file_test_support.hpp"

#include <qorva_base/utf8.hpp>
#include <qorva_testkit/temp.hpp>
#include <qorva_tools/framework/result_cut.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
namespace read_tool_test {

using nlohmann::json;
using qorva_tools::FileCache;
using qorva_tools::ToolContext;
using qorva_tools::ToolOutput;
using qorva_tools::read::ReadTool;
using qorva_tools::read::unchanged_notice;
namespace fs = std::filesystem;

ToolOutput ok(std::string text) {
    return qorva_tools_test::read_answer(std::move(text));
}
ToolOutput fail(std::string text) {
    return ToolOutput::error(std::move(text));
}

class ReadToolTest : public ::testing::Test {
protected:
    json input(const fs::path& path) const { return {{"file_path", path.string()}}; }

    qorva_testkit::TempDir m_dir;
    // Must stay above m_read, whose initialiser uses this pointer: members are built in
    // declaration order. The tests keep it to clear, inspect or break the cache behind the tool.
    std::shared_ptr<FileCache> m_cache = std::make_shared<FileCache>(100, 26214400);
    ReadTool m_read{m_cache};
};

TEST_F(ReadToolTest, CatalogAnswersSchemaAndSummary) {
    EXPECT_EQ(m_read.name(), "Read");
    EXPECT_TRUE(m_read.is_read_only(json::object()));
    EXPECT_EQ(m_read.max_result_size(), 100000u);
    EXPECT_EQ(m_read.category(), qorva_tools::ToolCategory::Info);
    // The schema is compared as text. nlohmann::json sorts object keys by default, so a new
    // property has to be added here in alphabetical order.
    EXPECT_EQ(
        m_read.input_schema().dump(),
        R"js({"properties":{"file_path":{"description":"The absolute path to the file to read","type":"string"},)js"
        R"js("limit":{"description":"Maximum number of lines to read","type":"integer"},)js"
        R"js("offset":{"description":"Line number to start reading from (0-based)","type":"integer"}},)js"
        R"js("required":["file_path"],"type":"object"})js");
    EXPECT_EQ(m_read.tool_call_summary({{"file_path", "/a/b"}}), "Read /a/b");
    EXPECT_EQ(m_read.tool_call_summary({{"file_path", 3}}), "Read unknown");
}

TEST_F(ReadToolTest, NumberedLinesAndWindows) {
    const auto path = m_dir.write("abc.txt", "a\nb\nc\n");
    struct Case {
        json extra;
        std::string expected;
    };
    // Offsets count from 0 but printed numbers from 1, so offset 1 with limit 1 shows the line
    // numbered 2. An offset at or past the end, 3 or 99 here, is a success with empty text. The
    // literals 1.0 and 5e0 are stored as floating-point numbers, so they are ignored although
    // their values are whole.
    const Case cases[] = {
        {json::object(), "     1\ta\n     2\tb\n     3\tc"},
        {{{"offset", 1}, {"limit", 1}}, "     2\tb"},
        {{{"offset", 2}}, "     3\tc"},
        {{{"offset", 3}}, ""},
        {{{"offset", 99}, {"limit", 5}}, ""},
        {{{"limit", 2}}, "     1\ta\n     2\tb"},
        // Not a non-negative integer: absent.
        {{{"offset", 1.0}, {"limit", "1"}}, "     1\ta\n     2\tb\n     3\tc"},
        {{{"offset", -1}, {"limit", 5e0}}, "     1\ta\n     2\tb\n     3\tc"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.extra.dump());
        // With a cache, the second of the two calls below would get the unchanged notice instead
        // of the lines.
        ReadTool uncached(nullptr);
        auto call = input(path);
        call.update(c.extra);
        EXPECT_EQ(uncached.execute(call), ok(c.expected));
        EXPECT_EQ(uncached.execute_with_context(call, ToolContext::detached()), ok(c.expected));
    }
}

TEST_F(ReadToolTest, LineEndingsAndEmptyFiles) {
    struct Case {
        std::string bytes;
        std::string expected;
    };
    // A carriage return is dropped only right before a newline, so the third case gives two lines
    // and keeps the one between y and z. A lone newline is one numbered empty line, while an empty
    // file has no lines. The byte 0xFF is never valid UTF-8 and becomes the three-byte replacement
    // character.
    const Case cases[] = {
        {"", ""},
        {"\n", "     1\t"},
        {"x\r\ny\rz\r\n", "     1\tx\n     2\ty\rz"},
        {"no newline", "     1\tno newline"},
        {"bad \xff byte\n", "     1\tbad \xEF\xBF\xBD byte"},
    };
    ReadTool uncached(nullptr);
    for (const auto& c : cases) {
        const auto path = m_dir.write("f.txt", c.bytes);
        EXPECT_EQ(uncached.execute(input(path)), ok(c.expected)) << c.bytes;
    }
}

TEST_F(ReadToolTest, BinaryDetectionStopsAtTheProbeBoundary) {
    // A zero byte makes a file binary only within the first 8192 bytes: index 8191 still counts,
    // index 8192 no longer does.
    std::string inside(9000, 'a');
    inside[8191] = '\0'; // the 8192nd byte
    const auto binary = m_dir.write("in.bin", inside);
    EXPECT_EQ(m_read.execute(input(binary)), ok("(binary file, 9000 bytes)"));

    std::string outside(9000, 'a');
    outside[8192] = '\0'; // the 8193rd byte
    const auto text = m_dir.write("out.bin", outside);
    const auto shown = m_read.execute(input(text));
    EXPECT_FALSE(shown.is_error);
    EXPECT_EQ(shown.output.substr(0, 8), "     1\ta");
    // Seven bytes of prefix (six columns of number and a tab) plus all 9000 bytes of content: the
    // late zero byte is not dropped.
    EXPECT_EQ(shown.output.size(), 7u + 9000u);
}

TEST_F(ReadToolTest, UnchangedWindowGetsTheNoticeUntilTheFileChanges) {
    const auto path = m_dir.write("n.txt", "a\nb\nc\n");
    // A fixed time makes the later step to 1700000001 a certain change; real writes in quick
    // succession could share a timestamp.
    qorva_tools_test::set_mtime(path, 1700000000);
    auto window = input(path);
    window.update({{"offset", 1}, {"limit", 1}});

    EXPECT_EQ(m_read.execute(window), ok("     2\tb"));
    EXPECT_EQ(m_read.execute(window), ok(std::string(unchanged_notice)));
    EXPECT_EQ(m_read.execute_with_context(window, ToolContext::detached()),
              ok(std::string(unchanged_notice)));
    // Another window reads again (and becomes the remembered one).
    EXPECT_EQ(m_read.execute(input(path)), ok("     1\ta\n     2\tb\n     3\tc"));
    // Only the last window of a file is remembered: the whole read above displaced this one, so
    // its text comes back.
    EXPECT_EQ(m_read.execute(window), ok("     2\tb"));
    // A newer modification time resets the notice.
    qorva_tools_test::set_mtime(path, 1700000001);
    EXPECT_EQ(m_read.execute(window), ok("     2\tb"));
    EXPECT_EQ(m_read.execute(window), ok(std::string(unchanged_notice)));
    // A limit of 0 is a window of its own.
    auto none = input(path);
    none["limit"] = 0;
    // An explicit 0 shows no lines, unlike an absent limit, and even that empty answer is
    // remembered.
    EXPECT_EQ(m_read.execute(none), ok(""));
    EXPECT_EQ(m_read.execute(none), ok(std::string(unchanged_notice)));
}

TEST_F(ReadToolTest, WithoutACacheOrWithABrokenOneEveryCallReads) {
    const auto path = m_dir.write("n.txt", "a\n");
    ReadTool uncached(nullptr);
    EXPECT_EQ(uncached.execute(input(path)), ok("     1\ta"));
    EXPECT_EQ(uncached.execute(input(path)), ok("     1\ta"));

    // The exception reaches the caller and leaves the cache out of use. m_read shares that cache
    // and must still answer with the text both times; with a working cache the second answer would
    // be the notice.
    EXPECT_THROW((void)m_cache->with_entries(
                     [](qorva_tools::FileCacheEntries&) -> int { throw std::logic_error("x"); }),
                 std::logic_error);
    EXPECT_EQ(m_read.execute(input(path)), ok("     1\ta"));
    EXPECT_EQ(m_read.execute(input(path)), ok("     1\ta"));
}

TEST_F(ReadToolTest, Failures) {
    const auto missing = m_dir.file("missing.txt");
    const auto dir = m_dir.make_dir("sub");
    // Two expected values, because execute_with_context puts "io error: " before a file-system
    // reason and execute does not. Refusals over the parameter or the path read the same in both.
    struct Case {
        json input;
        ToolOutput expected;
        ToolOutput expected_with_context;
    };
    const Case cases[] = {
        {json::object(), fail("Missing required parameter: file_path"),
         fail("Missing required parameter: file_path")},
        {{{"file_path", 7}},
         fail("Missing required parameter: file_path"),
         fail("Missing required parameter: file_path")},
        {{{"file_path", "notes.txt"}},
         fail(R"(Refused to read notes.txt: path must be absolute: "notes.txt")"),
         fail(R"(Refused to read notes.txt: path must be absolute: "notes.txt")")},
        {{{"file_path", "/etc/shadow"}},
         fail(
             R"(Refused to read /etc/shadow: path targets a denied system location: "/etc/shadow")"),
         fail(
             R"(Refused to read /etc/shadow: path targets a denied system location: "/etc/shadow")")},
        {input(missing),
         fail("Failed to read file " + missing.string() +
              ": No such file or directory (os error 2)"),
         fail("Failed to read file " + missing.string() +
              ": io error: No such file or directory (os error 2)")},
        {input(dir), fail("Failed to read file " + dir.string() + ": Is a directory (os error 21)"),
         fail("Failed to read file " + dir.string() + ": io error: Is a directory (os error 21)")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input.dump());
        EXPECT_EQ(m_read.execute(c.input), c.expected);
        EXPECT_EQ(m_read.execute_with_context(c.input, ToolContext::detached()),
                  c.expected_with_context);
    }
}

TEST_F(ReadToolTest, SpecialFilesAreRefusedWithoutBlocking) {
    const auto fifo = m_dir.file("pipe");
    // Nothing opens the pipe for writing, so a plain blocking open for reading would hang the test
    // here.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(m_read.execute(input(fifo)),
              fail("Failed to read file " + fifo.string() +
                   ": not a regular file but a named pipe (FIFO)"));
    EXPECT_EQ(m_read.execute_with_context(input(fifo), ToolContext::detached()),
              fail("Failed to read file " + fifo.string() +
                   ": io error: not a regular file but a named pipe (FIFO)"));
    EXPECT_EQ(m_read.execute(input("/dev/zero")),
              fail("Failed to read file /dev/zero: not a regular file but a character device"));
}

TEST_F(ReadToolTest, FilesLargerThanTheCapAreRefused) {
    const auto big = m_dir.file("big.log");
    {
        const int fd = ::open(big.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        // Extending an empty file leaves a hole, so one byte over the limit takes almost no disk
        // space.
        ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(qorva_tools::max_file_read_bytes) + 1), 0);
        ::close(fd);
    }
    EXPECT_EQ(m_read.execute(input(big)),
              fail("Failed to read file " + big.string() + ": file is larger than 67108864 bytes"));
    EXPECT_EQ(m_read.execute_with_context(input(big), ToolContext::detached()),
              fail("Failed to read file " + big.string() +
                   ": io error: file is larger than 67108864 bytes"));
}

/// What Read answers for a text: the numbered lines of the window of the whole file made valid
/// UTF-8, cut to the cap as the executor cuts every result.
std::string expected_text(const std::string& bytes, std::optional<std::uint64_t> offset,
                          std::optional<std::uint64_t> limit) {
    return qorva_tools::cut_result(
        qorva_tools::format_numbered_lines(qorva_base::to_utf8_lossy(bytes), offset, limit),
        100000);
}

TEST_F(ReadToolTest, ALongReadIsTheCutOfItsWindowAndTheCacheKeepsThatCut) {
    // Lines of every kind, well past the cap, with a line longer than the tool's read buffer
    // whose pieces end on a carriage return, inside a character and on a bad byte.
    std::string bytes;
    for (int i = 0; i < 20000; ++i) {
        bytes += "line " + std::to_string(i) + (i % 3 == 0 ? " \u00e9\u4e2d\U0001F600\r\n" : " plain\n");
    }
    // The tool reads 256 KiB at a time: place the pieces' ends by the file's offsets.
    constexpr std::size_t chunk = 262144;
    // The short lines come to 362225 bytes, so base / chunk is 1 and first_end is 524288, the
    // first piece boundary inside the long line. Subtracting base turns a file offset into an
    // index of long_line.
    const std::size_t base = bytes.size();
    const std::size_t first_end = (base / chunk + 1) * chunk;
    std::string long_line(600000, 'x');
    // Last byte of a piece, at file offset 524287. No newline follows, so it belongs to the line,
    // which can be known only once the next piece is read.
    long_line[first_end - 1 - base] = '\r';
    // The four-byte character starts two bytes before the next boundary, 786432, so each piece
    // holds half of it. Decoding the pieces separately would produce replacement characters.
    long_line.replace(first_end + chunk - 2 - base, 4, "\xF0\x9F\x98\x80");
    long_line[first_end + 1000 - base] = '\xff';
    bytes += long_line + "\r\n";
    // Puts the carriage return on the last byte of the fourth piece and its newline on the first
    // byte of the fifth: 962227 bytes so far reach 175795 into that piece, which leaves room for
    // 86348 y characters and the carriage return.
    bytes += std::string(chunk - 1 - (bytes.size() % chunk), 'y') + "\r\nlast\r";
    const auto path = m_dir.write("long.txt", bytes);

    struct Case {
        std::optional<std::uint64_t> offset;
        std::optional<std::uint64_t> limit;
    };
    // Index 20000 is the long line: {19990, 11} ends with it and {20000, 1} holds nothing else.
    // {5, 3} is a short window, yet cut_by is expected to be Tool there too.
    const Case cases[] = {{std::nullopt, std::nullopt}, {10, std::nullopt}, {19990, 11},
                          {20000, 1}, {5, 3}};
    for (const auto& c : cases) {
        json call = input(path);
        if (c.offset) call["offset"] = *c.offset;
        if (c.limit) call["limit"] = *c.limit;
        SCOPED_TRACE(call.dump());
        const std::string expected = expected_text(bytes, c.offset, c.limit);
        for (const bool with_context : {false, true}) {
            m_cache->with_entries([&](qorva_tools::FileCacheEntries& entries) { entries.clear(); });
            const auto output = with_context
                                    ? m_read.execute_with_context(call, ToolContext::detached())
                                    : m_read.execute(call);
            EXPECT_FALSE(output.is_error);
            EXPECT_EQ(output.cut_by, qorva_tools::ResultCutBy::Tool);
            EXPECT_EQ(output.output, expected);
            EXPECT_LE(output.output.size(), 100000u * 2);
            m_cache->with_entries([&](qorva_tools::FileCacheEntries& entries) {
                const auto* entry = entries.get(path);
                // ASSERT_NE returns from the lambda only, which is enough to keep a null entry
                // from being dereferenced.
                ASSERT_NE(entry, nullptr);
                EXPECT_EQ(entry->content, expected);
            });
            // Asked again: the notice, not the text.
            EXPECT_EQ(m_read.execute(call).output, unchanged_notice);
        }
    }
}

} // namespace read_tool_test
} // namespace
