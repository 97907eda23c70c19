// The first Grep round of a run in a large project, with the external-edit watcher's first walk
// going on beside it, against `rg -n` alone on the same tree.
//
//   A project of 100,000 files in about 5,500 folders (a tenth of them under node_modules/ and a
//   folder the project's .gitignore leaves out, as real projects have). Each round starts the
//   watcher the way a session does (its own thread, which lowers itself to idle priority) and at
//   once runs the Grep tool; only the Grep is timed. Beside it: the same Grep without a watcher,
//   `rg -n` on the tree, and the watcher's first walk alone (wall time and CPU time).
//
// The tree is made under the system's temporary directory on first use and removed at exit.
// The figures depend on the machine's load; note it beside them.

#include "bench_support.hpp"

#include <qorva_agent/watch/file_watcher.hpp>
#include <qorva_runtime/process.hpp>
#include <qorva_tools/files/grep_tool.hpp>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

namespace {

namespace fs = std::filesystem;

constexpr int source_dirs = 5000;     // src/mNNNN/pK: 5,000 leaf folders of 18 files
constexpr int files_per_source = 18;  // 90,000 files
constexpr int vendored_dirs = 500;    // node_modules/ and generated/: 10,000 files
constexpr int files_per_vendored = 20;
constexpr int rare_every = 2000;

qorva_bench::Scratch& scratch() {
    static qorva_bench::Scratch dir("watcher-bench");
    return dir;
}

void write_file(const fs::path& path, int index) {
    std::ofstream out(path, std::ios::binary);
    out << "line one of file " << index << "\n";
    if (index % rare_every == 0) out << "needle_rare found\n";
    out << "last line\n";
}

const fs::path& project() {
    static const fs::path path = [] {
        const auto root = scratch().root() / "project";
        int index = 0;
        for (int d = 0; d < source_dirs; ++d) {
            const auto dir = root / "src" / fmt::format("m{:04}", d / 10) / fmt::format("p{}", d % 10);
            fs::create_directories(dir);
            for (int f = 0; f < files_per_source; ++f) write_file(dir / fmt::format("f{:02}.c", f), index++);
        }
        for (int d = 0; d < vendored_dirs; ++d) {
            const auto dir = root / (d % 2 == 0 ? "node_modules" : "generated") / fmt::format("pkg{:03}", d);
            fs::create_directories(dir);
            for (int f = 0; f < files_per_vendored; ++f) write_file(dir / fmt::format("f{:02}.js", f), index++);
        }
        std::ofstream(root / ".gitignore") << "node_modules/\n/generated\n";
        return root;
    }();
    return path;
}

double thread_cpu_seconds() {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

const nlohmann::json& grep_input() {
    static const nlohmann::json input{{"pattern", "needle_rare"}, {"path", project().string()}};
    return input;
}

void BM_RgLineNumbers(benchmark::State& state) {
    auto builder = qorva_runtime::ProcessBuilder("rg")
                       .args({"-n", "needle_rare", project().string()})
                       .stdout_capture(std::size_t{16} << 20);
    for (auto _ : state) {
        auto output = qorva_runtime::run(builder, qorva_runtime::CancelToken::never());
        if (!output) {
            state.SkipWithError(output.error().display().c_str());
            return;
        }
        benchmark::DoNotOptimize(output);
    }
}
BENCHMARK(BM_RgLineNumbers)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();

void BM_GrepAlone(benchmark::State& state) {
    const qorva_tools::grep::GrepTool grep;
    for (auto _ : state) {
        auto output = grep.execute(grep_input());
        if (output.is_error) {
            state.SkipWithError(output.output.c_str());
            return;
        }
        benchmark::DoNotOptimize(output);
    }
}
BENCHMARK(BM_GrepAlone)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();

void BM_GrepBesideTheWatchersFirstWalk(benchmark::State& state) {
    const qorva_tools::grep::GrepTool grep;
    const std::string root = project().string();
    std::size_t watches = 0;
    for (auto _ : state) {
        auto watcher_slot = std::make_shared<qorva_agent::WatcherSlot>();
        auto notifier_slot = std::make_shared<qorva_agent::NotifierSlot>();
        auto thread = qorva_agent::spawn_file_watcher_init(root, watcher_slot, notifier_slot);
        if (!thread) {
            state.SkipWithError(thread.error().c_str());
            return;
        }
        auto output = grep.execute(grep_input());
        state.PauseTiming();
        thread->join();
        if (auto watcher = watcher_slot->get()) watches = watcher->watch_count();
        // Closing thousands of watches is the session's end, not the Grep's.
        watcher_slot.reset();
        notifier_slot.reset();
        state.ResumeTiming();
        if (output.is_error) {
            state.SkipWithError(output.output.c_str());
            return;
        }
        benchmark::DoNotOptimize(output);
    }
    state.counters["watches"] = static_cast<double>(watches);
}
BENCHMARK(BM_GrepBesideTheWatchersFirstWalk)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();

void BM_WatcherFirstWalk(benchmark::State& state) {
    const fs::path root = project();
    double cpu = 0;
    std::size_t watches = 0;
    for (auto _ : state) {
        const double before = thread_cpu_seconds();
        auto started = qorva_agent::FileWatcher::start(root);
        cpu += thread_cpu_seconds() - before;
        if (!started) {
            state.SkipWithError(started.error().display().c_str());
            return;
        }
        watches = (*started)->watch_count();
        state.PauseTiming();
        started->reset();
        state.ResumeTiming();
    }
    state.counters["cpu_ms"] = cpu * 1000 / static_cast<double>(state.iterations());
    state.counters["watches"] = static_cast<double>(watches);
}
BENCHMARK(BM_WatcherFirstWalk)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();

} // namespace
