/*
 * Checks the sandbox backends by what a command run through them prints, returns and leaves
 * behind. The tests without a sandbox pin the basic contract: exact bytes, exit codes, standard
 * input, cancelling and deadlines. The argument and mount tests compare computed lists and run no
 * command. The fixture tests run real commands under bubblewrap, are skipped where its probe
 * fails, and look both at the output from inside and at the host's files afterwards. Commands that
 * must be killed carry a unique sleep time, by which the process helpers find survivors.
 */
#include <qorva_sandbox/backends.hpp>

#include <qorva_base/log.hpp>
#include <qorva_testkit/process.hpp>
#include <qorva_testkit/temp.hpp>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qorva_sandbox {
namespace {

using namespace std::chrono_literals;

// The script travels as one argument of /bin/sh -c, so redirections, pipes and $$ work in it.
// Without a cwd the command names no directory of its own.
SandboxCommand shell(std::string script, std::optional<std::filesystem::path> cwd = std::nullopt) {
    return SandboxCommand{{"/bin/sh", "-c", std::move(script)}, std::move(cwd)};
}

// The child gets just the environment of its policy, so scripts that call programs such as sleep
// or touch by name are given a search path here.
SandboxPolicy policy_with_path() {
    SandboxPolicy policy;
    policy.env = {{"PATH", "/usr/local/bin:/usr/bin:/bin"}};
    return policy;
}

// Collects the events in the order of their delivery. The returned result is dropped because the
// callers compare events alone; a failure shows up among them as a StderrEvent.
std::vector<SandboxStreamEvent> stream(const SandboxBackend& backend, const SandboxPolicy& policy,
                                       SandboxCommand command, const RunBounds& bounds = {}) {
    std::vector<SandboxStreamEvent> events;
    (void)backend.execute_streaming(policy, std::move(command), bounds,
                                    [&](SandboxStreamEvent e) { events.push_back(std::move(e)); });
    return events;
}

// Processes of this machine whose command line holds `marker`.
std::vector<std::string> processes_with(std::string_view marker) {
    return qorva_testkit::processes_with(marker);
}

// Waits until no process holds `marker`, at most 3 s (a killed tree goes within milliseconds;
// the commands below sleep longer than that, so a survivor is still there at the end); returns
// the survivors.
std::vector<std::string> survivors_after_wait(std::string_view marker) {
    // A steady clock keeps the 3 s limit independent of changes to the wall time.
    const auto until = std::chrono::steady_clock::now() + 3s;
    auto left = processes_with(marker);
    // Looking again after each pause gives a process that is just dying time to go. An empty list
    // ends the wait at once, so a passing test does not spend the 3 s.
    while (!left.empty() && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(20ms);
        left = processes_with(marker);
    }
    return left;
}

// A TCP listener on 127.0.0.1: connections complete in the kernel's backlog without accept.
class Listener {
public:
    Listener() {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Port 0 lets the kernel pick a free port, so test processes running side by side do not
        // collide.
        addr.sin_port = 0;
        if (m_fd < 0 || ::bind(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(m_fd, 16) != 0)
            throw std::runtime_error("cannot listen on 127.0.0.1");
        // getsockname reads back which port the kernel chose. It arrives in network byte order and
        // is converted, since the tests write it as a decimal number into a script.
        socklen_t len = sizeof addr;
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&addr), &len);
        m_port = ntohs(addr.sin_port);
    }
    ~Listener() { ::close(m_fd); }
    int port() const { return m_port; }

private:
    int m_fd = -1;
    int m_port = 0;
};

// ---- no sandbox -----------------------------------------------------------------------------

TEST(NoSandboxBackend, ExactOutputAndExitCode) {
    NoSandboxBackend backend;
    // Exit code 3 is a result and not an error: the call succeeds although the command failed.
    // Comparing the whole output also shows that the two streams are not mixed.
    auto out = backend.execute(policy_with_path(), shell("echo hi; echo err >&2; exit 3"));
    ASSERT_TRUE(out.has_value()) << out.error().display();
    EXPECT_EQ(*out, (SandboxOutput{"hi\n", "err\n", 3, SandboxKind::Unsandboxed, {}}));
}

TEST(NoSandboxBackend, SignalGivesShellStyleExitCode) {
    NoSandboxBackend backend;
    // The shell sends signal 9 to itself, and the code becomes 128 + 9 = 137, the value a shell
    // gives for a child that was killed so.
    auto out = backend.execute(policy_with_path(), shell("kill -9 $$"));
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(out->exit_code, 137);
}

TEST(NoSandboxBackend, EmptyArgvFails) {
    NoSandboxBackend backend;
    // A default command has no argv at all, so there is no program to start; the backend must
    // answer with an error instead of an exit code.
    auto out = backend.execute(SandboxPolicy{}, SandboxCommand{});
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().display(), "sandbox child execution failed: empty argv");
}

TEST(NoSandboxBackend, EmptyPolicyEnvGivesEmptyEnvironment) {
    NoSandboxBackend backend;
    // /proc/$$/environ holds the environment the shell was started with, not variables it sets
    // later. Its entries end in NUL, which tr turns into line ends. Nothing of the test process's
    // own environment may show up.
    auto out = backend.execute(
        SandboxPolicy{},
        SandboxCommand{{"/bin/sh", "-c", "tr '\\0' '\\n' < /proc/$$/environ"}, std::nullopt});
    ASSERT_TRUE(out.has_value()) << out.error().display();
    EXPECT_EQ(out->stdout_bytes, "");
}

TEST(NoSandboxBackend, LaterPairReplacesEarlierOne) {
    NoSandboxBackend backend;
    SandboxPolicy policy;
    // A is named twice: the value 3 must replace 1 and not stand beside it, because a process
    // environment could otherwise hold both. The script sorts its output, so the test does not
    // depend on the order of the entries.
    policy.env = {{"A", "1"}, {"B", "2"}, {"A", "3"}};
    auto out = backend.execute(
        policy, SandboxCommand{{"/bin/sh", "-c", "tr '\\0' '\\n' < /proc/$$/environ | sort"},
                               std::nullopt});
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(out->stdout_bytes, "A=3\nB=2\n");
}

TEST(NoSandboxBackend, ChildReadsDevNullNotOurStandardInput) {
    // Put bytes on this process's own standard input for the duration of the run.
    int pipe_fds[2];
    // The pipe holds 14 bytes that cat would print if the child inherited this input. With the
    // write end closed, cat would also reach the end there, so a failing run does not hang.
    ASSERT_EQ(::pipe(pipe_fds), 0);
    ASSERT_EQ(::write(pipe_fds[1], "host protocol\n", 14), 14);
    ::close(pipe_fds[1]);
    // The real standard input is parked on another descriptor, since dup2 is about to close what 0
    // refers to.
    const int saved = ::dup(0);
    ASSERT_GE(saved, 0);
    ASSERT_EQ(::dup2(pipe_fds[0], 0), 0);
    ::close(pipe_fds[0]);

    NoSandboxBackend backend;
    auto out = backend.execute(policy_with_path(), shell("readlink /proc/self/fd/0; cat"));

    ::dup2(saved, 0);
    ::close(saved);
    // Descriptor 0 is put back before the checks: a failing ASSERT leaves the test at once, and
    // later tests would otherwise run with the pipe as their input.
    ASSERT_TRUE(out.has_value()) << out.error().display();
    // readlink names what descriptor 0 is, and cat meets the end of /dev/null at once, so nothing
    // follows this one line.
    EXPECT_EQ(out->stdout_bytes, "/dev/null\n");
}

TEST(NoSandboxBackend, CancelKillsTheProcessGroup) {
    NoSandboxBackend backend;
    qorva_testkit::TempDir dir;
    // The marker is a valid sleep time and a unique text at once: for process 4242 it is 9.42421
    // seconds. That outlasts the 3 s of survivors_after_wait, so a sleep that was missed cannot
    // end by itself in time to hide the failure.
    const std::string marker = "9." + std::to_string(::getpid()) + "1";
    qorva_runtime::CancelToken cancel;
    // The thread waits at most 1000 times 10 ms, about 10 s, and cancels even if the file never
    // appears, so the test cannot wait forever. It is declared after the token and the folder it
    // uses, so it is joined before they are destroyed.
    std::jthread canceller([&] {
        // Cancel once the command has started.
        for (int i = 0; i < 1000 && !std::filesystem::exists(dir.file("started")); ++i)
            std::this_thread::sleep_for(10ms);
        cancel.cancel();
    });
    // One sleep runs in the background and one in the foreground, and the shell's own command line
    // holds the marker as well. Killing only the shell would therefore leave processes for the
    // check below to find.
    auto out = backend.execute(
        policy_with_path(),
        shell("sleep " + marker + " & touch started; sleep " + marker + "; wait", dir.path()),
        RunBounds{cancel, std::nullopt});
    ASSERT_FALSE(out.has_value());
    // Cancelling counts as abandoned by the caller, the same kind that a passed deadline gives,
    // and yields no output.
    EXPECT_EQ(out.error().kind(), SandboxError::Kind::Abandoned);
    EXPECT_EQ(survivors_after_wait(marker), std::vector<std::string>{});
}

TEST(NoSandboxBackend, PassedDeadlineStartsNothing) {
    NoSandboxBackend backend;
    qorva_testkit::TempDir dir;
    // The deadline is the present moment, so it has passed by the time the backend looks at it.
    auto out = backend.execute(
        policy_with_path(), shell("touch ran", dir.path()),
        RunBounds{qorva_runtime::CancelToken::never(), std::chrono::steady_clock::now()});
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().kind(), SandboxError::Kind::Abandoned);
    // The error alone would not show that the command never started; the missing file does.
    EXPECT_FALSE(std::filesystem::exists(dir.file("ran")));
}

// ---- the shared streaming operation --------------------------------------------------------

TEST(ExecuteStreaming, LinesThenExit) {
    NoSandboxBackend backend;
    // The script ends its first line with CR LF and its last with nothing. The events carry "a\n"
    // and "b\n": the CR is dropped and the missing newline is added.
    auto events =
        stream(backend, policy_with_path(), shell("printf 'a\\r\\nb'; echo e >&2; exit 4"));
    // The two streams are read independently: order holds within each stream, Exit comes last.
    std::vector<SandboxStreamEvent> out;
    std::vector<SandboxStreamEvent> err;
    // Splitting by stream makes the comparison independent of how the two are interleaved.
    // ExitEvent falls into the first list, where it must follow both output lines.
    for (const auto& event : events) {
        if (std::holds_alternative<StderrEvent>(event))
            err.push_back(event);
        else
            out.push_back(event);
    }
    EXPECT_EQ(out, (std::vector<SandboxStreamEvent>{StdoutEvent{"a\n"}, StdoutEvent{"b\n"},
                                                    ExitEvent{SandboxKind::Unsandboxed, 4}}));
    EXPECT_EQ(err, (std::vector<SandboxStreamEvent>{StderrEvent{"e\n"}}));
    // back() on an empty vector is undefined, so the test stops here if no event came. The next
    // check covers the last place over both streams, which the split lists cannot show.
    ASSERT_FALSE(events.empty());
    EXPECT_TRUE(std::holds_alternative<ExitEvent>(events.back()));
}

TEST(ExecuteStreaming, CommandPrintingNothingGivesOnlyExit) {
    NoSandboxBackend backend;
    // No empty line is made up for a silent command; the end is still reported, with code 0.
    EXPECT_EQ(stream(backend, policy_with_path(), shell("true")),
              (std::vector<SandboxStreamEvent>{ExitEvent{SandboxKind::Unsandboxed, 0}}));
}

TEST(ExecuteStreaming, FailClosedGivesOneStderrEventAndNoExit) {
    FailClosedBackend backend;
    // The absence of an ExitEvent tells a consumer that nothing ran. The command would have
    // succeeded, so the refusal comes from the backend and not from the command.
    EXPECT_EQ(stream(backend, SandboxPolicy{}, shell("true")),
              (std::vector<SandboxStreamEvent>{StderrEvent{
                  "sandbox execute_streaming failed: sandbox child execution failed: "
                  "sandbox UNAVAILABLE and unsandboxed execution is not permitted — refusing to "
                  "run with host permissions. Install bubblewrap (Linux), set "
                  "QUORVEL_SANDBOX=docker, or explicitly opt in with QUORVEL_ALLOW_NO_SANDBOX=1 "
                  "to accept running with NO isolation."}}));
}

// ---- bubblewrap: pure parts -----------------------------------------------------------------

TEST(BubblewrapArguments, DenyWithWorkspaceOutsideTmp) {
    // bubblewrap carries out its mount options in the order given, so the whole list is compared
    // and not just its members. The root is bound read-only first and the workspace is laid
    // writable over it. No "--share-net" follows "--unshare-all", which leaves the command in a
    // network namespace of its own.
    BubblewrapInvocation invocation;
    invocation.program = "/usr/bin/bwrap";
    invocation.workspace = "/home/u/project";
    invocation.cwd = "/home/u/project";
    invocation.argv = {"/bin/sh", "-c", "make"};
    EXPECT_EQ(bubblewrap_arguments(invocation), (std::vector<std::string>{"/usr/bin/bwrap",
                                                                          "--die-with-parent",
                                                                          "--new-session",
                                                                          "--unshare-all",
                                                                          "--cap-drop",
                                                                          "ALL",
                                                                          "--ro-bind",
                                                                          "/",
                                                                          "/",
                                                                          "--bind",
                                                                          "/home/u/project",
                                                                          "/home/u/project",
                                                                          "--dev",
                                                                          "/dev",
                                                                          "--proc",
                                                                          "/proc",
                                                                          "--tmpfs",
                                                                          "/tmp",
                                                                          "--tmpfs",
                                                                          "/run",
                                                                          "--chdir",
                                                                          "/home/u/project",
                                                                          "--",
                                                                          "/bin/sh",
                                                                          "-c",
                                                                          "make"}));
}

TEST(BubblewrapArguments, ProtectedMountsComeLastInOrder) {
    BubblewrapInvocation invocation;
    invocation.program = "bwrap";
    invocation.workspace = "/tmp/w";
    invocation.cwd = "/tmp/w";
    // Three kinds of mount, nested in one another: the folder is frozen, and inside it one folder
    // and one file are masked. Mounting the outer one last would cover the inner ones again.
    invocation.protected_mounts = {{"/tmp/w/state", ProtectedMount::Kind::ReadOnly},
                                   {"/tmp/w/state/keys", ProtectedMount::Kind::MaskFolder},
                                   {"/tmp/w/state/config.toml", ProtectedMount::Kind::MaskFile}};
    invocation.argv = {"true"};
    const auto args = bubblewrap_arguments(invocation);
    // The last 17 arguments are 3 for the workspace bind, 3 for the read-only folder, 4 for the
    // masked folder, 3 for the masked file, 2 for the directory change and 2 for "--" and the
    // command. The fixed mounts before them are left out of the comparison.
    const std::vector<std::string> tail(args.end() - 17, args.end());
    // A masked folder becomes an empty tmpfs that is then remounted read-only, so nothing can be
    // put into it; a masked file is covered by /dev/null.
    EXPECT_EQ(tail, (std::vector<std::string>{"--bind", "/tmp/w", "/tmp/w", "--ro-bind", "/tmp/w/state",
                                              "/tmp/w/state", "--tmpfs", "/tmp/w/state/keys", "--remount-ro",
                                              "/tmp/w/state/keys", "--ro-bind", "/dev/null",
                                              "/tmp/w/state/config.toml", "--chdir", "/tmp/w", "--", "true"}));
}

TEST(ProtectedMounts, ResolvedOrderedAndLeftOutWhereHidden) {
    qorva_testkit::TempDir dir{"qorva-mounts"};
    dir.write("w/state/config.toml", "x");
    dir.write("w/state/keys/k", "x");
    dir.make_dir("w/state/keys/inner");
    dir.write("w/deep/er/secret", "x");
    // The link gives w/state a second name, so that a protected path can be named through it.
    std::filesystem::create_directory_symlink(dir.file("w/state"), dir.file("w/link"));
    using View = ProtectedPath::View;
    using Kind = ProtectedMount::Kind;
    // Mounts are expected under resolved paths, so the expected values are built on the canonical
    // form of the folder too.
    const auto w = std::filesystem::canonical(dir.file("w"));
    // The first argument holds the wished-for views, the second the folders that are bound
    // writable. The entries are listed out of order and partly contradict each other, so the
    // result shows the sorting and the precedence as well as the filtering.
    const auto mounts = protected_mounts(
        {
            {dir.file("w/link/config.toml"), View::Masked},    // through a link: its real place
            {dir.file("w/state/keys/inner"), View::ReadOnly},  // below a masked folder: hidden
            {dir.file("w/state/keys"), View::Masked},
            {dir.file("w/state"), View::ReadOnly},
            {dir.file("w/state/config.toml"), View::ReadOnly}, // masking wins
            {dir.file("w/state/missing/deep.toml"), View::Masked}, // below a read-only mount
            {dir.file("w/new/deep.toml"), View::Masked},           // missing: no mount
            {dir.file("w/new/other"), View::ReadOnly, true},
            {dir.file("w/new.toml"), View::Masked},
            {dir.file("w/deep/er/secret"), View::Masked},          // its folders pinned
            {dir.file("elsewhere.toml"), View::ReadOnly},      // /tmp outside every bind: hidden
            {"/proc/self", View::Masked},
            {"relative/path", View::Masked},
        },
        {w});
    // The list runs from shallow to deep, so an outer mount never covers an inner one. w/deep and
    // w/deep/er were not asked for: they are pinned because the secret lies below them. w/state
    // needs no pin, having a read-only mount of its own. config.toml was asked for as masked and
    // as read-only and appears once, as masked.
    EXPECT_EQ(mounts, (std::vector<ProtectedMount>{{w / "state", Kind::ReadOnly},
                                                   {w / "deep", Kind::Pin},
                                                   {w / "state/config.toml", Kind::MaskFile},
                                                   {w / "state/keys", Kind::MaskFolder},
                                                   {w / "deep/er", Kind::Pin},
                                                   {w / "deep/er/secret", Kind::MaskFile}}));
}

TEST(ProtectedMounts, MissingPathsAreWatchedForCreationNotMounted) {
    qorva_testkit::TempDir dir{"qorva-mounts"};
    dir.write("w/state/config.toml", "x");
    // Through this link the entry w/link/keys must come out as w/state/keys, the place where the
    // missing folder would really appear.
    std::filesystem::create_directory_symlink(dir.file("w/state"), dir.file("w/link"));
    using View = ProtectedPath::View;
    const auto w = std::filesystem::canonical(dir.file("w"));
    const std::vector<ProtectedPath> paths{
        {dir.file("w/state/config.toml"), View::Masked},    // exists: mounted, not watched
        {dir.file("w/link/keys"), View::Masked, true},      // through a link: its real place
        {dir.file("w/new/deep.toml"), View::Masked},        // below a missing folder
        {dir.file("w/.quorvel-core.toml"), View::Masked},
        {dir.file("w/.quorvel-core.toml"), View::ReadOnly}, // once
        {dir.file("elsewhere.toml"), View::Masked},         // outside every bind
        {"relative/path", View::Masked},
    };
    // Three of the seven entries remain: the existing file, the path outside the bind and the
    // relative one drop out, and the twice-named file is reported once. The order is that of the
    // input.
    EXPECT_EQ(creatable_protected_paths(paths, {w}),
              (std::vector<std::filesystem::path>{w / "state/keys", w / "new/deep.toml", w / ".quorvel-core.toml"}));
    // The same input goes through the mounting side: whatever it returns must exist already,
    // because bubblewrap would have to create a missing mount point in the user's tree.
    for (const auto& mount : protected_mounts(paths, {w}))
        EXPECT_TRUE(std::filesystem::exists(mount.path)) << mount.path;
}

TEST(BubblewrapArguments, NetworkWorkspaceInTmpAndLimits) {
    BubblewrapInvocation invocation;
    invocation.program = "bwrap";
    // Network access adds "--share-net" after "--unshare-all", which would otherwise cut it off.
    // It also brings in the two resolver folders below /run, since the tmpfs placed on /run hides
    // them.
    invocation.network = NetworkPolicy::Kind::AllowAll;
    // A workspace below /tmp has to be bound after the tmpfs on /tmp, or the tmpfs would hide it.
    // In the first argument test, with a workspace elsewhere, the bind comes before it.
    invocation.workspace = "/tmp/w";
    invocation.cwd = "/tmp/w";
    invocation.memory_limit_bytes = 1048576;
    // A negative time limit is clamped: -5 turns into "--cpu=0". The memory limit is passed on in
    // bytes unchanged, as "--as=1048576".
    invocation.cpu_time_limit_secs = -5;
    invocation.prlimit_program = "/usr/bin/prlimit";
    // Descriptor 3 is the step program, bound read-only to its place below /dev; 4 is the report
    // descriptor named on the step's command line. NoUnixSockets appears there as the word
    // "seccomp".
    invocation.step = SandboxStepMount{3, false, SocketRule::NoUnixSockets, 4};
    invocation.argv = {"true"};
    // The programs nest from the outside in: bwrap starts the step, the step starts prlimit, and
    // prlimit starts the command. Each "--" ends the options of one of them, so that it does not
    // read those of the next.
    EXPECT_EQ(bubblewrap_arguments(invocation), (std::vector<std::string>{"bwrap",
                                                                          "--die-with-parent",
                                                                          "--new-session",
                                                                          "--unshare-all",
                                                                          "--share-net",
                                                                          "--cap-drop",
                                                                          "ALL",
                                                                          "--ro-bind",
                                                                          "/",
                                                                          "/",
                                                                          "--dev",
                                                                          "/dev",
                                                                          "--proc",
                                                                          "/proc",
                                                                          "--tmpfs",
                                                                          "/tmp",
                                                                          "--tmpfs",
                                                                          "/run",
                                                                          "--ro-bind-fd",
                                                                          "3",
                                                                          "/dev/quorvel-core/sandbox-step",
                                                                          "--ro-bind-try",
                                                                          "/run/systemd/resolve",
                                                                          "/run/systemd/resolve",
                                                                          "--ro-bind-try",
                                                                          "/run/resolvconf",
                                                                          "/run/resolvconf",
                                                                          "--bind",
                                                                          "/tmp/w",
                                                                          "/tmp/w",
                                                                          "--chdir",
                                                                          "/tmp/w",
                                                                          "--",
                                                                          "/dev/quorvel-core/sandbox-step",
                                                                          "--sandbox-step",
                                                                          "seccomp",
                                                                          "4",
                                                                          "--",
                                                                          "/usr/bin/prlimit",
                                                                          "--as=1048576",
                                                                          "--cpu=0",
                                                                          "--",
                                                                          "true"}));
}

TEST(ShellQuoting, QuotesOnlyWhatNeedsIt) {
    // Letters, digits, "-", "_" and "." mean nothing special to a shell here, so the word stays as
    // it is.
    EXPECT_EQ(quote_shell_arg("plain-arg_1.txt"), "plain-arg_1.txt");
    // Without the quotes an empty argument would vanish from the command line.
    EXPECT_EQ(quote_shell_arg(""), "''");
    EXPECT_EQ(quote_shell_arg("a b"), "'a b'");
    // A single quote cannot stand inside single quotes, so the text is closed, an escaped quote is
    // added, and the quoting is opened again: it, then the quote, then s.
    EXPECT_EQ(quote_shell_arg("it's"), "'it'\\''s'");
    // The single quotes keep the outer shell from expanding $HOME; only the inner one sees it.
    EXPECT_EQ(shell_command_line({"/bin/sh", "-c", "echo $HOME"}), "/bin/sh -c 'echo $HOME'");
}

// ---- bubblewrap: real runs --------------------------------------------------------------------

class Bubblewrap : public ::testing::Test {
protected:
    // The probe runs before each test of the fixture. Where the host does not permit a sandbox the
    // tests are skipped with the probe's reason and do not fail.
    void SetUp() override {
        if (auto probe = BubblewrapBackend().probe(); !probe)
            GTEST_SKIP() << "bubblewrap cannot create a sandbox here: " << probe.error();
    }

    // GoogleTest builds a new fixture object for each test, so no test sees the files that another
    // left in its workspace.
    BubblewrapBackend backend;
    qorva_testkit::TempDir workspace{"qorva-bwrap"};
};

TEST_F(Bubblewrap, WritablePathsBesideTheWorkspace) {
    qorva_testkit::TempDir state{"qorva-state"};
    qorva_testkit::TempDir other{"qorva-other"};
    SandboxPolicy policy;
    // The second path does not exist. It must neither make the run fail nor open its existing
    // parent folder for writing, which the script tries with other/x.
    policy.writable_paths = {state.path(), other.path() / "missing"};
    // Each write prints its own word for success or refusal, so the output shows which one went
    // through. The host's files are checked afterwards, because a write into a private mount would
    // also look like a success from inside.
    auto out = backend.execute(
        policy, shell("echo s > '" + state.file("cache.json").string() +
                          "' && echo state-ok; echo o > '" + other.file("x").string() +
                          "' 2>/dev/null || echo other-refused",
                      workspace.path()));
    ASSERT_TRUE(out.has_value()) << out.error().display();
    EXPECT_EQ(out->stdout_bytes, "state-ok\nother-refused\n");
    EXPECT_EQ(state.read("cache.json"), "s\n");
    EXPECT_FALSE(std::filesystem::exists(other.file("x")));
}

// The program's own state inside a workspace, as a sandboxed command must see it: the secrets
// empty, the rest frozen; a missing one is not stood in for (nothing is made in the tree), and a
// command that creates it is named in the run's notes.
TEST_F(Bubblewrap, ProtectedPathsAreMaskedOrReadOnly) {
    using View = ProtectedPath::View;
    // The secrets hold recognisable text, so a leak would show up directly in the compared output.
    // notes.txt is protected by no entry and shows that the rest of the folder stays readable and
    // writable.
    workspace.write("data/config.toml", "api_key = \"sk-secret-1\"\n");
    workspace.write("data/keys/signer.pub", "sk-secret-2\n");
    workspace.write("data/sessions/index.json", "[]\n");
    workspace.write("data/notes.txt", "free\n");
    workspace.make_dir("fresh");
    // Outside every writable bind (and outside the private /tmp) a secret is masked as well.
    struct Outside {
        // The process number keeps test processes running at the same time apart. The destructor
        // removes the folder even when an ASSERT leaves the test early.
        std::filesystem::path dir = std::filesystem::path("/var/tmp") / ("qorva-mask-" + std::to_string(::getpid()));
        Outside() { std::filesystem::create_directories(dir); }
        ~Outside() { std::filesystem::remove_all(dir); }
    } outside;
    { std::ofstream(outside.dir / ".env") << "KEY=sk-secret-3\n"; }

    SandboxPolicy policy = policy_with_path();
    // The first three entries and the last exist before the runs; the other three are missing, and
    // only those can lead to notes.
    policy.protected_paths = {
        {workspace.file("data/config.toml"), View::Masked},
        {workspace.file("data/keys"), View::Masked},
        {workspace.file("data/sessions"), View::ReadOnly},
        {workspace.file("fresh/config.toml"), View::Masked},
        {workspace.file("top.toml"), View::Masked},
        {workspace.file("later/keys"), View::ReadOnly, /*folder=*/true},
        {outside.dir / ".env", View::Masked},
    };
    // Notes name resolved paths, so the expected ones are built on the canonical workspace.
    const auto real = std::filesystem::canonical(workspace.path());
    struct Case {
        std::string command;
        std::string expected;
        std::vector<std::string> notes;
    };
    // The cases share one workspace and run in order, so their places matter: the one that looks
    // for missing files must come before the one that creates them, and the check after the loop
    // takes the latter by its index, 7. In that case fresh/other is written too, but it is not
    // protected and therefore gets no note.
    const std::vector<Case> cases{
        {"cat data/config.toml; sort data/config.toml; grep -r . data | sort", "data/notes.txt:free\ndata/sessions/index.json:[]\n", {}},
        {"echo 'x = 1' >> data/config.toml 2>/dev/null || echo config-refused", "config-refused\n", {}},
        {"ls -A data/keys; echo k > data/keys/new 2>/dev/null || echo keys-refused", "keys-refused\n", {}},
        {"cat data/sessions/index.json; echo x >> data/sessions/index.json 2>/dev/null || echo sessions-refused",
         "[]\nsessions-refused\n", {}},
        {"echo n >> data/notes.txt && echo notes-ok", "notes-ok\n", {}},
        // Moving the folder away would leave room for a new one in its place.
        {"mv data data-old 2>/dev/null || echo move-refused", "move-refused\n", {}},
        // Nothing stood in for the missing ones while the commands above ran.
        {"ls -A fresh; test -e top.toml || test -e later || echo none-there", "none-there\n", {}},
        {"echo y > fresh/config.toml && echo t > top.toml && mkdir -p later/keys && echo w > fresh/other && echo made",
         "made\n",
         {created_protected_path_note(real / "fresh/config.toml"), created_protected_path_note(real / "top.toml"),
          created_protected_path_note(real / "later/keys")}},
        {"cat '" + (outside.dir / ".env").string() + "'; head '" + (outside.dir / ".env").string() + "'", "", {}},
    };
    // Every case is a run of its own with the same policy, so the mounts are worked out anew each
    // time. The command is attached to the checks, since the cases share these lines.
    for (const auto& c : cases) {
        auto out = backend.execute(policy, shell(c.command, workspace.path()));
        ASSERT_TRUE(out.has_value()) << out.error().display();
        EXPECT_EQ(out->stdout_bytes, c.expected) << c.command << "\n" << out->stderr_bytes;
        EXPECT_EQ(out->notes, c.notes) << c.command;
    }
    // The masks exist only inside the sandbox: on the host the secret still has its content, and
    // the refused writes left no trace.
    EXPECT_EQ(workspace.read("data/config.toml"), "api_key = \"sk-secret-1\"\n");
    EXPECT_EQ(workspace.read("data/sessions/index.json"), "[]\n");
    EXPECT_FALSE(std::filesystem::exists(workspace.file("data/keys/new")));
    // The second line comes from the case that appends to this file, which shows that allowed
    // writes do reach the host.
    EXPECT_EQ(workspace.read("data/notes.txt"), "free\nn\n");
    // The notes wait for the user, each once.
    auto kept = take_user_notes(real);
    // Taking the notes empties the store for this workspace, so the second call finds nothing.
    EXPECT_EQ(kept, cases[7].notes);
    EXPECT_TRUE(take_user_notes(real).empty());
}

// The view the program installs reaches every run, beside what a policy names.
TEST_F(Bubblewrap, InstalledProtectedPathsApplyToEveryRun) {
    workspace.write(".env", "KEY=sk-installed\n");
    // The source is a function, so the backend can ask it for the current paths. The path is
    // captured by value, which keeps the function independent of the fixture's lifetime.
    set_protected_paths_source([path = workspace.file(".env")] {
        return std::vector<ProtectedPath>{{path, ProtectedPath::View::Masked}};
    });
    // The source is shared by the whole process. The destructor takes it out again even after a
    // failed ASSERT, so it cannot affect later tests.
    struct Uninstall {
        ~Uninstall() { set_protected_paths_source({}); }
    } uninstall;
    // The policy names no protected path. cat succeeds on the masked file but prints nothing,
    // which leaves "end" as the only output.
    auto out = backend.execute(policy_with_path(), shell("cat .env; echo end", workspace.path()));
    ASSERT_TRUE(out.has_value()) << out.error().display();
    EXPECT_EQ(out->stdout_bytes, "end\n");
}

TEST_F(Bubblewrap, IsAvailable) {
    // SetUp has already skipped the test where the probe fails, so the backend must report itself
    // as available here.
    EXPECT_TRUE(backend.is_available());
    EXPECT_EQ(backend.name(), "bubblewrap");
}

TEST_F(Bubblewrap, ExactOutputAndExitCode) {
    // The same script as in the test without a sandbox, with the same bytes and code expected;
    // only the reported kind differs.
    auto out =
        backend.execute(SandboxPolicy{}, shell("echo hi; echo err >&2; exit 3", workspace.path()));
    ASSERT_TRUE(out.has_value()) << out.error().display();
    EXPECT_EQ(*out, (SandboxOutput{"hi\n", "err\n", 3, SandboxKind::Bubblewrap, {}}));
}

TEST_F(Bubblewrap, WorkspaceWritableRestReadOnlyTmpPrivate) {
    qorva_testkit::TempDir outside{"qorva-outside"};
    // A path outside the workspace and outside /tmp: writing there meets the read-only root and
    // not the private tmpfs.
    const auto host_home_probe =
        std::filesystem::path("/var/tmp") / ("qorva-sandbox-probe-" + std::to_string(::getpid()));
    // Four places are tried: the workspace, another temporary folder, /var/tmp and /tmp. The final
    // count leaves out names that begin with "qorva-", such as mount points of the tests' own
    // folders, so the 1 is the scratch file and nothing of the host's /tmp is visible.
    auto out = backend.execute(
        SandboxPolicy{},
        shell("echo ok > inside.txt && echo inside-ok; "
              "echo x > '" +
                  outside.file("escaped.txt").string() +
                  "' 2>/dev/null || echo outside-refused; "
                  "echo x > '" +
                  host_home_probe.string() +
                  "' 2>/dev/null || echo var-refused; "
                  "echo t > /tmp/scratch && echo tmp-ok; ls -A /tmp | grep -v '^qorva-' | wc -l",
              workspace.path()));
    ASSERT_TRUE(out.has_value()) << out.error().display();
    EXPECT_EQ(out->stdout_bytes, "inside-ok\noutside-refused\nvar-refused\ntmp-ok\n1\n");
    EXPECT_EQ(workspace.read("inside.txt"), "ok\n");
    EXPECT_FALSE(std::filesystem::exists(outside.file("escaped.txt")));
    EXPECT_FALSE(std::filesystem::exists(host_home_probe));
    // The write to /tmp succeeded inside, but it went to the sandbox's own tmpfs and is gone with
    // it.
    EXPECT_FALSE(std::filesystem::exists("/tmp/scratch"));
}

TEST_F(Bubblewrap, StandardInputIsDevNull) {
    // Only the link is read, so the check says what descriptor 0 is without reading from it.
    auto out =
        backend.execute(SandboxPolicy{}, shell("readlink /proc/self/fd/0", workspace.path()));
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(out->stdout_bytes, "/dev/null\n");
}

TEST_F(Bubblewrap, LoopbackOfTheHostOnlyWithNetworkAllowed) {
    Listener listener;
    // /dev/tcp is a feature of bash and not of a plain sh, which is why the commands below name
    // bash. "connected" is printed only if the redirection could open the connection.
    const std::string script =
        "exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(listener.port()) + " && echo connected";
    SandboxPolicy policy;
    policy.network = NetworkPolicy::deny();
    auto denied = backend.execute(policy, {{"bash", "-c", script}, workspace.path()});
    ASSERT_TRUE(denied.has_value()) << denied.error().display();
    EXPECT_EQ(denied->stdout_bytes, "");
    EXPECT_NE(denied->exit_code, 0);

    policy.network = NetworkPolicy::allow_all();
    // The counterpart with the same listener and script: it shows that the refusal above came from
    // the policy and not from a broken listener.
    auto allowed = backend.execute(policy, {{"bash", "-c", script}, workspace.path()});
    ASSERT_TRUE(allowed.has_value()) << allowed.error().display();
    EXPECT_EQ(allowed->stdout_bytes, "connected\n");
    EXPECT_EQ(allowed->exit_code, 0);
}

TEST_F(Bubblewrap, AllowlistIsRefusedBeforeAnythingStarts) {
    SandboxPolicy policy;
    // bubblewrap can share the network or cut it off but cannot filter by name, so the backend
    // reports an unsupported policy and does not pick a wider or a narrower one by itself.
    policy.network = NetworkPolicy::allowlist({"example.org"});
    auto out = backend.execute(policy, shell("touch ran", workspace.path()));
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().display(),
              "sandbox policy not supported by this backend: bubblewrap has no DNS-name "
              "allowlist; use NetworkPolicy::Deny or NetworkPolicy::AllowAll");
    // The file would lie in the writable workspace, so its absence shows that the command did not
    // run.
    EXPECT_FALSE(std::filesystem::exists(workspace.file("ran")));
}

TEST_F(Bubblewrap, RefusesBadCommandsWithExactTexts) {
    struct Case {
        SandboxCommand command;
        std::string text;
    };
    // Each entry breaks one precondition and keeps the rest valid, so the text can only come from
    // that check: no argv, an empty program name, a relative cwd, a cwd that does not exist.
    const Case cases[] = {
        {{{}, workspace.path()}, "sandbox child execution failed: empty argv"},
        {{{""}, workspace.path()}, "sandbox child execution failed: argv[0] is empty"},
        {{{"true"}, std::filesystem::path("work")},
         "sandbox child execution failed: cwd work must be absolute"},
        {{{"true"}, workspace.file("missing")},
         "sandbox child execution failed: cwd " + workspace.file("missing").string() +
             " is not a directory"},
    };
    for (const auto& c : cases) {
        auto out = backend.execute(SandboxPolicy{}, c.command);
        ASSERT_FALSE(out.has_value()) << c.text;
        EXPECT_EQ(out.error().display(), c.text);
    }
    // A folder deeper than a path may name is one, but unusable: the reason says so.
    {
        // Each name of 250 characters is below Linux's limit of 255 for a name, but 18 levels of
        // 251 with the slash make 4518, above the 4096 a path may have.
        const std::string name(250, 'd');
        std::string deep = workspace.path().string();
        // The folders are made relative to an open descriptor, one level at a time, because the
        // full path soon becomes too long for mkdir or open.
        int fd = ::open(workspace.path().c_str(), O_RDONLY | O_DIRECTORY);
        for (int level = 0; level < 18 && fd >= 0; ++level) {
            ASSERT_EQ(::mkdirat(fd, name.c_str(), 0755), 0);
            const int next = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY);
            ::close(fd);
            // The parent is closed and the child becomes the new starting point, so only one
            // descriptor is open at a time. If openat failed, fd would be negative and the loop
            // would stop.
            fd = next;
            deep += "/" + name;
        }
        ASSERT_GE(fd, 0);
        ::close(fd);
        auto out = backend.execute(SandboxPolicy{}, shell("true", deep));
        // Removed before the checks that may leave the test, and from the top folder, whose own
        // path is short enough.
        EXPECT_EQ(std::system(("rm -rf '" + workspace.path().string() + "/" + name + "'").c_str()), 0);
        ASSERT_FALSE(out.has_value());
        EXPECT_EQ(out.error().display(),
                  "sandbox child execution failed: cwd " + deep + " cannot be used: File name too long (os error 36)");
    }
    SandboxPolicy bad_env;
    // An "=" in a name would move the border between name and value: "A=B" with the value "x"
    // would reach the child as A with the value "B=x".
    bad_env.env = {{"A=B", "x"}};
    auto out = backend.execute(bad_env, shell("true", workspace.path()));
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().display(),
              "sandbox child execution failed: env key \"A=B\" contains '=' or a control "
              "character or NUL");
}

TEST_F(Bubblewrap, ChildEnvironmentHoldsOnlyAllowedNames) {
    // The second argument stands in for the parent's environment, so the test does not depend on
    // that of the machine. The program path is taken from the fixture's backend.
    BubblewrapBackend with_parent(backend.program(), [] {
        return EnvPairs{{"OPENAI_API_KEY", "sk-live"},
                        {"QUORVEL_VAULT_PASSPHRASE", "hunter2"},
                        {"PATH", "/usr/bin:/bin"}};
    });
    SandboxPolicy policy;
    // The policy is built from the same pairs, with no further input. The two secrets must be
    // missing from the child, PATH passes, and the scrubbing adds TMPDIR and npm_config_cache,
    // both pointing into the private /tmp.
    policy.env = build_scrubbed_env({}, EnvPairs{{"OPENAI_API_KEY", "sk-live"},
                                                 {"QUORVEL_VAULT_PASSPHRASE", "hunter2"},
                                                 {"PATH", "/usr/bin:/bin"}});
    auto out =
        with_parent.execute(policy, shell("tr '\\0' '\\n' < /proc/$$/environ", workspace.path()));
    ASSERT_TRUE(out.has_value()) << out.error().display();
    // bwrap itself sets PWD, a pass-through name, to the directory it starts the child in.
    EXPECT_EQ(out->stdout_bytes, "PATH=/usr/bin:/bin\nTMPDIR=/tmp\nnpm_config_cache=/tmp/.npm\nPWD=" +
                                     std::filesystem::canonical(workspace.path()).string() + "\n");
}

TEST_F(Bubblewrap, PolicyTimeoutKillsTheTreeAndDropsTheOutput) {
    // The last digit differs from the markers of the other tests in this process, so one test's
    // leftovers are not counted against another.
    const std::string marker = "8." + std::to_string(::getpid()) + "2";
    SandboxPolicy policy;
    policy.timeout = 300ms;
    // setsid moves one sleep into a session and process group of its own, where a kill of the
    // command's group would miss it. It must be gone as well, so the whole sandbox has to end.
    auto out = backend.execute(policy, shell("echo early; sleep " + marker + " & setsid sleep " +
                                                 marker + " & sleep " + marker + "; wait",
                                             workspace.path()));
    ASSERT_FALSE(out.has_value());
    // Although "early" was printed before the 300 ms ran out, the caller gets only the error.
    EXPECT_EQ(out.error().display(), "sandbox child timed out");
    EXPECT_EQ(survivors_after_wait(marker), std::vector<std::string>{});
}

TEST_F(Bubblewrap, CallerDeadlineAbandonsAndKillsTheTree) {
    const std::string marker = "8." + std::to_string(::getpid()) + "3";
    // The same tree of processes as above, but the limit comes from the caller's bounds and not
    // from the policy. That gives the kind Abandoned where the policy's own timeout gives "timed
    // out".
    auto out = backend.execute(
        SandboxPolicy{},
        shell("sleep " + marker + " & setsid sleep " + marker + " & sleep " + marker + "; wait",
              workspace.path()),
        RunBounds{qorva_runtime::CancelToken::never(), std::chrono::steady_clock::now() + 300ms});
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().kind(), SandboxError::Kind::Abandoned);
    EXPECT_EQ(survivors_after_wait(marker), std::vector<std::string>{});
}

TEST_F(Bubblewrap, StreamedLinesArriveWhileTheCommandRuns) {
    // The command prints "first" and then waits for a file that the test creates only when it
    // has received that line; with output delivered at the end it would print "late".
    std::vector<SandboxStreamEvent> events;
    const auto go = workspace.file("go");
    auto result = backend.execute_streaming(
        SandboxPolicy{},
        shell("echo first; i=0; while [ ! -e go ] && [ $i -lt 200 ]; do sleep 0.05; "
              "i=$((i+1)); done; [ -e go ] && echo second || echo late",
              workspace.path()),
        RunBounds{}, [&](SandboxStreamEvent event) {
            // The file is made inside the callback, while the command is still waiting. It lies in
            // the workspace, which is bound into the sandbox, so the script sees it there.
            if (std::holds_alternative<StdoutEvent>(event) &&
                std::get<StdoutEvent>(event).bytes == "first\n")
                std::ofstream(go) << "go";
            events.push_back(std::move(event));
        });
    ASSERT_TRUE(result.has_value()) << result.error().display();
    EXPECT_EQ(events,
              (std::vector<SandboxStreamEvent>{StdoutEvent{"first\n"}, StdoutEvent{"second\n"},
                                               ExitEvent{SandboxKind::Bubblewrap, 0}}));
}

TEST_F(Bubblewrap, LargeOutputIsCompleteUpToTheCap) {
    // 300000 bytes are more than the 64 KiB a Linux pipe holds by default, so the command can only
    // finish if the backend reads while it runs. The zero bytes are turned into x to make the
    // output printable.
    auto out = backend.execute(SandboxPolicy{},
                               shell("head -c 300000 /dev/zero | tr '\\0' x", workspace.path()));
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(out->stdout_bytes, std::string(300000, 'x'));
}

TEST_F(Bubblewrap, MemoryLimitApplies) {
    SandboxPolicy policy;
    // 64 * 1024 * 1024 is 67108864 bytes. ulimit -v reports the address space in units of 1024
    // bytes, hence 65536 in the output.
    policy.memory_limit_bytes = 64ull * 1024 * 1024;
    auto out = backend.execute(policy, shell("ulimit -v", workspace.path()));
    ASSERT_TRUE(out.has_value()) << out.error().display();
    EXPECT_EQ(out->stdout_bytes, "65536\n");
}

TEST_F(Bubblewrap, WorksForAnUnprivilegedUser) {
    // Dropping to another user needs root.
    if (::geteuid() != 0) GTEST_SKIP() << "already unprivileged: every other test covers it";
    const auto setpriv = std::filesystem::path("/usr/bin/setpriv");
    if (!std::filesystem::exists(setpriv)) GTEST_SKIP() << "no setpriv to drop privileges with";
    // bwrap started as "nobody" through a wrapper, as a normal user would start it.
    qorva_testkit::TempDir tools{"qorva-bwrap-wrapper"};
    // The wrapper takes the place of bwrap and hands its arguments on unchanged through "$@"; exec
    // keeps it from staying as an extra process in between.
    const auto wrapper =
        tools.write("bwrap-as-nobody", "#!/bin/sh\nexec " + setpriv.string() +
                                           " --reuid=65534 --regid=65534 --clear-groups " +
                                           backend.program().string() + " \"$@\"\n");
    // The wrapper itself is started by root, its owner, before the change of user, so rights for
    // the owner are enough.
    std::filesystem::permissions(wrapper, std::filesystem::perms::owner_all);
    // User 65534 does not own the workspace, so it needs rights for everyone there to be able to
    // write the file f.
    std::filesystem::permissions(workspace.path(), std::filesystem::perms::all);
    BubblewrapBackend as_nobody(wrapper);
    // The fixture's probe ran as root, which does not tell whether an unprivileged user may create
    // a sandbox here; hence a probe through the wrapper.
    ASSERT_TRUE(as_nobody.probe().has_value()) << as_nobody.probe().error();
    auto out =
        as_nobody.execute(SandboxPolicy{}, shell("id -u; echo w > f && cat f; echo x > /usr/x "
                                                 "2>/dev/null || echo ro",
                                                 workspace.path()));
    ASSERT_TRUE(out.has_value()) << out.error().display();
    // The three lines show the dropped user, a write to the workspace that worked, and /usr still
    // refused.
    EXPECT_EQ(out->stdout_bytes, "65534\nw\nro\n");
}

TEST(BubblewrapProbe, MissingProgramIsUnavailableAndLogged) {
    // The capture must exist before the first call, since it is what collects the records that the
    // probe logs.
    qorva_base::LogCapture capture;
    BubblewrapBackend missing("/nonexistent/bwrap");
    EXPECT_FALSE(missing.is_available());
    EXPECT_FALSE(missing.is_available());
    const auto records = capture.records_for("qorva_sandbox");
    ASSERT_EQ(records.size(), 2u); // not cached: probed and logged again
    EXPECT_EQ(records[0].level, qorva_base::LogLevel::Error);
    EXPECT_EQ(records[0].message, "bubblewrap (bwrap) not found on this host; sandbox disabled.");
}

TEST(BubblewrapProbe, FailingBwrapIsUnavailable) {
    qorva_testkit::TempDir tools{"qorva-bwrap-fake"};
    // This program can be started but fails, unlike the missing one above. The reason then joins
    // its exit code with what it wrote to standard error, without the final newline.
    const auto fake = tools.write("bwrap", "#!/bin/sh\necho 'bwrap: No permissions' >&2\nexit 1\n");
    std::filesystem::permissions(fake, std::filesystem::perms::owner_all);
    BubblewrapBackend failing(fake);
    auto probe = failing.probe();
    ASSERT_FALSE(probe.has_value());
    EXPECT_EQ(probe.error(), "exit code 1: bwrap: No permissions");
    EXPECT_FALSE(failing.is_available());
}

} // namespace
} // namespace qorva_sandbox
