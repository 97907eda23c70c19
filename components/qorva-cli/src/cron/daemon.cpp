// The detached cron daemon: the parent side of `cron daemon` and the child's loop.

#include <qorva_cli/cron/command.hpp>

#include <qorva_base/fs.hpp>
#include <qorva_base/pid.hpp>
#include <qorva_base/text.hpp>
#include <qorva_base/utf8.hpp>
#include <qorva_config/program_files.hpp>
#include <qorva_cron/presence.hpp>
#include <qorva_cron/runner.hpp>

#include "../output.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/types.h>
#include <system_error>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace qorva_cli {

namespace {

using qorva_base::Error;

Error os_error(int code) { return Error(qorva_base::io_error_display(std::error_code(code, std::generic_category()))); }

// --- the child's interrupt -------------------------------------------------------------------

int g_signal_pipe[2] = {-1, -1};

extern "C" void on_stop_signal(int) {
    const int saved = errno;
    const char byte = 1;
    (void)!::write(g_signal_pipe[1], &byte, 1);
    errno = saved;
}

/// Installs the SIGINT, SIGTERM and SIGHUP handlers that wake the loop; false when that failed.
bool watch_stop_signals() {
    if (::pipe2(g_signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return false;
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    if (::sigaction(SIGINT, &action, nullptr) != 0 || ::sigaction(SIGTERM, &action, nullptr) != 0 ||
        ::sigaction(SIGHUP, &action, nullptr) != 0)
        return false;
    // The program blocks SIGINT in every thread for its Ctrl-C watcher, which the daemon does not
    // run: this thread takes both signals itself.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    return ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr) == 0;
}

/// Waits up to `timeout` for a stop signal; true when one came.
bool stop_signalled(std::chrono::milliseconds timeout) {
    pollfd fd{g_signal_pipe[0], POLLIN, 0};
    for (;;) {
        const int rc = ::poll(&fd, 1, static_cast<int>(std::max<std::int64_t>(timeout.count(), 0)));
        if (rc < 0 && errno == EINTR) continue; // the signal's byte is in the pipe by now
        return rc > 0;
    }
}

void err_line(std::string_view text) { write_err(text); }

// --- the parent ------------------------------------------------------------------------------

/// The environment of the child: ours, with the two daemon variables set.
std::vector<std::string> child_environment(const std::filesystem::path& base) {
    std::vector<std::string> out;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        if (text.starts_with(std::string(kCronDaemonChildVariable) + "=") || text.starts_with("QUORVEL_HOME=")) continue;
        out.emplace_back(text);
    }
    out.push_back(std::string(kCronDaemonChildVariable) + "=1");
    out.push_back("QUORVEL_HOME=" + base.string());
    return out;
}

} // namespace

bool is_cron_daemon_child(const Commands& command, const qorva_base::Environment& env) {
    const auto* cron = std::get_if<CronCommand>(&command);
    if (cron == nullptr || !std::holds_alternative<CronDaemon>(*cron)) return false;
    auto marker = env.get(kCronDaemonChildVariable);
    return marker && qorva_base::is_valid_utf8(*marker);
}

bool process_is_alive(std::uint32_t pid) {
    if (pid == 0 || pid > static_cast<std::uint32_t>(std::numeric_limits<pid_t>::max())) return false;
    return qorva_base::process_exists(static_cast<pid_t>(pid));
}

void run_cron_daemon_child(const std::filesystem::path& pid_path, qorva_cron::FileCronStore store,
                           const std::filesystem::path& history_path, std::chrono::nanoseconds period) {
    // The signals are watched before the pid is announced: whoever reads the pid file may stop
    // the daemon at once, and that must end in the clean shutdown too.
    const bool watching = watch_stop_signals();
    const auto pid = static_cast<std::uint32_t>(::getpid());
    (void)qorva_base::write_file_atomic(pid_path, fmt::format("{}\n", pid));
    err_line(fmt::format("[cron-daemon] started pid={}\n", pid));
    // A job that a running agent performs is left to it: the daemon only moves on those nobody
    // would send.
    qorva_cron::DaemonCronHandler handler(qorva_cron::agents_dir(pid_path.parent_path()));
    const auto anchor = std::chrono::steady_clock::now();
    auto due = qorva_cron::next_tick_after(anchor, period, anchor, anchor); // the first tick is consumed
    // A wait for the interrupt that cannot be set up counts as the interrupt: stop cleanly now.
    while (watching) {
        const auto now = std::chrono::steady_clock::now();
        const auto wait = due > now ? std::chrono::ceil<std::chrono::milliseconds>(due - now) : std::chrono::milliseconds(0);
        if (stop_signalled(wait)) break;
        if (std::chrono::steady_clock::now() < due) continue;
        const auto taken = std::chrono::steady_clock::now();
        if (auto ticked = qorva_cron::cron_runner_tick(store, handler, history_path); !ticked)
            err_line(fmt::format("[cron-daemon] tick error: {}\n", ticked.error().display()));
        due = qorva_cron::next_tick_after(anchor, period, due, taken);
    }
    err_line("[cron-daemon] shutdown signal received; stopping\n");
    std::error_code ec;
    std::filesystem::remove(pid_path, ec);
    err_line("[cron-daemon] stopped\n");
}

std::expected<void, Error> start_cron_daemon(qorva_cron::FileCronStore& store, const qorva_base::Environment& env) {
    auto base = qorva_cron::cron_base_dir(env);
    if (!base) return std::unexpected(Error("cannot resolve QUORVEL_HOME for daemon files"));
    if (!base->empty()) {
        if (auto made = qorva_base::ensure_dir(*base); !made)
            return std::unexpected(Error(qorva_base::io_error_display(made.error())).context("cannot create QUORVEL_HOME"));
    }
    const auto pid_path = qorva_cron::daemon_pid_path(*base);
    const auto log_path = *base / "cron-daemon.log";
    const auto history_path = *base / "cron" / "history.jsonl";

    if (auto marker = env.get(kCronDaemonChildVariable); marker && qorva_base::is_valid_utf8(*marker)) {
        run_cron_daemon_child(pid_path, store, history_path);
        return {};
    }

    std::error_code ec;
    if (std::filesystem::exists(pid_path, ec)) {
        if (auto pid = qorva_cron::running_daemon(*base)) {
            return std::unexpected(Error(fmt::format(
                "cron daemon already running (pid {0}). Use `kill {0}` to stop it first.", *pid)));
        }
        std::filesystem::remove(pid_path, ec);
    }
    auto exe = qorva_config::running_program();
    if (!exe) return std::unexpected(Error("cannot resolve current binary"));
    const int log_fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (log_fd < 0)
        return std::unexpected(os_error(errno).context(fmt::format("cannot open log file: {}", log_path.string())));
    const int out_fd = ::dup(log_fd);
    if (out_fd < 0) {
        const int code = errno;
        ::close(log_fd);
        return std::unexpected(os_error(code).context("log file clone"));
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
    posix_spawn_file_actions_adddup2(&actions, log_fd, 2);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // Its own session: the daemon outlives the terminal and the command that started it.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
    const std::string program = exe->string();
    std::vector<char*> argv{const_cast<char*>(program.c_str()), const_cast<char*>("cron"),
                            const_cast<char*>("daemon"), nullptr};
    std::vector<std::string> environment = child_environment(*base);
    std::vector<char*> envp;
    for (auto& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    pid_t child = 0;
    const int spawned = ::posix_spawn(&child, program.c_str(), &actions, &attributes, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(out_fd);
    ::close(log_fd);
    if (spawned != 0) return std::unexpected(os_error(spawned).context("failed to spawn daemon child"));

    if (auto written = qorva_base::write_file_atomic(pid_path, fmt::format("{}", child)); !written) {
        return std::unexpected(Error(qorva_base::io_error_display(written.error()))
                                   .context(fmt::format("cannot write PID file: {}", pid_path.string())));
    }
    write_out(fmt::format("cron daemon started (pid {})\n  pid:  {}\n  log:  {}\n", child, pid_path.string(),
                          log_path.string()));
    return {};
}

} // namespace qorva_cli
