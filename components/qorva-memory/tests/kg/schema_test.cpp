/*
 * Checks the environment switches of the knowledge graph and the creation of its tables. The first
 * test gives both variables the same value and expects both switch functions to agree; the second
 * creates the schema twice in an in-memory database and then reads sqlite_master to see what
 * exists and how it was written.
 */
#include <qorva_memory/kg/schema.hpp>

#include <qorva_memory/db/sqlite.hpp>

#include <gtest/gtest.h>
#include <sqlite3.h>

namespace qorva_memory {
namespace {

TEST(KgSwitches, OffInAnyCaseDisablesAndNothingElseDoes) {
    struct Case {
        std::optional<std::string> value;
        bool enabled;
    };
    // Only the bare word counts, in whatever case: surrounding spaces are not trimmed, and bytes
    // that are not valid UTF-8 are just another value.
    const Case cases[] = {{std::nullopt, true}, {"off", false}, {"OFF", false}, {"Off", false},
                          {"0", true},          {"false", true}, {" off", true}, {"off ", true},
                          {"", true},           {"of\xff", true}};
    for (const auto& c : cases) {
        qorva_base::MapEnvironment env;
        // nullopt leaves both variables unset, which tests the default.
        if (c.value) {
            env.set("QUORVEL_KG", *c.value);
            env.set("QUORVEL_STALENESS", *c.value);
        }
        EXPECT_EQ(kg_enabled(env), c.enabled) << c.value.value_or("<unset>");
        EXPECT_EQ(staleness_enabled(env), c.enabled) << c.value.value_or("<unset>");
    }
}

TEST(KgSchema, TablesAreCreatedOnceAndTheStalenessStatementIsVerbatim) {
    sqlite3* conn = nullptr;
    sqlite3_open(":memory:", &conn);
    // Pins the length of the constant, so that even a change in its whitespace shows up here.
    EXPECT_EQ(kg_staleness_table_sql.size(), 242u);
    ASSERT_TRUE(ensure_kg_schema(conn));
    ASSERT_TRUE(ensure_kg_staleness_table(conn));
    // The second round finds the tables in place and must still succeed.
    ASSERT_TRUE(ensure_kg_schema(conn));
    ASSERT_TRUE(ensure_kg_staleness_table(conn));
    // sqlite_master lists indexes as well as tables; the two prefixes keep out SQLite's own
    // entries, whose names begin with sqlite_.
    auto stmt = db::Statement::prepare(
        conn, "SELECT name FROM sqlite_master WHERE name LIKE 'kg_%' OR name LIKE 'idx_kg_%' "
              "ORDER BY name");
    std::vector<std::string> names;
    while (*stmt->step()) names.push_back(stmt->column_text(0));
    EXPECT_EQ(names, (std::vector<std::string>{"idx_kg_edges_dst", "idx_kg_edges_src", "kg_edges",
                                               "kg_node_staleness", "kg_nodes"}));
    auto sql = db::Statement::prepare(conn, "SELECT sql FROM sqlite_master WHERE name = 'kg_node_staleness'");
    ASSERT_TRUE(*sql->step());
    // SQLite keeps the statement as written, less its IF NOT EXISTS.
    EXPECT_EQ(sql->column_text(0),
              "CREATE TABLE kg_node_staleness (\n            node_id INTEGER PRIMARY KEY,\n"
              "            marked_at INTEGER NOT NULL,\n            propagated_to_neighbors_at "
              "INTEGER,\n            FOREIGN KEY(node_id) REFERENCES kg_nodes(id)\n        )");
    // The statements above are still alive here: sqlite3_close would refuse (SQLITE_BUSY) and
    // leave the connection open for good; close_v2 closes it when the last one is finalised.
    sqlite3_close_v2(conn);
}

} // namespace
} // namespace qorva_memory
