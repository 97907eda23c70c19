#pragma once
// Word matching on a user's request, without a model: its scope and shape, the graph those
// choose, and whether it looks like a multi-step workflow.
//
//     auto kind = qorva_agent::orchestration::classify_request_kind("Please CRITIQUE this, then fix
//     it");
//     // kind.shape == RequestShape::Critique, kind.scope == RequestScope::Small
//     auto signals = qorva_agent::orchestration::detect_workflow_signals("do it in parallel for
//     each file");
//     // signals->summary == "workflow signals: for each, in parallel", signals->confidence == 1.0
//
// Matching is on the request lower-cased by Unicode rules; a phrase matches when it occurs
// anywhere as a plain substring, and counts once however often it occurs.

#include <cstdint>
#include <optional>
#include <qorva_agent/orchestration/graph.hpp>
#include <string>
#include <string_view>

namespace qorva_agent::orchestration {

enum class RequestScope : std::uint8_t { Small = 0, Broad = 1, Large = 2 };
enum class RequestShape : std::uint8_t { Plain = 0, Critique = 1, FanOut = 2, Sequential = 3 };

struct RequestKind {
    std::string text; ///< the request as given (not lower-cased)
    RequestScope scope = RequestScope::Small;
    RequestShape shape = RequestShape::Plain;
    friend bool operator==(const RequestKind&, const RequestKind&) = default;
};

struct WorkflowSignals {
    std::string summary;     ///< "workflow signals: " and the matched signals joined with ", "
    float confidence = 0.0F; ///< min(score / 4, 1), at least 0.5
    friend bool operator==(const WorkflowSignals&, const WorkflowSignals&) = default;
};

/// The template preset that selects by shape (also what an absent preset is stored as: 5).
inline constexpr std::uint8_t preset_by_shape = 4;
inline constexpr std::uint8_t preset_absent = 5;

/// Shape: critique phrases, then fan-out, then sequential, else Plain. Scope: large phrases,
/// then broad, then small, else Broad for 7 or more words and Small for fewer.
[[nodiscard]] RequestKind classify_request_kind(std::string_view request);

/// Preset 0: one agent "main" with the literal input {}; 1: fan-out over "worker_a",
/// "worker_b", "worker_c" (Merge); 2: pipeline "step1", "step2", "step3"; 3: self-critique
/// "doer"/"critic", 3 passes; any other preset by the shape: Plain as 0, Critique as 3, FanOut
/// over "search_a", "search_b", "search_c" (Merge), Sequential a pipeline "step1", "step2".
/// Pipeline steps read the whole state.
[[nodiscard]] OrchestrationGraph heuristic_template(std::uint8_t preset, const RequestKind& kind);

/// Strong phrases score 2, weak ones 1, a numbered or first/second/then enumeration 1; a score
/// below 2 gives nothing.
[[nodiscard]] std::optional<WorkflowSignals> detect_workflow_signals(std::string_view request);

} // namespace qorva_agent::orchestration
