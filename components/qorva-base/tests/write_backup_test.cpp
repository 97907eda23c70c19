// A file written in place under every fault and kill: old or new, whole, or a backup named.

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <qorva_base/fs.hpp>
#include <qorva_base/write_backup.hpp>
#include <qorva_testkit/disk.hpp>
#include <qorva_testkit/temp.hpp>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace write_backup_test {

namespace fs = std::filesystem;
using qorva_base::FileReplacement;

/// The backups go to a folder of the test's own; the hook is removed again.
class WriteBackupTest : public ::testing::Test {
protected:
    // The lambda keeps its own copy of the path, so it does not depend on the fixture when it is
    // called.
    void SetUp() override {
        qorva_base::set_write_backup_dir_source([dir = m_backups.file("backups")] { return dir; });
    }
    // Runs even when a failed ASSERT ends a test early. That matters because the tests' fault
    // hooks refer to local variables, which are gone by then.
    void TearDown() override {
        qorva_base::set_write_fault_hook({});
        qorva_base::set_write_backup_dir_source({});
    }
    // A missing folder counts as empty: with an error code the iterator does not throw but starts
    // at its end. The tests rely on this after they remove the folder.
    [[nodiscard]] std::vector<std::string> backup_entries() const {
        std::vector<std::string> names;
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(m_backups.file("backups"), ec))
            names.push_back(entry.path().filename().string());
        return names;
    }

    // Kept apart from the folder a test writes in, so backups and leftover temporary files can be
    // checked separately.
    qorva_testkit::TempDir m_backups;
};

// A file that cannot be opened yields a marker text that equals none of the contents used here, so
// the caller's comparison fails instead of passing on an empty string.
std::string read_file(const fs::path& path) {
    std::string out;
    const int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) return "<unreadable>";
    char buffer[65536];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;)
        out.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
    return out;
}

// Changes the existing file without replacing it, so a second hard link shows the new text as
// well.
void overwrite(const fs::path& path, std::string_view text) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fd);
}

// The default value means a failure that left the file as it was. `changed` and `backup` matter
// when `ok` is false: they say whether the file was touched and where the old content is.
struct Outcome {
    bool ok = false;
    bool changed = false;
    std::optional<fs::path> backup;
};

Outcome replace(const fs::path& path, std::string_view bytes) {
    auto replacement = FileReplacement::begin(path, qorva_base::kept_file());
    if (!replacement) return {};
    // write gives something true on an error, commit something true on success. A failure in begin
    // or write returns the default Outcome and so claims an untouched file, a claim the fault test
    // checks against the content.
    if (replacement->write(bytes)) return {};
    const bool ok = static_cast<bool>(replacement->commit());
    return {ok, replacement->target_changed(), replacement->backup_path()};
}

/// The two roads of a replacement: a hard-linked file is written in place, a plain one renamed.
enum class Road { InPlace, Renamed };

/// The steps a successful write of `bytes` over `old` takes on `road`, in order.
std::vector<std::string> steps_of(const fs::path& dir, const std::string& old,
                                  const std::string& bytes, Road road) {
    // A dry run that lets every step pass and notes its name. Callers use positions in this list
    // to choose where to fail or kill, so it must run with the same contents and road as the real
    // attempt.
    const auto file = dir / "dry";
    std::vector<std::string> steps;
    {
        const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        EXPECT_EQ(::write(fd, old.data(), old.size()), static_cast<ssize_t>(old.size()));
        ::close(fd);
    }
    // The second name is what puts the write on the in-place road: a rename would leave that name
    // with the old content.
    if (road == Road::InPlace) fs::create_hard_link(file, dir / "dry-2");
    // Returning 0 lets the step go on; another value is the error it fails with. The hook refers
    // to the local `steps`, so it is taken off before the function returns.
    qorva_base::set_write_fault_hook([&steps](std::string_view step) {
        steps.emplace_back(step);
        return 0;
    });
    EXPECT_TRUE(replace(file, bytes).ok);
    qorva_base::set_write_fault_hook({});
    fs::remove(file);
    if (road == Road::InPlace) fs::remove(dir / "dry-2");
    return steps;
}

/// "f" holding `old`, and on the in-place road "g", a second name of it (else "f" again).
std::pair<fs::path, fs::path> linked_pair(const qorva_testkit::TempDir& dir, const std::string& old,
                                          Road road) {
    // Both names are removed first, since an earlier round may have left them and a hard link
    // cannot be made over an existing name. On the renamed road they are the same path, and the
    // second removal finds nothing.
    const auto file = dir.file("f");
    const auto other = road == Road::InPlace ? dir.file("g") : file;
    fs::remove(file);
    fs::remove(other);
    dir.write("f", old);
    if (road == Road::InPlace) fs::create_hard_link(file, other);
    return {file, other};
}

struct Contents {
    std::string old;
    std::string now;
};

const std::vector<Contents>& contents_table() {
    // The first row goes from 150,005 bytes to 15, the second from 4 to 70,001. Each has one side
    // larger than the 65,536-byte buffer of read_file, which therefore reads in a loop.
    static const std::vector<Contents> table{
        {std::string(150000, 'o') + "tail\n",
         "short new text\n"},                      // shrinks: the truncation matters
        {"old\n", std::string(70000, 'n') + "\n"}, // grows
    };
    return table;
}

// Pairs both roads with both rows, four combinations in all.
std::vector<std::pair<Road, Contents>> roads_and_contents() {
    std::vector<std::pair<Road, Contents>> out;
    for (const Road road : {Road::InPlace, Road::Renamed})
        for (const auto& c : contents_table())
            out.emplace_back(road, c);
    return out;
}

TEST_F(WriteBackupTest, EveryFaultOfAWriteLeavesTheFileOldOrNewAndTellsWhich) {
    qorva_testkit::TempDir dir;
    for (const auto& [road, c] : roads_and_contents()) {
        const auto steps = steps_of(dir.path(), c.old, c.now, road);
        // Guards against an empty test: if the hook reported no steps, the loops below would pass
        // without trying anything.
        ASSERT_GT(steps.size(), road == Road::InPlace ? 15u : 6u);
        for (const int error : {ENOSPC, EIO}) {
            // A single fault leaves the writer able to undo its work; a sticky one also breaks the
            // steps of the undoing.
            for (const bool sticky : {false, true}) {
                for (std::size_t at = 0; at < steps.size(); ++at) {
                    SCOPED_TRACE(testing::Message()
                                 << steps[at] << (sticky ? " and every later step" : "")
                                 << " fails with " << error << ", " << c.old.size() << " -> "
                                 << c.now.size());
                    const auto [file, other] = linked_pair(dir, c.old, road);
                    std::size_t seen = 0;
                    // `seen` numbers the steps of this attempt. With `at` 2, steps 0 and 1 pass
                    // and step 2 fails; step 3 and later ones fail only when sticky. Undoing can
                    // add steps beyond the dry run's list, and the sticky case reaches those too.
                    qorva_base::set_write_fault_hook([&](std::string_view) {
                        const std::size_t index = seen++;
                        return index == at || (sticky && index > at) ? error : 0;
                    });
                    const auto outcome = replace(file, c.now);
                    // Taken off before the checks, so that the recovery below runs without faults.
                    qorva_base::set_write_fault_hook({});

                    const auto content = read_file(file);
                    // On the in-place road this shows that both names still lead to the same
                    // content. Comparing inside EXPECT_TRUE keeps texts of up to 150,005 bytes out
                    // of the failure message.
                    EXPECT_TRUE(content == read_file(other)) << "the two names differ";
                    if (outcome.ok) {
                        EXPECT_TRUE(content == c.now) << "success, yet not the new content";
                    } else if (!outcome.changed) {
                        EXPECT_TRUE(content == c.old) << "said as it was, yet changed";
                    } else {
                        EXPECT_TRUE(sticky) << "one fault alone is always undone";
                        ASSERT_TRUE(outcome.backup);
                        EXPECT_TRUE(read_file(*outcome.backup) == c.old)
                            << "the backup is not the old content";
                        // The backup can also be found from the file's path alone, without the
                        // replacement object.
                        EXPECT_EQ(qorva_base::partly_written_backup(file), outcome.backup);
                    }
                    // What the next start finds: only a file left neither old nor new is named.
                    const auto left = qorva_base::recover_in_place_writes();
                    // `changed` alone is not enough: the file may have been touched and still hold
                    // the whole old or new content, and then recovery must name nothing.
                    if (outcome.changed && content != c.now && content != c.old) {
                        ASSERT_EQ(left.size(), 1u);
                        EXPECT_EQ(left[0].path, fs::canonical(file));
                        EXPECT_EQ(left[0].backup, *outcome.backup);
                        // A named backup is still there after recovery, so it is removed by hand;
                        // otherwise it would show up in the check below and in the next round.
                        fs::remove_all(m_backups.file("backups"));
                    } else {
                        EXPECT_TRUE(left.empty());
                    }
                    // For a file that is whole, nothing was removed by hand, so this shows that
                    // the write or the recovery cleaned up its own entries.
                    EXPECT_EQ(backup_entries(), std::vector<std::string>{});
                    EXPECT_EQ(qorva_testkit::temp_files_in(dir.path()), std::vector<std::string>{});
                }
            }
        }
    }
}

TEST_F(WriteBackupTest, AWriterKilledAtAnyStepLeavesTheFileOldOrNewOrABackupTheNextStartNames) {
    qorva_testkit::TempDir dir;
    for (const auto& [road, c] : roads_and_contents()) {
        const auto steps = steps_of(dir.path(), c.old, c.now, road);
        for (std::size_t at = 0; at < steps.size(); ++at) {
            SCOPED_TRACE(testing::Message() << "killed at " << steps[at] << ", " << c.old.size()
                                            << " -> " << c.now.size());
            const auto [file, other] = linked_pair(dir, c.old, road);
            const pid_t child = ::fork();
            if (child == 0) {
                // The hook is set in the child's copy of the memory, so the parent's later calls
                // run without it.
                std::size_t seen = 0;
                qorva_base::set_write_fault_hook([&](std::string_view) {
                    // SIGKILL cannot be caught, so the child ends at this step with no destructor
                    // or undoing run.
                    if (seen++ == at) ::raise(SIGKILL);
                    return 0;
                });
                (void)replace(file, c.now);
                ::_exit(0);
            }
            int status = 0;
            // The child must be dead and reaped before recovery runs, because the record of a
            // running writer is left alone.
            ASSERT_EQ(::waitpid(child, &status, 0), child);
            // Had the child passed the chosen step it would have reached _exit(0), and this check
            // would fail.
            ASSERT_TRUE(WIFSIGNALED(status)) << "the child was to die at this step";

            const auto content = read_file(file);
            EXPECT_TRUE(content == read_file(other)) << "the two names differ";
            const auto left = qorva_base::recover_in_place_writes();
            // A kill may fall before the change, after it or in the middle; the content decides
            // which result is right, not the step.
            if (content == c.old || content == c.now) {
                EXPECT_TRUE(left.empty());
            } else {
                ASSERT_EQ(left.size(), 1u) << "a torn file that no one names";
                EXPECT_EQ(left[0].path, fs::canonical(file));
                EXPECT_TRUE(read_file(left[0].backup) == c.old)
                    << "the backup is not the old content";
                // The message must carry both paths, so that a reader knows which file is torn and
                // where its old content lies.
                EXPECT_EQ(qorva_base::partly_written_text(left[0]),
                          left[0].path.string() + " is partly written; its old content is in " +
                              left[0].backup.string());
                fs::remove_all(m_backups.file("backups"));
            }
            EXPECT_EQ(backup_entries(), std::vector<std::string>{});
            // A temporary file the kill left beside the file goes with the folder's first write.
            (void)qorva_base::remove_abandoned_writer_temp_files(dir.path());
            EXPECT_EQ(qorva_testkit::temp_files_in(dir.path()), std::vector<std::string>{});
        }
    }
}

TEST_F(WriteBackupTest, ARecordOfAWriterThatStillRunsIsLeftAlone) {
    qorva_testkit::TempDir dir;
    const auto file = dir.write("f", "old\n");
    // The second name forces the in-place road; the step that the hook below waits for writes to
    // the file itself.
    fs::create_hard_link(file, dir.file("g"));
    // Carries one byte from the child to the parent, whose read blocks until the child has reached
    // the chosen step.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        // Stops for good once its record is durable, before the file changes.
        qorva_base::set_write_fault_hook([&](std::string_view step) {
            if (step == "before pwrite file") {
                (void)!::write(ready[1], "x", 1);
                // pause returns after a handled signal, so the loop keeps the child stopped until
                // it is killed.
                for (;;)
                    ::pause();
            }
            return 0;
        });
        (void)replace(file, "new\n");
        ::_exit(0);
    }
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    // A torn-looking file is made by hand: only the writer's liveness keeps the record.
    overwrite(file, "neither\n");
    EXPECT_TRUE(qorva_base::recover_in_place_writes().empty());
    // Both entries of the live writer are still there, so recovery neither named nor removed them.
    EXPECT_EQ(backup_entries().size(), 2u);
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ::close(ready[0]);
    ::close(ready[1]);
    // The files are the same as at the first recovery; only the writer's death makes it name the
    // torn file now.
    const auto left = qorva_base::recover_in_place_writes();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(read_file(left[0].backup), "old\n");
}

TEST_F(WriteBackupTest, AFileSystemWithoutModesTakesTheRenameRoadWhenTheBitsAlreadyMatch) {
    qorva_testkit::TempDir dir;
    // `mode` is what the target file has beforehand, and `way` is the road the replacement must
    // choose once the mode of its temporary file cannot be set.
    struct Case {
        unsigned mode;
        FileReplacement::Way way;
    };
    // A new file is made 0600: a fchmod that fails loses nothing for a 0600 file, and would lose
    // the bits of a 0644 one.
    for (const Case c :
         {Case{0600, FileReplacement::Way::Renamed}, Case{0644, FileReplacement::Way::InPlace}}) {
        SCOPED_TRACE(c.mode);
        const auto file = dir.write("f", "old\n");
        ASSERT_EQ(::chmod(file.c_str(), c.mode), 0);
        // Only the fchmod of the temporary file fails, with ENOSYS; the other steps pass, so the
        // write can still succeed by either road.
        qorva_base::set_write_fault_hook(
            [](std::string_view step) { return step == "before fchmod temp" ? ENOSYS : 0; });
        auto replacement = FileReplacement::begin(file, qorva_base::kept_file());
        ASSERT_TRUE(replacement);
        // Read before any write: the road is already settled when begin returns.
        EXPECT_EQ(replacement->way(), c.way);
        EXPECT_FALSE(replacement->write("new, and longer\n"));
        EXPECT_TRUE(replacement->commit());
        qorva_base::set_write_fault_hook({});
        EXPECT_EQ(read_file(file), "new, and longer\n");
        EXPECT_EQ(::access(file.c_str(), F_OK), 0);
        struct stat st {};
        ASSERT_EQ(::stat(file.c_str(), &st), 0);
        // Masks out the file type, so only the permission and special bits are compared. They must
        // survive on both roads.
        EXPECT_EQ(st.st_mode & 07777, c.mode);
        EXPECT_TRUE(qorva_testkit::temp_files_in(dir.path()).empty());
    }
}

TEST_F(WriteBackupTest, AFileWithoutAWriteBitIsRefusedForEveryUserRootToo) {
    qorva_testkit::TempDir dir;
    // None of these modes has a write bit for anyone. Root could open such files for writing all
    // the same, so a refusal that holds for root must come from the mode, not from a failed open.
    for (const unsigned mode : {0444u, 0400u, 0555u}) {
        const auto file = dir.write("f", "old\n");
        ASSERT_EQ(::chmod(file.c_str(), mode), 0);
        auto written = qorva_base::write_file_atomic(file, "new\n", qorva_base::kept_file());
        ASSERT_FALSE(written);
        char expected[64];
        // Four octal digits with a leading zero, so 0555 is shown as "0555" and not "555".
        std::snprintf(expected, sizeof expected, "read-only file (mode %04o)", mode);
        EXPECT_EQ(qorva_base::io_error_display(written.error()), expected);
        EXPECT_EQ(read_file(file), "old\n");
        ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
        fs::remove(file);
    }
}

TEST_F(WriteBackupTest, TheSweepOfAUsersFolderTakesOnlyDeadWritersExactTempFiles) {
    qorva_testkit::TempDir dir;
    // A child that exits at once and is reaped provides a process number that no running writer
    // holds.
    const pid_t gone = ::fork();
    if (gone == 0) ::_exit(0);
    int status = 0;
    ASSERT_EQ(::waitpid(gone, &status, 0), gone);
    // A writer's temporary name is ".tmp", its process number, "-" and twelve letters or digits.
    // The files below each depart from this in one respect, apart from the first.
    const std::string dead = ".tmp" + std::to_string(gone) + "-";
    const std::string live = ".tmp" + std::to_string(::getpid()) + "-";
    dir.write(dead + "aB3dE6gH9jK2", "left by a killed writer");
    dir.write(dead + "short", "not a writer's name");
    dir.write(dead + "aB3dE6gH9jK2x", "one letter too many");
    dir.write(live + "aB3dE6gH9jK2", "a writer at work");
    // A folder with a dead writer's exact name is not a file and must stay.
    dir.make_dir(dead + "zZ3dE6gH9jK2");
    EXPECT_EQ(qorva_base::remove_abandoned_writer_temp_files(dir.path()), 1u);
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir.path()))
        names.push_back(entry.path().filename().string());
    // A directory is listed in no fixed order, so both lists are sorted before they are compared.
    std::sort(names.begin(), names.end());
    std::vector<std::string> expected{dead + "aB3dE6gH9jK2x", dead + "short", dead + "zZ3dE6gH9jK2",
                                      live + "aB3dE6gH9jK2"};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names, expected);
}

} // namespace write_backup_test
