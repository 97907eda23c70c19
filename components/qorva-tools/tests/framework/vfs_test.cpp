/*
 * Exercises LocalFs on a real temporary directory and pins the results, the error kinds and the
 * exact error texts. GoogleTest builds a new fixture for each TEST_F, so files left by one test
 * are not seen by the next. Failures come back inside the returned value, and the tests read them
 * through error(). The last test needs no disk: it builds VfsError values directly and checks
 * their wording.
 */
#include <qorva_tools/framework/vfs.hpp>

#include "files/file_test_support.hpp"

#include <qorva_testkit/temp.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

namespace {

using qorva_tools::LocalFs;
using qorva_tools::VfsError;
using qorva_tools::VfsMetadata;
namespace fs = std::filesystem;

class LocalFsTest : public ::testing::Test {
protected:
    qorva_testkit::TempDir m_dir;
    LocalFs m_fs;
};

TEST_F(LocalFsTest, WriteCreatesParentsAndReplacesContent) {
    const auto path = m_dir.file("one/two/file.txt");
    ASSERT_TRUE(m_fs.write(path, "first").has_value());
    EXPECT_EQ(qorva_tools_test::read_bytes(path), "first");
    // The second text is shorter than the first, so bytes left over from "first" would show up
    // here.
    ASSERT_TRUE(m_fs.write(path, "2").has_value());
    EXPECT_EQ(qorva_tools_test::read_bytes(path), "2");

    // A bare file name has an empty parent path, so there is no directory to create. The write
    // must land in the current directory.
    qorva_tools_test::CurrentDirectory cwd(m_dir.path());
    ASSERT_TRUE(m_fs.write("bare.txt", "b").has_value());
    EXPECT_EQ(qorva_tools_test::read_bytes(m_dir.file("bare.txt")), "b");

    // bare.txt is a regular file by now, so it cannot become the parent directory of x/y.
    auto below_file = m_fs.write(m_dir.file("bare.txt/x/y"), "z");
    ASSERT_FALSE(below_file.has_value());
    EXPECT_EQ(below_file.error().kind(), VfsError::Kind::Io);
    EXPECT_THAT(below_file.error().display(), ::testing::StartsWith("io error: "));
}

TEST_F(LocalFsTest, ExistsReadAndMetadata) {
    // The explicit length keeps the NUL byte. Built from the literal alone, the string would end
    // after "a".
    const auto file = m_dir.write("f.bin", std::string("a\0b", 3));
    const auto empty = m_dir.write("empty", "");
    const auto dir = m_dir.make_dir("d");
    EXPECT_EQ(m_fs.exists(file), true);
    EXPECT_EQ(m_fs.exists(dir), true);
    EXPECT_EQ(m_fs.exists(m_dir.file("missing")), false);
    // A path below a regular file is an error, while a merely missing name is a plain false.
    EXPECT_EQ(m_fs.exists(m_dir.file("f.bin/below")).error().display(),
              "io error: Not a directory (os error 20)");

    EXPECT_EQ(m_fs.read(file), std::string("a\0b", 3));
    EXPECT_EQ(m_fs.read(empty), std::string());
    EXPECT_EQ(m_fs.read(m_dir.file("missing")).error().display(),
              "io error: No such file or directory (os error 2)");
    EXPECT_EQ(m_fs.read(dir).error().display(), "io error: Is a directory (os error 21)");

    EXPECT_EQ(m_fs.metadata(file), (VfsMetadata{.len = 3, .is_dir = false}));
    // Only is_dir is compared, because the length reported for a directory depends on the file
    // system.
    EXPECT_EQ(m_fs.metadata(dir)->is_dir, true);
    EXPECT_EQ(m_fs.metadata(m_dir.file("missing")).error().kind(), VfsError::Kind::Io);
}

TEST_F(LocalFsTest, ReadDirAndRemove) {
    const auto dir = m_dir.make_dir("list");
    EXPECT_EQ(m_fs.read_dir(dir).value(), std::vector<fs::path>{});
    m_dir.write("list/a", "");
    m_dir.write("list/b", "");
    auto entries = m_fs.read_dir(dir).value();
    // Directory entries come in no fixed order, so they are sorted before the comparison.
    std::ranges::sort(entries);
    EXPECT_EQ(entries, (std::vector<fs::path>{dir / "a", dir / "b"}));
    EXPECT_EQ(m_fs.read_dir(dir / "a").error().display(),
              "io error: Not a directory (os error 20)");

    ASSERT_TRUE(m_fs.remove_file(dir / "a").has_value());
    EXPECT_FALSE(fs::exists(dir / "a"));
    EXPECT_EQ(m_fs.remove_file(dir / "a").error().display(),
              "io error: No such file or directory (os error 2)");
}

TEST_F(LocalFsTest, ReadRefusesSpecialAndOversizedFiles) {
    const auto fifo = m_dir.file("fifo");
    // An ordinary blocking open of a FIFO for reading waits for a writer, and none exists here.
    // The refusal has to come without that wait.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(m_fs.read(fifo).error().display(),
              "io error: not a regular file but a named pipe (FIFO)");
    // /dev/zero has no end, so reading it until end of file would not finish.
    EXPECT_EQ(m_fs.read("/dev/zero").error().display(),
              "io error: not a regular file but a character device");

    const auto file = m_dir.write("ten", "0123456789");
    // The limit is inclusive: ten bytes pass with a limit of 10 and fail with 9. The size error
    // carries no "io error: " prefix.
    EXPECT_EQ(qorva_tools::read_regular_file(file, 10), "0123456789");
    EXPECT_EQ(qorva_tools::read_regular_file(file, 9).error().display(),
              "file is larger than 9 bytes");
}

TEST(VfsErrorTest, DisplayTexts) {
    EXPECT_EQ(VfsError::outside_sandbox("/a/b", "/root").display(),
              "path /a/b is outside sandbox root /root");
    EXPECT_EQ(VfsError::not_found("/a").display(), "path /a not found");
    EXPECT_EQ(VfsError::io(std::error_code(EACCES, std::generic_category())).display(),
              "io error: Permission denied (os error 13)");
}

} // namespace
