#pragma once
// The cron skill handler's seam filled by the Skill tool: resolution as the tool resolves,
// expansion of the body for the invocation, and a run of a fresh Skill tool per call.
//
//     auto runner = qorva_agent::cron::skill_tool_cron_runner(
//         {.registry = registry, .working_dir = cwd, .deny = deny, .allow = allow, .auto_approve = mode});
//     auto handler = std::make_shared<CronSkillHandler>(runner);
//
// Every run builds its permission policy afresh from the copied lists and uses a tool with no
// sub-agent spawner and the dropping use recorder: a scheduled run leaves no use record.

#include <qorva_agent/cron/skill_handler.hpp>
#include <qorva_skills/registry/registry.hpp>
#include <qorva_tools/framework/path_guard.hpp>

#include <memory>
#include <string>
#include <vector>

namespace qorva_agent::cron {

struct SkillToolRunnerInputs {
    std::shared_ptr<qorva_skills::SkillRegistry> registry;
    std::string working_dir;
    std::vector<std::string> deny;
    std::vector<std::string> allow;
    bool auto_approve = false;
    /// The session's write guard, which every artifact passes; no one answers a question here,
    /// so what it holds for the user's yes stays refused.
    std::shared_ptr<const qorva_tools::PathGuard> guard;
};

[[nodiscard]] std::shared_ptr<CronSkillRunner> skill_tool_cron_runner(SkillToolRunnerInputs inputs);

} // namespace qorva_agent::cron
