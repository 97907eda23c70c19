#pragma once
// Hook commands of the `[hooks]` section: which hooks apply to a tool call, the environment a
// hook gets, and the run of one command with its deadline.
//
//     for (const auto& hook : config.hooks.pre_tool_use) {
//         if (!qorva_config::hook_matches(hook, tool, input)) continue;
//         auto run = qorva_config::run_hook_command(hook.command, qorva_config::hook_env(tool,
//         input),
//                                                   hook.timeout_ms, cancel);
//         if (!run) return block("Blocked by hook: " + run.error().display());
//         if (!run->success) return block("Blocked by hook: " +
//                                         qorva_config::HookError::blocked(hook.name,
//                                         run->output).display());
//     }
//
// A command line runs through `/bin/sh -c` exactly as written. The tool's values (file paths,
// commands and patterns that come from the model) reach it only as environment variables of
// the child — TOOL_NAME, TOOL_INPUT, TOOL_INPUT_FILE_PATH, TOOL_INPUT_COMMAND,
// TOOL_INPUT_PATTERN, TOOL_OUTPUT — so `"${TOOL_INPUT_FILE_PATH}"` in a command is expanded by
// the shell and the value is never parsed as shell text. Each value reaches the hook whole, up
// to what the kernel starts a program with; a longer one stops a veto's run (its call does not
// run) or reaches a hook that cannot block cut, and named. Each run is a child in a PID
// namespace of its own (`qorva_sandbox::in_own_process_tree`), with nothing else of its world
// changed: when the deadline passes or the caller's token is cancelled, it is killed with every
// process it started, one that made a session of its own (`setsid`) included.

#include <qorva_config/sections/hooks.hpp>

#include <qorva_runtime/cancel.hpp>
#include <qorva_runtime/process.hpp>

#include <qorva_json/value.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qorva_config {

/// A variable that reached a hook shorter than it is.
struct CutVariable {
    std::string name;
    std::size_t bytes = 0; ///< the whole value's
    std::size_t kept = 0;  ///< what the hook got: the first `kept` bytes

    friend bool operator==(const CutVariable&, const CutVariable&) = default;
};

/// A run that finished: what it printed and whether it exited with 0.
struct HookOutput {
    /// stdout when stderr is empty, stderr when stdout is empty, else stdout "\n" stderr; bytes
    /// that are not UTF-8 become U+FFFD.
    std::string output;
    bool success = false;
    /// The variables given cut (`OversizeValue::Cut`), in name order; empty when every value
    /// reached the hook whole.
    std::vector<CutVariable> cut{};

    friend bool operator==(const HookOutput&, const HookOutput&) = default;
};

class HookError {
public:
    enum class Kind {
        Blocked,         ///< "Hook '<name>' blocked execution: <output>" (made by callers)
        ExecutionFailed, ///< "Hook execution failed: <os text>"
        Timeout,         ///< "Hook timed out after <timeout_ms>ms"
        /// "<variable> is <N> bytes, more than a hook can be given; the call was not run": a
        /// value the kernel would not start the hook with (`OversizeValue::Refuse`).
        TooLarge,
    };

    [[nodiscard]] static HookError blocked(std::string name, std::string output);
    [[nodiscard]] static HookError execution_failed(std::string text);
    [[nodiscard]] static HookError timeout(std::uint64_t timeout_ms);
    [[nodiscard]] static HookError too_large(std::string variable, std::uint64_t bytes);

    [[nodiscard]] Kind kind() const { return m_kind; }
    [[nodiscard]] std::string display() const;

    friend bool operator==(const HookError&, const HookError&) = default;

private:
    HookError(Kind kind, std::string a, std::string b, std::uint64_t number)
        : m_kind(kind), m_first(std::move(a)), m_second(std::move(b)), m_number(number) {}
    Kind m_kind;
    std::string m_first;
    std::string m_second;
    std::uint64_t m_number; ///< the timeout in ms, or the size in bytes
};

using HookEnv = std::map<std::string, std::string>;

/// What one tool call is matched against.
struct HookTarget {
    /// The name called, then the tool's other names (an MCP tool's "mcp__<server>__<tool>").
    std::vector<std::string> tool_names;
    /// The file the call acts on: the input's `file_path` as the path guard resolves it. Absent
    /// when the input names none or the guard refuses it.
    std::optional<std::string> resolved_file_path;
    /// The file a write through that path lands on, every link resolved (a file link's target,
    /// a folder link's real folder; for a file not made yet, its existing folder resolved).
    /// Absent with `resolved_file_path`, or when a link on the way cannot be read.
    std::optional<std::string> linked_file_path{};
};

/// What a run does with a value longer than the kernel starts a program with (one environment
/// string of 32 pages, all of them together within the argument space).
enum class OversizeValue {
    /// The hook does not run: `HookError::TooLarge`. A veto must judge the whole input.
    Refuse,
    /// The hook runs with the value cut to what fits, at a character boundary, and named in
    /// `HookOutput::cut`.
    Cut,
};

/// Unix shell glob over the whole text: `?`, `*`, `[...]`, `[!...]`, and `**` as a whole path
/// component; `*` and `?` match "/" too. Case-sensitive. A malformed pattern (`**` inside a
/// component, three or more stars, an unclosed class) matches nothing.
[[nodiscard]] bool glob_matches(std::string_view pattern, std::string_view text);

/// Whether `hook` applies: one `tool_match` pattern matches one of the target's tool names
/// (empty: every tool), and, when `file_match` is not empty, the input is an object whose
/// `file_path` is a string and one `file_match` pattern matches that text, the target's
/// resolved path or the file behind its links.
[[nodiscard]] bool hook_matches(const HookDef& hook, const HookTarget& target, const qorva_json::Value& input);
/// The same for a tool known by `tool_name` alone, without a resolved path.
[[nodiscard]] bool hook_matches(const HookDef& hook, std::string_view tool_name, const qorva_json::Value& input);

/// TOOL_NAME, TOOL_INPUT (compact JSON, keys in order), and TOOL_INPUT_FILE_PATH,
/// TOOL_INPUT_COMMAND, TOOL_INPUT_PATTERN for the input members of those names that are
/// strings.
[[nodiscard]] HookEnv hook_env(std::string_view tool_name, const qorva_json::Value& input);

/// Every "${KEY}" of the map's keys replaced by its value, as plain text. Hook commands do not
/// use it (their values go through the environment); it serves templates that are not shell
/// lines.
[[nodiscard]] std::string substitute_vars(std::string_view text, const HookEnv& vars);

/// Runs `command` through the shell with `env` added to this program's environment, stdin
/// empty, both streams captured (up to 16 MiB each). Every value reaches the child whole when
/// the kernel takes it: one "NAME=value" string of at most 32 pages (128 KiB), and the command
/// line, the environment and their pointers together within the argument space (a quarter of
/// the stack limit, at most 6 MiB). A longer value is refused (TooLarge naming the variable,
/// the hook not started) or cut, as `oversize` says. The deadline is `timeout_ms` from now (30
/// years when that is out of range). Past it, or once `cancel` is cancelled, the run is killed
/// with every process it started (in its own PID namespace where bwrap can make one).
[[nodiscard]] std::expected<HookOutput, HookError>
run_hook_command(std::string_view command, const HookEnv& env, std::uint64_t timeout_ms,
                 const qorva_runtime::CancelToken& cancel = qorva_runtime::CancelToken::never(),
                 OversizeValue oversize = OversizeValue::Refuse);

/// Appends each list of `other` to the same list of `into`, except hooks whose name a hook
/// already in the list has (one appended by this merge included): configured hooks win.
void merge_hooks_by_name(HooksConfig& into, HooksConfig other);

/// `program` started directly, without a shell, with `args` in order. Like every process of
/// the runtime it is killed with its group when its handle goes away.
[[nodiscard]] qorva_runtime::ProcessBuilder command_with_args(std::string program, std::vector<std::string> args);

/// One command line through the shell: `/bin/sh -c <line>`, the line as one argument.
[[nodiscard]] qorva_runtime::ProcessBuilder build_shell_command(std::string line);

} // namespace qorva_config
