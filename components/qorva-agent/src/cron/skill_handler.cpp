/*
 * Runs a skill for a cron job: it expands the skill, scans the expanded body and the arguments,
 * and only then calls the skill tool. A scan hit or an error output from the tool becomes the
 * error string of the result.
 */
#include <qorva_agent/cron/skill_handler.hpp>

#include <qorva_base/ids.hpp>
#include <qorva_base/log.hpp>
#include <qorva_json/writer.hpp>

#include <fmt/format.h>

namespace qorva_agent::cron {

namespace {

class UnavailableSkillRunner final : public CronSkillRunner {
public:
    Expanded resolve_and_expand(std::string_view, const std::optional<std::string>&, std::string_view) override {
        return {};
    }
    qorva_tools::ToolOutput run_skill_tool(const nlohmann::json&, std::string_view) override {
        return qorva_tools::ToolOutput::error("Skill tool is not available in this build");
    }
};

std::string compact_or_empty(const nlohmann::json& args) {
    std::string out;
    qorva_json::append_compact(out, args);
    return out;
}

} // namespace

std::shared_ptr<CronSkillRunner> unavailable_cron_skill_runner() {
    return std::make_shared<UnavailableSkillRunner>();
}

CronSkillHandler::CronSkillHandler(std::shared_ptr<CronSkillRunner> runner) : m_runner(std::move(runner)) {}

std::expected<void, std::string> CronSkillHandler::run(std::string name, nlohmann::json args) {
    // Leading slashes are removed for the lookup, so "/deploy" is resolved as "deploy".
    std::string_view bare = name;
    while (!bare.empty() && bare.front() == '/') bare.remove_prefix(1);
    std::optional<std::string> argument_text;
    // Only a string argument can be substituted into the body; other JSON values leave the text
    // empty.
    if (args.is_string()) argument_text = args.get<std::string>();
    // One id serves both the expansion and the run, so both belong to the same session.
    const std::string session_id = qorva_base::Uuid::new_v7().to_string();
    const auto expanded = m_runner->resolve_and_expand(bare, argument_text, session_id);
    if (expanded.resolution == CronSkillRunner::Resolution::Found) {
        // The runner screened the stored target; what actually runs is the expanded body.
        for (const std::string& text : {expanded.body, compact_or_empty(args)}) {
            if (auto reason = qorva_cron::scan_cron_target(text)) {
                QLOG_WARN(kCronLogTarget, "cron skill blocked: substituted body/args failed execution-boundary scan",
                          {{"skill", name}, {"reason", *reason}});
                return std::unexpected(fmt::format("cron skill '{}' blocked before dispatch: {}", name, *reason));
            }
        }
    }
    const auto output = m_runner->run_skill_tool(nlohmann::json{{"skill", name}, {"args", args}}, session_id);
    if (output.is_error) return std::unexpected(output.output);
    return {};
}

} // namespace qorva_agent::cron
