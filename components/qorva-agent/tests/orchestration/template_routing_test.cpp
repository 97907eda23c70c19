/*
 * Checks the path from a request string to an orchestration graph, and then the grants that let an
 * actor use a tool. Builders make the graphs, the classifier reads scope and shape from the text,
 * and `route_template` joins both with markers and routers. Expected graphs are mostly compared
 * whole, against one built by hand or by another builder, so the routing tests rest on the builder
 * tests at the top. Each test builds its own data.
 */
#include <gtest/gtest.h>
#include <qorva_agent/orchestration/classify.hpp>
#include <qorva_agent/orchestration/grants.hpp>
#include <qorva_agent/orchestration/template_routing.hpp>
#include <qorva_agent/orchestration/templates.hpp>

namespace qorva_agent::orchestration {
namespace {

using qorva_json::Value;

// Keeps the order of `graph.nodes`, so comparing this list pins the node order as well as the ids.
// Kinds, inputs and edges are not covered by it.
std::vector<std::string> node_ids(const OrchestrationGraph& graph) {
    std::vector<std::string> ids;
    for (const auto& node : graph.nodes)
        ids.push_back(node.id);
    return ids;
}

// ---- templates ----

TEST(Templates, FanOut) {
    const auto graph = parallel_fanout({"a", "b"}, JoinMode::Concat);
    ASSERT_TRUE(graph);
    OrchestrationGraph expected("__fan_root__");
    expected.add_node("__fan_root__", NodeKind{NodeKind::Root{}});
    expected.add_node("a", InputSpec::state());
    expected.add_node("b", InputSpec::state());
    expected.add_node("__fan_join__", NodeKind{NodeKind::Join{JoinMode::Concat}});
    expected.add_edge("__fan_root__", "a", EdgeCondition::always());
    expected.add_edge("__fan_root__", "b", EdgeCondition::always());
    expected.add_edge("a", "__fan_join__", EdgeCondition::always());
    expected.add_edge("b", "__fan_join__", EdgeCondition::always());
    EXPECT_EQ(*graph, expected);
    EXPECT_EQ(parallel_fanout({}, JoinMode::Merge).error().display(),
              "parallel_fanout requires \u22651 agent");
}

TEST(Templates, Consensus) {
    const auto graph = consensus({"p1", "p2"}, "judge");
    ASSERT_TRUE(graph);
    EXPECT_EQ(graph->entry, "__cons_root__");
    EXPECT_EQ(node_ids(*graph),
              (std::vector<std::string>{"__cons_root__", "p1", "p2", "__cons_join__", "judge"}));
    // The proposers sit between root and join, so with two of them the order is root 0, p1 1, p2
    // 2, join 3, judge 4. Another proposer in the call above would move this index.
    EXPECT_EQ(graph->nodes[3].kind, NodeKind{NodeKind::Join{JoinMode::Merge}});
    // `GraphEdge` lists its condition first, then source and target, while `add_edge` takes
    // source, target, condition.
    EXPECT_EQ(graph->edges,
              (std::vector<GraphEdge>{{EdgeCondition::always(), "__cons_root__", "p1"},
                                      {EdgeCondition::always(), "__cons_root__", "p2"},
                                      {EdgeCondition::always(), "p1", "__cons_join__"},
                                      {EdgeCondition::always(), "p2", "__cons_join__"},
                                      {EdgeCondition::always(), "__cons_join__", "judge"}}));
    EXPECT_EQ(graph->reducers, (ReducerMap{{"vote", Reducer::Append}}));
    EXPECT_EQ(consensus({}, "judge").error().display(), "consensus requires \u22651 proposer");
}

TEST(Templates, PipelineCritiqueDirect) {
    const auto pipeline =
        sequential_pipeline({{"s1", InputSpec::state()}, {"s2", InputSpec::path("x")}});
    ASSERT_TRUE(pipeline);
    OrchestrationGraph expected("s1");
    expected.add_node("s1", InputSpec::state());
    expected.add_node("s2", InputSpec::path("x"));
    expected.add_edge("s1", "s2", EdgeCondition::always());
    EXPECT_EQ(*pipeline, expected);
    EXPECT_EQ(sequential_pipeline({}).error().display(),
              "sequential_pipeline requires \u22651 step");

    const auto critique = template_self_critique("doer", "critic", 3);
    // Doer and critic are steps inside one loop node, not nodes of the graph, so the expected
    // graph has a single node and no edges. The 3 given to the template becomes the last field of
    // the loop.
    NodeKind::Loop loop{
        {LoopStep{"doer", InputSpec::state()}, LoopStep{"critic", InputSpec::state()}},
        Predicate::equals("good_enough", true),
        3};
    OrchestrationGraph expected_critique("__crit__");
    expected_critique.add_node("__crit__", NodeKind{loop});
    EXPECT_EQ(critique, expected_critique);

    OrchestrationGraph expected_direct("main");
    expected_direct.add_node("main", InputSpec::literal(Value::object()));
    EXPECT_EQ(template_direct("main", InputSpec::literal(Value::object())), expected_direct);
}

// ---- classification ----

TEST(ClassifyRequestKind, Cases) {
    struct Case {
        std::string request;
        RequestScope scope;
        RequestShape shape;
    };
    // Keywords match in either case, and some outrank others: `refactor` makes the scope Large
    // although `typo` is there too. `first` alone is not enough for Sequential, as `first thing`
    // shows. The row of seven plain words is Broad while the six words of the critique row stay
    // Small, yet `Find every caller` is Broad with only five.
    const std::vector<Case> cases = {
        {"Please CRITIQUE this, then fix it", RequestScope::Small, RequestShape::Critique},
        {"first do this, then that", RequestScope::Small, RequestShape::Sequential},
        {"do the first step", RequestScope::Small, RequestShape::Sequential},
        {"first thing", RequestScope::Small, RequestShape::Plain},
        {"fix typo", RequestScope::Small, RequestShape::Plain},
        {"refactor the typo handling", RequestScope::Large, RequestShape::Plain},
        {"rename x", RequestScope::Small, RequestShape::Plain},
        {"please look at these seven different words", RequestScope::Broad, RequestShape::Plain},
        {"", RequestScope::Small, RequestShape::Plain},
        {"Find every caller IN PARALLEL", RequestScope::Broad, RequestShape::FanOut},
        {"REDESIGN the ARCHITECTURE", RequestScope::Large, RequestShape::Plain},
    };
    for (const auto& c : cases) {
        const auto kind = classify_request_kind(c.request);
        // The kind carries the request as it was written, capitals included, so any lower-casing
        // done for the match must not reach the stored text.
        EXPECT_EQ(kind, (RequestKind{c.request, c.scope, c.shape})) << c.request;
    }
}

TEST(HeuristicTemplate, PresetsAndShapes) {
    // One Sequential kind is held fixed while the preset changes, which shows who decides: presets
    // 0 to 3 override the shape, while `preset_by_shape` and `preset_absent` leave the choice to
    // it. By shape the pipeline has two steps, by preset 2 it has three.
    const RequestKind sequential{"", RequestScope::Small, RequestShape::Sequential};
    EXPECT_EQ(node_ids(heuristic_template(preset_by_shape, sequential)),
              (std::vector<std::string>{"step1", "step2"}));
    EXPECT_EQ(node_ids(heuristic_template(2, sequential)),
              (std::vector<std::string>{"step1", "step2", "step3"}));
    EXPECT_EQ(node_ids(heuristic_template(preset_absent, sequential)),
              (std::vector<std::string>{"step1", "step2"}));
    EXPECT_EQ(heuristic_template(0, sequential),
              template_direct("main", InputSpec::literal(Value::object())));
    EXPECT_EQ(heuristic_template(1, sequential),
              *parallel_fanout({"worker_a", "worker_b", "worker_c"}, JoinMode::Merge));
    EXPECT_EQ(heuristic_template(3, sequential), template_self_critique("doer", "critic", 3));
    EXPECT_EQ(heuristic_template(preset_absent,
                                 RequestKind{"", RequestScope::Small, RequestShape::FanOut}),
              *parallel_fanout({"search_a", "search_b", "search_c"}, JoinMode::Merge));
    EXPECT_EQ(heuristic_template(preset_absent,
                                 RequestKind{"", RequestScope::Small, RequestShape::Critique}),
              template_self_critique("doer", "critic", 3));
    EXPECT_EQ(heuristic_template(9, RequestKind{}),
              template_direct("main", InputSpec::literal(Value::object())));
}

TEST(DetectWorkflowSignals, Cases) {
    struct Case {
        std::string request;
        std::optional<WorkflowSignals> expected;
    };
    // Two phrases score 1.0, a phrase with an enumeration 0.75, two single words 0.5, and an
    // enumeration without another signal gives nothing. Labels do not follow the text: `for each`
    // is listed before `in parallel` although the request has them the other way round. These
    // scores are exact in binary, so plain equality holds.
    const std::vector<Case> cases = {
        {"audit the entire codebase", WorkflowSignals{"workflow signals: audit the entire", 0.5F}},
        {"1. read 2. write", std::nullopt},
        {"do it in parallel for each file",
         WorkflowSignals{"workflow signals: for each, in parallel", 1.0F}},
        {"first step, second step", std::nullopt},
        {"first read every file, second summarise",
         WorkflowSignals{"workflow signals: every file, multi-step enumeration", 0.75F}},
        {"please run a full audit and a migration",
         WorkflowSignals{"workflow signals: audit, migration", 0.5F}},
        {"", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(detect_workflow_signals(c.request), c.expected) << c.request;
}

// ---- routing ----

class FixedRouter final : public TemplateRouter {
public:
    explicit FixedRouter(std::optional<OrchestrationTemplate> pick) : m_pick(pick) {}
    std::optional<OrchestrationTemplate> choose(std::string_view request) override {
        m_seen.emplace_back(request);
        return m_pick;
    }
    std::vector<std::string> m_seen;

private:
    std::optional<OrchestrationTemplate> m_pick;
};

TEST(TemplateRouting, Cases) {
    struct Case {
        std::string name;
        std::string request;
        std::optional<OrchestrationTemplate> router_pick; ///< a router is present when set
        // Decides alone whether a router is passed. A router may be present with an empty pick,
        // which stands for one that declines and leaves the request to the classifier.
        bool with_router;
        RouteSource source;
        std::uint8_t template_;
        std::string graph_name;
    };
    using T = OrchestrationTemplate;
    const auto byte = [](T t) { return static_cast<std::uint8_t>(t); };
    // With no router, a known marker decides. An unknown name falls to the router's pick, or to
    // the classifier when there is no router. A comma, a quote or the blank U+3000 ends the name.
    // Adaptive stays the reported template although the words choose the graph: `review the plan`
    // holds two keywords and yields `self_critique`, and `vs` needs a blank after it.
    const std::vector<Case> cases = {
        {"upper-case marker, mixed-case name", "@@TEMPLATE=ConSensus compare them", std::nullopt,
         false, RouteSource::Marker, byte(T::Consensus), "consensus"},
        {"a comma ends the name", "@@template=self-critique, then go", std::nullopt, false,
         RouteSource::Marker, byte(T::SelfCritique), "self_critique"},
        {"a name in parentheses is unknown", "@@template=(consensus) do it", std::nullopt, false,
         RouteSource::Classifier, no_template, "direct"},
        {"an unknown name goes to the router", "@@template=bogus fix typo", T::Hierarchical, true,
         RouteSource::Router, byte(T::Hierarchical), "hierarchical"},
        {"a router that picks nothing", "fix typo", std::nullopt, true, RouteSource::Classifier,
         no_template, "direct"},
        {"adaptive resolves, the template stays", "@@template=adaptive this versus that",
         std::nullopt, false, RouteSource::Marker, byte(T::Adaptive), "consensus"},
        {"vs at the very end does not count", "@@template=adaptive this vs", std::nullopt, false,
         RouteSource::Marker, byte(T::Adaptive), "direct"},
        {"vs with its blank counts", "@@template=adaptive this vs that", std::nullopt, false,
         RouteSource::Marker, byte(T::Adaptive), "consensus"},
        {"review wins over plan", "@@template=adaptive review the plan", std::nullopt, false,
         RouteSource::Marker, byte(T::Adaptive), "self_critique"},
        {"plan alone", "@@template=Adaptive plan the move", std::nullopt, false,
         RouteSource::Marker, byte(T::Adaptive), "hierarchical"},
        {"a quote ends the name", "run \"@@template=direct\" now", std::nullopt, false,
         RouteSource::Marker, byte(T::Direct), "direct"},
        {"a unicode blank ends the name", "@@template=consensus\u3000go", std::nullopt, false,
         RouteSource::Marker, byte(T::Consensus), "consensus"},
        {"the classifier", "find every caller in parallel", std::nullopt, false,
         RouteSource::Classifier, no_template, "fan_out_search"},
    };
    for (const auto& c : cases) {
        FixedRouter router(c.router_pick);
        const auto route =
            route_template(c.request, c.with_router ? &router : nullptr, preset_absent);
        EXPECT_EQ(route.source, c.source) << c.name;
        EXPECT_EQ(route.template_, c.template_) << c.name;
        EXPECT_EQ(route.graph_name, c.graph_name) << c.name;
        // `routed_graph` is empty for a name it does not know, so every `graph_name` in the table
        // must be a known one before it is dereferenced. The comparison ties the graph in the
        // route to the name reported with it.
        EXPECT_EQ(route.graph, *routed_graph(c.graph_name)) << c.name;
    }
}

TEST(TemplateRouting, Graphs) {
    EXPECT_EQ(build_template_graph(OrchestrationTemplate::Consensus, ""),
              *consensus({"proposer_a", "proposer_b", "proposer_c"}, "judge"));
    EXPECT_EQ(build_template_graph(OrchestrationTemplate::Hierarchical, ""),
              *sequential_pipeline({{"planner", InputSpec::state()},
                                    {"worker", InputSpec::state()},
                                    {"integrator", InputSpec::state()}}));
    EXPECT_EQ(build_template_graph(OrchestrationTemplate::SelfCritique, ""),
              template_self_critique("doer", "critic", 3));
    EXPECT_EQ(build_template_graph(OrchestrationTemplate::Adaptive, "pros and cons"),
              build_template_graph(OrchestrationTemplate::Consensus, ""));
    EXPECT_EQ(routed_graph("nonsense"), std::nullopt);
    // Blanks around the name and its case are ignored, and the underscore is accepted just as the
    // hyphen is in the marker case above.
    EXPECT_EQ(parse_template_name("  SELF_critique "), OrchestrationTemplate::SelfCritique);
    EXPECT_EQ(parse_template_name(""), std::nullopt);
    EXPECT_EQ(parse_template_marker("no marker"), std::nullopt);
    EXPECT_EQ(parse_template_marker("@@template="), std::nullopt);
    // With neither marker nor router, the last argument selects the graph, so the same text gives
    // two different names.
    EXPECT_EQ(route_template("anything", nullptr, 1).graph_name, "fan_out_workers");
    EXPECT_EQ(route_template("anything", nullptr, 2).graph_name, "pipeline_3");
}

// ---- grants ----

TEST(ToolGrants, Cases) {
    auto store = std::make_shared<GrantStore>();
    for (const char* tool : {"Read", "Grep", "Glob"})
        store->add({"mcp-serve", tool, GrantAction::Invoke});
    store->add({"mcp-serve", "Read", GrantAction::Invoke});
    const std::string refusal = "no matching grant for actor+resource+action";
    struct Case {
        std::string actor;
        std::string tool;
        bool granted;
    };
    // Names are compared exactly, case included, so `read` is refused although `Read` is granted.
    // A wrong tool and a wrong actor get the same refusal text, which does not tell which part
    // failed to match.
    const std::vector<Case> cases = {
        {"mcp-serve", "Read", true},  {"mcp-serve", "Grep", true},  {"mcp-serve", "Glob", true},
        {"mcp-serve", "Bash", false}, {"mcp-serve", "read", false}, {"other", "Read", false},
    };
    for (const auto& c : cases) {
        const auto verdict = check_grant(*store, c.actor, c.tool, GrantAction::Invoke);
        EXPECT_EQ(verdict.has_value(), c.granted) << c.actor << " " << c.tool;
        if (!verdict) {
            EXPECT_EQ(verdict.error().display(), refusal);
        }
    }
    EXPECT_FALSE(check_grant(GrantStore{}, "mcp-serve", "Read", GrantAction::Invoke));
    // An unrestricted actor passes with a null store, so its check must not touch the store. The
    // extra parentheses keep the comma inside the braces from splitting the macro's argument.
    EXPECT_TRUE((GrantPolicy{GrantActor::unrestricted(), nullptr}.check("Bash")));
    EXPECT_TRUE((GrantPolicy{GrantActor::service("mcp-serve"), store}.check("Grep")));
    EXPECT_FALSE((
        GrantPolicy{GrantActor::agent("mcp-serve"), std::make_shared<GrantStore>()}.check("Grep")));
}

} // namespace
} // namespace qorva_agent::orchestration
