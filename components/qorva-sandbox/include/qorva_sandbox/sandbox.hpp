#pragma once
// The one interface through which commands that the model asks for are run on the host, and the
// records that cross it.
//
//     auto backend = qorva_sandbox::select_sandbox_backend();          // select.hpp, per command
//     qorva_sandbox::SandboxPolicy policy;
//     policy.env = qorva_sandbox::build_scrubbed_env({});
//     policy.network = qorva_sandbox::NetworkPolicy::deny();
//     qorva_sandbox::RunBounds bounds{.cancel = token, .deadline = steady_clock::now() + 5s};
//     auto out = backend->execute(policy, {.argv = {"/bin/sh", "-c", "make"}}, bounds);
//     if (!out) return out.error().display();     // "sandbox child execution failed: …"
//
// Runs block the calling thread until the child has ended. A caller that gives up on a run
// cancels `RunBounds::cancel` or lets its deadline pass: the child's whole process tree is then
// killed and the run ends with `SandboxError::Kind::Abandoned`.
//
// Streaming: `execute_streaming` delivers the run as events while the child prints, one event
// per output line, then `Exit`; a failed run delivers one `Stderr` event with the failure text
// and no `Exit`.

#include <qorva_runtime/cancel.hpp>
#include <qorva_sandbox/env.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qorva_sandbox {

/// The network rule of a run.
struct NetworkPolicy {
    enum class Kind {
        AllowAll,  ///< unrestricted network
        Deny,      ///< no network at all (not even the host's loopback)
        Allowlist, ///< only the listed DNS names; no backend of this system supports it
    };

    Kind kind = Kind::Deny;
    std::vector<std::string> hosts; ///< for Allowlist

    [[nodiscard]] static NetworkPolicy allow_all() { return {Kind::AllowAll, {}}; }
    [[nodiscard]] static NetworkPolicy deny() { return {Kind::Deny, {}}; }
    [[nodiscard]] static NetworkPolicy allowlist(std::vector<std::string> hosts) {
        return {Kind::Allowlist, std::move(hosts)};
    }

    friend bool operator==(const NetworkPolicy&, const NetworkPolicy&) = default;
};

/// One of this program's own files or folders (its configuration, keys, sessions, …) and how a
/// sandboxed command sees it. The file tools refuse the same list; the command must not read
/// the secrets among it nor change the rest, whatever its workspace is.
struct ProtectedPath {
    enum class View {
        /// A stand-in in its place, everywhere: an empty read-only folder for a folder, the null
        /// device for a file (on a mount that allows no device access: opening it, to read or to
        /// write, fails with "Permission denied") or a socket (connecting to it is refused).
        Masked,
        /// As it is, but bound read-only where a writable bind (the workspace) would cover it.
        ReadOnly,
    };
    std::filesystem::path path;
    View view = View::ReadOnly;
    /// What it is when it does not exist yet: where a writable bind would let the command create
    /// it, an empty read-only file or folder stands in its place (in either view) for the run.
    bool folder = false;

    friend bool operator==(const ProtectedPath&, const ProtectedPath&) = default;
};

/// Where the program's protected paths come from: called once per sandboxed run, so that a
/// change of the data directory is seen at once. The bootstrap installs it (from the file
/// tools' list); none is installed at first. Safe from any thread.
using ProtectedPathsSource = std::function<std::vector<ProtectedPath>()>;
void set_protected_paths_source(ProtectedPathsSource source);
/// What the installed source gives now; nothing when none is installed.
[[nodiscard]] std::vector<ProtectedPath> process_protected_paths();

/// Keeps `notes` of a run in `workspace` for the user, each line once until taken.
void keep_user_notes(const std::filesystem::path& workspace, const std::vector<std::string>& notes);
/// The notes kept for the user of runs in `workspace` (or in a folder below it), in the order
/// they came, each once; they are forgotten.
[[nodiscard]] std::vector<std::string> take_user_notes(const std::filesystem::path& workspace);

/// The limits and environment of one run; the caller builds it.
struct SandboxPolicy {
    /// Per-process memory (address-space) cap in bytes; bubblewrap only.
    std::optional<std::uint64_t> memory_limit_bytes;
    /// Per-process CPU time cap in seconds; bubblewrap only.
    std::optional<std::int64_t> cpu_time_limit_secs;
    /// The variables the caller wants the child to have (each backend says how it combines them).
    EnvPairs env;
    NetworkPolicy network = NetworkPolicy::deny();
    /// Wall-clock limit of the child; bubblewrap only (60 s when absent), ending the run with
    /// `SandboxError::Kind::Timeout`. The no-sandbox backend leaves it to the caller's bounds.
    std::optional<std::chrono::nanoseconds> timeout;
    /// Reserved: extra paths to expose read-only. No backend reads them.
    std::vector<std::filesystem::path> readable_paths;
    /// Directories the child may write besides its workspace (a program's own state directory);
    /// bubblewrap binds each one that exists writable at its place, the others are skipped.
    std::vector<std::filesystem::path> writable_paths;
    /// Protected paths besides `process_protected_paths()`; bubblewrap applies both.
    std::vector<ProtectedPath> protected_paths;
    /// Reserved: a profile and a flag. No backend reads them; callers leave them empty and false.
    std::string profile;
    bool strict = false;

    friend bool operator==(const SandboxPolicy&, const SandboxPolicy&) = default;
};

/// What to run: the program and its arguments (unquoted), and where.
struct SandboxCommand {
    std::vector<std::string> argv;
    /// The working directory; absent means this program's current directory. For the
    /// bubblewrap backend it is also the workspace, the one writable part of the file system.
    std::optional<std::filesystem::path> cwd;

    friend bool operator==(const SandboxCommand&, const SandboxCommand&) = default;
};

/// Which backend ran a command.
enum class SandboxKind : std::uint8_t {
    Unsandboxed = 0,  ///< `NoSandboxBackend`
    AppContainer = 2, ///< the Windows backend; never produced on Linux
    Bubblewrap = 3,   ///< `BubblewrapBackend`
};

/// A completed run. Output bytes are raw (not decoded); past `max_captured_bytes` each stream
/// keeps its first half of that and a rolling window of its last half, what lies between
/// them read and dropped, so that a long output still ends as the command's did.
struct SandboxOutput {
    std::string stdout_bytes;
    std::string stderr_bytes;
    /// The exit code; 128 + the signal number when a signal ended the child (the shells'
    /// convention, which bubblewrap follows as well).
    std::int32_t exit_code = 0;
    SandboxKind kind = SandboxKind::Unsandboxed;
    /// What the run left in the tree that the user must know of, one line each: a protected
    /// path it created, a new git repository below the workspace (with the programs its
    /// configuration names), a search for repositories that was cut short. Callers show them
    /// in their result.
    std::vector<std::string> notes;
    /// The characters both streams produced between their kept ends, read and dropped.
    std::uint64_t chars_past_capture = 0;

    friend bool operator==(const SandboxOutput&, const SandboxOutput&) = default;
};

/// Bytes kept per output stream of a run.
inline constexpr std::size_t max_captured_bytes = 8 * 1024 * 1024;

struct StdoutEvent {
    std::string bytes;
    friend bool operator==(const StdoutEvent&, const StdoutEvent&) = default;
};
struct StderrEvent {
    std::string bytes;
    friend bool operator==(const StderrEvent&, const StderrEvent&) = default;
};
struct ExitEvent {
    SandboxKind kind = SandboxKind::Unsandboxed;
    std::int32_t exit_code = 0;
    friend bool operator==(const ExitEvent&, const ExitEvent&) = default;
};
/// What a streaming run delivers, in this variant order.
using SandboxStreamEvent = std::variant<StdoutEvent, StderrEvent, ExitEvent>;

/// Why a run failed.
class SandboxError {
public:
    /// The first eleven belong to the interface; this system's backends produce
    /// PolicyUnsupported, ChildFailed and Timeout, and callers pass the rest on unchanged.
    enum class Kind {
        NotRequired,       ///< "sandbox not required for this command (caller should bypass)."
        PolicyUnsupported, ///< "sandbox policy not supported by this backend: {}"
        ChildFailed,       ///< "sandbox child execution failed: {}"
        Timeout,           ///< "sandbox child timed out" (the policy's own time limit)
        DockerDisabled,    ///< "docker backend disabled (feature `live-docker` off)"
        DockerIo,          ///< "docker io: {}"
        PathNotAllowed,    ///< "path not on filesystem allowlist: {}"
        NetworkDenied,     ///< "network policy denied: {}"
        BudgetExceeded,    ///< "resource budget exceeded: {}"
        ManifestParse,     ///< "manifest parse: {}"
        Io,                ///< "io: {}"
        /// The caller cancelled the run or its deadline passed; the child's tree was killed.
        /// Callers report their own text for this (a time-out or a cancellation), never this one:
        /// "sandbox run abandoned by its caller".
        Abandoned,
    };

    SandboxError(Kind kind, std::string detail = {}) : m_kind(kind), m_detail(std::move(detail)) {}

    [[nodiscard]] static SandboxError child_failed(std::string detail) {
        return {Kind::ChildFailed, std::move(detail)};
    }
    [[nodiscard]] static SandboxError policy_unsupported(std::string detail) {
        return {Kind::PolicyUnsupported, std::move(detail)};
    }
    /// `Abandoned`, with what the child printed up to the stop (its exit code and kind are not
    /// meaningful).
    [[nodiscard]] static SandboxError abandoned(SandboxOutput printed) {
        SandboxError error(Kind::Abandoned);
        error.m_printed = std::move(printed);
        return error;
    }

    [[nodiscard]] Kind kind() const { return m_kind; }
    /// The payload text (empty for the kinds without one).
    [[nodiscard]] const std::string& detail() const { return m_detail; }
    /// The display text of the kind, payload filled in.
    [[nodiscard]] std::string display() const;
    /// What an `Abandoned` run had printed when it was stopped, bounded as any run's output;
    /// null for the other kinds.
    [[nodiscard]] const SandboxOutput* printed() const { return m_printed ? &*m_printed : nullptr; }

    friend bool operator==(const SandboxError&, const SandboxError&) = default;

private:
    Kind m_kind;
    std::string m_detail;
    std::optional<SandboxOutput> m_printed;
};

/// How a caller bounds a run from outside: cancelling the token, or passing the deadline, kills
/// the child's process tree and ends the run with `Abandoned`.
struct RunBounds {
    qorva_runtime::CancelToken cancel = qorva_runtime::CancelToken::never();
    std::optional<std::chrono::steady_clock::time_point> deadline;
};

enum class OutputStream { Stdout, Stderr };

/// Receives a run's output while the child prints: one call per line, the line's bytes without
/// its line ending, made valid UTF-8. Called from one thread at a time, in output order per
/// stream.
using OutputObserver = std::function<void(OutputStream stream, std::string_view line)>;

/// Receives the events of `execute_streaming`.
using StreamEventCallback = std::function<void(SandboxStreamEvent event)>;

/// Why a real sandbox cannot run on this machine: the cause in one line and what to do.
struct SandboxUnavailable {
    enum class Kind {
        /// The sandbox program is not installed.
        ProgramMissing,
        /// It is installed and ran, but could not make its sandbox: user namespaces refused.
        NamespacesRefused,
        /// It could not be started or did not answer.
        SpawnFailed,
    };
    Kind kind = Kind::SpawnFailed;
    /// The probe's own words ("exit code 1: bwrap: …").
    std::string detail;

    /// "bubblewrap (bwrap) is not installed (…)", and so on.
    [[nodiscard]] std::string cause() const;
    /// What the user can do about the cause.
    [[nodiscard]] std::string remedy() const;
};

/// A way to run commands. Implementations are stateless and may run any number of commands at
/// once from any threads.
class SandboxBackend {
public:
    virtual ~SandboxBackend() = default;

    /// 1. Runs `command` under `policy` to its end. `observer`, when given, also sees the output
    /// lines as they are printed.
    [[nodiscard]] virtual std::expected<SandboxOutput, SandboxError>
    execute(const SandboxPolicy& policy, SandboxCommand command, const RunBounds& bounds = {},
            const OutputObserver& observer = {}) const = 0;

    /// 2. Runs `command` like `execute`, delivering to `on_event` one `Stdout`/`Stderr` event per
    /// line while the child prints (each line followed by "\n"), then `Exit` with the kind and
    /// code. A failed run delivers one `Stderr` event with "sandbox execute_streaming failed: "
    /// and the error's display text, and no `Exit`; an abandoned run delivers nothing more.
    /// Returns when the run has ended, with the same result `execute` gives.
    std::expected<SandboxOutput, SandboxError>
    execute_streaming(const SandboxPolicy& policy, SandboxCommand command, const RunBounds& bounds,
                      const StreamEventCallback& on_event) const;

    /// 3. "bubblewrap", "no_sandbox" or "fail_closed".
    [[nodiscard]] virtual std::string_view name() const = 0;

    /// 4. Whether the backend can run commands on this machine.
    [[nodiscard]] virtual bool is_available() const = 0;

    /// 5. After `is_available` answered false: why, when the backend knows.
    [[nodiscard]] virtual std::optional<SandboxUnavailable> unavailable_reason() const { return std::nullopt; }
};

} // namespace qorva_sandbox
