// Saving and loading a large session: 2,000 messages, about 20 MB of pretty JSON (long texts,
// tool calls with inputs, tool results), through the real session store on a temporary
// directory. Run a Release build:
//     cmake -B build/sessions-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DQORVA_BUILD_TESTS=OFF
//     cmake --build build/sessions-release --target session_bench
//     build/sessions-release/bin/session_bench
//
// save: the pretty text, a temporary file, fsync and a rename (SessionStore::save_session);
// save+index: the same and the index entry under the lock, with pruning (SessionStore::save);
// load: read, decode and an (absent) log check (SessionStore::load_session by id);
// to_json / from_json: the text alone, in memory.

#include <qorva_agent/session/store.hpp>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace {

using qorva_agent::session::Session;
using qorva_agent::session::SessionStore;
using namespace qorva_types;

/// splitmix64: the same session on every run.
struct Random {
    std::uint64_t state;
    std::uint64_t next() {
        std::uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        return z ^ (z >> 31);
    }
    std::size_t below(std::size_t n) { return static_cast<std::size_t>(next() % n); }
};

const char* const kWords[] = {"the",    "agent", "reads", "file",   "function", "returns",
                              "error",  "value", "déjà",  "naïve",  "中文",     "🙂",
                              "config", "path",  "\"q\"", "tab\tx", "line\n",   "build"};

std::string prose(Random& r, std::size_t bytes) {
    std::string out;
    while (out.size() < bytes) {
        out += kWords[r.below(std::size(kWords))];
        out += ' ';
    }
    return out;
}

constexpr std::size_t kMessages = 2000;
constexpr std::size_t kTextBytes = 10'700; // about 20 MB in all

Session big_session() {
    Random r{42};
    Session s;
    s.schema_version = 1;
    s.id = "be4c4be4c4be";
    s.created_at = qorva_base::system_clock().now_system();
    s.updated_at = s.created_at;
    s.provider = "anthropic";
    s.model = "claude-x";
    s.cwd = "/work/project";
    for (std::size_t i = 0; i < kMessages; ++i) {
        Message m;
        m.timestamp = s.created_at;
        switch (i % 4) {
        case 0:
            m.role = Role::User;
            m.content.push_back(TextBlock{prose(r, kTextBytes)});
            break;
        case 1:
            m.role = Role::Assistant;
            m.content.push_back(TextBlock{prose(r, kTextBytes / 2)});
            m.content.push_back(ToolUseBlock{"call_" + std::to_string(i), "Read",
                                             nlohmann::json{{"path", "src/main.cpp"},
                                                            {"offset", i},
                                                            {"limit", 200}},
                                             std::nullopt});
            break;
        case 2:
            m.role = Role::User;
            m.content.push_back(ToolResultBlock{"call_" + std::to_string(i - 1),
                                                prose(r, kTextBytes), false});
            break;
        default:
            m.role = Role::Assistant;
            m.content.push_back(ThinkingBlock{prose(r, kTextBytes / 4)});
            m.content.push_back(TextBlock{prose(r, kTextBytes * 3 / 4)});
            break;
        }
        s.messages.push_back(std::move(m));
    }
    s.total_usage.input_tokens = 1'234'567;
    s.total_usage.output_tokens = 234'567;
    return s;
}

const Session& session() {
    static const Session s = big_session();
    return s;
}

/// A fresh directory under the system's temporary directory, removed at exit.
const std::filesystem::path& bench_dir() {
    static const std::filesystem::path dir = [] {
        std::string pattern = (std::filesystem::temp_directory_path() / "session-bench-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        std::atexit([] { std::filesystem::remove_all(bench_dir()); });
        return std::filesystem::path(pattern) / "sessions";
    }();
    return dir;
}

void BM_SessionToJson(benchmark::State& state) {
    std::size_t bytes = 0;
    for (auto _ : state) {
        std::string text = session().to_json();
        bytes = text.size();
        benchmark::DoNotOptimize(text);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
    state.counters["MB"] = static_cast<double>(bytes) / 1e6;
}
BENCHMARK(BM_SessionToJson)->Unit(benchmark::kMillisecond);

void BM_SessionFromJson(benchmark::State& state) {
    const std::string text = session().to_json();
    for (auto _ : state) {
        auto back = Session::from_json(text);
        if (!back) state.SkipWithError(back.error().display().c_str());
        benchmark::DoNotOptimize(back);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_SessionFromJson)->Unit(benchmark::kMillisecond);

void BM_SessionSave(benchmark::State& state) {
    SessionStore store(bench_dir(), 20);
    for (auto _ : state) {
        auto saved = store.save_session(session());
        if (!saved) state.SkipWithError(saved.error().display().c_str());
    }
}
BENCHMARK(BM_SessionSave)->Unit(benchmark::kMillisecond);

void BM_SessionSaveWithIndex(benchmark::State& state) {
    SessionStore store(bench_dir(), 20);
    for (auto _ : state) {
        auto saved = store.save(session());
        if (!saved) state.SkipWithError(saved.error().display().c_str());
    }
}
BENCHMARK(BM_SessionSaveWithIndex)->Unit(benchmark::kMillisecond);

void BM_SessionLoad(benchmark::State& state) {
    SessionStore store(bench_dir(), 20);
    if (auto saved = store.save(session()); !saved) {
        state.SkipWithError(saved.error().display().c_str());
        return;
    }
    for (auto _ : state) {
        auto loaded = store.load_session(session().id);
        if (!loaded) state.SkipWithError(loaded.error().display().c_str());
        benchmark::DoNotOptimize(loaded);
    }
}
BENCHMARK(BM_SessionLoad)->Unit(benchmark::kMillisecond);

} // namespace
