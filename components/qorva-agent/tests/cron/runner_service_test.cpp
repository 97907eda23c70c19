#include <qorva_agent/cron/handler.hpp>
#include <qorva_agent/cron/runner_service.hpp>
#include <qorva_agent/cron/skill_handler.hpp>

#include <qorva_base/log.hpp>
#include <qorva_cron/history.hpp>
#include <qorva_cron/store.hpp>
#include <qorva_runtime/pool.hpp>
#include <qorva_testkit/temp.hpp>

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

namespace qorva_agent::cron {
namespace {

/// A skill seam that knows one skill and tells the test when it ran.
struct SignallingSkillRunner final : CronSkillRunner {
    std::mutex mutex;
    std::condition_variable ran;
    int runs = 0;
    Expanded resolve_and_expand(std::string_view name, const std::optional<std::string>&, std::string_view) override {
        if (name != "report") return {};
        return {Resolution::Found, "write the report"};
    }
    qorva_tools::ToolOutput run_skill_tool(const nlohmann::json&, std::string_view) override {
        {
            std::lock_guard lock(mutex);
            ++runs;
        }
        ran.notify_all();
        return qorva_tools::ToolOutput::success("done");
    }
    bool wait_for_run() {
        std::unique_lock lock(mutex);
        return ran.wait_for(lock, std::chrono::seconds(30), [&] { return runs > 0; });
    }
};

qorva_cron::CronJob due_job(std::string id, qorva_cron::TargetRepr target) {
    qorva_cron::CronJob job;
    job.id = std::move(id);
    job.expression = "* * * * *";
    job.target = std::move(target);
    job.created_at = *qorva_cron::parse_timestamp("2026-01-01T00:00:00Z");
    return job;
}

TEST(AgentCronRunner, FiresASkillJobThroughTheSkillHandlerAndLogsASlashJobAsFired) {
    qorva_testkit::TempDir home("qorva-agent-cron");
    qorva_base::MapEnvironment env{{"QUORVEL_HOME", home.path().string()}};
    auto store = qorva_cron::resolve_cron_store_dir(env);
    ASSERT_TRUE(store);
    // The slash job first: the skill job's run tells the test that both were looked at.
    ASSERT_TRUE(store->add(due_job("slash", qorva_cron::SlashTarget{"/status"})));
    ASSERT_TRUE(store->add(due_job("skill", qorva_cron::SkillTarget{"report", nullptr})));
    auto skills = std::make_shared<SignallingSkillRunner>();
    auto handler = std::make_shared<EngineCronHandler>(nullptr, std::make_shared<CronSkillHandler>(skills), nullptr);
    qorva_runtime::Runtime runtime;
    auto runner = start_cron_runner(runtime, {.handler = handler, .period = std::chrono::milliseconds(50),
                                              .environment = &env});
    ASSERT_NE(runner, nullptr);
    // A second bootstrap in this process gets the same runner.
    EXPECT_EQ(start_cron_runner(runtime, {.handler = handler, .environment = &env}), runner);
    ASSERT_TRUE(skills->wait_for_run());
    runner->stop();
    auto jobs = store->list();
    ASSERT_TRUE(jobs);
    ASSERT_EQ(jobs->size(), 2u);
    // Without a slash dispatcher the fire is logged and counts as done: not due again at once.
    EXPECT_TRUE((*jobs)[0].last_fired.has_value());
    ASSERT_TRUE((*jobs)[0].last_result.has_value());
    EXPECT_TRUE(std::holds_alternative<qorva_cron::CronFireSuccess>(*(*jobs)[0].last_result));
    EXPECT_TRUE((*jobs)[1].last_fired.has_value());
    EXPECT_TRUE(std::holds_alternative<qorva_cron::CronFireSuccess>(*(*jobs)[1].last_result));
    const auto history = qorva_cron::default_cron_history_path(env);
    EXPECT_EQ(qorva_cron::read_cron_history("slash", 10, history).size(), 1u);
    EXPECT_EQ(qorva_cron::read_cron_history("skill", 10, history).size(), 1u);
    // Once stopped, the next start makes a new runner.
    auto next = start_cron_runner(runtime, {.handler = handler, .environment = &env});
    EXPECT_NE(next, runner);
}

} // namespace
} // namespace qorva_agent::cron
