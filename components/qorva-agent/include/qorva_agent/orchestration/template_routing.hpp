#pragma once
// Which orchestration graph a request's tool calls run through.
//
//     auto route = qorva_agent::orchestration::route_template(
//         "@@template=Consensus compare the two designs", nullptr, preset_absent);
//     // route.source == RouteSource::Marker, route.template_ == OrchestrationTemplate::Consensus
//
// An "@@template=<name>" marker in the request wins; otherwise the template router (when the
// engine has one) picks; otherwise the request-shape classifier builds the graph. Names and the
// marker are matched without regard to ASCII case.

#include <cstdint>
#include <optional>
#include <qorva_agent/orchestration/classify.hpp>
#include <qorva_agent/orchestration/graph.hpp>
#include <string>
#include <string_view>

namespace qorva_agent::orchestration {

enum class OrchestrationTemplate : std::uint8_t {
    Direct = 0,       ///< "direct": one agent "main"
    Consensus = 1,    ///< "consensus": proposers "proposer_a/b/c", judge "judge"
    SelfCritique = 2, ///< "selfcritique", "self_critique", "self-critique": doer/critic, 3 passes
    Adaptive = 3,     ///< "adaptive": one of the others, chosen by words of the request
    Hierarchical = 4, ///< "hierarchical": pipeline "planner", "worker", "integrator"
};

/// The byte that stands for "no template".
inline constexpr std::uint8_t no_template = 5;

enum class RouteSource : std::uint8_t { Marker = 0, Router = 1, Classifier = 2 };

/// Picks a template for a request (the user-model component's router). Called with its lock
/// held by the caller.
class TemplateRouter {
public:
    virtual ~TemplateRouter() = default;
    [[nodiscard]] virtual std::optional<OrchestrationTemplate> choose(std::string_view request) = 0;
};

struct TemplateRoute {
    OrchestrationGraph graph;
    RouteSource source = RouteSource::Classifier;
    /// The template the marker named or the router picked (Adaptive stays Adaptive);
    /// `no_template` when the classifier built the graph.
    std::uint8_t template_ = no_template;
    /// The name of the graph built, one of `routed_graph_names` (see `routed_graph`).
    std::string graph_name;
};

/// Every graph routing can build, by name: "direct", "consensus", "self_critique",
/// "hierarchical", "fan_out_workers", "pipeline_3", "fan_out_search", "pipeline_2".
[[nodiscard]] std::optional<OrchestrationGraph> routed_graph(std::string_view graph_name);

/// The template of a marker name: trimmed, ASCII lower-cased, one of the names above.
[[nodiscard]] std::optional<OrchestrationTemplate> parse_template_name(std::string_view name);
/// The template named by the first "@@template=" of the request: the name runs to the first
/// white space, '"', ')' or ',' (or the end). An unknown or empty name gives nothing.
[[nodiscard]] std::optional<OrchestrationTemplate> parse_template_marker(std::string_view request);
/// SelfCritique for "review", "audit", "critique", "proofread"; else Consensus for "compare",
/// "research", "versus", "vs ", "pros and cons"; else Hierarchical for "delegate", "plan",
/// "coordinate", "orchestrate", "break down"; else Direct (ASCII lower-cased substrings).
[[nodiscard]] OrchestrationTemplate adaptive_template(std::string_view request);
/// The graph of a template; Adaptive is resolved with `adaptive_template` first.
[[nodiscard]] OrchestrationGraph build_template_graph(OrchestrationTemplate template_,
                                                      std::string_view request);
/// The graph's name as `routed_graph` knows it.
[[nodiscard]] std::string template_graph_name(OrchestrationTemplate template_,
                                              std::string_view request);

/// Marker, then router (may be null), then `heuristic_template(preset, classify_request_kind)`.
[[nodiscard]] TemplateRoute route_template(std::string_view request, TemplateRouter* router,
                                           std::uint8_t preset);

} // namespace qorva_agent::orchestration
