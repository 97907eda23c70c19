/*
 * Puts a stored list of cron jobs behind the cronjob tool. Requests are checked and translated on
 * the way in: a schedule becomes a five-field cron expression, and prompt, skills and deliver
 * channel become a single target. On the way out, `describe_cron_job` turns a stored job into the
 * view the tool shows, and store errors are mapped to tool errors. Nothing here fires a job; the
 * scheduler only edits the shared store, which a runner works from. The tool factory joins store,
 * scheduler and tool, and yields no tool when the store directory cannot be resolved.
 */
#include <qorva_agent/backends/cron.hpp>

#include <qorva_base/ids.hpp>
#include <qorva_base/log.hpp>
#include <qorva_base/text.hpp>
#include <qorva_base/time.hpp>
#include <qorva_base/utf8.hpp>
#include <qorva_cron/expression.hpp>
#include <qorva_tools/cronjob/tool.hpp>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <limits>

namespace qorva_agent::backends {

namespace {

using cronjob::CronToolError;
using Kind = CronToolError::Kind;
using qorva_cron::CronJob;

constexpr std::string_view log_target = "qorva_agent::tool_backends";
// How far `trigger` moves a job's creation time into the past.
constexpr std::int64_t kTriggerBackdateSeconds = 31'536'000; // 365 days
constexpr std::size_t kPromptPreviewChars = 100;

CronToolError invalid(std::string message) { return CronToolError(Kind::Invalid, std::move(message)); }

CronToolError not_found(std::string_view id) {
    return CronToolError(Kind::NotFound, fmt::format("Job '{}' not found", id));
}

// Keeps a bad expression and an unknown job apart from real storage trouble, so the tool can tell
// a wrong request from a failing store. For an unknown job the error's detail is used as the id in
// the message.
CronToolError from_store(const qorva_cron::CronError& error) {
    switch (error.kind()) {
    case qorva_cron::CronError::Kind::InvalidExpression: return invalid(error.display());
    case qorva_cron::CronError::Kind::JobNotFound: return not_found(error.detail());
    default: return CronToolError(Kind::Store, error.display());
    }
}

/// The prompt text a target carries: a slash command, a channel text, a skill's "prompt".
std::string prompt_of(const qorva_cron::TargetRepr& target) {
    if (const auto* slash = std::get_if<qorva_cron::SlashTarget>(&target)) return slash->command;
    if (const auto* channel = std::get_if<qorva_cron::ChannelTarget>(&target)) return channel->text;
    // std::get throws for any other alternative, so a new kind of target needs its own test above
    // this line.
    const auto& args = std::get<qorva_cron::SkillTarget>(target).args;
    if (args.is_object()) {
        auto it = args.find("prompt");
        if (it != args.end() && it->is_string()) return it->get<std::string>();
    }
    // Reached by a skill target whose arguments hold no "prompt" string.
    return {};
}

/// The string elements of a skill target's "skills" array, when it has one.
std::optional<std::vector<std::string>> skills_array_of(const qorva_cron::TargetRepr& target) {
    // No value means there is no array to read; an array without strings gives an empty list
    // instead. describe_cron_job depends on the difference: only the first case falls back to the
    // skill's name.
    const auto* skill = std::get_if<qorva_cron::SkillTarget>(&target);
    if (skill == nullptr || !skill->args.is_object()) return std::nullopt;
    auto it = skill->args.find("skills");
    if (it == skill->args.end() || !it->is_array()) return std::nullopt;
    std::vector<std::string> out;
    for (const auto& item : *it)
        if (item.is_string()) out.push_back(item.get<std::string>());
    return out;
}

// The order decides: a deliver channel that is not blank wins, then skills, then the bare prompt.
// A skill target is named after the first skill, while the full list and the prompt travel in its
// arguments, where prompt_of and skills_array_of find them again.
qorva_cron::TargetRepr build_target(const std::string& prompt, const std::vector<std::string>& skills,
                                    const std::optional<std::string>& deliver) {
    if (deliver && !qorva_base::trim(*deliver).empty()) return qorva_cron::ChannelTarget{*deliver, prompt};
    if (!skills.empty())
        return qorva_cron::SkillTarget{skills.front(), nlohmann::json{{"prompt", prompt}, {"skills", skills}}};
    return qorva_cron::SlashTarget{prompt};
}

/// Why a job from `spec` would not run as asked, or nothing. A job keeps only its schedule and
/// what it runs; the runner runs skills and sends channel messages, and has no way to run a bare
/// prompt (it would only log it, fire after fire). Such a job is refused rather than stored, and
/// so is a setting the job would silently drop.
std::optional<CronToolError> not_runnable(const cronjob::CronJobSpec& spec) {
    // Collects every unsupported setting before refusing, so the caller can correct them all in
    // one go.
    std::vector<std::string> dropped;
    if (spec.model) dropped.emplace_back("model");
    if (spec.provider) dropped.emplace_back("provider");
    if (spec.base_url) dropped.emplace_back("base_url");
    if (spec.script) dropped.emplace_back("script");
    if (spec.repeat) dropped.emplace_back("repeat");
    if (!dropped.empty()) {
        std::string names;
        // The separator goes before each name except the first: model and repeat give "model,
        // repeat".
        for (const auto& name : dropped) names += (names.empty() ? "" : ", ") + name;
        return invalid(fmt::format("Cron job not created: a cron job cannot carry {} (it keeps only its "
                                   "schedule and what it runs). Create it without {}.",
                                   names, dropped.size() == 1 ? "it" : "them"));
    }
    // The same blank test as in build_target, so both agree on what counts as a channel. Once both
    // checks below pass, exactly one of channel and skills is present, and create never stores a
    // bare prompt.
    const bool delivers = spec.deliver && !qorva_base::trim(*spec.deliver).empty();
    if (delivers && !spec.skills.empty()) {
        return invalid("Cron job not created: a job either runs skills or sends its prompt to the deliver "
                       "channel, not both. Create one job for each.");
    }
    if (!delivers && spec.skills.empty()) {
        return invalid("Cron job not created: a job with only a prompt would never run (the cron runner "
                       "cannot start a session for a prompt; it would only log it at each fire). What "
                       "runs: a skill job (give skills, with the prompt as the skill's input) or a "
                       "message sent to a channel (give deliver).");
    }
    return std::nullopt;
}

std::string utc_text(qorva_cron::Timestamp timestamp) {
    return qorva_base::format_rfc3339(timestamp, qorva_base::UtcOffsetStyle::NumericZero);
}

/// "+30m", "+30", "+-5": a signed count of minutes; trailing "m"s stripped.
std::expected<std::int64_t, CronToolError> relative_minutes(std::string_view rest) {
    // Receives the text after the leading "+", so "+30m" arrives as "30m" and "+-5" as "-5".
    std::string_view digits = rest;
    while (!digits.empty() && digits.back() == 'm') digits.remove_suffix(1);
    // std::from_chars accepts a minus sign but not a plus, so one plus is removed by hand.
    std::string_view number = digits;
    if (!number.empty() && number.front() == '+') number.remove_prefix(1);
    std::int64_t value = 0;
    const auto* end = number.data() + number.size();
    auto [ptr, ec] = std::from_chars(number.data(), end, value);
    // Requires the number to use up the whole text: "30h" stops at the h and is refused, as are an
    // empty text and a value too large for 64 bits.
    if (number.empty() || ec != std::errc() || ptr != end)
        return std::unexpected(invalid(fmt::format("bad relative offset: {}", rest)));
    return value;
}

} // namespace

// `now` matters only for relative one-shot times. A cron expression is passed through unchecked,
// so create and update run normalize_cron_expression on the result before it is stored.
std::expected<std::string, CronToolError> schedule_to_expression(const cronjob::ScheduleSpec& schedule,
                                                                 qorva_base::SystemTime now) {
    if (const auto* every = std::get_if<cronjob::Interval>(&schedule)) {
        const std::uint32_t m = every->minutes;
        if (m == 0) return std::unexpected(invalid("interval must be > 0 minutes"));
        if (m < 60) return fmt::format("*/{} * * * *", m);
        if (m % 60 != 0) return std::string("0 * * * *");
        const std::uint32_t h = m / 60;
        if (m < 1440 || h % 24 != 0) return fmt::format("0 */{} * * *", h);
        return fmt::format("0 0 */{} * *", m / 1440);
    }
    if (const auto* cron = std::get_if<cronjob::Cron>(&schedule)) return cron->expression;
    const std::string& when = std::get<cronjob::OneShot>(schedule).when;
    qorva_cron::Timestamp moment;
    if (when.starts_with("+")) {
        auto minutes = relative_minutes(std::string_view(when).substr(1));
        if (!minutes) return std::unexpected(minutes.error());
        const auto base = qorva_base::to_utc_timestamp(now);
        // Half of what the multiplication by 60 could bear: the product stays within half the
        // 64-bit range, which leaves room to add the current time without overflow.
        constexpr std::int64_t limit = std::numeric_limits<std::int64_t>::max() / 120;
        if (*minutes > limit || *minutes < -limit)
            return std::unexpected(invalid(fmt::format("relative offset out of range: {}", when.substr(1))));
        moment = qorva_cron::Timestamp{base.seconds + *minutes * 60, base.nanoseconds};
    } else if (auto rfc = qorva_base::parse_rfc3339_timestamp(when)) {
        moment = *rfc;
    } else {
        // Tried last, for a time without an offset, which is read as UTC. Its error is the one
        // shown when no form fits.
        auto plain = qorva_base::parse_plain_datetime_utc(when);
        if (!plain) return std::unexpected(invalid(fmt::format("bad timestamp '{}': {}", when, plain.error().display())));
        moment = qorva_base::to_utc_timestamp(*plain);
    }
    const auto civil = qorva_base::to_civil(moment);
    // The fields are minute, hour, day and month, in UTC: 5 March at 14:07:30 becomes "07 14 05 03
    // *". Seconds have no field and are dropped.
    return fmt::format("{:02} {:02} {:02} {:02} *", civil.minute, civil.hour, civil.day, civil.month);
}

// `name` comes from the request, not from the job. create and update pass on what the caller gave;
// the other calls have none, so their views show the generated name.
cronjob::CronJobView describe_cron_job(const CronJob& job, const std::optional<std::string>& name,
                                       qorva_cron::TagVerification verification) {
    cronjob::CronJobView view;
    view.job_id = job.id;
    // An id beginning 3f2a9c1e gives "cron-3f2a9c1e".
    view.name = name ? *name : "cron-" + std::string(qorva_base::truncate_to_code_points(job.id, 8));
    if (const auto* skill = std::get_if<qorva_cron::SkillTarget>(&job.target)) {
        view.skill = skill->name;
        // A skill target without a "skills" array is shown as running just the skill it is named
        // after.
        view.skills = skills_array_of(job.target).value_or(std::vector<std::string>{skill->name});
    }
    if (const auto* channel = std::get_if<qorva_cron::ChannelTarget>(&job.target)) view.deliver = channel->channel_name;
    // Cut by code points, not bytes, so a multi-byte character is never split.
    view.prompt_preview = std::string(qorva_base::truncate_to_code_points(prompt_of(job.target), kPromptPreviewChars));
    view.schedule = job.expression;
    // Two things can be absent: the calculation may fail, or it may find no further occurrence.
    // Either way next_run_at stays unset and the job is still described.
    if (auto next = qorva_cron::next_cron_occurrence(job.expression, job.reference_time()); next && *next)
        view.next_run_at = utc_text(**next);
    if (job.last_fired) view.last_run_at = utc_text(*job.last_fired);
    // A job with no recorded result gets no status at all. Any result that is neither success nor
    // error is shown as "no_sink".
    if (job.last_result) {
        if (std::holds_alternative<qorva_cron::CronFireSuccess>(*job.last_result)) {
            view.last_status = "success";
        } else if (const auto* error = std::get_if<qorva_cron::CronFireError>(&*job.last_result)) {
            view.last_status = "error: " + error->message;
        } else {
            view.last_status = "no_sink";
        }
    }
    view.enabled = job.enabled;
    view.state = job.enabled ? "scheduled" : "paused";
    // A job of an unsigned document is not scheduled, whatever its flag says.
    if (auto withheld = qorva_cron::unsigned_jobs_text(verification); withheld && job.enabled)
        view.state = std::string(*withheld);
    return view;
}

// The clock is kept as a pointer and not owned, so it must outlive the scheduler.
QuorvelCronScheduler::QuorvelCronScheduler(qorva_cron::SharedCronStore store, const qorva_base::Clock& clock)
    : m_store(std::move(store)), m_clock(&clock) {}

// Everything that can be refused is refused before the store is touched, so a rejected request
// leaves no trace in it.
std::expected<cronjob::CronJobView, CronToolError> QuorvelCronScheduler::create(const cronjob::CronJobSpec& spec) {
    if (auto refused = not_runnable(spec)) return std::unexpected(std::move(*refused));
    const auto now = m_clock->now_system();
    auto expression = schedule_to_expression(spec.schedule, now);
    if (!expression) return std::unexpected(expression.error());
    CronJob job;
    job.target = build_target(spec.prompt, spec.skills, spec.deliver);
    // Used only as a validity check; the normalized form is thrown away and the job keeps the
    // expression as written.
    if (auto checked = qorva_cron::normalize_cron_expression(*expression); !checked)
        return std::unexpected(invalid("could not build CronJob: " + checked.error().display()));
    job.id = qorva_base::Uuid::new_v4().to_string();
    job.expression = *expression;
    job.enabled = true;
    job.created_at = qorva_base::to_utc_timestamp(now);
    if (auto added = m_store->add(job); !added) return std::unexpected(from_store(added.error()));
    QLOG_DEBUG(log_target, "cronjob: created via tool surface", {{"id", job.id}, {"expr", job.expression}});
    return describe_cron_job(job, spec.name);
}

std::expected<std::vector<cronjob::CronJobView>, CronToolError> QuorvelCronScheduler::list(bool include_disabled) {
    // The checked listing also carries the outcome of the signature check, which the views need to
    // show a job as withheld instead of scheduled.
    auto checked = m_store->list_checked();
    if (!checked) return std::unexpected(from_store(checked.error()));
    std::vector<cronjob::CronJobView> out;
    for (const auto& job : checked->jobs)
        if (include_disabled || job.enabled) out.push_back(describe_cron_job(job, std::nullopt, checked->verification));
    return out;
}

std::expected<std::optional<cronjob::CronJobView>, CronToolError> QuorvelCronScheduler::get(std::string_view job_id) {
    auto checked = m_store->list_checked();
    if (!checked) return std::unexpected(from_store(checked.error()));
    for (const auto& job : checked->jobs)
        if (job.id == job_id) return describe_cron_job(job, std::nullopt, checked->verification);
    // An unknown id is an empty result, not an error; errors are left for a store that cannot be
    // read.
    return std::nullopt;
}

std::expected<cronjob::CronJobView, CronToolError>
QuorvelCronScheduler::update(std::string_view job_id, const cronjob::CronJobPatch& patch) {
    const auto now = m_clock->now_system();
    // The store's callback can return only a CronError. The tool's own error is set aside here, so
    // that an invalid schedule reaches the caller as invalid and not as a store failure.
    std::optional<CronToolError> refused;
    auto changed = m_store->modify(job_id, [&](CronJob& job) -> std::expected<void, qorva_cron::CronError> {
        if (patch.schedule) {
            auto expression = schedule_to_expression(*patch.schedule, now);
            if (!expression) {
                refused = expression.error();
                // Ends the callback; the caller of update sees `refused`, not this error.
                return std::unexpected(qorva_cron::CronError::store(refused->display()));
            }
            if (auto checked = qorva_cron::normalize_cron_expression(*expression); !checked) {
                refused = invalid(checked.error().display());
                return std::unexpected(checked.error());
            }
            job.expression = *expression;
        }
        // Any one of the three rebuilds the whole target, so the parts the patch leaves out are
        // read back from the current one. A new prompt for a channel job, for example, keeps its
        // channel.
        if (patch.prompt || patch.skills || patch.deliver) {
            const std::string prompt = patch.prompt ? *patch.prompt : prompt_of(job.target);
            std::optional<std::string> deliver = patch.deliver;
            // Tests for presence, not for text: a blank deliver in the patch does not bring back
            // the stored channel, and build_target then treats it as none.
            if (!deliver) {
                if (const auto* channel = std::get_if<qorva_cron::ChannelTarget>(&job.target))
                    deliver = channel->channel_name;
            }
            const std::vector<std::string> skills =
                patch.skills ? *patch.skills : skills_array_of(job.target).value_or(std::vector<std::string>{});
            job.target = build_target(prompt, skills, deliver);
        }
        return {};
    });
    // Must be tested before `changed`, which also holds an error in this case, but a less exact
    // one.
    if (refused) return std::unexpected(*refused);
    if (!changed) return std::unexpected(from_store(changed.error()));
    return describe_cron_job(*changed, patch.name);
}

// Changes the flag, then reads the job again to describe it with the document's current
// verification. The job can be gone by that second step, which is reported as not found.
std::expected<cronjob::CronJobView, CronToolError> QuorvelCronScheduler::set_enabled(std::string_view job_id,
                                                                                     bool enabled) {
    if (auto set = m_store->set_enabled(job_id, enabled); !set) return std::unexpected(from_store(set.error()));
    auto found = get(job_id);
    if (!found) return std::unexpected(found.error());
    if (!*found) return std::unexpected(not_found(job_id));
    return std::move(**found);
}

// The reason is accepted but not recorded.
std::expected<cronjob::CronJobView, CronToolError>
QuorvelCronScheduler::pause(std::string_view job_id, const std::optional<std::string>& /*reason*/) {
    return set_enabled(job_id, false);
}

std::expected<cronjob::CronJobView, CronToolError> QuorvelCronScheduler::resume(std::string_view job_id) {
    return set_enabled(job_id, true);
}

// Runs nothing itself. It clears the last fire and sets the creation time back 365 days, so the
// job looks as if it had long been waiting for its first run. The true creation time is
// overwritten, and the enabled flag is untouched, so a paused job stays paused.
std::expected<cronjob::CronJobView, CronToolError> QuorvelCronScheduler::trigger(std::string_view job_id) {
    const auto now = qorva_base::to_utc_timestamp(m_clock->now_system());
    auto changed = m_store->modify(job_id, [&](CronJob& job) -> std::expected<void, qorva_cron::CronError> {
        job.last_fired.reset();
        job.created_at = qorva_cron::Timestamp{now.seconds - kTriggerBackdateSeconds, now.nanoseconds};
        return {};
    });
    if (!changed) return std::unexpected(from_store(changed.error()));
    QLOG_DEBUG(log_target, "cronjob: trigger queued — next runner tick will fire", {{"id", changed->id}});
    return describe_cron_job(*changed);
}

std::expected<cronjob::CronJobView, CronToolError> QuorvelCronScheduler::remove(std::string_view job_id) {
    // Listed first because the answer describes the removed job, and this copy is what remains of
    // it afterwards.
    auto jobs = m_store->list();
    if (!jobs) return std::unexpected(from_store(jobs.error()));
    auto it = std::find_if(jobs->begin(), jobs->end(), [&](const CronJob& j) { return j.id == job_id; });
    if (it == jobs->end()) return std::unexpected(not_found(job_id));
    if (auto removed = m_store->remove(job_id); !removed) return std::unexpected(from_store(removed.error()));
    return describe_cron_job(*it);
}

// A null result means there is no usable store directory; the warning is the only place the cause
// is told.
std::shared_ptr<cronjob::CronToolScheduler> wire_cron_backend(const qorva_base::Environment& env) {
    auto store = qorva_cron::resolve_cron_store_dir(env);
    if (!store) {
        QLOG_WARN(log_target, "cronjob: store path unresolvable — tool will stay hidden",
                  {{"error", store.error().display()}});
        return nullptr;
    }
    QLOG_INFO(log_target, "cronjob: wiring QuorvelCronScheduler over default FileCronStore");
    return std::make_shared<QuorvelCronScheduler>(std::make_shared<qorva_cron::FileCronStore>(std::move(*store)));
}

void set_cron_tool_factory(qorva_tools::ToolFactories& factories) {
    factories.set(qorva_tools::ToolKind::Cronjob,
                  [](const qorva_tools::ToolBuildContext& context) -> std::unique_ptr<qorva_tools::Tool> {
                      // The variables given with the build context take precedence; the process
                      // environment serves only when there are none.
                      const qorva_base::Environment& env = context.environment.variables != nullptr
                                                               ? *context.environment.variables
                                                               : qorva_base::process_environment();
                      auto scheduler = wire_cron_backend(env);
                      // Returning no tool is how the factory leaves cronjob out, without failing
                      // the build.
                      if (!scheduler) return nullptr;
                      return std::make_unique<cronjob::CronJobTool>(std::move(scheduler));
                  });
}

} // namespace qorva_agent::backends
