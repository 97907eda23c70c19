#include <qorva_memory/fact_extractor/fact_extractor.hpp>

#include "store_support.hpp"

#include <qorva_memory/kg/schema.hpp>

#include <gtest/gtest.h>

namespace qorva_memory {
namespace {

using Triples = std::vector<ExtractedTriple>;

TEST(FactExtractor, ExamplesTable) {
    const auto patterns = fact_patterns();
    const std::string long_value(202, 'v'); // the value may have 201 characters, no more
    struct Case {
        std::string text;
        Triples expected;
    };
    const Case cases[] = {
        {"Alice is a pilot", {{"Alice", "is", "pilot", 0.7F}}},
        {"Alice is pilot", {}},
        {"The tool is a hammer", {{"tool", "is", "hammer", 0.7F}}},
        {"app.core uses db.pool", {{"app.core", "uses", "db.pool", 0.7F}}},
        {"we decided to ship the beta on friday next week",
         {{"we", "decided to", "ship the beta on friday", 0.85F}}},
        {"Owner: Platform team", {{"Owner", ":", "Platform team", 0.6F}}},
        {"owner: x", {}},
        {"Owner: " + long_value, {}},
        {"Owner: value\r\nNext: line", {{"Next", ":", "line", 0.6F}}},
        {"Box has a lid", {{"Box", "has", "a lid", 0.55F}}},
        {"Box is a lid", {{"Box", "is", "lid", 0.7F}}},
        {"We decided to refactor", {}},
        {"steam decided to go", {{"team", "decided to", "go", 0.85F}}},
        {"   \n\t", {}},
        // Unicode words: \w is not ASCII-only.
        {"Zoë is a pilote", {{"Zoë", "is", "pilote", 0.7F}}},
        {"Мария is a лётчик", {{"Мария", "is", "лётчик", 0.7F}}},
        {"Ключ:\u00a0значение", {}}, // the key must start with an ASCII capital
        {"Key:\u00a0значение", {{"Key", ":", "значение", 0.6F}}}, // no-break space is white space
    };
    for (const auto& c : cases) EXPECT_EQ(extract_facts(patterns, c.text), c.expected) << c.text;
}

TEST(FactExtractor, RepeatsAreRemovedIgnoringCase) {
    const auto patterns = fact_patterns();
    const std::string text = "Alice is a pilot. ALICE is a PILOT. Alice is a pilot.";
    EXPECT_EQ(extract_facts(patterns, text).size(), 3u);
    EXPECT_EQ(extract_unique_facts(patterns, text), (Triples{{"Alice", "is", "pilot", 0.7F}}));
}

TEST(FactExtractor, IngestWritesNodesAndOneEdgePerTriple) {
    sqlite3* conn = nullptr;
    sqlite3_open(":memory:", &conn);
    ASSERT_TRUE(ensure_kg_schema(conn));
    ASSERT_TRUE(ensure_kg_staleness_table(conn));
    EXPECT_EQ(ingest_facts_into_kg(conn, "Alice is a pilot"), 1u);
    EXPECT_EQ(ingest_facts_into_kg(conn, "Alice is a pilot"), 1u);
    EXPECT_EQ(ingest_facts_into_kg(conn, "nothing to see"), 0u);
    auto nodes = db::Statement::prepare(conn, "SELECT name, kind FROM kg_nodes ORDER BY id");
    std::vector<std::string> names;
    while (*nodes->step()) names.push_back(nodes->column_text(0) + "|" + nodes->column_text(1));
    EXPECT_EQ(names, (std::vector<std::string>{"Alice|entity", "pilot|entity"}));
    auto edges = db::Statement::prepare(conn, "SELECT src, dst, kind, weight FROM kg_edges");
    ASSERT_TRUE(*edges->step());
    EXPECT_EQ(edges->column_int64(0), 1);
    EXPECT_EQ(edges->column_int64(1), 2);
    EXPECT_EQ(edges->column_text(2), "is");
    EXPECT_EQ(edges->column_double(3), static_cast<double>(0.7F));
    EXPECT_FALSE(*edges->step());
    // The statements above are still alive here: sqlite3_close would refuse (SQLITE_BUSY) and
    // leave the connection open for good; close_v2 closes it when the last one is finalised.
    sqlite3_close_v2(conn);
}

} // namespace
} // namespace qorva_memory
