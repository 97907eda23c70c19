/*
 * Chooses an orchestration graph for a request and names it so that the same graph can be built
 * again from the name alone. route_template tries a marker in the request text first, then the
 * optional router, then the classifier of request kinds. A marker or router gives a template,
 * which template_graph_name turns into a name and routed_graph into a graph. The classifier path
 * builds its graph from preset and kind and gets the name separately, so those two mappings have
 * to agree. A name produced here must be known to routed_graph, whose result the template path
 * dereferences directly.
 */
#include <qorva_agent/orchestration/template_routing.hpp>

#include <array>
#include <qorva_agent/orchestration/templates.hpp>
#include <qorva_base/text.hpp>
#include <qorva_base/utf8.hpp>

namespace qorva_agent::orchestration {
namespace {

// Must stay in lower case, because parse_template_marker looks for it in a lowered copy of the
// request.
constexpr std::string_view marker = "@@template=";

// The array has a fixed size, so `count` says how many entries are in use; adaptive_template reads
// no further. A word added to a list has no effect until `count` covers it.
struct WordList {
    std::array<std::string_view, 5> words;
    std::size_t count;
    OrchestrationTemplate template_;
};

// Order decides: the first list with a hit wins, so "review the plan" gives SelfCritique although
// "plan" stands in the last list. Words match as substrings, so "plan" is also found in
// "explanation", while the blank in "vs " keeps it from matching "vscode". Entries must be lower
// case.
constexpr std::array<WordList, 3> adaptive_lists = {{
    {{"review", "audit", "critique", "proofread", ""}, 4, OrchestrationTemplate::SelfCritique},
    {{"compare", "research", "versus", "vs ", "pros and cons"},
     5,
     OrchestrationTemplate::Consensus},
    {{"delegate", "plan", "coordinate", "orchestrate", "break down"},
     5,
     OrchestrationTemplate::Hierarchical},
}};

// Adaptive has no graph name of its own and is replaced here before naming. One step is enough,
// since adaptive_template never returns Adaptive.
OrchestrationTemplate resolved(OrchestrationTemplate template_, std::string_view request) {
    return template_ == OrchestrationTemplate::Adaptive ? adaptive_template(request) : template_;
}

std::string_view graph_name_of(OrchestrationTemplate template_) {
    switch (template_) {
    case OrchestrationTemplate::Direct:
        return "direct";
    case OrchestrationTemplate::Consensus:
        return "consensus";
    case OrchestrationTemplate::SelfCritique:
        return "self_critique";
    case OrchestrationTemplate::Hierarchical:
        return "hierarchical";
    case OrchestrationTemplate::Adaptive:
        break;
    }
    return "direct";
}

// Presets 0 to 3 fix the name whatever the shape; other values leave it to the shape. Preset 1
// with a Sequential request gives "fan_out_workers", preset 7 with the same request gives
// "pipeline_2". Keep this in step with heuristic_template, which route_template calls with the
// same preset, and with routed_graph.
std::string_view heuristic_graph_name(std::uint8_t preset, RequestShape shape) {
    switch (preset) {
    case 0:
        return "direct";
    case 1:
        return "fan_out_workers";
    case 2:
        return "pipeline_3";
    case 3:
        return "self_critique";
    default:
        break;
    }
    switch (shape) {
    case RequestShape::Plain:
        return "direct";
    case RequestShape::Critique:
        return "self_critique";
    case RequestShape::FanOut:
        return "fan_out_search";
    case RequestShape::Sequential:
        return "pipeline_2";
    }
    return "direct";
}

/// Whether the name of a marker ends before the code point at `text[pos]`.
bool ends_name(std::string_view text, std::size_t pos, std::size_t& length) {
    const char c = text[pos];
    length = 1;
    // Comparing a single byte is enough: in UTF-8 an ASCII byte never occurs inside a longer
    // sequence.
    if (c == '"' || c == ')' || c == ',') return true;
    const auto decoded = qorva_base::decode_utf8_char(text, pos);
    // A length of zero would keep the loop in parse_template_marker on the same byte for ever, so
    // at least one byte is consumed.
    length = decoded.length == 0 ? 1 : decoded.length;
    return decoded.status == qorva_base::Utf8Status::Valid &&
           qorva_base::is_whitespace(decoded.code_point);
}

} // namespace

// The comparison is exact, without trimming or change of case, and an unknown name gives nullopt.
// The graph depends on the name alone: where the shape matters, a fixed kind with Small scope
// stands in for the request's own.
std::optional<OrchestrationGraph> routed_graph(std::string_view graph_name) {
    const RequestKind plain;
    if (graph_name == "direct") return heuristic_template(0, plain);
    if (graph_name == "fan_out_workers") return heuristic_template(1, plain);
    if (graph_name == "pipeline_3") return heuristic_template(2, plain);
    if (graph_name == "self_critique") return heuristic_template(3, plain);
    if (graph_name == "fan_out_search") {
        return heuristic_template(preset_by_shape,
                                  RequestKind{{}, RequestScope::Small, RequestShape::FanOut});
    }
    if (graph_name == "pipeline_2") {
        return heuristic_template(preset_by_shape,
                                  RequestKind{{}, RequestScope::Small, RequestShape::Sequential});
    }
    if (graph_name == "consensus") {
        // The dereference holds because consensus fails only for an empty proposer list; the same
        // goes for the three fixed steps of the pipeline below.
        return *consensus({"proposer_a", "proposer_b", "proposer_c"}, "judge");
    }
    if (graph_name == "hierarchical") {
        return *sequential_pipeline({{"planner", InputSpec::state()},
                                     {"worker", InputSpec::state()},
                                     {"integrator", InputSpec::state()}});
    }
    return std::nullopt;
}

// " Self-Critique " is trimmed and lowered to "self-critique" and accepted. An unknown name gives
// nullopt instead of a default, which lets route_template go on to its next source.
std::optional<OrchestrationTemplate> parse_template_name(std::string_view name) {
    const std::string lowered = qorva_base::to_ascii_lowercase(qorva_base::trim(name));
    if (lowered == "direct") return OrchestrationTemplate::Direct;
    if (lowered == "consensus") return OrchestrationTemplate::Consensus;
    if (lowered == "selfcritique" || lowered == "self_critique" || lowered == "self-critique") {
        return OrchestrationTemplate::SelfCritique;
    }
    if (lowered == "adaptive") return OrchestrationTemplate::Adaptive;
    if (lowered == "hierarchical") return OrchestrationTemplate::Hierarchical;
    return std::nullopt;
}

// Only the first marker counts, even if its name turns out to be unknown. In "Fix it
// (@@template=Consensus) now" the text after the marker is "consensus) now"; the scan stops at the
// bracket and the result is Consensus.
std::optional<OrchestrationTemplate> parse_template_marker(std::string_view request) {
    const std::string lowered = qorva_base::to_ascii_lowercase(request);
    const std::size_t found = lowered.find(marker);
    if (found == std::string::npos) return std::nullopt;
    const std::string_view rest = std::string_view(lowered).substr(found + marker.size());
    std::size_t end = 0;
    while (end < rest.size()) {
        std::size_t length = 1;
        if (ends_name(rest, end, length)) break;
        // Advancing by whole code points keeps the next decode from starting in the middle of a
        // character.
        end += length;
    }
    return parse_template_name(rest.substr(0, end));
}

OrchestrationTemplate adaptive_template(std::string_view request) {
    const std::string lowered = qorva_base::to_ascii_lowercase(request);
    for (const auto& list : adaptive_lists) {
        for (std::size_t i = 0; i < list.count; ++i) {
            if (lowered.find(list.words[i]) != std::string::npos) return list.template_;
        }
    }
    return OrchestrationTemplate::Direct;
}

OrchestrationGraph build_template_graph(OrchestrationTemplate template_, std::string_view request) {
    // The dereference relies on graph_name_of returning only names that routed_graph knows; a new
    // template needs an entry in both.
    return *routed_graph(template_graph_name(template_, request));
}

std::string template_graph_name(OrchestrationTemplate template_, std::string_view request) {
    return std::string(graph_name_of(resolved(template_, request)));
}

TemplateRoute route_template(std::string_view request, TemplateRouter* router,
                             std::uint8_t preset) {
    const auto chosen = [&](OrchestrationTemplate template_, RouteSource source) {
        TemplateRoute route;
        route.graph_name = template_graph_name(template_, request);
        route.graph = *routed_graph(route.graph_name);
        route.source = source;
        // Records the template as chosen, before Adaptive is resolved. A marker "adaptive" on a
        // request containing "compare" stores Adaptive here, while graph_name is "consensus".
        route.template_ = static_cast<std::uint8_t>(template_);
        return route;
    };
    if (const auto marked = parse_template_marker(request))
        return chosen(*marked, RouteSource::Marker);
    if (router != nullptr) {
        if (const auto picked = router->choose(request))
            return chosen(*picked, RouteSource::Router);
    }
    const RequestKind kind = classify_request_kind(request);
    TemplateRoute route;
    route.graph = heuristic_template(preset, kind);
    route.graph_name = std::string(heuristic_graph_name(preset, kind.shape));
    route.source = RouteSource::Classifier;
    route.template_ = no_template;
    return route;
}

} // namespace qorva_agent::orchestration
