/*
 * Checks which backend a SandboxSelector hands out for a given environment, what it logs on the
 * way, and how a refusal reads. Most tests give the selector a fake real backend and a map in
 * place of the process environment, then compare the chosen backend's name and the captured log
 * events. How often a message appears depends on state kept between selections, so tests that
 * count messages call select() repeatedly on one selector. Refusal has two stages: selection still
 * returns a backend, and that backend's execute() gives the error. The last test stands apart and
 * fixes the text of the error kinds.
 */
#include <qorva_sandbox/select.hpp>

#include <qorva_base/log.hpp>
#include <qorva_sandbox/backends.hpp>
#include <qorva_testkit/clock.hpp>
#include <qorva_testkit/env.hpp>
#include <qorva_testkit/temp.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

namespace qorva_sandbox {
namespace {

using qorva_base::LogLevel;
using qorva_base::MapEnvironment;

// The expected log texts are written out here in full, so a change of wording in the selector
// fails a test. This one is logged at the first docker selection only.
constexpr std::string_view docker_once =
    "Docker backend requested but this build was compiled WITHOUT the `live-docker` feature — the "
    "Docker sandbox is unavailable. Rebuild with `--features live-docker`, choose a different "
    "sandbox, or set QUORVEL_ALLOW_NO_SANDBOX=1 to run unsandboxed.";
// Logged at each docker selection, next to the one-time message above.
constexpr std::string_view docker_every =
    "QUORVEL_SANDBOX=docker but Docker socket not reachable; failing closed (set "
    "QUORVEL_ALLOW_NO_SANDBOX=1 to run unsandboxed instead)";
// Logged once per selector when "none" is requested with the opt-in set.
constexpr std::string_view disabled_once =
    "sandbox DISABLED — child processes run with host permissions. Install bubblewrap (Linux), or "
    "set QUORVEL_SANDBOX=docker for opt-in Docker.";
constexpr std::string_view none_refused =
    "QUORVEL_SANDBOX=none requested but QUORVEL_ALLOW_NO_SANDBOX is not set — refusing to disable "
    "the sandbox. Set QUORVEL_ALLOW_NO_SANDBOX=1 to run with NO isolation.";
// Logged when a selection falls back to running without a sandbox, at most once a minute.
constexpr std::string_view unavailable_warning =
    "sandbox UNAVAILABLE — running model-driven command with NO isolation "
    "(QUORVEL_ALLOW_NO_SANDBOX opt-in is set). Filesystem and network are unconfined. Install "
    "bubblewrap (Linux) or set QUORVEL_SANDBOX=docker.";
// The form without a reason. When the real backend can say why it is unavailable, a parenthesis
// follows "available" instead.
constexpr std::string_view fails_closed =
    "no real sandbox backend available and QUORVEL_ALLOW_NO_SANDBOX is not set — sandbox FAILS "
    "CLOSED; model-driven commands will be refused. Install bubblewrap (Linux), set "
    "QUORVEL_SANDBOX=docker, or set QUORVEL_ALLOW_NO_SANDBOX=1 to run with NO isolation.";

// A real backend whose availability the test decides; counts the probes.
class FakeRealBackend final : public SandboxBackend {
public:
    explicit FakeRealBackend(bool available) : m_available(available) {}
    // Reports success without running anything; these tests only select this backend and do not
    // execute through it.
    std::expected<SandboxOutput, SandboxError> execute(const SandboxPolicy&, SandboxCommand,
                                                       const RunBounds&,
                                                       const OutputObserver&) const override {
        return SandboxOutput{};
    }
    // The name of the real backend, so a table row can tell by name that it was chosen over
    // "fail_closed" and "no_sandbox".
    std::string_view name() const override { return "bubblewrap"; }
    bool is_available() const override {
        ++m_probes;
        return m_available;
    }
    int probes() const { return m_probes; }

private:
    bool m_available;
    // Mutable because is_available() is const in the interface and still has to count.
    mutable std::atomic<int> m_probes{0};
};

// The part of a log record that the tests compare: level and text. The defaulted equality lets
// whole vectors be compared, which checks count and order too.
struct Event {
    LogLevel level;
    std::string message;
    friend bool operator==(const Event&, const Event&) = default;
};

// Keeps only what was logged under "qorva_sandbox", so records of other components cannot disturb
// the counts.
std::vector<Event> events(const qorva_base::LogCapture& capture) {
    std::vector<Event> out;
    for (const auto& record : capture.records_for("qorva_sandbox"))
        out.push_back({record.level, record.message});
    return out;
}

// An empty list gives an environment in which neither variable is set.
MapEnvironment env_of(std::initializer_list<std::pair<const std::string, std::string>> vars) {
    return MapEnvironment(vars);
}

TEST(SandboxSelection, ChoiceFromQuorvelSandboxValues) {
    struct Case {
        std::string name;
        MapEnvironment env;
        bool real_available;
        std::string_view chosen;
    };
    // "none" counts only in lower case, while the opt-in takes 1 or "true" in any of the spellings
    // tried and nothing else, not even " 1". Unknown, empty or unreadable sandbox values mean
    // automatic choice. A request for "none" or "docker" never falls back to a working bubblewrap:
    // the opt-in alone decides between "no_sandbox" and "fail_closed".
    const std::vector<Case> cases = {
        {"unset, bubblewrap works", env_of({}), true, "bubblewrap"},
        {"unset, no sandbox, no opt-in", env_of({}), false, "fail_closed"},
        {"unset, no sandbox, opt-in", env_of({{"QUORVEL_ALLOW_NO_SANDBOX", "1"}}), false,
         "no_sandbox"},
        {"None is not none", env_of({{"QUORVEL_SANDBOX", "None"}}), true, "bubblewrap"},
        {"appcontainer is automatic", env_of({{"QUORVEL_SANDBOX", "appcontainer"}}), true,
         "bubblewrap"},
        {"empty is automatic", env_of({{"QUORVEL_SANDBOX", ""}}), true, "bubblewrap"},
        {"not UTF-8 is automatic", env_of({{"QUORVEL_SANDBOX", "\xff"}}), true, "bubblewrap"},
        {"none without opt-in fails closed even when bubblewrap works",
         env_of({{"QUORVEL_SANDBOX", "none"}}), true, "fail_closed"},
        {"none with TRUE",
         env_of({{"QUORVEL_SANDBOX", "none"}, {"QUORVEL_ALLOW_NO_SANDBOX", "TRUE"}}), true,
         "no_sandbox"},
        {"docker without opt-in", env_of({{"QUORVEL_SANDBOX", "docker"}}), true, "fail_closed"},
        {"docker with opt-in",
         env_of({{"QUORVEL_SANDBOX", "docker"}, {"QUORVEL_ALLOW_NO_SANDBOX", "true"}}), true,
         "no_sandbox"},
        {"yes is no opt-in", env_of({{"QUORVEL_ALLOW_NO_SANDBOX", "yes"}}), false, "fail_closed"},
        {"0 is no opt-in", env_of({{"QUORVEL_ALLOW_NO_SANDBOX", "0"}}), false, "fail_closed"},
        {"2 is no opt-in", env_of({{"QUORVEL_ALLOW_NO_SANDBOX", "2"}}), false, "fail_closed"},
        {"leading blank is no opt-in", env_of({{"QUORVEL_ALLOW_NO_SANDBOX", " 1"}}), false,
         "fail_closed"},
    };
    for (const auto& c : cases) {
        // A new selector for each row, so that nothing remembered from one row affects the next.
        SandboxSelector selector(std::make_shared<FakeRealBackend>(c.real_available));
        EXPECT_EQ(selector.select(c.env)->name(), c.chosen) << c.name;
    }
}

TEST(SandboxSelection, NoneWithOptInWarnsOnceAndSkipsTheMinuteWarning) {
    qorva_base::LogCapture capture;
    auto real = std::make_shared<FakeRealBackend>(true);
    SandboxSelector selector(real);
    const auto env = env_of({{"QUORVEL_SANDBOX", "none"}, {"QUORVEL_ALLOW_NO_SANDBOX", "TRUE"}});
    EXPECT_EQ(selector.select(env)->name(), "no_sandbox");
    EXPECT_EQ(selector.select(env)->name(), "no_sandbox");
    // One event for two selections, and the fallback warning is absent: running without a sandbox
    // was asked for here, not fallen back to.
    EXPECT_EQ(events(capture), (std::vector<Event>{{LogLevel::Warn, std::string(disabled_once)}}));
    // The request is settled before the real backend is asked whether it works.
    EXPECT_EQ(real->probes(), 0);
}

TEST(SandboxSelection, NoneWithoutOptInLogsEveryCall) {
    qorva_base::LogCapture capture;
    SandboxSelector selector(std::make_shared<FakeRealBackend>(true));
    const auto env = env_of({{"QUORVEL_SANDBOX", "none"}});
    (void)selector.select(env);
    (void)selector.select(env);
    // Unlike the accepted "none", a refused one is an error each time, so two selections give two
    // events.
    EXPECT_EQ(events(capture), (std::vector<Event>{{LogLevel::Error, std::string(none_refused)},
                                                   {LogLevel::Error, std::string(none_refused)}}));
}

TEST(SandboxSelection, DockerWithOptInLogsBothDockerMessagesAndTheWarning) {
    qorva_base::LogCapture capture;
    SandboxSelector selector(std::make_shared<FakeRealBackend>(true));
    const auto env = env_of({{"QUORVEL_SANDBOX", "docker"}, {"QUORVEL_ALLOW_NO_SANDBOX", "1"}});
    EXPECT_EQ(selector.select(env)->name(), "no_sandbox");
    EXPECT_EQ(selector.select(env)->name(), "no_sandbox");
    // The first selection logs three events: the one-time message, the repeated one and the
    // fallback warning. The second adds only the repeated one, since the warning was given less
    // than a minute before.
    EXPECT_EQ(events(capture),
              (std::vector<Event>{{LogLevel::Error, std::string(docker_once)},
                                  {LogLevel::Error, std::string(docker_every)},
                                  {LogLevel::Warn, std::string(unavailable_warning)},
                                  {LogLevel::Error, std::string(docker_every)}}));
}

TEST(SandboxSelection, FallbackWarningAtMostOnceAMinute) {
    qorva_base::LogCapture capture;
    qorva_testkit::FakeClock clock;
    auto real = std::make_shared<FakeRealBackend>(false);
    // The selector takes its time from the fake clock, so the minute passes without waiting.
    SandboxSelector selector(real, clock);
    const auto env = env_of({{"QUORVEL_ALLOW_NO_SANDBOX", "1"}});
    EXPECT_EQ(selector.select(env)->name(), "no_sandbox");
    clock.advance(std::chrono::seconds(10));
    EXPECT_EQ(selector.select(env)->name(), "no_sandbox");
    // Now 10 + 51 = 61 seconds after the first warning, so a second one is due. The minute runs
    // from the last warning given, not from the last selection: that was only 51 seconds ago and
    // logged nothing.
    clock.advance(std::chrono::seconds(51));
    EXPECT_EQ(selector.select(env)->name(), "no_sandbox");
    const Event warning{LogLevel::Warn, std::string(unavailable_warning)};
    EXPECT_EQ(events(capture), (std::vector<Event>{warning, warning}));
    // The probe is not cached while it fails: every selection asks again.
    EXPECT_EQ(real->probes(), 3);
}

TEST(SandboxSelection, FailClosedLogsEverySelectionAndEveryRefusedCommand) {
    qorva_base::LogCapture capture;
    SandboxSelector selector(std::make_shared<FakeRealBackend>(false));
    auto backend = selector.select(env_of({}));
    ASSERT_EQ(backend->name(), "fail_closed");
    // /bin/true would succeed if it were run, so an error here can only be the refusal.
    auto result = backend->execute(SandboxPolicy{}, SandboxCommand{{"/bin/true"}, std::nullopt});
    ASSERT_FALSE(result.has_value());
    // The refusal has the kind of a failed child, although no child was started; display() puts
    // that kind's prefix before the text.
    EXPECT_EQ(result.error(), SandboxError::child_failed(std::string(FailClosedBackend::refusal)));
    EXPECT_EQ(result.error().display(),
              "sandbox child execution failed: sandbox UNAVAILABLE and unsandboxed execution is "
              "not permitted — refusing to run with host permissions. Install bubblewrap (Linux), "
              "set QUORVEL_SANDBOX=docker, or explicitly opt in with QUORVEL_ALLOW_NO_SANDBOX=1 "
              "to accept running with NO isolation.");
    // The first event comes from select(), the second from execute().
    EXPECT_EQ(events(capture),
              (std::vector<Event>{{LogLevel::Error, std::string(fails_closed)},
                                  {LogLevel::Error,
                                   "refused unsandboxed command — no real sandbox backend "
                                   "available and QUORVEL_ALLOW_NO_SANDBOX is not set"}}));
}

TEST(SandboxSelection, TheRefusalNamesWhyTheRealSandboxCannotRun) {
    // A bwrap that is installed and starts, but whose namespaces the host refuses: the refusal
    // says so, and does not tell the user to install what is installed.
    qorva_testkit::TempDir tools{"qorva-select-bwrap"};
    // Stands in for a bwrap that starts and fails: one line on stderr and exit code 1, both of
    // which have to turn up in the refusal.
    const auto refusing = tools.write("bwrap", "#!/bin/sh\necho 'bwrap: setting up uid map: Permission denied' >&2\nexit 1\n");
    // The script has to be executable, or it could not be started and its own message would not
    // appear.
    std::filesystem::permissions(refusing, std::filesystem::perms::owner_all);
    // `says` must be part of the refusal and `never` must not, so each cause is checked for not
    // giving the advice or reason of the other.
    struct Case {
        std::filesystem::path program;
        std::string_view says;
        std::string_view never;
    };
    // The second path lies in a folder that is not created, so there is no program to start.
    const Case cases[] = {
        {refusing, "refuses unprivileged user namespaces: exit code 1: bwrap: setting up uid map: Permission denied",
         "Install bubblewrap"},
        {tools.path() / "nowhere" / "bwrap", "bubblewrap (bwrap) is not installed", "user namespaces"},
    };
    for (const auto& c : cases) {
        qorva_base::LogCapture capture;
        // The real BubblewrapBackend is used here, pointed at a chosen program, because the reason
        // comes from its own probe.
        SandboxSelector selector(std::make_shared<BubblewrapBackend>(c.program));
        auto backend = selector.select(env_of({}));
        ASSERT_EQ(backend->name(), "fail_closed");
        auto result = backend->execute(SandboxPolicy{}, SandboxCommand{{"/bin/true"}, std::nullopt});
        ASSERT_FALSE(result.has_value());
        const std::string text = result.error().display();
        EXPECT_NE(text.find(c.says), std::string::npos) << text;
        EXPECT_EQ(text.find(c.never), std::string::npos) << text;
        bool logged = false;
        // The opening parenthesis matters: it marks the form with a reason, while the plain text
        // goes on with "and" at that place.
        for (const auto& event : events(capture))
            if (event.message.starts_with("no real sandbox backend available (")) logged = true;
        EXPECT_TRUE(logged);
    }
}

// Asks the function directly, with a mixed-case "True" that the table above does not have.
TEST(SandboxSelection, AllowNoSandboxReadsTheVariable) {
    EXPECT_TRUE(allow_no_sandbox(env_of({{"QUORVEL_ALLOW_NO_SANDBOX", "True"}})));
    EXPECT_FALSE(allow_no_sandbox(env_of({})));
}

TEST(SandboxSelection, ProcessSelectorReadsTheProcessEnvironment) {
    // Without the opt-in the process selector never hands out the unsandboxed backend.
    qorva_testkit::EnvScope scope;
    // The opt-in is removed explicitly, since a value set in the shell that runs the tests would
    // turn the answer into "no_sandbox".
    scope.set("QUORVEL_SANDBOX", "none").unset("QUORVEL_ALLOW_NO_SANDBOX");
    EXPECT_EQ(select_sandbox_backend()->name(), "fail_closed");
}

TEST(SandboxError, DisplayTexts) {
    using K = SandboxError::Kind;
    struct Case {
        SandboxError error;
        std::string_view text;
    };
    // Kinds that carry a detail put it at the end after a colon; the others give a fixed sentence,
    // so their rows leave the detail out.
    const Case cases[] = {
        {{K::NotRequired}, "sandbox not required for this command (caller should bypass)."},
        {{K::PolicyUnsupported, "x"}, "sandbox policy not supported by this backend: x"},
        {{K::ChildFailed, "empty argv"}, "sandbox child execution failed: empty argv"},
        {{K::Timeout}, "sandbox child timed out"},
        {{K::DockerDisabled}, "docker backend disabled (feature `live-docker` off)"},
        {{K::DockerIo, "x"}, "docker io: x"},
        {{K::PathNotAllowed, "/p"}, "path not on filesystem allowlist: /p"},
        {{K::NetworkDenied, "h"}, "network policy denied: h"},
        {{K::BudgetExceeded, "cpu"}, "resource budget exceeded: cpu"},
        {{K::ManifestParse, "bad"}, "manifest parse: bad"},
        {{K::Io, "broken"}, "io: broken"},
        {{K::Abandoned}, "sandbox run abandoned by its caller"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.error.display(), c.text);
}

} // namespace
} // namespace qorva_sandbox
