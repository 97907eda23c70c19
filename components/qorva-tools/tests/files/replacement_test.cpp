// Every file the tools change goes through one writer: a kill or a full disk leaves the old
// content or the new one, and the file keeps what it is.

#include <qorva_tools/files/edit_tool.hpp>
#include <qorva_tools/files/read_tool.hpp>
#include <qorva_tools/files/write_tool.hpp>
#include <qorva_tools/framework/vfs.hpp>

#include "files/file_test_support.hpp"

#include <qorva_base/fs.hpp>
#include <qorva_testkit/disk.hpp>
#include <qorva_testkit/temp.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace replacement_test {

namespace fs = std::filesystem;
using nlohmann::json;
using qorva_tools_test::read_bytes;
using qorva_tools_test::write_bytes;
using qorva_tools::FileCache, qorva_tools::ToolContext, qorva_tools::ToolOutput;
using qorva_tools::edit::EditTool, qorva_tools::read::ReadTool, qorva_tools::write::WriteTool;

// Uses lstat, so a symbolic link is described itself, not its target. A failed call marks the test
// as failed, but the caller still gets the zero-initialised struct.
struct stat stat_of(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st;
}

/// One road of a tool to the disk: Write or Edit, with a tool context or without.
struct Road {
    std::string name;
    bool edit;
    bool with_context;
};

const std::vector<Road>& roads() {
    static const std::vector<Road> all = {{"Write", false, false},
                                          {"Write with a context", false, true},
                                          {"Edit", true, false},
                                          {"Edit with a context", true, true}};
    return all;
}

class ReplacementTest : public ::testing::Test {
protected:
    /// Makes `path` hold `after` through the road, the file first read by the model as `before`.
    ToolOutput change(const Road& road, const fs::path& path, const std::string& before,
                      const std::string& after) const {
        // The read comes first because Write refuses a file changed since its last read, and the
        // tests reuse paths between rounds. ASSERT would not compile here, as it returns without a
        // value.
        EXPECT_FALSE(m_read.execute({{"file_path", path.string()}}).is_error);
        const auto context = ToolContext::detached();
        // For Edit, old_string is the file's entire text, so one replacement leaves exactly
        // `after`, the same result as Write.
        const json input = road.edit ? json{{"file_path", path.string()},
                                            {"old_string", before},
                                            {"new_string", after}}
                                     : json{{"file_path", path.string()}, {"content", after}};
        // The cast gives both branches the common base type, so the reference binds to the member
        // itself and no tool is copied.
        const auto& tool = road.edit ? static_cast<const qorva_tools::Tool&>(m_edit) : m_write;
        return road.with_context ? tool.execute_with_context(input, context) : tool.execute(input);
    }

    qorva_testkit::TempDir m_dir;
    // One cache joins the three tools: what m_read records is what the writing tools check
    // against. It must stay above them, since their initialisers use it.
    std::shared_ptr<FileCache> m_cache = std::make_shared<FileCache>(100, 26214400);
    ReadTool m_read{m_cache};
    WriteTool m_write{m_cache};
    EditTool m_edit{m_cache};
};

TEST_F(ReplacementTest, EveryRoadKeepsWhatTheFileIs) {
    for (const auto& road : roads()) {
        SCOPED_TRACE(road.name);
        for (const unsigned mode : {0755u, 0600u, 0664u}) {
            const auto file = m_dir.write("m", "old\n");
            // Set explicitly, because the umask applies to a newly created file and could strip
            // bits such as the group write in 0664.
            ASSERT_EQ(::chmod(file.c_str(), mode), 0);
            // Not every file system accepts user attributes, so the attribute is checked later
            // only if it could be set. getxattr with size 0 returns the value's length, 1 for "t".
            const bool has_xattr = ::setxattr(file.c_str(), "user.tag", "t", 1, 0) == 0;
            ASSERT_FALSE(change(road, file, "old\n", "new\n").is_error);
            EXPECT_EQ(stat_of(file).st_mode & 07777, mode);
            if (has_xattr) {
                EXPECT_EQ(::getxattr(file.c_str(), "user.tag", nullptr, 0), 1);
            }
            fs::remove(file);
        }
        // A link stays a link; its target gets the text.
        m_dir.write("real.txt", "old\n");
        fs::create_symlink("real.txt", m_dir.file("link.txt"));
        ASSERT_FALSE(change(road, m_dir.file("link.txt"), "old\n", "new\n").is_error);
        // Renaming a new file over the link's own path would turn the link into a regular file and
        // leave real.txt with the old text.
        EXPECT_TRUE(fs::is_symlink(m_dir.file("link.txt")));
        EXPECT_EQ(read_bytes(m_dir.file("real.txt")), "new\n");
        fs::remove(m_dir.file("link.txt"));
        // A hard link stays the same file.
        const auto a = m_dir.write("a", "old\n");
        // Reading through b shows whether the shared inode was rewritten: renaming a new file over
        // a would leave b with the old text.
        fs::create_hard_link(a, m_dir.file("b"));
        ASSERT_FALSE(change(road, a, "old\n", "new\n").is_error);
        EXPECT_EQ(read_bytes(m_dir.file("b")), "new\n");
        fs::remove(m_dir.file("b"));
        EXPECT_TRUE(qorva_testkit::temp_files_in(m_dir.path()).empty());
    }
}

TEST_F(ReplacementTest, AFullDiskIsAnErrorAndTheFileStaysAsItWas) {
    qorva_testkit::SmallDisk disk(256 * 1024);
    if (!disk.ready()) GTEST_SKIP() << disk.why();
    // The old 100 KiB fit on the 256 KiB disk, but the new 300 KiB exceed all of it, so the change
    // has to fail even if the old blocks were reused.
    const std::string before(100 * 1024, 'o');
    const std::string after(300 * 1024, 'n');
    for (const auto& road : roads()) {
        for (const bool hard_linked : {false, true}) {
            SCOPED_TRACE(road.name + (hard_linked ? ", hard-linked" : ""));
            const auto file = disk.path() / "data.csv";
            write_bytes(file, before);
            if (hard_linked) fs::create_hard_link(file, disk.path() / "other");
            const auto out = change(road, file, before, after);
            EXPECT_TRUE(out.is_error);
            EXPECT_NE(out.output.find("No space left on device (os error 28); " + file.string() +
                                      " is as it was"),
                      std::string::npos)
                << out.output;
            // Compared inside EXPECT_TRUE so that a mismatch does not print 100 KiB of text.
            EXPECT_TRUE(read_bytes(file) == before) << "changed";
            EXPECT_TRUE(qorva_testkit::temp_files_in(disk.path()).empty());
            std::error_code ec;
            // Both names must go to free the blocks for the next round; `other` exists only in the
            // hard-linked rounds. The error_code overloads keep the clean-up from throwing.
            fs::remove(disk.path() / "other", ec);
            fs::remove(file, ec);
        }
    }
}

TEST_F(ReplacementTest, AKillAsTheFileStartsToChangeLeavesTheOldContentOrTheNew) {
    // The sizes, 8 MiB and 24 MiB, give the signal time to arrive during the write, and they
    // differ so that the byte count in a failure message helps tell the versions apart. Both stay
    // under the 67108864-byte limit of the whole read in change().
    const std::string before = "first\n" + std::string(8 << 20, 'o') + "\n";
    const std::string after = "first\n" + std::string(24 << 20, 'n') + "\n";
    for (const auto& road : roads()) {
        // SIGKILL cannot be caught, so no clean-up code runs for it; SIGINT and SIGHUP end a
        // process by default but can be handled.
        for (const int signal : {SIGKILL, SIGINT, SIGHUP}) {
            SCOPED_TRACE(road.name + " " + std::to_string(signal));
            const auto file = m_dir.file("big.txt");
            write_bytes(file, before);
            (void)qorva_testkit::kill_child_when(
                [&] {
                    (void)change(road, file, before, after);
                },
                [&] { return qorva_testkit::temp_file_started(m_dir.path()); }, signal);
            // Either text is accepted, since the change may complete before the signal takes
            // effect; a mixture or a shortened file is not.
            const auto now = read_bytes(file);
            EXPECT_TRUE(now == before || now == after) << now.size() << " bytes";
            // What a kill leaves is the writer's own temporary file, which the sweep knows.
            (void)qorva_base::remove_abandoned_temp_files(m_dir.path());
            EXPECT_TRUE(qorva_testkit::temp_files_in(m_dir.path()).empty());
        }
    }
}

TEST_F(ReplacementTest, WriteRefusesAFileChangedSinceTheModelReadIt) {
    const auto file = m_dir.write("g.txt", "one\ntwo\n");
    ASSERT_FALSE(m_read.execute({{"file_path", file.string()}}).is_error);
    write_bytes(file, "one\ntwo\nthe user's line\n");
    // A fixed, distant time makes the change visible even if the write above fell in the same
    // timestamp tick as the read.
    qorva_tools_test::set_mtime(file, 2000000000);
    const json input = {{"file_path", file.string()}, {"content", "replaced\n"}};
    const auto refused = ToolOutput::error(
        "File " + file.string() +
        " has been modified externally since last read. Read the file again to see the current "
        "content before editing.");
    EXPECT_EQ(m_write.execute(input), refused);
    EXPECT_EQ(m_write.execute_with_context(input, ToolContext::detached()), refused);
    // The refusal has to come before any byte is written, so the line added after the read
    // survives.
    EXPECT_EQ(read_bytes(file), "one\ntwo\nthe user's line\n");

    // Read again: the write goes through. A file never read, or with no cache, may be written.
    ASSERT_FALSE(m_read.execute({{"file_path", file.string()}}).is_error);
    EXPECT_FALSE(m_write.execute(input).is_error);
    const auto unread = m_dir.write("unread.txt", "x\n");
    EXPECT_FALSE(m_write.execute({{"file_path", unread.string()}, {"content", "y\n"}}).is_error);
    // Without a cache there is no recorded read to compare with, so the new modification time does
    // not stop this write.
    const WriteTool no_cache(nullptr);
    write_bytes(file, "changed again\n");
    qorva_tools_test::set_mtime(file, 2000000100);
    EXPECT_FALSE(no_cache.execute(input).is_error);
}

TEST_F(ReplacementTest, EditMatchesAcrossLinesInACrLfFile) {
    const auto file = m_dir.write("dos.txt", "alpha\r\nbeta\r\ngamma\r\n");
    ASSERT_FALSE(m_read.execute({{"file_path", file.string()}}).is_error);
    // The file ends its lines in CR LF while both strings use bare newlines. The search still
    // finds alpha and beta across the line end, and the newlines of the replacement reach the file
    // as CR LF.
    EXPECT_EQ(m_edit.execute({{"file_path", file.string()},
                              {"old_string", "alpha\nbeta"},
                              {"new_string", "one\ntwo\nthree"}}),
              ToolOutput::success("Edited " + file.string() + ": replaced 1 occurrence(s)"));
    EXPECT_EQ(read_bytes(file), "one\r\ntwo\r\nthree\r\ngamma\r\n");

    // A file with mixed line ends keeps the exact match.
    const auto mixed = m_dir.write("mixed.txt", "alpha\r\nbeta\ngamma\r\n");
    ASSERT_FALSE(m_read.execute({{"file_path", mixed.string()}}).is_error);
    // The line beta ends in a bare newline, so no conversion applies; alpha is followed by a
    // carriage return, so the exact text is not there and the file stays untouched.
    EXPECT_EQ(m_edit.execute({{"file_path", mixed.string()},
                              {"old_string", "alpha\nbeta"},
                              {"new_string", "x"}}),
              ToolOutput::error("old_string not found in file"));
    EXPECT_EQ(read_bytes(mixed), "alpha\r\nbeta\ngamma\r\n");
}

TEST(CrLfHelpersTest, LineEnds) {
    using qorva_tools::edit::all_lines_end_in_crlf;
    using qorva_tools::edit::with_crlf_line_ends;
    // A last line without an end does not count against the file, but at least one line end is
    // needed. The conversion leaves existing CR LF pairs alone, so b does not gain a second
    // carriage return.
    EXPECT_TRUE(all_lines_end_in_crlf("a\r\nb\r\n"));
    EXPECT_TRUE(all_lines_end_in_crlf("a\r\nb"));
    EXPECT_FALSE(all_lines_end_in_crlf("a\r\nb\n"));
    EXPECT_FALSE(all_lines_end_in_crlf("no line end"));
    EXPECT_EQ(with_crlf_line_ends("a\nb\r\nc\n"), "a\r\nb\r\nc\r\n");
}

TEST_F(ReplacementTest, ReadPagesAFileOfAnySize) {
    const auto big = m_dir.file("big.log");
    std::string head;
    // These lines take exactly 10000 bytes: 7070 for the fixed text and line ends, 2930 for the
    // digits. The zeros added below therefore begin after the first 8192 bytes, where the binary
    // test looks.
    for (int i = 0; i < 1010; ++i) head += "line " + std::to_string(i) + "\r\n";
    write_bytes(big, head);
    {
        // Past the whole-file bound; the rest is a hole of zeros, past the binary test's bytes.
        const int fd = ::open(big.c_str(), O_WRONLY);
        ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(qorva_tools::max_file_read_bytes) * 3), 0);
        ::close(fd);
    }
    // Zero-based offset 1000 is the line numbered 1001. This bounded window is served from a file
    // three times the whole-read limit, while the read without a window below is refused.
    const json window = {{"file_path", big.string()}, {"offset", 1000}, {"limit", 3}};
    const auto expected =
        qorva_tools_test::read_answer("  1001\tline 1000\n  1002\tline 1001\n  1003\tline 1002");
    EXPECT_EQ(m_read.execute(window), expected);
    const ReadTool fresh(nullptr);
    EXPECT_EQ(fresh.execute_with_context(window, ToolContext::detached()), expected);
    EXPECT_EQ(fresh.execute({{"file_path", big.string()}}),
              ToolOutput::error("Failed to read file " + big.string() +
                                ": file is larger than 67108864 bytes"));
    // The window's rules hold as for a whole read: numbering, the end, a binary file.
    const auto small = m_dir.write("s.txt", "a\nb\r\nc");
    EXPECT_EQ(fresh.execute({{"file_path", small.string()}, {"offset", 1}}),
              qorva_tools_test::read_answer("     2\tb\n     3\tc"));
    EXPECT_EQ(fresh.execute({{"file_path", small.string()}, {"offset", 3}, {"limit", 2}}),
              qorva_tools_test::read_answer(""));
    const auto binary = m_dir.file("b.bin");
    // The explicit length is needed because construction from a plain pointer would stop at the
    // zero byte. That byte lies after the one line asked for, yet the answer is the binary one:
    // the check looks beyond the window.
    write_bytes(binary, std::string("x\n\0y", 4));
    EXPECT_EQ(fresh.execute({{"file_path", binary.string()}, {"limit", 1}}),
              qorva_tools_test::read_answer("(binary file, 4 bytes)"));
}

TEST_F(ReplacementTest, ForgottenReadsStillCountAsReadButAreServedAgain) {
    const auto file = m_dir.write("f11.txt", "x\n");
    const json read = {{"file_path", file.string()}};
    ASSERT_EQ(m_read.execute(read), qorva_tools_test::read_answer("     1\tx"));
    // Without this call the next read would return the unchanged notice. The record that the file
    // was read stays, which the edit at the end relies on.
    qorva_tools::forget_served_reads(m_cache);
    // The content is no longer in the conversation: the next read brings it.
    EXPECT_EQ(m_read.execute(read), qorva_tools_test::read_answer("     1\tx"));
    // Needed again, because the read just above marked the content as served once more.
    qorva_tools::forget_served_reads(m_cache);
    // The model has read the file at this time all the same: Edit runs.
    EXPECT_EQ(m_edit.execute({{"file_path", file.string()}, {"old_string", "x"}, {"new_string", "y"}}),
              ToolOutput::success("Edited " + file.string() + ": replaced 1 occurrence(s)"));
}

} // namespace replacement_test
