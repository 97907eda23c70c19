/*
 * Runs commands inside bubblewrap, runs them bare, or refuses them, and works out which paths a
 * sandboxed command may see or change. A bubblewrap run resolves the workspace, turns the
 * protected paths into an ordered mount list, renders it all as one bwrap command line, and starts
 * that with two extra descriptors: this program's binary and a report file. The tree is inspected
 * before and after the child runs, and the differences, together with the step's refusal count,
 * become notes on the result. Availability is tested by a real spawn; a success is remembered for
 * the whole process, while a failure is kept per backend and probed again at the next question.
 */
#include <qorva_sandbox/backends.hpp>

#include "child_run.hpp"

#include <qorva_sandbox/home_view.hpp>
#include <qorva_sandbox/mount_views.hpp>
#include <qorva_sandbox/repositories.hpp>
#include <qorva_sandbox/socket_rule.hpp>
#include <qorva_sandbox/step.hpp>

#include <qorva_base/env.hpp>
#include <qorva_base/error.hpp>
#include <qorva_base/utf8.hpp>
#include <qorva_base/fs.hpp>
#include <qorva_base/log.hpp>

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <mutex>
#include <set>
#include <system_error>
#include <utility>

namespace qorva_sandbox {

namespace {

// Shared by the log events here, and also what the trace check in log_env_pairs asks about.
constexpr std::string_view log_target = "qorva_sandbox";
/// Where bwrap finds this program's binary to bind as the step, and where the step writes its
/// report (both closed before the command starts).
constexpr int step_binary_descriptor = 3;
// Both numbers appear twice in a run, in bwrap's arguments and in the descriptor copies handed to
// the process builder, and the two uses must agree.
constexpr int step_report_descriptor = 4;

// Compares whole path components, so /tmpfoo is not inside /tmp, while a directory counts as
// inside itself. The test is purely textual: links and ".." are not followed, so callers that care
// about the real place resolve the paths first.
bool is_inside(const std::filesystem::path& path, const std::filesystem::path& directory) {
    auto p = path.begin();
    for (auto d = directory.begin(); d != directory.end(); ++d, ++p) {
        // The path ran out before the directory did, or they differ: /a is not inside /a/b.
        if (p == path.end() || *p != *d) return false;
    }
    return true;
}

// Follows links, and asks for a regular file as well because X_OK is also granted on folders that
// may be entered.
bool is_executable_file(const std::filesystem::path& path) {
    std::error_code ec;
    return std::filesystem::is_regular_file(path, ec) && ::access(path.c_str(), X_OK) == 0;
}

// Returns the first match in PATH order, as a shell would. Empty entries, which a shell reads as
// the current directory, are skipped, so a program lying in the working folder is not picked up
// through "::".
std::optional<std::filesystem::path> find_in_path(std::string_view name) {
    const char* path = std::getenv("PATH");
    if (path == nullptr) return std::nullopt;
    std::string_view rest(path);
    while (true) {
        // Without a further colon this is npos, and substr(0, npos) then takes the whole remainder
        // as the last entry.
        const auto colon = rest.find(':');
        const std::string_view dir = rest.substr(0, colon);
        if (!dir.empty()) {
            std::filesystem::path candidate = std::filesystem::path(dir) / name;
            if (is_executable_file(candidate)) return candidate;
        }
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    return std::nullopt;
}

// Follows the shell's convention for a child ended by a signal: SIGKILL, number 9, gives 137. A
// status with neither code nor signal gives 128.
std::int32_t exit_code_of(const qorva_runtime::ExitStatus& status) {
    if (auto code = status.code()) return *code;
    return 128 + status.signal().value_or(0);
}

// The environment entries "NAME=value" as builder edits on an emptied environment.
void apply_env_block(qorva_runtime::ProcessBuilder& builder,
                     const std::vector<std::string>& block) {
    // Emptied first, so that the child gets the block's entries and nothing inherited from this
    // process.
    builder.env_clear();
    for (const std::string& entry : block) {
        // Split at the first '=', so a value may hold more of them: A=b=c sets A to b=c.
        const auto equals = entry.find('=');
        builder.env(entry.substr(0, equals), entry.substr(equals + 1));
    }
}

// Values are written out just for names that is_loggable_env_key accepts; for the others the log
// shows the value's length in bytes, so secrets stay out of it. The early return spares the loop
// when tracing is off.
void log_env_pairs(const EnvPairs& pairs) {
    if (!qorva_base::log_enabled(qorva_base::LogLevel::Trace, log_target)) return;
    for (const auto& [name, value] : pairs) {
        if (is_loggable_env_key(name)) {
            QLOG_TRACE(log_target, "", {{"env_key", name}, {"env_value", value}});
        } else {
            QLOG_TRACE(log_target, "env value redacted",
                       {{"env_key", name}, {"redacted_value_bytes", value.size()}});
        }
    }
}

// Counts components with the root as one: "/" is 1 and "/a/b" is 3. Used to order mounts and to
// find the innermost bind.
std::size_t depth_of(const std::filesystem::path& path) {
    return static_cast<std::size_t>(std::distance(path.begin(), path.end()));
}

// Gives the path with its links followed, or nothing when a component is missing or cannot be
// reached. realpath allocates the buffer with malloc, hence the free after copying it.
std::optional<std::filesystem::path> resolved(const std::filesystem::path& path) {
    char* real = ::realpath(path.c_str(), nullptr);
    if (real == nullptr) return std::nullopt;
    std::filesystem::path out(real);
    std::free(real);
    return out;
}

/// The bind of `writable` that holds `path`, if any.
const std::filesystem::path* writable_bind_of(const std::filesystem::path& path,
                                              const std::vector<std::filesystem::path>& writable) {
    // Points into `writable`, so the result is valid only while that vector is left unchanged.
    // Among nested binds the deepest wins: with /w and /w/sub, the path /w/sub/f belongs to
    // /w/sub.
    const std::filesystem::path* best = nullptr;
    for (const auto& dir : writable) {
        if (is_inside(path, dir) && (best == nullptr || depth_of(dir) > depth_of(*best))) best = &dir;
    }
    return best;
}

/// Whether the sandbox shows `path` at all: its /dev, /proc, /tmp and /run are its own, and of
/// the last two only what a writable bind brings back is there.
bool visible_in_sandbox(const std::filesystem::path& path,
                        const std::vector<std::filesystem::path>& writable) {
    // Refused even under a writable bind, because bwrap mounts its own /dev and /proc after the
    // ordinary binds.
    if (is_inside(path, "/dev") || is_inside(path, "/proc")) return false;
    if (is_inside(path, "/tmp") || is_inside(path, "/run"))
        return writable_bind_of(path, writable) != nullptr;
    return true;
}

/// What a run may leave in the tree that the user must hear of, looked at before and after it.
class TreeAudit {
public:
    // Takes the picture of the repositories before the run, so it must be constructed before the
    // child starts; a repository that already exists then is not reported as new.
    TreeAudit(std::filesystem::path workspace, std::vector<std::filesystem::path> creatable)
        : m_workspace(std::move(workspace)), m_creatable(std::move(creatable)) {
        auto found = workspace_git_entries(m_workspace);
        m_repositories = std::move(found.entries);
        // The order of the two tests matters: a workspace is marked as told only when its search
        // really was cut short.
        if (found.cut_short && first_time_cut_short(m_workspace)) m_cut_short = std::move(found.cut_short);
    }

    /// The notes of the run that has just ended, also kept for the user.
    [[nodiscard]] std::vector<std::string> notes() const {
        // Compares the tree with what the constructor saw. Call it once the child has ended; each
        // call also hands the notes to keep_user_notes.
        std::vector<std::string> notes;
        if (m_cut_short) notes.push_back(*m_cut_short);
        for (const auto& path : m_creatable) {
            // lstat rather than stat, so that a symbolic link left at a protected path is reported
            // even when its target does not exist.
            struct stat info {};
            if (::lstat(path.c_str(), &info) == 0) notes.push_back(created_protected_path_note(path));
        }
        const auto now = workspace_git_entries(m_workspace);
        // The binary search needs the entries of the first look in sorted order. They are used as
        // workspace_git_entries returned them, without sorting here.
        for (const auto& entry : now.entries) {
            if (!std::binary_search(m_repositories.begin(), m_repositories.end(), entry))
                notes.push_back(new_repository_note(entry));
        }
        keep_user_notes(m_workspace, notes);
        return notes;
    }

private:
    /// A cut-short search is told once per workspace.
    static bool first_time_cut_short(const std::filesystem::path& workspace) {
        // Static, so the memory spans all audits of the process, and the mutex is needed because
        // runs may go on in several threads. insert().second is true just for the first arrival of
        // a workspace.
        static std::mutex mutex;
        static std::set<std::filesystem::path> told;
        std::lock_guard lock(mutex);
        return told.insert(workspace).second;
    }

    std::filesystem::path m_workspace;
    // Protected paths that did not exist when the run was prepared; one that exists afterwards
    // earns a note.
    std::vector<std::filesystem::path> m_creatable;
    std::vector<std::filesystem::path> m_repositories;
    std::optional<std::string> m_cut_short;
};

// Probe outcomes, each with its own log event.
struct ProbeFailure {
    // exit_code carries meaning for NonZeroExit; the other two kinds leave it 0. SpawnFailed also
    // covers a probe that gave no answer in time.
    enum class Kind { ProgramMissing, NonZeroExit, SpawnFailed } kind;
    std::int32_t exit_code = 0;
    std::string text;
};

} // namespace

// ---- protected paths ------------------------------------------------------------------------

std::vector<ProtectedMount> protected_mounts(const std::vector<ProtectedPath>& paths,
                                             const std::vector<std::filesystem::path>& writable) {
    using Kind = ProtectedMount::Kind;
    // Built in three passes: collect resolved paths without duplicates, drop those below a masked
    // folder, then add pins for the folders above what is left. The result is ordered for bwrap,
    // which carries out its mounts in the order given.
    std::vector<ProtectedMount> mounts;
    // Keeps one mount for each path. A path listed both read-only and masked ends up masked,
    // whichever came first, since a later ReadOnly never replaces the kind already there.
    auto add = [&mounts](std::filesystem::path path, Kind kind) {
        for (auto& present : mounts) {
            if (present.path != path) continue;
            if (kind != Kind::ReadOnly) present.kind = kind; // masking wins
            return;
        }
        mounts.push_back({std::move(path), kind});
    };
    for (const auto& entry : paths) {
        if (entry.path.empty() || !entry.path.is_absolute()) continue;
        // The mount goes on the resolved path, because a bind on a link's own name would leave the
        // target reachable by its real path.
        if (auto real = resolved(entry.path)) {
            // A path the sandbox does not show needs no mount, and bwrap might have no place to
            // put one. The root is skipped because a mount on it would cover the whole view built
            // so far.
            if (!visible_in_sandbox(*real, writable) || *real == real->root_path()) continue;
            struct stat info {};
            if (::stat(real->c_str(), &info) != 0) continue;
            // Masking applies outside the writable binds too: the read-only root would still let
            // the command read the content.
            if (entry.view == ProtectedPath::View::Masked) {
                if (S_ISDIR(info.st_mode))
                    add(*real, Kind::MaskFolder);
                else if (S_ISREG(info.st_mode) || S_ISSOCK(info.st_mode))
                    add(*real, Kind::MaskFile);
                continue;
            }
            // Outside every writable bind the read-only root already covers it.
            if (writable_bind_of(*real, writable) != nullptr) add(*real, Kind::ReadOnly);
            continue;
        }
        // Not there yet: nothing stands in for it (a mount point would have to be made in the
        // user's tree); `creatable_protected_paths` names it for the run to watch.
    }
    // Parents before children; nothing below a masked folder, whose empty stand-in has no place
    // to mount it on.
    std::stable_sort(mounts.begin(), mounts.end(), [](const auto& a, const auto& b) {
        // A mount on a parent made after one on its child would cover the child, so shallower
        // paths go first. Being stable, the sort keeps equally deep paths in the order they were
        // listed.
        return depth_of(a.path) < depth_of(b.path);
    });
    std::vector<ProtectedMount> out;
    for (auto& mount : mounts) {
        // `out` already holds the shallower mounts thanks to the sort, so looking back through it
        // is enough. With /h/.s masked as a folder, a mount for /h/.s/key is dropped, since the
        // empty tmpfs has no such file.
        const bool hidden = std::any_of(out.begin(), out.end(), [&](const ProtectedMount& kept) {
            return kept.kind == Kind::MaskFolder && kept.path != mount.path && is_inside(mount.path, kept.path);
        });
        if (!hidden) out.push_back(std::move(mount));
    }
    // A mount holds its path, not the folders above it: renamed away, they would take it along
    // and leave room for a new one in their place. Bound onto themselves (writable as before),
    // they are mount points, which cannot be renamed or removed.
    std::vector<ProtectedMount> pins;
    auto covered = [&out, &pins](const std::filesystem::path& dir) {
        const auto below = [&dir](const ProtectedMount& m) { return is_inside(dir, m.path); };
        return std::any_of(out.begin(), out.end(), below) || std::any_of(pins.begin(), pins.end(), below);
    };
    for (const auto& mount : out) {
        // No writable bind means the folders above lie on the read-only root, where the command
        // cannot rename them, so no pin is needed.
        const auto* bind = writable_bind_of(mount.path, writable);
        if (bind == nullptr) continue;
        // Climbs from the mount's parent towards the bind, which is a mount point already and gets
        // no pin. For the bind /w and a single mount /w/a/b/f, this pins /w/a/b and then /w/a.
        // When the mount is the bind itself, its parent lies outside and the loop does not start.
        for (auto dir = mount.path.parent_path(); dir != *bind && is_inside(dir, *bind); dir = dir.parent_path()) {
            if (covered(dir)) break;
            const bool bind_root = std::find(writable.begin(), writable.end(), dir) != writable.end();
            if (bind_root) break;
            pins.push_back({dir, Kind::Pin});
        }
    }
    // Sorted again because a pin must come before the mounts under it: binding the folder onto
    // itself later would bring the unprotected files back into view. A pin for /w/a, depth 3, thus
    // precedes a read-only /w/a/f, depth 4.
    out.insert(out.end(), pins.begin(), pins.end());
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
        return depth_of(a.path) < depth_of(b.path);
    });
    return out;
}

// TreeAudit adds this for a protected path that was absent before the run and is there after it.
std::string created_protected_path_note(const std::filesystem::path& path) {
    return fmt::format("Note: this command created {}, a file that quorvel-core protects from sandboxed "
                       "commands; check it before you accept it.",
                       path.string());
}

// Complements protected_mounts, which cannot mount anything on a path that does not exist. Such
// paths are left open to the command and watched by TreeAudit instead.
std::vector<std::filesystem::path> creatable_protected_paths(const std::vector<ProtectedPath>& paths,
                                                        const std::vector<std::filesystem::path>& writable) {
    std::vector<std::filesystem::path> out;
    for (const auto& entry : paths) {
        if (entry.path.empty() || !entry.path.is_absolute()) continue;
        struct stat info {};
        // Existing entries are not creations.
        if (::lstat(entry.path.c_str(), &info) == 0) continue;
        // Its nearest existing folder, resolved: a writable bind there lets the command make it.
        std::filesystem::path rest = entry.path.filename();
        // Walks up to the first ancestor that resolves and collects the missing names in `rest`.
        // For /w/.c/hooks/x where only /w exists, `rest` grows from x to hooks/x to .c/hooks/x,
        // and the result is /w/.c/hooks/x.
        for (auto parent = entry.path.parent_path(); !parent.empty(); parent = parent.parent_path()) {
            if (auto real = resolved(parent)) {
                std::error_code ec;
                if (std::filesystem::is_directory(*real, ec) && visible_in_sandbox(*real, writable) &&
                    writable_bind_of(*real, writable) != nullptr) {
                    // Rebuilt on the resolved folder, so two spellings that reach the same place
                    // through links give one entry.
                    auto path = (*real / rest).lexically_normal();
                    if (std::find(out.begin(), out.end(), path) == out.end()) out.push_back(std::move(path));
                }
                // The nearest existing ancestor decides alone. If it is a file, or lies outside
                // the writable binds, the path is not listed and higher folders are not tried.
                break;
            }
            rest = parent.filename() / rest;
            // The parent of the root is the root again, so without this the loop would not end for
            // a root that fails to resolve.
            if (parent == parent.root_path()) break;
        }
    }
    return out;
}

// ---- NoSandboxBackend ---------------------------------------------------------------------

std::expected<SandboxOutput, SandboxError>
NoSandboxBackend::execute(const SandboxPolicy& policy, SandboxCommand command,
                          const RunBounds& bounds, const OutputObserver& observer) const {
    // Checked first because front() on an empty vector is undefined.
    if (command.argv.empty()) return std::unexpected(SandboxError::child_failed("empty argv"));
    qorva_runtime::ProcessBuilder builder(command.argv.front());
    builder.args(std::vector<std::string>(command.argv.begin() + 1, command.argv.end()));
    // The child gets exactly the policy's variables; nothing is inherited, so a PATH it needs must
    // be among them.
    builder.env_clear();
    for (const auto& [name, value] : policy.env)
        builder.env(name, value);
    if (command.cwd) builder.cwd(*command.cwd);
    // The child never reads this program's input: in the JSON-stream mode that is the host
    // protocol, in the terminal UI the keyboard.
    builder.stdin_null();

    // No limit of the backend's own is passed here, unlike the bubblewrap run; what ends the child
    // early comes from `bounds`.
    auto run = detail::run_child(builder, bounds, std::nullopt, observer);
    if (!run) return std::unexpected(run.error());
    const std::uint64_t dropped = run->output.out.dropped_chars + run->output.err.dropped_chars;
    return SandboxOutput{std::move(run->output.out.bytes), std::move(run->output.err.bytes),
                         exit_code_of(run->output.status), SandboxKind::Unsandboxed, {}, dropped};
}

// ---- FailClosedBackend --------------------------------------------------------------------

std::expected<SandboxOutput, SandboxError>
FailClosedBackend::execute(const SandboxPolicy& /*policy*/, SandboxCommand /*command*/,
                           const RunBounds& /*bounds*/, const OutputObserver& /*observer*/) const {
    // Logged for each refused command, not once, so that every refusal leaves a trace. Neither the
    // command nor the policy is looked at.
    QLOG_ERROR(log_target, "refused unsandboxed command — no real sandbox backend available and "
                           "QUORVEL_ALLOW_NO_SANDBOX is not set");
    return std::unexpected(SandboxError::child_failed(m_refusal));
}

// The text is put together once, from the reason known at construction, and every later refusal
// returns the same words.
FailClosedBackend::FailClosedBackend(const SandboxUnavailable& why)
    : m_refusal(fmt::format("sandbox UNAVAILABLE ({}) and unsandboxed execution is not permitted — "
                            "refusing to run with host permissions. {} Otherwise set "
                            "QUORVEL_SANDBOX=docker, or explicitly opt in with "
                            "QUORVEL_ALLOW_NO_SANDBOX=1 to accept running with NO isolation.",
                            why.cause(), why.remedy())) {}

// Describes what went wrong, where remedy() says what to do; the refusal joins the two. The return
// after the switch serves a value outside the enumeration.
std::string SandboxUnavailable::cause() const {
    switch (kind) {
    case Kind::ProgramMissing: return fmt::format("bubblewrap (bwrap) is not installed: {}", detail);
    case Kind::NamespacesRefused:
        return fmt::format("bubblewrap is installed but cannot make its sandbox, most likely "
                           "because this host refuses unprivileged user namespaces: {}",
                           detail);
    case Kind::SpawnFailed: return fmt::format("bubblewrap could not be started: {}", detail);
    }
    return detail;
}

std::string SandboxUnavailable::remedy() const {
    switch (kind) {
    case Kind::ProgramMissing: return "Install bubblewrap (apt install bubblewrap).";
    case Kind::NamespacesRefused:
        return "Allow unprivileged user namespaces (sysctl -w kernel.unprivileged_userns_clone=1; "
               "on Ubuntu also kernel.apparmor_restrict_unprivileged_userns=0), or run where "
               "they are allowed; inside a container, start it with user namespaces permitted.";
    case Kind::SpawnFailed: return "Check that `bwrap --version` runs on this host.";
    }
    return {};
}

// ---- command lines --------------------------------------------------------------------------

std::string quote_shell_arg(std::string_view argument) {
    // These characters need no quoting in an argument. An empty argument is not plain, because
    // unquoted it would vanish from the line; it becomes ''.
    const bool plain =
        !argument.empty() && std::all_of(argument.begin(), argument.end(), [](char c) {
            return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                   std::string_view("@%+=:,./-_").find(c) != std::string_view::npos;
        });
    if (plain) return std::string(argument);
    std::string quoted = "'";
    for (char c : argument) {
        // Nothing can be escaped inside single quotes, so the quote is closed, an escaped one
        // added and a new one opened: it's becomes 'it'\''s'.
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    quoted += '\'';
    return quoted;
}

// Used here for the debug log; the child is started from the argument vector and no shell parses
// this line. An empty argument still adds two quotes, so the test for a separating blank holds
// after it.
std::string shell_command_line(const std::vector<std::string>& argv) {
    std::string line;
    for (const std::string& argument : argv) {
        if (!line.empty()) line += ' ';
        line += quote_shell_arg(argument);
    }
    return line;
}

// Renders the invocation and touches nothing on the system. The order of the options is the
// substance: bwrap applies mounts as it reads them, and a later one covers an earlier one at the
// same place or below it.
std::vector<std::string> bubblewrap_arguments(const BubblewrapInvocation& invocation) {
    std::vector<std::string> args{
        invocation.program.string(),
        "--die-with-parent", // the sandbox ends with the bwrap process we kill
        "--new-session",     // no controlling terminal: no keystroke injection into ours
        "--unshare-all",     // user, PID, IPC, UTS, cgroup and network namespaces
    };
    // --share-net takes the network back out of --unshare-all. Any other kind of policy keeps the
    // separate network namespace, so an unexpected value errs towards no network.
    const bool network = invocation.network == NetworkPolicy::Kind::AllowAll;
    if (network) args.emplace_back("--share-net");
    // The base of the view: the host's whole tree, read-only. The mounts that follow open, replace
    // or hide parts of it.
    for (std::string_view a : {"--cap-drop", "ALL", "--ro-bind", "/", "/"})
        args.emplace_back(a);

    // A workspace inside /tmp or /run must be bound after the private mounts there, any other
    // one before /dev and /proc so that it cannot cover them.
    std::vector<std::string> late_binds;
    std::vector<std::filesystem::path> binds;
    // The workspace comes first and the other writable paths after it, each later kept in this
    // order within its group.
    if (invocation.workspace) binds.push_back(*invocation.workspace);
    binds.insert(binds.end(), invocation.writable_paths.begin(), invocation.writable_paths.end());
    for (const auto& dir : binds) {
        // A workspace /tmp/job bound now would be buried by the --tmpfs /tmp below; it waits until
        // that mount exists.
        if (is_inside(dir, "/tmp") || is_inside(dir, "/run")) {
            late_binds.push_back(dir.string());
        } else {
            for (std::string a : {std::string("--bind"), dir.string(), dir.string()})
                args.push_back(std::move(a));
        }
    }
    // Private instances take the place of the host's devices, processes, temporary files and
    // runtime sockets shown by the root bind.
    for (std::string_view a :
         {"--dev", "/dev", "--proc", "/proc", "--tmpfs", "/tmp", "--tmpfs", "/run"})
        args.emplace_back(a);
    if (invocation.step) {
        // In bwrap's own /dev, which no bind of the user's covers.
        if (invocation.step->copied) {
            // --perms applies to the next operation alone, so it must stand directly before
            // --ro-bind-data. 0555 lets the copied binary be executed.
            for (std::string_view a : {"--perms", "0555", "--ro-bind-data"}) args.emplace_back(a);
        } else {
            args.emplace_back("--ro-bind-fd");
        }
        // bwrap reads the number as one of its own descriptors, so the caller has to place the
        // binary there in the child.
        args.push_back(std::to_string(invocation.step->binary_fd));
        args.emplace_back(sandbox_step_path);
    }
    if (network) {
        // /etc/resolv.conf often points into /run; name resolution needs it.
        for (std::string_view dir : {"/run/systemd/resolve", "/run/resolvconf"}) {
            // After --tmpfs /run, or that mount would hide them. The "try" form skips a folder the
            // host does not have instead of failing the run.
            args.emplace_back("--ro-bind-try");
            args.emplace_back(dir);
            args.emplace_back(dir);
        }
    }
    // The private /tmp and /run exist by now, and bwrap makes the missing folders of the
    // destination inside them.
    for (const std::string& dir : late_binds) {
        args.emplace_back("--bind");
        args.push_back(dir);
        args.push_back(dir);
    }
    // Last of the mounts, so that no writable bind can lie on top of a protected path. The order
    // inside the list is kept as it came, parents before children.
    for (const auto& mount : invocation.protected_mounts) {
        const std::string path = mount.path.string();
        switch (mount.kind) {
        // The file's name stays visible, with /dev/null standing in for its content.
        case ProtectedMount::Kind::MaskFile:
            for (std::string a : {std::string("--ro-bind"), std::string("/dev/null"), path})
                args.push_back(std::move(a));
            break;
        // The empty tmpfs must exist before it can be remounted. Read-only, it also keeps the
        // command from writing files there that would vanish with the sandbox.
        case ProtectedMount::Kind::MaskFolder:
            for (std::string a : {std::string("--tmpfs"), path, std::string("--remount-ro"), path})
                args.push_back(std::move(a));
            break;
        case ProtectedMount::Kind::ReadOnly:
            for (std::string a : {std::string("--ro-bind"), path, path})
                args.push_back(std::move(a));
            break;
        // Writable as before; its whole purpose is to turn the folder into a mount point.
        case ProtectedMount::Kind::Pin:
            for (std::string a : {std::string("--bind"), path, path})
                args.push_back(std::move(a));
            break;
        }
    }
    args.emplace_back("--chdir");
    args.push_back(invocation.cwd.string());
    args.emplace_back("--");
    // The step is asked for with an empty command, which yields just its prefix; prlimit and the
    // real command follow, so the step starts whatever comes next.
    if (invocation.step) {
        auto step = sandbox_step_argv(invocation.step->rule, invocation.step->report_fd, {});
        args.insert(args.end(), std::make_move_iterator(step.begin()), std::make_move_iterator(step.end()));
    }
    // prlimit sets the limits on itself and then becomes the command. Placed after the step, it
    // limits the command and what that starts, but not bwrap or the step.
    if (invocation.memory_limit_bytes || invocation.cpu_time_limit_secs) {
        args.push_back(invocation.prlimit_program.string());
        if (invocation.memory_limit_bytes)
            args.push_back(fmt::format("--as={}", *invocation.memory_limit_bytes));
        // A negative number of seconds is passed as 0, since the option takes no negative limit.
        if (invocation.cpu_time_limit_secs)
            args.push_back(fmt::format("--cpu={}",
                                       std::max<std::int64_t>(0, *invocation.cpu_time_limit_secs)));
        args.emplace_back("--");
    }
    args.insert(args.end(), invocation.argv.begin(), invocation.argv.end());
    return args;
}

// ---- BubblewrapBackend --------------------------------------------------------------------

std::filesystem::path default_bubblewrap_program() {
    // The fallback is not checked here: if it does not exist either, the probe reports the program
    // as missing with this path in the text.
    if (auto found = find_in_path("bwrap")) return *found;
    return "/usr/bin/bwrap";
}

BubblewrapBackend::BubblewrapBackend() : BubblewrapBackend(default_bubblewrap_program()) {}

// Held through a pointer, so the const is_available can record a failure in it. The mutex guards
// `failure` between threads.
struct BubblewrapBackend::LastFailure {
    std::mutex mutex;
    std::optional<SandboxUnavailable> failure;
};

BubblewrapBackend::BubblewrapBackend(std::filesystem::path program,
                                     std::function<EnvPairs()> parent_env,
                                     std::optional<SocketRule> rule)
    : m_program(std::move(program)), m_parent_env(std::move(parent_env)), m_rule(rule),
      m_last_failure(std::make_shared<LastFailure>()) {
    // An empty function means this process's environment, read anew for each command rather than
    // once here.
    if (!m_parent_env) m_parent_env = [] { return process_env_pairs(); };
}

namespace {

/// A descriptor closed with its holder.
class OwnedDescriptor {
public:
    OwnedDescriptor() = default;
    // The source is left at -1, so just one holder closes the descriptor.
    OwnedDescriptor(OwnedDescriptor&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
    OwnedDescriptor& operator=(OwnedDescriptor&& other) noexcept {
        // Closes the descriptor held so far before taking the new one. The self-assignment test is
        // needed, or the exchange would happen on the object itself.
        if (this != &other) reset(std::exchange(other.m_fd, -1));
        return *this;
    }
    OwnedDescriptor(const OwnedDescriptor&) = delete;
    OwnedDescriptor& operator=(const OwnedDescriptor&) = delete;
    ~OwnedDescriptor() { reset(); }

    [[nodiscard]] int get() const { return m_fd; }
    // Takes ownership of `fd`, and without an argument just closes. Do not pass the number it
    // already holds: that would be closed and then kept.
    void reset(int fd = -1) {
        if (m_fd >= 0) ::close(m_fd);
        m_fd = fd;
    }

private:
    int m_fd = -1;
};

/// What a run needs of the step: this program's running binary (bound where it is, or copied
/// when an upgrade replaced it under the running program) and the file the step reports to.
struct StepFiles {
    // Must stay open until the child has been started, since the child's copies are made from it.
    OwnedDescriptor binary;
    bool copied = false;
    // Must outlive the run: it is read through this same descriptor after the child has ended.
    OwnedDescriptor report;
};

// Works without knowing where the program is installed: /proc/self/exe opens the running binary
// itself, even when its file has been removed.
std::expected<StepFiles, std::string> open_step_files() {
    StepFiles files;
    std::error_code ec;
    // For a removed binary the kernel appends " (deleted)" to the link's text, which the next test
    // looks for.
    const auto running = std::filesystem::read_symlink("/proc/self/exe", ec);
    // A binary that was replaced or removed has no path bwrap could bind: its bytes are copied.
    files.copied = ec || running.native().ends_with(" (deleted)");
    // O_PATH is enough to bind the file and needs no read permission; copying needs its bytes,
    // hence O_RDONLY. Close-on-exec keeps this descriptor from leaking into children started
    // meanwhile.
    files.binary.reset(::open("/proc/self/exe", (files.copied ? O_RDONLY : O_PATH) | O_CLOEXEC));
    // errno is still the one open set: the holder was empty, so reset closed nothing in between.
    // The same holds for the report.
    if (files.binary.get() < 0)
        return std::unexpected(fmt::format("cannot open this program's binary for the sandbox step: {}",
                                           qorva_base::io_error_display(std::error_code(errno, std::system_category()))));
    // A file in memory without a path, so there is nothing to clean up on disk and no name by
    // which the command could find it.
    files.report.reset(::memfd_create("quorvel-sandbox-step", MFD_CLOEXEC));
    if (files.report.get() < 0)
        return std::unexpected(fmt::format("cannot make the sandbox step's report: {}",
                                           qorva_base::io_error_display(std::error_code(errno, std::system_category()))));
    return files;
}

// pread at offset 0, because the step's writes may have moved an offset shared with this
// descriptor. At most 4096 bytes are read, and a failed read counts as an empty report.
StepReport read_report(const OwnedDescriptor& report) {
    std::string text(4096, '\0');
    const ssize_t n = ::pread(report.get(), text.data(), text.size(), 0);
    text.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return read_step_report(text);
}

} // namespace

// A rule given to the constructor wins; otherwise the one chosen for the process is used.
SocketRule BubblewrapBackend::socket_rule() const {
    return m_rule ? *m_rule : qorva_sandbox::socket_rule();
}

std::expected<SandboxOutput, SandboxError>
BubblewrapBackend::execute(const SandboxPolicy& policy, SandboxCommand command,
                           const RunBounds& bounds, const OutputObserver& observer) const {
    // Refused rather than approximated: denying everything or allowing everything would both
    // differ from what the policy asks.
    if (policy.network.kind == NetworkPolicy::Kind::Allowlist)
        return std::unexpected(SandboxError::policy_unsupported(
            "bubblewrap has no DNS-name allowlist; use NetworkPolicy::Deny or "
            "NetworkPolicy::AllowAll"));
    if (command.argv.empty()) return std::unexpected(SandboxError::child_failed("empty argv"));
    // An empty program name is caught here, with its own message, before anything is opened or
    // started.
    if (command.argv.front().empty())
        return std::unexpected(SandboxError::child_failed("argv[0] is empty"));

    std::error_code ec;
    std::filesystem::path cwd;
    if (command.cwd) {
        if (!command.cwd->is_absolute())
            return std::unexpected(SandboxError::child_failed(
                fmt::format("cwd {} must be absolute", command.cwd->string())));
        cwd = *command.cwd;
    } else {
        cwd = std::filesystem::current_path(ec);
        if (ec)
            return std::unexpected(SandboxError::child_failed(
                fmt::format("current directory unreadable: {}", qorva_base::io_error_display(ec))));
    }
    // Resolved once and used both as the writable bind and as the directory the command starts in,
    // so the two cannot differ through a link.
    std::filesystem::path workspace = std::filesystem::canonical(cwd, ec);
    // The real reason when it is another than the folder's absence (a path longer than the
    // system takes, a folder the user may not enter), not "not a directory".
    if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory)
        return std::unexpected(SandboxError::child_failed(fmt::format(
            "cwd {} cannot be used: {}", qorva_base::name_as_text(cwd.native()), qorva_base::io_error_display(ec))));
    // A missing folder arrives here with `ec` still set, an existing file with `ec` clear; both
    // get the same message.
    if (ec || !std::filesystem::is_directory(workspace, ec))
        return std::unexpected(SandboxError::child_failed(
            fmt::format("cwd {} is not a directory", qorva_base::name_as_text(cwd.native()))));

    BubblewrapInvocation invocation;
    std::vector<std::filesystem::path> creatable;
    invocation.program = m_program;
    invocation.network = policy.network.kind;
    invocation.workspace = workspace;
    invocation.cwd = workspace;
    for (const auto& dir : policy.writable_paths) {
        std::error_code dir_error;
        auto real = std::filesystem::canonical(dir, dir_error);
        // A writable path that is missing or not a folder is left out silently. The run goes on,
        // and the place stays covered by the read-only root.
        if (!dir_error && std::filesystem::is_directory(real, dir_error))
            invocation.writable_paths.push_back(std::move(real));
    }
    {
        // The same list of writable folders goes to each helper below; the protection would not
        // match the real mounts if it differed from what bubblewrap_arguments binds.
        std::vector<std::filesystem::path> writable{workspace};
        writable.insert(writable.end(), invocation.writable_paths.begin(), invocation.writable_paths.end());
        auto paths = process_protected_paths();
        // The policy can add protected paths but not remove the process's own.
        paths.insert(paths.end(), policy.protected_paths.begin(), policy.protected_paths.end());
        // A secret shows wherever its file system is mounted again: masked there as well.
        auto views = other_mount_views(paths);
        // Looked up after both lists are joined, so paths from the policy are also found where
        // their file system is mounted a second time.
        paths.insert(paths.end(), std::make_move_iterator(views.begin()), std::make_move_iterator(views.end()));
        // The user's shell reads PATH's relative entries against where it runs: the workspace.
        const PathReading reading{workspace, sandbox_user_home().value_or(std::filesystem::path())};
        auto programs = program_folders_in_binds(qorva_base::get_env("PATH").value_or(""), reading, writable);
        paths.insert(paths.end(), programs.begin(), programs.end());
        // Each source must be in `paths` by now. The home folder's entries are then handled on the
        // finished mount list.
        invocation.protected_mounts = protected_mounts(paths, writable);
        if (auto home = sandbox_user_home()) keep_home_dots_read_only(invocation.protected_mounts, *home, writable);
        creatable = creatable_protected_paths(paths, writable);
    }
    // The host's sockets are out of reach by where they were made, not by their names: the step
    // holds the command to its own (or to none), in every run.
    auto step_files = open_step_files();
    // Without its step the command is not started at all, since nothing would then hold it to the
    // socket rule.
    if (!step_files) return std::unexpected(SandboxError::child_failed(step_files.error()));
    invocation.step = SandboxStepMount{step_binary_descriptor, step_files->copied, socket_rule(),
                                       step_report_descriptor};
    invocation.memory_limit_bytes = policy.memory_limit_bytes;
    invocation.cpu_time_limit_secs = policy.cpu_time_limit_secs;
    if (policy.memory_limit_bytes || policy.cpu_time_limit_secs) {
        auto prlimit = find_in_path("prlimit");
        // A limit that cannot be set refuses the run instead of being dropped.
        if (!prlimit)
            return std::unexpected(SandboxError::policy_unsupported(
                "memory and CPU limits need the prlimit program (util-linux)"));
        invocation.prlimit_program = *prlimit;
    }
    // `command` gives up its arguments here; from now on they are read from `invocation`.
    invocation.argv = std::move(command.argv);

    // The policy's variables and the parent's environment are combined first and then checked as a
    // block; a block that cannot be built ends the run before the spawn.
    const EnvPairs pairs = sandbox_child_env_pairs(policy.env, m_parent_env());
    auto block = sandbox_env_block(pairs);
    if (!block) return std::unexpected(SandboxError::child_failed(block.error()));

    const std::vector<std::string> args = bubblewrap_arguments(invocation);
    // The logged command line is the user's command, not the longer bwrap line around it.
    QLOG_DEBUG(log_target, "bubblewrap spawn ready",
               {{"cmdline", shell_command_line(invocation.argv)},
                {"program", m_program.string()},
                {"cwd", workspace.string()},
                {"env_pairs_n", pairs.size()},
                {"env_block_entries", block->size()}});
    log_env_pairs(pairs);

    // bwrap itself is started with the command's environment, which passes through the step and
    // prlimit to the command.
    qorva_runtime::ProcessBuilder builder(args.front());
    builder.args(std::vector<std::string>(args.begin() + 1, args.end()));
    apply_env_block(builder, *block);
    builder.stdin_null();
    // Puts the descriptors at the numbers written into the arguments above; bwrap reads the first
    // and the step writes to the second.
    builder.descriptor_copy(step_binary_descriptor, step_files->binary.get());
    builder.descriptor_copy(step_report_descriptor, step_files->report.get());

    // Rounded up, so a tiny but positive limit does not become zero: 300 microseconds give 1 ms.
    // Without a limit in the policy the default applies, so a sandboxed run always has one.
    const auto limit = policy.timeout
                           ? std::chrono::ceil<std::chrono::milliseconds>(*policy.timeout)
                           : std::chrono::milliseconds(default_sandbox_timeout);
    // The first look at the tree, which has to happen before the child starts.
    const TreeAudit audit(workspace, std::move(creatable));
    auto run = detail::run_child(builder, bounds, limit, observer);
    // Taken before the outcome is examined: a command that timed out or failed may have changed
    // the tree as well, and the notes are kept for the user even when this call returns an error.
    auto notes = audit.notes();
    if (!run) return std::unexpected(run.error());
    const auto& out = run->output;
    const std::int32_t exit_code = exit_code_of(out.status);
    QLOG_DEBUG(log_target, "child exited",
               {{"exit_code", exit_code},
                {"timed_out", run->own_timeout},
                {"stdout_bytes", out.out.total_bytes},
                {"stderr_bytes", out.err.total_bytes}});
    // The backend's own limit is reported as an error, and the output collected so far is not
    // returned.
    if (run->own_timeout) return std::unexpected(SandboxError(SandboxError::Kind::Timeout));
    const StepReport report = read_report(step_files->report);
    // Read before a result is built, so that the step's failure is not mistaken for an exit code
    // of the command, which never started.
    if (report.failure)
        return std::unexpected(SandboxError::child_failed(fmt::format(
            "the sandbox could not hold the command to its own Unix sockets ({}); nothing was run",
            *report.failure)));
    // Says why socket calls failed inside the command, which otherwise just sees an error from
    // them.
    if (report.refusals > 0) notes.push_back(socket_refusal_note(report.refusals));
    const std::uint64_t dropped = out.out.dropped_chars + out.err.dropped_chars;
    return SandboxOutput{std::move(run->output.out.bytes), std::move(run->output.err.bytes),
                         exit_code, SandboxKind::Bubblewrap, std::move(notes), dropped};
}

namespace {

// Finding the program is not enough, as the kernel may refuse the namespaces. So a trivial shell
// command is run through the same argument builder, without workspace, step or limits.
std::expected<void, ProbeFailure> probe_bubblewrap(const std::filesystem::path& program) {
    if (!is_executable_file(program))
        return std::unexpected(
            ProbeFailure{ProbeFailure::Kind::ProgramMissing, 0,
                         fmt::format("{} is not an executable file", program.string())});
    BubblewrapInvocation invocation;
    invocation.program = program;
    // Denying the network makes the probe create the network namespace too, as the stricter kind
    // of run does.
    invocation.network = NetworkPolicy::Kind::Deny;
    invocation.argv = {"/bin/sh", "-c", "exit 0"};
    const std::vector<std::string> args = bubblewrap_arguments(invocation);
    qorva_runtime::ProcessBuilder builder(args.front());
    builder.args(std::vector<std::string>(args.begin() + 1, args.end()));
    builder.env_clear();
    builder.stdin_null();
    // The probe's output is capped at 64 KiB per stream; just stderr is used, for the message.
    builder.stdout_capture(64 * 1024);
    builder.stderr_capture(64 * 1024);
    builder.timeout(std::chrono::milliseconds(sandbox_probe_timeout));
    auto out = qorva_runtime::run(builder, qorva_runtime::CancelToken::never());
    if (!out)
        return std::unexpected(
            ProbeFailure{ProbeFailure::Kind::SpawnFailed, 0, out.error().display()});
    // Counted as a failed spawn, not as refused namespaces, because a loaded machine can cause it
    // and a later probe may succeed.
    if (out->timed_out())
        return std::unexpected(
            ProbeFailure{ProbeFailure::Kind::SpawnFailed, 0,
                         fmt::format("no answer within {} s", sandbox_probe_timeout.count())});
    const std::int32_t code = exit_code_of(out->status);
    if (code != 0) {
        std::string text = fmt::format("exit code {}", code);
        std::string_view err = out->err.bytes;
        // Trailing line ends are cut so that the text fits into a one-line message such as "exit
        // code 1: <stderr>".
        while (!err.empty() && (err.back() == '\n' || err.back() == '\r'))
            err.remove_suffix(1);
        if (!err.empty()) text += fmt::format(": {}", err);
        return std::unexpected(ProbeFailure{ProbeFailure::Kind::NonZeroExit, code, text});
    }
    return {};
}

// Guards known_working_programs, which all backends of the process share. Hold it for each access.
std::mutex g_probe_mutex;
std::set<std::string>& known_working_programs() {
    static std::set<std::string> programs;
    return programs;
}

} // namespace

namespace {

// Turns a probe's outcome into the reason shown to the user. A non-zero exit is filed under
// refused namespaces, the likeliest cause; its text keeps the exit code and stderr for the other
// cases.
SandboxUnavailable unavailable_of(const ProbeFailure& failure) {
    switch (failure.kind) {
    case ProbeFailure::Kind::ProgramMissing:
        return {SandboxUnavailable::Kind::ProgramMissing, failure.text};
    case ProbeFailure::Kind::NonZeroExit:
        return {SandboxUnavailable::Kind::NamespacesRefused, failure.text};
    case ProbeFailure::Kind::SpawnFailed: break;
    }
    return {SandboxUnavailable::Kind::SpawnFailed, failure.text};
}

} // namespace

// Probes afresh at each call and neither reads nor updates the remembered results. diagnose() does
// the same but returns the kind of failure as well.
std::expected<void, std::string> BubblewrapBackend::probe() const {
    auto result = probe_bubblewrap(m_program);
    if (!result) return std::unexpected(result.error().text);
    return {};
}

std::expected<void, SandboxUnavailable> BubblewrapBackend::diagnose() const {
    auto result = probe_bubblewrap(m_program);
    if (!result) return std::unexpected(unavailable_of(result.error()));
    return {};
}

// Nothing until is_available has failed once on this backend. A later success does not clear it,
// so read it after is_available has answered false.
std::optional<SandboxUnavailable> BubblewrapBackend::unavailable_reason() const {
    std::lock_guard lock(m_last_failure->mutex);
    return m_last_failure->failure;
}

bool BubblewrapBackend::is_available() const {
    {
        std::lock_guard lock(g_probe_mutex);
        // A program that worked once is not probed again for the life of the process, which saves
        // a spawn per command. The key is the path, so backends with the same program share the
        // answer.
        if (known_working_programs().contains(m_program.string())) return true;
    }
    // The probe runs without the lock: two threads may probe at the same time.
    auto result = probe_bubblewrap(m_program);
    // Only success is remembered. After a failure the next call probes again, so a repaired host
    // is noticed without a restart.
    if (result) {
        std::lock_guard lock(g_probe_mutex);
        known_working_programs().insert(m_program.string());
        return true;
    }
    const ProbeFailure& failure = result.error();
    {
        // Stored before the log events, under this backend's own mutex; the global one is not held
        // here, so the two locks never nest.
        std::lock_guard lock(m_last_failure->mutex);
        m_last_failure->failure = unavailable_of(failure);
    }
    // Each outcome has its own event, because what the user has to do differs: install the
    // program, permit namespaces, or try again.
    switch (failure.kind) {
    case ProbeFailure::Kind::ProgramMissing:
        QLOG_ERROR(log_target, "bubblewrap (bwrap) not found on this host; sandbox disabled.",
                   {{"error", failure.text}});
        break;
    case ProbeFailure::Kind::NonZeroExit:
        QLOG_ERROR(log_target,
                   "bubblewrap real-spawn probe completed but exit code non-zero; sandbox "
                   "disabled. Unprivileged user namespaces may be disabled on this host.",
                   {{"exit_code", failure.exit_code}, {"error", failure.text}});
        break;
    case ProbeFailure::Kind::SpawnFailed:
        QLOG_ERROR(log_target,
                   "bubblewrap real-spawn probe failed; sandbox disabled. If the failure is "
                   "transient, the probe will retry on the next is_available() call.",
                   {{"error", failure.text}});
        break;
    }
    return false;
}

} // namespace qorva_sandbox
