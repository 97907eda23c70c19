#include <qorva_sandbox/host_sockets.hpp>

#include <qorva_sandbox/backends.hpp>
#include <qorva_sandbox/socket_filter.hpp>
#include <qorva_testkit/temp.hpp>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace qorva_sandbox {
namespace {
namespace host_sockets_test {

namespace fs = std::filesystem;

/// A Unix socket listening at `path` (a leading NUL: an abstract name); connections complete in
/// the kernel's backlog without accept.
class UnixListener {
public:
    explicit UnixListener(std::string path) : m_path(std::move(path)) {
        m_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        if (m_path.size() >= sizeof addr.sun_path) throw std::runtime_error("socket path too long: " + m_path);
        std::memcpy(addr.sun_path, m_path.data(), m_path.size());
        const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + m_path.size());
        if (m_fd < 0 || ::bind(m_fd, reinterpret_cast<sockaddr*>(&addr), length) != 0 || ::listen(m_fd, 16) != 0)
            throw std::runtime_error("cannot listen at " + m_path + ": " + std::strerror(errno));
    }
    ~UnixListener() {
        ::close(m_fd);
        if (!m_path.empty() && m_path.front() != '\0') ::unlink(m_path.c_str());
    }
    UnixListener(const UnixListener&) = delete;
    UnixListener& operator=(const UnixListener&) = delete;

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

TEST(UnixSocketPaths, PathEntriesOnceInTableOrder) {
    const std::string table =
        "Num       RefCount Protocol Flags    Type St Inode Path\n"
        "0000000000000000: 00000002 00000000 00010000 0001 01 158906 /home/u/.ssh/agent.sock\n"
        "0000000000000000: 00000003 00000000 00000000 0001 03    79\n"
        "0000000000000000: 00000002 00000000 00010000 0001 01  2331 @/tmp/.X11-unix/X0\n"
        "0000000000000000: 00000002 00000000 00010000 0001 01  2332 relative.sock\n"
        "0000000000000000: 00000003 00000000 00000000 0001 03  9021 /home/u/.ssh/agent.sock\n"
        "0000000000000000: 00000002 00000000 00010000 0005 01  9022 /home/u/with blank.sock\n"
        "0000000000000000: 00000002 00000000 00010000 0001 01  9023 /home/u/two\n"
        "lines.sock\n"
        "0000000000000000: 00000002 00000000 00010000 0001 01  9024 /run/user/1000/bus";
    EXPECT_EQ(unix_socket_paths(table),
              (std::vector<fs::path>{"/home/u/.ssh/agent.sock", "/home/u/with blank.sock", "/home/u/two\nlines.sock",
                                     "/run/user/1000/bus"}));
    EXPECT_TRUE(unix_socket_paths("").empty());
    EXPECT_TRUE(unix_socket_paths("Num       RefCount Protocol Flags    Type St Inode Path\n").empty());
}

// The listing of this process: a socket it binds is among the masks, a socket file nobody listens
// on (left by a program that ended) is not.
TEST(HostSocketMasks, ListsWhatIsBoundNow) {
    qorva_testkit::TempDir dir{"qorva-sockets"};
    const auto live = dir.file("live.sock").string();
    const UnixListener listener(live);
    {
        const UnixListener gone(dir.file("gone.sock").string());
    }
    auto masks = host_socket_masks();
    ASSERT_TRUE(masks.has_value()) << masks.error();
    const auto has = [&masks](const fs::path& path) {
        return std::any_of(masks->begin(), masks->end(), [&path](const ProtectedPath& mask) {
            return mask.path == path && mask.view == ProtectedPath::View::Masked;
        });
    };
    EXPECT_TRUE(has(live));
    EXPECT_FALSE(has(dir.file("gone.sock")));
}

TEST(ProtectedMounts, SocketsAreMaskedLikeFilesOtherKindsAreNot) {
    qorva_testkit::TempDir dir{"qorva-mounts"};
    dir.make_dir("w/sub");
    const auto w = fs::canonical(dir.file("w"));
    const UnixListener listener((w / "sub/agent.sock").string());
    ASSERT_EQ(::mkfifo((w / "pipe").c_str(), 0600), 0);
    using Kind = ProtectedMount::Kind;
    const auto mounts = protected_mounts({{w / "sub/agent.sock", ProtectedPath::View::Masked},
                                          {w / "pipe", ProtectedPath::View::Masked}},
                                         {w});
    EXPECT_EQ(mounts, (std::vector<ProtectedMount>{{w / "sub", Kind::Pin}, {w / "sub/agent.sock", Kind::MaskFile}}));
}

class HostSockets : public ::testing::Test {
protected:
    void SetUp() override {
        if (auto probe = BubblewrapBackend().probe(); !probe)
            GTEST_SKIP() << "bubblewrap cannot create a sandbox here: " << probe.error();
        if (!fs::exists("/usr/bin/python3")) GTEST_SKIP() << "no python3 to open sockets with";
        policy.env = {{"PATH", "/usr/local/bin:/usr/bin:/bin"}};
    }

    /// What the sandboxed python prints for `script` (written to the workspace) and `args`.
    std::string python(const std::string& script, std::vector<std::string> args = {}) {
        workspace.write("probe.py", script);
        SandboxCommand command{{"python3", "probe.py"}, workspace.path()};
        command.argv.insert(command.argv.end(), args.begin(), args.end());
        auto out = backend.execute(policy, std::move(command));
        if (!out) return "run failed: " + out.error().display();
        return out->stdout_bytes + (out->exit_code == 0 ? "" : "exit " + std::to_string(out->exit_code) + ": " + out->stderr_bytes);
    }

    BubblewrapBackend backend;
    SandboxPolicy policy;
    qorva_testkit::TempDir workspace{"qorva-bwrap"};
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

// An agent in the home, a socket in the workspace and one below it: each refused, whatever the
// network rule; the host's own clients still reach them, and nothing was made in the tree.
TEST_F(HostSockets, TheHostsSocketsAreRefused) {
    OutsideDir outside;
    const auto agent = (outside.dir / "agent.sock").string();
    workspace.make_dir("sub");
    const auto real = fs::canonical(workspace.path());
    const auto in_workspace = (real / "run.sock").string();
    const auto below = (real / "sub/s.sock").string();
    const UnixListener listeners[] = {UnixListener(agent), UnixListener(in_workspace), UnixListener(below)};
    for (const auto& network : {NetworkPolicy::deny(), NetworkPolicy::allow_all()}) {
        policy.network = network;
        const auto refused = network.kind == NetworkPolicy::Kind::Deny ? "111\n111\n111\n" : "13\n13\n13\n";
        EXPECT_EQ(python(std::string(connect_script), {agent, in_workspace, below}), refused);
    }
    policy.network = NetworkPolicy::deny();
    // The same run reaches a socket of its own in the workspace.
    EXPECT_EQ(python(std::string(connect_script) + R"py(
own = socket.socket(socket.AF_UNIX)
own.bind("own.sock")
own.listen()
socket.socket(socket.AF_UNIX).connect("own.sock")
print("own")
)py"),
              "own\n");
    for (const auto& path : {agent, in_workspace, below}) {
        struct stat info {};
        ASSERT_EQ(::lstat(path.c_str(), &info), 0) << path;
        EXPECT_TRUE(S_ISSOCK(info.st_mode)) << path;
    }
    std::vector<std::string> entries;
    for (const auto& entry : fs::recursive_directory_iterator(real)) entries.push_back(entry.path().lexically_relative(real).string());
    std::sort(entries.begin(), entries.end());
    EXPECT_EQ(entries, (std::vector<std::string>{"own.sock", "probe.py", "run.sock", "sub", "sub/s.sock"}));
}

// What commands make for themselves keeps working without network: a forkserver pool and an
// asyncio server on a socket file in the sandbox's /tmp.
TEST_F(HostSockets, CommandsOwnSocketsWorkWithoutNetwork) {
    EXPECT_EQ(python(R"py(import asyncio, multiprocessing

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
)py"),
              "6\nhello\n");
}

// With the host's network comes its abstract namespace: the run makes no Unix socket, so the
// host's abstract listener (a display's, a bus's) is out of reach; socketpair and loopback TCP
// work. Without network the run has a namespace of its own, where neither name nor port is bound.
TEST_F(HostSockets, NetworkRunsMakeNoUnixSocket) {
    const std::string name = "qorva-abstract-" + std::to_string(::getpid());
    const UnixListener abstract(std::string(1, '\0') + name);
    const int tcp = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof addr;
    ASSERT_EQ(::bind(tcp, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(tcp, 16), 0);
    ASSERT_EQ(::getsockname(tcp, reinterpret_cast<sockaddr*>(&addr), &length), 0);
    const std::string script = R"py(import socket, sys
def attempt(make):
    try:
        make()
        print("ok")
    except OSError as e:
        print(e.errno)
attempt(lambda: socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM))
attempt(lambda: socket.socket(socket.AF_UNIX).connect("\0" + sys.argv[1]))
attempt(lambda: socket.socketpair())
attempt(lambda: socket.create_connection(("127.0.0.1", int(sys.argv[2]))))
)py";
    const auto port = std::to_string(ntohs(addr.sin_port));
    policy.network = NetworkPolicy::allow_all();
    EXPECT_EQ(python(script, {name, port}), "13\n13\nok\nok\n");
    policy.network = NetworkPolicy::deny();
    EXPECT_EQ(python(script, {name, port}), "ok\n111\nok\n111\n");
    ::close(tcp);
}

// The filter reaches bwrap on its descriptor in a run with network, and only there.
TEST(SocketFilterDescriptor, GivenToBwrapOnlyWithNetwork) {
    qorva_testkit::TempDir tools{"qorva-bwrap-fake"};
    const auto fake = tools.write("bwrap", "#!/bin/sh\n"
                                           "for a; do case $a in --seccomp|--share-net) printf '%s ' \"$a\";; esac; done\n"
                                           "wc -c <&3 2>/dev/null || echo no-descriptor\n");
    fs::permissions(fake, fs::perms::owner_all);
    const BubblewrapBackend backend(fake);
    const auto filter = unix_socket_filter();
    ASSERT_TRUE(filter.has_value()) << filter.error();
    SandboxPolicy policy;
    policy.network = NetworkPolicy::allow_all();
    auto with = backend.execute(policy, {{"true"}, tools.path()});
    ASSERT_TRUE(with.has_value()) << with.error().display();
    EXPECT_EQ(with->stdout_bytes, "--share-net --seccomp " + std::to_string(filter->size()) + "\n");
    policy.network = NetworkPolicy::deny();
    auto without = backend.execute(policy, {{"true"}, tools.path()});
    ASSERT_TRUE(without.has_value()) << without.error().display();
    EXPECT_EQ(without->stdout_bytes, "no-descriptor\n");
}

// A socket the host removes between the table's read and bwrap's mounts fails bwrap's set-up,
// before the command starts: the run is made again over a fresh table, and a set-up failure that
// names no vanished socket is the run's own.
TEST(HostSocketMasks, ASocketGoneDuringTheSetUpIsReadAgainNotAFailedRun) {
    OutsideDir outside;
    const fs::path socket = outside.dir / "vanishing.sock";
    UnixListener listener(socket.string()); // bound while the fake runs: listed in the table
    qorva_testkit::TempDir tools{"qorva-bwrap-fake"};
    const fs::path tries = tools.path() / "tries";
    const auto fake = tools.write(
        "bwrap", "#!/bin/sh\n"
                 "echo x >> '" + tries.string() + "'\n"
                 "if [ -S '" + socket.string() + "' ]; then rm -f '" + socket.string() + "'\n"
                 "  echo \"bwrap: Can't mkdir parents for " + socket.string() + ": Read-only file system\" >&2; exit 1; fi\n"
                 "echo ran\n");
    fs::permissions(fake, fs::perms::owner_all);
    const BubblewrapBackend backend(fake);
    auto out = backend.execute(SandboxPolicy{}, {{"true"}, tools.path()});
    ASSERT_TRUE(out.has_value()) << out.error().display();
    EXPECT_EQ(out->exit_code, 0) << out->stderr_bytes;
    EXPECT_EQ(out->stdout_bytes, "ran\n");
    EXPECT_EQ(tools.read("tries"), "x\nx\n");

    // bwrap's own failure over nothing that went away is reported as it is, once.
    const auto failing = tools.write("bwrap-fails", "#!/bin/sh\necho 'bwrap: No permissions' >&2\nexit 1\n");
    fs::permissions(failing, fs::perms::owner_all);
    auto refused = BubblewrapBackend(failing).execute(SandboxPolicy{}, {{"true"}, tools.path()});
    ASSERT_TRUE(refused.has_value()) << refused.error().display();
    EXPECT_EQ(refused->exit_code, 1);
    EXPECT_EQ(refused->stderr_bytes, "bwrap: No permissions\n");
}

} // namespace host_sockets_test
} // namespace
} // namespace qorva_sandbox
