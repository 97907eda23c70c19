// Checkpoints put files back as they were: content, mode, owner, links.

#include <qorva_cli/tui/rewind.hpp>

#include <qorva_base/fs.hpp>
#include <qorva_testkit/disk.hpp>
#include <qorva_testkit/temp.hpp>

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace rewind_test {

namespace fs = std::filesystem;
using qorva_cli::tui::CheckpointStore;
using qorva_cli::tui::TurnStartCopies;

// Takes checkpoints of files in a temporary project, changes the files, restores, and compares
// content, mode, owner and links with the earlier state. CheckpointStore holds the copies under a
// root outside the project and finds them again by id. TurnStartCopies fills the same root from
// the other side, copying a file just before a turn first writes it. The last test interrupts a
// restore by a kill and by a full disk.
struct stat stat_of(const fs::path& path) {
    struct stat st {};
    // lstat looks at the link itself, so a link replaced by a plain file would not pass for its
    // target.
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st;
}

std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The members are built in this order because each path derives from the one before and the store
// needs both. The constructor creates only the project directory; a later test relies on the root
// not existing yet.
struct Project {
    qorva_testkit::TempDir dir{"qorva-rewind"};
    fs::path root = dir.path() / "rewind";
    fs::path project = dir.path() / "project";
    CheckpointStore store{root, project};
    Project() { fs::create_directories(project); }
    fs::path write(const std::string& name, const std::string& text, unsigned mode = 0644) const {
        const auto path = project / name;
        { std::ofstream(path, std::ios::binary | std::ios::trunc) << text; }
        // Set explicitly because the mode a new file gets from the stream depends on the umask.
        fs::permissions(path, fs::perms(mode));
        return path;
    }
};

TEST(RewindTest, AScriptASecretAndALinkComeBackAsTheyWere) {
    Project p;
    const auto script = p.write("run.sh", "#!/bin/sh\necho one\n", 0755);
    const auto secret = p.write("secret.env", "KEY=1\n", 0600);
    const auto real = p.write("real.txt", "real one\n");
    fs::create_symlink("real.txt", p.project / "link.txt");
    // Giving a file to another user needs privileges, so the owner is changed here and checked
    // below only when running as root.
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(secret.c_str(), 65534, 65534), 0);
    }
    // The link is named but its target is not; real.txt is expected back below because the
    // checkpoint reaches its content through the link.
    auto made = p.store.create("turn end · 3 file(s)", {"run.sh", "secret.env", "link.txt"});
    ASSERT_TRUE(made) << made.error().display();

    // The next turn changes all three: a plain 0644 script, the secret gone, the link replaced.
    fs::remove(script);
    p.write("run.sh", "echo two\n");
    fs::remove(secret);
    p.write("real.txt", "real two\n");
    fs::remove(p.project / "link.txt");
    fs::create_symlink("real.txt", p.project / "link.txt");

    ASSERT_TRUE(p.store.restore(made->id));
    EXPECT_EQ(read_all(script), "#!/bin/sh\necho one\n");
    // The mask drops the file type bits of st_mode and keeps the permission and special bits.
    EXPECT_EQ(stat_of(script).st_mode & 07777, 0755u);
    EXPECT_EQ(read_all(secret), "KEY=1\n");
    EXPECT_EQ(stat_of(secret).st_mode & 07777, 0600u);
    if (::geteuid() == 0) {
        EXPECT_EQ(stat_of(secret).st_uid, 65534u);
    }
    EXPECT_TRUE(fs::is_symlink(p.project / "link.txt"));
    EXPECT_EQ(read_all(real), "real one\n");
    EXPECT_TRUE(qorva_testkit::temp_files_in(p.project).empty());
}

TEST(RewindTest, ARecordOfAnEarlierVersionRestoresTheContentAlone) {
    Project p;
    const auto file = p.write("a.txt", "now\n", 0640);
    // The record is laid out by hand: a directory named by the id, the content in blobs under the
    // name in "blob", and a meta.json without mode or owner.
    fs::create_directories(p.root / "1" / "blobs");
    { std::ofstream(p.root / "1" / "blobs" / "0") << "then\n"; }
    {
        std::ofstream(p.root / "1" / "meta.json")
            << R"js({"id":"1","label":"turn end · 1 file(s)","created_at":1,"files":[{"path":")js"
            << file.string() << R"js(","blob":"0"}]})js";
    }
    ASSERT_TRUE(p.store.restore("1"));
    EXPECT_EQ(read_all(file), "then\n");
    // With no mode in the record the file keeps its present one; 0640 differs from the 0644
    // default of write, so a reset would show.
    EXPECT_EQ(stat_of(file).st_mode & 07777, 0640u);
}

TEST(RewindTest, TheFirstWriteOfAFileInATurnCopiesItAsItWas) {
    Project p;
    const auto a = p.write("a.txt", "before\n", 0600);
    const auto created = p.project / "new.txt";
    TurnStartCopies copies;
    copies.before_write(a); // no turn open: nothing
    EXPECT_FALSE(fs::exists(p.root));

    fs::create_directories(p.root);
    copies.open_turn(p.root, p.project);
    copies.before_write(a);
    p.write("a.txt", "first edit\n", 0600);
    copies.before_write(a); // a second write of the turn copies nothing
    p.write("a.txt", "second edit\n", 0600);
    // The file does not exist at this point, and that absence is what gets recorded: the restore
    // removes it again.
    copies.before_write(created);
    p.write("new.txt", "made by the turn\n");
    copies.close_turn();

    auto list = p.store.list();
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ((*list)[0].label, "turn start · 2 file(s)");
    // Two files, not three: both writes of a.txt count once.
    EXPECT_EQ((*list)[0].file_count, 2u);
    ASSERT_TRUE(p.store.restore((*list)[0].id));
    EXPECT_EQ(read_all(a), "before\n");
    EXPECT_EQ(stat_of(a).st_mode & 07777, 0600u);
    EXPECT_FALSE(fs::exists(created));
}

TEST(RewindTest, ARestoreOnAFullDiskOrKilledLeavesTheFileAsItWas) {
    // Killed: the file holds what it held or the copy, whole.
    {
        Project p;
        // 24 MiB keeps the restore busy long enough for the kill to land while its temporary file
        // is being written.
        const std::string copy(24 << 20, 'c');
        const auto file = p.write("big.txt", copy);
        auto made = p.store.create("turn end · 1 file(s)", {"big.txt"});
        ASSERT_TRUE(made);
        p.write("big.txt", "now\n");
        (void)qorva_testkit::kill_child_when([&] { (void)p.store.restore(made->id); },
                                             [&] { return qorva_testkit::temp_file_started(p.project); },
                                             SIGKILL);
        const auto now = read_all(file);
        // Both contents are accepted because the kill may come before or after the file is
        // replaced; a mixture or a shortened copy fails.
        EXPECT_TRUE(now == "now\n" || now == copy) << now.size() << " bytes";
    }
    qorva_testkit::SmallDisk disk(256 * 1024);
    if (!disk.ready()) GTEST_SKIP() << disk.why();
    qorva_testkit::TempDir elsewhere{"qorva-rewind-root"};
    // The store's root lies on another disk, so the checkpoint itself takes no space from the
    // small one.
    const CheckpointStore store(elsewhere.path(), disk.path());
    const std::string copy(150 * 1024, 'c');
    const auto file = disk.path() / "data.csv";
    { std::ofstream(file) << copy; }
    auto made = store.create("turn end · 1 file(s)", {"data.csv"});
    ASSERT_TRUE(made);
    { std::ofstream(file, std::ios::trunc) << "small\n"; }
    { std::ofstream(disk.path() / "filler") << std::string(150 * 1024, 'f'); }
    // The filler takes 150 of the 256 KiB, leaving at most 106 for a copy that needs 150, so the
    // restore runs out of space before it can replace the file.
    auto restored = store.restore(made->id);
    ASSERT_FALSE(restored);
    EXPECT_NE(restored.error().message.find("No space left on device"), std::string::npos)
        << restored.error().message;
    EXPECT_EQ(read_all(file), "small\n");
    EXPECT_TRUE(qorva_testkit::temp_files_in(disk.path()).empty());
}

} // namespace rewind_test
