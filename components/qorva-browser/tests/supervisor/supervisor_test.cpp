#include <qorva_browser/supervisor/supervisor.hpp>

#include <qorva_testkit/env.hpp>
#include <qorva_testkit/temp.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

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
    EXPECT_EQ(supervisor.helper_pid(), 0u);
    supervisor.record_session("s1");
    EXPECT_TRUE(supervisor.records().empty());
}

} // namespace
