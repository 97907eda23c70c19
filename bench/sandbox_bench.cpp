// The Bash command policy on long commands, and what the sandbox adds to starting a command.
//
//   check_bash_command/N         an ordinary multi-line script of N bytes (no refusal)
//   check_bash_command_hostile/N N bytes built to make a backtracking search re-scan the text
//                                from every candidate start (readers, interpreters, awk)
//   start_true_unsandboxed       `true` through the no-sandbox backend
//   start_true_bubblewrap        `true` through the bubblewrap backend (skipped when bwrap cannot
//                                create a sandbox here)
//   host_sockets/R/N/W           the same while another host process listens on N Unix sockets
//                                where the sandbox shows them (W 0: /var/tmp) or hides them (W 1:
//                                /tmp), on road R (0 Landlock, skipped where the kernel lacks its
//                                socket rule; 1 the seccomp filter): each N should cost what N = 0
//                                costs; child_cpu_ms is the CPU the command's own processes used
//   git_status_on_the_host       what one Git tool call cost while git ran on the host: the
//                                repository's configuration listed, then `git status` with the
//                                overrides in the environment (two host processes)
//   git_tool/OP                  one Git tool call as it is now (two sandboxed runs: the listing
//                                and the operation), in a repository of 50 files in a workspace
//                                of 200 folders: 0 status, 1 diff, 2 log
//
// The time per byte of the two check benchmarks should stay flat from 1 KiB to 100 KiB. On a
// machine that other work loads, compare the host_sockets rows from one run with
// --benchmark_repetitions=12 --benchmark_enable_random_interleaving=true, so that the rows with
// and without sockets meet the same load.

#include <benchmark/benchmark.h>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <qorva_runtime/process.hpp>
#include <qorva_sandbox/backends.hpp>
#include <qorva_testkit/forked.hpp>
#include <qorva_tools/files/git_tool.hpp>
#include <qorva_tools/shell/command_policy.hpp>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace {

std::string repeat_to(std::string_view unit, std::size_t size) {
    std::string text;
    text.reserve(size + unit.size());
    while (text.size() < size)
        text += unit;
    text.resize(size);
    return text;
}

constexpr std::string_view ordinary_unit =
    "cd build && cmake --build . -j8 2>&1 | tee build.log; grep -n 'error' build.log | head -20\n"
    "for f in src/*.cpp; do echo \"$f\"; wc -l \"$f\"; done || true\n"
    "python3 scripts/gen.py --out gen/ && git status --porcelain | sort\n";

constexpr std::string_view hostile_unit =
    "cat tee less echo $A_B awk python -c ~ $HOME /home/ node -e ~ bash -c $HOME ";

void check_command(benchmark::State& state, std::string_view unit) {
    const std::string command = repeat_to(unit, static_cast<std::size_t>(state.range(0)));
    if (qorva_tools::check_bash_command(command)) {
        state.SkipWithError("the benchmark command was refused");
        return;
    }
    for (auto _ : state)
        benchmark::DoNotOptimize(qorva_tools::check_bash_command(command));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(command.size()));
}

void check_bash_command(benchmark::State& state) {
    check_command(state, ordinary_unit);
}
void check_bash_command_hostile(benchmark::State& state) {
    check_command(state, hostile_unit);
}

BENCHMARK(check_bash_command)->Arg(1024)->Arg(10 * 1024)->Arg(100 * 1024);
BENCHMARK(check_bash_command_hostile)->Arg(1024)->Arg(10 * 1024)->Arg(100 * 1024);

/// CPU seconds the reaped children of this process have used so far (bwrap, the step, the shell).
double children_cpu_seconds() {
    rusage usage{};
    ::getrusage(RUSAGE_CHILDREN, &usage);
    const auto seconds = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
    };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

void start_true(benchmark::State& state, const qorva_sandbox::SandboxBackend& backend) {
    qorva_sandbox::SandboxPolicy policy;
    policy.env = {{"PATH", "/usr/bin:/bin"}};
    const double cpu_before = children_cpu_seconds();
    for (auto _ : state) {
        auto out =
            backend.execute(policy, qorva_sandbox::SandboxCommand{{"/bin/true"}, std::nullopt});
        if (!out || out->exit_code != 0) {
            state.SkipWithError("running true failed");
            return;
        }
    }
    // What the command's own processes cost, apart from the wall time that a busy machine's
    // scheduler stretches: the figure to compare across socket counts on a loaded machine.
    state.counters["child_cpu_ms"] = benchmark::Counter(
        (children_cpu_seconds() - cpu_before) * 1e3 / static_cast<double>(state.iterations()));
}

void start_true_unsandboxed(benchmark::State& state) {
    start_true(state, qorva_sandbox::NoSandboxBackend());
}

void start_true_bubblewrap(benchmark::State& state) {
    const qorva_sandbox::BubblewrapBackend backend;
    if (auto probe = backend.probe(); !probe) {
        state.SkipWithError(("bubblewrap cannot create a sandbox here: " + probe.error()).c_str());
        return;
    }
    start_true(state, backend);
}

BENCHMARK(start_true_unsandboxed)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(start_true_bubblewrap)->Unit(benchmark::kMicrosecond)->UseRealTime();

/// `count` listening Unix sockets in a fresh folder below `parent`, held by a process of their
/// own as the machine's other programs hold theirs (this process holding them would time the copy
/// of its own descriptor table at every start, which no user's machine pays); closed and removed
/// at the end.
struct HostSockets {
    std::filesystem::path dir;
    std::unique_ptr<qorva_testkit::ForkedChild> holder;
    int bound = 0;

    HostSockets(const std::filesystem::path& parent, int count) {
        dir = parent / ("qorva-socket-bench-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir);
        holder = std::make_unique<qorva_testkit::ForkedChild>(
            [this, count](qorva_testkit::ForkedChild::Pipes pipes) {
                rlimit files{};
                if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
                    files.rlim_cur = files.rlim_max;
                    ::setrlimit(RLIMIT_NOFILE, &files);
                }
                int made = 0;
                for (; made < count; ++made) {
                    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
                    sockaddr_un addr{};
                    addr.sun_family = AF_UNIX;
                    const std::string path = (dir / std::to_string(made)).string();
                    std::memcpy(addr.sun_path, path.data(), path.size());
                    if (fd < 0 ||
                        ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
                        ::listen(fd, 1) != 0)
                        break;
                }
                const std::string line = std::to_string(made) + "\n";
                (void)!::write(pipes.to_parent, line.data(), line.size());
                qorva_testkit::wait_for_close(pipes.from_parent);
                return 0;
            });
        const std::string made = holder->read_line();
        bound = made.empty() ? 0 : std::stoi(made);
    }
    ~HostSockets() {
        holder.reset();
        std::error_code error;
        std::filesystem::remove_all(dir, error);
    }
};

void host_sockets(benchmark::State& state) {
    const auto rule = state.range(0) == 0 ? qorva_sandbox::SocketRule::OwnSockets
                                          : qorva_sandbox::SocketRule::NoUnixSockets;
    if (rule == qorva_sandbox::SocketRule::OwnSockets &&
        qorva_sandbox::probe_socket_rule().rule != rule) {
        state.SkipWithError("this kernel has no Landlock socket rule");
        return;
    }
    const qorva_sandbox::BubblewrapBackend backend(qorva_sandbox::default_bubblewrap_program(), {},
                                                   rule);
    if (auto probe = backend.probe(); !probe) {
        state.SkipWithError(("bubblewrap cannot create a sandbox here: " + probe.error()).c_str());
        return;
    }
    const int count = static_cast<int>(state.range(1));
    const HostSockets sockets(state.range(2) == 0 ? "/var/tmp" : "/tmp", count);
    if (sockets.bound != count) {
        state.SkipWithError("cannot bind that many sockets here");
        return;
    }
    start_true(state, backend);
}

BENCHMARK(host_sockets)
    ->ArgsProduct({{0, 1}, {0, 10000}, {0, 1}})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

/// A workspace of 200 folders holding a repository of 50 committed files, one of them changed.
struct GitWorkspace {
    std::filesystem::path root;
    std::filesystem::path repo;
    bool ready = false;

    GitWorkspace() {
        char name[] = "/tmp/qorva-git-bench-XXXXXX";
        if (::mkdtemp(name) == nullptr) return;
        root = name;
        repo = root / "repo";
        for (int i = 0; i < 200; ++i)
            std::filesystem::create_directories(root / "other" / std::to_string(i % 20) /
                                                std::to_string(i));
        std::filesystem::create_directories(repo / "src");
        for (int i = 0; i < 50; ++i)
            std::ofstream(repo / "src" / (std::to_string(i) + ".txt")) << "line " << i << "\n";
        const std::string git = "git -C '" + repo.string() + "' ";
        ready = std::system((git + "init -q -b main && " + git + "add -A && " + git +
                             "-c user.name=b -c user.email=b@b commit -qm init")
                                .c_str()) == 0;
        std::ofstream(repo / "src" / "0.txt") << "changed\n";
    }
    ~GitWorkspace() {
        std::error_code error;
        if (!root.empty()) std::filesystem::remove_all(root, error);
    }
};

// The earlier road: both steps as host processes.
void git_status_on_the_host(benchmark::State& state) {
    GitWorkspace workspace;
    if (!workspace.ready) {
        state.SkipWithError("no git repository could be made");
        return;
    }
    for (auto _ : state) {
        auto list =
            qorva_runtime::ProcessBuilder("git")
                .args({"config", "--list", "--name-only", "--includes", "--show-scope", "-z"})
                .cwd(workspace.repo)
                .stdin_null()
                .stdout_capture(1 << 20)
                .stderr_null();
        auto listed = qorva_runtime::run(list, qorva_runtime::CancelToken::never());
        auto status = qorva_runtime::ProcessBuilder("git")
                          .args({"status", "--porcelain=v1", "--branch"})
                          .cwd(workspace.repo)
                          .stdin_null()
                          .stdout_capture(8 << 20)
                          .stderr_capture(8 << 20);
        for (const auto& [index, pair] : {std::pair{0, std::pair{"core.hooksPath", "/dev/null"}},
                                          std::pair{1, std::pair{"core.fsmonitor", "false"}},
                                          std::pair{2, std::pair{"core.pager", "cat"}}}) {
            status.env("GIT_CONFIG_KEY_" + std::to_string(index), pair.first);
            status.env("GIT_CONFIG_VALUE_" + std::to_string(index), pair.second);
        }
        status.env("GIT_CONFIG_COUNT", "3");
        auto out = qorva_runtime::run(status, qorva_runtime::CancelToken::never());
        if (!listed || !out || !out->success()) {
            state.SkipWithError("git status failed");
            return;
        }
    }
}

void git_tool(benchmark::State& state) {
    if (auto probe = qorva_sandbox::BubblewrapBackend().probe(); !probe) {
        state.SkipWithError(("bubblewrap cannot create a sandbox here: " + probe.error()).c_str());
        return;
    }
    GitWorkspace workspace;
    if (!workspace.ready) {
        state.SkipWithError("no git repository could be made");
        return;
    }
    const qorva_tools::git::GitTool tool(
        qorva_tools::git::GitSources{.select_backend = {},
                                     .parent_env = {},
                                     .workspace = [&] { return workspace.root; },
                                     .guard = {}});
    const char* ops[] = {"status", "diff", "log"};
    const nlohmann::json input{{"op", ops[state.range(0)]}, {"cwd", workspace.repo.string()}};
    for (auto _ : state) {
        auto out = tool.execute(input);
        if (out.is_error) {
            state.SkipWithError(out.output.c_str());
            return;
        }
    }
}

BENCHMARK(git_status_on_the_host)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(git_tool)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond)->UseRealTime();

} // namespace
