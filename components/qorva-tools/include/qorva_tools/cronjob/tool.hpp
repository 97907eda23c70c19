#pragma once
// The `cronjob` tool: one tool with an `action` (create, list, update, pause, resume, remove,
// run) through which the model manages scheduled jobs. It reads and checks the input, refuses
// dangerous prompts and script paths, reads the schedule, and hands each request to its
// `CronToolScheduler`; every answer is one compact JSON document (keys in byte order).
//
//     auto tool = std::make_unique<CronJobTool>(scheduler);
//     tool->execute({{"action", "create"}, {"schedule", "every 30m"}, {"prompt", "report"}});
//     // {"base_url":null,…,"message":"Cron job 'cron-1a2b3c4d' created.",…,"success":true}
//
// Failures answer {"error": message, "success": false} marked as an error; a call that fails
// before its scheduler call changes nothing.

#include <qorva_tools/framework/catalog_tool.hpp>
#include <qorva_tools/cronjob/scheduler.hpp>
#include <qorva_tools/services/service_tool.hpp>

#include <qorva_json/value.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qorva_tools::cronjob {

class CronJobTool final : public CatalogTool {
public:
    explicit CronJobTool(std::shared_ptr<CronToolScheduler> scheduler);

    [[nodiscard]] nlohmann::json input_schema() const override;
    [[nodiscard]] ToolOutput execute(nlohmann::json input) const override;

private:
    std::shared_ptr<CronToolScheduler> m_scheduler;
};

/// The skill names of `skills` (a list or one text) then `skill`, trimmed, blanks and repeats
/// dropped, in order of first appearance.
[[nodiscard]] std::vector<std::string> collect_skills(const nlohmann::json& input);
/// A text trimmed of White_Space and of every trailing "/"; nothing when empty or not a text.
[[nodiscard]] std::optional<std::string> read_base_url(const nlohmann::json* value);
/// What the user is told once when the model created a recurring job (a `create` call whose
/// schedule is not a one-shot, answered with success): such a job fires in later sessions
/// without a question. "The model created the recurring cron job 'NAME' (id ID): schedule
/// `SCHEDULE`, delivery to `TARGET` (or "no delivery"). It runs in later sessions too, without
/// asking; remove it with `quorvel-core cron remove ID`." Nothing for any other call.
[[nodiscard]] std::optional<std::string> created_recurring_job_notice(const nlohmann::json& input,
                                                                      std::string_view result);

/// One key per view field, absent texts as null.
[[nodiscard]] nlohmann::json job_view_to_json(const CronJobView& view);

// The answer forms of every service tool.
using qorva_tools::error_result_json;
using qorva_tools::value_to_json_text;

} // namespace qorva_tools::cronjob
