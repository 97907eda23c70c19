// The `/repomap` report: counts, languages, the densest files, and the texts of the failures,
// over built maps and over real trees on disk.

#include <qorva_cli/tui/engine_bridge/indexing.hpp>

#include <qorva_testkit/temp.hpp>

#include <gtest/gtest.h>

namespace qorva_cli::tui {
namespace {

namespace qr = qorva_repomap;

qr::RepoFile file(std::string path, qr::Language language, std::size_t symbols) {
    qr::RepoFile f;
    f.path = std::move(path);
    f.language = language;
    for (std::size_t i = 0; i < symbols; ++i) f.symbols.push_back({"s" + std::to_string(i), i + 1, qr::SymbolKind::Fn});
    return f;
}

TEST(RepomapReport, CountsLanguagesAndListsTheDensestFiles) {
    qr::RepoIndex index;
    index.files = {file("a.rs", qr::Language::Rust, 10), file("b.rs", qr::Language::Rust, 0),
                   file("c.rs", qr::Language::Rust, 4), file("README", qr::Language::Other, 0)};
    EXPECT_EQ(repomap_report(index), "Indexed 4 files — 14 symbols.\n"
                                     "Languages: 3 Rust · 0 TS · 0 JS · 1 other\n"
                                     "Densest files (top 2):\n"
                                     "  · a.rs  (10 symbols)\n"
                                     "  · c.rs  (4 symbols)\n"
                                     "\n"
                                     "Fresh scan — the agent indexes the same map on demand.");
}

TEST(RepomapReport, KeepsFiveDensestInMapOrderAmongEquals) {
    qr::RepoIndex index;
    const std::size_t counts[] = {1, 7, 3, 7, 2, 9, 3};
    for (std::size_t i = 0; i < 7; ++i)
        index.files.push_back(file("f" + std::to_string(i) + ".ts", qr::Language::Typescript, counts[i]));
    index.files.push_back(file("x.js", qr::Language::Javascript, 0));
    EXPECT_EQ(repomap_report(index), "Indexed 8 files — 32 symbols.\n"
                                     "Languages: 0 Rust · 7 TS · 1 JS · 0 other\n"
                                     "Densest files (top 5):\n"
                                     "  · f5.ts  (9 symbols)\n"
                                     "  · f1.ts  (7 symbols)\n"
                                     "  · f3.ts  (7 symbols)\n"
                                     "  · f2.ts  (3 symbols)\n"
                                     "  · f6.ts  (3 symbols)\n"
                                     "\n"
                                     "Fresh scan — the agent indexes the same map on demand.");
}

TEST(RepomapReport, WithoutFilesOrSymbols) {
    EXPECT_EQ(repomap_report(qr::RepoIndex{}), "Indexed the project but found no source files to map.");
    qr::RepoIndex index;
    index.files = {file("notes.txt", qr::Language::Other, 0)};
    EXPECT_EQ(repomap_report(index), "Indexed 1 files — 0 symbols.\n"
                                     "Languages: 0 Rust · 0 TS · 0 JS · 1 other\n"
                                     "\n"
                                     "Fresh scan — the agent indexes the same map on demand.");
}

TEST(RunRepomapIndex, MapsARealTreeAndWordsItsFailures) {
    qorva_testkit::TempDir dir;
    dir.write("proj/src/main.rs", "fn main() {}\nfn helper() {}\nstruct Point;\n");
    dir.write("proj/src/lib.rs", "pub fn one() {}\n");
    dir.write("proj/web/app.ts", "export function go() {}\n");
    dir.write("proj/notes.md", "# notes\n");
    const std::string report = run_repomap_index(dir.file("proj").string());
    EXPECT_TRUE(report.starts_with("Indexed 4 files — ")) << report;
    EXPECT_NE(report.find("Languages: 2 Rust · 1 TS · 0 JS · 1 other\n"), std::string::npos) << report;
    EXPECT_NE(report.find("Densest files (top 3):\n  · src/main.rs  ("), std::string::npos) << report;

    dir.make_dir("empty");
    EXPECT_EQ(run_repomap_index(dir.file("empty").string()), "Indexed the project but found no source files to map.");

    const std::string missing = run_repomap_index(dir.file("nowhere").string());
    EXPECT_TRUE(missing.starts_with("Couldn't index the project: repo root not accessible: ")) << missing;
}

} // namespace
} // namespace qorva_cli::tui
