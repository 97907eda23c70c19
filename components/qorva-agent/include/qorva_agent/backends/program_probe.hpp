#pragma once
// Answers about outside programs that cost a child process to learn ("does `ffmpeg -version`
// name itself?"), remembered by the program's identity: the resolved path, device, inode, size
// and change time of the file. A start that finds the same file as the last one reuses the last
// answer without starting anything; a file that was replaced, changed, moved or removed is asked
// again. The answers live in one small file of the data home, and within a process in memory.
//
//     auto ok = qorva_agent::backends::remembered_program_answer(
//         "-version names ffmpeg", *found, memo_file, [&] { return ask_ffmpeg(env); });

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace qorva_agent::backends {

/// What identifies one state of a program file (links followed for the numbers).
struct ProgramIdentity {
    std::string path;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t size = 0;
    std::int64_t change_ns = 0;

    friend bool operator==(const ProgramIdentity&, const ProgramIdentity&) = default;
};

/// The identity of the file at `path` now; nothing when it cannot be looked at.
[[nodiscard]] std::optional<ProgramIdentity> program_identity(const std::filesystem::path& path);

/// The file of the data home that remembers the answers, always named by an absolute path: a
/// relative data home is taken from the working directory first. Nothing without a data home.
[[nodiscard]] std::optional<std::filesystem::path> program_answers_file(const std::filesystem::path& data_home);

/// The answer to `question` about the program at `program`: the one remembered for its current
/// identity (in this process, else in `memo_file`), or else `ask()`, whose answer is then
/// remembered. `ask` gives nothing when it got no answer (the program could not be started):
/// that counts as "no" and is not remembered. Callers wait for each other, so concurrent first
/// starts ask once. A program that cannot be looked at is asked every time, nothing remembered.
[[nodiscard]] bool remembered_program_answer(std::string_view question, const std::filesystem::path& program,
                                             const std::optional<std::filesystem::path>& memo_file,
                                             const std::function<std::optional<bool>()>& ask);

} // namespace qorva_agent::backends
