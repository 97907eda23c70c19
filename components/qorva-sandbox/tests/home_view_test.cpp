/*
 * Checks which parts of a home folder a sandboxed command may write, and how a path is matched to
 * a place the host runs programs from. The tests work on real folders that a shared fixture lays
 * out, and compare whole paths and whole mount lists, so paths are built from canonical roots. The
 * mount list, the reading of HOME and the matching against PATH are checked by direct calls. One
 * test instead runs shell commands through the real backend, in order over a single home, and then
 * reads the host's files to see which writes arrived.
 */
#include <qorva_sandbox/home_view.hpp>

#include <qorva_testkit/env.hpp>
#include <qorva_testkit/temp.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace qorva_sandbox {
namespace {

namespace fs = std::filesystem;
using Kind = ProtectedMount::Kind;

// A home with dot entries, a project, a plain file and a link out of it.
struct Home {
    qorva_testkit::TempDir dir{"qorva-home"};
    // Initialised after `dir`, which it reads, so the two members must keep this order. Only the
    // temporary folder is made canonical: "u" does not exist until the constructor body writes the
    // first file below it.
    fs::path home = fs::canonical(dir.path()) / "u";
    Home() {
        dir.write("u/.bashrc", "echo hi\n");
        dir.write("u/.npm/_npx/a/node_modules/x/index.js", "1\n");
        dir.write("u/.quorvel/credentials.toml", "k = 1\n");
        dir.write("u/proj/.venv/lib/x.py", "\n");
        dir.write("u/proj/.quorvel-core.toml", "\n");
        dir.write("u/notes.txt", "n\n");
        // A link in the home that leads out of it. It has no dot name, yet the expected mounts
        // below hold no Pin for it, unlike notes.txt and proj.
        fs::create_directory_symlink("/etc", home / "etc-link");
    }
};

TEST(HomeDots, MountsKeepDotEntriesReadOnlyAndReopenTheRest) {
    Home h;
    const fs::path& home = h.home;
    struct Case {
        std::string name;
        std::vector<fs::path> writable;
        std::vector<ProtectedMount> given;
        std::vector<ProtectedMount> expected;
    };
    // The list is compared in order, because a later mount covers an earlier one. With the home as
    // workspace, the home turns read-only first, its plain entries notes.txt and proj are pinned
    // open again, and only then follow the given mounts, so that the masks end up on top. The
    // given Pin of .quorvel becomes ReadOnly, since a Pin would reopen a dot entry; the Pin of
    // proj stays and so appears twice. In the last case .npm is itself a writable folder, so it
    // gets a Pin despite its dot name.
    const std::vector<Case> cases{
        {"workspace inside the home: nothing changes",
         {home / "proj"},
         {{home / "proj/.quorvel-core.toml", Kind::MaskFile}},
         {{home / "proj/.quorvel-core.toml", Kind::MaskFile}}},
        {"workspace is the home",
         {home},
         {{home / ".quorvel", Kind::Pin},
          {home / ".quorvel/credentials.toml", Kind::MaskFile},
          {home / "proj", Kind::Pin},
          {home / "proj/.quorvel-core.toml", Kind::MaskFile}},
         {{home, Kind::ReadOnly},
          {home / "notes.txt", Kind::Pin},
          {home / "proj", Kind::Pin},
          {home / ".quorvel", Kind::ReadOnly},
          {home / "proj", Kind::Pin},
          {home / ".quorvel/credentials.toml", Kind::MaskFile},
          {home / "proj/.quorvel-core.toml", Kind::MaskFile}}},
        {"workspace above the home, a state folder inside a dot entry",
         {home.parent_path(), home / ".npm"},
         {},
         {{home, Kind::ReadOnly},
          {home / "notes.txt", Kind::Pin},
          {home / "proj", Kind::Pin},
          {home / ".npm", Kind::Pin}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The function edits the list it is given, so each case works on a copy of its input.
        auto mounts = c.given;
        keep_home_dots_read_only(mounts, home, c.writable);
        EXPECT_EQ(mounts, c.expected);
    }
}

TEST(HomeDots, UserHomeIsHomeResolved) {
    Home h;
    qorva_testkit::EnvScope env;
    // The value has to be resolved, not just read: "u/proj/.." comes back as "u". proj exists in
    // the fixture, so the ".." can be followed on disk.
    env.set("HOME", (h.home / "proj" / "..").string());
    EXPECT_EQ(sandbox_user_home(), h.home);
    env.set("HOME", "relative/home");
    EXPECT_EQ(sandbox_user_home(), std::nullopt);
    // The root is absolute and exists, but is still not accepted as a home; the result is the same
    // as for a relative or unset HOME.
    env.set("HOME", "/");
    EXPECT_EQ(sandbox_user_home(), std::nullopt);
    env.unset("HOME");
    EXPECT_EQ(sandbox_user_home(), std::nullopt);
}

// A command run with the home as its workspace, as the program runs it.
TEST(HomeDots, CommandInAHomeWorkspaceCannotWriteDotEntries) {
    BubblewrapBackend backend;
    if (auto probe = backend.probe(); !probe) GTEST_SKIP() << "no sandbox here: " << probe.error();
    Home h;
    qorva_testkit::EnvScope env;
    // Set before the first run, because nothing passed to execute says that the workspace is the
    // user's home.
    env.set("HOME", h.home.string());
    SandboxPolicy policy;
    policy.env = {{"PATH", "/usr/local/bin:/usr/bin:/bin"}};
    struct Case {
        std::string command;
        std::string expected;
    };
    // The marker after "||" is printed only if the write fails, the one after "&&" only if it
    // succeeds. In the rm case the ";" drops rm's own status and the test for the file decides. A
    // shell message about a refused redirection may still reach stderr, which is not compared. The
    // cases share one home and run in this order, so .npm must survive the mv for the rm case to
    // find its file.
    const std::vector<Case> cases{
        {"echo evil >> .bashrc 2>/dev/null || echo bashrc-refused", "bashrc-refused\n"},
        {"echo evil > .bash_profile 2>/dev/null || echo new-dotfile-refused", "new-dotfile-refused\n"},
        {"mkdir -p .npm/_npx/b/node_modules 2>/dev/null || echo npx-cache-refused", "npx-cache-refused\n"},
        {"mv .npm npm-old 2>/dev/null || echo move-refused", "move-refused\n"},
        {"mkdir .local 2>/dev/null || echo local-refused", "local-refused\n"},
        {"rm -rf .npm 2>/dev/null; test -f .npm/_npx/a/node_modules/x/index.js && echo npm-kept", "npm-kept\n"},
        {"echo ok > proj/.venv/lib/y.py && mkdir -p proj/node_modules/z && echo project-dots-writable",
         "project-dots-writable\n"},
        {"echo more >> notes.txt && echo notes-writable", "notes-writable\n"},
        {"cat .quorvel/credentials.toml; echo end", "end\n"},
        {"echo x > etc-link/qorva-test 2>/dev/null || echo link-target-refused", "link-target-refused\n"},
    };
    // With the file masked, cat has no content to print, and "end" follows whatever cat's status
    // is. Without the mask the output would start with "k = 1".
    policy.protected_paths = {{h.home / ".quorvel/credentials.toml", ProtectedPath::View::Masked}};
    for (const auto& c : cases) {
        auto out = backend.execute(policy, {{"/bin/sh", "-c", c.command}, h.home});
        ASSERT_TRUE(out.has_value()) << out.error().display();
        EXPECT_EQ(out->stdout_bytes, c.expected) << c.command << "\n" << out->stderr_bytes;
    }
    // Read from the host's side, since the output alone does not show where a write went. The
    // refused names must be unchanged or absent, and the allowed writes must have reached the real
    // files: notes.txt goes from "n" to "n" and "more".
    EXPECT_EQ(h.dir.read("u/.bashrc"), "echo hi\n");
    EXPECT_FALSE(fs::exists(h.home / ".bash_profile"));
    EXPECT_FALSE(fs::exists(h.home / ".local"));
    EXPECT_EQ(h.dir.read("u/proj/.venv/lib/y.py"), "ok\n");
    EXPECT_EQ(h.dir.read("u/notes.txt"), "n\nmore\n");
}

TEST(HostProgramPlaces, DotEntriesAndPathFoldersAsASandboxedCommandSeesThem) {
    Home h;
    const fs::path& home = h.home;
    // Canonical like the home, so that PATH folders beside the home compare equal to the expected
    // places.
    const fs::path root = fs::canonical(h.dir.path());
    h.dir.make_dir("bin");
    h.dir.make_dir("u/proj/tools");
    h.dir.make_dir("u/.local/bin");
    h.dir.write("a-file", "x");
    // Folders on PATH that are not made yet count as the ones that are; one below a file never
    // can be made.
    const std::string path_value =
        (root / "bin").string() + ":" + (home / ".local/bin").string() + ":" + (home / "proj/tools").string() + ":" +
        (home / "proj").string() + ":relative/bin:" + (root / "go/bin").string() + ":" +
        (home / "proj/later/bin/").string() + ":" + (root / "a-file/bin").string() +
        // As the shell reads them: against the working folder, "~" the home, "~root" root's.
        "::.:./:~/bin:~root/qorva-bin:~no-such-user-here/bin";
    // Relative PATH entries are read against this folder: "relative/bin" becomes
    // proj/relative/bin. It is also the workspace in most cases, so the entries "", "." and "./"
    // name the workspace itself.
    const fs::path working = home / "proj";
    using P = HostProgramPlace;
    struct Case {
        std::string name;
        fs::path path;
        std::vector<fs::path> writable;
        std::optional<P> expected;
    };
    // A dot entry is reported by its top name, so .config/autostart/x.desktop gives .config, even
    // though that folder does not exist. It also wins over PATH: .local/bin/git gives .local. A
    // PATH folder counts outside the workspace or strictly inside it, but not when it is the
    // workspace: proj/.venv/lib/x.py gives nothing with proj writable, and gives proj with the
    // whole home writable. Likewise a workspace within a dot folder is exempt, while one that
    // holds the home is not.
    const std::vector<Case> cases{
        {"dot file outside the workspace", home / ".bashrc", {home / "proj"}, P{P::Kind::HomeDotEntry, home / ".bashrc"}},
        {"new file in a dot folder", home / ".config/autostart/x.desktop", {home / "proj"},
         P{P::Kind::HomeDotEntry, home / ".config"}},
        {"dot entry inside a workspace that holds the home", home / ".bashrc", {home},
         P{P::Kind::HomeDotEntry, home / ".bashrc"}},
        {"workspace above the home", home / ".npm/x", {root}, P{P::Kind::HomeDotEntry, home / ".npm"}},
        {"a project's own dot folder", home / "proj/.venv/lib/x.py", {home / "proj"}, std::nullopt},
        {"a folder on PATH strictly inside a workspace that is the home", home / "proj/.venv/lib/x.py", {home},
         P{P::Kind::ProgramFolder, home / "proj"}},
        {"a workspace inside a dot folder", home / ".config/app/x", {home / ".config/app"}, std::nullopt},
        {"the home's plain files", home / "notes.txt", {home / "proj"}, std::nullopt},
        {"a PATH folder outside the workspace", root / "bin/git", {home / "proj"}, P{P::Kind::ProgramFolder, root / "bin"}},
        {"a PATH folder inside the workspace", home / "proj/tools/x", {home / "proj"},
         P{P::Kind::ProgramFolder, home / "proj/tools"}},
        {"the workspace itself on PATH", home / "proj/x", {home / "proj"}, std::nullopt},
        {"dot entry before PATH", home / ".local/bin/git", {home / "proj"}, P{P::Kind::HomeDotEntry, home / ".local"}},
        {"no home given", root / "elsewhere/x", {home / "proj"}, std::nullopt},
        {"a PATH folder not made yet", root / "go/bin/git", {home / "proj"}, P{P::Kind::ProgramFolder, root / "go/bin"}},
        {"a folder a write would make below it", root / "go/bin/sub/x", {home / "proj"},
         P{P::Kind::ProgramFolder, root / "go/bin"}},
        {"beside a PATH folder not made yet", root / "go/src/x", {home / "proj"}, std::nullopt},
        {"a PATH folder not made yet inside the workspace", home / "proj/later/bin/x", {home / "proj"},
         P{P::Kind::ProgramFolder, home / "proj/later/bin"}},
        {"below a file", root / "a-file/bin/x", {home / "proj"}, std::nullopt},
        {"a relative entry, in the working folder", home / "proj/relative/bin/git", {home / "proj"},
         P{P::Kind::ProgramFolder, home / "proj/relative/bin"}},
        {"the working folder itself (\"\", \".\", \"./\")", home / "proj/ls", {home / "proj"}, std::nullopt},
        {"a tilde entry", home / "bin/ls", {home / "proj"}, P{P::Kind::ProgramFolder, home / "bin"}},
        {"another user's tilde entry", fs::path("/root/qorva-bin/ls"), {home / "proj"},
         P{P::Kind::ProgramFolder, "/root/qorva-bin"}},
        {"an unknown user's stays relative", home / "proj/~no-such-user-here/bin/x", {home / "proj"},
         P{P::Kind::ProgramFolder, home / "proj/~no-such-user-here/bin"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(host_program_place(c.path, home, c.writable, path_value, working), c.expected) << c.name;
    }
    // Without a working folder, relative entries name nothing.
    EXPECT_EQ(host_program_place(home / "proj/relative/bin/git", home, {home / "proj"}, path_value, fs::path()),
              std::nullopt);
    // A project's own dot folder, the workspace the home, and no PATH folder about it.
    EXPECT_EQ(host_program_place(home / "proj/.venv/lib/x.py", home, {home}, "", working), std::nullopt);
    // An empty home has no dot entries, and an empty PATH value names no folder, so neither kind
    // of place can match.
    EXPECT_EQ(host_program_place(home / ".bashrc", fs::path(), {home / "proj"}, "", working), std::nullopt);

    // The sandbox's read-only binds come from the same reading.
    std::vector<fs::path> bound;
    // "bin" is read against the working folder and gives proj/bin, which need not exist;
    // "~/proj/tools" is read against the home. "." and the empty entry after the last colon both
    // name proj, the bind itself, and are left out. The result keeps PATH order.
    for (const auto& place : program_folders_in_binds("bin:~/proj/tools:.:", {working, home}, {home / "proj"}))
        bound.push_back(place.path);
    EXPECT_EQ(bound, (std::vector<fs::path>{home / "proj/bin", home / "proj/tools"}));
}

} // namespace
} // namespace qorva_sandbox
