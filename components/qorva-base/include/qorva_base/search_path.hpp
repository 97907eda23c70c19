#pragma once
// Finding a program the way the system's exec does, without starting anything: a name with a
// slash is taken as it is, any other is looked up in the directories of a colon-separated search
// path, in order (an empty entry is the current directory).
//
//     auto npx = qorva_base::find_program("npx", qorva_base::get_env("PATH").value_or(""));
//     if (!npx) { /* not installed */ }

#include <filesystem>
#include <optional>
#include <string_view>

namespace qorva_base {

/// Whether `path` is a regular file (after links) that this process may execute.
[[nodiscard]] bool is_executable_file(const std::filesystem::path& path);

/// The first executable `program` along `search_path`; nothing for an empty name, an empty
/// search path (unless the name holds a slash) or when none of the directories has it.
[[nodiscard]] std::optional<std::filesystem::path> find_program(std::string_view program,
                                                                std::string_view search_path);

} // namespace qorva_base
