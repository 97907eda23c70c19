#include <algorithm>
#include <arpa/inet.h>
#include <cstring>
#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <netinet/in.h>
#include <optional>
#include <pwd.h>
#include <qorva_runtime/process.hpp>
#include <qorva_sandbox/backends.hpp>
#include <qorva_sandbox/socket_rule.hpp>
#include <qorva_sandbox/step.hpp>
#include <qorva_testkit/process.hpp>
#include <qorva_testkit/temp.hpp>
#include <stdexcept>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace qorva_sandbox {
namespace {
namespace socket_reach_test {

namespace fs = std::filesystem;

/// A Unix socket bound at `path` (a leading NUL: an abstract name): a listener for a stream one,
/// a receiver for a datagram one.
class UnixSocket {
public:
    explicit UnixSocket(std::string path, int type = SOCK_STREAM) : m_path(std::move(path)) {
        m_fd = ::socket(AF_UNIX, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        if (m_path.size() >= sizeof addr.sun_path)
            throw std::runtime_error("socket path too long: " + m_path);
        std::memcpy(addr.sun_path, m_path.data(), m_path.size());
        const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + m_path.size());
        if (m_fd < 0 || ::bind(m_fd, reinterpret_cast<sockaddr*>(&addr), length) != 0 ||
            (type == SOCK_STREAM && ::listen(m_fd, 16) != 0))
            throw std::runtime_error("cannot bind " + m_path + ": " + std::strerror(errno));
    }
    ~UnixSocket() {
        ::close(m_fd);
        if (!m_path.empty() && m_path.front() != '\0') ::unlink(m_path.c_str());
    }
    UnixSocket(const UnixSocket&) = delete;
    UnixSocket& operator=(const UnixSocket&) = delete;

    /// Whether a datagram arrived (the socket does not block).
    [[nodiscard]] bool received_anything() const {
        char byte;
        return ::recv(m_fd, &byte, 1, 0) >= 0;
    }
    /// The name it has now (a socket renamed after its bind keeps its fd).
    void moved_to(std::string path) { m_path = std::move(path); }

private:
    std::string m_path;
    int m_fd = -1;
};

/// A folder outside the sandbox's private /tmp, which its read-only root shows as it is (a home
/// stands for it here: tests write nothing into the user's own).
struct OutsideDir {
    fs::path dir = fs::path("/var/tmp") / ("qorva-sockets-" + std::to_string(::getpid()));
    OutsideDir() { fs::create_directories(dir); }
    ~OutsideDir() {
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }
};

std::string rule_name(const ::testing::TestParamInfo<SocketRule>& info) {
    return info.param == SocketRule::OwnSockets ? "Landlock" : "Seccomp";
}

/// Each road of the sandbox: Landlock's where this kernel has its socket rule, the seccomp
/// filter's everywhere.
class SocketReach : public ::testing::TestWithParam<SocketRule> {
protected:
    void SetUp() override {
        if (auto probe = BubblewrapBackend().probe(); !probe)
            GTEST_SKIP() << "bubblewrap cannot create a sandbox here: " << probe.error();
        if (!fs::exists("/usr/bin/python3")) GTEST_SKIP() << "no python3 to open sockets with";
        if (GetParam() == SocketRule::OwnSockets) {
            if (const auto probe = probe_socket_rule(); probe.rule != SocketRule::OwnSockets)
                GTEST_SKIP() << "this kernel has no Landlock socket rule: " << probe.why;
        }
        backend = std::make_unique<BubblewrapBackend>(default_bubblewrap_program(),
                                                      std::function<EnvPairs()>{}, GetParam());
        policy.env = {{"PATH", "/usr/local/bin:/usr/bin:/bin"}};
    }

    [[nodiscard]] bool landlock() const { return GetParam() == SocketRule::OwnSockets; }

    /// What the sandboxed python prints for `script` (written to the workspace) and `args`.
    std::string python(const std::string& script, std::vector<std::string> args = {}) {
        workspace.write("probe.py", script);
        SandboxCommand command{{"python3", "probe.py"}, workspace.path()};
        command.argv.insert(command.argv.end(), args.begin(), args.end());
        auto out = backend->execute(policy, std::move(command));
        if (!out) return "run failed: " + out.error().display();
        last_notes = out->notes;
        return out->stdout_bytes + (out->exit_code == 0 ? ""
                                                        : "exit " + std::to_string(out->exit_code) +
                                                              ": " + out->stderr_bytes);
    }

    std::unique_ptr<BubblewrapBackend> backend;
    SandboxPolicy policy;
    qorva_testkit::TempDir workspace{"qorva-bwrap"};
    std::vector<std::string> last_notes;
};

/// Connects to each path given and prints the errno, or "connected".
constexpr std::string_view connect_script = R"py(import socket, sys
for path in sys.argv[1:]:
    try:
        socket.socket(socket.AF_UNIX).connect(path)
        print("connected")
    except OSError as e:
        print(e.errno)
)py";

/// A throw-away OpenSSH server on 127.0.0.1 that lets this user in with a key of its own, and a
/// ControlMaster connection to it held open as a user's `ControlMaster auto` leaves one: its
/// socket in `control_dir`, the key and the rest in a folder below /tmp, which the sandbox hides.
class SshMaster {
public:
    SshMaster(const fs::path& control_dir) : m_control(control_dir / "cm-%C") {}
    SshMaster(const SshMaster&) = delete;
    SshMaster& operator=(const SshMaster&) = delete;

    /// Starts both; the error says what is missing or failed.
    std::string start() {
        if (!fs::exists("/usr/sbin/sshd") || !fs::exists("/usr/bin/ssh") ||
            !fs::exists("/usr/bin/ssh-keygen"))
            return "no OpenSSH server here";
        if (::geteuid() == 0) fs::create_directories("/run/sshd"); // its privilege separation
        for (const char* key : {"host", "user"}) {
            auto made = qorva_testkit::run_capture(
                {"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", m_dir.file(key).string()});
            if (!made || made->exit_code != 0) return "ssh-keygen failed";
        }
        const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof addr;
        if (::bind(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::getsockname(probe, reinterpret_cast<sockaddr*>(&addr), &length) != 0)
            return "no free port";
        ::close(probe);
        m_port = std::to_string(ntohs(addr.sin_port));
        m_dir.write("sshd_config",
                    "ListenAddress 127.0.0.1:" + m_port + "\nHostKey " +
                        m_dir.file("host").string() + "\nAuthorizedKeysFile " +
                        m_dir.file("user.pub").string() +
                        "\nPidFile none\nStrictModes no\nUsePAM no\nPasswordAuthentication no\n"
                        "PermitRootLogin prohibit-password\n");
        m_server = spawn({"/usr/sbin/sshd", "-D", "-e", "-f", m_dir.file("sshd_config").string(),
                          "-E", m_dir.file("sshd.log").string()});
        const passwd* user = ::getpwuid(::geteuid());
        if (user == nullptr) return "no name for this user";
        m_dir.write("ssh_config",
                    "Host target\n  HostName 127.0.0.1\n  Port " + m_port + "\n  User " +
                        user->pw_name + "\n  IdentityFile " + m_dir.file("user").string() +
                        "\n  StrictHostKeyChecking no\n  UserKnownHostsFile " +
                        m_dir.file("known").string() + "\n  BatchMode yes\n  ControlPath " +
                        m_control.string() + "\n");
        // The server is up once a client gets in.
        for (int attempt = 0; attempt < 200; ++attempt) {
            if (auto in = host_ssh({"-o", "ControlMaster=no", "target", "true"});
                in && in->exit_code == 0)
                break;
            if (attempt == 199) return "the server let no client in: " + m_dir.read("sshd.log");
            ::usleep(100'000);
        }
        m_master = spawn({"/usr/bin/ssh", "-F", m_dir.file("ssh_config").string(), "-N", "-o",
                          "ControlMaster=yes", "target"});
        for (int attempt = 0; attempt < 200; ++attempt) {
            if (auto up = host_ssh({"-O", "check", "target"}); up && up->exit_code == 0) return "";
            ::usleep(100'000);
        }
        return "the master connection did not come up";
    }

    /// `ssh -F <config> args…` run on the host.
    std::expected<qorva_testkit::CaptureResult, std::string>
    host_ssh(std::vector<std::string> args) const {
        args.insert(args.begin(), {"ssh", "-F", m_dir.file("ssh_config").string()});
        return qorva_testkit::run_capture(args);
    }
    /// The master's socket, as a client names it.
    [[nodiscard]] std::string control_path() const {
        auto name = host_ssh({"-G", "target"});
        const std::string key = "\ncontrolpath ";
        const std::string text = name ? "\n" + name->stdout_text : "";
        const auto at = text.find(key);
        return at == std::string::npos
                   ? ""
                   : text.substr(at + key.size(), text.find('\n', at + 1) - at - key.size());
    }
    [[nodiscard]] const std::string& port() const { return m_port; }

private:
    /// `argv` running until this goes (a process handle kills its group when destroyed).
    static std::optional<qorva_runtime::Process> spawn(const std::vector<std::string>& argv) {
        auto started = qorva_runtime::ProcessBuilder(argv[0])
                           .args({argv.begin() + 1, argv.end()})
                           .stdin_null()
                           .stdout_null()
                           .stderr_null()
                           .spawn();
        if (!started) return std::nullopt;
        return std::move(*started);
    }

    qorva_testkit::TempDir m_dir{"qorva-sshd"};
    fs::path m_control;
    std::string m_port;
    // The master last: it goes before the server it is connected to.
    std::optional<qorva_runtime::Process> m_server;
    std::optional<qorva_runtime::Process> m_master;
};

// An agent outside, a socket in the workspace and one below it, one renamed after its bind (as
// ssh's ControlMaster does) and one hard-linked under another name: each refused, whatever the
// network rule; the host's own clients still reach them, and nothing was made in the tree.
TEST_P(SocketReach, TheHostsSocketsAreRefusedWhateverTheirName) {
    OutsideDir outside;
    const auto agent = (outside.dir / "agent.sock").string();
    workspace.make_dir("sub");
    const auto real = fs::canonical(workspace.path());
    const auto in_workspace = (real / "run.sock").string();
    const auto below = (real / "sub/s.sock").string();
    const UnixSocket listeners[] = {UnixSocket(agent), UnixSocket(in_workspace), UnixSocket(below)};
    UnixSocket master((outside.dir / "cm-user@host.XXXXtmp").string());
    const auto control_path = (outside.dir / "cm-user@host:22").string();
    ASSERT_EQ(::rename((outside.dir / "cm-user@host.XXXXtmp").c_str(), control_path.c_str()), 0);
    master.moved_to(control_path);
    const auto linked = (outside.dir / "linked.sock").string();
    ASSERT_EQ(::link(agent.c_str(), linked.c_str()), 0);
    const std::vector<std::string> targets{agent, in_workspace, below, control_path, linked};
    for (const auto& network : {NetworkPolicy::deny(), NetworkPolicy::allow_all()}) {
        policy.network = network;
        EXPECT_EQ(python(std::string(connect_script), targets), "13\n13\n13\n13\n13\n");
    }
    for (const auto& path : targets) {
        const int client = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path, path.data(), path.size());
        EXPECT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << path;
        ::close(client);
    }
    std::vector<std::string> entries;
    for (const auto& entry : fs::recursive_directory_iterator(real))
        entries.push_back(entry.path().lexically_relative(real).string());
    std::sort(entries.begin(), entries.end());
    EXPECT_EQ(entries, (std::vector<std::string>{"probe.py", "run.sock", "sub", "sub/s.sock"}));
}

// A real ssh master connection, as `ControlMaster auto` leaves one open on a user's machine: its
// socket is bound under a temporary name and linked to the ControlPath. A command in the sandbox
// that names it runs nothing on the far side, with the network off and on, while the host's own
// client still uses it.
TEST_P(SocketReach, AnOpenSshMasterConnectionCannotBeUsed) {
    OutsideDir outside;
    SshMaster ssh(outside.dir);
    if (const auto why = ssh.start(); !why.empty()) GTEST_SKIP() << why;
    const auto control = ssh.control_path();
    ASSERT_TRUE(fs::exists(control)) << control;
    const passwd* user = ::getpwuid(::geteuid());
    ASSERT_NE(user, nullptr);
    const std::string marker = "ran-on-the-far-side";
    for (const auto& network : {NetworkPolicy::deny(), NetworkPolicy::allow_all()}) {
        policy.network = network;
        // Everything the client needs is on its command line: the key and the host's config stay
        // in the hidden /tmp, so only the master's socket could let it in.
        auto out = backend->execute(
            policy,
            {{"ssh", "-F", "/dev/null", "-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=no",
              "-o", "UserKnownHostsFile=/dev/null", "-o", "ControlPath=" + control, "-p",
              ssh.port(), std::string(user->pw_name) + "@127.0.0.1", "echo " + marker},
             workspace.path()});
        ASSERT_TRUE(out.has_value()) << out.error().display();
        EXPECT_NE(out->exit_code, 0);
        EXPECT_EQ(out->stdout_bytes.find(marker), std::string::npos) << out->stdout_bytes;
        const std::string refusal =
            landlock() ? "Control socket connect(" + control + "): Permission denied"
                       : "muxclient: socket(): Permission denied";
        EXPECT_NE(out->stderr_bytes.find(refusal), std::string::npos) << out->stderr_bytes;
    }
    auto host = ssh.host_ssh({"-o", "ControlMaster=no", "target", "echo " + marker});
    ASSERT_TRUE(host.has_value()) << host.error();
    EXPECT_EQ(host->stdout_text, marker + "\n") << host->stderr_text;
}

// What a command makes for itself: a forkserver pool, an asyncio server on a socket file, a
// multiprocessing manager, an abstract name of its own. With Landlock they work in both modes;
// without it they are refused, and the run's result names the rule once.
TEST_P(SocketReach, ACommandsOwnSocketsWorkWithLandlockAndAreNamedWithout) {
    const std::string script = R"py(import asyncio, multiprocessing, socket

async def serve():
    async def echo(reader, writer):
        writer.write(await reader.read(5))
        await writer.drain()
        writer.close()
    server = await asyncio.start_unix_server(echo, "/tmp/echo.sock")
    reader, writer = await asyncio.open_unix_connection("/tmp/echo.sock")
    writer.write(b"hello")
    await writer.drain()
    print((await reader.read(5)).decode())
    writer.close()
    server.close()

if __name__ == "__main__":
    with multiprocessing.get_context("forkserver").Pool(2) as pool:
        print(sum(pool.map(abs, [-1, -2, -3])))
    asyncio.run(serve())
    with multiprocessing.Manager() as manager:
        print(len(manager.list([1, 2])))
    own = socket.socket(socket.AF_UNIX)
    own.bind("\0qorva-own-" + str(__import__("os").getpid()))
    own.listen()
    socket.socket(socket.AF_UNIX).connect(own.getsockname())
    print("abstract")
)py";
    for (const auto& network : {NetworkPolicy::deny(), NetworkPolicy::allow_all()}) {
        policy.network = network;
        const auto out = python(script);
        if (landlock()) {
            EXPECT_EQ(out, "6\nhello\n2\nabstract\n");
            EXPECT_TRUE(last_notes.empty());
        } else {
            EXPECT_TRUE(out.starts_with("exit 1: ")) << out;
            ASSERT_EQ(last_notes.size(), 1u);
            EXPECT_TRUE(last_notes[0].starts_with("Note: this sandbox makes no Unix socket: "))
                << last_notes[0];
        }
    }
    // Stream pairs stay on both roads (fork pools, Node's IPC, make's jobserver), and a command
    // that makes no socket gets no note.
    EXPECT_EQ(
        python(
            "import socket\na, b = socket.socketpair()\na.send(b'x')\nprint(b.recv(1).decode())\n"),
        "x\n");
    EXPECT_TRUE(last_notes.empty());
}

// With the host's network comes its abstract namespace: a datagram pair (with its flags) sends to
// no host socket, by abstract name or by path, and a plain socket reaches no abstract listener.
// Loopback TCP still works.
TEST_P(SocketReach, DatagramPairsAndAbstractNamesReachNoHostSocket) {
    OutsideDir outside;
    const std::string name = "qorva-abstract-" + std::to_string(::getpid());
    const UnixSocket abstract_receiver(std::string(1, '\0') + name + "-dgram", SOCK_DGRAM);
    const UnixSocket path_receiver((outside.dir / "dgram.sock").string(), SOCK_DGRAM);
    const UnixSocket abstract_listener(std::string(1, '\0') + name);
    const std::string script = R"py(import socket, sys
def attempt(act):
    try:
        act()
        print("ok")
    except OSError as e:
        print(e.errno)
pair = []
attempt(lambda: pair.extend(socket.socketpair(socket.AF_UNIX, socket.SOCK_DGRAM | socket.SOCK_CLOEXEC)))
attempt(lambda: pair[0].sendto(b"x", "\0" + sys.argv[1] + "-dgram"))
attempt(lambda: pair[0].sendto(b"x", sys.argv[2]))
attempt(lambda: socket.socket(socket.AF_UNIX).connect("\0" + sys.argv[1]))
)py";
    policy.network = NetworkPolicy::allow_all();
    // Landlock: the pair is made, its sends are refused (EPERM for the scope, EACCES by path);
    // seccomp: no pair at all, so nothing further can happen (IndexError aside).
    const auto out = python(script, {name, (outside.dir / "dgram.sock").string()});
    if (landlock()) {
        EXPECT_EQ(out, "ok\n1\n13\n1\n");
    } else {
        EXPECT_TRUE(out.starts_with("13\n")) << out;
    }
    EXPECT_FALSE(abstract_receiver.received_anything());
    EXPECT_FALSE(path_receiver.received_anything());
}

INSTANTIATE_TEST_SUITE_P(Roads, SocketReach,
                         ::testing::Values(SocketRule::OwnSockets, SocketRule::NoUnixSockets),
                         rule_name);

// Neither road reads the host's sockets: thousands of them, and one in another user's 0700
// folder (which bwrap in its namespace could not enter even as root), fail no run.
TEST(SocketReachCost, ManySocketsAndOtherUsersFoldersFailNoRun) {
    if (auto probe = BubblewrapBackend().probe(); !probe)
        GTEST_SKIP() << "bubblewrap cannot create a sandbox here: " << probe.error();
    OutsideDir outside;
    fs::create_directories(outside.dir / "many");
    // Past 3,000 a socket list no longer fit on bwrap's command line; as many as descriptors allow.
    rlimit files{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
    const int count =
        static_cast<int>(std::min<rlim_t>(3500, files.rlim_cur > 200 ? files.rlim_cur - 200 : 0));
    std::vector<std::unique_ptr<UnixSocket>> sockets;
    for (int i = 0; i < count; ++i)
        sockets.push_back(
            std::make_unique<UnixSocket>((outside.dir / "many" / std::to_string(i)).string()));
    const fs::path other = outside.dir / "keyring-other";
    fs::create_directories(other);
    const UnixSocket control((other / "control").string());
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(other.c_str(), 65534, 65534), 0);
    }
    fs::permissions(other, fs::perms::owner_all);
    qorva_testkit::TempDir workspace{"qorva-bwrap"};
    SandboxPolicy policy;
    policy.env = {{"PATH", "/usr/local/bin:/usr/bin:/bin"}};
    for (const auto rule : {SocketRule::OwnSockets, SocketRule::NoUnixSockets}) {
        if (rule == SocketRule::OwnSockets && probe_socket_rule().rule != rule) continue;
        const BubblewrapBackend backend(default_bubblewrap_program(), {}, rule);
        auto out = backend.execute(policy, {{"/bin/sh", "-c", "echo ran"}, workspace.path()});
        ASSERT_TRUE(out.has_value()) << out.error().display();
        EXPECT_EQ(out->stdout_bytes, "ran\n") << out->stderr_bytes;
        EXPECT_EQ(out->exit_code, 0);
    }
}

// A step that cannot restrict runs nothing, and the run's result says why: here bwrap starts it
// with a rule it does not know, as a step of another version would meet.
TEST(SandboxStep, AStepThatCannotRestrictRunsNothing) {
    if (auto probe = BubblewrapBackend().probe(); !probe)
        GTEST_SKIP() << "bubblewrap cannot create a sandbox here: " << probe.error();
    qorva_testkit::TempDir tools{"qorva-bwrap-fake"};
    const auto fake = tools.write("bwrap", "#!/bin/sh\n"
                                           "for a; do shift; case $a in landlock|seccomp) "
                                           "a=unknown;; esac; set -- \"$@\" \"$a\"; done\n"
                                           "exec " +
                                               default_bubblewrap_program().string() + " \"$@\"\n");
    fs::permissions(fake, fs::perms::owner_all);
    qorva_testkit::TempDir workspace{"qorva-bwrap"};
    const BubblewrapBackend backend(fake);
    auto out =
        backend.execute(SandboxPolicy{}, {{"/bin/sh", "-c", "echo ran > ran"}, workspace.path()});
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().display(),
              "sandbox child execution failed: the sandbox could not hold the command to its "
              "own Unix sockets (the sandbox step does not know the rule unknown); nothing "
              "was run");
    EXPECT_FALSE(fs::exists(workspace.file("ran")));
}

TEST(SandboxStep, ReportsAreReadLineByLine) {
    EXPECT_EQ(read_step_report(""), StepReport{});
    EXPECT_EQ(read_step_report("restricted landlock\n"),
              (StepReport{SocketRule::OwnSockets, std::nullopt, 0}));
    EXPECT_EQ(read_step_report("restricted seccomp\nrefused 3\n"),
              (StepReport{SocketRule::NoUnixSockets, std::nullopt, 3}));
    EXPECT_EQ(read_step_report("failed Landlock refused the ruleset: EPERM\n"),
              (StepReport{std::nullopt, "Landlock refused the ruleset: EPERM", 0}));
    EXPECT_EQ(read_step_report("later words\nrefused x\n"), StepReport{});
}

// Where the binary no longer has a path (an upgrade replaced it under the running program), bwrap
// copies it from its descriptor instead of binding it.
TEST(BubblewrapArguments, AReplacedBinaryIsCopiedIntoTheSandbox) {
    BubblewrapInvocation invocation;
    invocation.workspace = "/home/u/project";
    invocation.cwd = "/home/u/project";
    invocation.step = SandboxStepMount{3, true, SocketRule::OwnSockets, 4};
    invocation.argv = {"true"};
    const auto args = bubblewrap_arguments(invocation);
    const auto at = std::find(args.begin(), args.end(), "--ro-bind-data");
    ASSERT_NE(at, args.end());
    EXPECT_EQ(std::vector<std::string>(at - 2, at + 3),
              (std::vector<std::string>{"--perms", "0555", "--ro-bind-data", "3",
                                        "/dev/quorvel-core/sandbox-step"}));
    EXPECT_EQ(std::vector<std::string>(args.end() - 6, args.end()),
              (std::vector<std::string>{"/dev/quorvel-core/sandbox-step", "--sandbox-step",
                                        "landlock", "4", "--", "true"}));
}

} // namespace socket_reach_test
} // namespace
} // namespace qorva_sandbox
