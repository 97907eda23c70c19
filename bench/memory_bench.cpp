// The memory store: decay over 10,000 episodes, hybrid search over 10,000 and 100,000 episodes
// of a tier, record_episode latency, the hashed embedder's throughput, a dream cycle over 500
// mined episodes, transitive inference over 10,000 edges, and the facts: the first turn's recall
// (a search of the project and the global tier) and one fact search over 10,000 and 100,000
// project facts, through the fact vector index and through a scan of the table, with the count
// of queries whose top results differ between the two (goal: recall within 30 ms, a search
// within 20 ms at 100,000 facts, no difference), and the dream cycle a one-shot's session end runs
// over 40,000 episodes with tool sequences (goal: at most 2 s). Release build:
//     build/release/bin/memory_bench --benchmark_filter='Search|Fact'
#include <qorva_memory/retrieve/fact_index.hpp>
#include <qorva_memory/retrieve/search.hpp>
#include <qorva_memory/consolidate/dream.hpp>
#include <qorva_memory/db/sqlite.hpp>
#include <qorva_memory/decay/decay.hpp>
#include <qorva_memory/embed/hashed.hpp>
#include <qorva_memory/kg/graph.hpp>
#include <qorva_memory/kg/schema.hpp>
#include <qorva_memory/router/router.hpp>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>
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

const char* const predicates[] = {"is", "prefers", "uses", "wants", "owns", "likes"};

/// `count` facts of `tier`, written in one transaction as a program that keeps no index writes
/// them; the first search takes them into the index.
void fill_facts(const Store& store, MemoryTier tier, int count) {
    std::mt19937 rng(11);
    const auto tier_db = *db::conn_for_tier(*store.router->databases(), tier);
    auto lock = tier_db->lock();
    (void)db::exec(lock.get(), "BEGIN");
    auto insert = db::Statement::prepare(
        lock.get(), "INSERT INTO facts (id, tier, ts, subject, predicate, object, confidence, "
                    "embedding) VALUES (?1, ?2, ?3, ?4, ?5, ?6, 0.9, ?7)");
    if (!insert) throw std::runtime_error(insert.error().message);
    for (int i = 0; i < count; ++i) {
        const std::string subject = sentence(rng, 1);
        const std::string predicate = predicates[rng() % std::size(predicates)];
        const std::string object = sentence(rng, 1 + static_cast<int>(rng() % 3));
        const auto vector = hashed_embed(subject + " " + predicate + " " + object);
        insert->reset();
        insert->bind_text(1, qorva_base::Uuid::new_v7().to_string())
            .bind_text(2, tier_name(tier))
            .bind_int64(3, 1767225600 + i)
            .bind_text(4, subject)
            .bind_text(5, predicate)
            .bind_text(6, object)
            .bind_blob(7, encode_embedding(*vector));
        if (!insert->run()) throw std::runtime_error("fact insert failed");
    }
    (void)db::exec(lock.get(), "COMMIT");
}

const char* const recall_texts[] = {"What does alice7 do with the deploy3 cache?",
                                    "pilot12 prefers vector4 schema9", "walrus", "index1 budget2 token3",
                                    "Please review the parser and the kernel branch commit"};

/// The number of queries whose hits (ids, order and scores) differ between the index and the scan.
int differing_queries(const Store& store, std::size_t limit) {
    const auto tier_db = *db::conn_for_tier(*store.router->databases(), MemoryTier::Project);
    int differing = 0;
    std::mt19937 rng(5);
    for (int q = 0; q < 40; ++q) {
        const std::string text = q < static_cast<int>(std::size(recall_texts)) ? recall_texts[q] : sentence(rng, 1 + q % 6);
        const auto vector = hashed_embed(text);
        auto indexed = indexed_fact_search(*tier_db, *vector, MemoryTier::Project, limit);
        auto scanned = scan_fact_vectors_unindexed(*tier_db, *vector, MemoryTier::Project, limit);
        if (!indexed || !*indexed || !scanned || **indexed != *scanned) ++differing;
    }
    return differing;
}

/// What the first turn of a run asks: the project tier, then the global one, 5 hits each.
void FactRecall(benchmark::State& state) {
    Store store;
    fill_facts(store, MemoryTier::Project, static_cast<int>(state.range(0)));
    fill_facts(store, MemoryTier::Global, 200);
    const auto start = std::chrono::steady_clock::now();
    (void)store.memory->search(SearchQuery{.text = "warm", .limit = 5, .tier = MemoryTier::Project},
                               CallerToken::main_agent());
    state.counters["index_build_ms"] = std::chrono::duration<double, std::milli>(
                                           std::chrono::steady_clock::now() - start)
                                           .count();
    state.counters["differing_queries"] = differing_queries(store, 5);
    std::size_t i = 0;
    for (auto _ : state) {
        const std::string text = recall_texts[i++ % std::size(recall_texts)];
        for (const auto tier : {MemoryTier::Project, MemoryTier::Global}) {
            auto hits = store.memory->search(SearchQuery{.text = text, .limit = 5, .tier = tier},
                                             CallerToken::main_agent());
            if (!hits) state.SkipWithError(hits.error().display().c_str());
            benchmark::DoNotOptimize(hits);
        }
    }
}
BENCHMARK(FactRecall)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(20);

/// One fact search (5 hits): through the index (0) or by scanning the table (1).
void FactSearch(benchmark::State& state) {
    Store store;
    fill_facts(store, MemoryTier::Project, static_cast<int>(state.range(0)));
    const auto tier_db = *db::conn_for_tier(*store.router->databases(), MemoryTier::Project);
    const bool scan = state.range(1) == 1;
    // The first search takes the facts into the index; that one-time cost is FactRecall's
    // index_build_ms, not a search's.
    if (!scan) (void)indexed_fact_search(*tier_db, *hashed_embed("warm"), MemoryTier::Project, 5);
    std::size_t i = 0;
    for (auto _ : state) {
        const auto vector = hashed_embed(recall_texts[i++ % std::size(recall_texts)]);
        if (scan) {
            auto hits = scan_fact_vectors_unindexed(*tier_db, *vector, MemoryTier::Project, 5);
            benchmark::DoNotOptimize(hits);
        } else {
            auto hits = indexed_fact_search(*tier_db, *vector, MemoryTier::Project, 5);
            if (!hits || !*hits) state.SkipWithError("the index did not serve");
            benchmark::DoNotOptimize(hits);
        }
    }
}
BENCHMARK(FactSearch)
    ->Args({10000, 0})->Args({10000, 1})->Args({100000, 0})->Args({100000, 1})
    ->Unit(benchmark::kMillisecond)->Iterations(20);

void Decay10k(benchmark::State& state) {
    Store store;
    store.fill(10000);
    for (auto _ : state) {
        state.PauseTiming();
        {
            auto lock = store.router->databases()->project()->lock();
            // Scores that stand are left as they are: each pass rescores every row anew.
            (void)db::exec(lock.get(), "UPDATE episodes SET status = 'active', decay_score = 1.0");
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

/// `count` project episodes over `sessions` sessions, each holding a run of tool facts over a
/// few tools (as a long-used project's memory does), all younger than the archive age, written
/// in one transaction.
void fill_tool_episodes(const Store& store, int count, int sessions) {
    const char* const tools[] = {"Read", "Edit", "Bash", "Grep", "Glob", "Write", "WebFetch", "Task"};
    std::mt19937 rng(13);
    const auto tier_db = *db::conn_for_tier(*store.router->databases(), MemoryTier::Project);
    auto lock = tier_db->lock();
    (void)db::exec(lock.get(), "BEGIN");
    auto insert = db::Statement::prepare(
        lock.get(), "INSERT INTO episodes (id, tier, ts, episode_type, summary, atomic_facts, source, "
                    "source_product, session_id) VALUES (?1, 'project', ?2, ?3, ?4, ?5, 'main-agent', "
                    "'qorva-agent', ?6)");
    if (!insert) throw std::runtime_error(insert.error().message);
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    for (int i = 0; i < count; ++i) {
        std::vector<std::string> facts;
        for (int step = 0; step < 6; ++step) facts.push_back(fmt::format("tool:{} f{}", tools[rng() % std::size(tools)], step));
        const std::string facts_json = nlohmann::json(facts).dump();
        insert->reset();
        insert->bind_text(1, qorva_base::Uuid::new_v7().to_string())
            .bind_int64(2, now - (i % 20) * 86400)
            .bind_text(3, fmt::format("task{}", i % 7))
            .bind_text(4, i % 500 == 0 ? "User prefers short answers." : sentence(rng, 12))
            .bind_text(5, facts_json)
            .bind_text(6, fmt::format("s{}", i % sessions));
        if (!insert->run()) throw std::runtime_error("episode insert failed");
    }
    (void)db::exec(lock.get(), "COMMIT");
}

/// What a one-shot's session end runs on a large memory: the dream cycle over 40,000 project
/// episodes with tool sequences (goal: at most 2 s). Each iteration is one session end on the same
/// memory; the first stages what it finds, the later ones reinforce and stage the rest.
void SessionEndDream40k(benchmark::State& state) {
    Store store;
    fill_tool_episodes(store, 40000, 400);
    int cycle = 0;
    std::uint64_t staged = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        auto report = dream_cycle(*store.router);
        const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        if (!report) {
            state.SkipWithError(report.error().display().c_str());
            break;
        }
        staged += report->procedures_staged;
        state.counters[fmt::format("cycle{}_ms", ++cycle)] = ms;
    }
    state.counters["procedures_staged"] = static_cast<double>(staged);
}
BENCHMARK(SessionEndDream40k)->Unit(benchmark::kMillisecond)->Iterations(3);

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
