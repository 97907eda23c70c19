/*
 * Finds pipe tables in Markdown text and either realigns their columns or reports where they are
 * malformed. Both paths cut the text at line feeds and group neighbouring lines that hold a pipe
 * into blocks, where the first line is taken as the header and the second as the separator.
 * Formatting replaces a block's lines only when the whole block is well formed; linting turns what
 * is wrong into defects with 1-based line numbers. The tool's execute picks the path from the
 * `operation` member and returns either Markdown or a JSON report.
 */
#include "files/file_tool_support.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <qorva_base/text.hpp>
#include <qorva_base/utf8.hpp>
#include <qorva_json/writer.hpp>
#include <qorva_tools/documents/markdown_tool.hpp>

namespace qorva_tools::markdown {

namespace {

namespace support = file_tool_support;

/// The text split at every line feed; a final line feed leaves an empty last line.
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t begin = 0;
    for (;;) {
        const auto end = text.find('\n', begin);
        if (end == std::string_view::npos) {
            lines.push_back(text.substr(begin));
            return lines;
        }
        // The line feed itself is left out, so format_tables can join the lines with "\n" and get
        // the same text back: "a\n" becomes "a" and "", which join to "a\n" again.
        lines.push_back(text.substr(begin, end - begin));
        begin = end + 1;
    }
}

std::vector<TableBlock> blocks_of(const std::vector<std::string_view>& lines) {
    std::vector<TableBlock> blocks;
    bool open = false;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].find('|') == std::string_view::npos) {
            open = false;
            continue;
        }
        if (!open) blocks.push_back(TableBlock{{}, i});
        open = true;
        blocks.back().lines.push_back(lines[i]);
    }
    return blocks;
}

/// The alignments of a valid separator row; nothing when it has no cell or an invalid one.
std::optional<std::vector<ColumnAlignment>> separator_row(const std::vector<std::string>& cells) {
    if (cells.empty()) return std::nullopt;
    std::vector<ColumnAlignment> alignments;
    for (const auto& cell : cells) {
        auto alignment = separator_alignment(cell);
        if (!alignment) return std::nullopt;
        alignments.push_back(*alignment);
    }
    return alignments;
}

// The narrowest column that still leaves three dashes in the separator once the colons are placed:
// `---`, `:---`, `---:` and `:---:`.
std::size_t minimum_width(ColumnAlignment alignment) {
    switch (alignment) {
    case ColumnAlignment::None:
        return 3;
    case ColumnAlignment::Left:
    case ColumnAlignment::Right:
        return 4;
    case ColumnAlignment::Center:
        return 5;
    }
    return 3;
}

// Fills exactly `width` characters, colons included, so the separator lines up with the rows. The
// width must be at least minimum_width(alignment): the subtractions are unsigned and would wrap
// round for a width smaller than the number of colons.
std::string separator_cell(ColumnAlignment alignment, std::size_t width) {
    switch (alignment) {
    case ColumnAlignment::None:
        return std::string(width, '-');
    case ColumnAlignment::Left:
        return ":" + std::string(width - 1, '-');
    case ColumnAlignment::Right:
        return std::string(width - 1, '-') + ":";
    case ColumnAlignment::Center:
        return ":" + std::string(width - 2, '-') + ":";
    }
    return std::string(width, '-');
}

/// The block's rows rebuilt, one for each of its lines; nothing when it is not well formed.
std::optional<std::vector<std::string>> rebuilt_block(const TableBlock& block) {
    if (block.lines.size() < 2) return std::nullopt;
    std::vector<std::vector<std::string>> rows;
    rows.reserve(block.lines.size());
    for (auto line : block.lines)
        rows.push_back(split_table_row(line));
    // The header's cell count sets the number of columns. The separator and the body rows must
    // match it, because widths and alignments are indexed by column further down; one mismatch
    // leaves the entire block as it was.
    const auto columns = rows[0].size();
    if (columns == 0) return std::nullopt;
    auto alignments = separator_row(rows[1]);
    if (!alignments || alignments->size() != columns) return std::nullopt;
    for (std::size_t r = 2; r < rows.size(); ++r)
        if (rows[r].size() != columns) return std::nullopt;

    std::vector<std::size_t> widths(columns);
    for (std::size_t c = 0; c < columns; ++c) {
        // For a header `| a | bb |` over `|---|:-:|` the widths are max(3, 1) = 3 and max(5, 2) =
        // 5, which gives the separator `| --- | :---: |`.
        widths[c] = minimum_width((*alignments)[c]);
        for (std::size_t r = 0; r < rows.size(); ++r) {
            // The old separator's own length must not count, or a long run of dashes would keep
            // the column wide for good.
            if (r == 1) continue;
            widths[c] = std::max(widths[c], qorva_base::code_point_count(rows[r][c]));
        }
    }
    std::vector<std::string> out;
    out.reserve(rows.size());
    for (std::size_t r = 0; r < rows.size(); ++r) {
        if (r == 1) {
            std::vector<std::string> cells;
            for (std::size_t c = 0; c < columns; ++c)
                cells.push_back(separator_cell((*alignments)[c], widths[c]));
            out.push_back("| " + fmt::format("{}", fmt::join(cells, " | ")) + " |");
        } else {
            out.push_back(render_table_row(widths, *alignments, rows[r]));
        }
    }
    return out;
}

} // namespace

std::vector<TableBlock> find_table_blocks(std::string_view text) {
    return blocks_of(split_lines(text));
}

// Cuts a row at its unescaped pipes and trims the cells. An escaped character keeps its backslash,
// so `a\|b` stays one cell and can be written back unchanged. A blank row or a lone `|` gives no
// cells at all.
std::vector<std::string> split_table_row(std::string_view row) {
    const auto trimmed = qorva_base::trim(row);
    std::vector<std::string> cells;
    std::string cell;
    bool escaped = false;
    // Backslash and pipe are ASCII, so a byte walk splits exactly where a character walk would:
    // the bytes of a multi-byte character after a backslash follow it into the cell either way.
    for (char c : trimmed) {
        if (escaped) {
            cell += '\\';
            cell += c;
            escaped = false;
        } else if (c == '\\') {
            escaped = true;
        } else if (c == '|') {
            cells.push_back(std::move(cell));
            // The string has just been moved from, so it is cleared to a known empty state before
            // the next cell is collected.
            cell.clear();
        } else {
            cell += c;
        }
    }
    // A backslash at the very end has no character to escape and is put back as plain text.
    if (escaped) cell += '\\';
    cells.push_back(std::move(cell));
    for (auto& each : cells)
        each = std::string(qorva_base::trim(each));
    // Outer pipes leave an empty piece at either end: `| a | b |` splits into "", "a", "b", "". At
    // most one piece is dropped at each end, so a really empty outer cell survives: `| | b |`
    // still has two cells.
    if (!cells.empty() && cells.front().empty()) cells.erase(cells.begin());
    if (!cells.empty() && cells.back().empty()) cells.pop_back();
    return cells;
}

// Accepts one or more dashes with an optional colon at either end. Bit 1 stands for a leading
// colon and bit 2 for a trailing one, so `---` gives 0, `:--` gives 1, `--:` gives 2 and `:-:`
// gives 3. The cast relies on None, Left, Right and Center having these values in that order;
// reordering the enum would break it.
std::optional<ColumnAlignment> separator_alignment(std::string_view cell) {
    const auto trimmed = qorva_base::trim(cell);
    if (trimmed.empty()) return std::nullopt;
    auto rest = trimmed;
    unsigned code = 0;
    if (rest.front() == ':') {
        code |= 1;
        rest.remove_prefix(1);
    }
    if (trimmed.size() > 1 && !rest.empty() && rest.back() == ':') {
        code |= 2;
        rest.remove_suffix(1);
    }
    // At least one dash must remain, which turns away `:` and `::`.
    if (rest.empty() || rest.find_first_not_of('-') != std::string_view::npos) return std::nullopt;
    return static_cast<ColumnAlignment>(code);
}

// Pads the cells to their column widths. `widths` and `alignments` need an entry for every cell,
// since they are indexed without a check. A cell wider than its column is written in full, without
// padding.
std::string render_table_row(const std::vector<std::size_t>& widths,
                             const std::vector<ColumnAlignment>& alignments,
                             const std::vector<std::string>& cells) {
    std::string out = "| ";
    for (std::size_t c = 0; c < cells.size(); ++c) {
        if (c > 0) out += " | ";
        const auto width = qorva_base::code_point_count(cells[c]);
        // The comparison comes first because an unsigned subtraction would wrap round for an
        // overlong cell.
        const auto pad = widths[c] > width ? widths[c] - width : 0;
        switch (alignments[c]) {
        case ColumnAlignment::None:
        case ColumnAlignment::Left:
            out += cells[c];
            out.append(pad, ' ');
            break;
        case ColumnAlignment::Right:
            out.append(pad, ' ');
            out += cells[c];
            break;
        case ColumnAlignment::Center:
            // An odd space goes to the right: "bb" in a width of 5 has a pad of 3, with one space
            // before it and two after.
            out.append(pad / 2, ' ');
            out += cells[c];
            out.append(pad - pad / 2, ' ');
            break;
        }
    }
    out += " |";
    return out;
}

// Checks the blocks one by one. Without a valid separator a block yields a single defect and its
// body rows are not examined; with one, the separator and the body rows are compared with the
// header's column count, not with each other.
std::vector<TableDefect> lint_tables(std::string_view text) {
    std::vector<TableDefect> defects;
    for (const auto& block : find_table_blocks(text)) {
        const auto header_count = split_table_row(block.lines[0]).size();
        if (block.lines.size() == 1) {
            defects.push_back({block.start + 1, "table is missing its separator row (--- line)"});
            continue;
        }
        const auto separator = split_table_row(block.lines[1]);
        if (!separator_row(separator)) {
            defects.push_back({block.start + 2,
                               "expected a separator row (e.g. `| --- | --- |`) after the header"});
            continue;
        }
        if (separator.size() != header_count)
            defects.push_back(
                {block.start + 2, fmt::format("separator row has {} columns but the header has {}",
                                              separator.size(), header_count)});
        // Written as `k + 2 < size` so that nothing is subtracted from the unsigned size.
        for (std::size_t k = 0; k + 2 < block.lines.size(); ++k) {
            const auto count = split_table_row(block.lines[k + 2]).size();
            if (count != header_count)
                defects.push_back(
                    {block.start + 3 + k,
                     fmt::format("row has {} columns but the header has {}", count, header_count)});
        }
    }
    std::stable_sort(defects.begin(), defects.end(),
                     [](const TableDefect& a, const TableDefect& b) { return a.line < b.line; });
    return defects;
}

// Replaces the lines of well-formed blocks and leaves the others as they were. A rebuilt block has
// as many rows as it had lines, so later blocks' start indices stay valid while earlier ones are
// being replaced.
std::string format_tables(std::string_view text) {
    const auto lines = split_lines(text);
    std::vector<std::string> out(lines.begin(), lines.end());
    for (const auto& block : blocks_of(lines)) {
        auto rows = rebuilt_block(block);
        if (!rows) continue;
        for (std::size_t i = 0; i < rows->size(); ++i)
            out[block.start + i] = std::move((*rows)[i]);
    }
    return fmt::format("{}", fmt::join(out, "\n"));
}

std::string lint_report(const std::vector<TableDefect>& defects) {
    // Written by hand: the members' order is fixed ("defect_count" before "defects"), which a
    // JSON object in key order would also give, but the report should not depend on that.
    std::string out = fmt::format("{{\"defect_count\":{},\"defects\":[", defects.size());
    for (std::size_t i = 0; i < defects.size(); ++i) {
        if (i > 0) out += ',';
        out += fmt::format("{{\"line\":{},\"message\":", defects[i].line);
        // The message goes through the JSON writer, so its quoting and escaping are not done by
        // hand here; the doubled braces in the format strings stand for single ones.
        qorva_json::append_compact(out, nlohmann::json(defects[i].message));
        out += '}';
    }
    out += "]}";
    return out;
}

MarkdownTableTool::MarkdownTableTool() : CatalogTool(ToolKind::MarkdownTable) {}

// In these brace lists a list made up solely of pairs that begin with a string becomes a JSON
// object, and other lists become arrays; that is why `enum` and `required` come out as arrays. The
// enum values must match the strings execute compares with.
nlohmann::json MarkdownTableTool::input_schema() const {
    return {
        {"type", "object"},
        {"properties",
         {{"operation",
           {{"type", "string"},
            {"enum", {"format", "lint"}},
            {"description", "`format` returns the reformatted Markdown; `lint` returns a list of "
                            "table defects with line numbers."}}},
          {"text", {{"type", "string"}, {"description", "The Markdown text to format or lint."}}}}},
        {"required", {"operation", "text"}},
    };
}

ToolOutput MarkdownTableTool::execute(nlohmann::json input) const {
    const auto* operation = support::string_member(input, "operation");
    if (operation == nullptr)
        return ToolOutput::error("`operation` is required (`format` or `lint`).");
    const auto* text = support::string_member(input, "text");
    if (text == nullptr) return ToolOutput::error("`text` is required.");
    // Finding defects is still a successful call; a text without any gives a count of 0 and an
    // empty list.
    if (*operation == "lint") return ToolOutput::success(lint_report(lint_tables(*text)));
    if (*operation == "format") return ToolOutput::success(format_tables(*text));
    return ToolOutput::error(
        fmt::format("unknown operation `{}` (expected `format` or `lint`).", *operation));
}

std::string MarkdownTableTool::tool_call_summary(const nlohmann::json& input) const {
    const auto* operation = support::string_member(input, "operation");
    return "markdown_table: " + (operation ? *operation : std::string("(missing operation)"));
}

} // namespace qorva_tools::markdown
