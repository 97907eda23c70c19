// The writer of the files the tools change: one step, the file kept what it is.

#include <qorva_base/fs.hpp>
#include <qorva_base/link_target.hpp>
#include <qorva_testkit/disk.hpp>
#include <qorva_testkit/temp.hpp>

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace replace_file_test {

namespace fs = std::filesystem;
using qorva_base::FileReplacement;

// Uses lstat, so a link is described itself and not its target. On failure the test is marked
// failed and a zeroed record comes back.
struct stat stat_of(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st;
}

std::expected<void, std::error_code> keep_write(const fs::path& path, std::string_view bytes) {
    return qorva_base::write_file_atomic(path, bytes, qorva_base::kept_file());
}

TEST(ReplaceFileTest, AnExistingFileKeepsItsModeOwnerAndAttributes) {
    qorva_testkit::TempDir dir;
    struct Case {
        unsigned mode;
        bool other_owner;
    };
    for (const Case c : {Case{0755, false}, Case{0600, false}, Case{0664, false}, Case{0640, true}}) {
        SCOPED_TRACE(c.mode);
        const auto file = dir.write("f", "old\n");
        ASSERT_EQ(::chmod(file.c_str(), c.mode), 0);
        if (c.other_owner) {
            // Leaves f behind, which does no harm because this is the last row.
            if (::geteuid() != 0) continue;
            ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
        }
        // Not every file system takes user attributes, so the attribute is compared below only
        // where it could be set.
        const bool has_xattr = ::setxattr(file.c_str(), "user.origin", "kept", 4, 0) == 0;
        const auto before = stat_of(file);
        ASSERT_TRUE(keep_write(file, "new\n"));
        const auto after = stat_of(file);
        EXPECT_EQ(dir.read("f"), "new\n");
        // The mask drops the file type bits and keeps the permissions with setuid, setgid and
        // sticky.
        EXPECT_EQ(after.st_mode & 07777, c.mode);
        EXPECT_EQ(after.st_uid, before.st_uid);
        EXPECT_EQ(after.st_gid, before.st_gid);
        EXPECT_NE(after.st_ino, before.st_ino) << "replaced by a rename";
        if (has_xattr) {
            // getxattr adds no terminator. The zeroed buffer is longer than the 4 bytes stored, so
            // the string ends after them.
            char value[16] = {};
            EXPECT_EQ(::getxattr(file.c_str(), "user.origin", value, sizeof value), 4);
            EXPECT_EQ(std::string(value), "kept");
        }
        EXPECT_TRUE(qorva_testkit::temp_files_in(dir.path()).empty());
        fs::remove(file);
    }
}

// A rename onto the link's own name would put a plain file in its place and leave real.txt with
// the old content.
TEST(ReplaceFileTest, ALinkKeepsPointingAtItsTargetWhichGetsTheContent) {
    qorva_testkit::TempDir dir;
    const auto real = dir.write("real.txt", "old\n");
    fs::create_symlink("real.txt", dir.file("link.txt"));
    ASSERT_TRUE(keep_write(dir.file("link.txt"), "new\n"));
    EXPECT_TRUE(fs::is_symlink(dir.file("link.txt")));
    EXPECT_EQ(fs::read_symlink(dir.file("link.txt")), "real.txt");
    EXPECT_EQ(dir.read("real.txt"), "new\n");

    // A link to a file that is not there yet makes it.
    fs::create_symlink("later.txt", dir.file("dangling"));
    ASSERT_TRUE(keep_write(dir.file("dangling"), "made\n"));
    EXPECT_EQ(dir.read("later.txt"), "made\n");
}

// The file named behind every link is the one a write through the path changes: a folder
// link's real folder, a file link's target, a dangling link's file to be, a chain, a link whose
// relative target climbs out of a linked folder.
TEST(ReplaceFileTest, TheFileBehindTheLinksIsTheOneAWriteChanges) {
    qorva_testkit::TempDir dir;
    // The temporary folder may itself be reached through a link, while the expected paths are
    // compared with fully resolved ones.
    const fs::path root = fs::canonical(dir.path());
    dir.write("real/kept.txt", "old\n");
    dir.make_dir("real/deep");
    dir.make_dir("links");
    fs::create_directory_symlink("../real", dir.file("links/folder"));
    fs::create_symlink("../real/kept.txt", dir.file("links/file"));
    fs::create_symlink("../real/later.txt", dir.file("links/dangling"));
    fs::create_symlink("file", dir.file("links/chain"));
    // Counts from real/deep, so links/folder/deep/up goes to real/deep/up and from there to
    // real/kept.txt.
    fs::create_symlink("../kept.txt", dir.file("real/deep/up"));
    struct Case {
        std::string through;
        fs::path lands;
    };
    const Case cases[] = {
        {"links/folder/new.txt", root / "real/new.txt"},
        {"links/folder/sub/new.txt", root / "real/sub/new.txt"},
        {"links/file", root / "real/kept.txt"},
        {"links/dangling", root / "real/later.txt"},
        {"links/chain", root / "real/kept.txt"},
        {"links/folder/deep/up", root / "real/kept.txt"},
        {"links/file/", root / "real/kept.txt"},
        {"real/plain.txt", root / "real/plain.txt"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.through);
        const auto behind = qorva_base::file_behind_links(dir.file(c.through));
        ASSERT_TRUE(behind.has_value()) << behind.error().message();
        EXPECT_EQ(*behind, c.lands);
        // The trailing slash is tested for the lookup only; no write is made through such a path.
        if (c.through.ends_with('/')) continue;
        fs::create_directories(dir.file(c.through).parent_path());
        // The content is the row's own path. Several rows land in real/kept.txt, so text left by
        // an earlier row cannot pass for this one's.
        ASSERT_TRUE(keep_write(dir.file(c.through), c.through));
        std::ifstream in(c.lands);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), c.through);
    }
    // A link that names itself has no file behind it, so the lookup has to end with an error.
    fs::create_symlink("loop", dir.file("links/loop"));
    EXPECT_EQ(qorva_base::file_behind_links(dir.file("links/loop")).error(), std::error_code(ELOOP, std::system_category()));
}

// A rename would give only the name a the new file, while b would go on showing the old one.
TEST(ReplaceFileTest, AHardLinkedFileIsWrittenInPlaceSoEveryNameSeesIt) {
    qorva_testkit::TempDir dir;
    const auto file = dir.write("a", "a long old content\n");
    fs::create_hard_link(file, dir.file("b"));
    const auto before = stat_of(file);
    auto replacement = FileReplacement::begin(file, qorva_base::kept_file());
    ASSERT_TRUE(replacement);
    EXPECT_EQ(replacement->way(), FileReplacement::Way::InPlace);
    // The result converts to true on an error, so false means the bytes were taken.
    EXPECT_FALSE(replacement->write("short\n"));
    EXPECT_EQ(dir.read("a"), "a long old content\n") << "nothing changes before the commit";
    ASSERT_TRUE(replacement->commit());
    EXPECT_EQ(stat_of(file).st_ino, before.st_ino);
    // The new 6 bytes are fewer than the old 19, so this also shows that the rest of the old
    // content was cut off.
    EXPECT_EQ(dir.read("b"), "short\n");
}

TEST(ReplaceFileTest, AFileInAFolderTheUserCannotWriteIsWrittenInPlace) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    qorva_testkit::TempDir dir;
    const auto folder = dir.file("locked");
    fs::create_directory(folder);
    const auto file = dir.write("locked/f", "old\n");
    ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
    // The folder belongs to root, so with 0755 uid 65534 can reach the file but cannot create a
    // temporary file beside it.
    ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
    // The child must also be able to pass through the temporary folder itself.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        // The group goes first, because after setuid the process no longer has the right to change
        // it. Exit code 3 marks a failed switch of user, 4 a failed write. _exit skips the
        // destructors, so the child does not remove the parent's folder.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
        auto done = keep_write(file, "new\n");
        ::_exit(done ? 0 : 4);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(dir.read("locked/f"), "new\n");
    EXPECT_EQ(stat_of(file).st_uid, 65534u);
}

TEST(ReplaceFileTest, ANewFileGetsTheGivenModeAndALinkAtEntryLevelIsRefused) {
    qorva_testkit::TempDir dir;
    ASSERT_TRUE(qorva_base::write_file_atomic(dir.file("secret"), "s\n",
                                              qorva_base::kept_file(0600)));
    EXPECT_EQ(stat_of(dir.file("secret")).st_mode & 07777, 0600u);

    dir.write("target", "t\n");
    fs::create_symlink("target", dir.file("link"));
    const int folder = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
    // Given a folder descriptor and an entry name, a link is refused with ELOOP, where keep_write
    // on a path writes through it to the target.
    auto replacement = FileReplacement::begin_at(folder, "link", qorva_base::kept_file());
    ::close(folder);
    ASSERT_FALSE(replacement);
    EXPECT_EQ(replacement.error().value(), ELOOP);
    EXPECT_EQ(dir.read("target"), "t\n");
}

TEST(ReplaceFileTest, AFullDiskFailsBeforeAnythingChanges) {
    qorva_testkit::SmallDisk disk(256 * 1024);
    if (!disk.ready()) GTEST_SKIP() << disk.why();
    const std::string old_content(100 * 1024, 'o');
    // At 300 KiB it exceeds the whole 256 KiB disk, so it cannot fit beside the old file nor in
    // its place.
    const std::string new_content(300 * 1024, 'n');
    for (const bool hard_linked : {false, true}) {
        SCOPED_TRACE(hard_linked ? "hard-linked, in place" : "plain, renamed");
        const auto file = disk.path() / "f";
        ASSERT_TRUE(qorva_base::write_file_atomic(file, old_content));
        // The second name switches the write from a rename to writing in place.
        if (hard_linked) fs::create_hard_link(file, disk.path() / "g");
        auto written = keep_write(file, new_content);
        ASSERT_FALSE(written);
        EXPECT_EQ(written.error().value(), ENOSPC);
        std::error_code ec;
        // Size and bytes are both checked, since an in-place write that ran out of space midway
        // would have damaged the only copy.
        EXPECT_EQ(fs::file_size(file, ec), old_content.size());
        std::string back(old_content.size(), '\0');
        const int fd = ::open(file.c_str(), O_RDONLY);
        EXPECT_EQ(::read(fd, back.data(), back.size()), static_cast<ssize_t>(back.size()));
        ::close(fd);
        EXPECT_TRUE(back == old_content) << "changed";
        EXPECT_TRUE(qorva_testkit::temp_files_in(disk.path()).empty());
        // In the first round g does not exist; remove then just returns false.
        fs::remove(disk.path() / "g", ec);
        fs::remove(file, ec);
    }
}

TEST(ReplaceFileTest, AKilledWriterLeavesTheOldContentAndATempFileThatIsSweptLater) {
    qorva_testkit::TempDir dir;
    const auto file = dir.write("big", "old content\n");
    const std::string chunk(1 << 20, 'x');
    // SIGKILL cannot be caught, so no clean-up can run in the child. The other two signals are
    // expected to leave the same state.
    for (const int signal : {SIGKILL, SIGINT, SIGHUP}) {
        SCOPED_TRACE(signal);
        const bool killed = qorva_testkit::kill_child_when(
            [&] {
                auto replacement = FileReplacement::begin(file, qorva_base::kept_file());
                if (!replacement) return;
                // Half-way: part of the new content is on the disk, the rest not yet.
                if (replacement->write(chunk)) return;
                // Keeps the uncommitted replacement alive, as returning would destroy it. The loop
                // is there because pause returns once a signal handler has run.
                for (;;) ::pause();
            },
            [&] { return qorva_testkit::temp_file_started(dir.path()); }, signal);
        ASSERT_TRUE(killed);
        EXPECT_EQ(dir.read("big"), "old content\n");
        ASSERT_EQ(qorva_testkit::temp_files_in(dir.path()).size(), 1u);
        // Sweeping the one leftover also empties the folder for the next signal, whose round again
        // expects exactly one.
        EXPECT_EQ(qorva_base::remove_abandoned_temp_files(dir.path()), 1u);
    }
}

TEST(ReplaceFileTest, TheExitWaitsForAWriteInProgress) {
    qorva_testkit::TempDir dir;
    EXPECT_TRUE(qorva_base::wait_for_file_writes(std::chrono::milliseconds(0)));
    auto replacement = FileReplacement::begin(dir.file("f"), qorva_base::kept_file());
    ASSERT_TRUE(replacement);
    // A wait of 0 ms only asks for the present state. A replacement that has begun counts as in
    // progress even before its first write.
    EXPECT_FALSE(qorva_base::wait_for_file_writes(std::chrono::milliseconds(0)));
    ASSERT_TRUE(replacement->commit());
    { auto gone = std::move(*replacement); }
    // By now the replacement is committed, and the object it was moved into has been destroyed at
    // the end of its block.
    EXPECT_TRUE(qorva_base::wait_for_file_writes(std::chrono::milliseconds(0)));
}

} // namespace replace_file_test
