#pragma once
// The backends: bubblewrap (the real sandbox on Linux), no sandbox (opt-in only), and the
// fail-closed backend that refuses everything.
//
//     qorva_sandbox::BubblewrapBackend bwrap;            // finds `bwrap` in PATH
//     if (bwrap.is_available()) { ... }                  // one real sandboxed run, cached once
//     true
//
// What a bubblewrap run gets:
// - the whole file system read-only, except the workspace (the command's working directory,
//   this program's current directory when absent) and the policy's `writable_paths`;
// - this program's own state (`ProtectedPath`, from the policy and `process_protected_paths`):
//   the secret files and folders masked, also at every other mount that shows them
//   (`other_mount_views`), the rest read-only even inside the workspace;
// - the home's own dot entries read-only where the workspace holds the home, and the folders of
//   this program's PATH read-only where a writable bind holds them (home_view.hpp);
// - a private, empty /tmp and /run (host sockets under /run, /tmp and the X11 socket directory
//   are out of reach), its own /dev with the basic devices and its own /proc;
// - only the Unix sockets the command made itself, by path and by abstract name (Landlock), or
//   none at all where the kernel has no such Landlock rule (seccomp): the sandbox step does it
//   before the command starts (socket_rule.hpp, step.hpp), whatever the host's sockets are
//   called, where they lie or how many there are; a step that cannot restrict runs nothing;
// - new user, PID, IPC, UTS and cgroup namespaces, no capabilities, a new session (so it cannot
//   push keystrokes into this program's terminal), and a new network namespace with only its own
//   loopback unless the policy is AllowAll;
// - standard input on /dev/null, the environment of `sandbox_child_env_pairs`;
// - its whole process tree killed when the run is abandoned or times out, and when this program
//   dies;
// - nothing made in the user's tree for the run: what does not exist yet is not masked, and a
//   run that creates a protected path or a new git repository below the workspace names it in
//   `SandboxOutput::notes` (and once to the user, `take_user_notes`).

#include <qorva_sandbox/sandbox.hpp>
#include <qorva_sandbox/socket_rule.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qorva_sandbox {

/// The wall-clock limit of a bubblewrap run when the policy gives none.
inline constexpr std::chrono::seconds default_sandbox_timeout{60};
/// The limit of the availability probe's run.
inline constexpr std::chrono::seconds sandbox_probe_timeout{10};

/// Runs the command with no isolation. Chosen only when the user opted in with
/// QUORVEL_ALLOW_NO_SANDBOX. The child gets exactly the policy's `env` (a later pair with the same
/// name replaces an earlier one; an empty list gives an empty environment), standard input on
/// /dev/null, and its process group is killed when the run is abandoned. The policy's limits,
/// time-out and network rule have no effect.
class NoSandboxBackend final : public SandboxBackend {
public:
    [[nodiscard]] std::expected<SandboxOutput, SandboxError>
    execute(const SandboxPolicy& policy, SandboxCommand command, const RunBounds& bounds = {},
            const OutputObserver& observer = {}) const override;
    [[nodiscard]] std::string_view name() const override { return "no_sandbox"; }
    [[nodiscard]] bool is_available() const override { return true; }
};

/// Refuses every command without starting anything: the choice when no real sandbox works and
/// the user did not opt in to running without one.
class FailClosedBackend final : public SandboxBackend {
public:
    /// The refusal carried by `ChildFailed`.
    static constexpr std::string_view refusal =
        "sandbox UNAVAILABLE and unsandboxed execution is not permitted — refusing to run with "
        "host permissions. Install bubblewrap (Linux), set QUORVEL_SANDBOX=docker, or explicitly "
        "opt in with QUORVEL_ALLOW_NO_SANDBOX=1 to accept running with NO isolation.";

    FailClosedBackend() = default;
    /// Refuses naming why the real sandbox cannot run and what to do about it.
    explicit FailClosedBackend(const SandboxUnavailable& why);

    /// Logs "refused unsandboxed command — …" at error level and fails with `refusal`, or with
    /// the refusal that names the cause.
    [[nodiscard]] std::expected<SandboxOutput, SandboxError>
    execute(const SandboxPolicy& policy, SandboxCommand command, const RunBounds& bounds = {},
            const OutputObserver& observer = {}) const override;
    [[nodiscard]] std::string_view name() const override { return "fail_closed"; }
    [[nodiscard]] bool is_available() const override { return true; }

    [[nodiscard]] const std::string& refusal_text() const { return m_refusal; }

private:
    std::string m_refusal{refusal};
};

/// One mount over a protected path, laid after every writable bind.
struct ProtectedMount {
    enum class Kind {
        MaskFile,   ///< the null device bound read-only in the file's (or socket's) place
        MaskFolder, ///< an empty read-only folder in the folder's place
        ReadOnly,   ///< the path bound read-only onto itself
        Pin,        ///< a folder above a protected path bound writable onto itself: a mount
                    ///< point, so that it cannot be renamed or removed with what it holds
    };
    std::filesystem::path path; ///< absolute, resolved, existing
    Kind kind = Kind::ReadOnly;

    friend bool operator==(const ProtectedMount&, const ProtectedMount&) = default;
};

/// The mounts that give a sandboxed command the view of `paths` that `ProtectedPath` describes,
/// for a run whose writable binds are `writable` (absolute, resolved). Paths are resolved
/// through links; what a private /tmp or /run, /dev or /proc hides is left out, and so is what
/// lies below a masked folder. A masked entry is masked when it is a folder, a regular file or
/// a socket (other kinds keep their place). Only existing paths get a mount: a mount point is never made in
/// the user's tree, not even for the length of a run. The folders between a writable bind's
/// root and each of these mounts are pinned. Ordered so that a folder's mount comes before
/// those inside it.
[[nodiscard]] std::vector<ProtectedMount>
protected_mounts(const std::vector<ProtectedPath>& paths,
                 const std::vector<std::filesystem::path>& writable);

/// The entries of `paths` that do not exist yet and that a writable bind of `writable` would
/// let a command create, at their resolved place: a run names each one it created.
[[nodiscard]] std::vector<std::filesystem::path>
creatable_protected_paths(const std::vector<ProtectedPath>& paths,
                          const std::vector<std::filesystem::path>& writable);

/// The note of a run that created the protected path `path`.
[[nodiscard]] std::string created_protected_path_note(const std::filesystem::path& path);

/// Where bwrap finds the sandbox step and how it starts it.
struct SandboxStepMount {
    /// The descriptor of this program's binary that bwrap binds at `sandbox_step_path`.
    int binary_fd = -1;
    /// The binary is copied there from the descriptor instead (its path no longer holds it).
    bool copied = false;
    SocketRule rule = SocketRule::OwnSockets;
    /// The descriptor the step reports on.
    int report_fd = -1;
};

/// What `bubblewrap_arguments` turns into a bwrap command line.
struct BubblewrapInvocation {
    std::filesystem::path program = "bwrap";
    NetworkPolicy::Kind network = NetworkPolicy::Kind::Deny;
    /// Bound writable at the same place; none for the probe.
    std::optional<std::filesystem::path> workspace;
    /// Further directories bound writable at the same place (absolute, existing).
    std::vector<std::filesystem::path> writable_paths;
    /// Laid last, in order.
    std::vector<ProtectedMount> protected_mounts;
    /// Where the child starts.
    std::filesystem::path cwd = "/";
    /// The sandbox step (step.hpp) bwrap binds and starts in front of `argv`; none for the
    /// probe.
    std::optional<SandboxStepMount> step;
    /// When either is present, the command runs under `prlimit_program` with these caps.
    std::optional<std::uint64_t> memory_limit_bytes;
    std::optional<std::int64_t> cpu_time_limit_secs;
    std::filesystem::path prlimit_program = "prlimit";
    std::vector<std::string> argv;
};

/// The full command line, program first. Pure; does not look at the file system.
[[nodiscard]] std::vector<std::string> bubblewrap_arguments(const BubblewrapInvocation& invocation);

/// `argv` as one POSIX shell line (each argument single-quoted where it needs it), for logs.
[[nodiscard]] std::string shell_command_line(const std::vector<std::string>& argv);
/// One argument quoted for a POSIX shell: unchanged when it is not empty and made only of
/// letters, digits and "@%+=:,./-_"; otherwise between single quotes, each "'" written as "'\''".
[[nodiscard]] std::string quote_shell_arg(std::string_view argument);

/// The real sandbox on Linux: runs each command inside bubblewrap.
class BubblewrapBackend final : public SandboxBackend {
public:
    /// Uses the `bwrap` found in this program's PATH (or /usr/bin/bwrap).
    BubblewrapBackend();
    /// Uses the given bwrap program, takes the parent's variables that the child inherits from
    /// `parent_env` (this program's environment when empty), and holds commands to `rule`
    /// (this process's `socket_rule()` when absent). For tests.
    explicit BubblewrapBackend(std::filesystem::path program,
                               std::function<EnvPairs()> parent_env = {},
                               std::optional<SocketRule> rule = std::nullopt);

    /// Fails with PolicyUnsupported for an Allowlist network rule, and with ChildFailed for a
    /// step that could not restrict the command ("the sandbox could not hold the command to its
    /// own Unix sockets (…); nothing was run"), an empty argv ("empty argv"), an empty program ("argv[0] is empty"), a relative working
    /// directory ("cwd {} must be absolute"), a working directory that is not an existing
    /// directory ("cwd {} is not a directory"), an environment that breaks the rules of
    /// `sandbox_env_block`, or a bwrap that cannot be started. A run that passes its policy's
    /// time limit (60 s when absent) fails with Timeout, its output dropped.
    [[nodiscard]] std::expected<SandboxOutput, SandboxError>
    execute(const SandboxPolicy& policy, SandboxCommand command, const RunBounds& bounds = {},
            const OutputObserver& observer = {}) const override;
    [[nodiscard]] std::string_view name() const override { return "bubblewrap"; }

    /// The probe: runs `/bin/sh -c "exit 0"` in a sandbox without network (10 s limit) and
    /// answers whether it ended with code 0. Success is remembered for the life of the process
    /// (per bwrap program); a failure is logged and probed again on the next call.
    [[nodiscard]] bool is_available() const override;

    /// The failure of the last probe `is_available` ran, when it failed.
    [[nodiscard]] std::optional<SandboxUnavailable> unavailable_reason() const override;

    /// One probe run, not cached and not logged: nothing, or why the sandbox cannot be made.
    [[nodiscard]] std::expected<void, std::string> probe() const;
    /// The same probe, with the cause told apart (not installed, namespaces refused, no start).
    [[nodiscard]] std::expected<void, SandboxUnavailable> diagnose() const;

    [[nodiscard]] const std::filesystem::path& program() const { return m_program; }

    /// The rule its runs hold commands to.
    [[nodiscard]] SocketRule socket_rule() const;

private:
    struct LastFailure;
    std::filesystem::path m_program;
    std::function<EnvPairs()> m_parent_env;
    std::optional<SocketRule> m_rule;
    std::shared_ptr<LastFailure> m_last_failure;
};

/// The bwrap program this system uses: the first executable `bwrap` in PATH, else
/// /usr/bin/bwrap.
[[nodiscard]] std::filesystem::path default_bubblewrap_program();

} // namespace qorva_sandbox
