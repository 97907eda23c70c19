/*
 * Runs the read-only SQL tool against real SQLite databases, both files and in-memory ones, and
 * compares the text it returns. The fixture writes a small database with SQLite directly and
 * closes it, so the tool is the only reader while a test runs. The tests cover the layout of the
 * result table, the row and byte caps, the refusal of writes, and the error texts. The later ones
 * check cancellation from another thread and that reading a WAL database leaves its directory
 * unchanged.
 */
#include <qorva_tools/database/sql_query_tool.hpp>

#include <qorva_base/utf8.hpp>
#include <qorva_testkit/temp.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

using nlohmann::json;
using qorva_tools::ToolOutput;
using qorva_tools::database::SqlQueryTool;

// The word is expected in lower case however the query spelled it: "InSeRt" is reported as
// 'insert'.
std::string rejected(std::string_view word) {
    return json{{"error", "Query rejected: '" + std::string(word) +
                              "' statements are not allowed. The sql_query tool is read-only; "
                              "use SELECT (or WITH ... SELECT)."},
                {"success", false}}
        .dump();
}

std::string failure(std::string_view message) {
    return json{{"error", message}, {"success", false}}.dump();
}

/// A database file made with SQLite itself.
class SqlFile : public ::testing::Test {
protected:
    // The members are constructed before SetUp() runs, so the path is ready here. The row values
    // are chosen for the tests below: a name with a two-byte letter, a NULL name, a 4-byte blob,
    // and a real too large for a short text.
    void SetUp() override {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
        const char* script =
            "CREATE TABLE users(id INTEGER PRIMARY KEY, name TEXT, score REAL, avatar BLOB);"
            "INSERT INTO users VALUES (1, 'Ada', 2.5, x'00010203'), (2, 'Grace', 3.0, NULL),"
            " (3, 'Zoë', -0.25, NULL), (4, NULL, 1e20, NULL);"
            "CREATE TABLE wide(v TEXT);"
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 250)"
            " INSERT INTO wide SELECT 'r' || i FROM n;";
        ASSERT_EQ(sqlite3_exec(db, script, nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(db);
    }

    ToolOutput query(const std::string& sql) const {
        return SqlQueryTool().execute({{"database", path.string()}, {"query", sql}});
    }

    // Gives 4 or 0 and no other number: it looks for a line that starts with 4 in a table such as
    // "n\n-\n4\n". That is enough to show that the four inserted rows are still there.
    std::uint64_t user_count() const {
        auto out = query("SELECT count(*) AS n FROM users");
        return out.output.find("\n4") != std::string::npos ? 4 : 0;
    }

    qorva_testkit::TempDir dir{"qorva-sql"};
    // Initialized from dir, so it must stay declared after it.
    std::filesystem::path path = dir.file("app.db");
};

TEST_F(SqlFile, TableCellsAndWidths) {
    // The table exactly, with the widest cell setting each column's width.
    EXPECT_EQ(query("SELECT id, name AS a_long_heading, score FROM users WHERE id < 4 ORDER BY id"),
              ToolOutput::success("id | a_long_heading | score\n"
                                  "---+----------------+------\n"
                                  "1  | Ada            | 2.5  \n"
                                  "2  | Grace          | 3    \n"
                                  "3  | Zoë            | -0.25\n"
                                  "\n(3 row(s))"));
    // The cell is 21 characters wide against 5 for the heading, so the heading is padded with 16
    // spaces and the rule has 21 dashes.
    EXPECT_EQ(query("SELECT score FROM users WHERE id = 4"),
              ToolOutput::success("score                \n"
                                  "---------------------\n"
                                  "100000000000000000000\n"
                                  "\n(1 row(s))"));
    EXPECT_EQ(query("SELECT avatar FROM users WHERE id = 1"),
              ToolOutput::success("avatar        \n--------------\n<blob 4 bytes>\n\n(1 row(s))"));
}

// The cap is 200 rows, but the footer still counts all 250, so rows past the cap are read and
// counted without being printed. Exactly 200 rows must give the plain footer, which guards against
// an off-by-one at the limit.
TEST_F(SqlFile, RowCapAndFooters) {
    const auto out = query("SELECT v FROM wide");
    ASSERT_FALSE(out.is_error);
    EXPECT_TRUE(out.output.ends_with("\n(250 rows total; 200 shown, 50 more rows truncated)"));
    // The match works because "r200" is as wide as the column, so no padding comes between the
    // cell and the newline.
    EXPECT_NE(out.output.find("\nr200\n"), std::string::npos);
    EXPECT_EQ(out.output.find("\nr201\n"), std::string::npos);
    EXPECT_TRUE(query("SELECT v FROM wide LIMIT 200").output.ends_with("\nr200\n\n(200 row(s))"));
    EXPECT_EQ(query("SELECT v FROM wide WHERE 0"), ToolOutput::success("v\n-\n\n(0 row(s))"));
}

TEST_F(SqlFile, TheScreenAndTheWriteGuard) {
    struct Case {
        std::string sql;
        std::string answer;
    };
    // Leading comments and an opening parenthesis are skipped to find the first word. The message
    // names that word and not the operation behind it, so WITH ... DELETE is reported as 'with'.
    const std::vector<Case> cases{
        {"DROP TABLE users", rejected("drop")},
        {"-- note\n  InSeRt INTO users(id) VALUES (9)", rejected("insert")},
        {"/* a */ /* b */ pragma journal_mode=wal", rejected("pragma")},
        {"(DELETE FROM users)", rejected("delete")},
        {"attach 'x.db' as x", rejected("attach")},
        // A write glued to a comment passes the screen; the compiled statement is refused.
        {"DELETE/**/FROM users", rejected("delete")},
        {"WITH x AS (SELECT 1) DELETE FROM users", rejected("with")},
        {"VACUUM/**/INTO '" + dir.file("copy.db").string() + "'", rejected("vacuum")},
        {"REPLACE INTO users(id) VALUES (1)", rejected("replace")},
    };
    for (const auto& c : cases) EXPECT_EQ(query(c.sql), ToolOutput::error(c.answer)) << c.sql;
    // VACUUM INTO would leave the users table alone and write a second file, so the row count
    // could not reveal it.
    EXPECT_FALSE(std::filesystem::exists(dir.file("copy.db")));
    EXPECT_EQ(user_count(), 4u);

    EXPECT_EQ(query("WITH t AS (SELECT 7 AS n) SELECT n FROM t"),
              ToolOutput::success("n\n-\n7\n\n(1 row(s))"));
    EXPECT_EQ(query("EXPLAIN QUERY PLAN SELECT 1").is_error, false);
    // Only the first statement runs.
    EXPECT_EQ(query("SELECT 1 AS one; DROP TABLE users"),
              ToolOutput::success("one\n---\n1  \n\n(1 row(s))"));
    EXPECT_EQ(user_count(), 4u);
    // A comment only: nothing to run.
    EXPECT_EQ(query("-- nothing here"), ToolOutput::success("Query OK. 0 row(s)."));
}

TEST_F(SqlFile, ParameterSlotsAndPrepareErrors) {
    // A placeholder is refused before any row is read, since the tool input used here carries no
    // values to bind.
    EXPECT_EQ(query("SELECT * FROM users WHERE id = ?"),
              ToolOutput::error(failure("Failed to execute query: Wrong number of parameters "
                                        "passed to query. Got 0, needed 1")));
    EXPECT_EQ(query("SELECT nope FROM users"),
              ToolOutput::error(failure("Failed to prepare query: no such column: nope")));
    // load_extension is off on this connection.
    const auto loaded = query("SELECT load_extension('/nonexistent/ext.so')");
    EXPECT_TRUE(loaded.is_error);
    EXPECT_NE(loaded.output.find("not authorized"), std::string::npos) << loaded.output;
}

TEST(SqlQuery, MemoryMissingFileAndParameters) {
    const SqlQueryTool tool;
    // Widths count characters, not bytes: 'é' takes two bytes in UTF-8, yet its column is one
    // character wide.
    EXPECT_EQ(tool.execute({{"database", ":memory:"}, {"query", "SELECT 1 + 1 AS two, 'é' AS e"}}),
              ToolOutput::success("two | e\n----+--\n2   | é\n\n(1 row(s))"));
    // The "no such table" error shows that the padded name was trimmed and opened as an in-memory
    // database; otherwise opening would have failed or made a file of that name.
    EXPECT_EQ(tool.execute({{"database", " :memory: "}, {"query", "SELECT * FROM t"}}),
              ToolOutput::error(failure("Failed to prepare query: no such table: t")));

    qorva_testkit::TempDir dir;
    const auto missing = dir.file("missing.db");
    EXPECT_EQ(tool.execute({{"database", missing.string()}, {"query", "SELECT 1"}}),
              ToolOutput::error(failure("Failed to open database: unable to open database file: " +
                                        missing.string())));
    // sqlite3_open() creates a missing file by default, so a mistyped path must be shown to leave
    // nothing behind.
    EXPECT_FALSE(std::filesystem::exists(missing));
    qorva_testkit::TempDir other;
    const auto real = other.file("real.db");
    sqlite3* made = nullptr;
    ASSERT_EQ(sqlite3_open(real.c_str(), &made), SQLITE_OK);
    sqlite3_close(made);
    // The explicit length 2 keeps the NUL byte in the string. A C API would stop reading at that
    // byte and open real.db, which exists, so the whole string has to be refused.
    EXPECT_TRUE(tool.execute({{"database", real.string() + std::string("\0x", 2)}, {"query", "SELECT 1"}})
                    .is_error);
    // A URI cannot widen the access.
    const auto uri = tool.execute(
        {{"database", "file:" + missing.string() + "?mode=rwc"}, {"query", "SELECT 1"}});
    // In an SQLite URI, mode=rwc asks for read, write and create, so honoring it would make the
    // missing file appear.
    EXPECT_TRUE(uri.is_error);
    EXPECT_FALSE(std::filesystem::exists(missing));

    EXPECT_EQ(tool.execute({{"database", "   "}, {"query", "SELECT 1"}}),
              ToolOutput::error(failure("Missing or empty required parameter: 'database'")));
    // The query is missing here too; the database parameter is reported first.
    EXPECT_EQ(tool.execute({{"database", 3}}),
              ToolOutput::error(failure("Missing or empty required parameter: 'database'")));
    EXPECT_EQ(tool.execute({{"database", ":memory:"}, {"query", ""}}),
              ToolOutput::error(failure("Missing or empty required parameter: 'query'")));
    // A statement that yields no columns gets the short answer, whereas a SELECT without rows
    // still prints its heading and rule, as the next case shows.
    EXPECT_EQ(tool.execute({{"database", ":memory:"}, {"query", "BEGIN"}}),
              ToolOutput::success("Query OK. 0 row(s)."));
    EXPECT_EQ(tool.execute({{"database", ":memory:"}, {"query", "SELECT 'a' WHERE 0"}}),
              ToolOutput::success("'a'\n---\n\n(0 row(s))"));
    EXPECT_EQ(tool.execute({{"database", ":memory:"}, {"query", "SELECT 1 WHERE 0; "}}).is_error,
              false);
}

TEST(SqlQuery, ByteCapCutsOnACharacterBoundary) {
    // One column, one row: "v\n" + rule + the cell. A 3-byte character spans byte 50000.
    const std::string sql = "SELECT printf('%.*c', 49990, 'x') || '€€€€' AS v";
    // SQLite's printf repeats the character as many times as the precision says, so the cell is
    // 49990 + 4 * 3 = 50002 bytes, over the cap by itself.
    const auto out = SqlQueryTool().execute({{"database", ":memory:"}, {"query", sql}});
    ASSERT_FALSE(out.is_error) << out.output.substr(0, 200);
    const std::string marker = "\n... [output truncated at 50000 bytes]";
    ASSERT_TRUE(out.output.ends_with(marker));
    const std::string kept = out.output.substr(0, out.output.size() - marker.size());
    EXPECT_LE(kept.size(), 50000u);
    // Backing up to the start of a 3-byte character drops at most two bytes, hence the lower bound
    // of 50000 - 2.
    EXPECT_GE(kept.size(), 49998u);
    EXPECT_TRUE(qorva_base::is_valid_utf8(kept));
}

TEST(SqlQuery, RealCellTexts) {
    struct Case {
        double value;
        std::string text;
    };
    // The expected texts never use an exponent, a whole number has no ".0", and the infinities are
    // spelled out.
    const std::vector<Case> cases{
        {2.5, "2.5"},   {3.0, "3"},      {-0.25, "-0.25"},   {1e20, "100000000000000000000"},
        {1e-7, "0.0000001"}, {0.1, "0.1"}, {123.456, "123.456"}, {0.0, "0"},
        {1.0 / 0.0, "inf"},  {-1.0 / 0.0, "-inf"},
    };
    for (const auto& c : cases) EXPECT_EQ(qorva_tools::database::real_cell_text(c.value), c.text);
}

// An endless query ends when the call is cancelled.
TEST(SqlQuery, CancellationInterruptsTheStatement) {
    auto context = qorva_tools::ToolContext::detached();
    // The lambda holds its own copy of the token, and cancelling that copy must reach the context
    // passed to the tool. The jthread joins when the test ends.
    std::jthread canceller([token = context.cancel] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        token.cancel();
    });
    const auto out = SqlQueryTool().execute_with_context(
        {{"database", ":memory:"},
         {"query", "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n) "
                   "SELECT count(*) FROM n"}},
        context);
    // count(*) gives its single row only after the recursion ends, which it never does, so the
    // interrupt arrives while the first row is being read.
    EXPECT_EQ(out, ToolOutput::error(failure("Failed to read row: interrupted")));
}

/// The names in a directory, sorted.
std::vector<std::string> names_in(const std::filesystem::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) names.push_back(entry.path().filename().string());
    // directory_iterator promises no order, and the callers compare whole lists.
    std::sort(names.begin(), names.end());
    return names;
}

// A database in WAL mode is read without a "-shm" (or any other) file appearing beside it: when
// nobody has it open, when a writer holds it open with rows still in its log, and a log left
// without its index is refused rather than read stale or recovered.
TEST(SqlQuery, WalDatabasesAreReadWithoutCreatingFiles) {
    qorva_testkit::TempDir dir{"qorva-sql-wal"};
    const auto path = dir.file("wal.db");
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    // WAL mode is stored in the database file, so it still applies to connections opened later.
    ASSERT_EQ(sqlite3_exec(db, "PRAGMA journal_mode=WAL; CREATE TABLE t(v TEXT); INSERT INTO t VALUES ('one');",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    ASSERT_EQ(sqlite3_close(db), SQLITE_OK);
    // Closing the last connection moves the log into the database and removes the "-wal" and
    // "-shm" files, which gives the clean starting point for the first read.
    ASSERT_EQ(names_in(dir.path()), (std::vector<std::string>{"wal.db"}));

    const SqlQueryTool tool;
    const json input = {{"database", path.string()}, {"query", "SELECT v FROM t"}};
    EXPECT_EQ(tool.execute(input), ToolOutput::success("v  \n---\none\n\n(1 row(s))"));
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"wal.db"}));

    // A writer that keeps the database open: its index exists, the reader shares it and sees the
    // rows that are still only in the log.
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    // With automatic checkpoints off, 'two' stays in the log, so a reader that looked at wal.db
    // alone would return one row.
    ASSERT_EQ(sqlite3_exec(db, "PRAGMA wal_autocheckpoint=0; INSERT INTO t VALUES ('two');", nullptr, nullptr, nullptr),
              SQLITE_OK);
    const auto with_writer = names_in(dir.path());
    EXPECT_EQ(with_writer, (std::vector<std::string>{"wal.db", "wal.db-shm", "wal.db-wal"}));
    EXPECT_EQ(tool.execute(input), ToolOutput::success("v  \n---\none\ntwo\n\n(2 row(s))"));
    EXPECT_EQ(names_in(dir.path()), with_writer);

    // The writer's index gone while its log still holds rows (a crash leaves this): refused.
    std::filesystem::copy_file(path.string() + "-wal", dir.file("kept-wal"));
    // This close checkpoints the log and deletes it, which is why it was copied beforehand; the
    // rename then puts the copy back beside the database.
    ASSERT_EQ(sqlite3_close(db), SQLITE_OK);
    std::filesystem::rename(dir.file("kept-wal"), path.string() + "-wal");
    // Does no harm if the close has already deleted the index: std::filesystem::remove returns
    // false for a missing file.
    std::filesystem::remove(path.string() + "-shm");
    const auto out = tool.execute(input);
    EXPECT_TRUE(out.is_error);
    EXPECT_NE(out.output.find("Failed to open database: "), std::string::npos) << out.output;
    // The refused read must neither rebuild the index nor remove the log.
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"wal.db", "wal.db-wal"}));
}

} // namespace
