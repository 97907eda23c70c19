#pragma once
// The `cronjob` tool's scheduler over the cron store: it turns the tool's requests into store
// jobs (a schedule into an expression, prompt/skills/delivery into a target) and stored jobs back
// into the flat description the model is shown.
//
//     qorva_tools::ToolFactories factories;
//     qorva_agent::backends::set_cron_tool_factory(factories);   // hidden without a store path
//
//     auto scheduler = qorva_agent::backends::wire_cron_backend(); // null without a store path
//     auto view = scheduler->create(spec);
//
// Update and trigger are one locked read-modify-write of the store, so a change made by
// someone else at the same moment (a `cron disable`, a runner recording a fire) is kept.

#include <qorva_base/clock.hpp>
#include <qorva_base/env.hpp>
#include <qorva_cron/store.hpp>
#include <qorva_tools/cronjob/scheduler.hpp>
#include <qorva_tools/framework/tool_sets.hpp>

#include <expected>
#include <memory>
#include <optional>
#include <string>

namespace qorva_agent::backends {

namespace cronjob = qorva_tools::cronjob;

/// The expression a schedule is stored as (`now` places one-shots). Invalid errors:
/// "interval must be > 0 minutes", "bad relative offset: …", "bad timestamp '…': …".
[[nodiscard]] std::expected<std::string, cronjob::CronToolError>
schedule_to_expression(const cronjob::ScheduleSpec& schedule, qorva_base::SystemTime now);

/// The description of a stored job; `name` when given, else "cron-" and 8 characters of the id.
/// `verification`: what the document's tag says; a job of an unsigned document is not
/// "scheduled" but says why it will not fire.
[[nodiscard]] cronjob::CronJobView describe_cron_job(const qorva_cron::CronJob& job,
                                                     const std::optional<std::string>& name = std::nullopt,
                                                     qorva_cron::TagVerification verification =
                                                         qorva_cron::TagVerification::Verified);

class QuorvelCronScheduler final : public cronjob::CronToolScheduler {
public:
    explicit QuorvelCronScheduler(qorva_cron::SharedCronStore store,
                                  const qorva_base::Clock& clock = qorva_base::system_clock());

    [[nodiscard]] std::expected<cronjob::CronJobView, cronjob::CronToolError>
    create(const cronjob::CronJobSpec& spec) override;
    [[nodiscard]] std::expected<std::vector<cronjob::CronJobView>, cronjob::CronToolError>
    list(bool include_disabled) override;
    [[nodiscard]] std::expected<std::optional<cronjob::CronJobView>, cronjob::CronToolError>
    get(std::string_view job_id) override;
    [[nodiscard]] std::expected<cronjob::CronJobView, cronjob::CronToolError>
    update(std::string_view job_id, const cronjob::CronJobPatch& patch) override;
    [[nodiscard]] std::expected<cronjob::CronJobView, cronjob::CronToolError>
    pause(std::string_view job_id, const std::optional<std::string>& reason) override;
    [[nodiscard]] std::expected<cronjob::CronJobView, cronjob::CronToolError>
    resume(std::string_view job_id) override;
    [[nodiscard]] std::expected<cronjob::CronJobView, cronjob::CronToolError>
    trigger(std::string_view job_id) override;
    [[nodiscard]] std::expected<cronjob::CronJobView, cronjob::CronToolError>
    remove(std::string_view job_id) override;

private:
    [[nodiscard]] std::expected<cronjob::CronJobView, cronjob::CronToolError>
    set_enabled(std::string_view job_id, bool enabled);

    qorva_cron::SharedCronStore m_store;
    const qorva_base::Clock* m_clock;
};

/// The scheduler over the default store, or null (with the warning "cronjob: store path
/// unresolvable — tool will stay hidden") when no store directory can be resolved.
[[nodiscard]] std::shared_ptr<cronjob::CronToolScheduler>
wire_cron_backend(const qorva_base::Environment& env = qorva_base::process_environment());

/// Sets the factory of `ToolKind::Cronjob`: a `CronJobTool` over `wire_cron_backend`, or none.
void set_cron_tool_factory(qorva_tools::ToolFactories& factories);

} // namespace qorva_agent::backends
