/*
 * Feeds tables of inputs through output folding, JSON re-layout and table encoding and compares
 * the results with exact expected texts. In the main test each case names a Step, run turns that
 * into one call, and the loop checks what comes back. The other tests cover how mode names are
 * parsed and spelled, and what encode_toon_table gives for values that are already parsed.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <qorva_compact/compaction.hpp>
#include <qorva_compact/toon.hpp>
#include <string>
#include <vector>

namespace qorva_compact {
namespace {
namespace compaction_test {

/// What a case runs: one of the three modes on a process's output, the safe or full mode on a
/// file's contents, one step of the full mode alone, or TOON.
enum class Step { Off, Safe, Full, SafeContent, FullContent, Fold, Json, Toon };

// The process steps pass ProcessTerminal, which sends the text through clean_tool_output in the
// safe and full modes; the content steps skip that cleaning. A new Step needs its own case here,
// or its inputs would yield the empty string of the final return.
std::string run(Step step, std::string_view input) {
    switch (step) {
    case Step::Off:
        return fold_tool_output(input, CompactionMode::Off, OutputKind::ProcessTerminal);
    case Step::Safe:
        return fold_tool_output(input, CompactionMode::Safe, OutputKind::ProcessTerminal);
    case Step::Full:
        return fold_tool_output(input, CompactionMode::Full, OutputKind::ProcessTerminal);
    // With cleaning skipped, safe mode returns before any folding, so the expected text equals the
    // input.
    case Step::SafeContent:
        return fold_tool_output(input, CompactionMode::Safe, OutputKind::Content);
    // Folding still applies to contents. A CR inside a line does not split it: three lines of x,
    // CR, y become the first, a marker for 1 line and the last, each kept line with its CR.
    case Step::FullContent:
        return fold_tool_output(input, CompactionMode::Full, OutputKind::Content);
    // Called alone, so no cleaning or JSON re-layout can alter the text. Shared characters are
    // divided by the shorter line's bytes: abcdef and abcxyz share 3 of 6, exactly enough, while
    // two accented letters of two bytes each before a differing ASCII letter give 2 of 5, too
    // little to fold.
    case Step::Fold:
        return fold_similar_lines(input);
    // The layout replaces the text only when it is strictly shorter than the document from its
    // first bracket on: {"b":1,"a":2} sorts to another 13 bytes, so the input returns with its
    // outer blanks.
    case Step::Json:
        return compact_json(input);
    case Step::Toon:
        return toon_encode(input);
    }
    return {};
}

struct Case {
    std::string name;
    std::string input;
    Step step;
    std::string expected;
};

const std::string esc = "\x1b";
// Two brackets, two quotes and 76 letters make an array of 80 bytes, just the one_line_limit that
// layout still keeps on one line. The object around it adds 6 bytes for braces, key and colon, so
// at 86 it is broken.
const std::string x76(76, 'x');
// One letter more makes the array 81 bytes, so layout puts its element on a line of its own.
const std::string x77(77, 'x');
// Makes the input longer than its layout, without which compact_json would return it unchanged.
// With x77 the layout takes 100 bytes and the input 112, but only 92 without these blanks; with
// x76 the two would tie at 91, and a tie also keeps the input.
const std::string pad(20, ' ');
// These are 256 bytes without a blank, so laying them out could not shorten them and the text
// comes back as it was.
const std::string deep_128 = std::string(128, '[') + std::string(128, ']');

// Several results depend on the order of the cleaning steps. Escape sequences go before leading
// empty lines are dropped, so a first line holding just a colour reset vanishes. Blanks at line
// ends go after that, so a first line of three spaces still counts as text and survives as an
// empty line.
TEST(ToolOutputCompaction, EveryEdgeCaseToExactBytes) {
    // collapse_blank_lines writes two LFs for an empty line after text and one more when the input
    // ends in LF, so an "a" followed by two LFs comes out with three. In the fold cases a run is
    // measured against its first line: aaaa takes in aa (2 of 2) but not abc (1 of 3), and a run
    // of two is left alone. The marker counts the lines left out: five equal lines give 3.
    const std::vector<Case> cases = {
        // Off and the safe cleaning.
        {"off keeps everything", esc + "[31mred\x1b[0m  \r\n\n\n\nx\n\n", Step::Off,
         esc + "[31mred\x1b[0m  \r\n\n\n\nx\n\n"},
        {"safe keeps a clean text", "line one\n  indented\nlast\n", Step::Safe,
         "line one\n  indented\nlast\n"},
        {"safe on empty text", "", Step::Safe, ""},
        {"colour sequences go", esc + "[1;32mOK" + esc + "[0m", Step::Safe, "OK"},
        {"a private sequence stays", esc + "[?25lx", Step::Safe, esc + "[?25lx"},
        {"CR LF line ends become LF", "a\r\nb\r\n", Step::Safe, "a\nb\n"},
        {"progress overwrites resolve", "10%\r20%\r30%", Step::Safe, "30%"},
        {"leading empty lines vanish", "\n\n\nabc\n", Step::Safe, "abc\n"},
        {"leading CR LF empty lines vanish", "\r\n\r\nabc", Step::Safe, "abc"},
        {"a leading line emptied by a sequence vanishes", esc + "[0m\nabc", Step::Safe, "abc"},
        {"a leading line of blanks becomes one empty line", "\n   \nabc", Step::Safe, "\nabc"},
        {"only empty lines", "\n\n\n", Step::Safe, ""},
        {"three empty lines become one", "a\n\n\n\nb", Step::Safe, "a\n\nb"},
        {"blanks and tabs at line ends go", "a \t\nb  ", Step::Safe, "a\nb"},
        {"a line of spaces comes out empty", "a\n    \nb", Step::Safe, "a\n\nb"},
        {"one final blank line ends in three LFs", "a\n\n", Step::Safe, "a\n\n\n"},
        {"a line ending in two CRs keeps its text", "a\r\r\nb", Step::Safe, "a\nb"},

        // A file's contents, a name or a diff reach the model byte for byte: what it hands back
        // (a path to Read, a line as Edit's old_string) must match the text on disk.
        {"a CR in contents is kept", "     1\tABC\rZZ\n", Step::SafeContent, "     1\tABC\rZZ\n"},
        {"progress in contents is kept", "10%\r20%\r30%", Step::SafeContent, "10%\r20%\r30%"},
        {"CR LF in contents stays", "a\r\nb\r\n", Step::SafeContent, "a\r\nb\r\n"},
        {"leading empty lines of contents stay", "\r\n\r\nabc", Step::SafeContent,
         "\r\n\r\nabc"},
        {"colour sequences of contents stay", "color " + esc + "[31mred" + esc + "[0m here",
         Step::SafeContent, "color " + esc + "[31mred" + esc + "[0m here"},
        {"a name holding a clear-screen sequence stays", "clr" + esc + "[2Jx.txt\nb.txt",
         Step::SafeContent, "clr" + esc + "[2Jx.txt\nb.txt"},
        {"trailing blanks and blank runs of contents stay", "a  \n\n\n\nb\t\n",
         Step::SafeContent, "a  \n\n\n\nb\t\n"},
        {"full keeps the CR of contents", "x\ry\nx\ry\nx\ry\nz", Step::FullContent,
         "x\ry\n[... 1 identical lines]\nx\ry\nz"},
        {"full folds contents without cleaning them", esc + "[1mA  \n" + esc + "[1mA  \n" + esc +
         "[1mA  ", Step::FullContent, esc + "[1mA  \n[... 1 identical lines]\n" + esc + "[1mA  "},

        // The full mode: cleaning, folding, JSON.
        {"five equal lines", "same\nsame\nsame\nsame\nsame", Step::Full,
         "same\n[... 3 identical lines]\nsame"},
        {"four lines differing in a digit", "Step 1 ok\nStep 2 ok\nStep 3 ok\nStep 4 ok",
         Step::Full, "Step 1 ok\n[... 2 similar lines]\nStep 4 ok"},
        {"two similar lines are never folded", "Step 1 ok\nStep 2 ok", Step::Full,
         "Step 1 ok\nStep 2 ok"},
        {"anchor and two followers fold", "ab1\nab2\nab3", Step::Full,
         "ab1\n[... 1 similar lines]\nab3"},
        {"an empty line ends a run", "ab1\nab2\n\nab3\nab4\nab5", Step::Full,
         "ab1\nab2\n\nab3\n[... 1 similar lines]\nab5"},
        {"similarity is against the anchor, not the neighbour", "aaaa\naa\nabc\nabd", Step::Fold,
         "aaaa\naa\nabc\nabd"},
        {"a broken-off run resumes after it", "aa1\naa2\nzz\nzz1\nzz2\nzz3", Step::Fold,
         "aa1\naa2\nzz\n[... 2 similar lines]\nzz3"},
        {"half the shorter line's bytes is enough", "abcdef\nabc\nabcxyz", Step::Fold,
         "abcdef\n[... 1 similar lines]\nabcxyz"},
        {"under half is not", "abcdef\nazzzzz\nabcdef", Step::Fold, "abcdef\nazzzzz\nabcdef"},
        {"characters count as code points, lengths as bytes",
         "\u00e9\u00e9a\n\u00e9\u00e9b\n\u00e9\u00e9c", Step::Fold,
         "\u00e9\u00e9a\n\u00e9\u00e9b\n\u00e9\u00e9c"},
        {"a final LF is lost under full", "x\nx\nx\n", Step::Full, "x\n[... 1 identical lines]\nx"},
        {"a final LF is lost even without folding", "a\nb\n", Step::Full, "a\nb"},
        {"fold of an empty text", "", Step::Fold, ""},
        {"full cleans before folding", esc + "[1mline\x1b[0m  \nline\nline\n", Step::Full,
         "line\n[... 1 identical lines]\nline"},

        {"blanks go and keys are sorted", R"({"b": 1, "a": [1, 2]})", Step::Json,
         R"({"a":[1,2],"b":1})"},
        {"a label stays in front of the object", "result: {\n  \"a\": 1,\n  \"b\": true\n}",
         Step::Json, "result: {\"a\":1,\"b\":true}"},
        {"white space around the text goes", "  \n{ \"a\" : 1 }\n\n", Step::Json, "{\"a\":1}"},
        {"compact JSON stays", R"({"a":1,"b":[true,null]})", Step::Json,
         R"({"a":1,"b":[true,null]})"},
        {"an equally long layout keeps the text as it was", "  {\"b\":1,\"a\":2}  ", Step::Json,
         "  {\"b\":1,\"a\":2}  "},
        {"JSON followed by text stays", "{\"a\": 1} trailing", Step::Json, "{\"a\": 1} trailing"},
        {"only the first bracket is tried", "[note] {\"a\": 1}", Step::Json, "[note] {\"a\": 1}"},
        {"no bracket at all", "plain words  ", Step::Json, "plain words  "},
        {"the last of repeated keys wins", R"({"a": 1, "a": 2})", Step::Json, R"({"a":2})"},
        {"numbers keep their form", R"([ 1 , -2 , 2.0 , 1e3 , 0.5 ])", Step::Json,
         "[1,-2,2.0,1000.0,0.5]"},
        {"an 80-byte array stays on one line", "{ \"k\" : [ \"" + x76 + "\" ]" + pad + "}",
         Step::Json, "{\n  \"k\": [\"" + x76 + "\"]\n}"},
        {"an 81-byte array is broken into lines", "{ \"k\" : [ \"" + x77 + "\" ]" + pad + "}",
         Step::Json, "{\n  \"k\": [\n    \"" + x77 + "\"\n  ]\n}"},
        {"nesting of 128 levels is refused", deep_128, Step::Json, deep_128},
        {"full re-lays pretty JSON after folding", "{\n  \"a\": 1\n}\n", Step::Full, "{\"a\":1}"},
        {"a pretty document is re-laid, never folded",
         "items: {\n  \"v\": [\n    1,\n    2,\n    3,\n    4\n  ]\n}\n", Step::Full,
         "items: {\"v\":[1,2,3,4]}"},
        {"the same lines outside a document fold", "    1,\n    2,\n    3,\n    4", Step::Full,
         "    1,\n[... 2 similar lines]\n    4"},

        // TOON.
        {"toon on empty text", "", Step::Toon, ""},
        {"the example table",
         R"([{"name":"Ann","id":1,"active":true},{"name":"Bo","id":2.5,"active":null}])",
         Step::Toon, "[2]{active,id,name}:\n  true,1,Ann\n  null,2.5,Bo"},
        {"an empty array stays", "[]", Step::Toon, "[]"},
        {"an array of numbers stays", "[1, 2, 3]", Step::Toon, "[1, 2, 3]"},
        {"differing keys stay", R"([{"a":1},{"b":2}])", Step::Toon, R"([{"a":1},{"b":2}])"},
        {"an extra key stays", R"([{"a":1},{"a":2,"b":3}])", Step::Toon,
         R"([{"a":1},{"a":2,"b":3}])"},
        {"a missing key stays", R"([{"a":1,"b":2},{"a":3}])", Step::Toon,
         R"([{"a":1,"b":2},{"a":3}])"},
        {"an array value stays", R"([{"a":[1]}])", Step::Toon, R"([{"a":[1]}])"},
        {"an object value stays", R"([{"a":{"b":1}}])", Step::Toon, R"([{"a":{"b":1}}])"},
        {"an empty first object stays", R"([{}])", Step::Toon, R"([{}])"},
        {"a label stays in front", R"(rows: [{"a":1},{"a":2}])", Step::Toon,
         "rows: [2]{a}:\n  1\n  2"},
        {"text after the array follows", R"(rows: [{"a":1}] done)", Step::Toon,
         "rows: [1]{a}:\n  1 done"},
        {"a whole-text array with text after it", R"([{"a":1}] tail)", Step::Toon,
         "[1]{a}:\n  1 tail"},
        {"an array inside an object is rewritten in place",
         R"({"items":[{"id":1},{"id":2}],"n":2})", Step::Toon,
         "{\"items\":[2]{id}:\n  1\n  2,\"n\":2}"},
        {"a first bracket that is not JSON", R"([note] [{"a":1}])", Step::Toon,
         R"([note] [{"a":1}])"},
        {"brackets inside strings count", R"(x [{"a":"]"}])", Step::Toon, R"(x [{"a":"]"}])"},
        {"an unclosed candidate", R"(x [{"a":1})", Step::Toon, R"(x [{"a":1})"},
        {"no bracket", "no table here", Step::Toon, "no table here"},
        {"a comma is quoted", R"([{"s":"a,b"}])", Step::Toon, "[1]{s}:\n  \"a,b\""},
        {"a double quote is quoted and escaped", R"([{"s":"say \"hi\""}])", Step::Toon,
         "[1]{s}:\n  \"say \\\"hi\\\"\""},
        {"a lone backslash is bare", R"([{"s":"\\"}])", Step::Toon, "[1]{s}:\n  \\"},
        {"a line feed is quoted and kept raw", R"([{"s":"a\nb"}])", Step::Toon,
         "[1]{s}:\n  \"a\nb\""},
        {"a carriage return stays bare", R"([{"s":"a\rb"}])", Step::Toon, "[1]{s}:\n  a\rb"},
        {"an empty string is an empty cell", R"([{"a":"","b":1}])", Step::Toon, "[1]{a,b}:\n  ,1"},
        {"blanks and number-like strings are bare", R"([{"s":" 1 ","t":"true"}])", Step::Toon,
         "[1]{s,t}:\n   1 ,true"},
        {"three elements, columns sorted",
         R"([{"name":"a","id":1},{"id":2,"name":"b"},{"id":3,"name":"c"}])", Step::Toon,
         "[3]{id,name}:\n  1,a\n  2,b\n  3,c"},
        {"float forms", R"([{"v":2.0},{"v":1e3},{"v":-7}])", Step::Toon,
         "[3]{v}:\n  2.0\n  1000.0\n  -7"},
        {"no LF after the last row", "  [{\"a\":1}]\n", Step::Toon, "[1]{a}:\n  1"},
    };
    for (const auto& c : cases) {
        // EXPECT lets the loop go on after a mismatch, so one run reports each failing case by its
        // name.
        EXPECT_EQ(run(c.step, c.input), c.expected) << c.name;
    }
}

// Parsing lowers the case but does not trim: FULL is accepted, while a leading space makes safe
// unknown. The error quotes the lowered text, so MAXIMUM is reported as maximum.
TEST(ToolOutputCompaction, ModeNames) {
    struct NameCase {
        std::string input;
        // Empty when the input must be rejected; the error text is compared only then.
        std::optional<CompactionMode> mode;
        std::string error;
    };
    const std::vector<NameCase> cases = {
        {"off", CompactionMode::Off, ""},
        {"safe", CompactionMode::Safe, ""},
        {"FULL", CompactionMode::Full, ""},
        {"Safe", CompactionMode::Safe, ""},
        {" safe", std::nullopt, "unknown compaction level: ' safe' (expected: off, safe, full)"},
        {"", std::nullopt, "unknown compaction level: '' (expected: off, safe, full)"},
        {"MAXIMUM", std::nullopt,
         "unknown compaction level: 'maximum' (expected: off, safe, full)"},
    };
    for (const auto& c : cases) {
        const auto parsed = parse_compaction_mode(c.input);
        if (c.mode) {
            // ASSERT leaves the test at once, since dereferencing an expected that holds no value
            // is undefined behaviour.
            ASSERT_TRUE(parsed.has_value()) << c.input;
            EXPECT_EQ(*parsed, *c.mode) << c.input;
        } else {
            ASSERT_FALSE(parsed.has_value()) << c.input;
            EXPECT_EQ(parsed.error().display(), c.error);
            EXPECT_EQ(parsed.error().kind(), CompactionModeError::Kind::UnknownLevel);
        }
    }
    // The names are the same lowercase words the parser accepts, so a name parses back to its
    // mode.
    EXPECT_EQ(compaction_mode_name(CompactionMode::Off), "off");
    EXPECT_EQ(compaction_mode_name(CompactionMode::Safe), "safe");
    EXPECT_EQ(compaction_mode_name(CompactionMode::Full), "full");
}

TEST(ToolOutputCompaction, TableOfAValue) {
    // nlohmann::json keeps object keys sorted, so b before a in the input still gives the header
    // a,b, and the cells follow the header's order.
    EXPECT_EQ(encode_toon_table(nlohmann::json::parse(R"([{"b":null,"a":false}])")),
              std::optional<std::string>("[1]{a,b}:\n  false,null"));
    // An object has no rows, and an empty array has no first element to take columns from; both
    // give nullopt rather than an empty table.
    EXPECT_EQ(encode_toon_table(nlohmann::json::parse(R"({"a":1})")), std::nullopt);
    EXPECT_EQ(encode_toon_table(nlohmann::json::parse("[]")), std::nullopt);
}

} // namespace compaction_test
} // namespace
} // namespace qorva_compact
