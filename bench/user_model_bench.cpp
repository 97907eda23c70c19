// The user model and the session end's learning: the per-turn work (measure the message, take
// the fingerprint, observe and persist) on a 10-user file beside a bare write_file_atomic of the
// same bytes, and the skills curation of the session end over 500 procedures of a real memory
// store (the project tier's SQLite file). Release build:
//     build/release/bin/user_model_bench
#include <qorva_agent/engine/session_end.hpp>
#include <qorva_agent/user_model/style.hpp>
#include <qorva_base/fs.hpp>
#include <qorva_memory/router/router.hpp>
#include <qorva_user_model/local/local.hpp>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <filesystem>
#include <random>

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
        (void)store->observe(i == 0 ? "default" : fmt::format("user-{}", i), observation({0.5F, 0.5F, 0.5F, 0.0F}));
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
        (void)local->observe(i == 0 ? "default" : fmt::format("user-{}", i), observation({0.5F, 0.5F, 0.5F, 0.0F}));
    const std::string bytes = qum::write_disk_state({local->users()});
    for (auto _ : state) benchmark::DoNotOptimize(qorva_base::write_file_atomic(file, bytes));
    state.counters["bytes"] = static_cast<double>(bytes.size());
}
BENCHMARK(BM_WriteFileAtomicSameBytes)->Unit(benchmark::kMicrosecond);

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
        for (int c = 0; c < 48; ++c) p.description += letters[rng() % letters.size()];
        p.status = qorva_memory::ProcedureStatus::Active;
        p.use_count = static_cast<std::int64_t>(rng() % 20);
        p.success_count = p.use_count == 0 ? 0 : static_cast<std::int64_t>(rng() % static_cast<unsigned>(p.use_count + 1));
        (void)memory.upsert_procedure(std::move(p), qorva_memory::CallerToken::system());
    }
    for (auto _ : state) benchmark::DoNotOptimize(qorva_agent::engine::run_skills_curation(memory));
}
BENCHMARK(BM_SessionEndCuration)->Unit(benchmark::kMillisecond);

} // namespace
