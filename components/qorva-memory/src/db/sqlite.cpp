/*
 * Wraps SQLite's C calls so that failures come back as DbError values and statements are finalized
 * by their owner. A Statement goes from prepare through the chained binds to step or run, and its
 * columns are read while it stands on a row. A failed bind is remembered and reported by the next
 * step, which is why binds need no check of their own. The connection is only borrowed and must
 * outlive the calls made on it.
 */
#include <qorva_memory/db/sqlite.hpp>

#include <sqlite3.h>

#include <utility>

namespace qorva_memory::db {

// Call it straight after the failure: sqlite3_errmsg describes the connection's most recent call,
// so another call in between would change the text. Without a connection, the code's general text
// is used.
DbError error_of(sqlite3* conn, int code) {
    const char* message = conn ? sqlite3_errmsg(conn) : sqlite3_errstr(code);
    return DbError{code, message ? std::string(message) : std::string(sqlite3_errstr(code))};
}

// Runs every statement in `sql` in turn and stops at the first that fails. The ones before it stay
// in effect unless the caller has a transaction to roll back.
DbResult<void> exec(sqlite3* conn, std::string_view sql) {
    // sqlite3_exec reads up to a NUL, which a string_view need not have.
    const std::string text(sql);
    char* message = nullptr;
    const int rc = sqlite3_exec(conn, text.c_str(), nullptr, nullptr, &message);
    if (rc == SQLITE_OK) return {};
    DbError error{rc, message ? std::string(message) : std::string(sqlite3_errstr(rc))};
    sqlite3_free(message);
    return std::unexpected(std::move(error));
}

// Compiles only the first statement of `sql`; text after it is ignored.
DbResult<Statement> Statement::prepare(sqlite3* conn, std::string_view sql) {
    sqlite3_stmt* stmt = nullptr;
    const int rc = sqlite3_prepare_v2(conn, sql.data(), static_cast<int>(sql.size()), &stmt,
                                      nullptr);
    if (rc != SQLITE_OK) {
        sqlite3_finalize(stmt);
        return std::unexpected(error_of(conn, rc));
    }
    return Statement(conn, stmt);
}

// The source is left with null handles, so its destructor finalizes nothing.
Statement::Statement(Statement&& other) noexcept
    : m_conn(std::exchange(other.m_conn, nullptr)), m_stmt(std::exchange(other.m_stmt, nullptr)),
      m_bind_error(other.m_bind_error) {}

Statement& Statement::operator=(Statement&& other) noexcept {
    if (this != &other) {
        // The statement held so far is released before its handle is overwritten; the check above
        // keeps a self-assignment from destroying it.
        sqlite3_finalize(m_stmt);
        m_conn = std::exchange(other.m_conn, nullptr);
        m_stmt = std::exchange(other.m_stmt, nullptr);
        m_bind_error = other.m_bind_error;
    }
    return *this;
}

Statement::~Statement() {
    sqlite3_finalize(m_stmt);
}

// Keeps the first failure, so a later bind that succeeds does not hide it.
void Statement::note_bind(int rc) {
    if (rc != SQLITE_OK && m_bind_error == 0) m_bind_error = rc;
}

Statement& Statement::bind_int64(int index, std::int64_t value) {
    note_bind(sqlite3_bind_int64(m_stmt, index, value));
    return *this;
}

Statement& Statement::bind_double(int index, double value) {
    note_bind(sqlite3_bind_double(m_stmt, index, value));
    return *this;
}

Statement& Statement::bind_text(int index, std::string_view value) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes, so the caller's text may go away before the
    // step. A view whose data pointer is null binds NULL, not an empty text.
    note_bind(sqlite3_bind_text64(m_stmt, index, value.data(), value.size(), SQLITE_TRANSIENT,
                                  SQLITE_UTF8));
    return *this;
}

Statement& Statement::bind_optional_text(int index, const std::optional<std::string>& value) {
    return value ? bind_text(index, *value) : bind_null(index);
}

Statement& Statement::bind_blob(int index, std::span<const std::uint8_t> value) {
    note_bind(sqlite3_bind_blob64(m_stmt, index, value.data(), value.size(), SQLITE_TRANSIENT));
    return *this;
}

Statement& Statement::bind_null(int index) {
    note_bind(sqlite3_bind_null(m_stmt, index));
    return *this;
}

// True when a row is ready to read, false when the statement has finished. After a failed bind
// nothing is executed.
DbResult<bool> Statement::step() {
    if (m_bind_error != 0) return std::unexpected(error_of(m_conn, m_bind_error));
    const int rc = sqlite3_step(m_stmt);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return std::unexpected(error_of(m_conn, rc));
}

// Steps past any rows, so that a statement that returns some still runs to its end.
DbResult<void> Statement::run() {
    for (;;) {
        auto row = step();
        if (!row) return std::unexpected(row.error());
        if (!*row) return {};
    }
}

// Makes the statement ready to run again with its bound values kept. A remembered bind error stays
// too, so later steps go on failing.
void Statement::reset() {
    sqlite3_reset(m_stmt);
}

bool Statement::column_is_null(int index) const {
    return sqlite3_column_type(m_stmt, index) == SQLITE_NULL;
}

// Ask before reading the value: once SQLite has converted a column, its reported type is
// undefined.
Statement::ColumnType Statement::column_type(int index) const {
    switch (sqlite3_column_type(m_stmt, index)) {
    case SQLITE_INTEGER: return ColumnType::Integer;
    case SQLITE_FLOAT: return ColumnType::Real;
    case SQLITE_TEXT: return ColumnType::Text;
    case SQLITE_BLOB: return ColumnType::Blob;
    default: return ColumnType::Null;
    }
}

std::int64_t Statement::column_int64(int index) const {
    return sqlite3_column_int64(m_stmt, index);
}

double Statement::column_double(int index) const {
    return sqlite3_column_double(m_stmt, index);
}

std::string Statement::column_text(int index) const {
    const auto* text = sqlite3_column_text(m_stmt, index);
    // The length is asked for after the text, since that call may convert the value to UTF-8 and
    // change its size. Using it keeps NUL characters inside the text.
    const int size = sqlite3_column_bytes(m_stmt, index);
    if (!text) return {};
    return std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(size));
}

// Tells NULL from an empty text, which column_text returns alike.
std::optional<std::string> Statement::column_optional_text(int index) const {
    if (column_is_null(index)) return std::nullopt;
    return column_text(index);
}

std::vector<std::uint8_t> Statement::column_blob(int index) const {
    const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(m_stmt, index));
    const int size = sqlite3_column_bytes(m_stmt, index);
    if (!data || size <= 0) return {};
    return std::vector<std::uint8_t>(data, data + size);
}

// Copies nothing: the view points into SQLite's memory and ends with the next step, reset or
// destruction of the statement, or a conversion of the same column. column_blob gives bytes that
// last longer.
std::span<const std::uint8_t> Statement::column_blob_view(int index) const {
    const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(m_stmt, index));
    const int size = sqlite3_column_bytes(m_stmt, index);
    if (!data || size <= 0) return {};
    return {data, static_cast<std::size_t>(size)};
}

} // namespace qorva_memory::db
