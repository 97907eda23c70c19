// One `echo` call with 1 KiB of input to a python3 subprocess plugin: through the runner (the
// plain call and the supervised one, with 1 and 8 concurrent callers), beside a python driver
// that writes the same request line to the same program and reads its reply line directly, in
// the same run. The counters give the median per call in microseconds. Run a release build:
//     cmake --preset release && /work/bin/qbuild build/release --target subprocess_bench
//     build/release/bin/subprocess_bench

#include "bench_support.hpp"

#include <qorva_plugin_subprocess/runner.hpp>
#include <qorva_runtime/process.hpp>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace qps = qorva_plugin_subprocess;

// The stand-alone plugin, one JSON request per line in and one JSON reply per line out, with the
// request's id copied into the reply. A verb other than init or list_tools is answered as a tool
// call that returns the input text. The flush after each reply is needed because Python buffers a
// pipe, and the caller would otherwise wait for a line that is still held back. Being a raw
// string, it hands the \n to Python as an escape.
constexpr std::string_view plugin = R"PY(import json, sys
for line in sys.stdin:
    req = json.loads(line)
    rid, verb = req["id"], req["verb"]
    if verb == "init":
        out = {"id": rid, "kind": "init_result", "manifest_version": "1", "capabilities": []}
    elif verb == "list_tools":
        out = {"id": rid, "kind": "tools_list", "tools": [{"name": "echo"}]}
    else:
        out = {"id": rid, "kind": "call_tool_result", "stdout": req["input"]["text"]}
    sys.stdout.write(json.dumps(out) + "\n")
    sys.stdout.flush()
)PY";

// Plays the caller's part without the runner. The init and list_tools exchanges come before the
// clock, and the request is encoded once, so a sample covers one write, flush and readline. It
// prints the median and then the mean, both in microseconds.
constexpr std::string_view driver = R"PY(import json, statistics, subprocess, sys, time
prog, calls = sys.argv[1], int(sys.argv[2])
child = subprocess.Popen([sys.executable, prog], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
def ask(line):
    child.stdin.write(line)
    child.stdin.flush()
    return child.stdout.readline()
ask(b'{"id":1,"verb":"init"}\n')
ask(b'{"id":2,"verb":"list_tools"}\n')
line = (json.dumps({"id": 3, "verb": "call_tool", "name": "echo", "input": {"text": "x" * 1024}},
                   separators=(",", ":")) + "\n").encode()
took = []
for _ in range(calls):
    start = time.perf_counter_ns()
    ask(line)
    took.append(time.perf_counter_ns() - start)
print(statistics.median(took) / 1000.0, sum(took) / len(took) / 1000.0)
)PY";

// The two paths are built from scratch.root(), so scratch has to stay declared above them.
struct Fixture {
    qorva_bench::Scratch scratch{"subprocess-bench"};
    fs::path program = scratch.root() / "plugin.py";
    fs::path driver_path = scratch.root() / "driver.py";
    Fixture() {
        // The stream is a temporary, closed at the end of the statement, so the program is
        // complete on disk before python3 opens it.
        std::ofstream(program) << plugin;
        std::ofstream(driver_path) << driver;
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

// One plugin process serves the runner benchmarks and their threads. With eight threads entering
// at once, call_once lets one start it while the others wait, and a failed start ends the whole
// program.
std::shared_ptr<qps::SubprocessPluginRunner> shared_runner() {
    static std::once_flag once;
    static std::shared_ptr<qps::SubprocessPluginRunner> runner;
    std::call_once(once, [] {
        auto started = qps::SubprocessPluginRunner::start("bench", "/usr/bin/python3", {fixture().program.string()});
        if (!started) {
            std::fprintf(stderr, "plugin did not start: %s\n", started.error().display().c_str());
            std::abort();
        }
        runner = *started;
    });
    return runner;
}

// Built on first use and then shared, so later calls don't pay for making the JSON. The 1024
// letters match the text the python driver sends.
const nlohmann::json& input() {
    static const nlohmann::json value{{"text", std::string(1024, 'x')}};
    return value;
}

// Takes its own copy because nth_element reorders it. With an even count this is the upper of the
// two middle values: 1, 2, 3, 4 gives 3, where the driver's statistics.median gives 2.5.
double median_us(std::vector<double> samples) {
    if (samples.empty()) return 0;
    std::nth_element(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(samples.size() / 2), samples.end());
    return samples[samples.size() / 2];
}

// Runs in each benchmark thread with its own sample list. The call returns true on success.
template <class Call>
void measure(benchmark::State& state, Call call) {
    // Fetched before the loop, so starting the plugin is not timed.
    auto runner = shared_runner();
    std::vector<double> samples;
    // Room for 65536 samples keeps the vector from growing inside the loop up to that count.
    samples.reserve(1 << 16);
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const bool ok = call(*runner);
        samples.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
        if (!ok) state.SkipWithError("call failed");
    }
    // The library adds up the threads' counters and divides by their number, so with 8 threads
    // this is the mean of eight medians, not the median of all calls.
    state.counters["median_us"] = benchmark::Counter(median_us(std::move(samples)), benchmark::Counter::kAvgThreads);
}

void BM_RunnerCallToolOnce(benchmark::State& state) {
    measure(state, [](qps::SubprocessPluginRunner& r) { return r.call_tool_once("echo", input()).has_value(); });
}
// Wall time is the measure because the caller mostly waits for another process, which its own CPU
// time would not show.
BENCHMARK(BM_RunnerCallToolOnce)->Threads(1)->Threads(8)->UseRealTime();

void BM_RunnerSupervised(benchmark::State& state) {
    measure(state, [](qps::SubprocessPluginRunner& r) { return !r.supervise("echo", input()).is_error; });
}
BENCHMARK(BM_RunnerSupervised)->Threads(1)->Threads(8)->UseRealTime();

/// The same round trips written and read by a python driver, timed inside the driver.
void BM_PythonDriverDirect(benchmark::State& state) {
    constexpr int calls = 5000;
    for (auto _ : state) {
        auto output = qorva_runtime::run(qorva_runtime::ProcessBuilder("/usr/bin/python3")
                                             .args({fixture().driver_path.string(), fixture().program.string(),
                                                    std::to_string(calls)})
                                             .stdout_capture(),
                                         qorva_runtime::CancelToken::never());
        double median = 0;
        double mean = 0;
        if (!output || std::sscanf(output->out.bytes.c_str(), "%lf %lf", &median, &mean) != 2) {
            state.SkipWithError("driver failed");
            break;
        }
        // The mean is in microseconds and the library wants seconds: 50 becomes 0.00005. One
        // iteration thus reports the time of one call, though it ran 5000.
        state.SetIterationTime(mean / 1e6);
        state.counters["median_us"] = median;
    }
}
// Manual time leaves the start of the two python processes out of the result.
BENCHMARK(BM_PythonDriverDirect)->UseManualTime()->Iterations(3);

} // namespace
