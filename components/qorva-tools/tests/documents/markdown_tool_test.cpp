/*
 * Checks the Markdown table tool from its parts upwards: splitting a row into cells, reading a
 * separator cell's alignment, then formatting and linting whole texts, and last the JSON interface
 * over both. The helpers are called directly with small inputs, and the tests of execute cover
 * mainly the checks on parameters and the form of the answers. Formatting and linting treat faulty
 * tables differently: the formatter returns them unchanged, while the linter names the line and
 * the defect.
 */
#include "framework/fake_tools.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <qorva_tools/documents/markdown_tool.hpp>

namespace {

using nlohmann::json;
using namespace qorva_tools::markdown;
using qorva_tools::ToolOutput;

// A new tool for each call, so no state can pass from one expectation to the next.
ToolOutput run(const json& input) {
    return MarkdownTableTool().execute(input);
}

TEST(MarkdownTable, TheWorkedExampleIsAlignedAndPadded) {
    const std::string text = "Intro line\n"
                             "| Name | Qty |\n"
                             "| :-- | --: |\n"
                             "| apple | 3 |\n"
                             "| kiwi | 12 |\n"
                             "after\n";
    // The first column is as wide as "apple", 5 characters. "Qty" has 3, but a right-aligned
    // column is at least 4 wide, so its separator becomes three dashes and a colon. The lines
    // around the table come back unchanged.
    EXPECT_EQ(format_tables(text), "Intro line\n"
                                   "| Name  |  Qty |\n"
                                   "| :---- | ---: |\n"
                                   "| apple |    3 |\n"
                                   "| kiwi  |   12 |\n"
                                   "after\n");
}

TEST(MarkdownTable, SplitRowCases) {
    struct Case {
        std::string row;
        std::vector<std::string> cells;
    };
    // One leading and one trailing pipe are dropped, so "|| a ||" still has an empty cell on each
    // side, and a lone "|" has none at all. A backslash protects the next character and stays in
    // the cell: one before a pipe keeps the cell together, while two are an escaped backslash and
    // the pipe after them splits.
    const std::vector<Case> cases = {
        {"| a | b |", {"a", "b"}},
        {"a | b", {"a", "b"}},
        {"|a|b", {"a", "b"}},
        {"| a |  | b |", {"a", "", "b"}},
        {"|", {}},
        {"", {}},
        {"| |", {""}},
        {"a \\| b", {"a \\| b"}},
        {"a \\\\| b", {"a \\\\", "b"}},
        {"trailing \\", {"trailing \\"}},
        {"\u3000| x |\u00a0", {"x"}},
        {"|| a ||", {"", "a", ""}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(split_table_row(c.row), c.cells) << c.row;
}

TEST(MarkdownTable, SeparatorCellCases) {
    struct Case {
        std::string cell;
        std::optional<ColumnAlignment> alignment;
    };
    // A separator cell needs at least one dash, with an optional colon at either end that decides
    // the alignment. Outer spaces are ignored, inner ones are not, and nullopt means the cell is
    // no separator, unlike None, which is a valid separator without alignment.
    const std::vector<Case> cases = {
        {"-", ColumnAlignment::None},
        {"---", ColumnAlignment::None},
        {":-", ColumnAlignment::Left},
        {"-:", ColumnAlignment::Right},
        {":---:", ColumnAlignment::Center},
        {" :-: ", ColumnAlignment::Center},
        {":", std::nullopt},
        {"::", std::nullopt},
        {": - :", std::nullopt},
        {"- -", std::nullopt},
        {"--x", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(separator_alignment(c.cell), c.alignment) << c.cell;
}

TEST(MarkdownTable, FormatCases) {
    struct Case {
        std::string name;
        std::string text;
        std::string formatted;
    };
    // A block is either rewritten as a whole or left byte for byte as it was: one row with a
    // different cell count is enough to leave it. Columns have a least width of 3 without
    // alignment, 4 on the right and 5 in the centre. Width is counted in characters, so the cell
    // ä日本語x gets 5 dashes although it takes 12 bytes. Where two tables touch, the second separator
    // is an ordinary row of the first table, which is why its dash is padded and not lengthened.
    const std::vector<Case> cases = {
        {"empty text", "", ""},
        {"no table keeps carriage returns", "a\r\nb\r\n", "a\r\nb\r\n"},
        {"crlf rows lose their carriage return, other lines keep theirs",
         "x\r\n|a|b|\r\n|-|-|\r\n|1|2|\r\ny\r\n",
         "x\r\n| a   | b   |\n| --- | --- |\n| 1   | 2   |\ny\r\n"},
        {"indentation is removed", "   | a |\n   | --- |\n", "| a   |\n| --- |\n"},
        {"header and separator only", "|a|\n|:-:|", "|   a   |\n| :---: |"},
        {"a one-line block is left alone", "see a | b here\n", "see a | b here\n"},
        {"a row with a different count leaves the table", "|a|b|\n|-|-|\n|1|\n",
         "|a|b|\n|-|-|\n|1|\n"},
        {"an invalid separator leaves the table", "|a|\n|:|\n", "|a|\n|:|\n"},
        {"escaped pipes keep their backslash and count two", "| a\\|b | c |\n|---|---|\n",
         "| a\\|b | c   |\n| ---- | --- |\n"},
        {"widths count characters", "|ä日本語x|\n|-|\n", "| ä日本語x |\n| ----- |\n"},
        {"center pads the smaller half first", "|ab|\n|:-:|\n|abcdef|\n",
         "|   ab   |\n| :----: |\n| abcdef |\n"},
        {"right column at least four", "|a|\n|-:|\n", "|    a |\n| ---: |\n"},
        {"two tables without a blank line are one block", "|a|\n|-|\n|b|\n|-|\n",
         "| a   |\n| --- |\n| b   |\n| -   |\n"},
        {"a pipe in inline code splits the cell", "|`a|b`|\n|-|-|\n",
         "| `a  | b`  |\n| --- | --- |\n"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(format_tables(c.text), c.formatted) << c.name;
}

TEST(MarkdownTable, LintCases) {
    struct Case {
        std::string name;
        std::string text;
        std::vector<TableDefect> defects;
    };
    // Line numbers are 1-based and count through the whole text, so the second block's bad row is
    // number 5. Each row is compared with the header and not with the separator: after a
    // three-column separator the row with two cells is fine. An invalid separator ends the check
    // of its block, so the three-cell row below it is not reported.
    const std::vector<Case> cases = {
        {"empty", "", {}},
        {"clean", "|a|b|\n|-|-|\n|1|2|\n", {}},
        {"paragraph with a pipe",
         "x\nsee a | b\n",
         {{2, "table is missing its separator row (--- line)"}}},
        {"bad separator stops the block",
         "|a|\n|:|\n|1|2|3|\n",
         {{2, "expected a separator row (e.g. `| --- | --- |`) after the header"}}},
        {"non-dash second line",
         "|a|b|\n|x|y|\n",
         {{2, "expected a separator row (e.g. `| --- | --- |`) after the header"}}},
        {"separator count and rows still compared",
         "|a|b|\n|-|-|-|\n|1|2|\n|1|\n",
         {{2, "separator row has 3 columns but the header has 2"},
          {4, "row has 1 columns but the header has 2"}}},
        {"two blocks in line order",
         "|a|\n\n|a|b|\n|-|-|\n|1|2|3|\n",
         {{1, "table is missing its separator row (--- line)"},
          {5, "row has 3 columns but the header has 2"}}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(lint_tables(c.text), c.defects) << c.name;
}

TEST(MarkdownTable, ExecuteAnswersAndFailures) {
    // Defects found are still a successful answer; error is kept for unusable input.
    EXPECT_EQ(run(json{{"operation", "lint"}, {"text", "|a|\n"}}),
              ToolOutput::success("{\"defect_count\":1,\"defects\":[{\"line\":1,\"message\":"
                                  "\"table is missing its separator row (--- line)\"}]}"));
    EXPECT_EQ(run(json{{"operation", "lint"}, {"text", ""}}),
              ToolOutput::success("{\"defect_count\":0,\"defects\":[]}"));
    EXPECT_EQ(run(json{{"operation", "format"}, {"text", "|a|\n|-|\n"}}),
              ToolOutput::success("| a   |\n| --- |\n"));
    EXPECT_EQ(run(json::object()),
              ToolOutput::error("`operation` is required (`format` or `lint`)."));
    EXPECT_EQ(run(json{{"operation", 3}, {"text", ""}}),
              ToolOutput::error("`operation` is required (`format` or `lint`)."));
    // The parameters are checked in a fixed order: operation present and a string, text present,
    // then the operation's name. An unknown name without text therefore reports the missing text,
    // and only with text, even empty, the name itself.
    EXPECT_EQ(run(json{{"operation", "FORMAT"}}), ToolOutput::error("`text` is required."));
    EXPECT_EQ(run(json{{"operation", "FORMAT"}, {"text", ""}}),
              ToolOutput::error("unknown operation `FORMAT` (expected `format` or `lint`)."));
    EXPECT_EQ(run(json::array()),
              ToolOutput::error("`operation` is required (`format` or `lint`)."));
}

TEST(MarkdownTable, CatalogAnswersAndSummary) {
    MarkdownTableTool tool;
    EXPECT_EQ(tool.name(), "markdown_table");
    EXPECT_TRUE(tool.is_read_only(json::object()));
    EXPECT_EQ(tool.max_result_size(), 50000u);
    EXPECT_EQ(tool.tool_call_summary(json{{"operation", "lint"}}), "markdown_table: lint");
    // The summary accepts input that execute would reject, and puts a placeholder where the
    // operation is not a string.
    EXPECT_EQ(tool.tool_call_summary(json{{"operation", 1}}),
              "markdown_table: (missing operation)");
    // Keys are dumped in alphabetical order, so the whole schema can be compared as one string.
    EXPECT_EQ(
        tool.input_schema().dump(),
        R"({"properties":{"operation":{"description":"`format` returns the reformatted Markdown; `lint` returns a list of table defects with line numbers.","enum":["format","lint"],"type":"string"},"text":{"description":"The Markdown text to format or lint.","type":"string"}},"required":["operation","text"],"type":"object"})");
}

} // namespace
