// The agents announced to the detached daemon, and what the daemon then does with a due job.

#include <qorva_cron/presence.hpp>

#include <qorva_base/pid.hpp>
#include <qorva_cron/history.hpp>
#include <qorva_cron/runner.hpp>
#include <qorva_testkit/clock.hpp>
#include <qorva_testkit/temp.hpp>

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

namespace qorva_cron {
namespace {
namespace presence_test {

namespace fs = std::filesystem;

/// A pid that named a process once and names none now.
pid_t ended_pid() {
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    int status = 0;
    (void)::waitpid(child, &status, 0);
    return child;
}

TEST(AgentAnnouncement, CountsWhileItsProcessRunsAndGoesWithIt) {
    qorva_testkit::TempDir dir{"qorva-cron-presence"};
    const fs::path agents = agents_dir(dir.path());
    {
        auto here = AgentAnnouncement::make(agents, {"slack", "mail"});
        ASSERT_TRUE(here);
        const auto seen = running_agents(agents);
        ASSERT_EQ(seen.size(), 1U);
        EXPECT_EQ(seen[0], (RunningAgent{::getpid(), qorva_base::own_start_time(), {"slack", "mail"}}));
    }
    EXPECT_TRUE(running_agents(agents).empty());
    EXPECT_TRUE(fs::is_empty(agents));
}

// An end that skips the owners' destructors (a stop signal's) withdraws every record this
// process holds; the owners going later changes nothing.
TEST(AgentAnnouncement, WithdrawnAtAnEndThatSkipsItsOwner) {
    qorva_testkit::TempDir dir{"qorva-cron-presence"};
    const fs::path agents = agents_dir(dir.path());
    auto here = AgentAnnouncement::make(agents, {"slack"});
    ASSERT_TRUE(here);
    ASSERT_EQ(running_agents(agents).size(), 1U);
    withdraw_agent_announcements();
    EXPECT_TRUE(fs::is_empty(agents));
    EXPECT_TRUE(running_agents(agents).empty());
    here.reset();
    // A new announcement after a withdrawal is held and withdrawn again.
    auto again = AgentAnnouncement::make(agents, {});
    ASSERT_TRUE(again);
    EXPECT_EQ(running_agents(agents).size(), 1U);
    withdraw_agent_announcements();
    EXPECT_TRUE(fs::is_empty(agents));
}

TEST(AgentAnnouncement, AKilledAgentsRecordAndAReusedIdCountForNothing) {
    qorva_testkit::TempDir dir{"qorva-cron-presence"};
    const fs::path agents = agents_dir(dir.path());
    fs::create_directories(agents);
    // A killed agent: its pid is gone.
    std::ofstream(agents / "killed.json") << R"({"pid":)" << ended_pid() << R"(,"start":1,"channels":["slack"]})";
    // This process's pid, but another start time: an earlier process that had the same id.
    std::ofstream(agents / "reused.json") << R"({"pid":)" << ::getpid() << R"(,"start":)"
                                          << qorva_base::own_start_time() + 1 << R"(,"channels":["slack"]})";
    std::ofstream(agents / "garbage.json") << "not json";
    EXPECT_TRUE(running_agents(agents).empty());
    EXPECT_FALSE(fs::exists(agents / "killed.json"));
    EXPECT_FALSE(fs::exists(agents / "reused.json"));
}

TEST(DaemonChoice, Table) {
    const std::vector<RunningAgent> none;
    const std::vector<RunningAgent> with_slack{{1, 1, {"slack"}}, {2, 2, {}}};
    const std::vector<RunningAgent> without{{2, 2, {"mail"}}};
    struct Case {
        TargetRepr target;
        const std::vector<RunningAgent>* agents;
        DaemonChoice choice;
    };
    const std::vector<Case> cases = {
        {ChannelTarget{"slack", "hi"}, &none, DaemonChoice::NoAgent},
        {ChannelTarget{"slack", "hi"}, &with_slack, DaemonChoice::LeaveToAgent},
        {ChannelTarget{"slack", "hi"}, &without, DaemonChoice::NoAgentWithChannel},
        {SkillTarget{"report", nullptr}, &without, DaemonChoice::LeaveToAgent},
        {SkillTarget{"report", nullptr}, &none, DaemonChoice::NoAgent},
    };
    for (const auto& c : cases) EXPECT_EQ(daemon_choice(c.target, *c.agents), c.choice);
}

/// The daemon beside agents: what an agent sends is left to it, the rest is recorded as not
/// sent with the reason.
TEST(DaemonCronHandler, LeavesToARunningAgentWhatItWouldSend) {
    qorva_testkit::TempDir dir{"qorva-cron-presence"};
    FileCronStore store{dir.file("cron/jobs.json")};
    const fs::path history = dir.file("cron/history.jsonl");
    qorva_testkit::FakeClock clock{*qorva_base::parse_rfc3339("2026-01-01T09:00:00Z")};
    for (const char* channel : {"slack", "mail"}) {
        CronJob job;
        job.id = channel;
        job.expression = "* * * * *";
        job.target = ChannelTarget{channel, "standup"};
        job.created_at = *parse_timestamp("2026-01-01T08:00:00Z");
        ASSERT_TRUE(store.add(std::move(job)));
    }
    auto stored = [&](std::string_view id) {
        const auto jobs = store.list();
        for (const auto& job : *jobs)
            if (job.id == id) return job;
        return CronJob{};
    };
    DaemonCronHandler daemon(agents_dir(dir.path()));
    {
        auto agent = AgentAnnouncement::make(agents_dir(dir.path()), {"slack"});
        ASSERT_TRUE(agent);
        ASSERT_TRUE(cron_runner_tick(store, daemon, history, clock));
        EXPECT_EQ(stored("slack").last_fired, std::nullopt);
        EXPECT_EQ(stored("slack").last_result, std::nullopt);
        // The document holds the result in the form every release tags; the history says why.
        EXPECT_EQ(stored("mail").last_result, (std::optional<CronFireOutcome>{CronFireNoSink{}}));
        const auto records = read_cron_history("mail", 5, history);
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].outcome, (CronFireOutcome{CronFireNoSink{std::string(kNoSinkAgentWithoutChannel)}}));
    }
    // The agent stopped: the daemon moves its job on, saying no agent was running.
    clock.advance(std::chrono::seconds(60));
    ASSERT_TRUE(cron_runner_tick(store, daemon, history, clock));
    EXPECT_EQ(stored("slack").last_result, (std::optional<CronFireOutcome>{CronFireNoSink{}}));
    EXPECT_TRUE(stored("slack").last_fired.has_value());
}

/// A handler that performs every target and remembers it (an agent with every channel it is
/// asked for would succeed so).
class PerformingHandler final : public CronHandler {
public:
    std::expected<Dispatched, CronError> dispatch(const TargetRepr& target) override {
        targets.push_back(target);
        return Dispatched::Performed;
    }
    std::vector<TargetRepr> targets;
};

// An agent whose announcement named no channel performed a channel job anyway (its send
// failed), and the daemon then recorded the same occurrence as not sent: two outcomes for one.
TEST(AgentCronHandler, LeavesToTheDaemonWhatItsAnnouncementCannotSendSoASlotHasOneRecord) {
    qorva_testkit::TempDir dir{"qorva-cron-agent"};
    FileCronStore store{dir.file("cron/jobs.json")};
    const fs::path history = dir.file("cron/history.jsonl");
    qorva_testkit::FakeClock clock{*qorva_base::parse_rfc3339("2026-01-01T09:00:00Z")};
    const std::vector<std::pair<std::string, TargetRepr>> jobs = {
        {"team", ChannelTarget{"team", "standup"}}, {"slack", ChannelTarget{"slack", "standup"}},
        {"status", SlashTarget{"/status"}}};
    for (const auto& [id, target] : jobs) {
        CronJob job;
        job.id = id;
        job.expression = "* * * * *";
        job.target = target;
        job.created_at = *parse_timestamp("2026-01-01T08:00:00Z");
        ASSERT_TRUE(store.add(std::move(job)));
    }
    auto performed = std::make_shared<PerformingHandler>();
    AgentCronHandler agent(performed, {"slack"}, dir.path());
    auto announced = AgentAnnouncement::make(agents_dir(dir.path()), {"slack"});
    ASSERT_TRUE(announced);
    // A daemon runs (its pid file names a live process: this one).
    dir.write("cron-daemon.pid", std::to_string(::getpid()) + "\n");
    ASSERT_EQ(running_daemon(dir.path()), std::optional<pid_t>(::getpid()));
    ASSERT_TRUE(cron_runner_tick(store, agent, history, clock));
    EXPECT_EQ(performed->targets, (std::vector<TargetRepr>{ChannelTarget{"slack", "standup"}, SlashTarget{"/status"}}));
    EXPECT_TRUE(read_cron_history("team", 5, history).empty());
    // The daemon's tick then records the one it was left, and leaves the others alone.
    DaemonCronHandler daemon(agents_dir(dir.path()));
    ASSERT_TRUE(cron_runner_tick(store, daemon, history, clock));
    for (const auto& [id, target] : jobs) {
        const auto records = read_cron_history(id, 5, history);
        ASSERT_EQ(records.size(), 1u) << id;
        if (id == "team") {
            EXPECT_EQ(records[0].outcome, (CronFireOutcome{CronFireNoSink{std::string(kNoSinkAgentWithoutChannel)}}));
        } else {
            EXPECT_TRUE(std::holds_alternative<CronFireSuccess>(records[0].outcome)) << id;
        }
    }
    // With no daemon running the agent's own record is the one: it tries the job itself.
    std::filesystem::remove(dir.file("cron-daemon.pid"));
    EXPECT_EQ(running_daemon(dir.path()), std::nullopt);
    clock.advance(std::chrono::seconds(60));
    performed->targets.clear();
    ASSERT_TRUE(cron_runner_tick(store, agent, history, clock));
    EXPECT_EQ(performed->targets.size(), 3u);
    EXPECT_EQ(read_cron_history("team", 5, history).size(), 2u);
}

// The pid file of a daemon: a live process's id, or nothing.
TEST(RunningDaemon, OnlyALiveProcessNamedByAReadablePidFile) {
    qorva_testkit::TempDir dir{"qorva-cron-daemon-pid"};
    EXPECT_EQ(running_daemon(dir.path()), std::nullopt);
    for (const std::string text : {"", "x\n", "0\n", "-4\n", "12 13\n"}) {
        dir.write("cron-daemon.pid", text);
        EXPECT_EQ(running_daemon(dir.path()), std::nullopt) << text;
    }
    const pid_t gone = ended_pid();
    dir.write("cron-daemon.pid", std::to_string(gone));
    EXPECT_EQ(running_daemon(dir.path()), std::nullopt);
    dir.write("cron-daemon.pid", std::to_string(::getpid()));
    EXPECT_EQ(running_daemon(dir.path()), std::optional<pid_t>(::getpid()));
}

} // namespace presence_test
} // namespace
} // namespace qorva_cron
