// Micro-compaction runs before every model request: the decision (`should_microcompact`) and
// the clearing pass (`microcompact`) over a conversation of 5,000 messages (2,500 tool calls of
// Read, Bash and WebFetch with 400-byte results, about 1.4 MB).

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>
#include <qorva_agent/compaction/micro.hpp>
#include <string>
#include <vector>

namespace {

namespace qc = qorva_agent::compact;
using qorva_types::Message;
using qorva_types::Role;

constexpr std::size_t message_count = 5000;

std::vector<Message> conversation() {
    static const char* const tools[] = {"Read", "Bash", "WebFetch"};
    std::vector<Message> messages;
    messages.reserve(message_count);
    for (std::size_t i = 0; messages.size() < message_count; ++i) {
        const std::string id = "toolu_" + std::to_string(i);
        Message call;
        call.role = Role::Assistant;
        call.content = {
            qorva_types::TextBlock{"Looking at the next file."},
            qorva_types::ToolUseBlock{
                id, tools[i % 3], {{"path", "src/file_" + std::to_string(i)}}, std::nullopt}};
        messages.push_back(std::move(call));
        Message result;
        result.role = Role::User;
        result.content = {qorva_types::ToolResultBlock{id, std::string(400, 'x'), false}};
        messages.push_back(std::move(result));
    }
    return messages;
}

const qorva_base::SystemTime now = std::chrono::system_clock::now();

/// The usual request: earlier passes cleared the old results, so the decision says no.
void BM_ShouldMicrocompactSteady(benchmark::State& state) {
    auto messages = conversation();
    const qorva_config::CompactConfig config;
    (void)qc::microcompact(messages, config);
    for (auto _ : state) {
        bool fire = qc::should_microcompact(messages, config, now);
        benchmark::DoNotOptimize(fire);
    }
}
BENCHMARK(BM_ShouldMicrocompactSteady)->Unit(benchmark::kMicrosecond);

/// Decision and pass when the count went over the limit again: six results more than the pass
/// keeps are uncleared.
void BM_ShouldAndMicrocompactAfterNewResults(benchmark::State& state) {
    const qorva_config::CompactConfig config;
    auto cleared = conversation();
    (void)qc::microcompact(cleared, config);
    std::vector<qorva_types::ToolResultBlock*> restore;
    for (auto& message : cleared)
        for (auto& block : message.content)
            if (auto* result = std::get_if<qorva_types::ToolResultBlock>(&block);
                result != nullptr && result->content == qc::cleared_tool_result_text &&
                restore.size() < 6)
                restore.push_back(result);
    for (auto* result : restore)
        result->content = std::string(400, 'x');
    // Copies and their destruction stay outside the timed part.
    std::vector<Message> messages;
    for (auto _ : state) {
        state.PauseTiming();
        messages = cleared;
        state.ResumeTiming();
        if (qc::should_microcompact(messages, config, now)) {
            auto outcome = qc::microcompact(messages, config);
            benchmark::DoNotOptimize(outcome);
        }
    }
}
BENCHMARK(BM_ShouldAndMicrocompactAfterNewResults)->Unit(benchmark::kMicrosecond);

/// The first pass over a long conversation that was never compacted (a resumed session).
void BM_ShouldAndMicrocompactFirstPass(benchmark::State& state) {
    const auto fresh = conversation();
    const qorva_config::CompactConfig config;
    std::vector<Message> messages;
    for (auto _ : state) {
        state.PauseTiming();
        messages = fresh;
        state.ResumeTiming();
        if (qc::should_microcompact(messages, config, now)) {
            auto outcome = qc::microcompact(messages, config);
            benchmark::DoNotOptimize(outcome);
        }
    }
}
BENCHMARK(BM_ShouldAndMicrocompactFirstPass)->Unit(benchmark::kMicrosecond);

} // namespace
