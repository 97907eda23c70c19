// The Bash command policy on long commands, and what the sandbox adds to starting a command.
//
//   check_bash_command/N         an ordinary multi-line script of N bytes (no refusal)
//   check_bash_command_hostile/N N bytes built to make a backtracking search re-scan the text
//                                from every candidate start (readers, interpreters, awk)
//   start_true_unsandboxed       `true` through the no-sandbox backend
//   start_true_bubblewrap        `true` through the bubblewrap backend (skipped when bwrap cannot
//                                create a sandbox here)
//
// The time per byte of the two check benchmarks should stay flat from 1 KiB to 100 KiB.

#include <qorva_sandbox/backends.hpp>
#include <qorva_tools/shell/command_policy.hpp>

#include <benchmark/benchmark.h>

#include <string>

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

void start_true(benchmark::State& state, const qorva_sandbox::SandboxBackend& backend) {
    qorva_sandbox::SandboxPolicy policy;
    policy.env = {{"PATH", "/usr/bin:/bin"}};
    for (auto _ : state) {
        auto out =
            backend.execute(policy, qorva_sandbox::SandboxCommand{{"/bin/true"}, std::nullopt});
        if (!out || out->exit_code != 0) {
            state.SkipWithError("running true failed");
            return;
        }
    }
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

} // namespace
