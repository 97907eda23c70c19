#pragma once
// Small helpers of the file-tool tests: modification times, links, program lookups.

#include "framework/fake_tools.hpp" // readable ToolOutput in failures

#include <qorva_base/env.hpp>
#include <qorva_testkit/temp.hpp>
#include <qorva_tools/framework/tool_sets.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace qorva_tools_test {

/// Sets the modification time of `path` (not following a link) to `seconds` after the epoch,
/// plus `nanoseconds`.
inline void set_mtime(const std::filesystem::path& path, std::int64_t seconds,
                      long nanoseconds = 0) {
    const timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

inline void make_link(const std::filesystem::path& target, const std::filesystem::path& link) {
    std::error_code error;
    std::filesystem::create_symlink(target, link, error);
    ASSERT_FALSE(error) << link << ": " << error.message();
}

/// Writes `bytes` to `path` exactly (creating parents).
inline void write_bytes(const std::filesystem::path& path, std::string_view bytes) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(out.good()) << path;
}

inline std::string read_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline bool program_available(std::string_view program) {
    return qorva_tools::find_on_search_path(program,
                                            qorva_base::get_env("PATH").value_or(std::string()));
}

/// Changes the current directory for a scope.
using CurrentDirectory = qorva_testkit::ScopedCwd;

/// A chain of `levels` folders named `name` below `root`, made one level at a time relative to
/// the last (no whole path may be longer than the system takes), with an empty `leaf` file in
/// the deepest. Removed by the destructor with rm, which walks relative to each folder too.
class DeepTree {
public:
    DeepTree(const std::filesystem::path& root, std::string name, int levels, const std::string& leaf)
        : m_top(root / name) {
        int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY);
        for (int level = 0; level < levels && fd >= 0; ++level) {
            (void)::mkdirat(fd, name.c_str(), 0755);
            const int next = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY);
            ::close(fd);
            fd = next;
        }
        EXPECT_GE(fd, 0) << "the deep tree could not be made";
        if (fd < 0) return;
        const int file = ::openat(fd, leaf.c_str(), O_WRONLY | O_CREAT, 0644);
        EXPECT_GE(file, 0);
        if (file >= 0) ::close(file);
        ::close(fd);
    }
    ~DeepTree() { (void)std::system(("rm -rf '" + m_top.string() + "'").c_str()); }
    DeepTree(const DeepTree&) = delete;
    DeepTree& operator=(const DeepTree&) = delete;

    /// The first folder of the chain.
    [[nodiscard]] const std::filesystem::path& top() const { return m_top; }

private:
    std::filesystem::path m_top;
};

/// A successful answer of Read, which cuts its own text to its cap (the executor keeps it).
inline qorva_tools::ToolOutput read_answer(std::string text) {
    auto output = qorva_tools::ToolOutput::success(std::move(text));
    output.cut_by = qorva_tools::ResultCutBy::Tool;
    return output;
}

} // namespace qorva_tools_test
