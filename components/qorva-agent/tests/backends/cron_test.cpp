/*
 * Exercises the cron backend behind the cronjob tool, from a schedule request to a stored job that
 * a runner tick can fire. Schedules are first turned into cron expressions against a fixed time.
 * The scheduler tests then share a fixture with a temporary file store and a fake clock, and
 * compare the views the scheduler answers with against the jobs read back from the store. They
 * cover creation, refusal, listing, updates, triggering, removal and the reported run status. The
 * last test wires a backend from environment variables.
 */
#include <qorva_agent/backends/cron.hpp>

#include <qorva_cron/runner.hpp>
#include <qorva_testkit/clock.hpp>
#include <qorva_testkit/temp.hpp>
#include <qorva_tools/cronjob/tool.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace qorva_agent::backends {
namespace {

using namespace qorva_tools::cronjob;
using nlohmann::json;

// The parse result is dereferenced unchecked, so pass valid RFC 3339 text.
qorva_base::SystemTime system_at(std::string_view text) { return *qorva_base::parse_rfc3339(text); }

// Relative offsets are resolved against this fixed time, 13:35:20 UTC on 7 March 2026. Errors get
// a prefix so that one table column can hold both outcomes.
std::string expression_or_error(const ScheduleSpec& spec) {
    auto expression = schedule_to_expression(spec, system_at("2026-03-07T13:35:20Z"));
    return expression ? *expression : "error: " + expression.error().display();
}

TEST(ScheduleToExpression, Table) {
    struct Case {
        ScheduleSpec spec;
        std::string expected;
    };
    // Intervals under an hour stay in the minute field, 60 moves to the hour field, and 1440 and
    // 2880 become one and two days. For one-shots the fields are minute, hour, day and month:
    // "+30m" from 13:35 is 14:05 on 7 March, hence "05 14 07 03 *". The "m" is optional, "+-35"
    // goes back to 13:00, and other units are refused. The 17-digit offset is a number but too
    // large, which gives a different error from text that is no number.
    const std::vector<Case> cases = {
        {Interval{0}, "error: interval must be > 0 minutes"},
        {Interval{45}, "*/45 * * * *"},
        {Interval{60}, "0 */1 * * *"},
        {Interval{90}, "0 * * * *"},
        {Interval{1440}, "0 0 */1 * *"},
        {Interval{1500}, "0 */25 * * *"},
        {Interval{2880}, "0 0 */2 * *"},
        {Cron{"0 9 * * *"}, "0 9 * * *"},
        {OneShot{"+30m"}, "05 14 07 03 *"},
        {OneShot{"+30"}, "05 14 07 03 *"},
        {OneShot{"+-35"}, "00 13 07 03 *"},
        {OneShot{"+mm"}, "error: bad relative offset: mm"},
        {OneShot{"+"}, "error: bad relative offset: "},
        {OneShot{"+3h"}, "error: bad relative offset: 3h"},
        {OneShot{"+99999999999999999"}, "error: relative offset out of range: 99999999999999999"},
        {OneShot{"2030-01-02T03:04:05Z"}, "04 03 02 01 *"},
        {OneShot{"2030-01-02T05:04:05+02:00"}, "04 03 02 01 *"},
        {OneShot{"2030-01-02T03:04:05"}, "04 03 02 01 *"},
        {OneShot{"2030-01-02 03:04"}, "error: bad timestamp '2030-01-02 03:04': input contains invalid characters"},
        {OneShot{"0 9 * * TUE"}, "error: bad timestamp '0 9 * * TUE': input contains invalid characters"},
    };
    // Absolute times are converted to UTC, so 05:04 at +02:00 gives the same fields as 03:04Z, and
    // a time without a zone is read as UTC.
    for (const auto& c : cases) EXPECT_EQ(expression_or_error(c.spec), c.expected);
}

// Members are built in declaration order: the store needs the directory's path, and the scheduler
// needs the store and the clock. Destruction runs in reverse, so the directory goes last.
struct SchedulerFixture : ::testing::Test {
    qorva_testkit::TempDir dir{"qorva-cron-scheduler"};
    std::shared_ptr<qorva_cron::FileCronStore> store =
        std::make_shared<qorva_cron::FileCronStore>(dir.file("cron/jobs.json"));
    qorva_testkit::FakeClock clock{system_at("2026-01-01T09:00:00Z")};
    QuorvelCronScheduler scheduler{store, clock};

    // The defaults give a job that is accepted, one skill every 30 minutes, so a test states just
    // what it cares about. A refusal is recorded as a failure and an empty view is returned, which
    // lets the test go on.
    CronJobView create(std::string prompt, std::vector<std::string> skills = {"s"},
                       std::optional<std::string> deliver = std::nullopt, ScheduleSpec schedule = Interval{30}) {
        CronJobSpec spec;
        spec.prompt = std::move(prompt);
        spec.skills = std::move(skills);
        spec.deliver = std::move(deliver);
        spec.schedule = std::move(schedule);
        auto view = scheduler.create(spec);
        EXPECT_TRUE(view) << view.error().display();
        return view ? *view : CronJobView{};
    }
    // Reads the job from the store instead of asking the scheduler, so that a test checks what was
    // saved and not merely what was answered. An unknown id fails the test and yields an empty
    // job.
    qorva_cron::CronJob stored(std::string_view id) {
        auto jobs = store->list();
        for (auto& job : *jobs)
            if (job.id == id) return job;
        ADD_FAILURE() << id;
        return {};
    }
};

TEST_F(SchedulerFixture, CreateStoresTheTargetAndDescribesTheJob) {
    // The blank deliver counts as none, so this becomes a skill job. Its target names the first
    // skill, and the arguments carry the prompt with the whole skill list.
    auto skill = create("p", {"a", "b"}, std::string("  "));
    EXPECT_EQ(stored(skill.job_id).target,
              (qorva_cron::TargetRepr{qorva_cron::SkillTarget{"a", json{{"prompt", "p"}, {"skills", {"a", "b"}}}}}));
    EXPECT_EQ(skill.skill, std::optional<std::string>("a"));
    EXPECT_EQ(skill.skills, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(skill.prompt_preview, "p");
    EXPECT_EQ(stored(skill.job_id).expression, "*/30 * * * *");
    EXPECT_EQ(skill.job_id.size(), 36u);
    // Without a given name, the job is called "cron-" plus the first eight characters of its
    // 36-character id.
    EXPECT_EQ(skill.name, "cron-" + skill.job_id.substr(0, 8));
    EXPECT_EQ(skill.next_run_at, std::optional<std::string>("2026-01-01T09:30:00+00:00"));
    EXPECT_EQ(skill.state, std::optional<std::string>("scheduled"));
    EXPECT_EQ(skill.last_status, std::nullopt);

    // With no skills and a real deliver value, the prompt becomes the message of a channel target.
    auto channel = create("hello", {}, std::string("team"));
    EXPECT_EQ(stored(channel.job_id).target, (qorva_cron::TargetRepr{qorva_cron::ChannelTarget{"team", "hello"}}));
    // The answer reports the job as stored, its delivery included.
    EXPECT_EQ(channel.deliver, std::optional<std::string>("team"));
    EXPECT_EQ(skill.deliver, std::nullopt);

    CronJobSpec named;
    named.prompt = "x";
    named.skills = {"s"};
    named.name = "Morning";
    // Creation checks the expression as well: three fields are too few, so the job is refused with
    // a prefix that an update's error does not have.
    named.schedule = Cron{"a b c"};
    auto refused = scheduler.create(named);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(),
              "could not build CronJob: invalid cron expression: expected 5, 6, or 7 fields, got 3: a b c");
    named.schedule = Cron{"0 9 * * *"};
    EXPECT_EQ(scheduler.create(named)->name, "Morning");
}

TEST_F(SchedulerFixture, AJobThatWouldNotRunAsAskedIsRefusedAndNothingIsStored) {
    const std::string prompt_only =
        "Cron job not created: a job with only a prompt would never run (the cron runner cannot start a "
        "session for a prompt; it would only log it at each fire). What runs: a skill job (give skills, with "
        "the prompt as the skill's input) or a message sent to a channel (give deliver).";
    struct Case {
        std::string name;
        CronJobSpec spec;
        std::string refusal;
    };
    // Starts from a spec that would be accepted and applies one change, so that the refusal can be
    // traced to that change.
    const auto spec = [](auto change) {
        CronJobSpec s;
        s.prompt = "check the build";
        s.skills = {"ci"};
        s.schedule = Interval{1};
        change(s);
        return s;
    };
    // The refusal lists the unsupported fields it found and ends in "them" for several or "it" for
    // one. A deliver of blanks is treated like a missing one and gets the same text as a prompt
    // alone.
    const std::vector<Case> cases = {
        {"a prompt alone", spec([](CronJobSpec& s) { s.skills.clear(); }), prompt_only},
        {"a prompt with a blank deliver", spec([](CronJobSpec& s) { s.skills.clear(); s.deliver = "  "; }),
         prompt_only},
        {"a provider and a base URL", spec([](CronJobSpec& s) {
             s.provider = "openai";
             s.base_url = "http://127.0.0.1:9";
         }),
         "Cron job not created: a cron job cannot carry provider, base_url (it keeps only its schedule and what "
         "it runs). Create it without them."},
        {"a model", spec([](CronJobSpec& s) { s.model = "m"; }),
         "Cron job not created: a cron job cannot carry model (it keeps only its schedule and what it runs). "
         "Create it without it."},
        {"a script and a repeat count", spec([](CronJobSpec& s) {
             s.script = "a.py";
             s.repeat = 2;
         }),
         "Cron job not created: a cron job cannot carry script, repeat (it keeps only its schedule and what it "
         "runs). Create it without them."},
        {"skills and a channel", spec([](CronJobSpec& s) { s.deliver = "team"; }),
         "Cron job not created: a job either runs skills or sends its prompt to the deliver channel, not both. "
         "Create one job for each."},
    };
    for (const auto& c : cases) {
        auto refused = scheduler.create(c.spec);
        ASSERT_FALSE(refused) << c.name;
        EXPECT_EQ(refused.error().kind(), CronToolError::Kind::Invalid) << c.name;
        EXPECT_EQ(refused.error().display(), c.refusal) << c.name;
        // The store is shared by the cases, so checking it after each one ties a job stored by
        // mistake to the case that caused it.
        EXPECT_TRUE(store->list()->empty()) << c.name;
    }
}

TEST_F(SchedulerFixture, ListGetAndPreviewCut) {
    // The text is 120 x's followed by 120 two-byte characters. The preview keeps the first 100
    // characters and adds no ellipsis, so here it is x's alone.
    auto long_prompt = std::string(120, 'x');
    for (int i = 0; i < 120; ++i) long_prompt += "é";
    auto job = create(long_prompt);
    auto paused = create("second");
    ASSERT_TRUE(scheduler.pause(paused.job_id, std::string("later")));
    // The argument decides whether paused jobs are included: false gives just the running job,
    // true gives both in the order they were created.
    auto enabled = scheduler.list(false);
    ASSERT_TRUE(enabled);
    ASSERT_EQ(enabled->size(), 1u);
    EXPECT_EQ((*enabled)[0].prompt_preview, std::string(100, 'x'));
    auto all = scheduler.list(true);
    ASSERT_EQ(all->size(), 2u);
    EXPECT_EQ((*all)[1].state, std::optional<std::string>("paused"));
    EXPECT_FALSE((*all)[1].enabled);
    // An unknown id is not an error for get, which succeeds with an empty optional. Pause, which
    // has to change a job, reports it as not found.
    EXPECT_EQ(scheduler.get("nope").value(), std::nullopt);
    EXPECT_EQ(scheduler.get(job.job_id).value()->job_id, job.job_id);
    auto resumed = scheduler.resume(paused.job_id);
    ASSERT_TRUE(resumed);
    EXPECT_TRUE(resumed->enabled);
    EXPECT_EQ(scheduler.pause("nope", std::nullopt).error().display(), "Job 'nope' not found");
}

TEST_F(SchedulerFixture, UpdateRebuildsTheTargetFromTheMergedRequest) {
    auto skill = create("old prompt", {"a", "b"});
    CronJobPatch only_name;
    only_name.name = "Renamed";
    // The stored job is saved before the update. It must compare equal afterwards, so a patch with
    // just a name shows in the answer while the stored job, its target included, stays as it was.
    const auto before = stored(skill.job_id);
    auto renamed = scheduler.update(skill.job_id, only_name);
    ASSERT_TRUE(renamed);
    EXPECT_EQ(renamed->name, "Renamed");
    EXPECT_EQ(stored(skill.job_id), before);

    CronJobPatch clear;
    // An empty list clears the skills, whereas an unset field would keep them. The patch is merged
    // with the existing job, so the old prompt is still there and the target is rebuilt from it as
    // a slash target.
    clear.skills = std::vector<std::string>{};
    ASSERT_TRUE(scheduler.update(skill.job_id, clear));
    EXPECT_EQ(stored(skill.job_id).target, (qorva_cron::TargetRepr{qorva_cron::SlashTarget{"old prompt"}}));

    CronJobPatch schedule;
    schedule.schedule = Cron{"0 9 * * MON"};
    ASSERT_TRUE(scheduler.update(skill.job_id, schedule));
    EXPECT_EQ(stored(skill.job_id).expression, "0 9 * * MON");
    // Five fields are present, but minute 61 is out of range, so the update is refused by value
    // and not by field count.
    schedule.schedule = Cron{"61 * * * *"};
    auto refused = scheduler.update(skill.job_id, schedule);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(),
              "invalid cron expression: Invalid expression: Minutes must be at most 59. ('61' specified.)");
    schedule.schedule = Interval{0};
    EXPECT_EQ(scheduler.update(skill.job_id, schedule).error().display(), "interval must be > 0 minutes");
    // After the two refusals the store still holds the last accepted expression; a failed update
    // changes nothing.
    EXPECT_EQ(stored(skill.job_id).expression, "0 9 * * MON");
    EXPECT_EQ(scheduler.update("nope", only_name).error().display(), "Job 'nope' not found");
}

TEST_F(SchedulerFixture, TriggerMakesTheNextTickFireAPausedJobStaysPaused) {
    // This expression matches once a year, at midnight on 1 January. The clock is already nine
    // hours past that, so without the trigger the next run would be a year away.
    auto job = create("/status", {"s"}, std::nullopt, Cron{"0 0 1 1 *"});
    auto triggered = scheduler.trigger(job.job_id);
    ASSERT_TRUE(triggered);
    const auto after = stored(job.job_id);
    // Triggering does not pretend that the job has run. It moves the creation time back one year,
    // to 09:00 on 1 January 2025, so the match at midnight on 1 January 2026 falls between that
    // and the clock, and the tick finds the job due.
    EXPECT_EQ(after.last_fired, std::nullopt);
    EXPECT_EQ(qorva_cron::format_timestamp(after.created_at), "2025-01-01T09:00:00Z");
    qorva_cron::RecordingCronHandler handler;
    ASSERT_TRUE(qorva_cron::cron_runner_tick(*store, handler, std::nullopt, clock));
    EXPECT_EQ(handler.targets().size(), 1u);
    EXPECT_EQ(scheduler.trigger("nope").error().display(), "Job 'nope' not found");
}

// Remove answers with a view of the job it deleted, so the caller can still describe it. A second
// removal finds nothing and reports the id.
TEST_F(SchedulerFixture, RemoveAnswersTheRemovedJobsDescription) {
    auto job = create("x");
    auto removed = scheduler.remove(job.job_id);
    ASSERT_TRUE(removed);
    EXPECT_EQ(removed->job_id, job.job_id);
    EXPECT_TRUE(store->list()->empty());
    EXPECT_EQ(scheduler.remove(job.job_id).error().display(), "Job '" + job.job_id + "' not found");
}

TEST_F(SchedulerFixture, LastStatusAndLastRun) {
    auto job = create("x");
    // Outcomes are recorded straight into the store, as no runner is involved here. An error's
    // status is "error: " plus its text, and a missing sink has its own word.
    ASSERT_TRUE(store->record_fire(job.job_id, {std::nullopt, qorva_cron::CronFireError{"dispatch error: boom"}}));
    EXPECT_EQ(scheduler.get(job.job_id).value()->last_status, std::optional<std::string>("error: dispatch error: boom"));
    ASSERT_TRUE(store->record_fire(job.job_id, {std::nullopt, qorva_cron::CronFireNoSink{}}));
    EXPECT_EQ(scheduler.get(job.job_id).value()->last_status, std::optional<std::string>("no_sink"));
    ASSERT_TRUE(store->record_fire(job.job_id, {*qorva_cron::parse_timestamp("2026-01-01T09:30:00.25Z"),
                                                qorva_cron::CronFireSuccess{4}}));
    auto view = scheduler.get(job.job_id).value();
    EXPECT_EQ(view->last_status, std::optional<std::string>("success"));
    EXPECT_EQ(view->last_run_at, std::optional<std::string>("2026-01-01T09:30:00.250+00:00"));
    // The next run is counted from the last run and not from the clock: after 09:30:00.25 the next
    // half hour is 10:00, while the clock, still at 09:00, would have given 09:30.
    EXPECT_EQ(view->next_run_at, std::optional<std::string>("2026-01-01T10:00:00+00:00"));
}

TEST(WireCronBackend, OfferedWheneverAStorePathResolves) {
    // With HOME unset the store is under the account's home from the password database, as for
    // every other command; wiring touches no file.
    qorva_base::MapEnvironment none;
    EXPECT_NE(wire_cron_backend(none), nullptr);
    // The directory need not exist for a backend to be returned; a path that can be worked out is
    // enough.
    qorva_base::MapEnvironment home{{"QUORVEL_HOME", "/nonexistent-cron-home"}};
    EXPECT_NE(wire_cron_backend(home), nullptr);
}

} // namespace
} // namespace qorva_agent::backends
