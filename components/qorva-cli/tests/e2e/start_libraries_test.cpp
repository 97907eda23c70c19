// The libraries the real program loads before it does anything: those that only some runs call
// are opened at their first use, so that a short run pays for none of them.

#include "cli_process.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace qorva_cli {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

TEST(StartLibraries, AVersionRunLoadsNoneOfTheLibrariesOpenedAtFirstUse) {
    // glibc's loader names every object it maps on the standard error under LD_DEBUG=files.
    auto run = testing::run_cli({"--version"}, {.env = {{"LD_DEBUG", "files"}}});
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_THAT(run.out, StartsWith("quorvel-core "));
    ASSERT_THAT(run.err, HasSubstr("file=libc.so.6")) << "the loader's trace is missing";
    for (const char* library : {"libssl.so", "libcrypto.so", "libpsl.so", "libidn2.so", "libunistring.so",
                                "libmd4c.so"})
        EXPECT_THAT(run.err, Not(HasSubstr(library)));
}

} // namespace
} // namespace qorva_cli
