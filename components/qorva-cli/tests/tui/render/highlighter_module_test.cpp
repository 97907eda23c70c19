// The diff highlighter module: looked for only in the program's module folder, and opened only
// when no one else may have put or changed it.

#include <qorva_cli/tui/render/diff.hpp>
#include <qorva_config/program_files.hpp>
#include <qorva_testkit/temp.hpp>

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

namespace qorva_cli::tui {
namespace highlighter_module_test {

namespace fs = std::filesystem;

/// The module the build made beside the test program's `bin`, as an installed program has it.
fs::path built_module() {
    const auto candidates = qorva_config::program_file_candidates(qorva_config::ProgramFile::HighlighterModule);
    return candidates.empty() ? fs::path() : candidates.front();
}

TEST(HighlighterModule, IsLookedForOnlyInTheProgramsModuleFolder) {
    const fs::path bin = fs::read_symlink("/proc/self/exe").parent_path();
    EXPECT_EQ(qorva_config::program_file_candidates(qorva_config::ProgramFile::HighlighterModule),
              (std::vector<fs::path>{bin.parent_path() / "lib" / "quorvel-core" / "libqorva-source-highlight.so"}));
}

TEST(HighlighterModule, OneThatOthersMayChangeIsPassedOverWithALineSayingWhy) {
    qorva_testkit::TempDir dir("qorva-highlighter");
    // The real module where the build made it, so that only the check keeps it closed.
    std::error_code ec;
    const auto source = built_module();
    const bool real = fs::is_regular_file(source, ec);
    const auto place = [&](const std::string& folder) {
        const auto path = dir.make_dir(folder) / "libqorva-source-highlight.so";
        if (real) fs::copy_file(source, path);
        else dir.write(folder + "/libqorva-source-highlight.so", "not a library");
        return path;
    };
    const auto group_writable = place("shared");
    fs::permissions(dir.path() / "shared", fs::perms::group_write, fs::perm_options::add);
    struct Case {
        std::string name;
        fs::path path;
        std::string because;
    };
    std::vector<Case> cases{{"a group-writable folder", group_writable, "writable by group or others"}};
    if (::geteuid() == 0) {
        const auto foreign = place("foreign");
        ASSERT_EQ(::chown(foreign.c_str(), 54321, 54321), 0);
        cases.push_back({"another account's file", foreign, "not by you or root"});
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto found = find_highlighter_module({c.path});
        EXPECT_EQ(found.highlighter, nullptr);
        ASSERT_EQ(found.passed_over.size(), 1u);
        const auto& line = found.passed_over.front();
        EXPECT_EQ(line.rfind("diffs: not loading " + c.path.string() + ": ", 0), 0u) << line;
        EXPECT_NE(line.find(c.because), std::string::npos) << line;
    }
}

// Not there: named as missing, with where a copy comes from; a copy where earlier versions
// looked is told where it goes now, and never opened.
TEST(HighlighterModule, OneThatIsNotThereIsNamedWithWhereItGoes) {
    qorva_testkit::TempDir dir("qorva-highlighter");
    const auto module = dir.path() / "lib/quorvel-core/libqorva-source-highlight.so";
    const auto found = find_highlighter_module({module});
    EXPECT_EQ(found.highlighter, nullptr);
    EXPECT_TRUE(found.passed_over.empty());
    EXPECT_EQ(found.why, module.string() + " is not there: copy it from build/<preset>/lib/quorvel-core/");

    const auto old_lib = dir.write("lib/libqorva-source-highlight.so", "an earlier copy");
    const auto old_bin = dir.path() / "bin/libqorva-source-highlight.so";
    EXPECT_EQ(earlier_highlighter_copies({old_bin, old_lib}, module),
              (std::vector<std::string>{"diffs: the highlighter at " + old_lib.string() +
                                        " is where earlier versions looked; this one opens " + module.string() +
                                        ": move it there"}));
}

TEST(HighlighterModule, TheModuleOfTheProgramsFolderColoursDiffs) {
    std::error_code ec;
    if (!fs::is_regular_file(built_module(), ec)) GTEST_SKIP() << "no highlighter module was built: " << built_module();
    const auto found = find_highlighter_module({built_module()});
    ASSERT_NE(found.highlighter, nullptr) << found.why;
    EXPECT_TRUE(found.passed_over.empty());
    const auto pieces = found.highlighter->highlight("c", {DiffLine{"int x = 1; // one", DiffKind::Added}});
    ASSERT_EQ(pieces.size(), 1u);
    bool coloured = false;
    for (const auto& piece : pieces.front())
        coloured = coloured || piece.r != pieces.front().front().r || piece.g != pieces.front().front().g;
    EXPECT_TRUE(coloured) << "more than one colour on a line of C";
}

} // namespace highlighter_module_test
} // namespace qorva_cli::tui
