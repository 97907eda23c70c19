/*
 * Pins the rendered text of hand-built indexes character by character: a header closed by a blank
 * line, then one block per file, also closed by a blank line.
 */
#include <gtest/gtest.h>
#include <qorva_repomap/render.hpp>

namespace {

using namespace qorva_repomap;

TEST(RenderRepoMap, AnEmptyMap) {
    EXPECT_EQ(render_repo_map(RepoIndex{"/src/app", {}, 17}),
              "repo: /src/app\nindexed_at: 17\nfiles: 0\n\n");
}

// One file with symbols and imports, one with a first line and one with neither, to show that
// parts without content leave no line behind.
TEST(RenderRepoMap, FilesSymbolsSortedImportsAndFirstLines) {
    RepoIndex index{"/r", {}, 1700000000};
    index.files.push_back(
        RepoFile{"src/lib.rs",
                 Language::Rust,
                 12,
                 340,
                 {{"main", 3, SymbolKind::Fn}, {"Display for W<T>", 9, SymbolKind::Impl}},
                 {"std::io", "b", "a", "b"},
                 std::nullopt});
    index.files.push_back(RepoFile{"README.md", Language::Other, 2, 20, {}, {}, "# Title"});
    index.files.push_back(RepoFile{"web/x.ts", Language::Typescript, 1, 5, {}, {}, std::nullopt});
    // Each symbol takes a line of kind, name and line number. Imports are sorted but repeats are
    // kept, so "b" appears twice.
    EXPECT_EQ(render_repo_map(index), "repo: /r\nindexed_at: 1700000000\nfiles: 3\n\n"
                                      "src/lib.rs  [lang=rust  lines=12  size=340]\n"
                                      "  fn: main@3\n"
                                      "  impl: Display for W<T>@9\n"
                                      "  imports: a, b, b, std::io\n"
                                      "\n"
                                      "README.md  [lang=other  lines=2  size=20]\n"
                                      "  first: # Title\n"
                                      "\n"
                                      "web/x.ts  [lang=typescript  lines=1  size=5]\n"
                                      "\n");
}

// The two files differ only in the order of their imports, so the text must not depend on the
// order in which they were found.
TEST(RenderRepoMap, ImportsInAnyOrderRenderTheSame) {
    RepoFile one{"a.ts", Language::Typescript, 1, 1, {}, {"./z", "./a", "lib"}, std::nullopt};
    RepoFile two = one;
    two.imports = {"lib", "./z", "./a"};
    EXPECT_EQ(render_repo_map(RepoIndex{"/", {one}, 0}), render_repo_map(RepoIndex{"/", {two}, 0}));
}

TEST(RenderRepoMap, PathsThatAreNotUtf8) {
    RepoIndex index{
        "/r", {RepoFile{std::string("bad\xff.rs"), Language::Rust, 0, 0, {}, {}, std::nullopt}}, 0};
    // The byte that is not UTF-8 comes out as the replacement character U+FFFD, and the rest of
    // the name is unchanged.
    EXPECT_NE(render_repo_map(index).find("bad\uFFFD.rs  [lang=rust"), std::string::npos);
}

} // namespace
