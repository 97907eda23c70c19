#pragma once
// A thin layer over the SQLite C API that the store's modules share: prepared statements that
// finalise themselves, typed binds and columns, and every failure as a `DbError` value (the
// result code and the library's message).
//
//     auto stmt = qorva_memory::db::Statement::prepare(conn, "SELECT id FROM episodes WHERE ts > ?1");
//     if (!stmt) return std::unexpected(MemoryError::db(stmt.error()));
//     stmt->bind_int64(1, since);
//     while (auto row = stmt->step()) { if (!*row) break; ids.push_back(stmt->column_text(0)); }
//
// Nothing here locks: callers hold the connection's lock (`TierDb::lock`) around every use.

#include <cstdint>
#include <expected>
#include <optional>
#include <qorva_memory/types.hpp>
#include <span>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace qorva_memory::db {

template <class T> using DbResult = std::expected<T, DbError>;

/// The error of `code` on `conn`, with the connection's current message (the code's generic
/// text when there is no connection).
[[nodiscard]] DbError error_of(sqlite3* conn, int code);

/// Runs one or more statements separated by semicolons; the first failure ends the batch.
[[nodiscard]] DbResult<void> exec(sqlite3* conn, std::string_view sql);

class Statement {
public:
    /// The first statement of `sql`, prepared on `conn`.
    [[nodiscard]] static DbResult<Statement> prepare(sqlite3* conn, std::string_view sql);

    Statement(Statement&& other) noexcept;
    Statement& operator=(Statement&& other) noexcept;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    ~Statement();

    // Binds take 1-based parameter indexes; a failing bind is reported by the next `step`.
    Statement& bind_int64(int index, std::int64_t value);
    Statement& bind_double(int index, double value);
    Statement& bind_text(int index, std::string_view value);
    Statement& bind_optional_text(int index, const std::optional<std::string>& value);
    Statement& bind_blob(int index, std::span<const std::uint8_t> value);
    Statement& bind_null(int index);

    /// True when a row is ready, false when the statement is done.
    [[nodiscard]] DbResult<bool> step();
    /// Steps until done, ignoring rows.
    [[nodiscard]] DbResult<void> run();
    /// Steps through every row, calling `on_row(*this)` for each; the failing step's error.
    template <class F> [[nodiscard]] DbResult<void> for_each_row(F&& on_row) {
        for (;;) {
            auto row = step();
            if (!row) return std::unexpected(row.error());
            if (!*row) return {};
            on_row(*this);
        }
    }
    /// Makes the statement ready to run again; bindings are kept.
    void reset();

    [[nodiscard]] bool column_is_null(int index) const;
    /// The value's storage class.
    enum class ColumnType { Integer, Real, Text, Blob, Null };
    [[nodiscard]] ColumnType column_type(int index) const;
    [[nodiscard]] std::int64_t column_int64(int index) const;
    [[nodiscard]] double column_double(int index) const;
    /// The text of the column ("" for NULL).
    [[nodiscard]] std::string column_text(int index) const;
    [[nodiscard]] std::optional<std::string> column_optional_text(int index) const;
    [[nodiscard]] std::vector<std::uint8_t> column_blob(int index) const;
    /// The BLOB without a copy, valid until the next step, reset or the statement's end.
    [[nodiscard]] std::span<const std::uint8_t> column_blob_view(int index) const;

private:
    Statement(sqlite3* conn, sqlite3_stmt* stmt) : m_conn(conn), m_stmt(stmt) {}
    void note_bind(int rc);

    sqlite3* m_conn = nullptr;
    sqlite3_stmt* m_stmt = nullptr;
    int m_bind_error = 0;
};

} // namespace qorva_memory::db
