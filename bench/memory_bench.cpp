// The memory store: decay over 10,000 episodes, hybrid search over 10,000 and 100,000 episodes
// of a tier, record_episode latency, the hashed embedder's throughput, a dream cycle over 500
// mined episodes and transitive inference over 10,000 edges. Release build:
//     build/release/bin/memory_bench --benchmark_filter=Search
#include <qorva_memory/consolidate/dream.hpp>
#include <qorva_memory/db/sqlite.hpp>
#include <qorva_memory/decay/decay.hpp>
#include <qorva_memory/embed/hashed.hpp>
#include <qorva_memory/kg/graph.hpp>
#include <qorva_memory/kg/schema.hpp>
#include <qorva_memory/router/router.hpp>

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace qorva_memory;

const char* const vocabulary[] = {"deploy", "build", "cache", "index", "walrus", "pilot", "route",
                                  "query", "memory", "session", "token", "budget", "engine",
                                  "parser", "socket", "thread", "kernel", "branch", "commit",
                                  "review", "schema", "vector", "graph", "decay", "alice"};

std::string sentence(std::mt19937& rng, int words) {
    std::string out;
    for (int i = 0; i < words; ++i) {
        if (i) out += ' ';
        out += vocabulary[rng() % std::size(vocabulary)];
        out += std::to_string(rng() % 50);
    }
    return out;
}

/// A store in a fresh temporary directory, opened like the program opens it.
struct Store {
    fs::path dir;
    std::unique_ptr<qorva_base::MapEnvironment> env;
    std::optional<TracedMemory> memory;
    std::shared_ptr<const PartitionRouter> router;

    Store() {
        char tmpl[] = "/tmp/memory-bench-XXXXXX";
        dir = ::mkdtemp(tmpl);
        env = std::make_unique<qorva_base::MapEnvironment>(
            qorva_base::MapEnvironment{{"QORVA_MEMORY_DIR", (dir / "base").string()}});
        auto opened = open_partitioned_memory(dir / "project", "boot", *env);
        if (!opened) throw std::runtime_error(opened.error().display());
        memory.emplace(std::move(*opened));
        router = partition_router_of(*memory);
    }
    ~Store() {
        router.reset();
        memory.reset();
        // MEMORY_BENCH_KEEP=1 leaves the files for comparisons through the sqlite3 program.
        if (std::getenv("MEMORY_BENCH_KEEP")) {
            std::fprintf(stderr, "kept %s\n", dir.c_str());
            return;
        }
        std::error_code ec;
        fs::remove_all(dir, ec);
    }

    void fill(int episodes, int sessions = 200) {
        std::mt19937 rng(7);
        for (int i = 0; i < episodes; ++i) {
            Episode e;
            e.id = qorva_base::Uuid::new_v7();
            e.tier = MemoryTier::Project;
            e.ts = 1767225600 - (i % 20) * 86400;
            e.episode_type = "note";
            e.summary = sentence(rng, 12);
            e.atomic_facts = {"tool:Read a", "tool:Edit b"};
            e.source = "main-agent";
            e.source_product = "qorva-agent";
            e.session_id = fmt::format("s{}", i % sessions);
            if (!router->episodic()->insert(std::move(e))) throw std::runtime_error("insert failed");
        }
    }
};

void Decay10k(benchmark::State& state) {
    Store store;
    store.fill(10000);
    for (auto _ : state) {
        state.PauseTiming();
        {
            auto lock = store.router->databases()->project()->lock();
            (void)db::exec(lock.get(), "UPDATE episodes SET status = 'active'");
        }
        state.ResumeTiming();
        auto count = decay_pass(*store.router);
        if (!count) state.SkipWithError(count.error().display().c_str());
        benchmark::DoNotOptimize(count);
    }
}
BENCHMARK(Decay10k)->Unit(benchmark::kMillisecond)->Iterations(3);

void Search(benchmark::State& state) {
    Store store;
    store.fill(static_cast<int>(state.range(0)));
    SearchQuery query{.text = "deploy7 walrus3 pilot", .limit = 5, .tier = MemoryTier::Project};
    for (auto _ : state) {
        auto hits = store.memory->search(query, CallerToken::main_agent());
        if (!hits) state.SkipWithError(hits.error().display().c_str());
        benchmark::DoNotOptimize(hits);
    }
}
BENCHMARK(Search)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(20);

void RecordEpisode(benchmark::State& state) {
    Store store;
    std::mt19937 rng(3);
    std::vector<double> micros;
    for (auto _ : state) {
        Episode e;
        e.id = qorva_base::Uuid::new_v7();
        e.episode_type = "note";
        e.summary = sentence(rng, 20);
        e.source = "main-agent";
        e.source_product = "qorva-agent";
        const auto start = std::chrono::steady_clock::now();
        auto id = store.memory->record_episode(std::move(e), CallerToken::main_agent());
        micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
        if (!id) state.SkipWithError(id.error().display().c_str());
    }
    std::sort(micros.begin(), micros.end());
    state.counters["p50_us"] = micros[micros.size() / 2];
    state.counters["p99_us"] = micros[micros.size() * 99 / 100];
}
BENCHMARK(RecordEpisode)->Iterations(2000);

void HashedEmbed(benchmark::State& state) {
    std::mt19937 rng(5);
    std::string text;
    while (text.size() < static_cast<std::size_t>(state.range(0))) text += sentence(rng, 1) + " ";
    text.resize(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(hashed_embed(text));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(HashedEmbed)->Arg(1024)->Arg(64 * 1024);

void DreamCycle500(benchmark::State& state) {
    Store store;
    store.fill(500, 50);
    for (auto _ : state) {
        auto report = dream_cycle(*store.router);
        if (!report) state.SkipWithError(report.error().display().c_str());
        benchmark::DoNotOptimize(report);
    }
}
BENCHMARK(DreamCycle500)->Unit(benchmark::kMillisecond)->Iterations(5);

void InferTransitive10k(benchmark::State& state) {
    sqlite3* conn = nullptr;
    sqlite3_open(":memory:", &conn);
    (void)ensure_kg_schema(conn);
    (void)db::exec(conn, "BEGIN");
    for (int i = 0; i < 2000; ++i)
        (void)db::exec(conn, fmt::format("INSERT INTO kg_nodes (id, name, kind, created_at, "
                                         "last_seen) VALUES ({}, 'n{}', 'entity', 0, 0)", i + 1, i));
    std::mt19937 rng(11);
    for (int i = 0; i < 10000; ++i)
        (void)db::exec(conn, fmt::format("INSERT OR IGNORE INTO kg_edges VALUES ({}, {}, 'rel', {}, 0)",
                                         rng() % 2000 + 1, rng() % 2000 + 1, 0.55 + (rng() % 45) / 100.0));
    (void)db::exec(conn, "COMMIT");
    for (auto _ : state) {
        state.PauseTiming();
        (void)db::exec(conn, "DELETE FROM kg_edges WHERE kind = 'inferred_transitive'");
        state.ResumeTiming();
        auto outcome = infer_kg_transitive(conn);
        benchmark::DoNotOptimize(outcome);
    }
    sqlite3_close(conn);
}
BENCHMARK(InferTransitive10k)->Unit(benchmark::kMillisecond)->Iterations(5);

} // namespace
