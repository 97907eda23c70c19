/*
 * Checks the archive tool's name handling, its listings and extractions, and the limits on what it
 * writes. Most cases call the tool with JSON and compare the entire result, so the wording of
 * messages is part of what is fixed here; the limit and interruption cases call extract_archive
 * directly because it takes the limits as an argument. Input archives come from one shared
 * directory filled by a Python script, while output goes below a temporary directory that belongs
 * to a single test. The dest folder in it starts out absent, so its absence afterwards shows that
 * a refusal came before any write.
 */
#include "files/file_test_support.hpp"

#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <qorva_base/fs.hpp>
#include <qorva_testkit/disk.hpp>
#include <qorva_testkit/process.hpp>
#include <qorva_testkit/temp.hpp>
#include <qorva_tools/documents/archive_tool.hpp>

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace qorva_tools::archive;
using qorva_tools::ToolOutput;
using qorva_tools_test::read_bytes;

/// The archives of tests/fixtures/make_archives.py, made once for the whole suite.
const fs::path& archives() {
    // Made at the first use, removed when the test program exits.
    static const auto dir = [] {
        // The pointer carries the directory out of the lambda without moving the TempDir itself,
        // so there is one object and one removal.
        auto made = std::make_unique<qorva_testkit::TempDir>("qorva-archives");
        // The script gets the target directory as its only argument, and python3 has to be found
        // on the machine. An empty result means the run itself failed and holds error(); otherwise
        // the exit code decides.
        const auto result = qorva_testkit::run_capture(
            {"python3", std::string(QORVA_FIXTURES_DIR) + "/make_archives.py",
             made->path().string()});
        // EXPECT and not ASSERT, because the lambda returns a value and a fatal assertion only
        // works in a void function. A failure is charged to whichever test asks for an archive
        // first.
        EXPECT_TRUE(result && result->exit_code == 0)
            << (result ? result->stderr_text : result.error());
        return made;
    }();
    return dir->path();
}

// Gives a string and not a path because the same spelling goes into the JSON input and into the
// expected messages.
std::string archive(const std::string& name) {
    return (archives() / name).string();
}

// GoogleTest builds a new fixture object for each test, so every test gets its own output
// directory and can't see what another one extracted.
class ArchiveToolTest : public ::testing::Test {
protected:
    qorva_testkit::TempDir dir{"qorva-archive-out"};
    ArchiveTool tool;

    // Only names the path. A test that needs something in the way creates the folder itself, and
    // the others leave that to the tool.
    fs::path dest() const { return dir.path() / "dest"; }
    ToolOutput extract(const std::string& name) const {
        return tool.execute({{"action", "extract"},
                             {"archive_path", archive(name)},
                             {"dest_dir", dest().string()}});
    }
    ToolOutput list(const std::string& name) const {
        return tool.execute({{"action", "list"}, {"archive_path", archive(name)}});
    }
};

// The kind depends on the ending of the last path component, without regard to case. In
// /data/y.zip/x.tar.gz the folder's .zip is ignored, a lone .gz is not enough without .tar before
// it, and /x/zip has no ending at all. None of the files needs to exist.
TEST(ArchiveNames, KindComesFromTheFileNameAlone) {
    struct Case {
        std::string path;
        std::optional<ArchiveKind> kind;
    };
    const std::vector<Case> cases = {
        {"/x/Backup.TAR.GZ", ArchiveKind::TarGz},
        {"/x/x.TGZ", ArchiveKind::TarGz},
        {"/x/a.Zip", ArchiveKind::Zip},
        {"/x/a.tar", ArchiveKind::Tar},
        {"/x/archive.gz", std::nullopt},
        {"/x/archive.tar.bz2", std::nullopt},
        {"/data/y.zip/x.tar.gz", ArchiveKind::TarGz},
        {"/", std::nullopt},
        {"/x/zip", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(detect_archive_kind(c.path), c.kind) << c.path;
}

// Pins how a stored name becomes a path below the destination, or which refusal it gets.
// Backslashes separate components just as slashes do, and empty and `.` components drop out, so
// a//b/ gives /out/a/b and ./ gives /out itself.
TEST(ArchiveNames, ResolveEntryPathCases) {
    const fs::path d = "/out";
    struct Case {
        std::string name;
        // Holds either the resolved path or the full refusal text, so one comparison covers both
        // outcomes.
        std::expected<fs::path, std::string> result;
    };
    const auto refused = [](std::string text) { return std::unexpected(std::move(text)); };
    // Any `..` component is refused, even in a/../b, which would stay inside; ..x is an ordinary
    // name. A drive letter with a separator, or two leading separators with more behind the first
    // name, counts as an absolute path, while \x, D:x and a lone \\server get the root/prefix
    // wording. Messages quote the name with each backslash doubled. The null byte case needs its
    // explicit length of 7, or the string would end after the a; it also contains `..`, so it
    // shows that the null check comes first.
    const std::vector<Case> cases = {
        {"../evil", refused("refused archive entry with `..` traversal: \"../evil\"")},
        {"a/../../b", refused("refused archive entry with `..` traversal: \"a/../../b\"")},
        {"a/../b", refused("refused archive entry with `..` traversal: \"a/../b\"")},
        {"a\\..\\b", refused("refused archive entry with `..` traversal: \"a\\\\..\\\\b\"")},
        {"./a/./b", fs::path("/out/a/b")},
        {"a\\b.txt", fs::path("/out/a/b.txt")},
        {"a//b/", fs::path("/out/a/b")},
        {"./", fs::path("/out")},
        {"/etc/passwd",
         refused("refused archive entry with root/prefix component: \"/etc/passwd\"")},
        {"\\x", refused("refused archive entry with root/prefix component: \"\\\\x\"")},
        {"C:\\Windows\\x",
         refused("refused archive entry with absolute path: \"C:\\\\Windows\\\\x\"")},
        {"c:/x", refused("refused archive entry with absolute path: \"c:/x\"")},
        {"\\\\server\\share\\x",
         refused("refused archive entry with absolute path: \"\\\\\\\\server\\\\share\\\\x\"")},
        {"//?/x", refused("refused archive entry with absolute path: \"//?/x\"")},
        {"\\\\.\\pipe", refused("refused archive entry with absolute path: \"\\\\\\\\.\\\\pipe\"")},
        {"\\\\server",
         refused("refused archive entry with root/prefix component: \"\\\\\\\\server\"")},
        {"D:x", refused("refused archive entry with root/prefix component: \"D:x\"")},
        {std::string("a\0/../b", 7), refused("entry name contains null byte: \"a\\0/../b\"")},
        {"..x/y", fs::path("/out/..x/y")},
    };
    for (const auto& c : cases)
        EXPECT_EQ(resolve_entry_path(d, c.name), c.result) << c.name;
}

// One bad member is enough to refuse the archive, and the message quotes that member's name as it
// was stored.
TEST_F(ArchiveToolTest, ATraversalRefusesTheWholeArchive) {
    EXPECT_EQ(extract("traversal.tar"),
              ToolOutput::error("Failed to extract " + archive("traversal.tar") +
                                ": refused archive entry with `..` traversal: \"../evil\""));
    // Every member is checked before anything is written: not even the destination is made.
    EXPECT_FALSE(fs::exists(dest()));
    // Joined to dest, ../evil would land one level up, directly in the test's own directory, so
    // that is the place to look.
    EXPECT_FALSE(fs::exists(dir.path() / "evil"));
}

// The listing adds a slash to each directory even when the stored name already ends in one, hence
// top// and d//. Names are not normalised either: ./a/./b appears as stored although extraction
// writes it to a/b.
TEST_F(ArchiveToolTest, ListingsShowNamesAsStored) {
    EXPECT_EQ(list("listing.zip"),
              ToolOutput::success("3 entries:\n  top// (dir)\n  top/a.txt (5 bytes)\n"
                                  "  caf\u00e9.txt (0 bytes)"));
    EXPECT_EQ(list("dirs.zip"), ToolOutput::success("2 entries:\n  d// (dir)\n  d/e// (dir)"));
    // The count covers directories and links as well as files. Both link members show 0 bytes,
    // which matches the empty files that extraction makes of them.
    EXPECT_EQ(list("shapes.tar.gz"),
              ToolOutput::success("5 entries:\n  .// (dir)\n  ./a/./b (3 bytes)\n  dir// (dir)\n"
                                  "  dir/sym (0 bytes)\n  dir/hard (0 bytes)"));
    EXPECT_EQ(list("empty.tar"), ToolOutput::success("Archive is empty"));
}

/// Records each path the tool says it is about to write.
class RecordingWrites final : public qorva_tools::BeforeWriteHook {
public:
    // The hook's method is const, so the list has to be mutable for the call to be recorded.
    void before_write(const fs::path& path) const override { paths.push_back(path); }
    mutable std::vector<fs::path> paths;
};

// Follows names with unusual bytes through listing, extraction and the write hook. The listing may
// spell a byte differently, but the file on disk must carry the exact bytes from the archive.
TEST_F(ArchiveToolTest, MembersAreWrittenUnderTheirOwnBytesAndToldAsTheProgramsWrites) {
    // The bytes ff and fe can't occur in UTF-8, so the listing shows them as the text \xff\xfe.
    const std::string odd = "bad\xff\xfename.txt";
    // The escape and bell characters are valid UTF-8, so this name appears unchanged in the
    // listing, unlike the one above.
    const std::string osc = "osc\x1b]52;c;UFdORUQ=\x07.txt";
    // The listing spells a byte that is not UTF-8 so that the file tools take the name back.
    EXPECT_EQ(list("odd_names.tar"),
              ToolOutput::success("4 entries:\n  bad\\xff\\xfename.txt (3 bytes)\n  " + osc +
                                  " (3 bytes)\n  sub// (dir)\n  sub/b.txt (3 bytes)"));
    // The test keeps its own shared pointer so that it can read the recorded paths after the
    // context has been given the hook.
    auto hook = std::make_shared<RecordingWrites>();
    auto context = qorva_tools::ToolContext::detached();
    context.before_write = hook;
    const auto done = tool.execute_with_context(
        {{"action", "extract"}, {"archive_path", archive("odd_names.tar")}, {"dest_dir", dest().string()}},
        context);
    // The listing has four entries, but the folder sub is not counted as an extracted file.
    EXPECT_EQ(done, ToolOutput::success("Extracted 3 file(s) to " + dest().string()));
    EXPECT_EQ(read_bytes(dest() / odd), "odd");
    EXPECT_EQ(read_bytes(dest() / osc), "osc");
    EXPECT_EQ(read_bytes(dest() / "sub" / "b.txt"), "bee");
    // Every file, and no folder, is the program's own write.
    EXPECT_EQ(hook->paths, (std::vector<fs::path>{dest() / odd, dest() / osc, dest() / "sub" / "b.txt"}));
}

// The three files are a/b, stored as ./a/./b, and the two link members. Links are never recreated:
// each becomes an empty regular file under its own name.
TEST_F(ArchiveToolTest, ShapesAreWrittenAsPlainFilesBelowTheDestination) {
    EXPECT_EQ(extract("shapes.tar.gz"),
              ToolOutput::success("Extracted 3 file(s) to " + dest().string()));
    EXPECT_EQ(read_bytes(dest() / "a" / "b"), "bee");
    for (const auto* name : {"sym", "hard"}) {
        // symlink_status looks at the entry itself. Plain status would follow a link and could
        // report a regular file even if the tool had made a link.
        const auto status = fs::symlink_status(dest() / "dir" / name);
        EXPECT_TRUE(fs::is_regular_file(status)) << name;
        EXPECT_EQ(fs::file_size(dest() / "dir" / name), 0u) << name;
    }
}

TEST_F(ArchiveToolTest, ZipNamesWithBackslashesAndLinks) {
    // libarchive hands zip names over with their backslashes turned into slashes.
    EXPECT_EQ(extract("windows.zip"),
              ToolOutput::error("Failed to extract " + archive("windows.zip") +
                                ": refused archive entry with absolute path: \"C:/Windows/x\""));
    // The refusal left no destination behind, so the next extraction starts from nothing and its
    // results are its own.
    EXPECT_FALSE(fs::exists(dest()));
    EXPECT_EQ(extract("windows-names.zip"),
              ToolOutput::success("Extracted 2 file(s) to " + dest().string()));
    // The stored name uses a backslash, and it has to become a folder and a file, not one file
    // with a backslash in its name.
    EXPECT_EQ(read_bytes(dest() / "a" / "b.txt"), "backslash");
    EXPECT_TRUE(fs::is_directory(dest() / "w"));
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dest() / "link")));
    // A link in a zip keeps its target as the member's data, so the plain file written in its
    // place contains that path as text. Nothing is read from the target.
    EXPECT_EQ(read_bytes(dest() / "link"), "/etc/passwd");
}

// Directories are created but not counted, so d/e exists while the message says 0 files.
TEST_F(ArchiveToolTest, DirectoryOnlyAndEmptyArchivesWriteNothingButTheDestination) {
    EXPECT_EQ(extract("dirs.zip"),
              ToolOutput::success("Extracted 0 file(s) to " + dest().string()));
    EXPECT_TRUE(fs::is_directory(dest() / "d" / "e"));
    // A second destination is used because dest already exists by now and would prove nothing
    // about the empty archive.
    const auto other = dir.path() / "other";
    EXPECT_EQ(tool.execute({{"action", "extract"},
                            {"archive_path", archive("empty.tar")},
                            {"dest_dir", other.string()}}),
              ToolOutput::success("Extracted 0 file(s) to " + other.string()));
    EXPECT_TRUE(fs::is_directory(other));
}

// The name picks the reader, and content that doesn't match is an error, not a reason to try
// another format. So a .tar.gz that isn't gzip fails on its header, and a zip named .tar is
// reported as a corrupt tar.
TEST_F(ArchiveToolTest, ContentNeverOverridesTheKind) {
    EXPECT_EQ(list("plain.tar.gz"), ToolOutput::error("Failed to list " + archive("plain.tar.gz") +
                                                      ": corrupt tar entry: invalid gzip header"));
    const auto zip_as_tar = list("zip-named.tar");
    EXPECT_TRUE(zip_as_tar.is_error);
    // Only the start of the message is compared here and for the bad zip, which leaves the detail
    // after the last colon open.
    EXPECT_TRUE(zip_as_tar.output.starts_with("Failed to list " + archive("zip-named.tar") +
                                              ": corrupt tar entry: "))
        << zip_as_tar.output;
    const auto bad_zip = list("not-a-zip.zip");
    EXPECT_TRUE(bad_zip.output.starts_with("Failed to list " + archive("not-a-zip.zip") +
                                           ": not a valid zip archive: "))
        << bad_zip.output;
    // The destination is created only once the whole archive has been read.
    const auto failed = extract("not-a-zip.zip");
    EXPECT_TRUE(failed.is_error);
    EXPECT_FALSE(fs::exists(dest()));
    EXPECT_EQ(list("missing.zip"),
              ToolOutput::error("Failed to list " + archive("missing.zip") +
                                ": cannot open archive: No such file or directory (os error 2)"));
}

// Links that were in the destination before the extraction must stop it, both where a folder is
// needed and where a file is. Error 40 is ELOOP on Linux.
TEST_F(ArchiveToolTest, ExistingLinksInsideTheDestinationAreNeverFollowed) {
    const auto outside = dir.make_dir("outside");
    fs::create_directories(dest());
    // shapes.tar.gz needs the folder a for a/b, so following this link would put b into the
    // outside directory.
    qorva_tools_test::make_link(outside, dest() / "a");
    EXPECT_EQ(extract("shapes.tar.gz"),
              ToolOutput::error("Failed to extract " + archive("shapes.tar.gz") +
                                ": cannot create dir " + (dest() / "a").string() +
                                ": Too many levels of symbolic links (os error 40)"));
    EXPECT_TRUE(fs::is_empty(outside));

    // A link where a file is to be written.
    fs::remove(dest() / "a");
    // Removing the link above did not touch the directory it pointed to, so the target file can be
    // made there. This has to come after the check that the directory is empty.
    const auto target = dir.write("outside/target", "keep");
    qorva_tools_test::make_link(target, dest() / "ok.txt");
    EXPECT_EQ(extract("ok.tar"),
              ToolOutput::error("Failed to extract " + archive("ok.tar") +
                                ": cannot write " + (dest() / "ok.txt").string() +
                                ": Too many levels of symbolic links (os error 40)"));
    EXPECT_EQ(read_bytes(target), "keep");
}

// Something of the wrong type at a member's path is an error and is not removed to make room. The
// system error tells the cases apart: 21 for a directory where a file belongs, 20 for a file where
// a directory belongs.
TEST_F(ArchiveToolTest, FilesAndDirectoriesInTheWay) {
    fs::create_directories(dest() / "ok.txt");
    EXPECT_EQ(extract("ok.tar"),
              ToolOutput::error("Failed to extract " + archive("ok.tar") +
                                ": cannot write " + (dest() / "ok.txt").string() +
                                ": Is a directory (os error 21)"));
    // fs::remove only deletes a directory that is empty, so this would throw if the failed
    // extraction had put anything inside.
    fs::remove(dest() / "ok.txt");
    dir.write("dest/a", "a file");
    EXPECT_EQ(extract("shapes.tar.gz"),
              ToolOutput::error("Failed to extract " + archive("shapes.tar.gz") +
                                ": cannot create dir " + (dest() / "a").string() +
                                ": Not a directory (os error 20)"));
    // An existing file is replaced.
    dir.write("dest2/ok.txt", "old contents, longer");
    EXPECT_EQ(tool.execute({{"action", "extract"},
                            {"archive_path", archive("ok.tar")},
                            {"dest_dir", (dir.path() / "dest2").string()}}),
              ToolOutput::success("Extracted 1 file(s) to " + (dir.path() / "dest2").string() +
                                  "\nReplaced existing file " +
                                  (dir.path() / "dest2" / "ok.txt").string()));
    // The old text has 20 bytes and the new one 5, so a write that failed to shorten the file
    // would leave a visible tail.
    EXPECT_EQ(read_bytes(dir.path() / "dest2" / "ok.txt"), "fine\n");
}

// The limit for one entry is 512 MiB, which is 512 * 1024 * 1024 = 536870912 bytes. The first
// archive only declares more than that in its header, which is enough for the refusal.
TEST_F(ArchiveToolTest, TheDeclaredSizeLimit) {
    EXPECT_EQ(extract("declared-big.tar"),
              ToolOutput::error("Failed to extract " + archive("declared-big.tar") +
                                ": archive entry \"big.bin\" exceeds 536870912-byte limit"));
    EXPECT_FALSE(fs::exists(dest() / "big.bin"));
    // Exactly the limit passes the header check; the data then runs short, which the listing
    // before the extraction finds: nothing is written.
    const auto at_limit = extract("declared-limit.tar");
    EXPECT_TRUE(at_limit.output.starts_with("Failed to extract " + archive("declared-limit.tar") +
                                            ": corrupt tar entry: "))
        << at_limit.output;
    EXPECT_FALSE(fs::exists(dest() / "limit.bin"));
}

// Replacing a file must keep its permissions and its hard links, and the message must name it.
TEST_F(ArchiveToolTest, AnExtractionNamesTheFilesItReplacedAndKeepsWhatTheyAre) {
    const auto ok = dest() / "ok.txt";
    fs::create_directories(dest());
    { std::ofstream(ok) << "mine\n"; }
    fs::permissions(ok, fs::perms(0640));
    // The twin is a second name for the same file. If the tool put a new file in place of ok.txt,
    // the twin would still read "mine"; seeing the new text through it shows that the same file
    // was written.
    fs::create_hard_link(ok, dir.path() / "twin");
    EXPECT_EQ(extract("ok.tar"), ToolOutput::success("Extracted 1 file(s) to " + dest().string() +
                                                     "\nReplaced existing file " + ok.string()));
    EXPECT_EQ(read_bytes(dir.path() / "twin"), "fine\n");
    EXPECT_EQ(fs::status(ok).permissions(), fs::perms(0640));
    // Once the name is gone, the same extraction creates the file anew and the line about a
    // replaced file has to disappear.
    fs::remove(ok);
    EXPECT_EQ(extract("ok.tar"), ToolOutput::success("Extracted 1 file(s) to " + dest().string()));
}

// An interrupted replacement must leave the old content or the complete new content, never a
// mixture. The first half runs out of space, the second is killed in the middle of the work.
TEST_F(ArchiveToolTest, AFullDiskOrAKillLeavesAnExistingMemberAsItWas) {
    // bomb.bin inflates to 4 MiB, so limits of 8 MiB for an entry and 1 GiB in total let it
    // through. The failure then has to come from the disk or the signal.
    const ExtractLimits roomy{.entry_bytes = 8 << 20, .total_bytes = 1 << 30};
    qorva_testkit::SmallDisk disk(1 << 20);
    if (disk.ready()) {
        // Both kinds of existing file are tried, since one with a second name has to keep that
        // link when it is replaced. The wording of the error is fixed only for the plain file; old
        // content and no leftover temporary files are required for both.
        for (const bool hard_linked : {false, true}) {
            SCOPED_TRACE(hard_linked ? "hard-linked" : "plain");
            const auto target = disk.path() / "dest" / "bomb.bin";
            fs::create_directories(target.parent_path());
            { std::ofstream(target) << "old"; }
            if (hard_linked) fs::create_hard_link(target, disk.path() / "twin");
            auto done = extract_archive(archives() / "liar.zip", ArchiveKind::Zip, disk.path() / "dest", roomy);
            // Fatal, because error() may only be read when the extraction failed.
            ASSERT_FALSE(done);
            if (!hard_linked) {
                EXPECT_NE(done.error().find("No space left on device"), std::string::npos) << done.error();
            }
            EXPECT_EQ(read_bytes(target), "old");
            EXPECT_TRUE(qorva_testkit::temp_files_in(target.parent_path()).empty());
            std::error_code ec;
            // Clearing the folder gives the space back for the second round. The error_code
            // overloads keep a cleanup problem from throwing and ending the test.
            fs::remove_all(disk.path() / "dest", ec);
            fs::remove(disk.path() / "twin", ec);
        }
    }
    // This half works in the ordinary temporary directory, so it runs even when the small disk
    // could not be set up.
    const auto target = dest() / "bomb.bin";
    fs::create_directories(dest());
    { std::ofstream(target) << "old"; }
    (void)qorva_testkit::kill_child_when(
        [&] { (void)extract_archive(archives() / "liar.zip", ArchiveKind::Zip, dest(), roomy); },
        [&] { return qorva_testkit::temp_file_started(dest()); }, SIGKILL);
    // The kill is sent once a temporary file has appeared in the destination, but the child may
    // still finish first, so both outcomes are accepted. The shift binds tighter than ==, so the
    // size is compared with 4 << 20 = 4194304.
    const auto now = read_bytes(target);
    EXPECT_TRUE(now == "old" || now.size() == 4u << 20) << now.size() << " bytes";
    (void)qorva_base::remove_abandoned_temp_files(dest());
    // A killed process can't tidy up after itself, so its temporary file may remain until the
    // cleanup call above removes it.
    EXPECT_TRUE(qorva_testkit::temp_files_in(dest()).empty());
    // The skip comes last so that the kill half is still checked on machines without the small
    // disk.
    if (!disk.ready()) GTEST_SKIP() << "the full disk half: " << disk.why();
}

// Limits apply to the bytes produced, and members finished before the limit was hit stay on disk.
TEST_F(ArchiveToolTest, WrittenBytesAreCountedWhateverTheHeaderSays) {
    // The limit itself is allowed: ten has exactly 10 bytes and is written, while eleven goes over
    // and ends the extraction.
    const ExtractLimits small{.entry_bytes = 10, .total_bytes = 1 << 30};
    EXPECT_EQ(extract_archive(archives() / "sizes.tar", ArchiveKind::Tar, dest(), small),
              std::unexpected(std::string("archive entry \"eleven\" exceeds 10-byte limit")));
    EXPECT_EQ(read_bytes(dest() / "ten"), "0123456789");

    // The zip entry claims 100 bytes and inflates to 4 MiB: the count stops it.
    const ExtractLimits mebibyte{.entry_bytes = 1 << 20, .total_bytes = 1 << 30};
    EXPECT_EQ(
        extract_archive(archives() / "liar.zip", ArchiveKind::Zip, dest(), mebibyte),
        std::unexpected(std::string("archive entry \"bomb.bin\" exceeds 1048576-byte limit")));
    EXPECT_EQ(read_bytes(dest() / "small.txt"), "first");
    // A member cut short leaves nothing of itself.
    EXPECT_FALSE(fs::exists(dest() / "bomb.bin"));
    EXPECT_FALSE(fs::exists(dest() / "eleven"));

    // The entry limit of 1000 is out of reach here, so only the sum can fail. The first member
    // takes 60 of the 100 bytes and is kept; what follows goes over the total.
    const ExtractLimits total{.entry_bytes = 1000, .total_bytes = 100};
    EXPECT_EQ(extract_archive(archives() / "total.tar", ArchiveKind::Tar, dest(), total),
              std::unexpected(std::string("archive exceeds 100-byte total limit")));
    EXPECT_EQ(fs::file_size(dest() / "one"), 60u);
}

TEST_F(ArchiveToolTest, InputFailures) {
    struct Case {
        json input;
        ToolOutput expected;
    };
    // The cases fix the order of the checks: action present, archive_path present, path absolute,
    // known ending, known action, then dest_dir. That is why the action nope is reported for a.zip
    // but not for archive.gz, whose ending fails first. In the braces, the outer pair is the Case
    // and the next one a JSON object made of key and value pairs.
    const std::vector<Case> cases = {
        {json::object(), ToolOutput::error("Missing required parameter: action")},
        {{{"action", "list"}}, ToolOutput::error("Missing required parameter: archive_path")},
        {{{"action", "list"}, {"archive_path", "rel.zip"}},
         ToolOutput::error("Refused archive_path rel.zip: path must be absolute: \"rel.zip\"")},
        {{{"action", "nope"}, {"archive_path", "/x/archive.gz"}},
         ToolOutput::error(
             "Unsupported archive type for /x/archive.gz (expected .zip/.tar/.tar.gz/.tgz)")},
        {{{"action", "nope"}, {"archive_path", "/x/a.zip"}},
         ToolOutput::error("Unknown action: nope (expected list|extract)")},
        {{{"action", "extract"}, {"archive_path", "/x/a.zip"}},
         ToolOutput::error("Missing required parameter for extract: dest_dir")},
        {{{"action", "extract"}, {"archive_path", "/x/a.zip"}, {"dest_dir", "/x/../y"}},
         ToolOutput::error("Refused dest_dir /x/../y: path contains traversal (..): \"/x/../y\"")},
    };
    for (const auto& c : cases)
        EXPECT_EQ(tool.execute(c.input), c.expected) << c.input.dump();
}

TEST_F(ArchiveToolTest, CatalogAnswersAndSummary) {
    EXPECT_EQ(tool.name(), "Archive");
    // Only list counts as read-only. A call without an action is treated like one that writes.
    EXPECT_TRUE(tool.is_read_only({{"action", "list"}}));
    EXPECT_FALSE(tool.is_read_only({{"action", "extract"}}));
    EXPECT_FALSE(tool.is_read_only(json::object()));
    EXPECT_EQ(tool.tool_call_summary({{"action", "list"}, {"archive_path", "/a.zip"}}),
              "Archive list: /a.zip");
    // The summary must also work for input that execute would reject, so missing values become
    // question marks.
    EXPECT_EQ(tool.tool_call_summary(json::object()), "Archive ?: ?");
    // nlohmann's default json type keeps object keys sorted, so the text doesn't depend on the
    // order in which the schema was built.
    EXPECT_EQ(
        tool.input_schema().dump(),
        R"JSON({"properties":{"action":{"description":"Operation to perform","enum":["list","extract"],"type":"string"},"archive_path":{"description":"Absolute path to the .zip/.tar/.tar.gz archive","type":"string"},"dest_dir":{"description":"Absolute destination directory (required for extract)","type":"string"}},"required":["action","archive_path"],"type":"object"})JSON");
}

} // namespace
