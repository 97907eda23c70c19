/*
 * Exercises loading a shared library at run time and filling a struct of function pointers through
 * a bind callback. Counting the callback's runs shows when binding happens: not at all for a
 * library that cannot be loaded, and once for repeated loads of the same one. Failures come back
 * as text naming the library and what was lacking.
 */
#include "framework/library_binding.hpp"

#include <archive.h>
#include <gtest/gtest.h>

namespace {

using qorva_tools::library_binding::load;

// Takes the pointer type from the header's declaration, so the signature cannot drift from it. The
// pointer stays null until the callback binds it.
struct VersionApi {
    decltype(&::archive_version_string) archive_version_string = nullptr;
};

TEST(LibraryBinding, AMissingLibraryIsAnErrorNamingThePackageAndIsTriedAgain) {
    int binds = 0;
    const auto bind = [&](VersionApi&, const qorva_base::DynamicLibrary&, std::string&) {
        ++binds;
    };
    // The second round must give the full error again, and the callback must not have run in
    // either.
    for (int attempt = 0; attempt < 2; ++attempt) {
        const auto api =
            load<VersionApi>({"libqorva-never-installed.so.7", "qorva-never-installed"}, bind);
        ASSERT_FALSE(api);
        EXPECT_TRUE(
            api.error().starts_with("libqorva-never-installed.so.7 could not be loaded (install "
                                    "the Debian package qorva-never-installed)"))
            << api.error();
    }
    EXPECT_EQ(binds, 0);
}

TEST(LibraryBinding, SymbolsAreBoundOnceAndAMissingOneIsNamed) {
    int binds = 0;
    const auto bind = [&](VersionApi& api, const qorva_base::DynamicLibrary& lib,
                          std::string& error) {
        ++binds;
        QORVA_BIND_SYMBOL(api, lib, error, archive_version_string);
    };
    const auto first = load<VersionApi>({"libarchive.so.13", "libarchive13"}, bind);
    ASSERT_TRUE(first) << first.error();
    EXPECT_TRUE(std::string((*first)->archive_version_string()).starts_with("libarchive 3."));
    // Equality with `first` together with a count still at 1 shows that the second load reused the
    // bound result.
    EXPECT_EQ(load<VersionApi>({"libarchive.so.13", "libarchive13"}, bind), first);
    EXPECT_EQ(binds, 1);

    // Same struct type but another library, so the result bound above must not be handed out here.
    // The library loads, and the failure comes from the symbol it does not export.
    const auto missing = load<VersionApi>(
        {"libxml2.so.2", "libxml2"},
        [](VersionApi& api, const qorva_base::DynamicLibrary& lib, std::string& error) {
            QORVA_BIND_SYMBOL(api, lib, error, archive_version_string);
        });
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().starts_with("libxml2.so.2 has no symbol archive_version_string"))
        << missing.error();
}

} // namespace
