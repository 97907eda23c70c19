// The JSON-stream mode beside the one-shot prompt: the real program, the same Anthropic turn from
// a loopback server, in one run.
//
//   BM_DeltaLatency/json_stream, /one_shot: from the moment the loopback server may send one SSE
//     chunk holding one text delta (its gate opens) to the moment the host has read the line it
//     became: the "text_delta" event line, or the printed text (each delta ends in a line feed).
//   BM_TurnOfDeltas/json_stream, /one_shot: a whole run, from the start of the program to its
//     end: start-up, one turn whose answer is 1 or 10,000 text deltas, the end of the session.
//
// Goal: the JSON-stream turn within 10% of the one-shot one, and under 1 ms added per delta.

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>
#include <qorva_runtime/channel.hpp>
#include <qorva_runtime/process.hpp>
#include <qorva_testkit/http_server.hpp>
#include <qorva_testkit/temp.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

std::string frame(std::string_view name, const json& payload) {
    return qorva_testkit::sse_event(name, payload.dump());
}

std::string answer_head() {
    return frame("message_start",
                 json{{"type", "message_start"},
                      {"message",
                       {{"id", "msg_bench"},
                        {"type", "message"},
                        {"role", "assistant"},
                        {"model", "claude-sonnet-4-6"},
                        {"content", json::array()},
                        {"stop_reason", nullptr},
                        {"usage", {{"input_tokens", 10}, {"output_tokens", 1}}}}}}) +
           frame("content_block_start", json{{"type", "content_block_start"},
                                             {"index", 0},
                                             {"content_block", {{"type", "text"}, {"text", ""}}}});
}

std::string text_delta(std::string_view text) {
    return frame("content_block_delta", json{{"type", "content_block_delta"},
                                             {"index", 0},
                                             {"delta", {{"type", "text_delta"}, {"text", text}}}});
}

std::string answer_tail() {
    return frame("content_block_stop", json{{"type", "content_block_stop"}, {"index", 0}}) +
           frame("message_delta", json{{"type", "message_delta"},
                                       {"delta", {{"stop_reason", "end_turn"}, {"stop_sequence", nullptr}}},
                                       {"usage", {{"output_tokens", 5}}}}) +
           frame("message_stop", json{{"type", "message_stop"}});
}

enum class Mode { JsonStream, OneShot };

/// A fresh home and working directory, the loopback server, and the program's command line.
struct Setup {
    qorva_testkit::TempHome home;
    qorva_testkit::LoopbackServer server;
    std::filesystem::path work = home.root() / "work";

    Setup() { std::filesystem::create_directories(work); }

    qorva_runtime::ProcessBuilder program(Mode mode) const {
        qorva_runtime::ProcessBuilder builder(QORVA_CLI_EXE);
        builder.args({"--provider", "anthropic", "--api-key", "bench", "--base-url", server.url()});
        if (mode == Mode::JsonStream)
            builder.arg("--json-stream");
        else
            builder.args({"--no-color", "say it"});
        for (const char* name : {"PROVIDER", "API_KEY", "BASE_URL", "MODEL", "QUORVEL_LOG"})
            builder.env_remove(name);
        builder.cwd(work).stderr_null().timeout(std::chrono::minutes(5));
        return builder;
    }
};

const std::string message_line =
    R"({"type":"message","msg_id":"b1","content":"say it"})" "\n";

void BM_DeltaLatency(benchmark::State& state, Mode mode) {
    const std::size_t deltas = static_cast<std::size_t>(state.max_iterations);
    Setup setup;
    std::vector<std::shared_ptr<qorva_testkit::Gate>> gates;
    std::vector<qorva_testkit::Chunk> chunks{{answer_head()}};
    for (std::size_t i = 0; i < deltas; ++i) {
        gates.push_back(qorva_testkit::make_gate());
        chunks.push_back({text_delta("delta\n"), std::chrono::milliseconds(0), gates.back()});
    }
    chunks.push_back({answer_tail()});
    setup.server.enqueue(qorva_testkit::Response::sse(std::move(chunks)));

    auto [tx, lines] = qorva_runtime::unbounded_channel<std::string>();
    auto builder = setup.program(mode);
    builder.stdout_lines([tx = std::move(tx)](std::string_view line) mutable {
        (void)tx.send(std::string(line));
    });
    if (mode == Mode::JsonStream) builder.stdin_bytes(message_line);
    auto child = builder.spawn();
    if (!child) {
        state.SkipWithError(child.error().display().c_str());
        return;
    }
    auto next_delta = [&, lines = &lines]() -> bool {
        for (;;) {
            auto line = lines->recv_for(std::chrono::seconds(30), qorva_runtime::CancelToken::never());
            if (!line) return false;
            if (mode == Mode::OneShot || line->find(R"("type":"text_delta")") != std::string::npos)
                return true;
        }
    };
    std::size_t opened = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        gates[opened++]->open();
        if (!next_delta()) {
            state.SkipWithError("the delta's line did not arrive");
            break;
        }
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    }
    while (opened < gates.size()) gates[opened++]->open();
    (void)child->wait(qorva_runtime::CancelToken::never());
}

void BM_TurnOfDeltas(benchmark::State& state, Mode mode) {
    const int deltas = static_cast<int>(state.range(0));
    constexpr int per_chunk = 100;
    std::size_t lines_seen = 0;
    std::optional<Setup> current;
    for (auto _ : state) {
        state.PauseTiming();
        // The previous run's server and home go while the clock is stopped.
        current.reset();
        Setup& setup = current.emplace();
        std::vector<qorva_testkit::Chunk> chunks{{answer_head()}};
        for (int i = 0; i < deltas; i += per_chunk) {
            std::string data;
            for (int j = 0; j < per_chunk && i + j < deltas; ++j)
                data += text_delta("d" + std::to_string(i + j) + " ");
            chunks.push_back({std::move(data)});
        }
        chunks.push_back({answer_tail()});
        setup.server.enqueue(qorva_testkit::Response::sse(std::move(chunks)));
        auto builder = setup.program(mode);
        builder.stdout_capture(64 << 20);
        if (mode == Mode::JsonStream) builder.stdin_bytes(message_line);
        state.ResumeTiming();

        auto output = qorva_runtime::run(builder, qorva_runtime::CancelToken::never());

        state.PauseTiming();
        if (!output || !output->success()) {
            state.SkipWithError("the run failed");
            break;
        }
        const std::string& out = output->out.bytes;
        if (mode == Mode::JsonStream && out.find(R"("type":"stream_end")") == std::string::npos) {
            state.SkipWithError("no stream_end");
            break;
        }
        if (out.find("d" + std::to_string(deltas - 1) + " ") == std::string::npos) {
            state.SkipWithError("the last delta is missing");
            break;
        }
        lines_seen = static_cast<std::size_t>(std::count(out.begin(), out.end(), '\n'));
        state.ResumeTiming();
    }
    current.reset(); // after the timed loop
    state.counters["stdout_lines"] = static_cast<double>(lines_seen);
}

BENCHMARK_CAPTURE(BM_DeltaLatency, json_stream, Mode::JsonStream)
    ->Iterations(300)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_DeltaLatency, one_shot, Mode::OneShot)
    ->Iterations(300)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);
// One delta shows the fixed cost of a run, 10,000 what each delta adds.
BENCHMARK_CAPTURE(BM_TurnOfDeltas, json_stream, Mode::JsonStream)
    ->Arg(1)
    ->Arg(10000)
    ->Iterations(10)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_TurnOfDeltas, one_shot, Mode::OneShot)
    ->Arg(1)
    ->Arg(10000)
    ->Iterations(10)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

} // namespace
