#pragma once
// The skill dispatcher of the cron handler: it resolves the job's skill the way the Skill tool
// does, expands its body for this invocation, screens the expanded body and the arguments at the
// execution boundary (the runner only ever saw the stored target), and runs the skill through a
// fresh Skill tool.
//
//     auto skills = std::make_shared<CronSkillHandler>(runner);   // runner: the skill seam
//     auto done = skills->run("/deploy", "--force");               // error text on failure
//
// A refused fire logs the warning "cron skill blocked: substituted body/args failed
// execution-boundary scan" (fields `skill`, `reason`) and fails with "cron skill '<name>'
// blocked before dispatch: <reason>"; nothing runs. An unresolvable skill is not scanned: the
// Skill tool reports its own error, which becomes the failure message unchanged. Each fire is a
// run of its own: a fresh id stands for `${QORVA_SESSION_ID}` in what is screened and what runs.

#include <qorva_agent/cron/handler.hpp>
#include <qorva_tools/framework/tool.hpp>

#include <qorva_json/value.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace qorva_agent::cron {

/// What the handler needs of the skill subsystem: resolution with body expansion, and a run of
/// the Skill tool (a fresh one per call, no sub-agent spawner, no skill-use recording).
class CronSkillRunner {
public:
    enum class Resolution { Found, NotFound, LoadError };
    struct Expanded {
        Resolution resolution = Resolution::NotFound;
        /// The substituted body (with its "Base directory for this skill: " line), when found.
        std::string body;
    };

    virtual ~CronSkillRunner() = default;
    /// Resolves `name` (leading "/" already removed) and expands the body with `argument_text`
    /// (the arguments when they are a JSON string) and the fire's `session_id`.
    [[nodiscard]] virtual Expanded resolve_and_expand(std::string_view name,
                                                      const std::optional<std::string>& argument_text,
                                                      std::string_view session_id) = 0;
    /// Executes the Skill tool with {"skill": …, "args": …} in the fire's `session_id`.
    [[nodiscard]] virtual qorva_tools::ToolOutput run_skill_tool(const nlohmann::json& input,
                                                                 std::string_view session_id) = 0;
};

/// The runner of a build without the Skill tool: nothing resolves, and every run answers the
/// error "Skill tool is not available in this build".
[[nodiscard]] std::shared_ptr<CronSkillRunner> unavailable_cron_skill_runner();

class CronSkillHandler final : public SkillDispatcher {
public:
    explicit CronSkillHandler(std::shared_ptr<CronSkillRunner> runner);
    [[nodiscard]] std::expected<void, std::string> run(std::string name, nlohmann::json args) override;

private:
    std::shared_ptr<CronSkillRunner> m_runner;
};

} // namespace qorva_agent::cron
