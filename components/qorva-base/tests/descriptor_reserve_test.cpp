// The descriptors kept aside for state the program must not lose: a write that asks for them
// succeeds when every other descriptor is taken, one that does not fails as before, and the
// reserve fills up again once descriptors are free.

#include "base_test_support.hpp"

#include <qorva_base/descriptor_reserve.hpp>
#include <qorva_base/fs.hpp>
#include <qorva_testkit/descriptors.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <string>
#include <vector>
#include <unistd.h>

namespace qorva_base {
namespace {

TEST(DescriptorReserve, StateWritesThatAskForItSucceedWhenEveryDescriptorIsTaken) {
    test::TempDir dir;
    keep_descriptor_reserve();
    ASSERT_GE(reserved_descriptors(), kDescriptorReserve);
    const auto answer = dir.path() / "answer.json";
    const auto other = dir.path() / "other.json";
    {
        qorva_testkit::TakenDescriptors taken;
        ASSERT_TRUE(taken.all_taken());
        // A write that does not ask for the reserve meets the shortage as it is.
        const auto plain = write_file_atomic(other, "x");
        ASSERT_FALSE(plain);
        EXPECT_EQ(plain.error().value(), EMFILE);
        // Several in a row, each with its temporary file and its folder's flush: the reserve
        // is given up one descriptor at a time, each closed again before the next write.
        for (int round = 0; round < 3; ++round) {
            const std::string text = "{\"round\":" + std::to_string(round) + "}";
            const auto written = write_file_atomic(answer, text, {.mode = 0600, .reserve = Reserve::Draw});
            ASSERT_TRUE(written) << written.error().message();
            const auto read = read_file_capped(answer, 1024, Reserve::Draw);
            ASSERT_TRUE(read) << read.error().display();
            EXPECT_EQ(*read, text);
        }
        const int fd = open_reserved(answer.c_str(), O_RDONLY | O_CLOEXEC);
        EXPECT_GE(fd, 0);
        if (fd >= 0) ::close(fd);
        EXPECT_LT(reserved_descriptors(), kDescriptorReserve);
        taken.give_back();
        // Descriptors are free again: the next open that may draw on the reserve refills it
        // first.
        const int again = open_reserved(answer.c_str(), O_RDONLY | O_CLOEXEC);
        EXPECT_GE(again, 0);
        if (again >= 0) ::close(again);
        EXPECT_GE(reserved_descriptors(), kDescriptorReserve);
    }
    EXPECT_FALSE(std::filesystem::exists(other)) << "a failed write leaves nothing behind";
}

TEST(DescriptorReserve, AnEmptyReserveLeavesTheShortageAsItIs) {
    test::TempDir dir;
    keep_descriptor_reserve();
    const std::size_t held = reserved_descriptors();
    qorva_testkit::TakenDescriptors taken;
    ASSERT_TRUE(taken.all_taken());
    // Drawn on until nothing is left: the open then fails with the shortage's own error.
    std::vector<int> opened;
    for (std::size_t n = 0; n <= held + 1; ++n) {
        const int fd = open_reserved("/dev/null", O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            EXPECT_EQ(errno, EMFILE);
            break;
        }
        opened.push_back(fd);
    }
    EXPECT_EQ(opened.size(), held);
    EXPECT_EQ(reserved_descriptors(), 0u);
    for (const int fd : opened) ::close(fd);
}

} // namespace
} // namespace qorva_base
