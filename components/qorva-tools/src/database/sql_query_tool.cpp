/*
 * Runs one read-only query against a SQLite database and returns the result as a plain text table.
 * The query first passes a cheap check of its first word; then the database is opened read-only,
 * the statement is compiled, and SQLite itself is asked whether it writes before any step is
 * taken. Rows are collected into a QueryTable up to a row limit, rendered with aligned columns,
 * and finally cut to a byte limit. Errors travel as std::expected texts until the tool wraps them
 * as JSON.
 */
#include <qorva_tools/database/sql_query_tool.hpp>

#include <qorva_base/text.hpp>
#include <qorva_base/utf8.hpp>
#include <qorva_tools/services/service_tool.hpp>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>

namespace qorva_tools::database {
namespace {

using nlohmann::json;

// Entries must stay lower case, since refused_first_word lowercases the query's first word and
// looks for an exact match.
constexpr std::array<std::string_view, 12> refused_words{
    "drop",   "alter",  "insert", "update", "delete",  "create",
    "attach", "detach", "pragma", "vacuum", "replace", "truncate"};

// Used both by the first-word check and by the later sqlite3_stmt_readonly check, so a refusal
// reads the same whichever one caught it.
std::string rejected_text(std::string_view word) {
    return fmt::format("Query rejected: '{}' statements are not allowed. The sql_query tool is "
                       "read-only; use SELECT (or WITH ... SELECT).",
                       word);
}

/// `text` after its leading White_Space and comments.
std::string_view skip_leading_comments(std::string_view text) {
    for (;;) {
        text = qorva_base::trim_start(text);
        if (text.size() < 2) return text;
        if (text.starts_with("--")) {
            const auto end = text.find('\n');
            // A line comment without a newline runs to the end of the text, so nothing is left. An
            // unclosed block comment is treated the same way below.
            if (end == std::string_view::npos) return {};
            text.remove_prefix(end + 1);
        } else if (text.starts_with("/*")) {
            const auto end = text.find("*/", 2);
            if (end == std::string_view::npos) return {};
            text.remove_prefix(end + 2);
        } else {
            return text;
        }
    }
}

/// The length of the separator (White_Space, "(" or ";") at `index`; 0 when there is none.
std::size_t separator_at(std::string_view text, std::size_t index) {
    // The index must be below text.size(); both loops in first_piece test that before calling.
    if (text[index] == '(' || text[index] == ';') return 1;
    // White space outside ASCII can span several bytes, so the decoded length is returned for the
    // caller to skip: U+00A0 gives 2. Bytes that do not decode count as part of a word.
    const auto decoded = qorva_base::decode_utf8_char(text, index);
    if (decoded.status == qorva_base::Utf8Status::Valid &&
        qorva_base::is_whitespace(decoded.code_point))
        return decoded.length;
    return 0;
}

/// The first piece of `text` between separators.
std::string_view first_piece(std::string_view text) {
    std::size_t index = 0;
    while (index < text.size()) {
        const std::size_t separator = separator_at(text, index);
        if (separator == 0) break;
        index += separator;
    }
    // The loop above has skipped leading separators and the next one stops at the following
    // separator or the end. For ";(SELECT 1)" the piece is "SELECT"; for text made only of
    // separators it is empty.
    const std::size_t start = index;
    while (index < text.size() && separator_at(text, index) == 0) ++index;
    return text.substr(start, index - start);
}

struct DatabaseCloser {
    void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
struct StatementFinalizer {
    void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};

/// Ends a running statement once the call's token is cancelled.
int interrupt_when_cancelled(void* token) {
    // A nonzero result makes SQLite abort the running sqlite3_step, which run_sqlite_query then
    // reports as a failed row read.
    return static_cast<const qorva_runtime::CancelToken*>(token)->is_cancelled() ? 1 : 0;
}

// Turns the current row's value into display text. The type is asked for before any value is
// fetched, because fetching can convert the value and leave the reported type undefined.
std::string cell_text(sqlite3_stmt* statement, int column) {
    switch (sqlite3_column_type(statement, column)) {
    case SQLITE_NULL:
        return "NULL";
    case SQLITE_INTEGER:
        return std::to_string(sqlite3_column_int64(statement, column));
    case SQLITE_FLOAT:
        return real_cell_text(sqlite3_column_double(statement, column));
    case SQLITE_BLOB:
        return fmt::format("<blob {} bytes>", sqlite3_column_bytes(statement, column));
    default: {
        const auto* text = sqlite3_column_text(statement, column);
        // The size is read after sqlite3_column_text so that it counts the bytes of the UTF-8
        // form. Using it instead of a terminator keeps text after an embedded NUL, and the lossy
        // conversion is there because SQLite does not check that stored text is valid UTF-8.
        const int size = sqlite3_column_bytes(statement, column);
        if (text == nullptr) return {};
        return qorva_base::to_utf8_lossy(
            std::string_view(reinterpret_cast<const char*>(text), static_cast<std::size_t>(size)));
    }
    }
}

// Width is counted in code points, not bytes. "é" padded to 3 gets two spaces, while a byte count
// would add just one and shift the columns after it. Longer text is returned uncut.
std::string pad_cell(std::string_view text, std::size_t width) {
    std::string padded(text);
    const std::size_t count = qorva_base::code_point_count(text);
    if (count < width) padded.append(width - count, ' ');
    return padded;
}

std::string missing_text(std::string_view key) {
    return fmt::format("Missing or empty required parameter: '{}'", key);
}

} // namespace

std::optional<std::string> refused_first_word(std::string_view query) {
    const std::string word = qorva_base::to_ascii_lowercase(first_piece(skip_leading_comments(query)));
    if (std::ranges::find(refused_words, word) != refused_words.end()) return word;
    return std::nullopt;
}

std::string leading_keyword(std::string_view query) {
    const std::string_view piece = first_piece(skip_leading_comments(query));
    std::size_t end = 0;
    // The cast matters because std::isalpha is undefined for negative values, which bytes above
    // 127 can be where char is signed.
    while (end < piece.size() && (std::isalpha(static_cast<unsigned char>(piece[end])) != 0 ||
                                  piece[end] == '_'))
        ++end;
    return qorva_base::to_ascii_lowercase(end == 0 ? piece : piece.substr(0, end));
}

// Writes a double in full decimal form. 1234.5 is first printed as "1.2345e+03", giving digits
// "12345" and exponent 3; the point then goes after four digits. Whole values come out without a
// fraction, so 3.0 reads "3".
std::string real_cell_text(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    // The shortest digits that read back, then written out without an exponent.
    std::array<char, 64> buffer{};
    const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value,
                                      std::chars_format::scientific);
    // std::to_chars adds no terminator, so the length comes from the end pointer it returns.
    std::string_view text(buffer.data(), static_cast<std::size_t>(result.ptr - buffer.data()));
    std::string sign;
    if (text.starts_with('-')) {
        sign = "-";
        text.remove_prefix(1);
    }
    const auto e = text.find('e');
    std::string digits;
    for (char c : text.substr(0, e)) {
        if (c != '.') digits += c;
    }
    int exponent = 0;
    // std::from_chars accepts a minus sign but not a plus, so a plus after the 'e' is stepped
    // over.
    std::from_chars(text.data() + e + 1 + (text[e + 1] == '+' ? 1 : 0), text.data() + text.size(),
                    exponent);
    while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
    // value = 0.d1d2d3… × 10^(exponent + 1)
    const int point = exponent + 1;
    std::string out;
    // The value is below 1. For 0.05 the digits are "5" and the exponent is -2, so point is -1 and
    // one zero goes between "0." and the digit.
    if (point <= 0) {
        out = "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
    } else if (static_cast<std::size_t>(point) >= digits.size()) {
        // The point falls at or beyond the last digit, so zeros fill the gap: 1500 has digits "15"
        // and point 4, which adds two zeros.
        out = digits + std::string(static_cast<std::size_t>(point) - digits.size(), '0');
    } else {
        out = digits.substr(0, static_cast<std::size_t>(point)) + "." +
              digits.substr(static_cast<std::size_t>(point));
    }
    return sign + out;
}

namespace {

/// How a database file is handed to SQLite so that reading it creates no file beside it.
///
/// A database in WAL mode is read through its "-shm" index, which a reader creates when it is
/// missing. When no "-shm" exists, no other connection has the database open (every connection
/// of a WAL database maps that file), so the file cannot change under us: it is opened as
/// immutable and SQLite neither locks nor creates anything. A "-wal" file with content but no
/// "-shm" holds transactions that only a writer's recovery can replay: reading without them
/// would show stale rows and recovering them would create the index, so that case is refused.
/// Every other database (rollback journal, a live WAL with its index, URIs, ":memory:") opens as
/// given.
std::expected<std::string, std::string> open_target(const std::string& database) {
    if (database.empty() || database == ":memory:" || database.starts_with("file:")) return database;
    std::error_code ec;
    const std::filesystem::path path(database);
    // A path that is missing or is not a regular file goes on unchanged, which leaves it to SQLite
    // to produce the error. A file too short for the header read below is passed on as well.
    if (!std::filesystem::is_regular_file(path, ec)) return database;
    std::ifstream in(path, std::ios::binary);
    std::array<char, 20> header{};
    if (!in.read(header.data(), header.size())) return database;
    // The length is given explicitly because the text ends in a NUL that belongs to the comparison
    // and would be lost if the literal were measured as a C string.
    constexpr std::string_view magic("SQLite format 3\0", 16);
    const bool wal_mode = std::string_view(header.data(), 16) == magic && header[18] == 2 && header[19] == 2;
    if (!wal_mode) return database;
    if (std::filesystem::exists(database + "-shm", ec)) return database;
    // A missing "-wal" file sets ec and an empty one has size 0; both go on to the immutable open.
    const auto wal_size = std::filesystem::file_size(database + "-wal", ec);
    if (!ec && wal_size > 0) {
        return std::unexpected(fmt::format(
            "Failed to open database: {} is in WAL mode with a write-ahead log that has not been "
            "checkpointed and no shared-memory index; reading it would create {}-shm (open it once "
            "with a writer, e.g. the sqlite3 shell, to recover it)",
            database, database));
    }
    const auto absolute = std::filesystem::absolute(path, ec);
    if (ec) return database;
    std::string uri = "file:";
    // These three characters have a meaning of their own in a URI, so they are escaped to remain
    // part of the path. "/tmp/a?b.db" becomes "file:/tmp/a%3Fb.db?immutable=1".
    for (const char c : absolute.string()) {
        if (c == '%' || c == '?' || c == '#') {
            uri += fmt::format("%{:02X}", static_cast<unsigned char>(c));
        } else {
            uri += c;
        }
    }
    return uri + "?immutable=1";
}

} // namespace

std::expected<QueryTable, std::string> run_sqlite_query(const std::string& database,
                                                        const std::string& query,
                                                        const qorva_runtime::CancelToken& cancel) {
    // A path is handed to SQLite as a C string: one with a NUL in it would open a shorter one.
    if (database.find('\0') != std::string::npos)
        return std::unexpected("Failed to open database: unable to open database file: " +
                               qorva_base::to_utf8_lossy(database));
    const auto target = open_target(database);
    if (!target) return std::unexpected(target.error());
    sqlite3* raw_db = nullptr;
    // SQLITE_OPEN_URI is what makes the "file:" form built by open_target work.
    // SQLITE_OPEN_NOMUTEX fits because the connection stays local to this call.
    const int opened = sqlite3_open_v2(
        target->c_str(), &raw_db, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX,
        nullptr);
    // Takes ownership before the result is checked, since SQLite can hand back a handle even when
    // opening fails and that handle must still be closed. The statement is declared later and so
    // is finalized before the connection closes.
    std::unique_ptr<sqlite3, DatabaseCloser> db(raw_db);
    if (opened != SQLITE_OK) {
        // The handle is null when SQLite could not allocate it, and then the message has to come
        // from the result code alone.
        std::string message = db ? sqlite3_errmsg(db.get()) : sqlite3_errstr(opened);
        // The low byte holds the primary code, so extended variants match too: 270 & 0xFF is 14,
        // which is SQLITE_CANTOPEN.
        if ((opened & 0xFF) == SQLITE_CANTOPEN) message += ": " + database;
        return std::unexpected("Failed to open database: " + message);
    }
    sqlite3_db_config(db.get(), SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, nullptr);
    // A lock held by another connection is waited on for up to 5000 milliseconds before the query
    // fails as busy.
    sqlite3_busy_timeout(db.get(), 5000);
    // The token is polled about once per 1000 virtual machine instructions, so a long query can be
    // stopped between rows as well. The const_cast serves only the callback's void* signature; the
    // callback just reads the token.
    sqlite3_progress_handler(db.get(), 1000, interrupt_when_cancelled,
                             const_cast<qorva_runtime::CancelToken*>(&cancel));

    sqlite3_stmt* raw_statement = nullptr;
    // SQLite compiles the first statement in the text. The null tail pointer means that whatever
    // follows it is neither reported nor run.
    if (sqlite3_prepare_v2(db.get(), query.c_str(), static_cast<int>(query.size()), &raw_statement,
                           nullptr) != SQLITE_OK)
        return std::unexpected(std::string("Failed to prepare query: ") + sqlite3_errmsg(db.get()));
    std::unique_ptr<sqlite3_stmt, StatementFinalizer> statement(raw_statement);
    QueryTable table;
    if (!statement) return table; // only comments or blanks: nothing to run

    // The first-word screen misses writes behind a glued comment (`VACUUM/**/INTO 'x'`), and
    // VACUUM INTO writes a new file even on a read-only connection.
    if (sqlite3_stmt_readonly(statement.get()) == 0)
        return std::unexpected(rejected_text(leading_keyword(query)));

    // Names are collected before the first step, so a query that matches no rows still renders its
    // header.
    const int columns = sqlite3_column_count(statement.get());
    for (int i = 0; i < columns; ++i) {
        const char* name = sqlite3_column_name(statement.get(), i);
        table.column_names.emplace_back(name != nullptr ? name : "");
    }
    // There is no way to pass values for placeholders here. Unbound ones would silently be read as
    // NULL, so a query such as "SELECT ?" is turned down.
    if (const int slots = sqlite3_bind_parameter_count(statement.get()); slots > 0)
        return std::unexpected(fmt::format(
            "Failed to execute query: Wrong number of parameters passed to query. Got 0, needed {}",
            slots));

    for (;;) {
        const int stepped = sqlite3_step(statement.get());
        if (stepped == SQLITE_DONE) break;
        // Errors, a busy timeout and cancellation all end up here, and the rows gathered so far
        // are dropped.
        if (stepped != SQLITE_ROW)
            return std::unexpected(std::string("Failed to read row: ") + sqlite3_errmsg(db.get()));
        ++table.total_rows;
        // Stepping goes on past the row limit without storing anything, so total_rows is the true
        // count that render_query_table needs for its truncation note.
        if (table.rows.size() >= sql_query_max_rows) continue;
        std::vector<std::string> row;
        row.reserve(static_cast<std::size_t>(columns));
        for (int i = 0; i < columns; ++i) row.push_back(cell_text(statement.get(), i));
        table.rows.push_back(std::move(row));
    }
    return table;
}

// With no column names there is no table to draw: an input holding only comments renders as "Query
// OK. 0 row(s).".
std::string render_query_table(const QueryTable& table) {
    if (table.column_names.empty()) return fmt::format("Query OK. {} row(s).", table.total_rows);
    std::vector<std::size_t> widths;
    for (std::size_t i = 0; i < table.column_names.size(); ++i) {
        // A column is as wide as its longest cell or its name, whichever is longer, counted in
        // code points to agree with pad_cell.
        std::size_t width = qorva_base::code_point_count(table.column_names[i]);
        for (const auto& row : table.rows) {
            if (i < row.size()) width = std::max(width, qorva_base::code_point_count(row[i]));
        }
        widths.push_back(width);
    }
    std::string text;
    // Appends one line to text, asking cell_of for each column's content. The joiners passed in
    // are both three characters long, which keeps the rule under the header aligned with the
    // cells.
    const auto line = [&](auto cell_of, std::string_view joiner) {
        for (std::size_t i = 0; i < widths.size(); ++i) {
            if (i > 0) text += joiner;
            text += cell_of(i);
        }
        text += '\n';
    };
    line([&](std::size_t i) { return pad_cell(table.column_names[i], widths[i]); }, " | ");
    line([&](std::size_t i) { return std::string(widths[i], '-'); }, "-+-");
    for (const auto& row : table.rows) {
        line([&](std::size_t i) { return pad_cell(i < row.size() ? row[i] : "", widths[i]); },
             " | ");
    }
    // Fewer stored rows than counted ones means the limit was hit. With 250 rows counted and 100
    // stored, the note gives 250 total, 100 shown and 150 truncated.
    if (table.rows.size() < table.total_rows) {
        text += fmt::format("\n({} rows total; {} shown, {} more rows truncated)", table.total_rows,
                            table.rows.size(), table.total_rows - table.rows.size());
    } else {
        text += fmt::format("\n({} row(s))", table.total_rows);
    }
    return text;
}

SqlQueryTool::SqlQueryTool() : CatalogTool(ToolKind::SqlQuery) {}

json SqlQueryTool::input_schema() const {
    return json{
        {"type", "object"},
        {"properties",
         {{"database",
           {{"type", "string"},
            {"description",
             "Path to the SQLite database file, or ':memory:' for an in-memory database."}}},
          {"query",
           {{"type", "string"},
            {"description",
             "The SQL query to run. Must be a read-only (SELECT-style) statement."}}}}},
        {"required", json::array({"database", "query"})},
    };
}

ToolOutput SqlQueryTool::execute(json input) const {
    return execute_with_context(std::move(input), ToolContext::detached());
}

ToolOutput SqlQueryTool::execute_with_context(json input, const ToolContext& context) const {
    const auto database = optional_string_param(input, "database");
    if (!database) return error_result_json(missing_text("database"));
    const auto query = optional_string_param(input, "query");
    if (!query) return error_result_json(missing_text("query"));
    // Runs before the database is opened, so a query refused here never touches the file.
    if (auto word = refused_first_word(*query)) return error_result_json(rejected_text(*word));

    auto table = run_sqlite_query(*database, *query, context.cancel);
    if (!table) return error_result_json(table.error());
    std::string text = render_query_table(*table);
    if (text.size() > sql_query_max_bytes) {
        // The cut is moved back to a character boundary so that no UTF-8 sequence is split. The
        // note is added after the cut, so the final text is slightly longer than the limit, and
        // the row count at the end of the table is lost.
        text.resize(qorva_base::floor_char_boundary(text, sql_query_max_bytes));
        text += fmt::format("\n... [output truncated at {} bytes]", sql_query_max_bytes);
    }
    return ToolOutput::success(std::move(text));
}

// The build context is ignored because this tool needs no backend; the database is named in each
// call's input.
void set_sql_query_tool_factory(ToolFactories& factories) {
    factories.set(ToolKind::SqlQuery,
                  [](const ToolBuildContext&) { return std::make_unique<SqlQueryTool>(); });
}

} // namespace qorva_tools::database
