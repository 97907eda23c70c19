/*
 * Resolves a program name to an executable file: a name with a slash is tested as it stands, a
 * bare name against each folder of the colon-separated search path, and the first match wins.
 */
#include <qorva_base/search_path.hpp>

#include <qorva_base/text.hpp>

#include <unistd.h>

namespace qorva_base {

bool is_executable_file(const std::filesystem::path& path) {
    // Folders can pass the X_OK check too, hence the file type test.
    std::error_code error;
    return std::filesystem::is_regular_file(path, error) && ::access(path.c_str(), X_OK) == 0;
}

std::optional<std::filesystem::path> find_program(std::string_view program, std::string_view search_path) {
    if (program.empty()) return std::nullopt;
    if (program.find('/') != std::string_view::npos) {
        std::filesystem::path path(program);
        if (is_executable_file(path)) return path;
        return std::nullopt;
    }
    if (search_path.empty()) return std::nullopt;
    for (auto dir : split(search_path, ":")) {
        // An empty entry stands for the current folder.
        const std::filesystem::path base = dir.empty() ? std::filesystem::path(".") : std::filesystem::path(dir);
        auto candidate = base / program;
        if (is_executable_file(candidate)) return candidate;
    }
    return std::nullopt;
}

} // namespace qorva_base
