#pragma once
// The start-up sequence that runs on the `qorva-main` thread: parse the command line, set up the
// log, check and arm the crash sentinel, start the Ctrl-C watcher, run a subcommand or a
// print-and-exit option, and otherwise choose the run mode.
//
//     qorva_runtime::Runtime runtime;
//     qorva_cli::RunResult result = qorva_cli::async_main(args, runtime);

#include <qorva_cli/cli.hpp>
#include <qorva_cli/entry.hpp>

#include <qorva_base/env.hpp>

#include <filesystem>
#include <functional>
#include <span>
#include <string>

namespace qorva_runtime {
class Runtime;
} // namespace qorva_runtime

namespace qorva_cli {

/// The log target of the start-up's own events.
inline constexpr std::string_view kStartupLogTarget = "quorvel_core";

/// The exit status of a run interrupted with Ctrl-C (128 + SIGINT): never a success.
inline constexpr int kInterruptedStatus = 130;

/// The full-screen terminal UI may run: no prompt text, standard output a terminal, TERM not
/// exactly "dumb", neither `--no-tui` nor `--json-stream`.
[[nodiscard]] bool tui_eligible(const Cli& cli, bool stdout_is_terminal,
                                const qorva_base::Environment& env = qorva_base::process_environment());

/// The working directory holds `.quorvel-core.toml` or `.quorvel-core/config.toml` (any entry).
[[nodiscard]] bool project_config_present(const std::filesystem::path& cwd);

/// The whole start-up and run, `args[0]` being the program's path. Usage errors, help and
/// version are printed here and come back as the exit status 2 or 0.
[[nodiscard]] RunResult async_main(std::span<const std::string> args,
                                   qorva_runtime::Runtime& runtime);

/// The Ctrl-C watcher's work once SIGINT arrived: gives the terminal back, then
/// `end_process_now` with kInterruptedStatus.
[[noreturn]] void on_interrupt(const std::filesystem::path& marker);

/// Ends the process at once and cleanly: takes this process off the crash marker at `marker`,
/// flushes the log and the standard streams, and exits with `status`. It writes nothing to
/// standard output itself (a server may speak its protocol there).
[[noreturn]] void end_process_now(const std::filesystem::path& marker, int status);

/// A run mode that shuts down by itself on Ctrl-C (a server that stops accepting, ends its
/// sessions and returns) installs a hook here: the first SIGINT calls it instead of ending the
/// process; a second one ends the process as `on_interrupt` does. An empty hook restores that.
/// The hook runs on the watcher's thread and must only start the shutdown.
void set_interrupt_hook(std::function<void()> hook);

} // namespace qorva_cli
