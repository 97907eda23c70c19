/*
 * Drives JsonlTool through execute and compares whole answers. A test writes exact bytes into a
 * temporary directory, passes the path and an operation as JSON, and checks the complete
 * ToolOutput, so error texts, truncation marks and the absence of a final line feed are all
 * pinned. The fixture's tool carries the shared limits; tests that need other limits build their
 * own tool. A table over one eight-line sample covers the ordinary operations, and the other tests
 * take on special files, malformed or non-UTF-8 input, the size limits and lines longer than a
 * read block.
 */
#include "files/file_test_support.hpp"

#include <fmt/format.h>
#include <fstream>
#include <sys/stat.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <qorva_testkit/temp.hpp>
#include <qorva_tools/documents/jsonl_tool.hpp>
#include <qorva_tools/framework/tool_sets.hpp>

namespace {

using nlohmann::json;
using qorva_tools::ToolOutput;
using qorva_tools::jsonl::JsonlTool;

// GoogleTest builds a new fixture object for each test, so each has its own directory and the name
// bad.jsonl can be used by two tests without a clash.
class JsonlToolTest : public ::testing::Test {
protected:
    qorva_testkit::TempDir dir{"qorva-jsonl"};
    // The second limit is the number of lines and the third the bytes per line, both 2000 here.
    // The cut positions expected below rest on these values and have to change with them.
    JsonlTool tool{qorva_tools::jsonl_limits[0], qorva_tools::jsonl_limits[1],
                   qorva_tools::jsonl_limits[2]};

    // The returned string includes the directory, which the tool needs because it refuses relative
    // paths.
    std::string file(const std::string& name, std::string_view bytes) {
        return dir.write(name, bytes).string();
    }
    ToolOutput run(json input) const { return tool.execute(std::move(input)); }
};

// Line i holds i under the key "i" and ends with a line feed, so a count of 2 gives {"i":0} and
// {"i":1}, and 0 gives an empty string. The doubled braces are fmt's escape for literal ones.
std::string numbered_lines(int count) {
    std::string out;
    for (int i = 0; i < count; ++i)
        out += fmt::format("{{\"i\":{}}}\n", i);
    return out;
}

TEST_F(JsonlToolTest, ADeviceOrAPipeIsRefusedUnread) {
    // Nothing writes to this pipe, so an ordinary blocking open for reading would wait forever,
    // and /dev/zero delivers bytes without end. A tool that did not check the file type first
    // would hang this test rather than fail it.
    const auto fifo = dir.file("fifo.jsonl");
    // Without the pipe the second expectation would meet a missing file, so a failed mkfifo ends
    // the test here.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(run({{"file_path", "/dev/zero"}, {"operation", "count"}}),
              ToolOutput::error("Failed to open file /dev/zero: not a regular file but a character device"));
    EXPECT_EQ(run({{"file_path", fifo.string()}, {"operation", "head"}}),
              ToolOutput::error("Failed to open file " + fifo.string() + ": not a regular file but a named pipe (FIFO)"));
}

TEST_F(JsonlToolTest, OperationCases) {
    const auto lines =
        file("a.jsonl", "{\"n\":5,\"s\":\"x\"}\r\n{\"n\":\"5\"}\n{\"n\":5.0}\n"
                        "[1,2]\n{\"n\":true}\n\n{\"n\":null}\n{\"m\":{\"b\":1,\"a\":[1, 2]}}");
    // Zero bytes mean zero lines, not one empty line: count answers 0 and validate speaks of 0
    // lines.
    const auto empty = file("empty.jsonl", "");
    struct Case {
        std::string name;
        json input;
        ToolOutput expected;
    };
    const std::vector<Case> cases = {
        {"head strips the carriage return",
         {{"file_path", lines}, {"limit", 2}},
         ToolOutput::success("{\"n\":5,\"s\":\"x\"}\n{\"n\":\"5\"}")},
        {"head ignores offset",
         {{"file_path", lines}, {"offset", 3}, {"limit", 1}},
         ToolOutput::success("{\"n\":5,\"s\":\"x\"}")},
        {"slice window",
         {{"file_path", lines}, {"operation", "slice"}, {"offset", 3}, {"limit", 2}},
         ToolOutput::success("[1,2]\n{\"n\":true}")},
        {"slice offset as a string is 0",
         {{"file_path", lines}, {"operation", "slice"}, {"offset", "3"}, {"limit", 1}},
         ToolOutput::success("{\"n\":5,\"s\":\"x\"}")},
        {"negative limit counts as absent",
         {{"file_path", lines}, {"operation", "slice"}, {"offset", 7}, {"limit", -1}},
         ToolOutput::success("{\"m\":{\"b\":1,\"a\":[1, 2]}}")},
        {"limit 0", {{"file_path", lines}, {"limit", 0}}, ToolOutput::success("")},
        {"offset past the end",
         {{"file_path", lines}, {"operation", "slice"}, {"offset", 99}},
         ToolOutput::success("")},
        {"operation as a number is head",
         {{"file_path", lines}, {"operation", 7}, {"limit", 1}},
         ToolOutput::success("{\"n\":5,\"s\":\"x\"}")},
        {"count counts blank lines and the last line without a line feed",
         {{"file_path", lines}, {"operation", "count"}},
         ToolOutput::success("8")},
        {"filter 5 matches the number and the string, not 5.0",
         {{"file_path", lines}, {"operation", "filter"}, {"key", "n"}, {"value", "5"}},
         ToolOutput::success("{\"n\":5,\"s\":\"x\"}\n{\"n\":\"5\"}")},
        {"filter 5.0",
         {{"file_path", lines}, {"operation", "filter"}, {"key", "n"}, {"value", "5.0"}},
         ToolOutput::success("{\"n\":5.0}")},
        {"filter true and null",
         {{"file_path", lines}, {"operation", "filter"}, {"key", "n"}, {"value", "null"}},
         ToolOutput::success("{\"n\":null}")},
        {"filter compares objects as compact text in key order",
         {{"file_path", lines},
          {"operation", "filter"},
          {"key", "m"},
          {"value", "{\"a\":[1,2],\"b\":1}"}},
         ToolOutput::success("{\"m\":{\"b\":1,\"a\":[1, 2]}}")},
        {"filter without match",
         {{"file_path", lines}, {"operation", "filter"}, {"key", "n"}, {"value", "6"}},
         ToolOutput::success("No lines matched n == 6")},
        {"filter without key",
         {{"file_path", lines}, {"operation", "filter"}, {"value", "6"}},
         ToolOutput::error("filter operation requires a 'key' parameter")},
        {"filter without value",
         {{"file_path", lines}, {"operation", "filter"}, {"key", "n"}, {"value", 6}},
         ToolOutput::error("filter operation requires a 'value' parameter")},
        {"validate all good",
         {{"file_path", lines}, {"operation", "validate"}},
         ToolOutput::success("All 8 line(s) are valid JSON.")},
        {"capitals are unknown",
         {{"file_path", lines}, {"operation", "HEAD"}},
         ToolOutput::error(
             "Unknown operation 'HEAD'. Use slice, head, count, filter, or validate.")},
        {"empty head", {{"file_path", empty}}, ToolOutput::success("")},
        {"empty count", {{"file_path", empty}, {"operation", "count"}}, ToolOutput::success("0")},
        {"empty filter",
         {{"file_path", empty}, {"operation", "filter"}, {"key", "k"}, {"value", "v"}},
         ToolOutput::success("No lines matched k == v")},
        {"empty validate",
         {{"file_path", empty}, {"operation", "validate"}},
         ToolOutput::success("All 0 line(s) are valid JSON.")},
        {"missing path", json{{"operation", "count"}},
         ToolOutput::error("Missing required parameter: file_path")},
        {"not an object", json::array({lines}),
         ToolOutput::error("Missing required parameter: file_path")},
        {"relative path",
         {{"file_path", "a.jsonl"}},
         ToolOutput::error("Refused to read a.jsonl: path must be absolute: \"a.jsonl\"")},
        {"unknown operation on a missing file reports the open failure",
         {{"file_path", dir.file("none.jsonl").string()}, {"operation", "nope"}},
         ToolOutput::error("Failed to open file " + dir.file("none.jsonl").string() +
                           ": No such file or directory (os error 2)")},
    };
    // The case name is printed on failure, since the loop gives the same source position for all
    // cases.
    for (const auto& c : cases)
        EXPECT_EQ(run(c.input), c.expected) << c.name;
}

TEST_F(JsonlToolTest, ValidateReportsMalformedLinesAndSkipsBlankOnes) {
    // The line of three spaces is not malformed but still counts in the total and in the
    // numbering, so the broken third line is reported as number 3 of 3.
    const auto path = file("v.jsonl", "{\"a\":1}\n   \n{\"a\":\n");
    EXPECT_EQ(run({{"file_path", path}, {"operation", "validate"}}),
              ToolOutput::success("1 of 3 line(s) malformed. Malformed line numbers: 3"));
    const auto mixed = file("m.jsonl", "1\n\"s\" x\n[\n\u00a0\ntrue\n{\"a\":1} \n{\"a\" 1}\n");
    EXPECT_EQ(run({{"file_path", mixed}, {"operation", "validate"}}),
              ToolOutput::success("3 of 7 line(s) malformed. Malformed line numbers: 2, 3, 7"));
}

TEST_F(JsonlToolTest, ValidateListsAtMostMaxLinesNumbersAndCountsAll) {
    JsonlTool small(50000, 2, 2000);
    const auto path = file("bad.jsonl", "x\ny\n{}\nz\n");
    EXPECT_EQ(small.execute({{"file_path", path}, {"operation", "validate"}}),
              ToolOutput::success("3 of 4 line(s) malformed. Malformed line numbers: 1, 2"));
}

TEST_F(JsonlToolTest, AWindowBeyondMaxLinesIsCutAndMarked) {
    // The file is larger than the requested window, which is larger than the line limit: 10000,
    // 5000 and 2000. The mark has to name 5000, the lines in the window, and not the length of the
    // file.
    const auto path = file("big.jsonl", numbered_lines(10000));
    const auto out = run({{"file_path", path}, {"limit", 5000}});
    // An error answer would make the long text comparison below useless, so the test stops here.
    ASSERT_FALSE(out.is_error);
    std::string expected;
    for (int i = 0; i < 2000; ++i)
        expected += fmt::format("{{\"i\":{}}}\n", i);
    // The mark stands on a line of its own, after the line feed of the last line kept.
    expected += "... [truncated: showing 2000 of 5000 lines]";
    EXPECT_EQ(out.output, expected);
}

TEST_F(JsonlToolTest, FilterKeepsTheFirstMaxLinesMatchesAndCountsTheRest) {
    // All three lines match, so a limit of 2 keeps the first two, and the mark still gives the
    // full number of matches, 3.
    JsonlTool small(50000, 2, 2000);
    const auto path = file("f.jsonl", "{\"k\":1}\n{\"k\":1,\"x\":2}\n{\"k\":1,\"y\":3}\n");
    EXPECT_EQ(
        small.execute({{"file_path", path}, {"operation", "filter"}, {"key", "k"}, {"value", "1"}}),
        ToolOutput::success("{\"k\":1}\n{\"k\":1,\"x\":2}\n... [truncated: showing 2 of 3 lines]"));
}

TEST_F(JsonlToolTest, LongLinesAreCutOnACharacterBoundary) {
    // These two lengths sit on either side of the limit: 2000 bytes stay whole and 2001 are cut to
    // 2000 and marked.
    const std::string exact(2000, 'a');
    const std::string one_more(2001, 'b');
    // "é" is two bytes: byte 2000 falls inside it, so the prefix ends before it.
    const std::string split = std::string(1999, 'c') + "\u00e9" + "tail";
    // The split line is 1999 + 2 + 4 = 2005 bytes long and is cut to 1999, because keeping byte
    // 2000 would leave half a character in the answer.
    const auto path = file("long.jsonl", exact + "\n" + one_more + "\r\n" + split + "\n");
    EXPECT_EQ(run({{"file_path", path}}),
              ToolOutput::success(exact + "\n" + std::string(2000, 'b') + "... [truncated]\n" +
                                  std::string(1999, 'c') + "... [truncated]"));
    // A line of exactly the limit plus its carriage return is whole.
    const auto crlf = file("crlf.jsonl", exact + "\r\n");
    EXPECT_EQ(run({{"file_path", crlf}}), ToolOutput::success(exact));
    // A matching filter line is cut the same way.
    const std::string wide = "{\"k\":\"v\",\"pad\":\"" + std::string(3000, 'p') + "\"}";
    // The closing quote and brace lie beyond byte 2000, so the match has to be made on the whole
    // line and the cut applied only to what is returned.
    const auto filter = file("wide.jsonl", wide + "\n");
    EXPECT_EQ(run({{"file_path", filter}, {"operation", "filter"}, {"key", "k"}, {"value", "v"}}),
              ToolOutput::success(wide.substr(0, 2000) + "... [truncated]"));
}

TEST_F(JsonlToolTest, ANonUtf8LineFailsEveryOperation) {
    const auto path = file("bad.jsonl", "{\"a\":1}\n{\"a\":\"\xff\"}\n");
    // The first line is valid and even matches the filter, but the answer is only the error: no
    // partial result is returned. Head fails too, since its default window reaches the second
    // line.
    for (const json& input :
         {json{{"file_path", path}, {"operation", "count"}},
          json{{"file_path", path}, {"operation", "validate"}},
          json{{"file_path", path}, {"operation", "head"}},
          json{{"file_path", path}, {"operation", "filter"}, {"key", "a"}, {"value", "1"}}}) {
        EXPECT_EQ(run(input),
                  ToolOutput::error("Error reading file: stream did not contain valid UTF-8"))
            << input.dump();
    }
    // A character cut by the end of the file is no valid UTF-8 either.
    const auto cut = file("cut.jsonl", "{}\n\xe2\x82");
    EXPECT_EQ(run({{"file_path", cut}, {"operation", "count"}}),
              ToolOutput::error("Error reading file: stream did not contain valid UTF-8"));
    // A bad byte deep inside a long ASCII run, and one right at the end of the file.
    EXPECT_EQ(run({{"file_path", file("deep.jsonl", std::string(1000, 'a') + "\xff" +
                                                        std::string(200, 'b') + "\n")},
                   {"operation", "count"}}),
              ToolOutput::error("Error reading file: stream did not contain valid UTF-8"));
    // The lone lead byte comes after 641 others, ten 64-byte runs and one byte more, so it has to
    // be caught in the short remainder at the end.
    EXPECT_EQ(run({{"file_path", file("end.jsonl", std::string(640, 'a') + "\n\xc3")},
                   {"operation", "count"}}),
              ToolOutput::error("Error reading file: stream did not contain valid UTF-8"));
    // Head stops after the line that follows its window; a bad line further on is never read.
    EXPECT_EQ(run({{"file_path", file("later.jsonl", "1\n2\n3\n\xff\n")}, {"limit", 1}}),
              ToolOutput::success("1"));
}

TEST_F(JsonlToolTest, CountMixesAsciiRunsAndOtherCharacters) {
    // Characters of two to four bytes at every offset against the 64-byte runs the count skips.
    std::string text;
    // Counted while the text is built, so the expectation follows the loop bounds: 130 ended lines
    // here, and 131 with the unended last one.
    std::uint64_t lines = 0;
    for (int shift = 0; shift < 130; ++shift) {
        // The three characters take 2, 3 and 4 bytes, and the growing run of x moves them one byte
        // further on each line. Every third line ends in a carriage return and line feed, which
        // must count as one line end.
        text += std::string(static_cast<std::size_t>(shift), 'x') + "\u00e9\u65e5\U0001F600" +
                std::string(70, 'y') + (shift % 3 == 0 ? "\r\n" : "\n");
        ++lines;
    }
    text += "last";
    EXPECT_EQ(run({{"file_path", file("mixed.jsonl", text)}, {"operation", "count"}}),
              ToolOutput::success(std::to_string(lines + 1)));
}

TEST(JsonlCounter, TakesItsAvx2FormExactlyWhereTheCompilersOwnChecksWould) {
#if defined(__x86_64__)
    // Fills the CPU feature data that __builtin_cpu_supports reads.
    __builtin_cpu_init();
    // Both features have to be present. A wrong true would allow instructions the processor does
    // not have, and a wrong false would merely pass over the faster form.
    EXPECT_EQ(qorva_tools::jsonl::avx2_and_popcnt_usable(),
              __builtin_cpu_supports("avx2") != 0 && __builtin_cpu_supports("popcnt") != 0);
#else
    // AVX2 and POPCNT are x86 instructions, so on other processors the answer must be false.
    EXPECT_FALSE(qorva_tools::jsonl::avx2_and_popcnt_usable());
#endif
}

TEST_F(JsonlToolTest, ADirectoryFailsOnRead) {
    // A directory gets past the file type check that stops pipes and devices. On Linux it can be
    // opened for reading, and it is the read that fails with error 21, hence the different wording
    // from the open failures.
    EXPECT_EQ(run({{"file_path", dir.path().string()}, {"operation", "count"}}),
              ToolOutput::error("Error reading file: Is a directory (os error 21)"));
}

TEST_F(JsonlToolTest, LinesSpanningReadBlocksAreWhole) {
    // Lines longer than the reader's block, with a multi-byte character across a block edge.
    std::string big = "{\"k\":\"v\",\"s\":\"";
    // Each round adds 5 bytes to the 14-byte start, so the loop ends at 70004 bytes and the
    // finished line has 70006.
    while (big.size() < 70000)
        big += "\u00e9\u65e5";
    big += "\"}";
    const auto path = file("span.jsonl", big + "\n" + big + "\n{\"k\":\"w\"}\n");
    EXPECT_EQ(run({{"file_path", path}, {"operation", "count"}}), ToolOutput::success("3"));
    EXPECT_EQ(run({{"file_path", path}, {"operation", "validate"}}),
              ToolOutput::success("All 3 line(s) are valid JSON."));
    // The fixture's limit of 2000 bytes would cut these lines; a limit of 1000000 lets the
    // comparison cover every byte put together from the blocks.
    JsonlTool wide(50000, 2000, 1000000);
    EXPECT_EQ(
        wide.execute({{"file_path", path}, {"operation", "filter"}, {"key", "k"}, {"value", "v"}}),
        ToolOutput::success(big + "\n" + big));
}

TEST_F(JsonlToolTest, RepeatedKeysLetTheLastOneDecide) {
    // Both lines contain "k" with the value "v", but only in the second does it come last. The
    // answer is the line as written, with both keys, not a version rebuilt from the parsed object.
    const auto path = file("dup.jsonl", "{\"k\":\"v\",\"k\":\"w\"}\n{\"k\":\"w\",\"k\":\"v\"}\n");
    EXPECT_EQ(run({{"file_path", path}, {"operation", "filter"}, {"key", "k"}, {"value", "v"}}),
              ToolOutput::success("{\"k\":\"w\",\"k\":\"v\"}"));
}

TEST_F(JsonlToolTest, EscapedKeysAndValuesCompareByTheirContent) {
    const auto path = file("esc.jsonl", "{\"\\u006b\":\"a\\\"b\"}\n{\"k\":\"a\\\"b\" trailing}\n");
    EXPECT_EQ(run({{"file_path", path}, {"operation", "filter"}, {"key", "k"}, {"value", "a\"b"}}),
              ToolOutput::success("{\"\\u006b\":\"a\\\"b\"}"));
}

TEST_F(JsonlToolTest, CatalogAnswersSummaryAndSchema) {
    EXPECT_EQ(tool.name(), "Jsonl");
    EXPECT_EQ(tool.max_result_size(), 100000u);
    EXPECT_TRUE(tool.is_read_only(json::object()));
    EXPECT_EQ(tool.max_lines(), 2000u);
    EXPECT_EQ(tool.max_line_bytes(), 2000u);
    EXPECT_EQ(tool.tool_call_summary({{"file_path", "/x.jsonl"}, {"operation", "count"}}),
              "Jsonl count /x.jsonl");
    // The summary falls back like execute does: a non-string operation reads as head, and a
    // missing path is shown as unknown.
    EXPECT_EQ(tool.tool_call_summary({{"operation", 3}}), "Jsonl head unknown");
    // The JSON library sorts object keys by default, so the dump has a fixed order and a change to
    // any description or type shows here. The raw string needs its JSON delimiter because the text
    // contains a closing parenthesis followed by a quote.
    EXPECT_EQ(
        tool.input_schema().dump(),
        R"JSON({"properties":{"file_path":{"description":"The absolute path to the .jsonl file","type":"string"},"key":{"description":"filter: top-level JSON key to match on","type":"string"},"limit":{"description":"slice/head: max lines to return (default 100)","type":"integer"},"offset":{"description":"slice: 0-based line to start from (default 0)","type":"integer"},"operation":{"description":"Operation to perform (default: head)","enum":["slice","head","count","filter","validate"],"type":"string"},"value":{"description":"filter: value the key must equal","type":"string"}},"required":["file_path"],"type":"object"})JSON");
}

} // namespace
