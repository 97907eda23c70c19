// The RepoMap tool over a generated tree of QORVA_BENCH_REPOMAP_FILES files (default 20,000;
// half Rust and TypeScript, the rest Markdown and JSON), beside `rg -c ''` over the same tree in
// the same run (a walk that reads every file), and the peak memory of the process.
//
// The tree is a git repository with a .gitignore that leaves out one generated directory, made
// under the system's temporary directory on first use and removed at exit.

#include "bench_support.hpp"

#include <algorithm>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <nlohmann/json.hpp>
#include <qorva_repomap/build.hpp>
#include <qorva_repomap/render.hpp>
#include <qorva_runtime/process.hpp>
#include <qorva_tools/files/repomap.hpp>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

qorva_bench::Scratch& scratch() {
    static qorva_bench::Scratch dir("repomap-bench");
    return dir;
}

std::size_t file_count() {
    const char* value = std::getenv("QORVA_BENCH_REPOMAP_FILES");
    return value ? std::strtoull(value, nullptr, 10) : 20000;
}

bool run(const std::vector<std::string>& argv, const fs::path& cwd) {
    qorva_runtime::ProcessBuilder builder(argv.front());
    builder.args(std::vector<std::string>(argv.begin() + 1, argv.end()))
        .cwd(cwd)
        .stdout_null()
        .stderr_capture(1 << 16);
    auto output = qorva_runtime::run(builder, qorva_runtime::CancelToken::never());
    // rg exits 1 when a file has no line at all; only a failure to run counts.
    return output && output->reason == qorva_runtime::StopReason::Exited &&
           output->status.code().value_or(2) <= 1;
}

std::string rust_file(std::size_t n) {
    std::string text = "use std::collections::HashMap;\nuse crate::model::Item;\n\n";
    for (int i = 0; i < 12; ++i) {
        text +=
            fmt::format("/// Does step {} of {}.\npub fn step_{}_{}(items: &[Item]) -> usize {{\n"
                        "    items.len() + {}\n}}\n\n",
                        i, n, n, i, i);
    }
    text += fmt::format("pub struct Model{} {{ map: HashMap<String, usize> }}\n", n);
    text += fmt::format("impl Display for Model{} {{}}\n", n);
    return text;
}

std::string typescript_file(std::size_t n) {
    std::string text = "import { api } from './api'\nimport type { Item } from '../model'\n\n";
    for (int i = 0; i < 12; ++i) {
        text += fmt::format("export function handler{}_{}(item: Item): number {{\n"
                            "  return api.count(item) + {}\n}}\n\n",
                            n, i, i);
    }
    text += fmt::format("export interface Props{} {{ name: string }}\nexport class View{} {{}}\n",
                        n, n);
    return text;
}

std::string other_file(std::size_t n) {
    std::string text = fmt::format("# Notes {}\n\n", n);
    for (int i = 0; i < 40; ++i)
        text += fmt::format("Line {} of the notes about part {}.\n", i, n);
    return text;
}

const fs::path& tree() {
    static const fs::path root = [] {
        const fs::path dir = scratch().root() / "tree";
        fs::create_directories(dir);
        if (!run({"git", "init", "-q", dir.string()}, scratch().root())) std::abort();
        std::ofstream(dir / ".gitignore") << "generated/\n*.log\n";
        const auto count = file_count();
        for (std::size_t i = 0; i < count; ++i) {
            const fs::path folder =
                dir / fmt::format("pkg{:03}", i / 200) / fmt::format("m{}", i % 7);
            if (i % 200 == 0 || i < 1400) fs::create_directories(folder);
            std::string name;
            std::string text;
            switch (i % 4) {
            case 0:
                name = fmt::format("f{}.rs", i);
                text = rust_file(i);
                break;
            case 1:
                name = fmt::format("f{}.ts", i);
                text = typescript_file(i);
                break;
            case 2:
                name = fmt::format("f{}.md", i);
                text = other_file(i);
                break;
            default:
                name = fmt::format("f{}.json", i);
                text = fmt::format("{{\"n\": {}}}\n", i);
                break;
            }
            fs::create_directories(folder);
            std::ofstream(folder / name) << text;
        }
        fs::create_directories(dir / "generated");
        for (int i = 0; i < 100; ++i)
            std::ofstream(dir / "generated" / fmt::format("g{}.rs", i)) << "fn g() {}\n";
        return dir;
    }();
    return root;
}

/// The build's options: QORVA_BENCH_REPOMAP_READERS sets the readers at most.
qorva_repomap::RepoMapOptions options() {
    qorva_repomap::RepoMapOptions options;
    if (const char* readers = std::getenv("QORVA_BENCH_REPOMAP_READERS"))
        options.max_readers = static_cast<unsigned>(std::strtoul(readers, nullptr, 10));
    return options;
}

const qorva_tools::repomap::RepoMapTool& tool() {
    static const qorva_tools::repomap::RepoMapTool instance(tree(), nullptr, options());
    return instance;
}

double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::ranges::sort(values);
    const auto mid = values.size() / 2;
    return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

// The peak memory of the process after one RepoMap call, before any other has run (registered
// first): the tree is written file by file, so the call's own use dominates it.
void BM_RepoMapPeak(benchmark::State& state) {
    tree();
    for (auto _ : state) {
        const auto out = tool().execute(nlohmann::json{{"file_limit", 1000000}});
        if (out.is_error) return state.SkipWithError(out.output.c_str());
    }
    state.counters["peak_mib"] = static_cast<double>(qorva_bench::max_rss_kib()) / 1024.0;
}
BENCHMARK(BM_RepoMapPeak)->Unit(benchmark::kMillisecond)->Iterations(1);

/// CPU time (user and system, ms) of this process's threads and of its waited-for children.
double cpu_ms(int who) {
    rusage usage{};
    ::getrusage(who, &usage);
    const auto ms = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3;
    };
    return ms(usage.ru_utime) + ms(usage.ru_stime);
}

/// The resident size now.
double resident_mib() {
    std::ifstream statm("/proc/self/statm");
    double pages = 0;
    double resident = 0;
    statm >> pages >> resident;
    return resident * static_cast<double>(::sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

double all_cpu_ms() {
    return cpu_ms(RUSAGE_SELF) + cpu_ms(RUSAGE_CHILDREN);
}

// Each iteration times the tool and rg back to back, the one first and then the other in turn,
// so that both see the machine as it is at that moment; the counters are medians.
void BM_RepoMapBesideRg(benchmark::State& state) {
    const auto& root = tree();
    std::vector<double> ours_ms;
    std::vector<double> rg_ms;
    std::vector<double> ratios;
    std::vector<double> ours_cpu;
    std::vector<double> rg_cpu;
    std::size_t bytes = 0;
    bool ours_first = true;
    for (auto _ : state) {
        double ours = 0;
        double rg = 0;
        for (int turn = 0; turn < 2; ++turn) {
            const auto start = std::chrono::steady_clock::now();
            const auto cpu = all_cpu_ms();
            if ((turn == 0) == ours_first) {
                const auto out = tool().execute(nlohmann::json{{"file_limit", 1000000}});
                if (out.is_error) return state.SkipWithError(out.output.c_str());
                bytes = out.output.size();
                ours_cpu.push_back(all_cpu_ms() - cpu);
                ours = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() -
                                                                 start)
                           .count();
            } else {
                if (!run({"rg", "-c", "", "."}, root)) return state.SkipWithError("rg failed");
                rg_cpu.push_back(all_cpu_ms() - cpu);
                rg = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() -
                                                               start)
                         .count();
            }
        }
        ours_first = !ours_first;
        ours_ms.push_back(ours);
        rg_ms.push_back(rg);
        ratios.push_back(ours / rg);
    }
    state.counters["files"] = static_cast<double>(file_count());
    state.counters["ours_ms"] = median(ours_ms);
    state.counters["rg_ms"] = median(rg_ms);
    state.counters["ratio"] = median(ratios);
    // CPU time spent, the tool's listing included: what the wall time becomes on a busy machine.
    state.counters["ours_cpu_ms"] = median(ours_cpu);
    state.counters["rg_cpu_ms"] = median(rg_cpu);
    state.counters["map_bytes"] = static_cast<double>(bytes);
    // The whole process's peak: the tree is written file by file, so the tool's own use
    // dominates it.
    state.counters["peak_mib"] = static_cast<double>(qorva_bench::max_rss_kib()) / 1024.0;
    state.counters["rss_after_mib"] = resident_mib();
}
BENCHMARK(BM_RepoMapBesideRg)->Unit(benchmark::kMillisecond)->Iterations(15);

// Where the time goes: ripgrep's listing alone, the build (listing, reading, extraction,
// sorting) and the text form.
void BM_RepoMapPhases(benchmark::State& state) {
    const auto& root = tree();
    double list_ms = 0;
    double build_ms = 0;
    double render_ms = 0;
    double release_ms = 0;
    double free_ms = 0;
    int runs_done = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        if (!run({"rg", "--files", "--hidden", "--null", "--no-config"}, root))
            return state.SkipWithError("rg failed");
        auto now = std::chrono::steady_clock::now();
        list_ms += std::chrono::duration<double, std::milli>(now - start).count();
        start = now;
        auto index =
            qorva_repomap::build_repo_map(root, options(), qorva_runtime::CancelToken::never());
        if (!index) return state.SkipWithError(index.error().display().c_str());
        now = std::chrono::steady_clock::now();
        build_ms += std::chrono::duration<double, std::milli>(now - start).count();
        start = now;
        benchmark::DoNotOptimize(qorva_repomap::render_repo_map(*index));
        now = std::chrono::steady_clock::now();
        render_ms += std::chrono::duration<double, std::milli>(now - start).count();
        start = now;
        // Odd runs free the map on this thread, even ones through release_repo_map.
        if (runs_done++ % 2 == 0) {
            qorva_repomap::release_repo_map(std::move(*index));
            release_ms +=
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                    .count();
        } else {
            index->files = {};
            free_ms +=
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                    .count();
        }
    }
    const auto runs = static_cast<double>(state.iterations());
    state.counters["release_ms"] = release_ms / std::ceil(runs / 2);
    state.counters["free_ms"] = free_ms / std::floor(runs / 2);
    state.counters["list_ms"] = list_ms / runs;
    state.counters["build_ms"] = build_ms / runs;
    state.counters["render_ms"] = render_ms / runs;
}
BENCHMARK(BM_RepoMapPhases)->Unit(benchmark::kMillisecond)->Iterations(6);

// The text form alone, over the map of the tree built once.
void BM_RepoMapRender(benchmark::State& state) {
    auto index = qorva_repomap::build_repo_map(tree(), {}, qorva_runtime::CancelToken::never());
    if (!index) return state.SkipWithError(index.error().display().c_str());
    for (auto _ : state)
        benchmark::DoNotOptimize(qorva_repomap::render_repo_map(*index));
}
BENCHMARK(BM_RepoMapRender)->Unit(benchmark::kMillisecond)->Iterations(20);

} // namespace
