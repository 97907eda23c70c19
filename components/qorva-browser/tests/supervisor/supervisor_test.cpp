#include <qorva_browser/supervisor/supervisor.hpp>

#include "foreign_listener.hpp"

#include <qorva_testkit/env.hpp>
#include <qorva_testkit/http_server.hpp>
#include <qorva_testkit/temp.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <fstream>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace qorva_browser;
namespace tk = qorva_testkit;

TEST(SidecarSupervisor, PidDirectory) {
    {
        tk::EnvScope env{{"HOME", "/home/u"}, {"USERPROFILE", "/profile"}};
        EXPECT_EQ(browser_pid_dir().pid_dir, "/home/u/.quorvel-core/browser/pids");
    }
    {
        tk::EnvScope env{{"HOME", ""}};
        EXPECT_EQ(browser_pid_dir().pid_dir, ".quorvel-core/browser/pids");
    }
    {
        tk::EnvScope env{{"HOME", std::nullopt}, {"USERPROFILE", "/profile"}};
        EXPECT_EQ(browser_pid_dir().pid_dir, "/profile/.quorvel-core/browser/pids");
    }
    {
        tk::EnvScope env{{"HOME", std::nullopt}, {"USERPROFILE", std::nullopt}};
        const auto dir = browser_pid_dir().pid_dir;
        EXPECT_EQ(dir, std::filesystem::temp_directory_path() / "quorvel-core" / "browser" / "pids");
    }
    const auto settings = browser_pid_dir();
    EXPECT_EQ(settings.health_url, "http://127.0.0.1:9377/health");
    EXPECT_EQ(settings.poll_interval.count(), 1000);
    EXPECT_EQ(settings.startup_timeout.count(), 30000);
}

TEST(SidecarSupervisor, KillRemovesRecordsAndEndsTheGroup) {
    tk::TempDir dir;
    SidecarSupervisor supervisor({dir.path()});
    EXPECT_FALSE(supervisor.kill_browser_process("none"));

    std::ofstream(dir.path() / "zero.pid") << "0\n";
    supervisor.add_record({"zero", 0});
    EXPECT_TRUE(supervisor.kill_browser_process("zero"));
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "zero.pid"));
    EXPECT_FALSE(supervisor.kill_browser_process("zero"));

    // A child leading its own group stands in for the helper and its browser.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::setpgid(0, 0);
        for (;;) ::pause();
    }
    ::setpgid(child, child);
    supervisor.add_record({"s1", 0});
    supervisor.add_record({"other", 0});
    supervisor.add_record({"s1", static_cast<std::uint32_t>(child)});
    std::ofstream(dir.path() / "s1.pid") << child << "\n";
    EXPECT_TRUE(supervisor.kill_browser_process("s1"));
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "s1.pid"));
    EXPECT_EQ(supervisor.records(), (std::vector<ProcessRecord>{{"other", 0}}));
}

TEST(SidecarSupervisor, LauncherFailures) {
    tk::TempDir dir;
    SupervisorSettings settings{dir.path()};
    settings.health_url = "http://127.0.0.1:1/health";
    settings.poll_interval = std::chrono::milliseconds(50);
    SidecarSupervisor supervisor(settings);
    auto missing = supervisor.ensure_helper({dir.path() / "no-such-helper", {}}, qorva_runtime::CancelToken());
    ASSERT_FALSE(missing.has_value());
    EXPECT_THAT(missing.error(), ::testing::HasSubstr("no-such-helper"));
    auto exits = supervisor.ensure_helper({"/bin/false", {}}, qorva_runtime::CancelToken());
    ASSERT_FALSE(exits.has_value());
    EXPECT_EQ(exits.error(), "browser helper exited during start-up");
    // A helper that gives up says why, and the reason reaches the caller.
    auto refuses = supervisor.ensure_helper(
        {"/bin/sh", {"-c", "echo 'starting' >&2; echo 'quorvel-browser-helper: /tmp/q belongs to another user' >&2; exit 2"}},
        qorva_runtime::CancelToken());
    ASSERT_FALSE(refuses.has_value());
    EXPECT_EQ(refuses.error(), "browser helper exited during start-up: quorvel-browser-helper: /tmp/q belongs to another user");
    EXPECT_EQ(supervisor.helper_pid(), 0u);
    supervisor.record_session("s1");
    EXPECT_TRUE(supervisor.records().empty());
}

TEST(SidecarSupervisor, AnotherUsersListenerAtTheAddressIsNeitherAskedNorReplaced) {
    if (::geteuid() != 0) GTEST_SKIP() << "a socket of another user needs root to make";
    test::ForeignListener foreign;
    ASSERT_NE(foreign.port(), 0);
    tk::TempDir dir;
    SupervisorSettings settings{dir.path()};
    settings.health_url = fmt::format("http://127.0.0.1:{}/health", foreign.port());
    SidecarSupervisor supervisor(settings);
    const auto started = dir.path() / "started";
    auto refused = supervisor.ensure_helper({"/bin/sh", {"-c", "touch '" + started.string() + "'"}},
                                            qorva_runtime::CancelToken());
    ASSERT_FALSE(refused.has_value());
    EXPECT_THAT(refused.error(), ::testing::HasSubstr("is held by a program of another user, uid 4243:"));
    EXPECT_FALSE(std::filesystem::exists(started));
    EXPECT_TRUE(foreign.reached_by_nothing());
}

TEST(SidecarSupervisor, PidFoldersAreTheUsersAlone) {
    tk::TempDir home;
    const auto browser = home.path() / ".quorvel-core" / "browser";
    std::filesystem::create_directories(browser);
    std::filesystem::permissions(browser, std::filesystem::perms(0755));
    // Nothing answers before the helper starts; it answers once started.
    tk::LoopbackServer health;
    std::atomic<int> asked{0};
    health.set_handler([&](const tk::Request&) { return tk::Response::json(asked++ == 0 ? 503 : 200, "{}"); });
    SupervisorSettings settings{browser / "pids"};
    settings.health_url = health.url() + "/health";
    settings.poll_interval = std::chrono::milliseconds(20);
    SidecarSupervisor supervisor(settings);
    ASSERT_TRUE(supervisor.ensure_helper({"/bin/sleep", {"30"}}, qorva_runtime::CancelToken()).has_value());
    supervisor.record_session("s1");
    EXPECT_TRUE(std::filesystem::exists(browser / "pids" / "s1.pid"));
    const auto mode = [](const std::filesystem::path& path) {
        return static_cast<unsigned>(std::filesystem::status(path).permissions()) & 0777u;
    };
    EXPECT_EQ(mode(browser), 0700u);
    EXPECT_EQ(mode(browser / "pids"), 0700u);
    EXPECT_TRUE(supervisor.kill_browser_process("s1"));
}

} // namespace
