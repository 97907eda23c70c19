// Tool execution and output compaction.
//
//   execute_single for a tool that answers at once, without hooks (the executor's own cost: the
//   lookup, the breaker, the hop to a blocking-pool thread and back, the cap and the safe
//   cleaning); a fan-out of 64 read-only calls of such a tool and of 64 mutating ones; and the
//   full compaction plus TOON on inputs of 100 KB: log text, pretty-printed JSON and a JSON
//   array of 2,000 rows.

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <memory>
#include <nlohmann/json.hpp>
#include <qorva_agent/orchestration/execute.hpp>
#include <qorva_agent/orchestration/fan_out.hpp>
#include <qorva_compact/compaction.hpp>
#include <qorva_compact/toon.hpp>
#include <qorva_runtime/pool.hpp>
#include <qorva_tools/framework/registry.hpp>
#include <string>
#include <vector>

namespace {

using qorva_json::Value;

// Does no work of its own, so what the benchmarks time is the machinery around the call. The
// read-only flag is fixed at construction and ignores the input, which lets one class stand for
// both kinds of call.
class Instant final : public qorva_tools::Tool {
public:
    Instant(std::string name, bool read_only) : m_name(std::move(name)), m_read_only(read_only) {}
    // The view points into m_name and is valid as long as the tool lives.
    std::string_view name() const override { return m_name; }
    std::string_view description() const override { return "answers at once"; }
    Value input_schema() const override { return Value::object(); }
    bool is_read_only(const Value&) const override { return m_read_only; }
    qorva_tools::ToolOutput execute(Value) const override {
        return qorva_tools::ToolOutput::success("file contents\nsecond line\n");
    }

private:
    std::string m_name;
    bool m_read_only;
};

// settings keeps a raw pointer to the runtime member, so a Setup must stay where it was built. The
// runtime is declared first and therefore destroyed last, after the settings that point to it.
struct Setup {
    qorva_runtime::Runtime runtime;
    qorva_agent::orchestration::CallSettings settings;

    Setup() {
        auto registry = std::make_shared<qorva_tools::ToolRegistry>();
        registry->register_tool(std::make_unique<Instant>("Read", true));
        registry->register_tool(std::make_unique<Instant>("Write", false));
        settings.tools = registry;
        settings.runtime = &runtime;
    }
};

// Built on first use and shared by the benchmarks that execute tools or spawn work, so creating
// the runtime stays outside their timed loops.
Setup& setup() {
    static Setup instance;
    return instance;
}

void BM_ExecuteSingleInstantTool(benchmark::State& state) {
    auto& s = setup();
    const qorva_types::ToolUseBlock block{"c1", "Read", Value{{"file_path", "a.txt"}},
                                          std::nullopt};
    // Cancellation is never requested on this token, so the calls run to their end.
    const qorva_runtime::CancelToken cancel;
    for (auto _ : state) {
        auto outcome =
            qorva_agent::orchestration::execute_single(s.settings, block, cancel, nullptr);
        benchmark::DoNotOptimize(outcome);
    }
}
// The work crosses to another thread while this one waits, so wall time is reported; CPU time of
// the calling thread would leave out much of the round trip.
BENCHMARK(BM_ExecuteSingleInstantTool)->UseRealTime();

/// The part of execute_single's cost that is the hop to a blocking-pool thread and back.
void BM_BlockingPoolHop(benchmark::State& state) {
    auto& s = setup();
    for (auto _ : state) {
        // Joining before the next spawn keeps one job in flight, so this is the latency of a
        // single hop and not the throughput of the pool.
        auto handle = s.runtime.spawn_blocking([] { return 1; });
        benchmark::DoNotOptimize(handle.join());
    }
}
BENCHMARK(BM_BlockingPoolHop)->UseRealTime();

void BM_FanOut64(benchmark::State& state) {
    auto& s = setup();
    // The argument picks the tool: 1 sends the calls to Read, which reports itself read-only, and
    // 0 sends them to Write, which does not.
    const bool read_only = state.range(0) == 1;
    std::vector<qorva_types::ContentBlock> calls;
    for (int i = 0; i < 64; ++i) {
        // Ids and paths differ from call to call (c0 with f0.txt up to c63 with f63.txt), so no
        // two calls in the list are equal.
        calls.emplace_back(qorva_types::ToolUseBlock{
            fmt::format("c{}", i), read_only ? "Read" : "Write",
            Value{{"file_path", fmt::format("f{}.txt", i)}}, std::nullopt});
    }
    const qorva_runtime::CancelToken cancel;
    for (auto _ : state) {
        auto results = qorva_agent::orchestration::fan_out_tool_calls(s.settings, calls, nullptr,
                                                                      cancel, nullptr);
        benchmark::DoNotOptimize(results);
    }
    state.SetLabel(read_only ? "read-only: one batch" : "mutating: 64 batches");
}
BENCHMARK(BM_FanOut64)->Arg(1)->Arg(0)->UseRealTime();

constexpr std::size_t target_size = 100 * 1024;

// Mixes the noise of terminal output: colour escapes, trailing spaces, runs of blank lines and
// progress text overwritten by carriage returns. Request 0 gives a WARN line and a progress line;
// request 61 gives an INFO line at second 01 with 10ms, since 61 % 17 is 10.
std::string log_text() {
    std::string text;
    for (int i = 0; text.size() < target_size; ++i) {
        if (i % 50 == 0) {
            text +=
                fmt::format("\x1b[1;33mWARN\x1b[0m slow request {} took {}ms   \n\n\n", i, 500 + i);
        } else {
            text += fmt::format(
                "\x1b[32mINFO\x1b[0m 2026-01-01T00:00:{:02}Z request {} handled in {}ms\n", i % 60,
                i, i % 17);
        }
        if (i % 200 == 0) text += "progress 10%\rprogress 50%\rprogress 100%\n";
    }
    return text;
}

std::string pretty_json() {
    Value root = Value::object();
    Value files = Value::array();
    // The array is serialized again for every round to measure it, which is slow but happens
    // before timing starts. Nesting it under root indents it further, so the returned text is
    // longer than the size tested here.
    for (int i = 0; files.dump(2).size() < target_size; ++i) {
        files.push_back(
            Value{{"path", fmt::format("src/module_{}/file_{}.cpp", i / 10, i)},
                  {"lines", 100 + i},
                  {"symbols", Value::array({fmt::format("fn_{}", i), fmt::format("Type{}", i)})},
                  {"tested", i % 3 == 0}});
        if (i % 100 == 99 && files.dump(2).size() >= target_size) break;
    }
    root["files"] = std::move(files);
    // The leading prose line means the text as a whole is not a JSON document; the JSON has to be
    // found inside it.
    return "Repository summary:\n" + root.dump(2);
}

// Rows share the same four keys with scalar values, the regular shape that a tabular encoding
// suits. Row 3 is id 3, user3, inactive, score 1.5. The dump has no indentation, so the array is a
// single line.
std::string row_array() {
    Value rows = Value::array();
    for (int i = 0; i < 2000; ++i) {
        rows.push_back(Value{{"id", i},
                             {"name", fmt::format("user{}", i)},
                             {"active", i % 2 == 0},
                             {"score", i * 0.5}});
    }
    return rows.dump();
}

void BM_FoldAndToon(benchmark::State& state) {
    std::string input;
    std::string label;
    // Input is prepared before the loop; Arg(2) reaches the row array through the default case.
    switch (state.range(0)) {
    case 0:
        input = log_text();
        label = "log text";
        break;
    case 1:
        input = pretty_json();
        label = "pretty JSON";
        break;
    default:
        input = row_array();
        label = "2,000-row array";
        break;
    }
    std::size_t out_size = 0;
    for (auto _ : state) {
        auto folded = qorva_compact::fold_tool_output(input, qorva_compact::CompactionMode::Full,
                                                    qorva_compact::OutputKind::ProcessTerminal);
        // Encoding works on the folded text, not on the raw input, so the order of the two calls
        // matters for both the time and the final size.
        auto encoded = qorva_compact::toon_encode(folded);
        out_size = encoded.size();
        benchmark::DoNotOptimize(encoded);
    }
    // Throughput is counted in input bytes, so it stays comparable however much the output
    // shrinks. The label shows the sizes before and after.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input.size()));
    state.SetLabel(fmt::format("{}: {} -> {} bytes", label, input.size(), out_size));
}
BENCHMARK(BM_FoldAndToon)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

// Uses the same log text as case 0 of BM_FoldAndToon but in Safe mode and without TOON, so the two
// can be compared directly.
void BM_SafeClean(benchmark::State& state) {
    const std::string input = log_text();
    for (auto _ : state) {
        auto cleaned = qorva_compact::fold_tool_output(input, qorva_compact::CompactionMode::Safe,
                                                       qorva_compact::OutputKind::ProcessTerminal);
        benchmark::DoNotOptimize(cleaned);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input.size()));
}
BENCHMARK(BM_SafeClean)->Unit(benchmark::kMicrosecond);

} // namespace
