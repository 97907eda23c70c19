// WebAssembly plugin calls: a trivial call (a fresh instance and `execute`) and a metered loop
// of 10^8 iterations, beside wabt's own `wasm-interp` running the same loop unmetered.
//
// Goals: a trivial call under 1 ms; metering within 1.25x of the plain interpreter.

#include <qorva_plugin_wasm/runner.hpp>

#include "guest_components.hpp"

#include <qorva_runtime/cancel.hpp>
#include <qorva_runtime/process.hpp>
#include <qorva_testkit/temp.hpp>

#include <benchmark/benchmark.h>

#include <fstream>

namespace {

using namespace qorva_plugin_wasm;

// Times calls into a loaded plugin and, for comparison, a child process that runs the bare loop.
// Components are loaded once into function-local statics, before the timed loops begin, so
// building and loading them is not measured. A failed load is kept as text beside a null plugin,
// and the benchmark that needs it reports the text and skips. Both loop benchmarks take their
// count from this one string, so they do the same number of rounds.
constexpr const char* loop_iterations = "100000000";

// Members are destroyed in reverse order: the plugin handle goes before the runner, and the
// temporary home, made first, goes last.
struct Loaded {
    std::unique_ptr<qorva_testkit::TempHome> home = std::make_unique<qorva_testkit::TempHome>();
    std::unique_ptr<WasmPluginRunner> runner;
    std::shared_ptr<WasmPlugin> plugin;
    std::size_t component_bytes = 0;
    std::string error;
};

Loaded load(const testing::GuestVariant& variant) {
    {
        Loaded out;
        auto bytes = testing::guest_component(variant);
        if (!bytes) {
            out.error = bytes.error();
            return out;
        }
        out.component_bytes = bytes->size();
        auto runner = WasmPluginRunner::create();
        qorva_plugin_api::PluginSpec spec;
        spec.plugin.name = "bench";
        auto plugin = (*runner)->load(*bytes, spec, nullptr);
        if (!plugin) {
            out.error = plugin.error().display();
            return out;
        }
        out.runner = std::move(*runner);
        out.plugin = std::move(*plugin);
        // The loop needs more than one call's fuel and time.
        out.plugin->fuel_per_call = std::uint64_t(1) << 62;
        // Set after loading, on the shared plugin, so the trivial calls run under these limits
        // too. 2^62 is about 4.6 * 10^18, which leaves some 4.6 * 10^10 units of fuel for each of
        // the 10^8 rounds.
        out.plugin->timeout_secs = 3600;
        return out;
    }
}

Loaded& loaded() {
    // Initialised on the first call; a failed load is kept as well and not tried again.
    static Loaded l = load({});
    return l;
}

// The guest with ballast: a 64 KiB component.
Loaded& loaded_64k() {
    static Loaded l = load({.defines = {"PAD_BYTES=53000"}});
    return l;
}

// A fresh instance and `execute` once, for the component of `l`.
void trivial_calls(benchmark::State& state, Loaded& l) {
    if (!l.plugin) return state.SkipWithError(l.error.c_str());
    for (auto _ : state) {
        auto out = call_tool(*l.plugin, "bench", "echo:x", "c", std::nullopt);
        // SkipWithError does not leave the loop by itself, hence the return.
        if (!out) return state.SkipWithError(out.error().display().c_str());
        benchmark::DoNotOptimize(out);
    }
    state.counters["component_bytes"] = static_cast<double>(l.component_bytes);
}

void BM_TrivialCall(benchmark::State& state) { trivial_calls(state, loaded()); }
BENCHMARK(BM_TrivialCall)->Unit(benchmark::kMicrosecond);

void BM_TrivialCall64KiB(benchmark::State& state) { trivial_calls(state, loaded_64k()); }
BENCHMARK(BM_TrivialCall64KiB)->Unit(benchmark::kMicrosecond);

void BM_MeteredLoop1e8(benchmark::State& state) {
    auto& l = loaded();
    if (!l.plugin) return state.SkipWithError(l.error.c_str());
    for (auto _ : state) {
        auto out = call_tool(*l.plugin, "bench", std::string("count:") + loop_iterations, "c", std::nullopt);
        if (!out) return state.SkipWithError(out.error().display().c_str());
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(BM_MeteredLoop1e8)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

void BM_WasmInterpLoop1e8(benchmark::State& state) {
    auto core = testing::guest_core_module({.defines = {std::string("LOOP_ONLY=") + loop_iterations}});
    if (!core) return state.SkipWithError(core.error().c_str());
    qorva_testkit::TempDir dir{"wasm-bench"};
    const auto path = dir.file("loop.wasm");
    // The unnamed stream closes at the end of this statement, so the file is complete before the
    // child opens it.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(core->data()),
                                                static_cast<std::streamsize>(core->size()));
    for (auto _ : state) {
        qorva_runtime::ProcessBuilder builder("wasm-interp");
        // Capturing both streams keeps the child's output out of the benchmark's report.
        builder.args({path.string(), "--run-all-exports"}).stdout_capture().stderr_capture();
        auto child = builder.spawn();
        if (!child) return state.SkipWithError(child.error().display().c_str());
        auto done = child->wait(qorva_runtime::CancelToken::never());
        if (!done) return state.SkipWithError(done.error().display().c_str());
    }
}
// The work happens in another process, so this thread's CPU time would miss it; wall time counts
// it, along with process start and module loading.
BENCHMARK(BM_WasmInterpLoop1e8)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

} // namespace
