/*
 * Gives cron two ways to reach a skill, both fed by the inputs stored at construction. One
 * resolves a name and returns the skill's body with arguments and session id substituted; the
 * other builds a skill tool for the call and lets it execute a JSON input. The factory hands the
 * runner out behind its interface.
 */
#include <qorva_agent/cron/skill_tool_runner.hpp>

#include <qorva_agent/skill_tool/skill_tool.hpp>
#include <qorva_skills/policy/policy.hpp>
#include <qorva_skills/substitute/substitute.hpp>

namespace qorva_agent::cron {
namespace {

class SkillToolRunner final : public CronSkillRunner {
public:
    explicit SkillToolRunner(SkillToolRunnerInputs inputs) : m_inputs(std::move(inputs)) {}

    Expanded resolve_and_expand(std::string_view name, const std::optional<std::string>& argument_text,
                                std::string_view session_id) override {
        auto resolved = skill_tool::resolve_skill_ref(*m_inputs.registry, name, name);
        if (!resolved) {
            // A load error keeps its own resolution; all other failure kinds become NotFound. Both
            // come with an empty body.
            return {resolved.error().kind == skill_tool::SkillResolveFailure::Kind::LoadError ? Resolution::LoadError
                                                                                              : Resolution::NotFound,
                    {}};
        }
        // Absent and empty argument text stay distinct: the first reaches the substitution as
        // nullopt, the second as an empty view.
        std::optional<std::string_view> arguments;
        if (argument_text) arguments = *argument_text;
        return {Resolution::Found, qorva_skills::substitute_skill_body(**resolved, arguments, session_id)};
    }

    qorva_tools::ToolOutput run_skill_tool(const nlohmann::json& input, std::string_view session_id) override {
        // The tool lives for this call alone, so the session id set on it does not carry over to
        // the next run.
        skill_tool::SkillTool tool(m_inputs.registry, m_inputs.working_dir,
                                   qorva_skills::SkillPermissionPolicy::from_config(m_inputs.deny, m_inputs.allow,
                                                                                    m_inputs.auto_approve));
        tool.set_path_guard(m_inputs.guard);
        tool.set_session_id(std::string(session_id));
        return tool.execute(input);
    }

private:
    const SkillToolRunnerInputs m_inputs;
};

} // namespace

std::shared_ptr<CronSkillRunner> skill_tool_cron_runner(SkillToolRunnerInputs inputs) {
    return std::make_shared<SkillToolRunner>(std::move(inputs));
}

} // namespace qorva_agent::cron
