#include <qorva_cli/crash_sentinel.hpp>

#include "cli_process.hpp"

#include <qorva_testkit/temp.hpp>

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <stdexcept>

namespace qorva_cli {
namespace {

TEST(CrashSentinelPath, FromTheEnvironment) {
    struct Case {
        qorva_base::MapEnvironment env;
        std::filesystem::path path;
    };
    const std::vector<Case> cases = {
        {{{"QUORVEL_HOME", "/q"}, {"HOME", "/h"}}, "/q/.dirty-death"},
        {{{"QUORVEL_HOME", ""}, {"HOME", "/h"}}, ".dirty-death"},
        {{{"HOME", "/h"}}, "/h/.quorvel/.dirty-death"},
    };
    for (const auto& c : cases) EXPECT_EQ(crash_sentinel_path(c.env), c.path);
}

TEST(CrashSentinel, ArmWritesArmedAndDropRemoves) {
    qorva_testkit::TempDir dir;
    const auto path = dir.file("missing/dir/.dirty-death");
    {
        auto sentinel = CrashSentinel::arm(path);
        ASSERT_TRUE(sentinel.has_value());
        EXPECT_TRUE(sentinel->armed());
        EXPECT_EQ(dir.read("missing/dir/.dirty-death"), "armed");
    }
    EXPECT_FALSE(sentinel_present(path));
}

TEST(CrashSentinel, DisarmIsIdempotentAndToleratesAMissingMarker) {
    qorva_testkit::TempDir dir;
    auto sentinel = CrashSentinel::arm(dir.file(".dirty-death"));
    ASSERT_TRUE(sentinel.has_value());
    std::filesystem::remove(dir.file(".dirty-death"));
    EXPECT_TRUE(sentinel->disarm().has_value());
    EXPECT_FALSE(sentinel->armed());
    EXPECT_TRUE(sentinel->disarm().has_value());
}

TEST(CrashSentinel, AFaultUnwindingThroughTheGuardLeavesTheMarker) {
    qorva_testkit::TempDir dir;
    const auto path = dir.file(".dirty-death");
    try {
        auto sentinel = CrashSentinel::arm(path);
        ASSERT_TRUE(sentinel.has_value());
        throw std::runtime_error("fault");
    } catch (const std::runtime_error&) {
    }
    EXPECT_TRUE(sentinel_present(path));
}

TEST(CrashSentinel, ADirectoryAtThePathCountsAsPresentAndCannotBeArmed) {
    qorva_testkit::TempDir dir;
    const auto path = dir.make_dir(".dirty-death");
    EXPECT_TRUE(sentinel_present(path));
    EXPECT_FALSE(CrashSentinel::arm(path).has_value());
}

TEST(LocalHostname, FromTheVariableOrTheFallback) {
    EXPECT_EQ(local_hostname("quorvel-core", qorva_base::MapEnvironment{}), "quorvel-core");
    EXPECT_EQ(local_hostname("quorvel-core", qorva_base::MapEnvironment{{"HOSTNAME", ""}}),
              "quorvel-core");
    EXPECT_EQ(local_hostname("quorvel-core", qorva_base::MapEnvironment{{"HOSTNAME", "box1"}}),
              "box1");
}

// --- the sentinel in the running program -----------------------------------------------------

/// A run that waits: `--replay` on a named pipe blocks until a writer opens it.
struct WaitingRun {
    qorva_testkit::TempHome home;
    std::filesystem::path fifo = home.root() / "trace.fifo";
    std::optional<qorva_runtime::Process> child;

    WaitingRun() {
        EXPECT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        auto spawned = testing::cli_builder({"--replay", fifo.string()}).spawn();
        EXPECT_TRUE(spawned.has_value());
        if (spawned) child.emplace(std::move(*spawned));
    }
    std::filesystem::path marker() const { return home.quorvel_home() / ".dirty-death"; }
    /// Waits until the program has armed its marker and reached the pipe: opening the pipe for
    /// writing blocks until the program opens it for reading.
    void wait_until_waiting() {
        writer = std::fopen(fifo.c_str(), "w");
        ASSERT_NE(writer, nullptr);
    }
    std::FILE* writer = nullptr;
    ~WaitingRun() {
        if (writer != nullptr) std::fclose(writer);
    }
};

TEST(CrashSentinelProcess, PresentWhileARunWaitsGoneAfterACleanEnd) {
    WaitingRun run;
    ASSERT_TRUE(run.child.has_value());
    run.wait_until_waiting();
    EXPECT_TRUE(sentinel_present(run.marker()));
    std::fputs(R"({"qorva_version":"0.10.0","session_id":"abc","events":[]})", run.writer);
    std::fclose(run.writer);
    run.writer = nullptr;
    auto output = run.child->wait(qorva_runtime::CancelToken::never());
    ASSERT_TRUE(output.has_value());
    EXPECT_EQ(output->status.code(), 0);
    EXPECT_EQ(output->out.bytes, "trace ok: 0 events from session abc\n");
    EXPECT_FALSE(sentinel_present(run.marker()));
}

TEST(CrashSentinelProcess, LeftByKillNineAndWarnedAboutAtTheNextStart) {
    WaitingRun run;
    ASSERT_TRUE(run.child.has_value());
    run.wait_until_waiting();
    ::kill(run.child->pid(), SIGKILL);
    auto output = run.child->wait(qorva_runtime::CancelToken::never());
    ASSERT_TRUE(output.has_value());
    EXPECT_EQ(output->status.signal(), SIGKILL);
    EXPECT_TRUE(sentinel_present(run.marker()));

    auto next = testing::run_cli({"--config-path"});
    EXPECT_EQ(next.code, 0);
    EXPECT_EQ(next.err, "quorvel-core: warning: previous run did not shut down cleanly (crash "
                        "sentinel found at " +
                            run.marker().string() + ")\n");
    EXPECT_FALSE(sentinel_present(run.marker()));
    auto quiet = testing::run_cli({"--config-path"});
    EXPECT_EQ(quiet.err, "");
}

TEST(CrashSentinelProcess, CtrlCRemovesTheMarkerAndExitsWith130) {
    WaitingRun run;
    ASSERT_TRUE(run.child.has_value());
    run.wait_until_waiting();
    ::kill(run.child->pid(), SIGINT);
    auto output = run.child->wait(qorva_runtime::CancelToken::never());
    ASSERT_TRUE(output.has_value());
    EXPECT_EQ(output->status.code(), 130);
    EXPECT_FALSE(sentinel_present(run.marker()));
}

TEST(CrashSentinelProcess, ADirectoryAtTheMarkerIsWarnedTwiceAndTheRunGoesOn) {
    qorva_testkit::TempHome home;
    const auto marker = home.quorvel_home() / ".dirty-death";
    std::filesystem::create_directories(marker);
    auto run = testing::run_cli({"--config-path"});
    EXPECT_EQ(run.code, 0);
    EXPECT_EQ(run.out, (home.quorvel_home() / "config.toml").string() + "\n");
    EXPECT_EQ(run.err,
              "quorvel-core: warning: previous run did not shut down cleanly (crash sentinel "
              "found at " + marker.string() + ")\n"
              "quorvel-core: warning: could not arm crash sentinel at " + marker.string() +
                  ": Is a directory (os error 21)\n");
}

} // namespace
} // namespace qorva_cli
