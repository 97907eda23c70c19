/*
 * Checks how the host's inotify watch limit is shared out: a quarter in general and half for the
 * repository walk, both rounded down but never to zero, and no share when the limit is unknown.
 */
#include <qorva_base/watch_share.hpp>

#include <gtest/gtest.h>

#include <fstream>

namespace {

TEST(InotifyWatchShare, AQuarterOfTheHostsLimit) {
    EXPECT_EQ(qorva_base::inotify_watch_share(std::nullopt), std::nullopt);
    EXPECT_EQ(qorva_base::inotify_watch_share(8192), 2048U);
    EXPECT_EQ(qorva_base::inotify_watch_share(65536), 16384U);
    // A quarter of 3 rounds down to 0, so the result is raised to 1.
    EXPECT_EQ(qorva_base::inotify_watch_share(3), 1U);
}

TEST(InotifyWatchShare, TheRepositoryWalkMayTakeHalf) {
    EXPECT_EQ(qorva_base::repository_walk_watch_share(std::nullopt), std::nullopt);
    // A common desktop's limit: the walk's 100,000-folder cap fits in its half.
    EXPECT_EQ(qorva_base::repository_walk_watch_share(206309), 103154U);
    EXPECT_EQ(qorva_base::repository_walk_watch_share(8192), 4096U);
    EXPECT_EQ(qorva_base::repository_walk_watch_share(1), 1U);
}

TEST(InotifyWatchShare, TheHostsLimitIsWhatProcSays) {
    std::ifstream in("/proc/sys/fs/inotify/max_user_watches");
    std::uint64_t expected = 0;
    // Without a readable limit there is nothing to compare, so the test is skipped.
    if (!(in >> expected)) GTEST_SKIP() << "no inotify limit to read here";
    EXPECT_EQ(qorva_base::host_inotify_watch_limit(), expected);
}

} // namespace
