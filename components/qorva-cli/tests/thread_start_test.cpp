// Every thread of the program starts through qorva_base::start_thread (or its throwing forms),
// which turns a system that refuses a thread into an error that names the shortage. A thread
// started any other way would throw std::system_error where nothing expects it, and a run short
// of threads would end in an abort instead of its one line.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace qorva_cli {
namespace {
namespace thread_start_test {

namespace fs = std::filesystem;

/// The file's text without its `//` comments (a comment may show how a thread is made).
std::string code_of(const fs::path& path) {
    std::ifstream in(path);
    std::string out;
    std::string line;
    while (std::getline(in, line)) {
        const auto comment = line.find("//");
        out += line.substr(0, comment) + "\n";
    }
    return out;
}

TEST(ThreadStart, EveryThreadStartsThroughTheOneHelper) {
    // A thread made by its constructor (with a body), a pthread of its own, a container of
    // threads filled by emplace_back (which runs the constructor).
    const std::regex direct(
        R"(std::j?thread\s*\((?!\s*\))|std::j?thread\s+[A-Za-z_]\w*\s*[({]|std::j?thread\s*\{(?!\s*\})|\bpthread_create\s*\()");
    const std::regex container(R"((vector|deque|list|map)<[^;]*std::j?thread>)");
    const std::regex filled(R"(\.(emplace_back|emplace)\s*\(\s*\[)");
    // The helper itself, and the entry thread, whose own failure to start is the run's error.
    const std::vector<std::string> allowed = {"components/qorva-base/include/qorva_base/thread.hpp",
                                              "components/qorva-cli/src/entry.cpp"};
    const fs::path root(QORVA_SOURCE_DIR);
    std::vector<std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(root / "components")) {
        const auto relative = fs::relative(entry.path(), root).generic_string();
        if (!entry.is_regular_file() || relative.find("/tests/") != std::string::npos ||
            relative.starts_with("components/qorva-testkit/"))
            continue;
        const auto extension = entry.path().extension();
        if (extension != ".cpp" && extension != ".hpp") continue;
        if (std::find(allowed.begin(), allowed.end(), relative) != allowed.end()) continue;
        const std::string code = code_of(entry.path());
        const bool fills_threads = std::regex_search(code, container) && std::regex_search(code, filled);
        if (std::regex_search(code, direct) || fills_threads)
            found.push_back(relative);
    }
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, std::vector<std::string>{});
}

} // namespace thread_start_test
} // namespace
} // namespace qorva_cli
