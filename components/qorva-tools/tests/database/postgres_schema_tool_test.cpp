/*
 * Runs the schema tool against an in-memory backend, so these tests need no database server. A
 * test sets the rows or the error to hand back, calls the tool with JSON input, then compares the
 * exact output text and the request that reached the backend. Bad input has to be turned away
 * before the backend is asked, while rows and backend errors are shaped into the JSON answer. The
 * statement texts and the identifier rule are checked directly, without the tool.
 */
#include <qorva_tools/database/postgres_schema_tool.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <mutex>
#include <vector>

namespace {

using nlohmann::json;
using qorva_tools::ToolOutput;
using namespace qorva_tools::database;
using Kind = SchemaRequest::Kind;

/// Answers every request with the rows (or the error) it was given, and records the requests.
class ScriptedBackend final : public PostgresSchemaBackend {
public:
    // Assign this only between calls: introspect() reads it under the mutex, but a test writes it
    // without the lock.
    std::expected<std::vector<SchemaRow>, std::string> answer = std::vector<SchemaRow>{};

    std::expected<std::vector<SchemaRow>, std::string>
    introspect(SchemaRequest request, const qorva_runtime::CancelToken&) const override {
        const std::lock_guard lock(m_mutex);
        m_requests.push_back(std::move(request));
        return answer;
    }
    std::vector<SchemaRequest> requests() const {
        const std::lock_guard lock(m_mutex);
        return m_requests;
    }

private:
    // Mutable because introspect() is const yet has to lock and record. requests() returns a copy,
    // so a caller can compare it after the lock is released.
    mutable std::mutex m_mutex;
    mutable std::vector<SchemaRequest> m_requests;
};

// nlohmann::json sorts object keys by default, which makes this text stable enough for a
// byte-for-byte comparison.
ToolOutput failed(std::string_view message) {
    return ToolOutput::error(json{{"error", message}, {"success", false}}.dump());
}

TEST(PostgresSchemaTool, InputChecksInOrder) {
    auto backend = std::make_shared<ScriptedBackend>();
    const PostgresSchemaTool tool(backend);
    struct Case {
        json input;
        std::string message;
    };
    // Inputs with two faults pin which one is reported: "nope" with schema "1abc" gives the schema
    // message, so the schema is checked before the operation is looked up. The operation is
    // trimmed and lower-cased before it is quoted, so " Drop_Table " comes back as 'drop_table'.
    const std::vector<Case> cases{
        {json("list_tables"), "operation is required"},
        {{{"operation", "  "}, {"table", "t"}}, "operation is required"},
        {{{"operation", "list_tables"}, {"schema", "my-schema"}},
         "invalid schema name 'my-schema': must match [A-Za-z_][A-Za-z0-9_$]*"},
        {{{"operation", "nope"}, {"schema", "1abc"}},
         "invalid schema name '1abc': must match [A-Za-z_][A-Za-z0-9_$]*"},
        {{{"operation", " Drop_Table "}}, "unknown operation 'drop_table'"},
        {{{"operation", "list_columns"}}, "table is required for operation='list_columns'"},
        {{{"operation", "LIST_FOREIGN_KEYS"}, {"table", 3}},
         "table is required for operation='list_foreign_keys'"},
        {{{"operation", "list_columns"}, {"table", "public.users"}},
         "invalid table name 'public.users': must match [A-Za-z_][A-Za-z0-9_$]*"},
        {{{"operation", "list_columns"}, {"table", "users; DROP TABLE x"}},
         "invalid table name 'users; DROP TABLE x': must match [A-Za-z_][A-Za-z0-9_$]*"},
    };
    for (const auto& c : cases) EXPECT_EQ(tool.execute(c.input), failed(c.message)) << c.input;
    EXPECT_TRUE(backend->requests().empty());

    // A schema that is not a string falls back to "public", and list_tables ignores the table, so
    // the malformed "x!" neither fails nor reaches the request.
    EXPECT_FALSE(tool.execute({{"operation", " LIST_TABLES "}, {"schema", 7}, {"table", "x!"}}).is_error);
    EXPECT_FALSE(tool.execute({{"operation", "list_columns"}, {"schema", " s$1 "}, {"table", "_t"}}).is_error);
    EXPECT_EQ(backend->requests(),
              (std::vector<SchemaRequest>{{Kind::ListTables, "public", ""},
                                          {Kind::ListColumns, "s$1", "_t"}}));
    EXPECT_TRUE(tool.is_read_only({{"operation", "list_tables"}}));
}

TEST(PostgresSchemaTool, AnswersFromRows) {
    auto backend = std::make_shared<ScriptedBackend>();
    const PostgresSchemaTool tool(backend);
    // A name that is not a string becomes an empty string; the row is kept.
    backend->answer = std::vector<SchemaRow>{{{"table_name", "a"}}, {{"table_name", 5}}};
    EXPECT_EQ(tool.execute({{"operation", "list_tables"}}),
              ToolOutput::success(R"({"operation":"list_tables","schema":"public","success":true,"tables":["a",""]})"));
    // The second row leaves out data_type and column_default, which come back as "" and null.
    // is_nullable is matched without regard to case, and the position keeps the JSON type it
    // arrived with, 1 or "2".
    backend->answer = std::vector<SchemaRow>{
        {{"column_name", "id"}, {"data_type", "integer"}, {"is_nullable", "yes"},
         {"column_default", nullptr}, {"ordinal_position", 1}},
        {{"column_name", "n"}, {"is_nullable", "NO"}, {"ordinal_position", "2"}}};
    EXPECT_EQ(tool.execute({{"operation", "list_columns"}, {"table", "t"}}),
              ToolOutput::success(
                  R"({"columns":[{"default":null,"name":"id","nullable":true,"position":1,"type":"integer"},)"
                  R"({"default":null,"name":"n","nullable":false,"position":"2","type":""}],)"
                  R"("operation":"list_columns","schema":"public","success":true,"table":"t"})"));
    backend->answer = std::vector<SchemaRow>{};
    EXPECT_EQ(tool.execute({{"operation", "list_foreign_keys"}, {"table", "t"}}),
              ToolOutput::success(R"({"foreign_keys":[],"operation":"list_foreign_keys","schema":"public","success":true,"table":"t"})"));
    backend->answer = std::unexpected(std::string("connect failed: no route"));
    EXPECT_EQ(tool.execute({{"operation", "list_tables"}}), failed("connect failed: no route"));
}

TEST(PostgresSchemaTool, StatementsAndIdentifiers) {
    // Only the lengths are pinned, so an edit to a statement that changes its size must update the
    // number here.
    EXPECT_EQ(schema_statement(Kind::ListTables).size(), 122u);
    EXPECT_EQ(schema_statement(Kind::ListColumns).size(), 178u);
    EXPECT_EQ(schema_statement(Kind::ListForeignKeys).size(), 571u);
    for (std::string ok : {"a", "_", "users", "a$b", "A1_"}) EXPECT_TRUE(is_valid_identifier(ok)) << ok;
    for (std::string bad : {"", "1a", "$a", "a-b", "a.b", "a b", "é"})
        EXPECT_FALSE(is_valid_identifier(bad)) << bad;
}

} // namespace
