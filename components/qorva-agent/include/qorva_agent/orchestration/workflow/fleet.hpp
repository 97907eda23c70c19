#pragma once
// A wave of more than ten agents goes to the fleet as one dispatch; the fleet answers in its own
// order, maybe for fewer requests, or fails as a whole. dispatch_fanout gives back exactly one
// answer per request, in request order, each gap a failed answer with a readable text.
//
//     auto answers = dispatch_fanout(std::move(pairs), context);   // answers[i].first == pairs[i].first

#include <qorva_agent/orchestration/workflow/run.hpp>

#include <string>
#include <utility>
#include <vector>

namespace qorva_agent::orchestration::workflow {

/// Group name "workflow-fanout-{k}". Never fails.
[[nodiscard]] std::vector<std::pair<std::string, SubAgentResult>>
dispatch_fanout(std::vector<std::pair<std::string, SubAgentRequest>> requests, const DispatchContext& context);

} // namespace qorva_agent::orchestration::workflow
