/*
 * Checks that shared libraries are opened at run time with errors that name the package to
 * install, and that the result of opening, good or bad, is kept for later calls.
 */
#include "shared_library.hpp"

#include <gtest/gtest.h>

namespace {

using qorva_tools::shared_library::SharedLibrary;

TEST(SharedLibrary, AMissingLibraryIsAnErrorNamingThePackage) {
    const auto first = SharedLibrary::open("libqorva-never-installed.so.7", "qorva-never-installed");
    ASSERT_FALSE(first);
    // The loader's own words stand between the two fixed parts, so only the start and the end are
    // compared.
    EXPECT_TRUE(first.error().starts_with("libqorva-never-installed.so.7 could not be loaded ("))
        << first.error();
    EXPECT_TRUE(first.error().ends_with("); install the Debian package qorva-never-installed"))
        << first.error();
    // The failure is remembered, not retried.
    EXPECT_EQ(SharedLibrary::open("libqorva-never-installed.so.7", "other"), first);
}

TEST(SharedLibrary, ALibraryIsOpenedOnceAndItsSymbolsBound) {
    const auto first = SharedLibrary::open("libarchive.so.13", "libarchive13");
    ASSERT_TRUE(first) << first.error();
    // Equality here means that both calls gave the same library object.
    EXPECT_EQ(SharedLibrary::open("libarchive.so.13", "libarchive13"), first);
    using Version = const char*();
    // `symbol` takes a function type and gives a pointer to call through.
    const auto version = (*first)->symbol<Version>("archive_version_string");
    ASSERT_TRUE(version) << version.error();
    EXPECT_TRUE(std::string((*version)()).starts_with("libarchive 3."));
    EXPECT_EQ((*first)->raw_symbol("archive_no_such_function"),
              std::unexpected(std::string("libarchive.so.13 has no symbol archive_no_such_function; "
                                          "install the Debian package libarchive13")));
}

} // namespace
