/*
 * Checks process_still_runs against a table built from three ids whose state is known: process 1,
 * a child that has ended, and the test process itself. A start time of 0 stands for unknown; it is
 * accepted for process 1 but not for the process's own id.
 */
#include <qorva_base/pid.hpp>

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

TEST(ProcessStillRuns, TheStartTimeTellsAReusedIdFromItsHolder) {
    // A process that has ended and was reaped: its id names nothing any more.
    const pid_t gone = ::fork();
    ASSERT_GE(gone, 0);
    if (gone == 0) ::_exit(0);
    int status = 0;
    // Until it is waited for, an ended child stays a zombie that still holds its id.
    ASSERT_EQ(::waitpid(gone, &status, 0), gone);

    const auto init = qorva_base::process_stat(1);
    ASSERT_TRUE(init.has_value()) << "no /proc record of process 1";
    const std::uint64_t own = qorva_base::own_start_time();
    // A start of 0 would turn the own-process row, which expects true, into the start-unknown row,
    // which expects false.
    ASSERT_NE(own, 0u);
    struct Case {
        std::string name;
        pid_t pid;
        std::uint64_t start;
        bool runs;
    };
    const std::vector<Case> cases = {
        {"a running process with its start time", 1, init->start, true},
        {"a running process, start unknown", 1, 0, true},
        {"the id of a running process started at another time", 1, init->start + 1, false},
        {"an ended process", gone, 0, false},
        {"this process with its start time", ::getpid(), own, true},
        {"this process's id with another start time", ::getpid(), own + 1, false},
        {"this process's id, start unknown: an earlier run's", ::getpid(), 0, false},
        {"no process id", 0, 0, false},
    };
    for (const auto& c : cases) EXPECT_EQ(qorva_base::process_still_runs(c.pid, c.start), c.runs) << c.name;
}

} // namespace
