#pragma once
// Child processes, started one way for the whole program.
//
//     using namespace std::chrono_literals;
//     auto output = qorva_runtime::run(qorva_runtime::ProcessBuilder("git")
//                                          .args({"status", "--porcelain"})
//                                          .cwd(workspace)
//                                          .stdout_capture(1 << 20)
//                                          .timeout(30s),
//                                      cancel);
//     if (!output)
//         return fail(output.error().display());   // "failed to spawn `git`: No such file ..."
//     if (output->timed_out()) ...;                 // the whole group was killed
//     int code = output->status.code().value_or(-1);
//     std::string_view text = output->out.bytes;    // raw bytes, cut at the cap
//
// Every child:
// - starts in its own process group (its pgid is its pid);
// - gets PR_SET_PDEATHSIG(SIGKILL), so it dies with this program (see process.cpp for why the
//   children are started from one long-lived thread);
// - has stdin on /dev/null unless a pipe or bytes are asked for;
// - starts with default signal handlers for the signals this program handles, SIGPIPE at its
//   default, and an empty signal mask;
// - inherits no descriptor of this program other than 0, 1 and 2 (and the numbered ones
//   `ProcessBuilder::descriptor_bytes` and `ProcessBuilder::descriptor_copy` ask for);
// - is killed with its whole group (SIGKILL to -pgid, after an optional SIGTERM grace) on
//   timeout, on cancellation of `wait`'s token, on `kill()` and when its `Process` handle is
//   destroyed (that last one also ends what is left of the group after a normal exit).
//
// A monitor thread per child reads stdout and stderr from the start (the child never stalls on
// a full pipe), feeds stdin bytes, enforces the timeout and notices the exit. Line callbacks run
// on that thread. `wait` returns once the child has exited and its output pipes have closed, so
// a background process that keeps the pipes open (`cmd &` in a shell) keeps `wait` waiting
// until it ends, the timeout passes or the token is cancelled. After a kill, pipes still held
// open by a process that left the group are abandoned after `kDrainAfterKill`.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <qorva_runtime/cancel.hpp>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace qorva_runtime {

class ProcessError {
public:
    enum class Kind {
        Spawn,         ///< the child could not be started (program missing or not executable,
                       ///< bad working directory, out of resources)
        Io,            ///< a pipe, thread or system call failed around a started child
        StdinClosed,   ///< writing to stdin that was closed or never piped
        Cancelled,     ///< a stdin write's token was cancelled
        AlreadyWaited, ///< `wait` was called a second time
        TimedOut,      ///< a stdin write's deadline passed
    };

    /// "failed to spawn `prog`: <reason>".
    static ProcessError spawn_failed(std::string program, int os_error);
    /// "failed to spawn `prog`: cannot change to directory `dir`: <reason>".
    static ProcessError bad_directory(std::string program, const std::filesystem::path& dir,
                                      int os_error);
    /// "failed to <action> for `prog`: <reason>".
    static ProcessError io(std::string program, std::string_view action, int os_error);
    /// "stdin of `prog` is closed".
    static ProcessError stdin_closed(std::string program);
    /// "write to stdin of `prog` cancelled".
    static ProcessError cancelled(std::string program);
    /// "`prog` was already waited for".
    static ProcessError already_waited(std::string program);
    /// "write to stdin of `prog` timed out".
    static ProcessError timed_out(std::string program);

    [[nodiscard]] Kind kind() const { return m_kind; }
    [[nodiscard]] const std::string& program() const { return m_program; }
    /// The errno value behind the failure; 0 when there is none.
    [[nodiscard]] int os_error() const { return m_os_error; }
    [[nodiscard]] const std::string& display() const { return m_message; }

private:
    ProcessError(Kind kind, std::string program, int os_error, std::string message)
        : m_kind(kind), m_program(std::move(program)), m_os_error(os_error),
          m_message(std::move(message)) {}

    Kind m_kind;
    std::string m_program;
    int m_os_error;
    std::string m_message;
};

/// How a child ended: with an exit code or by a signal.
class ExitStatus {
public:
    static ExitStatus exited(int code) { return ExitStatus(false, code, false); }
    static ExitStatus signaled(int signal, bool core_dumped = false) {
        return ExitStatus(true, signal, core_dumped);
    }

    /// Exit code 0.
    [[nodiscard]] bool success() const { return !m_signaled && m_value == 0; }
    /// The exit code, when the child exited (-1 when its status was lost because something
    /// else in this program reaped it).
    [[nodiscard]] std::optional<int> code() const {
        return m_signaled ? std::nullopt : std::optional<int>(m_value);
    }
    [[nodiscard]] std::optional<int> signal() const {
        return m_signaled ? std::optional<int>(m_value) : std::nullopt;
    }
    [[nodiscard]] bool core_dumped() const { return m_core_dumped; }
    /// "exit status: 3", "signal: 9 (SIGKILL)", "signal: 11 (SIGSEGV) (core dumped)".
    [[nodiscard]] std::string display() const;

    friend bool operator==(const ExitStatus&, const ExitStatus&) = default;

private:
    ExitStatus(bool signaled, int value, bool core)
        : m_signaled(signaled), m_value(value), m_core_dumped(core) {}

    bool m_signaled;
    int m_value;
    bool m_core_dumped;
};

/// Why the child stopped.
enum class StopReason {
    Exited,    ///< it ended by itself (with any code or signal)
    TimedOut,  ///< the builder's timeout passed; the group was killed
    Cancelled, ///< `wait`'s token was cancelled; the group was killed
    Killed,    ///< `kill()` was called; the group was killed
};

/// What a capture keeps of a stream that outlasts its cap.
enum class CaptureKeep {
    Head,        ///< its first bytes, up to the cap (the default)
    HeadAndTail, ///< the first half of the cap and a rolling window of its last half
};

/// Output captured from one stream.
struct Captured {
    /// The raw bytes, at most the cap (not made valid UTF-8: do that where they become text):
    /// the stream's first bytes, or with `CaptureKeep::HeadAndTail` its first and its last ones
    /// joined, what `dropped_chars` counts lying between them.
    std::string bytes;
    /// True when the stream produced more than the cap; the rest was read and dropped.
    bool truncated = false;
    /// Every byte the stream produced, kept or not.
    std::uint64_t total_bytes = 0;
    /// The characters among the bytes read past the cap and dropped (each byte that starts a
    /// UTF-8 character, or stands alone, counts once); 0 when nothing is captured.
    std::uint64_t dropped_chars = 0;

    friend bool operator==(const Captured&, const Captured&) = default;
};

struct Output {
    ExitStatus status = ExitStatus::exited(0);
    StopReason reason = StopReason::Exited;
    Captured out;
    /// Empty when stderr was merged into stdout.
    Captured err;

    [[nodiscard]] bool timed_out() const { return reason == StopReason::TimedOut; }
    [[nodiscard]] bool cancelled() const { return reason == StopReason::Cancelled; }
    /// Ended by itself with exit code 0.
    [[nodiscard]] bool success() const { return reason == StopReason::Exited && status.success(); }
};

/// Receives one line of output, without its "\n" (or "\r\n"), made valid UTF-8 (U+FFFD for
/// bad bytes). A last line without a newline is delivered at end of stream; a line longer than
/// `ProcessBuilder::kMaxLineBytes` is delivered in pieces of at most that size.
using LineCallback = std::function<void(std::string_view line)>;

/// Receives one line of a line protocol as raw bytes (not made valid UTF-8), with its "\n";
/// the last line of the stream may lack it. See `ProcessBuilder::stdout_capped_lines`.
using RawLineCallback = std::function<void(std::string_view bytes)>;

/// Receives the output as it is read, in pieces of any size, as raw bytes. See
/// `ProcessBuilder::stdout_chunks`.
using RawChunkCallback = std::function<void(std::string_view bytes)>;

class Process;

/// Describes a child to start. Copyable; `spawn` may be called several times.
class ProcessBuilder {
public:
    static constexpr std::size_t kDefaultCaptureBytes = 16 * 1024 * 1024;
    static constexpr std::size_t kMaxLineBytes = 1024 * 1024;

    /// `program` is a path (when it holds a '/') or a name looked up in the child's PATH
    /// (this program's when the child's environment has none: "/usr/local/bin:/usr/bin:/bin").
    explicit ProcessBuilder(std::string program);

    ProcessBuilder& arg(std::string value);
    ProcessBuilder& args(std::vector<std::string> values);

    /// Environment edits, applied in call order to this program's environment (or to an
    /// empty one after `env_clear`).
    ProcessBuilder& env(std::string name, std::string value);
    ProcessBuilder& env_remove(std::string name);
    ProcessBuilder& env_clear();

    ProcessBuilder& cwd(std::filesystem::path directory);

    /// stdin: /dev/null (the default), this program's own, a pipe written through
    /// `Process::stdin_writer()`, or a pipe fed with `data` and then closed.
    ProcessBuilder& stdin_null();
    ProcessBuilder& stdin_inherit();
    ProcessBuilder& stdin_pipe();
    ProcessBuilder& stdin_bytes(std::string data);

    /// stdout: captured up to `max_bytes` (the default, with kDefaultCaptureBytes), streamed
    /// line by line (capturing `capture_max_bytes` as well, none by default), discarded, or
    /// this program's own.
    ProcessBuilder& stdout_capture(std::size_t max_bytes = kDefaultCaptureBytes);
    ProcessBuilder& stdout_lines(LineCallback on_line, std::size_t capture_max_bytes = 0);
    /// Lines as above, cut into pieces of at most `max_line_bytes` instead of kMaxLineBytes (a
    /// piece of exactly that size tells a line that long or longer), and `on_end` called on the
    /// monitor thread after the last line, once the child has exited and its output has ended.
    ProcessBuilder& stdout_lines(LineCallback on_line, std::size_t max_line_bytes,
                                 std::function<void()> on_end);
    /// What a capped line protocol does with a line that reaches its cap.
    enum class OverlongLine {
        /// The delivery ends (the rest of the output is read and dropped).
        EndDelivery,
        /// The head is delivered (the first `cap_bytes`), the rest of the line is read and
        /// dropped without being kept, and then its last bytes (at most `kOverlongTailBytes`, ending in "\n")
        /// are delivered once: the next delivery after a head is always that tail. Delivery
        /// then goes on with the next line. A stream that ends inside such a line delivers no
        /// tail.
        SkipToNextLine,
    };
    static constexpr std::size_t kOverlongTailBytes = 256;
    /// Lines of a line protocol: each line's raw bytes up to and including its "\n", at most
    /// `cap_bytes` a line, the newline counted. A line that reaches `cap_bytes` without a
    /// newline is delivered once as those `cap_bytes` bytes (so a delivery of exactly
    /// `cap_bytes` bytes that does not end in "\n" tells an over-length line); then, by
    /// default, the delivery ends: the rest of the output is read and dropped (`overlong`).
    /// `on_end` runs on the monitor thread once the output has ended. Nothing is captured.
    ProcessBuilder& stdout_capped_lines(RawLineCallback on_line, std::size_t cap_bytes,
                                        std::function<void()> on_end,
                                        OverlongLine overlong = OverlongLine::EndDelivery);
    /// The output as it arrives, for records that are not lines (NUL-separated names): each
    /// read's bytes, unchanged, on the monitor thread; `on_end` there once the output has
    /// ended. Nothing is captured; a throwing callback is not called again.
    ProcessBuilder& stdout_chunks(RawChunkCallback on_chunk, std::function<void()> on_end);
    ProcessBuilder& stdout_null();
    ProcessBuilder& stdout_inherit();
    /// stderr: the same choices.
    ProcessBuilder& stderr_capture(std::size_t max_bytes = kDefaultCaptureBytes);
    ProcessBuilder& stderr_lines(LineCallback on_line, std::size_t capture_max_bytes = 0);
    ProcessBuilder& stderr_lines(LineCallback on_line, std::size_t max_line_bytes,
                                 std::function<void()> on_end);
    ProcessBuilder& stderr_null();
    ProcessBuilder& stderr_inherit();
    /// What both streams' captures keep past their caps (`CaptureKeep::Head` by default),
    /// whichever way they are set up.
    ProcessBuilder& capture_keeps(CaptureKeep keep);
    /// Sends stderr into the same pipe as stdout (handled by the stdout settings, which must
    /// then capture or stream); the stderr settings are ignored.
    ProcessBuilder& merge_stderr_into_stdout();

    /// Runs `callback` on the monitor thread as soon as the leader has exited, before its
    /// output has necessarily ended (a process it started may still hold the pipes).
    ProcessBuilder& on_exit(std::function<void()> callback);

    /// One more descriptor for the child, numbered `child_fd` (3 or above), open for reading
    /// at the start of a private in-memory file that holds `bytes`: data a program takes on a
    /// numbered descriptor (bwrap's `--seccomp 3`). Each spawn gets its own file; this program
    /// keeps no end of it. A later call for the same number replaces an earlier one.
    ProcessBuilder& descriptor_bytes(int child_fd, std::string bytes);
    /// One more descriptor for the child, numbered `child_fd` (3 or above): a copy of this
    /// program's open descriptor `own_fd` (a file the child writes a report to, a file bwrap
    /// binds). The copy is made when the child starts, so the caller keeps `own_fd` open until
    /// `spawn` has returned. A later call for the same number replaces an earlier one.
    ProcessBuilder& descriptor_copy(int child_fd, int own_fd);

    /// Kill the group when the child has not finished this long after it started.
    ProcessBuilder& timeout(std::chrono::milliseconds limit);
    /// When killing, send SIGTERM to the group first and SIGKILL after this long (or as soon
    /// as the leader has exited). Zero (the default) sends SIGKILL at once.
    ProcessBuilder& kill_grace(std::chrono::milliseconds grace);

    /// Starts the child. Fails with Kind::Spawn when it cannot run (errno text as the
    /// reason), Kind::Io when pipes or the monitor thread cannot be made.
    [[nodiscard]] std::expected<Process, ProcessError> spawn() const;

    [[nodiscard]] const std::string& program() const { return m_program; }
    [[nodiscard]] const std::vector<std::string>& arguments() const { return m_args; }
    /// The command line as a recording fake would show it: program and arguments joined by
    /// single blanks, without quoting.
    [[nodiscard]] std::string command_line() const;
    [[nodiscard]] const std::optional<std::filesystem::path>& working_directory() const {
        return m_cwd;
    }
    [[nodiscard]] std::optional<std::chrono::milliseconds> timeout_limit() const {
        return m_timeout;
    }

    enum class StdinMode { Null, Inherit, Pipe, Bytes };
    enum class OutputMode { Capture, Lines, Null, Inherit };
    struct OutputSpec {
        OutputMode mode = OutputMode::Capture;
        std::size_t capture_max_bytes = kDefaultCaptureBytes;
        LineCallback on_line;
        std::size_t max_line_bytes = kMaxLineBytes;
        std::function<void()> on_end;
        /// Set for capped protocol lines (then `on_line` is empty).
        RawLineCallback on_raw_line = {};
        /// Set for raw pieces (then both line callbacks are empty).
        RawChunkCallback on_chunk = {};
        OverlongLine overlong = OverlongLine::EndDelivery;
    };
    enum class EnvOpKind { Set, Remove, Clear };
    struct EnvOp {
        EnvOpKind kind;
        std::string name;
        std::string value;

        friend bool operator==(const EnvOp&, const EnvOp&) = default;
    };
    /// The environment edits in call order.
    [[nodiscard]] const std::vector<EnvOp>& environment_edits() const { return m_env_ops; }
    /// The child's environment as `spawn` gives it: "NAME=value" entries, this program's
    /// environment with the edits applied.
    [[nodiscard]] std::vector<std::string> environment() const;
    [[nodiscard]] StdinMode stdin_mode() const { return m_stdin; }

private:
    std::string m_program;
    std::vector<std::string> m_args;
    std::vector<EnvOp> m_env_ops;
    std::optional<std::filesystem::path> m_cwd;
    StdinMode m_stdin = StdinMode::Null;
    std::string m_stdin_bytes;
    OutputSpec m_stdout;
    OutputSpec m_stderr;
    CaptureKeep m_capture_keep = CaptureKeep::Head;
    bool m_merge_stderr = false;
    std::optional<std::chrono::milliseconds> m_timeout;
    std::chrono::milliseconds m_kill_grace{0};
    std::function<void()> m_on_exit;
    /// A numbered descriptor of the child: a memory file holding `bytes`, or a copy of `own_fd`
    /// when that is 0 or above.
    struct ChildDescriptor {
        int child_fd;
        std::string bytes;
        int own_fd = -1;
    };
    std::vector<ChildDescriptor> m_descriptors;
};

/// The writable end of a child's stdin pipe.
class ProcessStdin {
public:
    ProcessStdin(const ProcessStdin&) = delete;
    ProcessStdin& operator=(const ProcessStdin&) = delete;
    ~ProcessStdin();

    /// Writes all of `bytes`, waiting while the pipe is full. Fails with Io ("Broken pipe"
    /// when the child closed its end; no SIGPIPE is raised), StdinClosed, or Cancelled.
    [[nodiscard]] std::expected<void, ProcessError> write(std::string_view bytes,
                                                          const CancelToken& token);
    /// As `write`, failing with TimedOut when `deadline` passes before every byte is written
    /// (some may have been).
    [[nodiscard]] std::expected<void, ProcessError>
    write_until(std::string_view bytes, std::chrono::steady_clock::time_point deadline,
                const CancelToken& token);
    /// Closes the pipe: the child reads end of file.
    void close();
    [[nodiscard]] bool is_open() const { return m_fd >= 0; }

private:
    friend class ProcessBuilder;
    ProcessStdin(std::string program, int fd, int wake_fd);
    [[nodiscard]] std::expected<void, ProcessError>
    write_impl(std::string_view bytes, std::optional<std::chrono::steady_clock::time_point> deadline,
               const CancelToken& token);

    std::string m_program;
    int m_fd;
    int m_wake_fd;
};

namespace detail {
class ProcessMonitor;
} // namespace detail

/// A running (or finished) child. Move-only; destroying it kills the child's group and waits
/// for the monitor thread.
class Process {
public:
    /// After the leader is gone following a kill, output pipes still open are abandoned after
    /// this long (a process that left the group may hold them).
    static constexpr std::chrono::milliseconds kDrainAfterKill{2000};

    Process(Process&& other) noexcept;
    Process& operator=(Process&& other) noexcept;
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;
    ~Process();

    [[nodiscard]] pid_t pid() const;
    /// The child's process group (equal to its pid).
    [[nodiscard]] pid_t pgid() const { return pid(); }
    [[nodiscard]] const std::string& program() const;

    /// The stdin pipe, when `stdin_pipe()` was asked for; else nullptr.
    [[nodiscard]] ProcessStdin* stdin_writer() { return m_stdin.get(); }

    /// Closes the stdin pipe (if still open), then waits until the child has exited and its
    /// output is read. Cancelling `token` kills the group and the wait ends soon after with
    /// reason Cancelled. The captured output moves out: a second call fails with AlreadyWaited.
    [[nodiscard]] std::expected<Output, ProcessError> wait(const CancelToken& token);

    /// Kills the group now (with the builder's grace); `wait` reports Killed.
    void kill();

    /// True once the child has exited and its output is read (wait would not block).
    [[nodiscard]] bool has_finished() const;

private:
    friend class ProcessBuilder;
    Process(std::shared_ptr<detail::ProcessMonitor> monitor, std::unique_ptr<ProcessStdin> input);
    void release();

    std::shared_ptr<detail::ProcessMonitor> m_monitor;
    std::unique_ptr<ProcessStdin> m_stdin;
};

/// Spawns and waits: the output of a child that ran, or the error that kept it from running.
/// A timeout or cancellation is not an error: see `Output::reason`.
[[nodiscard]] std::expected<Output, ProcessError> run(const ProcessBuilder& builder,
                                                      const CancelToken& token);

/// Runs children to completion. Code that runs programs takes one of these, so that tests can
/// hand in a fake that records the builders and answers from a script.
class ProcessLauncher {
public:
    virtual ~ProcessLauncher() = default;
    /// As the free function `run`.
    [[nodiscard]] virtual std::expected<Output, ProcessError> run(const ProcessBuilder& builder,
                                                                  const CancelToken& token) = 0;
};

/// The real launcher (the free function `run`); lives for the whole program.
ProcessLauncher& system_process_launcher();

} // namespace qorva_runtime
