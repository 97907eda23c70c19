#pragma once
// Shell markers in skill bodies: a fenced block opened by "```!" and the inline form "!`cmd`"
// (at a line start or after a space or tab). Their commands run in the sandbox and their output
// takes the marker's place.
//
//     for (const auto& marker : qorva_skills::extract_shell_commands(body)) { ... }
//     auto out = qorva_skills::run_shell_command("git status", workdir, cancel);
//     if (!out) return out.error().display();
//     // "Shell command failed for pattern \"git status\": exit code 1"
//
// A command is `/bin/sh -c LINE` run through the sandbox backend the Bash tool uses: a scrubbed
// environment, the working directory as the writable workspace, network only with
// QUORVEL_BASH_ALLOW_NETWORK, standard input from /dev/null, and no run at all without a
// working sandbox (unless the user opted out of it). Cancelling the token kills the command's
// whole process tree. Each stream keeps its first 1 MiB.

#include <qorva_runtime/cancel.hpp>
#include <qorva_sandbox/sandbox.hpp>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace qorva_skills {

/// One marker found in a body; `start`/`end` are byte offsets of `pattern` in it.
struct ShellCommand {
    std::string pattern;
    std::string command;
    std::size_t start = 0;
    std::size_t end = 0;

    friend bool operator==(const ShellCommand&, const ShellCommand&) = default;
};

/// The failure of one command (its only kind is CommandFailed).
struct ShellError {
    std::string pattern;
    std::string reason;

    /// "Shell command failed for pattern \"{pattern}\": {reason}".
    [[nodiscard]] std::string display() const;
    friend bool operator==(const ShellError&, const ShellError&) = default;
};

/// Bytes kept of each output stream.
inline constexpr std::size_t max_shell_output_bytes = 1024 * 1024;
inline constexpr std::string_view shell_output_truncated = "\n[output truncated]";

/// The markers of `body`, ordered by start, no two overlapping.
[[nodiscard]] std::vector<ShellCommand> extract_shell_commands(std::string_view body);

/// True when `body` holds at least one marker.
[[nodiscard]] bool has_shell_markers(std::string_view body);

/// Extra variables handed to the command besides the scrubbed environment.
using ShellEnv = std::vector<std::pair<std::string, std::string>>;

/// Runs `command` with `/bin/sh -c` in `cwd` through `backend` (the process's selection when
/// null). Fails with the command line as pattern when it cannot run, is cancelled ("cancelled"),
/// or exits unsuccessfully without printing anything ("exit code N").
[[nodiscard]] std::expected<std::string, ShellError>
run_shell_command(std::string_view command, const std::filesystem::path& cwd,
                  const qorva_runtime::CancelToken& cancel, const ShellEnv& extra_env = {},
                  std::shared_ptr<const qorva_sandbox::SandboxBackend> backend = nullptr);

/// Both trimmed texts combined: "out\n[stderr]\nerr", "out", "[stderr]\nerr" or "".
[[nodiscard]] std::string format_shell_output(std::string_view stdout_text,
                                              std::string_view stderr_text);

} // namespace qorva_skills
