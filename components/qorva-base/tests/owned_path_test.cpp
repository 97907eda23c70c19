/*
 * Builds small trees of folders, files and links in a temporary folder and asks check_owned_path
 * whether a given user may rely on a path inside them. A table holds each tree as a list of
 * entries, with either no expected failure or the failing kind and entry. Two further tests pin
 * the error text and the answers for a relative path and the root folder. Run as root, the trees
 * get real owners and are judged for uid 4242; run as another user, cases with foreign owners are
 * left out.
 */
#include "base_test_support.hpp"

#include <gtest/gtest.h>
#include <qorva_base/owned_path.hpp>

#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace qorva_base {
namespace {

using test::TempDir;

enum class Owner { User, Root, Other };
enum class Type { Dir, File, Link };

// Entries are made in the order listed, so a folder must come before whatever lies in it.
struct Entry {
    std::string path; ///< relative to the case's folder
    Type type;
    unsigned mode = 0;      ///< ignored for links
    Owner owner = Owner::User;
    // Written into the link as it stands, so it counts from the link's own folder: "../w" in
    // d/link names w.
    std::string target = {}; ///< links only
};

struct Case {
    const char* name;
    std::vector<Entry> entries;
    std::string checked;
    /// Absent: the path is safe; else the failing kind and entry.
    std::optional<UnsafePathError::Kind> kind = std::nullopt;
    // Relative to the case's folder like Entry::path, and read only when kind is set.
    std::string failing = {};
};

// Has to differ from 0 and from 4242, the user judged under root. The message test below spells
// the number out, so both change together.
constexpr uid_t kOtherUid = 4243;

// Owner::Root counts too, since an ordinary user cannot give a file to root either.
bool needs_root(const Case& c) {
    for (const auto& entry : c.entries)
        if (entry.owner != Owner::User) return true;
    return false;
}

TEST(CheckOwnedPathTest, RefusesWhatAnotherUserOwnsOrMayChange) {
    using Kind = UnsafePathError::Kind;
    const std::vector<Case> cases = {
        {"own file in own folders", {{"d", Type::Dir, 0755}, {"d/f", Type::File, 0644}}, "d/f"},
        {"root's file", {{"d", Type::Dir, 0755, Owner::Root}, {"d/f", Type::File, 0644, Owner::Root}}, "d/f"},
        {"another user's file", {{"d", Type::Dir, 0755}, {"d/f", Type::File, 0644, Owner::Other}}, "d/f",
         Kind::NotOwned, "d/f"},
        {"another user's folder above", {{"d", Type::Dir, 0755, Owner::Other}, {"d/f", Type::File, 0644}}, "d/f",
         Kind::NotOwned, "d"},
        {"group-writable file", {{"d", Type::Dir, 0755}, {"d/f", Type::File, 0664}}, "d/f", Kind::Writable, "d/f"},
        {"world-writable folder", {{"d", Type::Dir, 0777}, {"d/f", Type::File, 0600}}, "d/f", Kind::Writable, "d"},
        {"own folder in a sticky shared folder",
         {{"s", Type::Dir, 01777, Owner::Root}, {"s/d", Type::Dir, 0700}, {"s/d/f", Type::File, 0600}}, "s/d/f"},
        {"another user's folder in a sticky shared folder",
         {{"s", Type::Dir, 01777, Owner::Root}, {"s/d", Type::Dir, 0755, Owner::Other}, {"s/d/f", Type::File, 0600}},
         "s/d/f", Kind::NotOwned, "s/d"},
        {"missing path judged by its deepest folder", {{"d", Type::Dir, 0700}}, "d/missing/f"},
        {"missing path in another user's folder", {{"d", Type::Dir, 0777, Owner::Other}}, "d/f", Kind::NotOwned,
         "d"},
        {"missing path right below a sticky folder", {{"s", Type::Dir, 01777, Owner::Root}}, "s/home",
         Kind::Writable, "s"},
        {"another user's link to an own file",
         {{"d", Type::Dir, 0755}, {"d/real", Type::File, 0600}, {"d/link", Type::Link, 0, Owner::Other, "real"}},
         "d/link", Kind::NotOwned, "d/link"},
        {"own link to another user's file",
         {{"d", Type::Dir, 0755}, {"d/real", Type::File, 0600, Owner::Other}, {"d/link", Type::Link, 0, Owner::User, "real"}},
         "d/link", Kind::NotOwned, "d/real"},
        {"writable folder behind an own link",
         {{"w", Type::Dir, 0777}, {"w/f", Type::File, 0600}, {"d", Type::Dir, 0755}, {"d/link", Type::Link, 0, Owner::User, "../w"}},
         "d/link/f", Kind::Writable, "w"},
    };
    const bool root = ::geteuid() == 0;
    // As root the checks are made for a stand-in user, so that root's own entries count as root's.
    const uid_t user = root ? 4242 : ::geteuid();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (!root && needs_root(c)) continue; // files of other owners need root to make
        TempDir dir;
        for (const auto& entry : c.entries) {
            const auto path = dir.path() / entry.path;
            if (entry.type == Type::Dir) {
                ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
            } else if (entry.type == Type::File) {
                test::write_text(path, "x");
            } else {
                ASSERT_EQ(::symlink(entry.target.c_str(), path.c_str()), 0);
            }
            // chmod follows links, so calling it on one would change the mode of the target entry
            // instead.
            if (entry.type != Type::Link) {
                // The mode passed to mkdir is cut by the umask (0777 under umask 022 becomes
                // 0755), so the exact mode is set here.
                ASSERT_EQ(::chmod(path.c_str(), entry.mode), 0);
            }
            if (root) {
                const uid_t owner = entry.owner == Owner::User ? user : entry.owner == Owner::Other ? kOtherUid : 0;
                // lchown changes the link itself. With chown, the case of another user's link
                // would hand over d/real and leave the link as it was. A group of -1 keeps the
                // group.
                ASSERT_EQ(::lchown(path.c_str(), owner, static_cast<gid_t>(-1)), 0);
            }
        }
        const auto checked = check_owned_path(dir.path() / c.checked, user);
        if (!c.kind) {
            EXPECT_TRUE(checked) << checked.error().display();
            continue;
        }
        ASSERT_FALSE(checked);
        EXPECT_EQ(checked.error().kind(), *c.kind) << checked.error().display();
        // The entry at fault is named by its real place: for d/link/f the path is that of w, not
        // one that runs through d/link.
        EXPECT_EQ(checked.error().path(), dir.path() / c.failing);
    }
}

TEST(CheckOwnedPathTest, NamesThePathItsOwnerAndMode) {
    if (::geteuid() != 0) GTEST_SKIP() << "making a folder of another owner needs root";
    TempDir dir;
    const auto shared = dir.path() / "lib";
    ASSERT_EQ(::mkdir(shared.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(shared.c_str(), 0777), 0);
    ASSERT_EQ(::chown(shared.c_str(), kOtherUid, static_cast<gid_t>(-1)), 0);
    // vec0.so is never made, so the verdict falls on lib, the deepest folder that exists.
    const auto refused = check_owned_path(shared / "vec0.so", 4242);
    ASSERT_FALSE(refused);
    // The folder is open to writing as well, but a wrong owner is reported first.
    EXPECT_EQ(refused.error().display(),
              shared.string() + " is owned by uid 4243 with mode 0777, not by you or root");
    // Only the owner changes. The mode stays 0777, so the second refusal can come from the write
    // bits alone.
    ASSERT_EQ(::chown(shared.c_str(), 0, static_cast<gid_t>(-1)), 0);
    EXPECT_EQ(check_owned_path(shared / "vec0.so", 4242).error().display(),
              shared.string() + " is owned by root (uid 0) with mode 0777, writable by group or others");
}

TEST(CheckOwnedPathTest, TheWorkingDirectoryAndTheRootFolderAreChecked) {
    TempDir dir;
    test::ScopedCwd cwd(dir.path());
    // A relative name that does not exist yet is judged by the working directory, here the
    // temporary folder.
    EXPECT_TRUE(check_owned_path("not-yet"));
    EXPECT_TRUE(check_owned_path("/"));
}

} // namespace
} // namespace qorva_base
