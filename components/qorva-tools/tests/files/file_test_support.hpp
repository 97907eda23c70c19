#pragma once
// Small helpers of the file-tool tests: modification times, links, program lookups.

#include "framework/fake_tools.hpp" // readable ToolOutput in failures

#include <qorva_base/env.hpp>
#include <qorva_testkit/temp.hpp>
#include <qorva_tools/framework/tool_sets.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <sys/stat.h>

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

/// A successful answer of Read, which cuts its own text to its cap (the executor keeps it).
inline qorva_tools::ToolOutput read_answer(std::string text) {
    auto output = qorva_tools::ToolOutput::success(std::move(text));
    output.cut_by = qorva_tools::ResultCutBy::Tool;
    return output;
}

} // namespace qorva_tools_test
