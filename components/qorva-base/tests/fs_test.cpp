/*
 * Runs the file functions against real files in temporary directories: replacing a file whole,
 * staging and committing, clearing leftovers, making directories with given modes, and reading up
 * to a cap. Most write tests compare content, mode and the list of directory entries, since a
 * forgotten temporary file shows up only in that list. Changes to process-wide state, such as the
 * umask, the working directory or the file size limit, are undone by a scope guard or kept inside
 * a child process, so that later tests start from the usual state.
 */
#include "base_test_support.hpp"

#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <qorva_base/fs.hpp>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace qorva_base {
namespace {

using test::entry_names;
using test::mode_of;
using test::read_text;
using test::ScopedCwd;
using test::ScopedUmask;
using test::TempDir;
using test::write_text;
using Names = std::vector<std::string>;

// Comparing error codes compares the category as well as the number, so the expected value has to
// be in the system category to equal what the functions return.
std::error_code os_error(int code) {
    return {code, std::system_category()};
}

TEST(WriteFileAtomicTest, CreatesANewFile) {
    TempDir dir;
    const auto path = dir.path() / "state.json";
    ASSERT_TRUE(write_file_atomic(path, "{\"a\":1}").has_value());
    EXPECT_EQ(read_text(path), "{\"a\":1}");
    // One entry, under the target's name: the temporary file was renamed, not copied and left.
    EXPECT_EQ(entry_names(dir.path()), Names{"state.json"});
}

TEST(WriteFileAtomicTest, ReplacesAnExistingFileWhole) {
    // Whether or not the rename is waited for, readers see the whole new content at once.
    for (const Flush flush : {Flush::Durable, Flush::ContentOnly}) {
        TempDir dir;
        const auto path = dir.path() / "index.json";
        // Longer than the new content, so a write over the old bytes without truncation would
        // leave a tail and fail the comparison.
        write_text(path, "old content that is longer than the new one");
        ASSERT_TRUE(write_file_atomic(path, "new", {.mode = 0600, .flush = flush}).has_value());
        EXPECT_EQ(read_text(path), "new");
        EXPECT_EQ(mode_of(path), 0600u);
        // Empty content is a valid replacement: the file stays, with nothing in it.
        ASSERT_TRUE(write_file_atomic(path, "", {.mode = std::nullopt, .flush = flush}).has_value());
        EXPECT_EQ(read_text(path), "");
        EXPECT_EQ(entry_names(dir.path()), Names{"index.json"});
    }
}

TEST(WriteFileAtomicTest, PathWithoutDirectoryUsesTheCurrentDirectory) {
    TempDir dir;
    // Declared after the directory, so it is destroyed first: the process has left the directory
    // before that is removed.
    ScopedCwd cwd(dir.path());
    ASSERT_TRUE(write_file_atomic("plain.txt", "here").has_value());
    EXPECT_EQ(read_text(dir.path() / "plain.txt"), "here");
    EXPECT_EQ(entry_names(dir.path()), Names{"plain.txt"});
}

TEST(WriteFileAtomicTest, MissingDirectoryFailsWithTheOsError) {
    TempDir dir;
    const auto result = write_file_atomic(dir.path() / "absent" / "x.json", "data");
    EXPECT_EQ(result, std::unexpected(os_error(ENOENT)));
    // The missing parent is not created on the way, and nothing is left in the directory above it.
    EXPECT_EQ(entry_names(dir.path()), Names{});
}

TEST(WriteFileAtomicTest, FailedRenameRemovesTheTemporaryFile) {
    TempDir dir;
    // The target is a non-empty directory: the temporary file is made and written, then the
    // rename over the target fails.
    const auto target = dir.path() / "target";
    // Linux refuses to rename a plain file over a directory with EISDIR, so the failure comes at
    // the last step, after the content was written.
    std::filesystem::create_directory(target);
    write_text(target / "keep.txt", "kept");
    const auto result = write_file_atomic(target, "data");
    EXPECT_EQ(result, std::unexpected(os_error(EISDIR)));
    EXPECT_EQ(entry_names(dir.path()), Names{"target"});
    EXPECT_EQ(read_text(target / "keep.txt"), "kept");
}

TEST(WriteFileAtomicTest, FailedWriteLeavesNoTemporaryFileAndTheOldTargetUnchanged) {
    TempDir dir;
    const auto path = dir.path() / "session.json";
    write_text(path, "old");
    // In a child process, a file size limit of 4 bytes makes the write of 1000 bytes fail with
    // EFBIG after the temporary file exists.
    const int status = test::run_in_child([&] {
        // The default action of SIGXFSZ ends the process; ignored, it lets the write return EFBIG
        // instead.
        std::signal(SIGXFSZ, SIG_IGN);
        // Both the soft and the hard limit are 4, and an ordinary process cannot raise a hard
        // limit again, so this must stay in the child. The kernel accepts the first 4 bytes and
        // fails the write after them, so a short write must not pass for success.
        const rlimit limit{4, 4};
        // The exit codes tell the failures apart: 10 the limit could not be set, 11 the write
        // succeeded, 12 it failed with another error.
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 10;
        const auto result = write_file_atomic(path, std::string(1000, 'x'));
        if (result.has_value()) return 11;
        return result.error() == os_error(EFBIG) ? 0 : 12;
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(entry_names(dir.path()), Names{"session.json"});
    EXPECT_EQ(read_text(path), "old");
}

TEST(StageFileTest, TheTargetChangesOnlyAtTheCommitAndAnUncommittedStageLeavesNothing) {
    TempDir dir;
    const auto path = dir.path() / "index.json";
    write_text(path, "old");
    {
        // Never committed: leaving the block destroys the stage, which has to remove its temporary
        // file and leave the target alone.
        auto staged = stage_file(path, "dropped", 0600);
        ASSERT_TRUE(staged.has_value());
        EXPECT_EQ(staged->target(), path);
        EXPECT_EQ(read_text(path), "old");
        EXPECT_EQ(entry_names(dir.path()).size(), 2u); // the target and the temporary file
    }
    EXPECT_EQ(entry_names(dir.path()), Names{"index.json"});
    EXPECT_EQ(read_text(path), "old");

    auto staged = stage_file(path, "new", 0600);
    ASSERT_TRUE(staged.has_value());
    // Moving hands over the temporary file. Both objects live to the end of the test, so the one
    // moved from must no longer act on that file.
    auto moved = std::move(*staged);
    ASSERT_TRUE(moved.commit().has_value());
    EXPECT_EQ(read_text(path), "new");
    EXPECT_EQ(mode_of(path), 0600u);
    // A stage commits once; a second call has no temporary file to rename and reports EINVAL
    // without touching the target.
    EXPECT_EQ(moved.commit(), std::unexpected(os_error(EINVAL)));
    EXPECT_EQ(entry_names(dir.path()), Names{"index.json"});

    // A commit that cannot rename removes the temporary file; a stage that cannot write
    // leaves none.
    const auto blocked = dir.path() / "blocked";
    // The entry inside makes the target a directory that is not empty. Staging beside it still
    // works, so the error appears at the commit.
    std::filesystem::create_directories(blocked / "in-the-way");
    auto over_dir = stage_file(blocked, "x");
    ASSERT_TRUE(over_dir.has_value());
    EXPECT_EQ(over_dir->commit(), std::unexpected(os_error(EISDIR)));
    // Here the folder for the temporary file is missing, so the stage itself fails and there is
    // nothing to commit.
    EXPECT_EQ(stage_file(dir.path() / "absent" / "x", "x").error(), os_error(ENOENT));
    EXPECT_EQ(entry_names(dir.path()), (Names{"blocked", "index.json"}));
}

TEST(WriteFileAtomicTest, ModeIsExactWhateverTheUmask) {
    TempDir dir;
    struct Case {
        mode_t umask;
        std::optional<unsigned> mode;
        unsigned expected;
    };
    // A creation mode is cut by the umask: 0600 under 0277 would become 0400, and 0640 under 077
    // would become 0600. A requested mode must come out whole all the same. Without one, 0666 is
    // cut as usual: 0644 under 022, 0600 under 077.
    const std::vector<Case> cases = {
        {022, kPrivateFileMode, 0600},
        {0277, kPrivateFileMode, 0600}, // a umask that would strip the owner's write bit
        {077, 0640u, 0640},
        {022, std::nullopt, 0644}, // no mode: like any new file
        {077, std::nullopt, 0600},
    };
    int n = 0;
    for (const Case& c : cases) {
        const auto path = dir.path() / ("f" + std::to_string(n++));
        // Lasts for one row; the previous umask is back before the next row sets its own.
        ScopedUmask mask(c.umask);
        ASSERT_TRUE(write_file_atomic(path, "secret", {.mode = c.mode}).has_value());
        // n has already been raised, so a failure on file f0 is reported as 1.
        EXPECT_EQ(mode_of(path), c.expected) << n;
        EXPECT_EQ(read_text(path), "secret");
    }
}

TEST(WriteFileAtomicTest, ReplacingAFileGivesTheNewMode) {
    TempDir dir;
    const auto path = dir.path() / "conversation.json";
    write_text(path, "old");
    ::chmod(path.c_str(), 0644);
    // The replacement is a new file with the requested mode; the 0644 of the old one is not
    // carried over.
    ASSERT_TRUE(write_file_atomic(path, "new", {.mode = kPrivateFileMode}).has_value());
    EXPECT_EQ(mode_of(path), 0600u);
}

TEST(RemoveAbandonedTempFilesTest, RemovesOnlyTheFilesOfWritersThatAreGone) {
    TempDir dir;
    // A process id that is certainly free: a child that has been waited for.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // Leaves with _exit, so the child runs none of the parent's test code or exit handlers.
    if (child == 0) ::_exit(0);
    // Until it is waited for, an ended child remains as a zombie and its id still counts as in
    // use, so the file would seem to have a living writer.
    ASSERT_EQ(::waitpid(child, nullptr, 0), child);
    // The name carries the writer's process id between ".tmp" and the dash; that id decides
    // whether the file is abandoned.
    const std::string gone = ".tmp" + std::to_string(child) + "-abcdefabcdef";
    const std::string live = ".tmp" + std::to_string(::getpid()) + "-abcdefabcdef";
    // The others do not have a plain positive number before the dash: none at all, a minus sign,
    // or digits followed by a letter. They must stay, as nothing shows whose they are.
    for (const std::string& name : {gone, live, std::string(".tmpnopid"), std::string(".tmp-1-x"),
                                   std::string(".tmp12x-y"), std::string("state.json")})
        write_text(dir.path() / name, "x");
    EXPECT_EQ(remove_abandoned_temp_files(dir.path()), 1u);
    Names kept{".tmp-1-x", ".tmp12x-y", live, ".tmpnopid", "state.json"};
    // Sorted at run time because the place of the live name depends on this process's id.
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(entry_names(dir.path()), kept);
    // A directory that does not exist counts as nothing removed, not as an error.
    EXPECT_EQ(remove_abandoned_temp_files(dir.path() / "missing"), 0u);
}

TEST(EnsureDirTest, CreatesParentsWithTheExactMode) {
    TempDir dir;
    ScopedUmask mask(077 | 022);
    const auto deep = dir.path() / "a" / "b" / "c";
    ASSERT_TRUE(ensure_dir(deep, kPrivateDirMode).has_value());
    // The requested mode goes to the parents made on the way too, not just to the last directory.
    EXPECT_EQ(mode_of(dir.path() / "a"), 0700u);
    EXPECT_EQ(mode_of(deep), 0700u);
    // Idempotent; an existing directory keeps its mode.
    ::chmod(deep.c_str(), 0755);
    ASSERT_TRUE(ensure_dir(deep, kPrivateDirMode).has_value());
    EXPECT_EQ(mode_of(deep), 0755u);
}

TEST(EnsureDirTest, DefaultModeFollowsTheUmask) {
    TempDir dir;
    ScopedUmask mask(022);
    // The trailing slash leaves an empty last path component, which must not get in the way. With
    // no mode given, 0777 under umask 022 gives 0755.
    ASSERT_TRUE(ensure_dir(dir.path() / "logs/").has_value());
    EXPECT_EQ(mode_of(dir.path() / "logs"), 0755u);
}

// What the program creates in its own folders is the user's alone under a common umask, the
// folder itself included; elsewhere the umask decides, and an explicit mode always wins.
TEST(PrivateRootsTest, FilesAndFoldersBelowAPrivateRootArePrivate) {
    TempDir dir;
    ScopedUmask mask(022);
    const auto data = dir.path() / "share" / "quorvel-core";
    // The roots come from a callback. The relative entry is there to show that it does not disturb
    // the absolute one beside it.
    set_private_roots_source([data] { return std::vector<std::filesystem::path>{data, "relative/ignored"}; });
    // The source is process-wide, and an empty function takes it out again. A destructor does this
    // so that it also happens when an ASSERT leaves the test early.
    struct Uninstall {
        ~Uninstall() { set_private_roots_source({}); }
    } uninstall;
    // This one call creates three levels. "share" lies above the root and follows the umask, 0755;
    // the root and "cron" become 0700.
    ASSERT_TRUE(ensure_dir(data / "cron").has_value());
    ASSERT_TRUE(write_file_atomic(data / "cron" / "jobs.json", "{}").has_value());
    ASSERT_TRUE(write_file_atomic(data / "cron" / "shared.txt", "x", {.mode = 0644u}).has_value());
    ASSERT_TRUE(ensure_dir(dir.path() / "elsewhere").has_value());
    ASSERT_TRUE(write_file_atomic(dir.path() / "elsewhere" / "notes.txt", "x").has_value());
    struct Case {
        std::filesystem::path path;
        unsigned mode;
    };
    for (const Case& c : std::vector<Case>{{dir.path() / "share", 0755},
                                          {data, 0700},
                                          {data / "cron", 0700},
                                          {data / "cron" / "jobs.json", 0600},
                                          {data / "cron" / "shared.txt", 0644},
                                          {dir.path() / "elsewhere", 0755},
                                          {dir.path() / "elsewhere" / "notes.txt", 0644}})
        EXPECT_EQ(mode_of(c.path), c.mode) << c.path;
    // The path need not exist, and ".." is resolved before the comparison: this one is y directly
    // below the root.
    EXPECT_TRUE(is_private_location(data / "x" / ".." / "y"));
    // The comparison goes by whole path components. As bare text this path begins with the root's
    // path, yet it is a sibling.
    EXPECT_FALSE(is_private_location(dir.path() / "share" / "quorvel-core-other"));
}

TEST(EnsureDirTest, AFileInTheWayIsNotADirectory) {
    TempDir dir;
    write_text(dir.path() / "file", "x");
    EXPECT_EQ(ensure_dir(dir.path() / "file"), std::unexpected(os_error(ENOTDIR)));
    // A file in the place of a parent gives the same error as a file in the place of the directory
    // itself.
    EXPECT_EQ(ensure_dir(dir.path() / "file" / "sub"), std::unexpected(os_error(ENOTDIR)));
}

TEST(ReadFileCappedTest, ReadsUpToTheCapAndRefusesMore) {
    TempDir dir;
    const auto path = dir.path() / "data";
    write_text(path, "0123456789");
    struct Case {
        std::size_t cap;
        std::string result; // content, or the error's display
    };
    // The cap is inclusive: the ten bytes pass at 10 and are refused at 9, not shortened. SIZE_MAX
    // is the edge where adding one to the cap, to look for a byte too many, would wrap to 0.
    const std::vector<Case> cases = {
        {10, "0123456789"},
        {100, "0123456789"},
        {SIZE_MAX, "0123456789"},
        {9, "file is larger than 9 bytes"},
        {0, "file is larger than 0 bytes"},
    };
    for (const Case& c : cases) {
        const auto read = read_file_capped(path, c.cap);
        // Folds content and error text into one string, so a row needs a single expected value.
        EXPECT_EQ(read ? *read : read.error().display(), c.result) << c.cap;
    }
    EXPECT_EQ(read_file_capped(path, 3).error(), FileReadError::too_large(3));
}

TEST(ReadFileCappedTest, CapsFilesWhoseSizeIsNotKnownInAdvance) {
    // /proc files report size 0; the cap is found by reading.
    const auto read = read_file_capped("/proc/self/status", 16);
    // A reader that trusted the reported size of 0 would return empty content here instead of
    // refusing.
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().kind(), FileReadError::Kind::TooLarge);
    const auto whole = read_file_capped("/proc/self/status", 1 << 20);
    ASSERT_TRUE(whole.has_value());
    EXPECT_NE(whole->find("Name:"), std::string::npos);
}

TEST(ReadFileCappedTest, OsErrors) {
    TempDir dir;
    const auto missing = read_file_capped(dir.path() / "missing", 100);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(), FileReadError::io(os_error(ENOENT)));
    EXPECT_EQ(missing.error().display(), "No such file or directory (os error 2)");
    // Linux lets a directory be opened for reading, so a successful open alone does not prove that
    // there is content to read.
    const auto directory = read_file_capped(dir.path(), 100);
    ASSERT_FALSE(directory.has_value());
    EXPECT_EQ(directory.error().display(), "Is a directory (os error 21)");
}

TEST(PlainFileNameTest, OnlyOneDirectoryEntry) {
    using namespace std::string_view_literals;
    struct Case {
        std::string_view name;
        bool plain;
    };
    // The sv suffix keeps the NUL and what follows it; as a C string the name would end after "a"
    // and pass. Only "." and ".." are special to the system, so "..." is an ordinary name.
    const Case cases[] = {
        {"abc-123", true}, {".hidden", true}, {"a..b", true}, {"...", true}, {"", false},
        {".", false},      {"..", false},     {"a/b", false}, {"/", false},  {"a\0b"sv, false},
    };
    for (const auto& c : cases) EXPECT_EQ(qorva_base::is_plain_file_name(c.name), c.plain) << c.name;
}

TEST(IoErrorDisplayTest, OsErrorsCarryTheirNumber) {
    EXPECT_EQ(io_error_display(os_error(EACCES)), "Permission denied (os error 13)");
    // This code is in the generic category, not the system one, and must be shown with its number
    // all the same.
    EXPECT_EQ(io_error_display(std::make_error_code(std::errc::file_exists)),
              "File exists (os error 17)");
}

TEST(SetFileModeTest, SetsExactBits) {
    TempDir dir;
    write_text(dir.path() / "f", "x");
    // 0604 is not what creation under a common umask yields, so a match shows that the bits were
    // set as given.
    ASSERT_TRUE(set_file_mode(dir.path() / "f", 0604).has_value());
    EXPECT_EQ(mode_of(dir.path() / "f"), 0604u);
    EXPECT_EQ(set_file_mode(dir.path() / "missing", 0600), std::unexpected(os_error(ENOENT)));
}

TEST(ReadFoundFileTest, OnlyARegularFileIsReadAndTheRestIsSaidOnce) {
    TempDir dir;
    const auto file = dir.path() / "AGENTS.md";
    std::ofstream(file) << "rules";
    const auto fifo = dir.path() / "fifo.md";
    // A plain read-only open of a FIFO waits until someone opens it for writing; nobody does here,
    // so a blocking open would hang the test.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0666), 0);
    const auto device = dir.path() / "tty.md";
    // The link is followed and its target is judged, while the message names the link's own path.
    std::filesystem::create_symlink("/dev/null", device);
    std::filesystem::create_directory(dir.path() / "folder.md");

    ::testing::internal::CaptureStderr();
    const auto read = read_found_file_capped(file, 100);
    const auto from_fifo = read_found_file_capped(fifo, 100); // must not wait for a writer
    // The second read of the same path fails like the first but adds no second line to stderr.
    const auto again = read_found_file_capped(fifo, 100);
    const auto from_device = open_found_file(device);
    const auto from_folder = read_found_file_capped(dir.path() / "folder.md", 100);
    // The capture ends before the first ASSERT, which could otherwise leave the test with stderr
    // still redirected.
    const std::string said = ::testing::internal::GetCapturedStderr();

    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(*read, "rules");
    ASSERT_FALSE(from_fifo.has_value());
    EXPECT_EQ(from_fifo.error().kind(), FileReadError::Kind::NotRegular);
    EXPECT_EQ(from_fifo.error().display(), "not a regular file (a FIFO)");
    ASSERT_FALSE(again.has_value());
    ASSERT_FALSE(from_device.has_value());
    EXPECT_EQ(from_device.error().display(), "not a regular file (a character device)");
    ASSERT_FALSE(from_folder.has_value());
    // A folder is reported as the ordinary directory error, and the text compared next has no line
    // for it.
    EXPECT_EQ(from_folder.error().code(), std::errc::is_a_directory);
    EXPECT_EQ(said, fifo.string() + " is not a regular file (a FIFO): skipped\n" + device.string() +
                        " is not a regular file (a character device): skipped\n");
    // The file the descriptor reads is the regular one, and it blocks as usual.
    auto opened = open_found_file(file);
    ASSERT_TRUE(opened.has_value());
    // O_NONBLOCK must not remain on the descriptor handed out. The caller owns that descriptor and
    // closes it.
    EXPECT_EQ(::fcntl(*opened, F_GETFL) & O_NONBLOCK, 0);
    ::close(*opened);
    // Other readers keep reading what they are given: a pipe may be read on purpose.
    EXPECT_EQ(read_file_capped(device, 100).value_or("x"), "");
}

} // namespace
} // namespace qorva_base

TEST(ScopedTempDirTest, IsPrivateAndGoesWithEverythingInIt) {
    // Declared outside the block, so the path can still be checked once the directory object is
    // gone.
    std::filesystem::path kept;
    {
        auto dir = qorva_base::ScopedTempDir::create("qorva-scoped");
        ASSERT_TRUE(dir) << dir.error().message();
        kept = dir->path();
        EXPECT_TRUE(kept.filename().string().starts_with("qorva-scoped-"));
        EXPECT_EQ(std::filesystem::status(kept).permissions(), std::filesystem::perms::owner_all);
        std::filesystem::create_directories(kept / "a" / "b");
        std::ofstream(kept / "a" / "b" / "f") << "x";
        // Now two objects have held the directory. It must outlast the move and be removed with
        // the object that took it over, nested content included.
        auto moved = std::move(*dir);
        EXPECT_EQ(moved.path(), kept);
    }
    EXPECT_FALSE(std::filesystem::exists(kept));
}
