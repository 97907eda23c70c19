/*
 * Exercises the knowledge-graph functions against a private in-memory SQLite database. The Graph
 * fixture opens the connection, creates the tables and wraps the node and edge upserts, while its
 * edges() reads the stored result back through SQL. The tests build small graphs by hand, run the
 * neighbour search, staleness propagation or transitive inference on the fixture's conn, and
 * compare the answers with exact values.
 */
#include <qorva_memory/kg/graph.hpp>

#include <qorva_memory/db/sqlite.hpp>
#include <qorva_memory/kg/schema.hpp>

#include <gtest/gtest.h>
#include <sqlite3.h>

namespace qorva_memory {
namespace {

struct Graph {
    sqlite3* conn = nullptr;
    qorva_base::MapEnvironment env;
    Graph() {
        sqlite3_open(":memory:", &conn);
        EXPECT_TRUE(ensure_kg_schema(conn));
        EXPECT_TRUE(ensure_kg_staleness_table(conn));
    }
    ~Graph() { sqlite3_close_v2(conn); }
    std::int64_t node(std::string_view name, std::string_view kind = "entity") {
        return *upsert_kg_node(conn, name, kind, env);
    }
    void edge(std::int64_t a, std::int64_t b, double w, std::string_view kind = "rel") {
        // ASSERT_TRUE returns from the enclosing function on failure, so this helper has to stay
        // void; a failure ends the helper, not the test that called it.
        ASSERT_TRUE(upsert_kg_edge(conn, a, b, kind, w));
    }
    std::vector<std::string> edges() {
        // Joining kg_nodes twice turns src and dst into names. Four decimals hide floating-point
        // noise in products such as 0.7 × 0.5, and the sort makes the list independent of
        // insertion order.
        auto stmt = db::Statement::prepare(
            conn, "SELECT s.name, d.name, e.kind, printf('%.4f', e.weight) FROM kg_edges e JOIN "
                  "kg_nodes s ON s.id = e.src JOIN kg_nodes d ON d.id = e.dst ORDER BY 1, 2, 3");
        std::vector<std::string> out;
        while (*stmt->step())
            out.push_back(stmt->column_text(0) + ">" + stmt->column_text(1) + " " +
                          stmt->column_text(2) + " " + stmt->column_text(3));
        return out;
    }
};

TEST(KnowledgeGraph, NodesAreNamedAndKindedAndEdgesTakeTheNewWeight) {
    Graph g;
    const auto a = g.node("A");
    EXPECT_EQ(g.node("A"), a);
    EXPECT_NE(g.node("A", "concept"), a);
    const auto b = g.node("B");
    g.edge(a, b, 0.9);
    // Same ends and same kind: the row is updated, so 0.2 replaces the higher 0.9 and no second
    // edge appears.
    g.edge(a, b, 0.2);
    EXPECT_EQ(g.edges(), std::vector<std::string>{"A>B rel 0.2000"});
}

TEST(KnowledgeGraph, NeighboursBreadthFirstInBothDirections) {
    Graph g;
    const auto a = g.node("A"), b = g.node("B"), c = g.node("C"), d = g.node("D");
    g.edge(a, b, 1);
    g.edge(c, a, 1);
    g.edge(b, c, 1);
    g.edge(c, d, 1);
    using Pairs = std::vector<std::pair<std::int64_t, std::uint32_t>>;
    // The third argument caps how many nodes come back, the start included; the fourth caps the
    // distance from it.
    EXPECT_EQ(kg_neighbors(g.conn, a, 1, 5), (Pairs{{a, 0}}));
    EXPECT_EQ(kg_neighbors(g.conn, a, 10, 0), (Pairs{{a, 0}}));
    EXPECT_EQ(kg_neighbors(g.conn, a, 0, 5), Pairs{});
    // C is at distance 1 because C→A is followed backwards; the longer way A→B→C does not list it
    // again.
    EXPECT_EQ(kg_neighbors(g.conn, a, 10, 1), (Pairs{{a, 0}, {b, 1}, {c, 1}}));
    EXPECT_EQ(kg_neighbors(g.conn, a, 10, 2), (Pairs{{a, 0}, {b, 1}, {c, 1}, {d, 2}}));
}

TEST(KnowledgeGraph, UpsertsMarkNeighboursStale) {
    Graph g;
    g.env.set("QUORVEL_STALENESS", "off");
    const auto hub = g.node("hub"), x = g.node("x"), y = g.node("y");
    g.edge(hub, x, 1);
    g.edge(y, hub, 1);
    auto first = propagate_staleness(g.conn, hub, 100, 1);
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, (StalenessReport{{x, y}, {}, 1}));
    auto second = propagate_staleness(g.conn, hub, 100, 1);
    // Both neighbours are stale by now, so they move from the report's first list, the newly
    // marked, to its second.
    EXPECT_EQ(*second, (StalenessReport{{}, {x, y}, 1}));
    EXPECT_EQ(node_is_stale(g.conn, x), true);
    EXPECT_EQ(node_is_stale(g.conn, hub), false);
    // With staleness on, an upsert of a node marks its neighbours (here x's neighbour, hub).
    g.env.unset("QUORVEL_STALENESS");
    (void)g.node("x");
    EXPECT_EQ(node_is_stale(g.conn, hub), true);
}

TEST(KnowledgeGraph, TransitiveInferenceExamples) {
    {
        Graph g;
        const auto a = g.node("A"), b = g.node("B"), c = g.node("C");
        g.edge(a, b, 0.7);
        g.edge(b, c, 0.5);
        EXPECT_EQ(infer_kg_transitive(g.conn), (TransitiveInferenceOutcome{1, 0}));
        EXPECT_EQ(g.edges(), (std::vector<std::string>{"A>B rel 0.7000", "A>C inferred_transitive 0.3500",
                                                       "B>C rel 0.5000"}));
        // The A>C edge added by the first run now blocks the same chain, which counts as skipped.
        EXPECT_EQ(infer_kg_transitive(g.conn), (TransitiveInferenceOutcome{0, 1}));
    }
    {
        Graph g;
        const auto a = g.node("A"), b = g.node("B"), c = g.node("C");
        g.edge(a, b, 0.7);
        g.edge(b, c, 0.4);
        // 0.7 × 0.4 = 0.28 adds nothing and counts as skipped, where 0.35 was enough above.
        EXPECT_EQ(infer_kg_transitive(g.conn), (TransitiveInferenceOutcome{0, 1}));
        g.edge(b, a, 0.9);
        g.edge(b, c, 0.5);
        g.edge(a, c, 0.9, "uses");
        // B→A→C (0.81) beats B→C's 0.5; A→B→C (0.35) is blocked by the "uses" edge; A→B→A and
        // B→A→B would be self-edges.
        EXPECT_EQ(infer_kg_transitive(g.conn), (TransitiveInferenceOutcome{1, 3}));
        // The inferred B>C stands beside the rel edge, since edges of different kinds between the
        // same nodes are separate rows.
        EXPECT_EQ(g.edges(), (std::vector<std::string>{"A>B rel 0.7000", "A>C uses 0.9000",
                                                       "B>A rel 0.9000", "B>C inferred_transitive 0.8100",
                                                       "B>C rel 0.5000"}));
    }
    {
        Graph g;
        const auto a = g.node("A"), b = g.node("B"), c = g.node("C"), d = g.node("D");
        g.edge(a, b, 0.9);
        g.edge(b, c, 0.9);
        g.edge(c, d, 0.9);
        EXPECT_EQ(infer_kg_transitive(g.conn)->added, 2u);
        // A→C→D would give 0.81 × 0.9 = 0.729, yet a second run adds no A>D: inferred edges do not
        // serve as steps of a new chain.
        EXPECT_EQ(infer_kg_transitive(g.conn)->added, 0u);
        EXPECT_EQ(g.edges(), (std::vector<std::string>{"A>B rel 0.9000", "A>C inferred_transitive 0.8100",
                                                       "B>C rel 0.9000", "B>D inferred_transitive 0.8100",
                                                       "C>D rel 0.9000"}));
    }
}

} // namespace
} // namespace qorva_memory
