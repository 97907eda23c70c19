#pragma once
// The `Skill` tool: the model runs one skill of the catalog by name.
//
//     auto tool = std::make_unique<qorva_agent::skill_tool::SkillTool>(registry, working_dir, policy);
//     tool->set_telemetry(recorder);
//     registry_of_tools.register_tool(std::move(tool));
//     // {"skill": "greet", "args": "world"} -> the expanded body, markers run in the sandbox
//
// A call resolves the name (registry, record cache, catalog entries, then sibling projects),
// asks the permission policy, writes the skill's artifacts under the working directory, and
// returns the expanded body. Artifacts are writes like any other tool's: each passes the
// session's write guard (`PathGuard::check_write`) before any is written, so the program's
// control files stay refused in every mode and the home's dot entries and PATH folders need the
// user's yes to this very call (`question_in_every_mode`). A skill the permission policy holds
// for approval is asked about the same way; where no one can be asked (the cron road) it is
// refused with a line naming `[tools.skills] allow`. Every failure is a result with the error flag set; a cancelled call
// answers "Skill execution cancelled." and kills the markers' commands. Each finished call
// (cancellation aside) reports one `SkillUseEvent` to the telemetry recorder.

#include <qorva_agent/agents/spawner.hpp>
#include <qorva_agent/orchestration/fan_out.hpp>
#include <qorva_skills/policy/policy.hpp>
#include <qorva_skills/registry/registry.hpp>
#include <qorva_skills/telemetry/telemetry.hpp>
#include <qorva_tools/framework/path_guard.hpp>
#include <qorva_tools/framework/tool.hpp>

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qorva_agent::skill_tool {

/// Runs the sub-agent of a skill whose front matter asks for a forked context. The spawner of
/// sub-agents implements it; the tool depends on this interface only.
class SkillForkSpawner {
public:
    /// What the child may differ in from its parent.
    struct Overrides {
        std::vector<std::string> allowed_tools;
        std::optional<std::string> model;
        std::optional<std::string> effort; ///< the effort level's name
        friend bool operator==(const Overrides&, const Overrides&) = default;
    };
    /// The child's answer as the call's result.
    struct Outcome {
        std::string text;
        bool is_error = false;
    };

    virtual ~SkillForkSpawner() = default;
    /// Runs one child to its end; `cancel` stops it.
    [[nodiscard]] virtual Outcome run_sub_agent(const spawner::SubAgentRequest& task, const Overrides& overrides,
                                                const qorva_runtime::CancelToken& cancel) = 0;
};

/// One call's outcome: the skill name for the use event (absent when the input named none).
struct SkillCallOutcome {
    std::optional<std::string> skill;
    std::string output;
    bool is_error = false;

    friend bool operator==(const SkillCallOutcome&, const SkillCallOutcome&) = default;
};

/// Whether the user said yes to this very call (a question put in every mode), which lets a
/// skill held for approval run and its artifacts go to places that need the user's yes.
enum class UserAnswer { NotAsked, Allowed };

class SkillTool final : public qorva_tools::Tool, public orchestration::HookDeclaringTool {
public:
    static constexpr std::string_view tool_name = "Skill";

    SkillTool(std::shared_ptr<qorva_skills::SkillRegistry> registry, std::string working_dir,
              qorva_skills::SkillPermissionPolicy policy);

    /// Replaces the telemetry recorder (the null one by default).
    void set_telemetry(std::shared_ptr<const qorva_skills::SkillUseRecorder> recorder) {
        m_telemetry = std::move(recorder);
    }
    /// The session id of calls whose context names none (`${QORVA_SESSION_ID}` and the
    /// skill-use record); a call's context that names its session wins.
    void set_session_id(std::optional<std::string> session_id) { m_session_id = std::move(session_id); }
    /// Lets skills with `context: fork` run as sub-agents (without one they fail).
    void set_spawner(std::shared_ptr<SkillForkSpawner> spawner) { m_spawner = std::move(spawner); }
    /// The session's write guard that every artifact passes; by default one with the fixed rules
    /// and the working directory's project.
    void set_path_guard(std::shared_ptr<const qorva_tools::PathGuard> guard);

    std::string_view name() const override { return tool_name; }
    std::string_view description() const override;
    nlohmann::json input_schema() const override;
    bool is_read_only(const nlohmann::json&) const override { return false; }
    qorva_tools::ToolOutput execute(nlohmann::json input) const override;
    qorva_tools::ToolOutput execute_with_context(nlohmann::json input,
                                                 const qorva_tools::ToolContext& context) const override;
    std::optional<qorva_tools::ContextOverride> context_override(const nlohmann::json& input) const override;
    qorva_tools::ToolCategory category() const override { return qorva_tools::ToolCategory::Info; }
    /// Exec (600 s) for a name the registry lacks or a skill that forks; Info (30 s) otherwise.
    qorva_tools::ToolCategory category_for(const nlohmann::json& input) const override;
    /// "Skill NAME ARGS", and " (writes PATH, PATH)" for a skill that writes artifacts.
    std::string tool_call_summary(const nlohmann::json& input) const override;
    /// Edit for a call whose skill writes artifacts (asked as a file edit is); Info otherwise.
    qorva_tools::ToolCategory approval_category(const nlohmann::json& input) const override;
    /// The permission policy's reason when it holds the skill for approval (with how
    /// `[tools.skills] allow` lets it run unasked), and the guard's `write_question` of each
    /// artifact ("artifact PATH: …"), joined with "; "; nothing when neither asks.
    std::optional<std::string> question_in_every_mode(const nlohmann::json& input) const override;
    std::optional<qorva_config::HooksConfig> hooks_for_call(const qorva_json::Value& input) const override;

    /// One call without timing and telemetry; `answer` says whether the user allowed this very
    /// call, `session_id` is what `${QORVA_SESSION_ID}` stands for (left as written when absent);
    /// `before_write`, when given, is told each artifact's path right before it is written (the
    /// program's own write, for the file watcher and the turn's copies).
    [[nodiscard]] SkillCallOutcome call(const nlohmann::json& input, const qorva_runtime::CancelToken& cancel,
                                        UserAnswer answer = UserAnswer::NotAsked,
                                        const std::optional<std::string>& session_id = std::nullopt,
                                        const qorva_tools::BeforeWriteHook* before_write = nullptr) const;

private:
    qorva_tools::ToolOutput timed(const nlohmann::json& input, const qorva_runtime::CancelToken& cancel,
                                  UserAnswer answer, const std::optional<std::string>& call_session,
                                  const qorva_tools::BeforeWriteHook* before_write) const;
    /// The skill a call names, as a call would resolve it; null when it does not resolve.
    std::shared_ptr<const qorva_skills::SkillRecord> record_of(const nlohmann::json& input) const;

    std::shared_ptr<qorva_skills::SkillRegistry> m_registry;
    std::string m_working_dir;
    qorva_skills::SkillPermissionPolicy m_policy;
    std::optional<std::string> m_session_id;
    std::shared_ptr<SkillForkSpawner> m_spawner;
    std::shared_ptr<const qorva_tools::PathGuard> m_guard;
    std::shared_ptr<const qorva_skills::SkillUseRecorder> m_telemetry =
        std::make_shared<qorva_skills::NullSkillUseRecorder>();
};

/// `name` of every catalog entry, in catalog order, joined with ", ".
[[nodiscard]] std::string available_skill_names(const qorva_skills::SkillRegistry& registry);

/// Why a name did not resolve, with the call's result text.
struct SkillResolveFailure {
    enum class Kind { NotFound, LoadError };
    Kind kind = Kind::NotFound;
    /// "Skill '<requested>' not found. Available skills: …" or "Failed to load skill …".
    std::string text;
};

/// The skill `lookup` (leading "/" already removed) names: the registry's records, its cache,
/// the catalog entries (read, parsed and cached), then the skills of sibling projects (cached).
/// `requested` is the name as given, for the failure texts. The registry's records come as the
/// catalog loaded them (the bytes read and the hooks decided at the start); a catalog entry read
/// here comes without its hooks unless the registry's project is trusted
/// (`qorva_skills::with_trusted_hooks`); a sibling project's skill is read through that
/// project's own list and decided on its own record.
[[nodiscard]] std::expected<std::shared_ptr<const qorva_skills::SkillRecord>, SkillResolveFailure>
resolve_skill_ref(qorva_skills::SkillRegistry& registry, std::string_view lookup, std::string_view requested);

} // namespace qorva_agent::skill_tool
