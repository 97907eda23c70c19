#pragma once
// `markdown_table`: the model tidies and checks the pipe tables of a Markdown text it hands in.
//
//     qorva_tools::markdown::MarkdownTableTool tool;
//     tool.execute({{"operation", "format"}, {"text", "a|b\n-|-\n1|22\n"}});
//     // {"| a   | b   |\n| --- | --- |\n| 1   | 22  |\n", false}
//     tool.execute({{"operation", "lint"}, {"text", "a|b\n"}});
//     // {"{\"defect_count\":1,\"defects\":[{\"line\":1,\"message\":\"table is missing …\"}]}",
//     false}
//
// A table block is a run of lines that each hold a "|" (escaped or not); a line without one ends
// it. `format` rebuilds a block only when it is well formed (header, valid separator row, every
// row with the header's cell count) and leaves every other line byte for byte; `lint` reports the
// defects of every block with 1-based line numbers. Pure text: no file is touched. Widths count
// characters (code points), not display columns.

#include <cstddef>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <qorva_tools/framework/catalog_tool.hpp>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace qorva_tools::markdown {

/// A column's alignment as its separator cell gives it; the codes are 1 for a leading colon plus
/// 2 for a trailing one.
enum class ColumnAlignment : std::uint8_t { None = 0, Left = 1, Right = 2, Center = 3 };

/// Lines that each hold a "|", as written (without line feeds), and the 0-based number of the
/// first.
struct TableBlock {
    std::vector<std::string_view> lines;
    std::size_t start = 0;

    friend bool operator==(const TableBlock&, const TableBlock&) = default;
};

struct TableDefect {
    std::size_t line = 0; ///< 1-based
    std::string message;

    friend bool operator==(const TableDefect&, const TableDefect&) = default;
};

/// The table blocks of `text`, in text order (the text split at every line feed; carriage
/// returns stay in their lines).
[[nodiscard]] std::vector<TableBlock> find_table_blocks(std::string_view text);

/// The trimmed cells of one row: the row trimmed, split at unescaped "|" (a backslash keeps the
/// next character, and itself, in the cell), every cell trimmed, then at most one empty cell
/// dropped at each end.
[[nodiscard]] std::vector<std::string> split_table_row(std::string_view row);

/// The alignment of a valid separator cell; nothing for an invalid one.
[[nodiscard]] std::optional<ColumnAlignment> separator_alignment(std::string_view cell);

/// "| " + the cells padded to `widths` by `alignments`, joined by " | ", + " |". The three lists
/// have the same length.
[[nodiscard]] std::string render_table_row(const std::vector<std::size_t>& widths,
                                           const std::vector<ColumnAlignment>& alignments,
                                           const std::vector<std::string>& cells);

/// Every defect of every block, by line (stable).
[[nodiscard]] std::vector<TableDefect> lint_tables(std::string_view text);

/// `text` with every well-formed table rebuilt; every other line as it was.
[[nodiscard]] std::string format_tables(std::string_view text);

/// {"defect_count":n,"defects":[{"line":…,"message":…},…]}, compact.
[[nodiscard]] std::string lint_report(const std::vector<TableDefect>& defects);

class MarkdownTableTool final : public CatalogTool {
public:
    MarkdownTableTool();

    [[nodiscard]] nlohmann::json input_schema() const override;
    [[nodiscard]] ToolOutput execute(nlohmann::json input) const override;
    /// "markdown_table: {operation}", or "markdown_table: (missing operation)".
    [[nodiscard]] std::string tool_call_summary(const nlohmann::json& input) const override;
};

} // namespace qorva_tools::markdown
