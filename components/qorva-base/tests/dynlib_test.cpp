#include <qorva_base/dynlib.hpp>

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <string>

namespace {

using qorva_base::LibraryError;
using qorva_base::LibraryLoader;
using qorva_base::LibrarySpec;

// libz is on every machine this builds on (the program links it).
const LibrarySpec zlib{"libz.so.1", "zlib1g"};

TEST(LibraryLoader, OpensARealLibraryAndFindsItsFunctions) {
    LibraryLoader loader;
    auto lib = loader.open(zlib);
    ASSERT_TRUE(lib.has_value()) << lib.error().display();
    using ZlibVersion = const char*();
    auto version = (*lib)->symbol<ZlibVersion>("zlibVersion");
    ASSERT_TRUE(version.has_value()) << version.error().display();
    EXPECT_FALSE(std::string((*version)()).empty());
}

TEST(LibraryLoader, AMissingLibraryNamesItsPackage) {
    LibraryLoader loader;
    auto lib = loader.open({"libqorva-no-such-library.so.7", "libqorva-nothing7"});
    ASSERT_FALSE(lib.has_value());
    EXPECT_EQ(lib.error().kind, LibraryError::Kind::NotFound);
    const std::string text = lib.error().display();
    EXPECT_EQ(text.rfind("libqorva-no-such-library.so.7 could not be loaded (install the Debian package "
                         "libqorva-nothing7): ",
                         0),
              0u)
        << text;
    EXPECT_NE(text.find("libqorva-no-such-library.so.7"), text.rfind("libqorva-no-such-library.so.7")) << text;
}

TEST(LibraryLoader, AMissingSymbolIsAnErrorNotACrash) {
    LibraryLoader loader;
    auto lib = loader.open(zlib);
    ASSERT_TRUE(lib.has_value());
    auto missing = (*lib)->raw_symbol("qorva_no_such_function");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().kind, LibraryError::Kind::MissingSymbol);
    EXPECT_EQ(missing.error().display(),
              "libz.so.1 has no symbol qorva_no_such_function (install a current version of the Debian package "
              "zlib1g)");
}

TEST(LibraryLoader, OpensEachLibraryOnceAndRetriesAfterAFailure) {
    int calls = 0;
    bool fail = true;
    LibraryLoader loader([&](const std::string& soname, std::string& error) -> void* {
        ++calls;
        if (fail) {
            error = "injected failure";
            return nullptr;
        }
        return dlopen(soname.c_str(), RTLD_NOW | RTLD_LOCAL);
    });
    auto first = loader.open(zlib);
    ASSERT_FALSE(first.has_value());
    EXPECT_NE(first.error().display().find(": injected failure"), std::string::npos);
    fail = false;
    auto second = loader.open(zlib);
    auto third = loader.open(zlib);
    ASSERT_TRUE(second.has_value());
    ASSERT_TRUE(third.has_value());
    EXPECT_EQ(second->get(), third->get());
    EXPECT_TRUE((*third)->raw_symbol("zlibVersion").has_value());
    EXPECT_EQ(calls, 2);
}

} // namespace
