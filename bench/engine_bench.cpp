// Per-request overhead of the turn loop: building the request of one turn (tool list, system
// text, cache fingerprint, token estimate, size guard, backfill, the copy of the conversation,
// route hint) on a conversation of 2,000 messages (about 800 KB) with 100 tool definitions.

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>
#include <qorva_agent/engine/conversation.hpp>
#include <qorva_agent/engine/turn_loop.hpp>
#include <qorva_json/json.hpp>
#include <qorva_testkit/recording_sink.hpp>
#include <string>

namespace {

namespace qe = qorva_agent::engine;
using qorva_types::Message;
using qorva_types::Role;

// Builds an engine around stub parts and a synthetic conversation, then times the whole assembly
// of a request and, separately, single steps of it. Each benchmark makes its own engine before its
// loop and calls the engine's free functions on it directly, so no turn is run and this provider's
// empty event stream only satisfies the constructor. Inputs that a step merely consumes, such as
// the tool definitions, are also prepared ahead of the loop to keep their cost out of the figure.
class NullProvider final : public qorva_providers::LlmProvider {
public:
    std::expected<qorva_providers::EventStream, qorva_providers::ProviderError>
    stream(const qorva_providers::ChatRequest&, const qorva_runtime::CancelToken&) const override {
        return qorva_providers::EventStream::from_events({});
    }
};

using NullSink = qorva_testkit::SilentSink;

class SchemaTool final : public qorva_tools::Tool {
public:
    // The number keeps the names distinct in one registry. The string is stored because `name()`
    // returns a view into it, which is valid only as long as the tool lives.
    explicit SchemaTool(int n) : m_name("tool_" + std::to_string(n)) {}
    std::string_view name() const override { return m_name; }
    std::string_view description() const override {
        return "Reads, searches or changes something in the workspace; a description of the usual "
               "length that explains the parameters and when to use the tool.";
    }
    // Builds a new JSON object on each call, so a caller that collects definitions pays for the
    // construction every time. The inner `{"path"}` becomes a one-element array, as a schema's
    // `required` needs.
    nlohmann::json input_schema() const override {
        return {{"type", "object"},
                {"properties",
                 {{"path", {{"type", "string"}, {"description", "The file to work on."}}},
                  {"limit", {{"type", "integer"}, {"description", "How many lines at most."}}},
                  {"pattern", {{"type", "string"}, {"description", "A regular expression."}}}}},
                {"required", {"path"}}};
    }
    bool is_read_only(const nlohmann::json&) const override { return true; }
    qorva_tools::ToolOutput execute(nlohmann::json) const override { return {}; }

private:
    std::string m_name;
};

// Each round adds four messages: a user prompt, an assistant message with text and a tool call,
// the user message with its result, and a closing assistant text. 500 rounds reach 2,000 messages,
// with about 500 + 160 + 520 + 60 = 1,240 bytes of filler per round before JSON framing and the
// call's input.
std::vector<Message> conversation() {
    std::vector<Message> messages;
    const std::string prose(500, 'w');
    for (int i = 0; messages.size() < 2000; ++i) {
        messages.push_back(Message::text(Role::User, prose + std::to_string(i)));
        Message call;
        call.role = Role::Assistant;
        call.content.push_back(qorva_types::TextBlock{std::string(160, 'a')});
        call.content.push_back(qorva_types::ToolUseBlock{
            "toolu_" + std::to_string(i),
            "tool_1",
            {{"path", "src/file_" + std::to_string(i) + ".cpp"}, {"limit", 200}},
            std::nullopt});
        messages.push_back(std::move(call));
        Message result;
        result.role = Role::User;
        // The id must equal the one in the call just above; this pairing leaves no call
        // unanswered, so the backfill benchmark measures a scan that finds no gap.
        result.content.push_back(qorva_types::ToolResultBlock{"toolu_" + std::to_string(i),
                                                              std::string(520, 'r'), false});
        messages.push_back(std::move(result));
        messages.push_back(Message::text(Role::Assistant, std::string(60, 'd')));
    }
    // Changes nothing while a round has four messages, since 2,000 divides evenly. With three per
    // round the loop would end at 2,001 and this would cut the last one.
    messages.resize(2000);
    return messages;
}

qe::Engine make_engine() {
    auto registry = std::make_shared<qorva_tools::ToolRegistry>();
    // Registers `tool_0` to `tool_99`, which includes the `tool_1` that the conversation's calls
    // name.
    for (int i = 0; i < 100; ++i)
        registry->register_tool(std::make_unique<SchemaTool>(i));
    qe::AgentSettings settings;
    settings.model = "bench-model";
    settings.session.enabled = false;
    settings.tools.verify_edits = false;
    settings.system_prompt = std::string(12000, 's');
    qe::Engine engine(std::make_shared<NullProvider>(), settings, registry,
                      std::make_shared<NullSink>());
    qe::state_of(engine).hooks = nullptr;
    // The history is placed straight into the engine's state, so nothing has to be replayed
    // through the provider.
    qe::state_of(engine).conversation = conversation();
    return engine;
}

// Sums the serialised JSON size of each message, not its size in memory; the separators and
// brackets of an enclosing array are not counted.
std::size_t conversation_bytes(const std::vector<Message>& messages) {
    std::size_t bytes = 0;
    for (const auto& m : messages)
        bytes += qorva_json::write(m).size();
    return bytes;
}

void BM_AssembleRequest(benchmark::State& state) {
    auto engine = make_engine();
    // Taken once before the loop, so the timing covers only the assembly from these parts.
    const qe::RequestParts parts = qe::request_parts(qe::state_of(engine).run_context());
    for (auto _ : state) {
        auto assembled = qe::assemble_request(parts);
        benchmark::DoNotOptimize(assembled);
    }
    state.counters["messages"] = static_cast<double>(engine.conversation().size());
    state.counters["conversation_kb"] =
        static_cast<double>(conversation_bytes(engine.conversation())) / 1024.0;
}
BENCHMARK(BM_AssembleRequest)->Unit(benchmark::kMillisecond);

void BM_EstimateRequestTokens(benchmark::State& state) {
    auto engine = make_engine();
    const auto tools = qe::tool_definitions_for_turn(*qe::state_of(engine).registry);
    for (auto _ : state)
        benchmark::DoNotOptimize(
            qe::estimate_request_tokens(engine.conversation(), engine.system_prompt(), tools));
}
BENCHMARK(BM_EstimateRequestTokens)->Unit(benchmark::kMicrosecond);

// Every iteration passes the same live conversation without restoring it, which keeps the runs
// comparable only because no result is missing.
void BM_Backfill(benchmark::State& state) {
    auto engine = make_engine();
    for (auto _ : state)
        benchmark::DoNotOptimize(
            qe::backfill_missing_tool_results(qe::state_of(engine).conversation, qorva_base::system_clock()));
}
BENCHMARK(BM_Backfill)->Unit(benchmark::kMicrosecond);

void BM_CopyConversation(benchmark::State& state) {
    auto engine = make_engine();
    for (auto _ : state) {
        // The copy dies at the end of each iteration, so its destruction is timed along with the
        // copying.
        std::vector<Message> copy = engine.conversation();
        benchmark::DoNotOptimize(copy);
    }
}
BENCHMARK(BM_CopyConversation)->Unit(benchmark::kMicrosecond);

void BM_Fingerprint(benchmark::State& state) {
    auto engine = make_engine();
    const auto tools = qe::tool_definitions_for_turn(*qe::state_of(engine).registry);
    for (auto _ : state)
        benchmark::DoNotOptimize(qe::fingerprint_prompt(engine.system_prompt(), tools));
}
BENCHMARK(BM_Fingerprint)->Unit(benchmark::kMicrosecond);

// Times the collection that the estimate and fingerprint benchmarks do once before their loops.
void BM_ToolDefinitions(benchmark::State& state) {
    auto engine = make_engine();
    for (auto _ : state)
        benchmark::DoNotOptimize(qe::tool_definitions_for_turn(*qe::state_of(engine).registry));
}
BENCHMARK(BM_ToolDefinitions)->Unit(benchmark::kMicrosecond);

} // namespace
