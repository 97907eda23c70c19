// Weftline documents and runs.
//
//   read_workflow of a document of 256 KiB (200 agent steps with long prompts, comments and
//   schemas) beside qorva-json's reader on a JSON text of the same size and shape; and the
//   runner's own cost for plans of 256 nodes on a spawner that answers at once: a chain of 256
//   agents (256 waves of one) and 64 parallel steps of two branches (256 nodes, joins included).

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <qorva_agent/orchestration/workflow/plan.hpp>
#include <qorva_agent/orchestration/workflow/runner.hpp>
#include <qorva_json/reader.hpp>
#include <string>

namespace {

namespace wf = qorva_agent::orchestration::workflow;

// Generates workflow texts in memory, then times either reading them or running the plan read from
// them. For reading, one prompt length is searched for and used in both the RON and the JSON text,
// so the two carry the same prompts. For running, the text is read once before timing, and a
// spawner that does no work stands in for the agents, which leaves the runner's own cost. Each
// text is built outside the timed loop.
constexpr std::size_t target_bytes = 256 * 1024;
constexpr int steps = 200;

/// The prompt of step i, padded so that the whole document comes near `target_bytes`.
std::string prompt_of(int i, std::size_t length) {
    std::string prompt = fmt::format("step {} reviews the change and reports what it found; ", i);
    while (prompt.size() < length) prompt += "look at every file, note each finding with its line, ";
    // Cuts the overshoot of the last repeat, so each prompt has exactly `length` bytes whatever
    // the number of digits in i. The text is ASCII without quotes or backslashes, so it can be cut
    // anywhere and needs no escaping in either format.
    prompt.resize(length);
    return prompt;
}

// All prompts have the same length, so one more byte of `prompt_length` makes the document exactly
// 200 bytes longer.
std::string ron_document(std::size_t prompt_length) {
    std::string text = "// generated for the benchmark\nWorkflow(\n    meta: (name: \"bench\", description: \"a large one\", est_agents: 200),\n"
                       "    schemas: { \"findings\": \"{ \\\"type\\\": \\\"object\\\" }\" },\n    phases: [\n        Phase(title: \"all\", steps: [\n";
    for (int i = 0; i < steps; ++i) {
        text += fmt::format("            Agent((id: \"s{}\", prompt: \"{}\", schema: Some(\"findings\"))),\n", i, prompt_of(i, prompt_length));
    }
    text += "        ]),\n    ],\n)\n";
    return text;
}

std::string json_document(std::size_t prompt_length) {
    std::string text = "{\n    \"meta\": {\"name\": \"bench\", \"description\": \"a large one\", \"est_agents\": 200},\n"
                       "    \"schemas\": { \"findings\": \"{ \\\"type\\\": \\\"object\\\" }\" },\n    \"phases\": [\n        {\"title\": \"all\", \"steps\": [\n";
    for (int i = 0; i < steps; ++i) {
        // JSON allows no trailing comma, so step 199 gets none, while the RON text keeps its own.
        // Doubled braces are fmt's escape for literal ones.
        text += fmt::format("            {{\"Agent\": {{\"id\": \"s{}\", \"prompt\": \"{}\", \"schema\": \"findings\"}}}}{}\n", i,
                            prompt_of(i, prompt_length), i + 1 < steps ? "," : "");
    }
    text += "        ]}\n    ]\n}\n";
    return text;
}

/// The longest prompt that keeps the RON document within the limit.
std::size_t prompt_length() {
    // The search only goes up, so the start must already fit: 200 prompts of 1200 bytes are
    // 240,000 of the 262,144 allowed, and the text around them fits in the rest. About forty steps
    // follow, and the result lies less than 200 bytes below the limit.
    std::size_t length = 1200;
    while (ron_document(length + 1).size() <= target_bytes) ++length;
    return length;
}

void BM_ReadWorkflowRon256K(benchmark::State& state) {
    const std::string text = ron_document(prompt_length());
    for (auto _ : state) {
        auto plan = wf::read_workflow(text);
        if (!plan) state.SkipWithError(plan.error().display().c_str());
        benchmark::DoNotOptimize(plan);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
    state.counters["bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_ReadWorkflowRon256K)->Unit(benchmark::kMicrosecond);

void BM_ReadJsonSameShape256K(benchmark::State& state) {
    // The length is fitted to the RON text, so this one differs a little in size; the `bytes`
    // counter shows the real figure.
    const std::string text = json_document(prompt_length());
    for (auto _ : state) {
        auto value = qorva_json::parse(text);
        if (!value) state.SkipWithError(value.error().display().c_str());
        benchmark::DoNotOptimize(value);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
    state.counters["bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_ReadJsonSameShape256K)->Unit(benchmark::kMicrosecond);

// Answers each request on the calling thread without doing any work. Both batch methods end in
// spawn_sub_agent, called in request order, so result i belongs to request i, and each result
// carries the name of its request. The cancel token is passed along but not consulted.
class InstantSpawner final : public wf::WorkflowSpawner {
public:
    wf::SubAgentResult spawn_sub_agent(wf::SubAgentRequest request, const qorva_runtime::CancelToken&) override {
        return wf::SubAgentResult{std::move(request.name), "done", {}, 1, false};
    }
    std::vector<wf::SubAgentResult> spawn_parallel(std::vector<wf::SubAgentRequest> requests,
                                                   const qorva_runtime::CancelToken& cancel) override {
        std::vector<wf::SubAgentResult> out;
        out.reserve(requests.size());
        for (auto& r : requests) out.push_back(spawn_sub_agent(std::move(r), cancel));
        return out;
    }
    std::vector<wf::SubAgentResult> dispatch_fleet(std::string, std::vector<wf::SubAgentRequest> requests,
                                                   const qorva_runtime::CancelToken& cancel) override {
        return spawn_parallel(std::move(requests), cancel);
    }
};

void run_plan(benchmark::State& state, const std::string& text) {
    auto plan = wf::read_workflow(text);
    if (!plan) {
        state.SkipWithError(plan.error().display().c_str());
        return;
    }
    InstantSpawner spawner;
    for (auto _ : state) {
        // A new semaphore for each run, so no run starts with permits left over from the one
        // before.
        qorva_runtime::FairSemaphore permits(wf::dispatch_permits);
        wf::DispatchContext context{spawner, permits};
        auto output = wf::run_weftline(*plan, nlohmann::json::object(), context);
        if (!output) state.SkipWithError(output.error().display().c_str());
        benchmark::DoNotOptimize(output);
    }
    // Taken from the graph that was read, so the report shows the plan's real size and not the
    // number of steps written in the text.
    state.counters["nodes"] = static_cast<double>(plan->graph.nodes.size());
}

void BM_RunChainOf256(benchmark::State& state) {
    std::string steps_text;
    for (int i = 0; i < 256; ++i) {
        // Each step names the one before it as input, which forces them to run one after another:
        // a0 has no input, a1 takes a0, and a255 takes a254.
        steps_text += fmt::format("Agent((id: \"a{}\", prompt: \"do step {}\"{})),", i, i,
                                  i > 0 ? fmt::format(", input: Some(\"a{}\")", i - 1) : "");
    }
    run_plan(state, "Workflow(meta: (name: \"chain\"), phases: [Phase(steps: [" + steps_text + "])])");
}
BENCHMARK(BM_RunChainOf256)->Unit(benchmark::kMillisecond);

void BM_RunParallel64x2(benchmark::State& state) {
    std::string steps_text;
    for (int i = 0; i < 64; ++i) {
        // The index {0} is used three times to keep ids unique: round 3 gives v3 with branches x3
        // and y3. No step names another as its input.
        steps_text += fmt::format("Parallel(id: \"v{0}\", branches: [(id: \"x{0}\", prompt: \"x\"), (id: \"y{0}\", prompt: \"y\")]),", i);
    }
    run_plan(state, "Workflow(meta: (name: \"wide\"), phases: [Phase(steps: [" + steps_text + "])])");
}
BENCHMARK(BM_RunParallel64x2)->Unit(benchmark::kMillisecond);

} // namespace
