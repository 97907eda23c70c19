// Fifty sub-agents at once: one Spawn call with fifty tasks (each child one request against an
// instant loopback Anthropic endpoint) beside fifty concurrent POSTs of the same streamed answer
// sent straight through the egress client. Reports wall time per batch and the peak resident
// memory the batch added, per child.

#include <benchmark/benchmark.h>
#include <qorva_agent/agents/spawn_tool.hpp>
#include <qorva_egress/client.hpp>
#include <qorva_providers/anthropic/provider.hpp>
#include <qorva_runtime/pool.hpp>
#include <qorva_testkit/http_server.hpp>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

namespace {

using nlohmann::json;

std::string frame(std::string_view name, const json& data) { return qorva_testkit::sse_event(name, data.dump()); }

/// One complete streamed answer, sent whole.
std::string answer_body() {
    // The frames follow the order of an Anthropic message stream: the message opens, one text
    // block starts, grows and stops, then the stop reason and the end arrive. The answer is plain
    // text ending in end_turn and asks for no tool, so a child has nothing to follow up and
    // finishes after one request.
    return frame("message_start", {{"type", "message_start"},
                                   {"message", {{"id", "m"}, {"type", "message"}, {"role", "assistant"},
                                                {"content", json::array()}, {"model", "m"},
                                                {"usage", {{"input_tokens", 10}, {"output_tokens", 1}}}}}}) +
           frame("content_block_start", {{"type", "content_block_start"}, {"index", 0},
                                         {"content_block", {{"type", "text"}, {"text", ""}}}}) +
           frame("content_block_delta", {{"type", "content_block_delta"}, {"index", 0},
                                         {"delta", {{"type", "text_delta"}, {"text", "done"}}}}) +
           frame("content_block_stop", {{"type", "content_block_stop"}, {"index", 0}}) +
           frame("message_delta", {{"type", "message_delta"}, {"delta", {{"stop_reason", "end_turn"}}},
                                   {"usage", {{"output_tokens", 3}}}}) +
           frame("message_stop", {{"type", "message_stop"}});
}

// Started on first use and shared by all benchmarks here until the program exits. The body is
// built once and kept in the handler, so answering costs no JSON work. The handler ignores the
// request, so sub-agents and raw requests receive identical bytes.
qorva_testkit::LoopbackServer& server() {
    static qorva_testkit::LoopbackServer instant(
        [body = answer_body()](const qorva_testkit::Request&) {
            return qorva_testkit::Response::stream(200, "text/event-stream", {{body}},
                                                   qorva_testkit::Framing::ContentLength);
        });
    return instant;
}

// The sub-agent and the raw benchmarks take their client from here, so both sides run with the
// same timeouts and redirect rule and their timings stay comparable.
qorva_egress::EgressClient client() {
    return *qorva_egress::EgressClient::builder()
                .connect_timeout(std::chrono::seconds(5))
                .read_timeout(std::chrono::seconds(10))
                .redirect(qorva_egress::RedirectPolicy::none())
                .build();
}

// VmHWM is the kernel's high-water mark of resident memory. Cutting six characters removes the
// label; stoull then skips the blanks and stops at the unit, so "VmHWM:   51200 kB" gives 51200.
// The result is 0 where the file or the line does not exist.
std::uint64_t peak_kib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6));
    return 0;
}

// Reads the present resident size in the same way; it serves as the baseline that a batch's peak
// is compared with.
std::uint64_t rss_kib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6));
    return 0;
}

/// Resets the peak so that it measures what follows.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Sets the batch size on both sides and is also the divisor of the per-child and per-request
// counters, so the two stay in step.
constexpr int children = 50;

/// state.range(0): 1 runs the relay path (a parent sink), 0 the fleet path.
void BM_SpawnFiftyChildren(benchmark::State& state) {
    // Declared first and so destroyed last, after the spawner and the tool that work with it.
    qorva_runtime::Runtime runtime;
    qorva_egress::EgressClient http = client();
    qorva_providers::anthropic::AnthropicEnvironment environment;
    environment.client = http;
    auto provider = std::make_shared<qorva_providers::anthropic::AnthropicProvider>(
        "sk-bench", server().url(), qorva_config::ProviderCompat{}, qorva_config::DebugConfig{}, environment);
    qorva_agent::engine::AgentSettings settings;
    settings.model = "m";
    qorva_agent::spawner::AgentSpawner spawner(settings, provider);
    spawner.with_runtime(runtime);
    // The runtime is attached before this move; from here on the spawner is shared as const and
    // can no longer be configured through this pointer.
    auto shared = std::make_shared<const qorva_agent::spawner::AgentSpawner>(std::move(spawner));
    // Stays null for argument 0, and that absence of a sink is the sole difference between the two
    // variants.
    std::shared_ptr<const qorva_protocol::OutputSink> parent;
    if (state.range(0) == 1) parent = std::make_shared<qorva_agent::spawner::NullSink>(); // drops the relay
    qorva_agent::spawn_tool::SpawnTool tool(shared, qorva_agent::AgentRegistry::create(), parent,
                                            qorva_swarm::Topology::Fleet);
    json tasks = json::array();
    for (int i = 0; i < children; ++i) tasks.push_back({{"name", "c" + std::to_string(i)}, {"prompt", "go"}});
    const json input{{"tasks", tasks}};
    (void)tool.execute(input); // warm the pool and the connections
    std::uint64_t added = 0;
    for (auto _ : state) {
        // The baseline is read before the peak is reset, and both come before the batch. Without
        // the reset, the peak would still hold the highest value since the process started,
        // including the warm-up.
        const std::uint64_t before = rss_kib();
        reset_peak();
        auto out = tool.execute(input);
        if (out.is_error) state.SkipWithError(out.output.c_str());
        // Keeps the largest growth over all iterations. The comparison guards an unsigned
        // subtraction, which would wrap to a huge number if the peak were not above the baseline.
        // With a baseline of 40,000 KiB and a peak of 65,000 KiB, 25,000 is kept and reported as
        // 500 KiB per child.
        added = std::max(added, peak_kib() > before ? peak_kib() - before : 0);
    }
    state.counters["peak_KiB_per_child"] = static_cast<double>(added) / children;
}
// Wall time is what counts, because the children's work is not done on the benchmark thread alone
// and its CPU time would leave much of it out.
BENCHMARK(BM_SpawnFiftyChildren)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FiftyRawRequests(benchmark::State& state) {
    qorva_egress::EgressClient http = client();
    const std::string url = server().url("/v1/messages");
    // Sends one batch with a thread per request. The jthreads join when the vector goes out of
    // scope, so the call returns after all fifty have ended; this is also what makes it valid for
    // them to use the client and the URL by reference.
    auto once = [&] {
        std::vector<std::jthread> threads;
        for (int i = 0; i < children; ++i) {
            threads.emplace_back([&] {
                auto stream = http.request("POST", url)
                                  .header("content-type", "application/json")
                                  .json(json{{"model", "m"}, {"max_tokens", 4096}, {"stream", true},
                                             {"messages", {{{"role", "user"}, {"content", "go"}}}}})
                                  .send_streaming(qorva_runtime::CancelToken::never());
                if (!stream) return;
                // Reads the body to its end and drops the bytes unparsed. The loop condition ends
                // it on a failed read, the inner test on an empty chunk, which marks the end of
                // the stream.
                while (auto chunk = stream->next_chunk(qorva_runtime::CancelToken::never()))
                    if (!*chunk) break;
            });
        }
    };
    // An untimed first batch, matching the warm-up in BM_SpawnFiftyChildren, so that neither side
    // pays for first-time set-up in its measured batches.
    once();
    std::uint64_t added = 0;
    for (auto _ : state) {
        const std::uint64_t before = rss_kib();
        reset_peak();
        once();
        // The same measure as for the children, so the two counters can be compared directly.
        added = std::max(added, peak_kib() > before ? peak_kib() - before : 0);
    }
    state.counters["peak_KiB_per_request"] = static_cast<double>(added) / children;
}
BENCHMARK(BM_FiftyRawRequests)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

namespace {

/// One child at a time, and one raw request at a time: the fixed cost of a child beside the
/// request it sends.
void BM_OneChild(benchmark::State& state) {
    qorva_egress::EgressClient http = client();
    qorva_providers::anthropic::AnthropicEnvironment environment;
    environment.client = http;
    auto provider = std::make_shared<qorva_providers::anthropic::AnthropicProvider>(
        "sk-bench", server().url(), qorva_config::ProviderCompat{}, qorva_config::DebugConfig{}, environment);
    qorva_agent::engine::AgentSettings settings;
    settings.model = "m";
    const qorva_agent::spawner::AgentSpawner spawner(settings, provider);
    for (auto _ : state) {
        // Calls the spawner directly, without SpawnTool and without attaching a runtime, so the
        // figure leaves out the handling of a batch.
        auto result = qorva_agent::spawner::spawn_sub_agent(spawner, {"c", "go", std::nullopt, 200, 4096});
        if (result.is_error) state.SkipWithError(result.text.c_str());
    }
}
BENCHMARK(BM_OneChild)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_OneRawRequest(benchmark::State& state) {
    qorva_egress::EgressClient http = client();
    const std::string url = server().url("/v1/messages");
    for (auto _ : state) {
        // The same request as in BM_FiftyRawRequests, sent from the benchmark thread itself, so no
        // thread start is included.
        auto stream = http.request("POST", url)
                          .header("content-type", "application/json")
                          .json(json{{"model", "m"}, {"max_tokens", 4096}, {"stream", true},
                                     {"messages", {{{"role", "user"}, {"content", "go"}}}}})
                          .send_streaming(qorva_runtime::CancelToken::never());
        if (!stream) continue;
        // Draining the stream makes the time cover the whole answer and not just its headers.
        while (auto chunk = stream->next_chunk(qorva_runtime::CancelToken::never()))
            if (!*chunk) break;
    }
}
BENCHMARK(BM_OneRawRequest)->Unit(benchmark::kMicrosecond)->UseRealTime();

} // namespace
