#pragma once
// `quorvel-core cron …`: the scheduled jobs from the command line, without an agent, and the
// detached daemon that advances them while no agent runs.
//
//     auto store = qorva_cron::resolve_cron_store_dir();
//     auto done = qorva_cli::cron_command(command, *store, qorva_cron::default_cron_history_path());
//     if (!done) print("quorvel-core cron: " + done.error().display_chain());
//
// Every subcommand but `daemon` is at most one store call, then its output. The daemon parent
// refuses to start a second daemon (a pid file naming a live process), replaces a stale pid
// file, and starts the program again as `cron daemon` in its own session with
// QUORVEL_CRON_DAEMON_CHILD=1 and its output appended to `cron-daemon.log`. The child ticks
// every 30 seconds until SIGINT or SIGTERM, then writes its closing lines and removes its pid
// file. It performs no target: a due job is recorded as "no sink" and stays due for an agent.

#include <qorva_base/env.hpp>
#include <qorva_base/error.hpp>
#include <qorva_cli/cli.hpp>
#include <qorva_cli/entry.hpp>
#include <qorva_cron/records.hpp>
#include <qorva_cron/store.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace qorva_cli {

/// The variable that makes `cron daemon` the daemon itself.
inline constexpr std::string_view kCronDaemonChildVariable = "QUORVEL_CRON_DAEMON_CHILD";

/// One line for a target: "slash    /status", "channel  team :: text…", "skill    name {}".
[[nodiscard]] std::string describe_cron_target(const qorva_cron::TargetRepr& target);

/// Runs one parsed `cron` subcommand; the error chain on failure.
[[nodiscard]] std::expected<void, qorva_base::Error>
cron_command(const CronCommand& command, qorva_cron::FileCronStore& store,
             const std::optional<std::filesystem::path>& history_path,
             const qorva_base::Environment& env = qorva_base::process_environment());

/// The entry's `cron`: opens the store, runs the subcommand, prints a failure as
/// "quorvel-core cron: <chain>" and answers status 1 then, else 0.
[[nodiscard]] RunResult run_cron_subcommand(const CronCommand& command);

/// True for `cron daemon` run as the daemon itself (the child variable present, valid UTF-8).
[[nodiscard]] bool is_cron_daemon_child(const Commands& command,
                                        const qorva_base::Environment& env = qorva_base::process_environment());

/// True when `pid` names a running process (one this process may not signal counts).
[[nodiscard]] bool process_is_alive(std::uint32_t pid);

/// The daemon child: ticks every `period` with the recording handler until SIGINT or SIGTERM.
void run_cron_daemon_child(const std::filesystem::path& pid_path, qorva_cron::FileCronStore store,
                           const std::filesystem::path& history_path,
                           std::chrono::nanoseconds period = std::chrono::seconds(30));

} // namespace qorva_cli
