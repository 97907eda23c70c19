/*
 * Tests the tracking of files that change while the agent works, from the inotify watches up to
 * the sentence shown to the model. The notice tests pass hand-made change entries to
 * detect_external_edits; the watcher tests change real files in a temporary directory, wait for
 * the changes and drain them. Many of them write a marker or target file last: events come in
 * order on one descriptor, so once it is seen, earlier events have been seen too. The remaining
 * tests cover the start on a thread of its own, the slots it fills, and the limits on the number
 * of watches.
 */
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <functional>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <map>
#include <qorva_agent/watch/file_watcher.hpp>
#include <qorva_base/log.hpp>
#include <qorva_sandbox/backends.hpp>
#include <qorva_testkit/clock.hpp>
#include <qorva_testkit/temp.hpp>
#include <qorva_tools/framework/path_guard.hpp>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace qorva_agent {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Generous: inotify delivers within milliseconds; the bound only keeps a broken build from
// hanging the suite.
constexpr auto kEventBound = std::chrono::seconds(10);

// An entry with a default time and kind Modify, for tests in which only the path matters to the
// notice.
ChangeEntry entry(std::string path) {
    return ChangeEntry{fs::path(std::move(path)), qorva_base::SteadyTime{}, ChangeKind::Modify};
}

// Drains until `done` holds for the changes gathered so far, waiting for each new change.
std::vector<ChangeEntry>
drain_until(FileWatcher& watcher,
            const std::function<bool(const std::vector<ChangeEntry>&)>& done) {
    // Gathers over several drains, since one change may arrive in more than one batch. On a
    // timeout it returns what it has, so callers have to check the result themselves.
    std::vector<ChangeEntry> seen;
    // One deadline covers the whole loop. A fresh bound for each wait would let a steady stream of
    // unrelated changes keep the test running.
    const auto deadline = std::chrono::steady_clock::now() + kEventBound;
    while (!done(seen)) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // The remaining time is tested first, so that a zero or negative wait is never passed on.
        if (left <= 0ms || !watcher.wait_for_change(left)) break;
        // The loop binds to a member of the returned temporary, which keeps the whole batch alive
        // until the loop ends. The count of unlisted changes is not carried over.
        for (auto& change : watcher.drain_changes().entries)
            seen.push_back(std::move(change));
    }
    return seen;
}

// Compares paths as they stand, with no resolving of links or dots, so the expected path must be
// built from the same root that the watcher was given.
bool contains_path(const std::vector<ChangeEntry>& changes, const fs::path& path) {
    return std::any_of(changes.begin(), changes.end(),
                       [&](const ChangeEntry& change) { return change.path == path; });
}

// Compares whole path components, so ".quorvel" does not match a folder named ".quorvel-core". The
// components of the temporary directory's own path are compared as well.
bool any_under(const std::vector<ChangeEntry>& changes, std::string_view component) {
    return std::any_of(changes.begin(), changes.end(), [&](const ChangeEntry& change) {
        return std::any_of(change.path.begin(), change.path.end(),
                           [&](const fs::path& part) { return part == component; });
    });
}

// Creates the file if it is missing. The stream is closed on return, so the events of opening,
// writing and closing have been raised before the caller goes on.
void append(const fs::path& path, std::string_view text) {
    std::ofstream out(path, std::ios::app);
    out << text;
}

// This process's inotify descriptors, each with the number of watches it holds.
std::map<int, int> inotify_descriptors() {
    std::map<int, int> found;
    std::error_code ec;
    // The error-code forms are used because descriptors can disappear while /proc is being read; a
    // throwing iterator would end the test for that.
    for (fs::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code link_ec;
        // A failed read gives an empty path, which does not match, so a descriptor closed in the
        // meantime is simply skipped.
        if (fs::read_symlink(it->path(), link_ec).native() != "anon_inode:inotify") continue;
        const int fd = std::stoi(it->path().filename().native());
        std::ifstream info("/proc/self/fdinfo/" + std::to_string(fd));
        int watches = 0;
        // The kernel lists each watch of an inotify descriptor on a line of its own in fdinfo, so
        // counting those lines counts the watches.
        for (std::string line; std::getline(info, line);)
            if (line.starts_with("inotify wd:")) ++watches;
        found[fd] = watches;
    }
    return found;
}

TEST(DetectExternalEdits, NoticeTexts) {
    struct Case {
        std::vector<std::string> paths;
        std::optional<std::string> notice;
    };
    // Repeated paths count once and keep the order of their first appearance. Folder names match
    // as whole components and by case, so "Target" is reported while "target" is not. A temporary
    // name needs digits and then a non-empty ending after ".tmp.": "41x3" and an empty ending both
    // fail this and are reported as ordinary files.
    const std::vector<Case> cases = {
        {{}, std::nullopt},
        {{"/p/a.rs", "/p/a.rs", "/p/a.rs"},
         "User edited `/p/a.rs` while I was thinking — re-read it before proceeding."},
        {{"/p/a.rs", "/p/b.rs", "/p/a.rs"},
         "User edited 2 files while I was thinking (`/p/a.rs`, `/p/b.rs`) — re-read each before "
         "proceeding."},
        {{"/p/node_modules/x.js", "/p/target/debug/a", "/p/.git/index", "/p/build", "/p/sessions",
          "/p/dist/x", "/p/.planning/a", "/p/.blackboard/b"},
         std::nullopt},
        {{"/p/Target/a"},
         "User edited `/p/Target/a` while I was thinking — re-read it before proceeding."},
        {{"/p/report.txt.tmp.4123.9fa0c", "/p/db.sqlite-wal", "/p/db.sqlite-shm", "/p/.git2/x.wal",
          "/p/x.shm", "/p/index.lock", "/p/.tmpfile"},
         std::nullopt},
        {{"/p/report.tmp.txt", "/p/report.txt.tmp.41x3.9fa0c"},
         "User edited 2 files while I was thinking (`/p/report.tmp.txt`, "
         "`/p/report.txt.tmp.41x3.9fa0c`) — re-read each before proceeding."},
        {{"/p/a.txt.tmp.12.AbC"}, std::nullopt},
        {{"/p/a.txt.tmp.12."},
         "User edited `/p/a.txt.tmp.12.` while I was thinking — re-read it before proceeding."},
    };
    for (const auto& c : cases) {
        std::vector<ChangeEntry> entries;
        for (const auto& path : c.paths)
            entries.push_back(entry(path));
        EXPECT_EQ(detect_external_edits(entries), c.notice) << ::testing::PrintToString(c.paths);
    }
}

// 23 files are counted in full, but only the first 20 are named, which leaves the "3 more" at the
// end.
TEST(DetectExternalEdits, ManyFilesListTwentyAndCountTheRest) {
    std::vector<ChangeEntry> entries;
    std::string listed;
    for (int i = 0; i < 23; ++i) {
        entries.push_back(entry(fmt::format("/p/f{}.txt", i)));
        if (i < 20) listed += fmt::format("{}`/p/f{}.txt`", i == 0 ? "" : ", ", i);
    }
    EXPECT_EQ(detect_external_edits(entries),
              "User edited 23 files while I was thinking (" + listed +
                  ", …and 3 more) — re-read each before proceeding.");
}

TEST(DetectExternalEdits, InvalidUtf8NameIsReportedLossily) {
    // The invalid byte 0xff is shown as U+FFFD, the three bytes EF BF BD. The file is reported
    // despite its ".lock" ending, which would leave out a name in valid UTF-8.
    EXPECT_EQ(detect_external_edits(std::vector{entry("/p/a\xff.lock")}),
              "User edited `/p/a\xEF\xBF\xBD.lock` while I was thinking — re-read it before "
              "proceeding.");
}

// An entry for a path that no longer exists. The notice depends on the pair: what first happened
// to the path, and that it is gone now.
ChangeEntry gone(std::string path, ChangeKind first) {
    ChangeEntry change = entry(std::move(path));
    change.kind = first;
    change.now = PathNow::Gone;
    return change;
}

TEST(DetectExternalEdits, DeletedPathsAreNamedAsDeletedAndPathsMadeAndGoneAreNoChange) {
    struct Case {
        std::vector<ChangeEntry> entries;
        std::optional<std::string> notice;
    };
    // Created or moved in and then gone means that nothing is left to tell. Modified, removed or
    // moved out and then gone means that the file was there before, so it is named as deleted.
    // With both kinds present, the edited files come first and the deleted ones follow in a second
    // sentence.
    const std::vector<Case> cases = {
        // A formatter's temporary file, made and renamed over the real one: only the real one.
        {{gone("/p/sedJRTpDY", ChangeKind::Create), entry("/p/x.py")},
         "User edited `/p/x.py` while I was thinking — re-read it before proceeding."},
        {{gone("/p/moved-in-and-out", ChangeKind::MovedIn)}, std::nullopt},
        {{gone("/p/old.txt", ChangeKind::Modify)},
         "User deleted `/p/old.txt` while I was thinking — it no longer exists; do not re-read "
         "it."},
        {{gone("/p/a", ChangeKind::Remove), gone("/p/b", ChangeKind::MovedOut), entry("/p/c")},
         "User edited `/p/c` while I was thinking — re-read it before proceeding. User deleted 2 "
         "files while I was thinking (`/p/a`, `/p/b`) — they no longer exist; do not re-read "
         "them."},
        {{gone("/p/.git/index", ChangeKind::Remove)}, std::nullopt},
    };
    // Ignored folders stay silent for deletions too, as the .git case shows.
    for (const auto& c : cases) EXPECT_EQ(detect_external_edits(c.entries), c.notice);
}

TEST(DetectExternalEdits, AListCutAtTheBoundSaysSoAndCountsWhatItHolds) {
    std::vector<ChangeEntry> entries;
    // Exactly as many entries as the list can hold, so the two checks below differ only in the
    // count of unlisted changes.
    for (int i = 0; i < 1024; ++i) entries.push_back(entry(fmt::format("/p/f{}.txt", i)));
    const std::string cut = "More than 1024 files changed while I was thinking; the list is cut — "
                            "re-read what you use before proceeding.";
    // A single unlisted change is enough to replace the list by the general sentence. With a count
    // of zero the same 1024 entries are complete and are counted as usual.
    EXPECT_EQ(detect_external_edits(ChangeBatch{entries, 1, std::nullopt}), cut);
    EXPECT_TRUE(detect_external_edits(ChangeBatch{entries, 0, std::nullopt})
                    .value()
                    .starts_with("User edited 1024 files while I was thinking ("));
}

TEST(FileWatcher, EachPathIsQueuedOnceHoweverManyEventsItTakes) {
    // 300 files written with several events each (create, modify, attributes, close): the
    // notice counts 300 files.
    qorva_testkit::TempDir dir;
    // The start yields an expected that holds a smart pointer, hence the two dereferences below,
    // which are valid only after the assertion.
    auto started = FileWatcher::start(dir.path());
    ASSERT_TRUE(started.has_value()) << started.error().display();
    FileWatcher& watcher = **started;
    for (int i = 0; i < 300; ++i) {
        const auto path = dir.path() / fmt::format("f{}.txt", i);
        append(path, "a");
        append(path, "b");
        // Changing the mode adds an attribute event to those of the two writes.
        fs::permissions(path, fs::perms::owner_all);
    }
    // The last file written serves as the marker: its arrival means that the events of the other
    // 299 have been queued before it.
    const auto last = dir.path() / "f299.txt";
    const auto seen = drain_until(watcher, [&](const auto& c) { return contains_path(c, last); });
    // Exactly 300, so neither a repeated path nor the several events of one file may add an entry.
    EXPECT_EQ(seen.size(), 300U);
    EXPECT_TRUE(detect_external_edits(seen).value().starts_with(
        "User edited 300 files while I was thinking ("));
}

TEST(FileWatcher, PastTheBoundOnlyACountIsKeptAndTheNextDrainStartsAfresh) {
    qorva_testkit::TempDir dir;
    auto started = FileWatcher::start(dir.path());
    ASSERT_TRUE(started.has_value()) << started.error().display();
    FileWatcher& watcher = **started;
    // 200 files more than the list holds, and late.txt on top, give the 201 changes that can only
    // be counted.
    for (std::size_t i = 0; i < kFileWatchQueueCapacity + 200; ++i)
        append(dir.path() / fmt::format("f{}.txt", i), "x");
    const auto late = dir.path() / "late.txt";
    append(late, "after");
    // Wait (bounded) for the watcher to have seen the last write: it is past the bound, so only
    // counted; the drain reads whatever the kernel still holds.
    ChangeBatch batch;
    const auto deadline = std::chrono::steady_clock::now() + kEventBound;
    // Adds up the drains because the events may be spread over several of them. The loop ends on
    // the count, not on a path, since late.txt cannot appear in the list.
    do {
        auto more = watcher.drain_changes();
        batch.entries.insert(batch.entries.end(), more.entries.begin(), more.entries.end());
        batch.uncounted += more.uncounted;
    } while (batch.uncounted < 201 && std::chrono::steady_clock::now() < deadline);
    // The list must be full and no longer, even when it was put together from more than one drain.
    EXPECT_EQ(batch.entries.size(), kFileWatchQueueCapacity);
    EXPECT_GE(batch.uncounted, 201U); // the 200 files and late.txt, at least once each
    EXPECT_EQ(detect_external_edits(batch),
              "More than 1024 files changed while I was thinking; the list is cut — re-read what "
              "you use before proceeding.");
    // After the drain the record starts again: the next change is listed.
    append(late, "again");
    const auto seen = drain_until(watcher, [&](const auto& c) { return contains_path(c, late); });
    EXPECT_TRUE(contains_path(seen, late));
}

TEST(FileWatcher, ARemovedTreesFilesAreNamedAsDeleted) {
    qorva_testkit::TempDir dir;
    // Ten files in each of three folders, written before the start so that the watcher's first
    // walk finds the whole tree.
    for (int i = 0; i < 30; ++i) dir.write(fmt::format("tree/sub{}/f{}.txt", i % 3, i), "x");
    auto started = FileWatcher::start(dir.path());
    ASSERT_TRUE(started.has_value()) << started.error().display();
    FileWatcher& watcher = **started;
    fs::remove_all(dir.path() / "tree");
    // Written after the removal, so seeing the marker means that the events of the removed tree
    // have been read.
    const auto marker = dir.path() / "marker.txt";
    append(marker, "m");
    const auto seen = drain_until(watcher, [&](const auto& c) { return contains_path(c, marker); });
    std::size_t deleted = 0;
    for (const auto& change : seen) deleted += change.now == PathNow::Gone ? 1 : 0;
    // 30 and not 34: the folder "tree" and its three subfolders went too, but only files are
    // counted.
    EXPECT_EQ(deleted, 30U);
    const auto notice = detect_external_edits(seen).value();
    // The marker is an edit and the rest are deletions, so this also checks the order of the two
    // sentences in a real run.
    EXPECT_TRUE(notice.starts_with("User edited `" + marker.string() + "` while I was thinking"))
        << notice;
    EXPECT_NE(notice.find("User deleted 30 files while I was thinking ("), std::string::npos)
        << notice;
    EXPECT_TRUE(notice.ends_with("— they no longer exist; do not re-read them.")) << notice;
}

TEST(FileWatcher, ARewriteThroughATemporaryFileIsReportedUnderTheFilesOwnName) {
    // What `sed -i` and most formatters do: write a temporary file beside the file, then rename
    // it over the file.
    qorva_testkit::TempDir dir;
    const auto file = dir.write("x.py", "print( 1 )\n");
    auto started = FileWatcher::start(dir.path());
    ASSERT_TRUE(started.has_value()) << started.error().display();
    FileWatcher& watcher = **started;
    const auto temporary = dir.path() / "sedJRTpDY";
    append(temporary, "print(1)\n");
    fs::rename(temporary, file);
    // Waits for both names, because the rename touches both. Stopping at the first one could miss
    // the event that puts the new content under the real name.
    const auto seen = drain_until(watcher, [&](const auto& c) {
        return contains_path(c, file) && contains_path(c, temporary);
    });
    // The temporary file was created after the start and is gone now, so it drops out of the
    // notice although it is among the changes.
    EXPECT_EQ(detect_external_edits(seen),
              "User edited `" + file.string() + "` while I was thinking — re-read it before proceeding.");
}

TEST(FileWatcher, RegistrationStopsAtTheBoundNearestFoldersFirstAndSaysSoOnce) {
    qorva_testkit::TempDir dir;
    // Makes seven folders, eight with the root: a, a/deep, a/deep/deeper, b, b/deep, c and d.
    for (const char* folder : {"a/deep/deeper", "b/deep", "c", "d"}) dir.write(fs::path(folder) / "f", "x");
    // The capture has to exist before the start, because the message about the limit may be logged
    // during the first walk.
    qorva_base::LogCapture capture;
    // The last argument sets the limit to 5 watches. Going level by level uses them up on the root
    // and its four direct subfolders, whereas going deep first would spend three on the branch
    // under "a".
    auto started = FileWatcher::start(dir.path(), qorva_base::system_clock(), std::nullopt, {}, 5);
    ASSERT_TRUE(started.has_value()) << started.error().display();
    FileWatcher& watcher = **started;
    EXPECT_EQ(watcher.watch_count(), 5U); // the root, a, b, c and d
    // A folder made later is not watched either; the log said it once.
    fs::create_directories(dir.path() / "e/f");
    // This file lies in a watched folder and is written after the new folders were made, so its
    // arrival shows that those have been handled.
    append(dir.path() / "c/f", "y");
    const auto seen =
        drain_until(watcher, [&](const auto& c) { return contains_path(c, dir.path() / "c/f"); });
    EXPECT_TRUE(contains_path(seen, dir.path() / "c/f"));
    EXPECT_EQ(watcher.watch_count(), 5U);
    const auto logged = capture.records_for("qorva_agent::watch");
    // Still one record, although the folders made later ran into the same limit again.
    ASSERT_EQ(logged.size(), 1U);
    EXPECT_EQ(logged[0].message,
              "watching 5 folders of " + dir.path().string() +
                  ", the most this session registers; changes in the folders beyond them are "
                  "not tracked");
}

// A quarter of 8192 is 2048 and of 65536 is 16384. A quarter of 1048576 is 262144, which the fixed
// maximum cuts down. A quarter of 2 would round to 0, so the result is raised to 1 to keep at
// least the root watched.
TEST(WatchBound, AFixedNumberAndAQuarterOfTheHostsLimit) {
    EXPECT_EQ(watch_bound(std::nullopt), kMaxWatchedFolders);
    EXPECT_EQ(watch_bound(8192), 2048U);
    EXPECT_EQ(watch_bound(65536), 16384U);
    EXPECT_EQ(watch_bound(1048576), kMaxWatchedFolders);
    EXPECT_EQ(watch_bound(2), 1U);
}

// A missing root is returned as an error value. The text joins the path with the system's own
// message, so the log can show it as it is.
TEST(FileWatcher, StartOnMissingRootFails) {
    qorva_testkit::TempDir dir;
    auto watcher = FileWatcher::start(dir.path() / "missing");
    ASSERT_FALSE(watcher.has_value());
    EXPECT_EQ(watcher.error().kind(), FileWatcherError::Kind::Watch);
    EXPECT_EQ(watcher.error().display(),
              "cannot watch " + (dir.path() / "missing").string() + ": No such file or directory");
}

TEST(FileWatcher, FilesWrittenBeforeTheWalkButAfterTheStartCountAsModified) {
    qorva_testkit::TempDir dir;
    // Three files around one moment: old.rs is dated an hour back, the moment is a minute back,
    // and the other two are written now.
    const auto old_file = dir.write("src/old.rs", "old");
    const auto old_time = fs::file_time_type::clock::now() - std::chrono::hours(1);
    fs::last_write_time(old_file, old_time);
    const auto since = fs::file_time_type::clock::now() - std::chrono::minutes(1);
    // Written after `since` and before the watcher exists: no notification will ever say so.
    const auto edited = dir.write("src/edited.rs", "new");
    // As fresh as the edited file, but in an ignored folder, so the comparison of times must not
    // bring it in.
    const auto ignored = dir.write("node_modules/x.js", "new");
    // The start time makes the first walk compare file times and queue what is newer. These
    // entries come without any kernel event, yet they wake the waiting drain in the same way.
    auto started = FileWatcher::start(dir.path(), qorva_base::system_clock(), since);
    ASSERT_TRUE(started.has_value()) << started.error().display();
    const auto seen = drain_until(**started, [&](const auto& c) { return contains_path(c, edited); });
    ASSERT_TRUE(contains_path(seen, edited));
    EXPECT_FALSE(contains_path(seen, old_file));
    EXPECT_FALSE(contains_path(seen, ignored));
    // Without a start time the first walk queues nothing.
    auto plain = FileWatcher::start(dir.path());
    ASSERT_TRUE(plain.has_value());
    // The same tree with the same fresh files, so the empty batch comes from the missing start
    // time alone.
    EXPECT_EQ((*plain)->drain_changes(), ChangeBatch{});
}

TEST(FileWatcher, TheStartTimeTellsAFileWrittenJustBeforeFromOneWrittenJustAfter) {
    // A project file written a moment before the program starts (as a script that writes a
    // file and then runs the program does) is not the user's edit; one written right after is.
    qorva_testkit::TempDir dir;
    const auto before = dir.write("before.txt", "written before the start");
    // Wait (bounded) until the clock that stamps file times has moved past the file's time, as
    // it has between writing a file and a program's start. (A file's time may be finer than
    // that clock's reading, so the wait is for the clock to pass the time the file got.)
    const auto coarse_now = [] {
        // The coarse clock advances in steps of a few milliseconds at most kernels' tick rates, so
        // right after a write it may still show a time not later than the file's.
        timespec t{};
        ::clock_gettime(CLOCK_REALTIME_COARSE, &t);
        return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
    };
    struct stat info {};
    ASSERT_EQ(::stat(before.c_str(), &info), 0);
    const auto written = std::chrono::seconds(info.st_mtim.tv_sec) + std::chrono::nanoseconds(info.st_mtim.tv_nsec);
    // The loop is bounded by a number of turns, so a clock that stands still cannot hang the test;
    // the assertion after it then reports the case.
    for (int i = 0; i < 1000000 && coarse_now() <= written; ++i) std::this_thread::yield();
    ASSERT_GT(coarse_now(), written);
    // Taken between the two writes, and only after the clock has moved on. Taken earlier, it could
    // equal the time of the first file and the test would depend on chance.
    const auto since = file_watch_start_time();
    const auto after = dir.write("after.txt", "written after the start");
    auto started = FileWatcher::start(dir.path(), qorva_base::system_clock(), since);
    ASSERT_TRUE(started.has_value()) << started.error().display();
    const auto seen = drain_until(**started, [&](const auto& c) { return contains_path(c, after); });
    EXPECT_TRUE(contains_path(seen, after));
    // Checked after the later file has arrived, so the absence of the first one is not just a
    // matter of waiting too little.
    EXPECT_FALSE(contains_path(seen, before));
}

TEST(FileWatcher, AStoppedWatcherDropsItsWatchesAtOnceAndItsDescriptorSoonAfter) {
    qorva_testkit::TempDir dir;
    dir.write("src/a.rs", "a");
    dir.write("docs/b.md", "b");
    // Other parts of the process may hold inotify descriptors, so the watcher's own is found as
    // the one that was not there before.
    const auto before = inotify_descriptors();
    auto started = FileWatcher::start(dir.path());
    ASSERT_TRUE(started.has_value()) << started.error().display();
    int fd = -1;
    for (const auto& [candidate, watches] : inotify_descriptors()) {
        if (!before.contains(candidate)) {
            fd = candidate;
            EXPECT_EQ(watches, 3); // the root and its two directories
        }
    }
    ASSERT_NE(fd, -1);
    // Destroys the watcher held inside the expected. From here on only the number of the
    // descriptor is used.
    started->reset();
    // Open a little longer (closing at once would wait on the kernel), but watching nothing.
    if (const auto now = inotify_descriptors(); now.contains(fd)) {
        EXPECT_EQ(now.at(fd), 0);
    }
    // The descriptor is closed in the background, so the test polls every 20 ms up to the bound
    // instead of expecting it at once.
    const auto deadline = std::chrono::steady_clock::now() + kEventBound;
    while (inotify_descriptors().contains(fd) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(inotify_descriptors().contains(fd));
}

TEST(FileWatcher, ReportsTouchedFilesButNotIgnoredDirectories) {
    qorva_testkit::TempDir dir;
    // These folders exist before the start, so the first walk meets them and has to pass over
    // them.
    for (const char* ignored : {".git", "node_modules", "target", ".quorvel-core"}) {
        dir.write(fs::path(ignored) / "seed", "x");
    }
    dir.write("src/main.rs", "fn main() {}");
    auto started = FileWatcher::start(dir.path());
    ASSERT_TRUE(started.has_value()) << started.error().display();
    FileWatcher& watcher = **started;
    // The four ignored folders would make it six.
    EXPECT_EQ(watcher.watch_count(), 2u); // the root and src/

    // Ignored trees first, then the file that must be seen: events arrive in order on one
    // inotify descriptor, so once it is seen anything from the ignored trees would have been.
    append(dir.path() / ".git/HEAD", "ref");
    append(dir.path() / "node_modules/x.js", "x");
    append(dir.path() / "target/out", "x");
    append(dir.path() / ".quorvel-core/state", "x");
    fs::create_directory(dir.path() / ".quorvel");
    append(dir.path() / "src/main.rs", "\n// edit");

    // Written last, after the ignored folders and after .quorvel, which is made only now and so
    // tests the rule for folders that appear later.
    const auto target = dir.path() / "src/main.rs";
    const auto seen = drain_until(watcher, [&](const auto& c) { return contains_path(c, target); });
    ASSERT_TRUE(contains_path(seen, target));
    EXPECT_FALSE(any_under(seen, ".git"));
    EXPECT_FALSE(any_under(seen, "node_modules"));
    EXPECT_FALSE(any_under(seen, "target"));
    EXPECT_FALSE(any_under(seen, ".quorvel-core"));
    EXPECT_FALSE(any_under(seen, ".quorvel"));
    // The new folder .quorvel adds nothing to the notice either; exactly one file is named.
    EXPECT_EQ(detect_external_edits(seen),
              "User edited `" + target.string() +
                  "` while I was thinking — re-read it before proceeding.");
}

TEST(FileWatcher, TheFileStandardErrorWritesIsNotReported) {
    // `quorvel-core "…" 2> answer.txt`: the file the process's own output goes to is its own
    // writing. Descriptor 2 points at the file while the watcher starts, and back afterwards.
    qorva_testkit::TempDir dir;
    const auto answer = dir.write("answer.txt", "");
    const auto notes = dir.write("notes.txt", "");
    // Flushed first, so that text still buffered for the terminal does not end up in the answer
    // file.
    std::fflush(stderr);
    // Keeps the real standard error under a second descriptor, as dup2 below closes descriptor 2
    // before reusing it.
    const int saved = ::dup(STDERR_FILENO);
    ASSERT_GE(saved, 0);
    const int file = ::open(answer.c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(file, 0);
    ASSERT_EQ(::dup2(file, STDERR_FILENO), STDERR_FILENO);
    // Has to run while descriptor 2 points at the file: the write further down happens after
    // descriptor 2 has been put back and is still left out.
    auto started = FileWatcher::start(dir.path());
    // Put back before the result of the start is checked, so a failure message goes to the
    // terminal and not into the file.
    ASSERT_EQ(::dup2(saved, STDERR_FILENO), STDERR_FILENO);
    ::close(saved);
    ASSERT_TRUE(started.has_value()) << started.error().display();
    FileWatcher& watcher = **started;

    // The output file first, then a file the user edits: once that is seen, the other would
    // have been.
    ASSERT_EQ(::write(file, "the answer\n", 11), 11);
    ::close(file);
    append(notes, "edited");
    // The write to the answer file goes through the descriptor opened above and comes before this
    // edit, so its event is already queued when the notes appear.
    const auto seen = drain_until(watcher, [&](const auto& c) { return contains_path(c, notes); });
    ASSERT_TRUE(contains_path(seen, notes));
    EXPECT_FALSE(contains_path(seen, answer));
}

TEST(FileWatcher, ADrainTakesInChangesTheNotificationThreadHasNotReadYet) {
    // A change made before the drain rides on it, however late the (idle-priority)
    // notification thread gets to it: the drain reads what the kernel has queued.
    qorva_testkit::TempDir dir;
    const auto notes = dir.write("notes.txt", "");
    auto started = FileWatcher::start(dir.path());
    ASSERT_TRUE(started.has_value()) << started.error().display();
    // Drains at once after each write, without waiting. If the drain relied on the background
    // thread, some of the 50 rounds would likely lose that race.
    for (int round = 0; round < 50; ++round) {
        append(notes, "edited");
        EXPECT_TRUE(contains_path((*started)->drain_changes().entries, notes)) << "round " << round;
    }
}

// The sandbox's set-up for a project with no configuration of its own makes nothing in the
// tree, so the watcher has nothing to report and nothing is left behind.
TEST(FileWatcher, SandboxedCommandsLeaveNoTraceOfTheirSetUp) {
    // A sandbox needs rights that some hosts do not give. The test is skipped there, since a
    // failed probe says nothing about the watcher.
    if (auto probe = qorva_sandbox::BubblewrapBackend().probe(); !probe)
        GTEST_SKIP() << "bubblewrap cannot create a sandbox here: " << probe.error();
    qorva_testkit::TempDir dir;
    // Resolved once and used for the watcher, the policy and the command, so that their paths
    // agree even if the temporary directory lies behind a link.
    const auto root = fs::canonical(dir.path());
    dir.write("notes.txt", "x\n");
    auto started = FileWatcher::start(root);
    ASSERT_TRUE(started.has_value()) << started.error().display();
    qorva_sandbox::SandboxPolicy policy;
    policy.env = {{"PATH", "/usr/bin:/bin"}};
    // Paths the sandbox has to protect although this project does not have them. A set-up that
    // made placeholders for them would show up in the checks below.
    policy.protected_paths = qorva_tools::sandbox_view_of(qorva_tools::project_control_paths(root));
    for (int run = 0; run < 40; ++run) {
        // "ls -A" lists hidden names as well, so a placeholder visible inside the sandbox would
        // change the output.
        auto out = qorva_sandbox::BubblewrapBackend().execute(policy, {{"/bin/sh", "-c", "ls -A"}, root});
        ASSERT_TRUE(out.has_value()) << out.error().display();
        EXPECT_EQ(out->stdout_bytes, "notes.txt\n") << "run " << run;
    }
    // Covers what came and went during the 40 runs, while the directory listing below covers what
    // stayed behind.
    EXPECT_EQ(detect_external_edits((*started)->drain_changes()), std::nullopt);
    std::vector<fs::path> left;
    for (const auto& entry : fs::directory_iterator(root)) left.push_back(entry.path().filename());
    EXPECT_EQ(left, (std::vector<fs::path>{"notes.txt"}));
}

TEST(FileWatcher, TheProgramsOwnFoldersAreNeitherWatchedNorReported) {
    qorva_testkit::TempDir dir;
    qorva_testkit::TempDir other;
    dir.write("src/main.c", "int main;");
    dir.write("data/memory/sessions/s.db", "x");
    dir.write("logs/quorvel-core.log", "x");
    dir.write("venv/lib/site.py", "x");
    // Gives the logs folder a second spelling through a link, so a plain comparison of path texts
    // would not recognise it.
    fs::create_directory_symlink(dir.path(), other.path() / "link");
    // "venv" is missing from this list on purpose of the check: it must be left out by its name
    // alone.
    const std::vector<fs::path> own{
        dir.path() / "data",
        other.path() / "link" / "logs", // the same folder reached through a link
        dir.path() / "plans",           // made only after the start
        dir.path().parent_path(),       // holds the project itself: not applied
    };
    auto started = FileWatcher::start(dir.path(), qorva_base::system_clock(), std::nullopt, own);
    ASSERT_TRUE(started.has_value()) << started.error().display();
    FileWatcher& watcher = **started;
    // Not zero: the parent directory in the list would otherwise exclude the project as a whole.
    // The folders data, logs and venv get no watch.
    EXPECT_EQ(watcher.watch_count(), 2u); // the root and src/

    append(dir.path() / "data/memory/sessions/s.db", "y");
    append(dir.path() / "logs/quorvel-core.log", "y");
    append(dir.path() / "venv/lib/site.py", "y");
    // Made while the watcher runs, so the list of own folders has to apply to later folders too
    // and not just to the first walk.
    fs::create_directories(dir.path() / "plans");
    append(dir.path() / "plans/p.json", "{}");
    append(dir.path() / "src/main.c", "\n");

    const auto target = dir.path() / "src/main.c";
    const auto seen = drain_until(watcher, [&](const auto& c) { return contains_path(c, target); });
    ASSERT_TRUE(contains_path(seen, target));
    for (const char* folder : {"data", "logs", "venv", "plans"}) {
        EXPECT_FALSE(any_under(seen, folder)) << folder;
    }
    // Checked again at the end, since the new plans folder could have added a watch.
    EXPECT_EQ(watcher.watch_count(), 2u);
}

TEST(FileWatcher, FoldersTheProjectsIgnoreRulesLeaveOutAreNotWatched) {
    qorva_testkit::TempDir dir;
    // "out/" applies at any depth, so sub/out goes as well. "/gen" is tied to the root and leaves
    // sub/gen in. "docs/_build" is tied to the root by its inner slash. The later "!" line brings
    // keep.egg-info back, and "**" spans b/c in a/b/c/deep.
    dir.write(".gitignore", "# generated\nout/\n/gen\ndocs/_build\n*.egg-info/\n!keep.egg-info\n"
                            "a/**/deep\n*.log\n");
    for (const char* folder : {"out", "sub/out", "gen", "sub/gen", "docs/_build", "pkg.egg-info",
                               "keep.egg-info", "a/b/c/deep", "src"}) {
        dir.write(fs::path(folder) / "f", "x");
    }
    auto started = FileWatcher::start(dir.path());
    ASSERT_TRUE(started.has_value()) << started.error().display();
    FileWatcher& watcher = **started;
    // Watched: the root, sub, sub/gen, docs, keep.egg-info, a, a/b, a/b/c and src.
    EXPECT_EQ(watcher.watch_count(), 9u);

    // The ignored file is written first, so when the second one arrives the first would have
    // arrived too.
    append(dir.path() / "out/f", "y");
    append(dir.path() / "sub/gen/f", "y");
    const auto target = dir.path() / "sub/gen/f";
    const auto seen = drain_until(watcher, [&](const auto& c) { return contains_path(c, target); });
    EXPECT_TRUE(contains_path(seen, target));
    EXPECT_FALSE(contains_path(seen, dir.path() / "out/f"));
}

TEST(FileWatcher, WatchesDirectoriesCreatedAfterStart) {
    qorva_testkit::TempDir dir;
    // Starts on an empty directory, so the watches beyond the root come from folders made later.
    auto started = FileWatcher::start(dir.path());
    ASSERT_TRUE(started.has_value()) << started.error().display();
    FileWatcher& watcher = **started;

    // A file written at once into a new tree is reported even when it lands before its
    // directory's watch does.
    fs::create_directories(dir.path() / "a/b");
    append(dir.path() / "a/b/early.txt", "x");
    const auto early = dir.path() / "a/b/early.txt";
    auto seen = drain_until(watcher, [&](const auto& c) { return contains_path(c, early); });
    ASSERT_TRUE(contains_path(seen, early));
    // The root, a and a/b, each once, even though the new folders could be found both by an event
    // and by a walk.
    EXPECT_EQ(watcher.watch_count(), 3u);

    const auto late = dir.path() / "a/b/late.txt";
    // By now a/b has its own watch, so this write tests ordinary events and not the catching up on
    // a new tree.
    append(late, "y");
    seen = drain_until(watcher, [&](const auto& c) { return contains_path(c, late); });
    EXPECT_TRUE(contains_path(seen, late));

    // A new ignored directory gets no watch.
    fs::create_directories(dir.path() / "a/.git/objects");
    append(dir.path() / "a/.git/objects/o", "z");
    const auto marker = dir.path() / "marker.txt";
    append(marker, "m");
    seen = drain_until(watcher, [&](const auto& c) { return contains_path(c, marker); });
    ASSERT_TRUE(contains_path(seen, marker));
    // Neither a/.git nor the objects folder in it has added to the three watches.
    EXPECT_EQ(watcher.watch_count(), 3u);
    EXPECT_FALSE(contains_path(seen, dir.path() / "a/.git/objects/o"));
}

TEST(FileWatcher, AFolderMadeOrRemovedIsNoEditedFile) {
    qorva_testkit::TempDir dir;
    // Exists before the start, so its removal later is a deletion of a known file.
    dir.write("gone/x.txt", "x");
    auto started = FileWatcher::start(dir.path());
    ASSERT_TRUE(started.has_value()) << started.error().display();
    FileWatcher& watcher = **started;
    fs::create_directories(dir.path() / "made/sub");
    append(dir.path() / "made/sub/b.txt", "b");
    fs::remove_all(dir.path() / "gone");
    const auto marker = dir.path() / "marker.txt";
    append(marker, "m");
    // Everything up to the marker, the file in the new folder included.
    const auto file = dir.path() / "made/sub/b.txt";
    // The marker alone is not enough here: a file in a new folder may be found by a walk and not
    // by an event, so it need not come before the marker.
    const auto seen = drain_until(
        watcher, [&](const auto& c) { return contains_path(c, marker) && contains_path(c, file); });
    EXPECT_TRUE(contains_path(seen, file));
    EXPECT_TRUE(contains_path(seen, dir.path() / "gone/x.txt"));
    // The folders raise events of their own when made or removed, but only the files in them count
    // as changes.
    for (const auto& folder : {dir.path() / "made", dir.path() / "made/sub", dir.path() / "gone"})
        EXPECT_FALSE(contains_path(seen, folder)) << folder;
}

TEST(FileWatcher, RenamedDirectoryIsWatchedUnderItsNewName) {
    qorva_testkit::TempDir dir;
    dir.write("old/inner/keep.txt", "x");
    auto started = FileWatcher::start(dir.path());
    ASSERT_TRUE(started.has_value()) << started.error().display();
    FileWatcher& watcher = **started;
    // The root, old and old/inner.
    EXPECT_EQ(watcher.watch_count(), 3u);

    fs::rename(dir.path() / "old", dir.path() / "new");
    const auto moved = dir.path() / "new";
    // Waits until the move has been handled before writing below the new name. Here the moved
    // folder itself is reported, unlike one that is made or removed.
    auto seen = drain_until(watcher, [&](const auto& c) { return contains_path(c, moved); });
    ASSERT_TRUE(contains_path(seen, moved));

    const auto target = dir.path() / "new/inner/keep.txt";
    // An inotify watch stays with the folder, not with its name, so the event still comes; the
    // watcher has to join it with the new path.
    append(target, "y");
    seen = drain_until(watcher, [&](const auto& c) { return contains_path(c, target); });
    EXPECT_TRUE(contains_path(seen, target));
    EXPECT_FALSE(contains_path(seen, dir.path() / "old/inner/keep.txt"));
    // The same three as before the rename: the old watches were neither lost nor doubled.
    EXPECT_EQ(watcher.watch_count(), 3u);
}

TEST(FileWatcher, OwnWritesWithinTheWindowAreLeftOut) {
    qorva_testkit::TempDir dir;
    // With a clock that stands still, the distance between a noted write and its event is exactly
    // the one set below, however slow the machine is.
    qorva_testkit::FakeClock clock; // every notification is stamped with its fixed time
    auto started = FileWatcher::start(dir.path(), clock);
    ASSERT_TRUE(started.has_value()) << started.error().display();
    FileWatcher& watcher = **started;
    const auto now = clock.now_steady();

    const auto own = dir.path() / "own.txt";
    const auto old = dir.path() / "old.txt";
    const auto marker = dir.path() / "marker.txt";
    // Noted before the file is written, as the agent does. 200 ms is within the window of 250 ms,
    // while the 2 s of the next line is far outside.
    watcher.note_change_at(own, now - 200ms);
    watcher.note_change_at(old, now - 2s);
    append(own, "a");
    append(old, "b");
    // The marker has no note, so it is reported and shows that the two writes before it have been
    // handled.
    append(marker, "c");
    const auto seen = drain_until(watcher, [&](const auto& c) { return contains_path(c, marker); });
    ASSERT_TRUE(contains_path(seen, marker));
    EXPECT_TRUE(contains_path(seen, old));
    EXPECT_FALSE(contains_path(seen, own));
}

TEST(FileWatcher, SelfWriteRecordMatchesCanonicalFormAndIsForgottenAfterFiveMinutes) {
    qorva_testkit::TempDir dir;
    qorva_testkit::FakeClock clock;
    auto started = FileWatcher::start(dir.path(), clock);
    ASSERT_TRUE(started.has_value()) << started.error().display();
    FileWatcher& watcher = **started;
    const auto canonical = fs::canonical(dir.path()) / "f.txt";
    const auto now = clock.now_steady();

    watcher.note_change_at(canonical, now);
    // Leads to the same file through "sub/..", so a match needs both paths in one normal form.
    const auto indirect = dir.path() / "sub" / ".." / "f.txt";
    fs::create_directory(dir.path() / "sub");
    // The window includes its limits: 250 ms matches and 251 ms does not. It reaches to both
    // sides, so an event stamped 250 ms before the note matches as well.
    EXPECT_TRUE(watcher.is_self_write(ChangeEntry{indirect, now + 250ms, ChangeKind::Modify}));
    EXPECT_FALSE(watcher.is_self_write(ChangeEntry{indirect, now + 251ms, ChangeKind::Modify}));
    EXPECT_TRUE(watcher.is_self_write(ChangeEntry{canonical, now - 250ms, ChangeKind::Modify}));

    // 301 seconds is just over five minutes. The entry below has the very time of the note, so it
    // can only fail because the record is gone.
    clock.advance(301s);
    EXPECT_FALSE(watcher.is_self_write(ChangeEntry{canonical, now, ChangeKind::Modify}));
}

TEST(FileWatcher, AnOwnWriteHandledLateIsStillKnownByTheFilesTime) {
    // On a busy machine the notification of the agent's write may be handled seconds later;
    // what counts then is that the file was last written right after the agent said it would.
    qorva_testkit::TempDir dir;
    auto started = FileWatcher::start(dir.path());
    ASSERT_TRUE(started.has_value()) << started.error().display();
    FileWatcher& watcher = **started;
    const auto file = dir.path() / "own.txt";
    // Noted before the write, so the file's time lies shortly after the note.
    watcher.note_change(file);
    append(file, "written by the agent");
    // Five seconds is far beyond the window of 250 ms, so the match has to come from the time
    // stored on the file.
    const auto late = qorva_base::system_clock().now_steady() + 5s;
    EXPECT_TRUE(watcher.is_self_write(ChangeEntry{file, late, ChangeKind::Modify}));

    // Edited again a second later (the time set on the file stands for the user's edit).
    fs::last_write_time(file, fs::last_write_time(file) + 1s);
    // Same entry, same note; only the file's time has moved, and that alone turns it into the
    // user's edit.
    EXPECT_FALSE(watcher.is_self_write(ChangeEntry{file, late, ChangeKind::Modify}));
}

// Regression: a path reported with a trailing or doubled separator was a record of its own, so
// the agent's write came back as a user's edit.
TEST(FileWatcher, FormsOfOnePathAreOneRecord) {
    qorva_testkit::TempDir dir;
    qorva_testkit::FakeClock clock;
    auto started = FileWatcher::start(dir.path(), clock);
    ASSERT_TRUE(started.has_value()) << started.error().display();
    FileWatcher& watcher = **started;
    const auto plain = dir.path() / "d";
    struct Case {
        std::string reported;
        std::string event;
    };
    // Extra separators and "." are tried on the noted side, on the side of the event and on both,
    // because either may come from a caller that joins paths by hand.
    const std::vector<Case> cases = {
        {plain.string() + "/", plain.string()},
        {plain.string(), plain.string() + "/"},
        {dir.path().string() + "//d", plain.string()},
        {dir.path().string() + "/./d", plain.string() + "//"},
    };
    for (const auto& c : cases) {
        // Read anew in each round, since the clock is moved on at the end of the previous one.
        const auto now = clock.now_steady();
        watcher.note_change_at(c.reported, now);
        EXPECT_TRUE(watcher.is_self_write(ChangeEntry{c.event, now, ChangeKind::Modify}))
            << c.reported << " / " << c.event;
        clock.advance(301s); // forgets the record before the next case
        EXPECT_FALSE(watcher.is_self_write(ChangeEntry{c.event, now, ChangeKind::Modify}))
            << c.reported;
    }
    // Reporting a path again keeps one record, with the later moment.
    const auto later = clock.now_steady();
    // Ten seconds ago is outside the window, so the match below needs the second report to have
    // replaced the first, although it is spelled differently.
    watcher.note_change_at(plain, later - 10s);
    watcher.note_change_at(plain.string() + "/", later);
    EXPECT_TRUE(watcher.is_self_write(ChangeEntry{plain, later + 200ms, ChangeKind::Modify}));
}

TEST(FileWatcherInit, MissingRootLogsOneWarningAndLeavesSlotsEmpty) {
    qorva_testkit::TempDir dir;
    qorva_base::LogCapture capture;
    auto watcher_slot = std::make_shared<WatcherSlot>();
    auto notifier_slot = std::make_shared<NotifierSlot>();
    const auto root = (dir.path() / "gone").string();

    // Called directly, without a thread, so the slots and the log can be checked as soon as it
    // returns.
    start_file_watcher_thread(root, watcher_slot, notifier_slot);

    // Both slots stay null, so users of the slots have to expect that there is no watcher.
    EXPECT_EQ(watcher_slot->get(), nullptr);
    EXPECT_EQ(notifier_slot->get(), nullptr);
    const auto records = capture.records_for("qorva_agent::engine");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, qorva_base::LogLevel::Warn);
    EXPECT_EQ(records[0].message,
              "FileWatcher init failed; continuing without external-edit tracking");
    // The cause goes into a field and not into the message, which keeps the message the same for
    // any cause.
    ASSERT_EQ(records[0].fields.size(), 1u);
    EXPECT_EQ(records[0].fields[0].first, "error");
    EXPECT_EQ(records[0].fields[0].second,
              qorva_base::LogValue("cannot watch " + root + ": No such file or directory"));
}

TEST(FileWatcherInit, FillsBothSlotsWithOneWatcherOnItsOwnThread) {
    qorva_testkit::TempDir dir;
    auto watcher_slot = std::make_shared<WatcherSlot>();
    auto notifier_slot = std::make_shared<NotifierSlot>();

    auto thread = spawn_file_watcher_init(dir.path().string(), watcher_slot, notifier_slot);
    ASSERT_TRUE(thread.has_value()) << thread.error();
    // The slots are filled on the other thread; after the join they can be read without waiting.
    thread->join();

    const auto watcher = watcher_slot->get();
    const auto notifier = notifier_slot->get();
    ASSERT_NE(watcher, nullptr);
    ASSERT_NE(notifier, nullptr);
    const auto path = dir.path() / "written.txt";
    // The file is never written, so no file time can help: the answer changes only through the
    // note made below.
    EXPECT_FALSE(watcher->is_self_write(
        ChangeEntry{path, qorva_base::system_clock().now_steady(), ChangeKind::Modify}));
    // Noted through one slot and asked through the other, which works only if both lead to the
    // same watcher.
    notifier->note_change(path);
    EXPECT_TRUE(watcher->is_self_write(
        ChangeEntry{path, qorva_base::system_clock().now_steady(), ChangeKind::Modify}));
}

TEST(FileWatcherInit, TheWatcherThreadsRunAtIdlePriority) {
    qorva_testkit::TempDir dir;
    dir.write("src/a.txt", "x");
    auto watcher_slot = std::make_shared<WatcherSlot>();
    auto notifier_slot = std::make_shared<NotifierSlot>();
    // On Linux the nice value belongs to the thread, so the thread id is passed and not the
    // process id.
    const int before = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)));
    auto thread = spawn_file_watcher_init(dir.path().string(), watcher_slot, notifier_slot);
    ASSERT_TRUE(thread.has_value()) << thread.error();
    thread->join();
    ASSERT_NE(watcher_slot->get(), nullptr);

    // The notification thread the walk started carries the init thread's name and priority.
    const std::string name(kFileWatcherInitThreadName.substr(0, 15));
    std::vector<long> found;
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string line;
        std::getline(comm, line);
        // The init thread has been joined, so what is found under its name are threads that it
        // started and that took the name over.
        if (line == name) found.push_back(std::stol(task.path().filename().string()));
    }
    // Without this check the loop below would pass with nothing tested.
    ASSERT_FALSE(found.empty());
    constexpr int ioprio_who_process = 1;
    constexpr int ioprio_class_idle = 3;
    for (const long tid : found) {
        // 19 is the lowest CPU priority that nice values can express.
        EXPECT_EQ(::getpriority(PRIO_PROCESS, static_cast<id_t>(tid)), 19);
        const long ioprio = ::syscall(SYS_ioprio_get, ioprio_who_process, static_cast<int>(tid));
        // The class of an I/O priority stands above the lowest 13 bits, which hold the level
        // within the class.
        EXPECT_EQ(ioprio >> 13, ioprio_class_idle);
    }
    // The thread that spawned it keeps its own priority.
    EXPECT_EQ(::getpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid))), before);
}

TEST(FileWatcherInit, FilledSlotsKeepTheirFirstValue) {
    qorva_testkit::TempDir first_dir;
    qorva_testkit::TempDir second_dir;
    auto first = FileWatcher::start(first_dir.path());
    ASSERT_TRUE(first.has_value()) << first.error().display();
    // The slots hold shared pointers, so the ownership passes out of the unique result first.
    std::shared_ptr<FileWatcher> existing = std::move(*first);
    auto watcher_slot = std::make_shared<WatcherSlot>();
    auto notifier_slot = std::make_shared<NotifierSlot>();
    auto existing_notifier = std::make_shared<WatcherChangeNotifier>(existing);
    // An offer to an empty slot reports success; the checks at the end rely on these two being in
    // place.
    ASSERT_TRUE(watcher_slot->offer(existing));
    ASSERT_TRUE(notifier_slot->offer(existing_notifier));

    // The second directory exists, so nothing but the filled slots keeps the new watcher out.
    start_file_watcher_thread(second_dir.path().string(), watcher_slot, notifier_slot);

    EXPECT_EQ(watcher_slot->get(), existing);
    EXPECT_EQ(notifier_slot->get(), existing_notifier);
}

// In a user namespace of its own whose limit is 9 watches, as in a container: the kernel's
// ENOSPC stops the registration and the notice says the tracking is partial; a folder that
// cannot be read loses only itself.
TEST(FileWatcher, TheKernelsWatchLimitStopsRegistrationAndTheNoticeSaysTrackingIsPartial) {
    qorva_testkit::TempDir dir;
    dir.write("small/a/f.txt", "x");
    dir.write("small/b/f.txt", "x");
    dir.write("small/c/f.txt", "x");
    dir.make_dir("small/locked");
    // Mode 0 makes the folder unreadable for a user without special rights. The mode is set back
    // once the child has ended, so the tree can be removed.
    ASSERT_EQ(::chmod(dir.file("small/locked").c_str(), 0), 0);
    // 30 folders and their root would need 31 watches, far more than the namespace will allow.
    for (int i = 1; i <= 30; ++i)
        dir.write(fmt::format("many/d{:02}/f.txt", i), "x");
    // Made before the fork, so both processes share it; it is the only way the child's results get
    // back.
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    // Read before the child enters its namespace, where the id has no valid meaning until it is
    // mapped.
    const uid_t uid = ::geteuid();
    // A child is needed for two reasons: a process with several threads cannot enter a new user
    // namespace, and the low limit must not reach the other tests.
    const pid_t child = ::fork();
    // The child makes no test assertions, as their failures would stay in its own copy of the test
    // state. It collects lines of text and leaves with _exit, so that no destructor or exit
    // handler runs a second time there.
    if (child == 0) {
        ::close(report[0]);
        std::string out;
        const auto put = [](const fs::path& file, const std::string& text) {
            std::ofstream stream(file);
            stream << text;
            // The kernel refuses a bad value when it is written, so the flush is needed before the
            // stream's state is read.
            stream.flush();
            return static_cast<bool>(stream);
        };
        // Order matters: the id is mapped inside the new namespace before the limit is written
        // there. A refusal at any step means that the host does not allow this, and the test is
        // skipped.
        if (::unshare(CLONE_NEWUSER) != 0 ||
            !put("/proc/self/uid_map", fmt::format("0 {} 1\n", uid)) ||
            !put("/proc/sys/user/max_inotify_watches", "9\n")) {
            out = "skip";
        } else {
            // No capability is left to read past a folder's mode.
            __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
            __user_cap_data_struct data[2]{};
            (void)::syscall(SYS_capset, &header, data);
            // Created in the child, so it holds only the messages of the two watchers below.
            qorva_base::LogCapture capture;
            // Kept while the second starts: the two share the namespace's 9 watches.
            auto small = FileWatcher::start(dir.file("small"));
            if (!small) {
                out += "small: " + small.error().display() + "\n";
            } else {
                // The root, a, b and c take 4 of the 9 watches, which leaves 5 for the second
                // watcher.
                out += fmt::format("small watches {}\n", (*small)->watch_count());
            }
            auto many = FileWatcher::start(dir.file("many"));
            if (!many) {
                out += "many: " + many.error().display() + "\n";
            } else {
                out += fmt::format("many watches {}\n", (*many)->watch_count());
                (void)(*many)->drain_changes();
                // A change in a watched folder is reported with the partial-tracking sentence.
                std::string changed;
                // Which folders got the remaining watches depends on the order in which they are
                // read, so each file is touched in turn until one change is noticed.
                for (int i = 1; i <= 30 && changed.empty(); ++i) {
                    const auto file = dir.file(fmt::format("many/d{:02}/f.txt", i));
                    append(file, "y");
                    if ((*many)->wait_for_change(2s)) changed = file.string();
                }
                const auto batch = (*many)->drain_changes();
                out += detect_external_edits(batch).value_or("no notice") + "\n";
            }
            for (const auto& record : capture.records_for("qorva_agent::watch"))
                out += record.message + "\n";
        }
        (void)!::write(report[1], out.data(), out.size());
        ::_exit(0);
    }
    ::close(report[1]);
    std::string out;
    char buffer[4096];
    // Reads until the child's end is closed. That works only because the parent has closed its own
    // copy of the write end; otherwise the read would wait forever.
    for (ssize_t n; (n = ::read(report[0], buffer, sizeof buffer)) > 0;)
        out.append(buffer, static_cast<std::size_t>(n));
    ::close(report[0]);
    int status = 0;
    // Waited for after the pipe is empty: a child blocked on a full pipe could not end.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ::chmod(dir.file("small/locked").c_str(), 0700);
    if (out == "skip") GTEST_SKIP() << "no user namespace with its own inotify limit here";
    // Splits at line breaks and drops a last piece without one; each line the child adds ends in
    // one.
    const auto lines = [&] {
        std::vector<std::string> all;
        std::size_t at = 0;
        for (std::size_t end; (end = out.find('\n', at)) != std::string::npos; at = end + 1)
            all.push_back(out.substr(at, end - at));
        return all;
    }();
    // Two counts, one notice and one log message. A message about the unreadable folder under the
    // same log target would make it five.
    ASSERT_EQ(lines.size(), 4U) << out;
    EXPECT_EQ(lines[0], "small watches 4")
        << "the root, a, b and c; the unreadable folder is skipped";
    EXPECT_EQ(lines[1], "many watches 5");
    // Only the start is compared, because the number of the folder is not known beforehand.
    EXPECT_TRUE(lines[2].starts_with("User edited `" + dir.file("many").string() + "/d"))
        << lines[2];
    EXPECT_TRUE(lines[2].ends_with(
        " Only 5 folders of the project are watched: changes in the folders beyond "
        "them are not seen, so re-read what you use there."))
        << lines[2];
    EXPECT_EQ(lines[3],
              "watching 5 folders of " + dir.file("many").string() +
                  ", the most this session registers; changes in the folders beyond them are "
                  "not tracked");
}

} // namespace
} // namespace qorva_agent
