/*
 * Runs the workspace adapter on real temporary directories. Path resolution is tested by itself
 * first, then reads and writes through the adapter. Symbolic links lead to a second directory
 * outside the root, so that an escape would be visible there. Failures are compared by their full
 * text.
 */
#include <qorva_plugin_wasm/host_adapters/workspace.hpp>

#include <qorva_testkit/temp.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace qorva_plugin_wasm::host_adapters {
namespace {

namespace fs = std::filesystem;

// root is a subdirectory of dir, so it must be declared after dir and before both. outside is
// separate and serves as the target of links.
struct WorkspaceTest : ::testing::Test {
    qorva_testkit::TempDir dir{"workspace"};
    qorva_testkit::TempDir outside{"outside"};
    fs::path root = dir.make_dir("root");
    WorkspaceAdapter both{"p", root, true, true};
};

TEST_F(WorkspaceTest, PathsAreResolvedInsideTheRoot) {
    outside.write("secret.txt", "s");
    fs::create_directory_symlink(outside.path(), root / "out");
    dir.make_dir("root/sub");
    // Expected results are built on the canonical root, because the temporary directory may itself
    // be reached through a link.
    const fs::path canonical = fs::canonical(root);
    struct Case {
        std::string path;
        std::expected<fs::path, std::string> result;
    };
    // Parent steps are rejected even where the result would stay inside, as in a/../b. Parts that
    // do not exist yet are allowed, since a write may have to create them.
    const std::vector<Case> cases = {
        {"notes/2024/today.txt", canonical / "notes" / "2024" / "today.txt"},
        {"sub/./x", canonical / "sub" / "x"},
        {"", canonical},
        {"a/../b", std::unexpected(std::string("workspace: path traversal rejected"))},
        {"..", std::unexpected(std::string("workspace: path traversal rejected"))},
        {"/etc/passwd", std::unexpected(std::string("workspace: absolute paths rejected"))},
        {"out", std::unexpected(std::string("workspace: path canonicalize failed: symlink component rejected"))},
        {"out/secret.txt", std::unexpected(std::string("workspace: path escapes workspace root"))},
        // The link is the deepest existing entry here, and is refused as such.
        {"out/new/file", std::unexpected(std::string("workspace: path canonicalize failed: symlink component rejected"))},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(resolve_workspace_path(root, c.path), c.result) << c.path;
    }
    EXPECT_EQ(resolve_workspace_path(dir.file("missing"), "x"),
              std::unexpected(std::string("workspace: root canonicalize failed: No such file or directory (os error 2)")));
}

TEST_F(WorkspaceTest, WritesCreateDirectoriesAndReadsReturnTheBytes) {
    // The length is explicit because the NUL byte would otherwise end the string after one byte.
    const std::string bytes("a\0b\xff", 4);
    ASSERT_TRUE(both.workspace_write("notes/2024/today.txt", bytes));
    EXPECT_TRUE(fs::is_directory(root / "notes" / "2024"));
    EXPECT_EQ(both.workspace_read("notes/2024/today.txt"), bytes);
    // A shorter second write must leave no tail of the first.
    ASSERT_TRUE(both.workspace_write("notes/2024/today.txt", "short"));
    EXPECT_EQ(both.workspace_read("notes/2024/today.txt"), "short");
    EXPECT_EQ(both.workspace_read("missing.txt"),
              std::unexpected(std::string("workspace read failed: No such file or directory (os error 2)")));
    EXPECT_EQ(both.workspace_read(""), std::unexpected(std::string("workspace read failed: Is a directory (os error 21)")));
    EXPECT_EQ(both.workspace_write("", "x"),
              std::unexpected(std::string("workspace write failed: Is a directory (os error 21)")));
}

TEST_F(WorkspaceTest, AFileAboveTheCopyBudgetIsRefusedBeforeReading) {
    {
        std::ofstream big(root / "big.bin", std::ios::binary);
        // Seeking to the limit and writing one byte makes the file limit + 1 bytes long without
        // writing the rest. The block closes the stream so that the size is final before the read.
        big.seekp(static_cast<std::streamoff>(workspace_read_limit));
        big.put('x');
    }
    EXPECT_EQ(both.workspace_read("big.bin"), std::unexpected(std::string("workspace read failed: file too large")));
}

TEST_F(WorkspaceTest, ALinkAtTheLastComponentIsNeverFollowed) {
    outside.write("target.txt", "outside");
    fs::create_symlink(outside.file("target.txt"), root / "planted");
    EXPECT_EQ(both.workspace_write("planted", "x"),
              std::unexpected(std::string("workspace: path canonicalize failed: symlink component rejected")));
    // The target keeps its content, so the refusal came before the link could be opened for
    // writing.
    EXPECT_EQ(outside.read("target.txt"), "outside");
}

TEST_F(WorkspaceTest, PermissionsGateEachDirection) {
    WorkspaceAdapter read_only("p", root, true, false);
    WorkspaceAdapter write_only("p", root, false, true);
    DeniedWorkspace denied;
    const auto refused = std::unexpected(std::string("permission denied: workspace"));
    EXPECT_EQ(read_only.workspace_write("a.txt", "x"), refused);
    EXPECT_FALSE(fs::exists(root / "a.txt"));
    EXPECT_TRUE(write_only.workspace_write("a.txt", "x"));
    EXPECT_EQ(write_only.workspace_read("a.txt"), refused);
    // Reads the file that write_only has just created, so these steps cannot be reordered.
    EXPECT_EQ(read_only.workspace_read("a.txt"), "x");
    EXPECT_EQ(denied.workspace_read("a.txt"), refused);
    EXPECT_EQ(denied.workspace_write("b.txt", "x"), refused);
    EXPECT_FALSE(fs::exists(root / "b.txt"));
}

} // namespace
} // namespace qorva_plugin_wasm::host_adapters
