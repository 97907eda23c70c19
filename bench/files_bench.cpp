// The file tools against the plain programs they stand for.
//
//   Read of a file of 1,000,000 lines (whole and a window), with the peak memory of one call
//   measured in a child process; Grep beside running `rg` with the same arguments, and Glob
//   beside `find`, over a generated tree of 100,000 files. Each pair runs in the same process
//   on the same warm tree, so the ratio of the two times is what the tools add.
//
// The inputs are made under the system's temporary directory on first use and removed at exit.

#include "bench_support.hpp"

#include <qorva_runtime/process.hpp>
#include <qorva_tools/files/glob_tool.hpp>
#include <qorva_tools/files/grep_tool.hpp>
#include <qorva_tools/files/read_tool.hpp>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

constexpr int read_lines = 1000000;
constexpr int tree_dirs = 1000;
constexpr int files_per_dir = 100; // 100,000 files
// Both steps count over the whole tree, not per directory. 2000 is a multiple of 10, so the 50
// rare files also hold the common word and are among the 10,000.
constexpr int rare_every = 2000;   // 50 files hold the rare word and the rare extension
constexpr int common_every = 10;   // 10,000 files hold the common word

// A function-local static, finished inside the initialisers of big_file() and tree(), so it
// outlives the paths they hold.
qorva_bench::Scratch& scratch() {
    static qorva_bench::Scratch dir("files-bench");
    return dir;
}

// Writes the file on the first call and returns the same path afterwards. The stream closes when
// the lambda returns, so a caller gets the path only once the text is flushed.
const fs::path& big_file() {
    static const fs::path path = [] {
        auto file = scratch().root() / "big.log";
        std::ofstream out(file, std::ios::binary);
        for (int i = 0; i < read_lines; ++i) {
            out << "2024-01-02T03:04:05Z INFO request " << i << " served in " << (i % 997)
                << " ms\n";
        }
        return file;
    }();
    return path;
}

// Builds the tree once, on the first call from whichever benchmark needs it. Callers fetch it
// ahead of their timing loop, so generation is not measured.
const fs::path& tree() {
    static const fs::path path = [] {
        auto root = scratch().root() / "tree";
        // Runs on across directories and is never reset: d = 20, f = 0 gives index 2000, which
        // becomes d020/sub6/f000.rare.
        int index = 0;
        for (int d = 0; d < tree_dirs; ++d) {
            const auto dir = root / fmt::format("d{:03}/sub{}", d, d % 7);
            fs::create_directories(dir);
            for (int f = 0; f < files_per_dir; ++f, ++index) {
                const bool rare = index % rare_every == 0;
                const auto name = fmt::format("f{:03}.{}", f, rare ? "rare" : "txt");
                // The stream is scoped to one iteration, so each file is closed before the next is
                // opened.
                std::ofstream out(dir / name, std::ios::binary);
                out << "line one of file " << index << "\n";
                if (index % common_every == 0) {
                    out << "common_word here\n";
                }
                if (rare) {
                    out << "needle_rare found\n";
                }
                out << "last line\n";
            }
        }
        return root;
    }();
    return path;
}

using qorva_bench::child_peak_kib;

// ---- Read ----

void BM_ReadWholeFile(benchmark::State& state) {
    // Taken before the loop so that writing the million lines stays out of the timing.
    const auto& path = big_file();
    const qorva_tools::read::ReadTool read(nullptr);
    const nlohmann::json input{{"file_path", path.string()}};
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto output = read.execute(input);
        bytes = output.output.size();
        benchmark::DoNotOptimize(output);
    }
    state.counters["file_MiB"] = static_cast<double>(fs::file_size(path)) / (1 << 20);
    state.counters["output_MiB"] = static_cast<double>(bytes) / (1 << 20);
    // The empty child shows what a child process occupies without reading. Taking that from the
    // peak leaves what the read adds: a peak of 307200 KiB over a baseline of 51200 KiB reports
    // 250 MiB. Both run after the loop, so they do not affect the time.
    const long baseline = child_peak_kib([] {});
    const long peak = child_peak_kib([&] { benchmark::DoNotOptimize(read.execute(input)); });
    state.counters["peak_rss_MiB"] = static_cast<double>(peak) / 1024;
    state.counters["rss_added_MiB"] = static_cast<double>(peak - baseline) / 1024;
}
BENCHMARK(BM_ReadWholeFile)->Unit(benchmark::kMillisecond);

void BM_ReadWindowWithCache(benchmark::State& state) {
    const auto& path = big_file();
    auto cache = std::make_shared<qorva_tools::FileCache>(100, 26214400);
    const qorva_tools::read::ReadTool read(cache);
    // Moves the offset by one line per iteration: 500000, 500001 and so on. The cache lives
    // through the whole loop, so a repeated window could be answered from it. Neighbouring windows
    // still share 99 of their 100 lines.
    std::int64_t window = 0;
    for (auto _ : state) {
        // A new window each time, so every call reads the file.
        const nlohmann::json input{
            {"file_path", path.string()}, {"offset", 500000 + window++}, {"limit", 100}};
        benchmark::DoNotOptimize(read.execute(input));
    }
}
BENCHMARK(BM_ReadWindowWithCache)->Unit(benchmark::kMillisecond);

// ---- Grep beside rg ----

void run_rg_directly(benchmark::State& state, const std::string& pattern) {
    const auto root = tree().string();
    // The arguments come from the grep tool's own search_arguments, so a change to them there
    // reaches this side of the comparison too. The builder is set up once and reused by every
    // iteration.
    auto builder =
        qorva_runtime::ProcessBuilder("rg")
            .args(qorva_tools::grep::search_arguments(pattern, root, std::nullopt, false))
            .stdout_capture(std::size_t{256} << 20)
            .stderr_capture(1 << 20);
    std::uint64_t out_bytes = 0;
    for (auto _ : state) {
        auto output = qorva_runtime::run(builder, qorva_runtime::CancelToken::never());
        if (!output) {
            // SkipWithError marks the run as failed but does not leave the loop, so the return is
            // needed.
            state.SkipWithError(output.error().display().c_str());
            return;
        }
        out_bytes = output->out.total_bytes;
    }
    state.counters["stdout_KiB"] = static_cast<double>(out_bytes) / 1024;
}

void run_grep_tool(benchmark::State& state, const std::string& pattern) {
    const qorva_tools::grep::GrepTool grep;
    // Built outside the loop, so the timing covers execute() alone.
    const nlohmann::json input{{"pattern", pattern}, {"path", tree().string()}};
    for (auto _ : state) {
        auto output = grep.execute(input);
        if (output.is_error) {
            state.SkipWithError(output.output.c_str());
            return;
        }
        benchmark::DoNotOptimize(output);
    }
}

void BM_RgDirect_Rare(benchmark::State& state) {
    run_rg_directly(state, "needle_rare");
}
void BM_GrepTool_Rare(benchmark::State& state) {
    run_grep_tool(state, "needle_rare");
}
void BM_RgDirect_Common(benchmark::State& state) {
    run_rg_directly(state, "common_word");
}
void BM_GrepTool_Common(benchmark::State& state) {
    run_grep_tool(state, "common_word");
}
// Each direct run is registered just before its tool, so the pair shares the tree and runs back to
// back. The two-second minimum gives slow searches more iterations.
BENCHMARK(BM_RgDirect_Rare)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_GrepTool_Rare)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_RgDirect_Common)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_GrepTool_Common)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// ---- Glob beside find ----

void BM_FindDirect_Rare(benchmark::State& state) {
    auto builder = qorva_runtime::ProcessBuilder("find")
                       .args({tree().string(), "-name", "*.rare", "-type", "f"})
                       .stdout_capture(std::size_t{64} << 20);
    for (auto _ : state) {
        auto output = qorva_runtime::run(builder, qorva_runtime::CancelToken::never());
        if (!output) {
            state.SkipWithError(output.error().display().c_str());
            return;
        }
        benchmark::DoNotOptimize(output);
    }
}
BENCHMARK(BM_FindDirect_Rare)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_GlobTool_Rare(benchmark::State& state) {
    const qorva_tools::glob::GlobTool glob;
    const nlohmann::json input{{"pattern", "**/*.rare"}, {"path", tree().string()}};
    std::size_t lines = 0;
    for (auto _ : state) {
        auto output = glob.execute(input);
        if (output.is_error) {
            state.SkipWithError(output.output.c_str());
            return;
        }
        // Counts separators and adds one for a last line without a newline: 50 paths joined by 49
        // newlines give 50. Empty output would count as 1.
        lines =
            static_cast<std::size_t>(std::count(output.output.begin(), output.output.end(), '\n')) +
            1;
    }
    state.counters["files"] = static_cast<double>(lines);
}
BENCHMARK(BM_GlobTool_Rare)->Unit(benchmark::kMillisecond)->MinTime(2.0);

} // namespace
