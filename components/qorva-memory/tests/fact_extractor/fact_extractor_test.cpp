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

TEST(FactExtractor, TriplesCarryingASecretAreNeverKept) {
    const auto patterns = fact_patterns();
    // Test keys assembled here, so that no scanner takes this file for a leak.
    const std::string openai = std::string("sk-") + "proj-" + std::string(40, 'A');
    const std::string openai_classic = std::string("sk-") + std::string(40, 'b');
    const std::string stripe_short = std::string("sk_") + "live_x0123456789";
    const std::string stripe = std::string("sk_") + "live_" + std::string(24, '9');
    const std::string aws_secret = std::string(40, 'w');
    struct Case {
        std::string text;
        Triples kept;
    };
    const Case cases[] = {
        // The key's name gives it away, whatever the value looks like.
        {"STRIPE_SECRET_KEY: " + stripe_short, {}},
        {"OPENAI_API_KEY: " + openai, {}},
        {"AWS_SECRET_ACCESS_KEY: " + aws_secret, {}},
        {"Github_Token: abc", {}},
        // A value the redaction masks, under a harmless key or in another pattern.
        {"Backup: " + openai_classic, {}},
        {"Billing: " + stripe, {}},
        {"Contact: +4915112345678", {}},
        {"config uses " + stripe, {}},
        // What holds no secret stays, beside a secret in the same text.
        {"Owner: Platform team\nSTRIPE_SECRET_KEY: " + stripe_short,
         {{"Owner", ":", "Platform team", 0.6F}}},
        {"Author: Ada", {}}, // secret-looking by the name test (AUTH), as for the environment
        {"Alice is a pilot", {{"Alice", "is", "pilot", 0.7F}}},
    };
    for (const auto& c : cases) EXPECT_EQ(extract_unique_facts(patterns, c.text), c.kept) << c.text;
}

TEST(FactExtractor, TheKnowledgeGraphGetsNoSecretEither) {
    sqlite3* conn = nullptr;
    sqlite3_open(":memory:", &conn);
    ASSERT_TRUE(ensure_kg_schema(conn));
    ASSERT_TRUE(ensure_kg_staleness_table(conn));
    const std::string text = std::string("OPENAI_API_KEY: sk-") + "proj-" + std::string(40, 'A') +
                             "\nOwner: Platform team";
    EXPECT_EQ(ingest_facts_into_kg(conn, text), 1u);
    std::vector<std::string> names;
    {
        auto nodes = db::Statement::prepare(conn, "SELECT name FROM kg_nodes ORDER BY id");
        while (*nodes->step()) names.push_back(nodes->column_text(0));
    }
    EXPECT_EQ(names, (std::vector<std::string>{"Owner", "Platform team"}));
    sqlite3_close_v2(conn);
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
