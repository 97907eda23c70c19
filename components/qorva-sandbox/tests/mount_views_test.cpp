// Masks by file: the other mounts that show a masked file, and the names no mount table shows.

#include <chrono>
#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <qorva_base/env.hpp>
#include <qorva_runtime/process.hpp>
#include <qorva_sandbox/backends.hpp>
#include <qorva_sandbox/mount_views.hpp>
#include <qorva_testkit/temp.hpp>
#include <string>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <vector>

namespace qorva_sandbox {
namespace {

using View = ProtectedPath::View;

TEST(ParseMountinfo, FieldsEscapesAndBadLines) {
    // Device, root and mount point are the third to fifth fields, so the optional shared and
    // master fields after them do not matter. Octal escapes are decoded in both paths: \040 is a
    // blank, \134 a backslash, \011 a tab. Three lines are dropped without ending the parse: the
    // nsfs one, whose root is not an absolute path, the one without fields, and the one whose
    // device is not numeric. The last line counts although no newline ends it.
    const std::string text =
        "22 1 254:1 / / rw,relatime shared:1 - ext4 /dev/vda1 rw\n"
        "36 22 254:1 /srv/home /home rw,relatime shared:1 master:2 - ext4 /dev/vda1 rw\n"
        "37 22 0:5 / /mnt/my\\040disk rw - tmpfs tmpfs rw\n"
        "38 22 0:4 net:[4026531840] /run/netns/x rw - nsfs nsfs rw\n"
        "garbage\n"
        "39 22 x:y / /bad rw - ext4 /dev/vda1 rw\n"
        "40 22 254:1 /a\\134b /c\\011d rw - ext4 /dev/vda1 rw";
    EXPECT_EQ(parse_mountinfo(text), (std::vector<MountInfoEntry>{
                                         {makedev(254, 1), "/", "/"},
                                         {makedev(254, 1), "/srv/home", "/home"},
                                         {makedev(0, 5), "/", "/mnt/my disk"},
                                         {makedev(254, 1), "/a\\b", "/c\td"},
                                     }));
}

// A home at T/srv/home shown again at T/home (a bind mount) and inside a whole second mount of
// the disk at T/mnt/backup; a third view is hidden by a later mount over it, and mounts of other
// file systems, or of folders that do not hold it, show nothing.
TEST(OtherMountViews, EveryMountOfTheFileSystemThatHoldsTheFile) {
    qorva_testkit::TempDir dir{"qorva-views"};
    // The mount table and the identities below are keyed by full path, so the root must have its
    // links resolved first.
    const auto t = std::filesystem::canonical(dir.path());
    const auto secret = dir.write("srv/home/u/.quorvel/config.toml", "api_key = \"sk-x\"\n");
    const auto keys = dir.make_dir("srv/home/u/.quorvel/oauth");
    const auto readonly = dir.write("srv/home/u/.quorvel/sessions/index.json", "[]");
    const auto disk = makedev(254, 1);
    // An invented table; nothing is mounted. A view is found by taking the file's path below the
    // mount's root and putting it under the mount point: srv/home/u/.quorvel/config.toml below
    // root srv/home gives home/u/.quorvel/config.toml. The backup mount shows the whole disk, so
    // the full path is repeated below it. "other" is on another device, and the root of
    // "elsewhere" does not contain the file.
    const std::vector<MountInfoEntry> mounts{
        {disk, "/", "/"},
        {disk, t / "srv/home", t / "home"},
        {disk, "/", t / "mnt/backup"},
        {makedev(0, 9), "/", t / "other"},
        {disk, t / "srv/other", t / "elsewhere"},
        {disk, t / "srv/home", t / "hidden"},
    };
    const FileIdentity file{1, 10};
    const FileIdentity folder{1, 11};
    // What each path would show if looked up. The candidate under "hidden" fits the table but has
    // identity {1, 99} instead of {1, 10}, so it is another file and must not be masked.
    // relative_path() drops the leading slash; without that, joining an absolute path would
    // replace the left side.
    const std::map<std::filesystem::path, FileIdentity> identities{
        {t / "srv/home/u/.quorvel/config.toml", file},
        {t / "home/u/.quorvel/config.toml", file},
        {t / "mnt/backup" / t.relative_path() / "srv/home/u/.quorvel/config.toml", file},
        {t / "hidden/u/.quorvel/config.toml", {1, 99}},
        {t / "srv/home/u/.quorvel/oauth", folder},
        {t / "home/u/.quorvel/oauth", folder},
        {t / "mnt/backup" / t.relative_path() / "srv/home/u/.quorvel/oauth", folder},
    };
    // A path not in the map has no identity, as if nothing were there. That covers missing.toml
    // and the oauth folder under "hidden".
    const IdentityOf identity =
        [&](const std::filesystem::path& path) -> std::optional<FileIdentity> {
        const auto it = identities.find(path);
        if (it == identities.end()) return std::nullopt;
        return it->second;
    };
    const std::vector<ProtectedPath> paths{
        {secret, View::Masked},
        {keys, View::Masked, /*folder=*/true},
        {readonly, View::ReadOnly},
        {t / "srv/home/u/.quorvel/missing.toml", View::Masked},
    };
    // Views come grouped by protected path, and within a path in mount table order. Each keeps the
    // view and the folder flag of the path it repeats, and the original path is not listed again.
    EXPECT_EQ(other_mount_views(paths, mounts, identity),
              (std::vector<ProtectedPath>{
                  {t / "home/u/.quorvel/config.toml", View::Masked},
                  {t / "mnt/backup" / t.relative_path() / "srv/home/u/.quorvel/config.toml",
                   View::Masked},
                  {t / "home/u/.quorvel/oauth", View::Masked, true},
                  {t / "mnt/backup" / t.relative_path() / "srv/home/u/.quorvel/oauth", View::Masked,
                   true},
              }));
}

// config.toml has two extra links, so three names, and is warned about once although it is listed
// twice. The .env file has a single name, and index.json has two but is only read-only, so neither
// is reported. For the masked oauth folder the files below it are checked at any depth:
// github/token.json has two names, other.json one.
TEST(HardLinkWarnings, AMaskedFileWithMoreNamesIsNamed) {
    qorva_testkit::TempDir dir{"qorva-links"};
    const auto config = dir.write("config.toml", "api_key = \"sk-x\"\n");
    const auto single = dir.write(".env", "KEY=x\n");
    const auto sessions = dir.write("index.json", "[]");
    std::filesystem::create_hard_link(config, dir.file("snapshot-config.toml"));
    std::filesystem::create_hard_link(config, dir.file("snapshot2-config.toml"));
    std::filesystem::create_hard_link(sessions, dir.file("index-copy.json"));
    const auto token = dir.write("oauth/github/token.json", "{\"access_token\":\"gho_x\"}");
    dir.write("oauth/other.json", "{}");
    std::filesystem::create_hard_link(token, dir.file("token-backup.json"));
    const std::string tail =
        " names; the sandbox hides only this one (its other names, hard links such as cp -al or a "
        "backup tool makes, stay readable to the commands the model runs).";
    EXPECT_EQ(hard_link_warnings({{config, View::Masked},
                                  {single, View::Masked},
                                  {sessions, View::ReadOnly},
                                  {dir.file("oauth"), View::Masked, /*folder=*/true},
                                  {config, View::Masked}}),
              (std::vector<std::string>{
                  "Warning: " + std::filesystem::canonical(config).string() + " has 3" + tail,
                  "Warning: " + std::filesystem::canonical(token).string() + " has 2" + tail}));
}

// ---- a real second view ----------------------------------------------------------------------

constexpr std::string_view view_dir_variable = "QORVA_TEST_MOUNT_VIEW_DIR";

// Runs only inside the namespace that the test below makes, where <dir>/b is a bind mount of
// <dir>/a: a command in the sandbox reads the masked file under neither name.
TEST(MountViewsInNamespace, TheSecondViewIsMaskedToo) {
    // The variable is set only by the test below, so an ordinary run of the whole program skips
    // here.
    const auto dir = qorva_base::get_env(view_dir_variable);
    if (!dir) GTEST_SKIP() << "started by SecondMountOfTheSecret only";
    const std::filesystem::path root(*dir);
    // Only the name under "a" is given. That "b" is masked as well must come from the mount table
    // at the time of the run. The lambda holds its own copy of the path, since the source outlives
    // this statement.
    set_protected_paths_source([secret = root / "a" / "config.toml"] {
        return std::vector<ProtectedPath>{{secret, View::Masked}};
    });
    // The source is global to the process, so it is removed on scope exit, also when an ASSERT
    // returns early.
    struct Uninstall {
        ~Uninstall() { set_protected_paths_source({}); }
    } uninstall;
    SandboxPolicy policy;
    policy.env = {{"PATH", "/usr/local/bin:/usr/bin:/bin"}};
    auto out = BubblewrapBackend().execute(
        policy,
        SandboxCommand{{"/bin/sh", "-c", "cat a/config.toml b/config.toml; echo end"}, root});
    ASSERT_TRUE(out.has_value()) << out.error().display();
    // cat may fail or read nothing under either name; "echo end" runs regardless. Key text in the
    // output would mean that one of the two names still shows the file.
    EXPECT_EQ(out->stdout_bytes, "end\n") << out->stderr_bytes;
}

TEST(MountViews, SecondMountOfTheSecret) {
    if (auto probe = BubblewrapBackend().probe(); !probe)
        GTEST_SKIP() << "bubblewrap cannot create a sandbox here: " << probe.error();
    // Keeps a process that is already in the namespace from starting another one.
    if (qorva_base::get_env(view_dir_variable)) GTEST_SKIP() << "already inside the namespace";
    std::error_code ec;
    const auto unshare = std::filesystem::path("/usr/bin/unshare");
    if (!std::filesystem::exists(unshare, ec))
        GTEST_SKIP() << "no unshare to make a mount namespace with";
    qorva_testkit::TempDir dir{"qorva-second-view"};
    // The secret is written only under "a"; "b" stays empty and exists because a bind mount needs
    // a folder to mount on.
    dir.write("a/config.toml", "api_key = \"sk-second-view\"\n");
    dir.make_dir("b");
    // Read here, since inside the shell started below the same link would name the shell's own
    // program.
    const auto self = std::filesystem::read_symlink("/proc/self/exe");
    const auto root = std::filesystem::canonical(dir.path()).string();
    qorva_runtime::ProcessBuilder builder(unshare.string());
    // unshare makes a user namespace with this user mapped to root (-U, -r), which permits the
    // mount, and a mount namespace (-m), which keeps it from the host. The word "sh" fills $0, so
    // $1 is the folder and $2 this test program. exec replaces the shell, so the exit status is
    // the test program's own, and 77 marks a failed bind mount.
    builder.args({"-Urm", "/bin/sh", "-c",
                  "mount --bind \"$1/a\" \"$1/b\" || exit 77; exec \"$2\" "
                  "--gtest_filter=MountViewsInNamespace.*",
                  "sh", root, self.string()});
    builder.env(std::string(view_dir_variable), root);
    builder.stdin_null();
    builder.stdout_capture(1 << 20);
    builder.stderr_capture(1 << 20);
    builder.timeout(std::chrono::seconds(60));
    auto run = qorva_runtime::run(builder, qorva_runtime::CancelToken::never());
    ASSERT_TRUE(run.has_value()) << run.error().display();
    // The namespace or the bind mount could not be made: the test program never started in it.
    if (run->status.code() == 77 || run->out.bytes.find("[==========]") == std::string::npos)
        GTEST_SKIP() << "no bind mount in a user namespace here: " << run->err.bytes;
    EXPECT_EQ(run->status.code(), 0) << run->out.bytes << run->err.bytes;
    // Status 0 alone is not enough: a run whose only test was skipped, or whose filter matched
    // nothing, also ends with 0. The summary line has to count one passed test.
    EXPECT_NE(run->out.bytes.find("[  PASSED  ] 1 test"), std::string::npos) << run->out.bytes;
}

} // namespace
} // namespace qorva_sandbox
