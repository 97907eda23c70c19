// The user model and the session end's learning: the per-turn work (measure the message, take
// the fingerprint, observe and persist) on a 10-user file beside a bare write_file_atomic of the
// same bytes, and the skills curation of the session end over 500 procedures of a real memory
// store (the project tier's SQLite file). Release build:
//     build/release/bin/user_model_bench
//
// Both sides of the per-turn comparison are dominated by two fsyncs whose time on a shared disk
// has a long tail and drifts over seconds: BM_PerTurnBesideBareWrite times the two in turn in one
// directory and reports medians, the figure to compare; the two separate benchmarks before it
// each report a mean taken at another moment.
#include <algorithm>
#include <benchmark/benchmark.h>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fmt/format.h>
#include <qorva_agent/engine/session_end.hpp>
#include <qorva_agent/user_model/style.hpp>
#include <qorva_base/fs.hpp>
#include <qorva_memory/router/router.hpp>
#include <qorva_user_model/local/local.hpp>
#include <random>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace qum = qorva_user_model;

struct TempDir {
    fs::path path;
    TempDir() {
        char tmpl[] = "/tmp/user-model-bench-XXXXXX";
        path = ::mkdtemp(tmpl);
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

qum::Observation observation(qorva_agent::engine::StyleFingerprint f) {
    qum::Observation obs;
    obs.style_fingerprint = f;
    obs.ts_secs = 1700000000;
    return obs;
}

/// A store with ten users, each observed once.
std::shared_ptr<const qum::UserModelBackend> ten_users(const fs::path& file) {
    auto store = qum::local_user_model_handle(*qum::LocalUserModel::open(file));
    for (int i = 0; i < 10; ++i)
        (void)store->observe(i == 0 ? "default" : fmt::format("user-{}", i),
                             observation({0.5F, 0.5F, 0.5F, 0.0F}));
    return store;
}

void BM_PerTurnUserModel(benchmark::State& state) {
    TempDir dir;
    auto store = ten_users(dir.path / "user-model.json");
    qorva_agent::user_model::RollingStyleWindow window;
    for (auto _ : state) {
        window.measure_message_style("Please fix the failing build on main, then rerun the tests!");
        const auto fingerprint = window.compute_style_fingerprint();
        benchmark::DoNotOptimize(store->observe("default", observation(fingerprint)));
    }
}
BENCHMARK(BM_PerTurnUserModel)->Unit(benchmark::kMicrosecond);

void BM_WriteFileAtomicSameBytes(benchmark::State& state) {
    TempDir dir;
    const auto file = dir.path / "user-model.json";
    auto local = qum::LocalUserModel::open(file);
    for (int i = 0; i < 10; ++i)
        (void)local->observe(i == 0 ? "default" : fmt::format("user-{}", i),
                             observation({0.5F, 0.5F, 0.5F, 0.0F}));
    const std::string bytes = qum::write_disk_state({local->users()});
    for (auto _ : state)
        benchmark::DoNotOptimize(qorva_base::write_file_atomic(file, bytes));
    state.counters["bytes"] = static_cast<double>(bytes.size());
}
BENCHMARK(BM_WriteFileAtomicSameBytes)->Unit(benchmark::kMicrosecond);

double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::ranges::sort(values);
    const auto mid = values.size() / 2;
    return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

double thread_cpu_us() {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e6 + static_cast<double>(now.tv_nsec) / 1e3;
}

// The two measured in turn, in one directory, so that both see the same disk at the same
// moment: a turn's work, then a bare write of the bytes that turn wrote. Medians of wall and
// CPU time per step.
void BM_PerTurnBesideBareWrite(benchmark::State& state) {
    TempDir dir;
    const auto file = dir.path / "user-model.json";
    const auto bare = dir.path / "bare.json";
    auto local = std::make_shared<qum::LocalUserModel>(*qum::LocalUserModel::open(file));
    for (int i = 0; i < 10; ++i)
        (void)local->observe(i == 0 ? "default" : fmt::format("user-{}", i),
                             observation({0.5F, 0.5F, 0.5F, 0.0F}));
    const std::shared_ptr<const qum::UserModelBackend> store = local;
    qorva_agent::user_model::RollingStyleWindow window;
    std::vector<double> turn_wall, turn_cpu, bare_wall, bare_cpu;
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        auto cpu = thread_cpu_us();
        window.measure_message_style("Please fix the failing build on main, then rerun the tests!");
        const auto fingerprint = window.compute_style_fingerprint();
        benchmark::DoNotOptimize(store->observe("default", observation(fingerprint)));
        turn_cpu.push_back(thread_cpu_us() - cpu);
        turn_wall.push_back(
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
                .count());

        state.PauseTiming();
        const std::string same = qum::write_disk_state({local->users()});
        bytes = same.size();
        state.ResumeTiming();
        start = std::chrono::steady_clock::now();
        cpu = thread_cpu_us();
        benchmark::DoNotOptimize(qorva_base::write_file_atomic(bare, same));
        bare_cpu.push_back(thread_cpu_us() - cpu);
        bare_wall.push_back(
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
                .count());
    }
    const double turn = median(turn_wall);
    const double plain = median(bare_wall);
    state.counters["turn_us"] = turn;
    state.counters["bare_us"] = plain;
    state.counters["ratio"] = plain > 0 ? turn / plain : 0;
    state.counters["turn_cpu_us"] = median(turn_cpu);
    state.counters["bare_cpu_us"] = median(bare_cpu);
    state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_PerTurnBesideBareWrite)->Unit(benchmark::kMicrosecond)->Iterations(2000);

void BM_SessionEndCuration(benchmark::State& state) {
    TempDir dir;
    qorva_base::MapEnvironment env{{"QORVA_MEMORY_DIR", (dir.path / "base").string()}};
    auto opened = qorva_memory::open_partitioned_memory(dir.path / "project", "bench", env);
    if (!opened) {
        state.SkipWithError(opened.error().display().c_str());
        return;
    }
    qorva_memory::TracedMemory memory = std::move(*opened);
    std::mt19937 rng(7);
    const std::string letters = "abcdefghijklmnopqrstuvwxyz ";
    for (int i = 0; i < 500; ++i) {
        qorva_memory::Procedure p;
        p.id = qorva_base::Uuid::new_v4();
        p.name = fmt::format("skill:procedure-{}", i);
        for (int c = 0; c < 48; ++c)
            p.description += letters[rng() % letters.size()];
        p.status = qorva_memory::ProcedureStatus::Active;
        p.use_count = static_cast<std::int64_t>(rng() % 20);
        p.success_count =
            p.use_count == 0
                ? 0
                : static_cast<std::int64_t>(rng() % static_cast<unsigned>(p.use_count + 1));
        (void)memory.upsert_procedure(std::move(p), qorva_memory::CallerToken::system());
    }
    for (auto _ : state)
        benchmark::DoNotOptimize(qorva_agent::engine::run_skills_curation(memory));
}
BENCHMARK(BM_SessionEndCuration)->Unit(benchmark::kMillisecond);

} // namespace
