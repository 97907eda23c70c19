// The indexer over real trees in temporary directories: a git repository with a .gitignore, hidden
// files, files over the size and line limits, bytes that are not UTF-8 and a link.

#include <qorva_repomap/build.hpp>
#include <qorva_repomap/extractor/first_line.hpp>
#include <qorva_repomap/render.hpp>

#include <qorva_runtime/process.hpp>
#include <qorva_testkit/clock.hpp>
#include <qorva_testkit/temp.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

namespace qorva_repomap {
namespace {

namespace fs = std::filesystem;
using qorva_runtime::CancelToken;

// Makes `dir` a git repository, which is what makes its .gitignore count. ASSERT_TRUE returns from
// this helper alone, so after a failed init the calling constructor still carries on.
void git_init(const fs::path& dir) {
    auto ran = qorva_runtime::run(qorva_runtime::ProcessBuilder("git")
                                      .args({"init", "-q", dir.string()})
                                      .stdout_null()
                                      .stderr_capture(),
                                  CancelToken::never());
    // Two failures are told apart: git ran and exited badly, which shows its captured stderr, or
    // it could not be run, which shows the launch error.
    ASSERT_TRUE(ran && ran->success()) << (ran ? ran->err.bytes : ran.error().display());
}

// Keeps the order of the index, so a comparison with a full list checks the sorting as well as the
// contents.
std::vector<std::string> paths_of(const RepoIndex& index) {
    std::vector<std::string> paths;
    for (const auto& file : index.files) paths.push_back(file.path.string());
    return paths;
}

// Gives a pointer into `index.files`, or null when no path matches. It is good only as long as the
// index is neither changed nor replaced.
const RepoFile* find(const RepoIndex& index, const std::string& path) {
    for (const auto& file : index.files)
        if (file.path == path) return &file;
    return nullptr;
}

// A project with one example of each thing the walk has to keep or leave out. `dir` must stay
// declared before `root`: members are initialised in that order, and `root` is created inside
// `dir`.
struct Tree {
    qorva_testkit::TempDir dir{"qorva-repomap"};
    fs::path root = dir.make_dir("project");

    Tree() {
        git_init(root);
        // The first pattern drops the whole target directory, the second drops debug.log at any
        // depth.
        dir.write("project/.gitignore", "target/\n*.log\n");
        dir.write("project/src/main.rs", "use std::io;\n\npub fn main() {}\nstruct Config;\n");
        dir.write("project/src/app.ts", "import x from './x'\nexport class App {}\n");
        dir.write("project/web/util.mjs", "export function helper() {}\n");
        // The blank line and the // line come first so that the first meaningful line is the third
        // one.
        dir.write("project/README.md", "\n// note\n# Project title\nmore\n");
        dir.write("project/.env.example", "KEY=value");
        dir.write("project/target/debug/out.rs", "fn ignored() {}\n");
        dir.write("project/debug.log", "ignored\n");
        // An .ignore file below the root, whose pattern covers its own directory.
        dir.write("project/sub/.ignore", "skip.txt\n");
        dir.write("project/sub/skip.txt", "ignored by .ignore\n");
        dir.write("project/sub/keep.txt", "kept\n");
        // The length is given because the text holds a NUL; without it the string would end after
        // two bytes instead of four.
        dir.write("project/bin.dat", std::string("\xff\xfe\x00\x01", 4));
        dir.write("project/empty.txt", "");
        fs::create_symlink(root / "README.md", root / "link.md");
    }
};

// One walk over the whole Tree, checked first for which paths are listed and in what order, then
// file by file for what was recorded.
TEST(BuildRepoMap, WalksAsGitWouldAndRecordsEachFile) {
    Tree tree;
    qorva_testkit::FakeClock clock;
    // The fake clock is handed in so that indexed_at can be compared exactly, in whole seconds
    // since the epoch.
    auto index = build_repo_map(tree.root, {}, CancelToken::never(), clock);
    ASSERT_TRUE(index) << index.error().display();
    // The index holds the resolved root, which differs from the given one when the temporary
    // directory is itself reached through a link.
    EXPECT_EQ(index->root, fs::canonical(tree.root));
    EXPECT_EQ(index->indexed_at,
              static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                             clock.now_system().time_since_epoch())
                                             .count()));
    const auto paths = paths_of(*index);
    // Sorted component by component; hidden entries and git's own files kept; ignored ones, the
    // link and the directories left out.
    EXPECT_THAT(paths, ::testing::IsSupersetOf({".env.example", ".git/HEAD", ".gitignore",
                                                "README.md", "bin.dat", "empty.txt", "src/app.ts",
                                                "src/main.rs", "sub/.ignore", "sub/keep.txt",
                                                "web/util.mjs"}));
    for (const char* gone : {"target/debug/out.rs", "debug.log", "sub/skip.txt", "link.md"})
        EXPECT_THAT(paths, ::testing::Not(::testing::Contains(gone))) << gone;
    EXPECT_TRUE(std::is_sorted(index->files.begin(), index->files.end(),
                               [](const auto& a, const auto& b) { return a.path < b.path; }));

    const auto* rust = find(*index, "src/main.rs");
    ASSERT_NE(rust, nullptr);
    EXPECT_EQ(rust->language, Language::Rust);
    EXPECT_EQ(rust->lines, 4u);
    EXPECT_EQ(rust->size, 46u);
    // Symbol lines count from 1 and include blank lines, so main is on 3. The plain `use` is not a
    // symbol but goes to the imports.
    EXPECT_EQ(rust->symbols, (std::vector<Symbol>{{"main", 3, SymbolKind::Fn},
                                                  {"Config", 4, SymbolKind::Struct}}));
    EXPECT_EQ(rust->imports, std::vector<std::string>{"std::io"});
    // A Rust file gets no first line; that is recorded for files of language other, such as the
    // README below.
    EXPECT_EQ(rust->first, std::nullopt);

    const auto* ts = find(*index, "src/app.ts");
    ASSERT_NE(ts, nullptr);
    EXPECT_EQ(ts->language, Language::Typescript);
    EXPECT_EQ(ts->imports, std::vector<std::string>{"./x"});
    EXPECT_EQ(find(*index, "web/util.mjs")->language, Language::Javascript);

    const auto* readme = find(*index, "README.md");
    EXPECT_EQ(readme->language, Language::Other);
    EXPECT_EQ(readme->first, std::optional<std::string>("# Project title"));
    EXPECT_EQ(readme->lines, 4u);
    EXPECT_EQ(find(*index, ".env.example")->lines, 1u); // no final line feed

    const auto* binary = find(*index, "bin.dat");
    // Bytes that are not UTF-8 leave a record with only the path and the true size of 4: no lines,
    // symbols, imports or first line.
    EXPECT_EQ(*binary, (RepoFile{"bin.dat", Language::Other, 0, 4, {}, {}, std::nullopt}));
    EXPECT_EQ(find(*index, "empty.txt")->lines, 0u);
    EXPECT_EQ(find(*index, "empty.txt")->first, std::nullopt);
}

// The two limits cost a file different things, so each is broken by a file of its own. The same
// tree is then indexed again with the ignore rules off.
TEST(BuildRepoMap, LimitsAndIgnoreSwitch) {
    Tree tree;
    // 2000 bytes on a single line break the size limit of 1000 but not the line limit of 20.
    tree.dir.write("project/big.rs", std::string(2000, 'x'));
    std::string many;
    // Ten lines of 11 bytes and twenty of 12 make 350 bytes, well under the size limit, while 30
    // lines exceed the limit of 20.
    for (int i = 0; i < 30; ++i) many += "fn f" + std::to_string(i) + "() {}\n";
    tree.dir.write("project/many.rs", many);
    RepoMapOptions options;
    options.max_file_bytes = 1000;
    options.max_file_lines = 20;
    auto index = build_repo_map(tree.root, options, CancelToken::never());
    ASSERT_TRUE(index) << index.error().display();
    // Over the size limit even the language is lost: the .rs file counts as other with 0 lines,
    // and only its size is kept.
    EXPECT_EQ(*find(*index, "big.rs"), (RepoFile{"big.rs", Language::Other, 0, 2000, {}, {}, std::nullopt}));
    const auto* long_file = find(*index, "many.rs");
    // Over the line limit the language and the real line count stay, and only the extracted
    // symbols are dropped.
    EXPECT_EQ(long_file->language, Language::Rust);
    EXPECT_EQ(long_file->lines, 30u);
    EXPECT_TRUE(long_file->symbols.empty());

    options.respect_ignore_files = false;
    // This replaces the index that `long_file` points into, so the pointer must not be used from
    // here on.
    index = build_repo_map(tree.root, options, CancelToken::never());
    ASSERT_TRUE(index);
    EXPECT_THAT(paths_of(*index), ::testing::IsSupersetOf({"debug.log", "sub/skip.txt",
                                                           "target/debug/out.rs"}));
}

// There is no git_init here, so the .gitignore has no effect and a.log is listed, whereas the
// .ignore file works without a repository and still hides b.txt.
TEST(BuildRepoMap, GitRulesOnlyInsideARepository) {
    qorva_testkit::TempDir dir;
    dir.write("plain/.gitignore", "*.log\n");
    dir.write("plain/a.log", "x\n");
    dir.write("plain/.ignore", "b.txt\n");
    dir.write("plain/b.txt", "x\n");
    auto index = build_repo_map(dir.path() / "plain", {}, CancelToken::never());
    ASSERT_TRUE(index) << index.error().display();
    EXPECT_THAT(paths_of(*index), ::testing::Contains("a.log"));
    EXPECT_THAT(paths_of(*index), ::testing::Not(::testing::Contains("b.txt")));
}

TEST(BuildRepoMap, DirectoryLinksAreNotFollowedSoLoopsRepeatNothing) {
    qorva_testkit::TempDir dir;
    dir.write("project/a.rs", "fn a() {}\n");
    dir.write("project/sub/b.rs", "fn b() {}\n");
    // The target is relative to the link's own directory, so self leads back to project. Following
    // it would go round through sub/self/sub/self without end.
    fs::create_directory_symlink("..", dir.path() / "project/sub/self");
    // Following this one would list b.rs a second time, as again/b.rs.
    fs::create_directory_symlink("sub", dir.path() / "project/again");
    auto index = build_repo_map(dir.path() / "project", {}, CancelToken::never());
    ASSERT_TRUE(index) << index.error().display();
    EXPECT_EQ(paths_of(*index), (std::vector<std::string>{"a.rs", "sub/b.rs"}));
}

// Each failure has its own error kind: a root that cannot be opened, a lister that cannot be
// started, and a token that was cancelled.
TEST(BuildRepoMap, FailuresAndCancellation) {
    qorva_testkit::TempDir dir;
    const auto missing = dir.path() / "gone";
    auto index = build_repo_map(missing, {}, CancelToken::never());
    ASSERT_FALSE(index);
    EXPECT_EQ(index.error().kind(), RepoMapError::Kind::RootNotAccessible);
    EXPECT_THAT(index.error().display(),
                ::testing::StartsWith("repo root not accessible: " + missing.string() + ": "));
    // Error 2 is ENOENT, the system's code for a path that does not exist.
    EXPECT_THAT(index.error().display(), ::testing::HasSubstr("(os error 2)"));

    dir.write("a.rs", "fn a() {}\n");
    // The root exists this time, so the call gets past that check and fails on the missing lister
    // program, which is reported as a walker error.
    RepoMapOptions no_lister;
    no_lister.ripgrep = (dir.path() / "no-such-rg").string();
    index = build_repo_map(dir.path(), no_lister, CancelToken::never());
    ASSERT_FALSE(index);
    EXPECT_EQ(index.error().kind(), RepoMapError::Kind::Walker);
    EXPECT_THAT(index.error().display(), ::testing::StartsWith("walker error: "));

    // Cancelling a never() token does nothing, but its child is an ordinary root that can be
    // cancelled. It is cancelled before the call, which must then return an error and not a
    // partial index.
    auto cancel = CancelToken::never().child();
    cancel.cancel();
    index = build_repo_map(dir.path(), {}, cancel);
    ASSERT_FALSE(index);
    EXPECT_EQ(index.error().kind(), RepoMapError::Kind::Cancelled);
}

TEST(BuildRepoMap, AnEmptyProjectRendersItsHeaderOnly) {
    qorva_testkit::TempDir dir;
    auto index = build_repo_map(dir.path(), {}, CancelToken::never());
    ASSERT_TRUE(index) << index.error().display();
    EXPECT_TRUE(index->files.empty());
    const auto text = render_repo_map(*index);
    // The time is taken from the index itself because this build uses the real clock. The blank
    // line that closes the header is there even with no files after it.
    EXPECT_EQ(text, "repo: " + fs::canonical(dir.path()).string() + "\nindexed_at: " +
                        std::to_string(index->indexed_at) + "\nfiles: 0\n\n");
}

TEST(BuildRepoMap, ALargeTreeIsReadWhileItIsListed) {
    // Enough files for many readers; names with a line feed, a blank and a byte that is not
    // UTF-8 arrive whole through the NUL-separated listing.
    qorva_testkit::TempDir dir;
    const auto root = dir.make_dir("big");
    std::vector<std::string> expected;
    for (int i = 0; i < 700; ++i) {
        // Spreads the files over nine directories, d0 to d8: 351 goes to d0/f351.rs and 699 to
        // d6/f699.rs.
        const std::string name = "d" + std::to_string(i % 9) + "/f" + std::to_string(i) + ".rs";
        dir.write("big/" + name, "use m::n;\npub fn f" + std::to_string(i) + "() {}\n");
        expected.push_back(name);
    }
    for (const std::string odd : {"odd/line\nfeed.md", "odd/with blank.md", "odd/bad\xff.md"}) {
        dir.write(fs::path("big") / odd, "# note\n");
        expected.push_back(odd);
    }
    dir.write("big/keys/token.secret", "sk-live-123\n");
    expected.push_back("keys/token.secret");
    // Compares as paths, component by component, as the index is sorted. Plain strings can order
    // differently: "a.b/x" comes before "a/x" as text but after it as a path, since "a" is less
    // than "a.b".
    std::ranges::sort(expected, [](const std::string& a, const std::string& b) {
        return fs::path(a) < fs::path(b);
    });

    RepoMapOptions options;
    // Atomic because the callback below may run on several reader threads at once. It is captured
    // by reference and so has to outlive the build.
    std::atomic<int> asked{0};
    // Asked with the full path of a file before its first line is recorded; returning true leaves
    // that line out.
    options.withhold_first_line = [&](const fs::path& full) {
        ++asked;
        EXPECT_TRUE(full.is_absolute()) << full.string();
        return full.extension() == ".secret";
    };
    auto index = build_repo_map(root, options, CancelToken::never());
    ASSERT_TRUE(index) << index.error().display();
    // Full equality, so a name that was lost, repeated, split at its line feed or out of place
    // fails the test.
    EXPECT_EQ(paths_of(*index), expected);
    EXPECT_EQ(asked.load(), 4); // the files of language other only
    // The first, a middle and the last file created, to catch results stored under the wrong path.
    for (int i : {0, 351, 699}) {
        const auto* file = find(*index, "d" + std::to_string(i % 9) + "/f" + std::to_string(i) + ".rs");
        ASSERT_NE(file, nullptr) << i;
        EXPECT_EQ(file->symbols, (std::vector<Symbol>{{"f" + std::to_string(i), 2, SymbolKind::Fn}}));
        EXPECT_EQ(file->imports, std::vector<std::string>{"m::n"});
    }
    EXPECT_EQ(find(*index, "odd/line\nfeed.md")->first, std::optional<std::string>("# note"));
    EXPECT_EQ(find(*index, "odd/bad\xff.md")->lines, 1u);
    // The file does have a first line; it is missing here because the callback returned true for
    // the extension.
    EXPECT_EQ(find(*index, "keys/token.secret")->first, std::nullopt);
}

/// A stand-in lister: a shell script running `body`, whatever it is asked.
fs::path fake_lister(const qorva_testkit::TempDir& dir, const std::string& body) {
    // The name is the same on each call, so a new script replaces the one before it in the same
    // directory.
    auto path = dir.write("lister.sh", "#!/bin/sh\n" + body + "\n");
    // The script is started as a program, which needs the execute permission.
    fs::permissions(path, fs::perms::owner_all);
    return path;
}

// Replaces the lister by scripts that control how the bytes arrive and how the process ends, to
// check the splitting of names and the handling of exit codes.
TEST(BuildRepoMap, TheListerIsReadAsItWrites) {
    qorva_testkit::TempDir dir;
    const auto root = dir.make_dir("tree");
    dir.write("tree/a.rs", "fn a() {}\n");
    dir.write("tree/bc.rs", "fn bc() {}\n");
    dir.write("tree/last.md", "# last\n");
    struct Case {
        std::string body;
        std::vector<std::string> paths; ///< empty with an error
        std::string error;
    };
    // Raw strings leave \0 for the shell's printf to turn into a NUL. In the first case "b" stays
    // over from the first write, joins "c.rs" from the second to make bc.rs, and the empty entry
    // after it is dropped.
    const std::vector<Case> cases = {
        // A name cut between two writes, an empty entry, a last name without its NUL.
        {R"(printf 'a.rs\0b'; sleep 0.05; printf 'c.rs\0\0'; sleep 0.05; printf 'last.md')",
         {"a.rs", "bc.rs", "last.md"}, ""},
        // Some entries unreadable: the listed ones still count.
        {R"(printf 'a.rs\0'; exit 2)", {"a.rs"}, ""},
        {R"(printf 'a.rs\0'; exit 3)", {}, "walker error: rg exited with 3"},
        {R"(printf 'a.rs\0'; kill -9 $$)", {}, "walker error: rg exited with a signal"},
        // A name that is gone is left out; one not in normal form is normalised.
        {R"(printf 'gone.rs\0./bc.rs\0')", {"bc.rs"}, ""},
    };
    for (const auto& c : cases) {
        RepoMapOptions options;
        options.ripgrep = fake_lister(dir, c.body).string();
        auto index = build_repo_map(root, options, CancelToken::never());
        // A case with an error text must fail with exactly that text, even though a.rs was listed
        // before the script ended. There are then no paths to compare.
        if (!c.error.empty()) {
            ASSERT_FALSE(index) << c.body;
            EXPECT_EQ(index.error().display(), c.error) << c.body;
            continue;
        }
        ASSERT_TRUE(index) << c.body << ": " << index.error().display();
        EXPECT_EQ(paths_of(*index), c.paths) << c.body;
    }
}

TEST(RenderRepoMap, ALargeMapReadsAsItsFilesOneByOne) {
    // Past a few thousand files the text is made in parts side by side; it must read exactly as
    // the files rendered one after the other.
    RepoIndex index;
    index.root = "/src/app";
    index.indexed_at = 1700000000;
    for (int i = 0; i < 9001; ++i) {
        RepoFile file;
        file.path = "p" + std::to_string(i / 100) + "/f" + std::to_string(i) + ".rs";
        // Every third file is of language other with a first line, and the rest are Rust with one
        // symbol, so both forms fall throughout the list.
        file.language = i % 3 == 0 ? Language::Other : Language::Rust;
        file.lines = static_cast<std::uint64_t>(i);
        file.size = static_cast<std::uint64_t>(i * 7);
        if (i % 3 == 0) file.first = "line " + std::to_string(i);
        else file.symbols.push_back({"f" + std::to_string(i), 2, SymbolKind::Fn});
        // Deliberately out of order, since the renderer sorts imports.
        if (i % 5 == 0) file.imports = {"z::z", "a::a", "m::" + std::to_string(i)};
        index.files.push_back(std::move(file));
    }
    std::string expected = "repo: /src/app\nindexed_at: 1700000000\nfiles: 9001\n\n";
    for (const auto& file : index.files) {
        RepoIndex one;
        one.root = index.root;
        one.indexed_at = index.indexed_at;
        one.files = {file};
        const auto text = render_repo_map(one);
        // Each single render begins with its own header, saying "files: 1", which ends at the
        // first blank line. Skipping past those two line feeds leaves just the file's block.
        expected += text.substr(text.find("\n\n") + 2);
    }
    EXPECT_EQ(render_repo_map(index), expected);
    // Freed on several threads, leaving the map empty.
    release_repo_map(std::move(index));
    EXPECT_TRUE(index.files.empty());
}

// Counts line feeds, plus one for a last line that lacks its own: "a" and "a\n" both give 1, while
// "a\n\n" gives 2 because the blank line counts.
TEST(CountLines, Cases) {
    EXPECT_EQ(count_lines(""), 0u);
    EXPECT_EQ(count_lines("a"), 1u);
    EXPECT_EQ(count_lines("a\n"), 1u);
    EXPECT_EQ(count_lines("a\n\n"), 2u);
    EXPECT_EQ(count_lines("\n"), 1u);
}

TEST(FirstMeaningfulLine, Cases) {
    using extractor::first_meaningful_line;
    struct Case {
        std::string text;
        std::optional<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"", std::nullopt},
        {"\n  \n", std::nullopt},
        {"// a\n/* b\n *\n * c\n-- d\n  real line  \r\nnext", "real line"},
        {"*\n*x\nok", "ok"},
        {"#!/bin/sh\n", "#!/bin/sh"},
        {std::string(199, 'a') + "\xc3\xa9", std::string(199, 'a')},
        {std::string(300, 'b'), std::string(200, 'b')},
    };
    for (const auto& c : cases) EXPECT_EQ(first_meaningful_line(c.text), c.expected) << c.text;
}

} // namespace
} // namespace qorva_repomap
