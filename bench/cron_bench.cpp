// The runner's tick over a large store: 10,000 enabled jobs, none due. The tick loads the
// document, checks its tag and computes every job's next occurrence; the load alone is measured
// beside it. Compare with `jq length` on the same file (printed path below).

#include <qorva_base/fs.hpp>
#include <qorva_cron/runner.hpp>
#include <qorva_cron/store.hpp>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>

namespace {

struct LargeStore {
    std::filesystem::path dir;
    std::filesystem::path jobs;
    LargeStore() {
        dir = std::filesystem::temp_directory_path() / "qorva-cron-bench";
        std::filesystem::remove_all(dir);
        jobs = dir / "cron" / "jobs.json";
        std::vector<qorva_cron::CronJob> all;
        const auto created = *qorva_cron::parse_timestamp("2026-01-01T00:00:00Z");
        for (int i = 0; i < 10'000; ++i) {
            qorva_cron::CronJob job;
            job.id = "00000000-0000-4000-8000-" + std::to_string(100000000000 + i);
            // Next occurrence in the far future from the creation time: never due in the bench.
            job.expression = i % 2 == 0 ? "0 0 1 1 * 2099" : "30 9 * * 2-6";
            job.target = qorva_cron::SlashTarget{"/report " + std::to_string(i)};
            job.created_at = created;
            job.last_fired = *qorva_cron::parse_timestamp("2098-12-31T00:00:00Z");
            all.push_back(std::move(job));
        }
        if (!qorva_cron::save_jobs_file(jobs, all)) std::abort();
        std::fprintf(stderr, "jobs file: %s (%ju bytes)\n", jobs.c_str(),
                     static_cast<std::uintmax_t>(std::filesystem::file_size(jobs)));
    }
};

const LargeStore& store_files() {
    static const LargeStore files;
    return files;
}

void BM_TickOver10000Jobs(benchmark::State& state) {
    qorva_cron::FileCronStore store(store_files().jobs);
    qorva_cron::RecordingCronHandler handler;
    for (auto _ : state) {
        auto ticked = qorva_cron::cron_runner_tick(store, handler, std::nullopt);
        if (!ticked) state.SkipWithError("tick failed");
    }
    if (!handler.targets().empty()) state.SkipWithError("a job was due");
}
BENCHMARK(BM_TickOver10000Jobs)->Unit(benchmark::kMillisecond);

void BM_LoadOf10000Jobs(benchmark::State& state) {
    for (auto _ : state) {
        auto loaded = qorva_cron::load_jobs_file(store_files().jobs);
        if (!loaded || loaded->jobs.size() != 10'000) state.SkipWithError("load failed");
        benchmark::DoNotOptimize(loaded);
    }
}
BENCHMARK(BM_LoadOf10000Jobs)->Unit(benchmark::kMillisecond);

} // namespace
