/*
 * Sends a group of sub-agent requests out in one fleet dispatch and returns one result per
 * request, in request order. Answers may come back in any order or be absent: they are matched to
 * ids by name, and an id without an answer gets a failed result.
 */
#include <qorva_agent/orchestration/workflow/fleet.hpp>

#include <fmt/format.h>

#include <unordered_map>

namespace qorva_agent::orchestration::workflow {

std::vector<std::pair<std::string, SubAgentResult>>
dispatch_fanout(std::vector<std::pair<std::string, SubAgentRequest>> requests, const DispatchContext& context) {
    std::vector<std::string> ids;
    ids.reserve(requests.size());
    std::vector<SubAgentRequest> moved;
    moved.reserve(requests.size());
    for (auto& [id, request] : requests) {
        ids.push_back(id);
        moved.push_back(std::move(request));
    }
    requests.clear();
    const std::string group = fmt::format("workflow-fanout-{}", ids.size());
    auto answers = context.spawner.dispatch_fleet(group, std::move(moved), context.cancel);

    // The keys are views into `ids`, so that vector must not change until the lookups are done.
    // The strings are moved out only in the last loop, after the final lookup.
    std::unordered_map<std::string_view, std::size_t> wanted;
    for (std::size_t i = 0; i < ids.size(); ++i) wanted.emplace(ids[i], i);
    std::vector<std::optional<SubAgentResult>> filed(ids.size());
    std::vector<SubAgentResult> unclaimed;
    for (auto& answer : answers) {
        const auto found = wanted.find(answer.name);
        if (found != wanted.end()) {
            filed[found->second] = std::move(answer);
        } else {
            unclaimed.push_back(std::move(answer));
        }
    }
    std::vector<std::pair<std::string, SubAgentResult>> paired;
    paired.reserve(ids.size());
    for (std::size_t i = 0; i < ids.size(); ++i) {
        if (filed[i]) {
            paired.emplace_back(std::move(ids[i]), std::move(*filed[i]));
            continue;
        }
        SubAgentResult gap;
        gap.name = ids[i];
        // An answer under an unknown name may explain the gap, so the text of the first such
        // answer is preferred to the generic message. Each gap gets that same text.
        gap.text = unclaimed.empty() ? fmt::format("fleet dispatch returned no result for `{}`", ids[i])
                                     : unclaimed.front().text;
        gap.failed = true;
        paired.emplace_back(std::move(ids[i]), std::move(gap));
    }
    return paired;
}

} // namespace qorva_agent::orchestration::workflow
