#pragma once
// `sql_query`: one read-only query against a SQLite file (or a fresh in-memory database),
// answered as a plain-text table of at most 200 rows and 50000 bytes.
//
//     qorva_tools::database::SqlQueryTool tool;
//     tool.execute({{"database", "/data/app.db"}, {"query", "SELECT id, name FROM users"}});
//     // "id | name \n---+------\n1  | Ada  \n\n(1 row(s))"
//
// Three guards keep every call from changing anything: a screen refuses queries whose first
// word writes (DROP, INSERT, PRAGMA, …), the database is opened read-only with extension loading
// off (a missing file is never created), and a compiled statement that SQLite reports as writing
// (`VACUUM INTO`, a write hidden behind a comment) is refused before it runs. The query text is
// compiled as it is; the tool binds nothing, so a statement with parameter slots is refused.
// Cancelling the call's token interrupts a running statement ("Failed to read row: interrupted").

#include <qorva_runtime/cancel.hpp>
#include <qorva_tools/framework/catalog_tool.hpp>
#include <qorva_tools/framework/tool_sets.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qorva_tools::database {

/// Rows kept and shown.
inline constexpr std::size_t sql_query_max_rows = 200;
/// Bytes of the answer text.
inline constexpr std::size_t sql_query_max_bytes = 50000;

/// What the blocking step reads.
struct QueryTable {
    std::vector<std::string> column_names;
    /// At most `sql_query_max_rows`, each a cell text per column.
    std::vector<std::vector<std::string>> rows;
    /// Every row the statement produced.
    std::uint64_t total_rows = 0;

    friend bool operator==(const QueryTable&, const QueryTable&) = default;
};

/// The lower-cased first word of `query` after leading comments when it is one of the refused
/// words (drop, alter, insert, update, delete, create, attach, detach, pragma, vacuum, replace,
/// truncate); nothing otherwise.
[[nodiscard]] std::optional<std::string> refused_first_word(std::string_view query);

/// The keyword a query starts with after leading comments, lower-cased (its leading ASCII letters
/// and "_"): what a refusal of a writing statement names.
[[nodiscard]] std::string leading_keyword(std::string_view query);

/// A REAL cell: the shortest decimal that reads back, never in exponent form, no fraction part
/// on whole values; "inf", "-inf", "NaN".
[[nodiscard]] std::string real_cell_text(double value);

/// Opens `database` read-only and runs the first statement of `query` (the blocking step). The
/// error is the finished message ("Failed to open database: …", "Query rejected: …", …).
[[nodiscard]] std::expected<QueryTable, std::string>
run_sqlite_query(const std::string& database, const std::string& query,
                 const qorva_runtime::CancelToken& cancel);

/// The table text of `table` (header, rule, rows, footer), before the byte cap.
[[nodiscard]] std::string render_query_table(const QueryTable& table);

class SqlQueryTool final : public CatalogTool {
public:
    SqlQueryTool();
    [[nodiscard]] nlohmann::json input_schema() const override;
    [[nodiscard]] ToolOutput execute(nlohmann::json input) const override;
    /// As `execute`; cancelling the context's token interrupts the statement.
    [[nodiscard]] ToolOutput execute_with_context(nlohmann::json input,
                                                  const ToolContext& context) const override;
};

/// Sets the factory of `sql_query`.
void set_sql_query_tool_factory(ToolFactories& factories);

} // namespace qorva_tools::database
