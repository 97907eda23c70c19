// Where the program takes what it starts and opens from, and the places the file tools protect.

#include <qorva_config/program_files.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace program_files_test {

namespace fs = std::filesystem;
using qorva_config::ProgramFile;
using qorva_config::ProgramFilePlace;
using qorva_config::ProgramFileUse;

TEST(ProgramFiles, EachIsTakenFromBesideTheRunningProgram) {
    const qorva_base::MapEnvironment env{{"QUORVEL_HOME", "/srv/q"}};
    // The test program stands in for the installed one.
    const fs::path exe = fs::read_symlink("/proc/self/exe");
    const fs::path bin = exe.parent_path();
    // A program at /opt/q/bin/x gives /opt/q/lib/quorvel-core here: the module folder hangs off
    // the parent of the program's folder, not off the folder itself.
    const fs::path modules = bin.parent_path() / "lib" / "quorvel-core";
    // Vectors compare element by element, so the order of the candidates is checked as well as the
    // set: for vec0.so the program's folder comes first, then the module folder, then
    // QUORVEL_HOME. The test creates none of these files, so a candidate is expected whether or
    // not it exists.
    const std::vector<std::pair<ProgramFile, std::vector<fs::path>>> expected{
        {ProgramFile::Program, {exe}},
        {ProgramFile::BrowserHelper, {bin / "quorvel-browser-helper"}},
        {ProgramFile::PdfModule, {modules / "libqorva-pdf-poppler.so"}},
        {ProgramFile::HighlighterModule, {modules / "libqorva-source-highlight.so"}},
        {ProgramFile::VectorExtension, {bin / "vec0.so", modules / "vec0.so", "/srv/q/vec0.so"}},
    };
    for (const auto& [file, paths] : expected) EXPECT_EQ(qorva_config::program_file_candidates(file, env), paths);
    EXPECT_EQ(qorva_config::running_program(), exe);
    EXPECT_EQ(qorva_config::program_module_dir(), modules);
}

TEST(ProgramFiles, EveryPlaceAFileIsTakenFromIsProtected) {
    const qorva_base::MapEnvironment env{{"QUORVEL_HOME", "/srv/q"}};
    const fs::path exe = fs::read_symlink("/proc/self/exe");
    const fs::path bin = exe.parent_path();
    const fs::path lib = bin.parent_path() / "lib";
    // Takes the same environment as the candidates below; with another QUORVEL_HOME,
    // /srv/q/vec0.so would have no matching place.
    const auto places = qorva_config::program_file_places(env);
    // Compares the whole entry, so a right path listed with the wrong extent or use counts as
    // absent.
    auto has = [&](const fs::path& path, ProgramFilePlace::Extent extent, ProgramFileUse use) {
        return std::find(places.begin(), places.end(), ProgramFilePlace{path, extent, use}) != places.end();
    };
    using Extent = ProgramFilePlace::Extent;
    // Walks the program's own list, so a file added there is checked here without a change to this
    // test.
    for (const auto file : qorva_config::all_program_files) {
        for (const auto& path : qorva_config::program_file_candidates(file, env)) {
            SCOPED_TRACE(path.string());
            EXPECT_TRUE(has(path, Extent::File, qorva_config::program_file_use(file)));
        }
    }
    // The names in the program's folder and in the library folder beside it, but not the folders.
    for (const auto& name : {"quorvel-browser-helper", "libqorva-source-highlight.so", "libqorva-pdf-poppler.so", "vec0.so"}) {
        SCOPED_TRACE(name);
        // The loop variable is a `const char*`; without the std::string, == would compare pointers
        // instead of text.
        const auto use = std::string(name) == "quorvel-browser-helper" ? ProgramFileUse::Started : ProgramFileUse::Opened;
        EXPECT_TRUE(has(bin / name, Extent::File, use));
        // Directly in lib, one level above the module folder that the candidates name.
        EXPECT_TRUE(has(lib / name, Extent::File, use));
    }
    EXPECT_TRUE(has(lib / "quorvel-core", Extent::Folder, ProgramFileUse::Opened));
    // Looks at the path alone, so neither folder may appear under any extent or use.
    EXPECT_TRUE(std::none_of(places.begin(), places.end(), [&](const ProgramFilePlace& place) {
        return place.path == bin || place.path == lib;
    }));
    // Each once.
    for (auto it = places.begin(); it != places.end(); ++it) EXPECT_EQ(std::count(places.begin(), places.end(), *it), 1);
}

} // namespace program_files_test
