#include <qorva_base/dynlib.hpp>

#include <qorva_testkit/temp.hpp>

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <thread>
#include <string>
#include <vector>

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

// A library named by its path runs its constructors the moment it is opened: one that someone
// else may have put or changed is refused before the dynamic linker sees it, whichever caller
// asks.
TEST(LibraryLoader, ALibraryByPathThatOthersMayChangeIsNeverOpened) {
    namespace fs = std::filesystem;
    qorva_testkit::TempDir dir("qorva-dynlib");
    const auto safe = dir.write("safe/libmod.so", "x");
    const auto in_shared_folder = dir.write("shared/libmod.so", "x");
    fs::permissions(dir.path() / "shared", fs::perms::group_write, fs::perm_options::add);
    const auto writable = dir.write("writable.so", "x");
    fs::permissions(writable, fs::perms::others_write, fs::perm_options::add);
    std::vector<std::string> opened;
    LibraryLoader loader([&](const std::string& soname, std::string& error) -> void* {
        // A file is handed over as the descriptor it was checked on.
        std::error_code link_error;
        const auto target = fs::read_symlink(soname, link_error);
        const bool own = link_error || target.native().starts_with("/memfd:");
        opened.push_back(own ? soname : target.string());
        error = soname + ": not a library";
        return nullptr;
    });
    struct Case {
        fs::path path;
        std::string because; // empty: handed to the linker
    };
    const std::vector<Case> cases{
        {safe, ""},
        {in_shared_folder, (dir.path() / "shared").string() + " is owned by"},
        {writable, writable.string() + " is owned by"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.string());
        auto lib = loader.open({c.path.string(), "pkg"});
        ASSERT_FALSE(lib.has_value());
        if (c.because.empty()) {
            EXPECT_EQ(lib.error().kind, LibraryError::Kind::NotFound);
            // Named by its path, with no package: the linker's words name the file too.
            EXPECT_EQ(lib.error().display(), c.path.string() + " could not be loaded: " + c.path.string() + ": not a library");
            continue;
        }
        EXPECT_EQ(lib.error().kind, LibraryError::Kind::Unsafe);
        const auto text = lib.error().display();
        EXPECT_EQ(text.rfind("not loading " + c.path.string() + ": " + c.because, 0), 0u) << text;
        EXPECT_NE(text.find("writable by group or others"), std::string::npos) << text;
    }
    // A soname is the linker's to look up, and the program's own in-memory file is its own bytes.
    (void)loader.open(zlib);
    const int fd = ::memfd_create("module.so", MFD_CLOEXEC);
    ASSERT_GE(fd, 0);
    const std::string own = "/proc/self/fd/" + std::to_string(fd);
    (void)loader.open({own, "pkg"});
    ::close(fd);
    EXPECT_EQ(opened, (std::vector<std::string>{safe.string(), "libz.so.1", own}));
}

// A path where no file is: told as missing, with where a copy comes from; no package is named,
// and the linker is not asked.
TEST(LibraryLoader, AModuleThatIsNotThereIsNamedAsMissing) {
    qorva_testkit::TempDir dir("qorva-dynlib");
    bool asked = false;
    LibraryLoader loader([&](const std::string&, std::string&) -> void* {
        asked = true;
        return nullptr;
    });
    const auto path = (dir.path() / "lib/quorvel-core/libmod.so").string();
    auto with_source = loader.open({path, "", "copy it from build/<preset>/lib/quorvel-core/"});
    ASSERT_FALSE(with_source.has_value());
    EXPECT_EQ(with_source.error().kind, LibraryError::Kind::Missing);
    EXPECT_EQ(with_source.error().display(), path + " is not there: copy it from build/<preset>/lib/quorvel-core/");
    auto without = loader.open({path, "pkg"});
    ASSERT_FALSE(without.has_value());
    EXPECT_EQ(without.error().display(), path + " is not there");
    EXPECT_FALSE(asked);
}

// The name is swapped between a sound module and one anyone may write while modules open: what
// the linker is handed is always the file whose owner and mode were checked.
TEST(LibraryLoader, AModuleSwappedWhileItOpensIsNeverLoadedUnchecked) {
    namespace fs = std::filesystem;
    qorva_testkit::TempDir dir("qorva-dynlib");
    const auto module = dir.write("lib/libmod.so", "sound");
    const auto other = dir.write("lib/libmod.so.swap", "planted");
    fs::permissions(other, fs::perms::group_write | fs::perms::others_write, fs::perm_options::add);
    std::atomic<bool> done{false};
    std::thread swapper([&] {
        while (!done.load()) (void)::renameat2(AT_FDCWD, module.c_str(), AT_FDCWD, other.c_str(), RENAME_EXCHANGE);
    });
    int loaded = 0;
    int refused = 0;
    int unchecked = 0;
    static int handle_stand_in = 0;
    for (int run = 0; run < 1000; ++run) {
        LibraryLoader loader([&](const std::string& soname, std::string&) -> void* {
            struct stat info {};
            if (::stat(soname.c_str(), &info) != 0 || (info.st_mode & 022) != 0) ++unchecked;
            return &handle_stand_in;
        });
        auto lib = loader.open({module.string(), ""});
        if (lib) {
            ++loaded;
        } else {
            EXPECT_EQ(lib.error().kind, LibraryError::Kind::Unsafe) << lib.error().display();
            ++refused;
        }
    }
    done = true;
    swapper.join();
    EXPECT_EQ(unchecked, 0);
    EXPECT_EQ(loaded + refused, 1000);
}

} // namespace
