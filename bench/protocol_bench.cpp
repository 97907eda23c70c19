// The host protocol's hot paths: writing one text_delta event line through ProtocolWriter into
// memory, and the pre-approval check on a long command. Run a Release build:
//     cmake -B build/protocol-rel -G Ninja -DCMAKE_BUILD_TYPE=Release && cmake --build
//     build/protocol-rel --target protocol_bench build/protocol-rel/bin/protocol_bench

#include <qorva_protocol/approval.hpp>
#include <qorva_protocol/writer.hpp>

#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

namespace {

using namespace qorva_protocol;

/// Keeps the bytes in memory, dropping them now and then so that the string stays warm.
class MemorySink final : public WriterOutput {
public:
    std::expected<void, IoError> write(std::string_view bytes) override {
        if (m_bytes.size() > (1u << 20)) m_bytes.clear();
        m_bytes.append(bytes);
        return {};
    }
    std::expected<void, IoError> flush() override { return {}; }
    [[nodiscard]] std::size_t size() const { return m_bytes.size(); }

private:
    std::string m_bytes;
};

void BM_WriteTextDelta(benchmark::State& state) {
    auto sink = std::make_shared<MemorySink>();
    ProtocolWriter writer(sink);
    // A typical streamed piece: a few words, one escape.
    const ProtocolEvent event =
        event::TextDelta{"The function returns an \"error\" value", "msg-0001"};
    const std::size_t line_size = write_event_line(event).size();
    for (auto _ : state) {
        auto done = writer.write_event(event);
        benchmark::DoNotOptimize(done);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * line_size));
}
BENCHMARK(BM_WriteTextDelta);

std::string long_command(std::size_t bytes) {
    const std::string pieces[] = {"git status --short", "git log --oneline -n 5", "ls -la src",
                                  "npm run build"};
    std::string command;
    for (std::size_t i = 0; command.size() < bytes; ++i) {
        if (!command.empty()) command += (i % 3 == 0) ? " && " : (i % 3 == 1 ? " | " : "; ");
        command += pieces[i % std::size(pieces)];
    }
    return command;
}

std::shared_ptr<ApprovalRegistry> registry_with_rules() {
    auto registry = std::make_shared<ApprovalRegistry>(std::chrono::seconds(300));
    for (const char* prefix : {"git status", "git log", "ls", "npm run {script}"}) {
        auto reply = registry->register_call("c", ToolCategory::Exec, "Bash");
        registry->approve("c", ApprovalScope::always_prefix(prefix), std::nullopt);
    }
    return registry;
}

/// Every segment covered: the whole command is split and matched.
void BM_IsPreApproved10KiB(benchmark::State& state) {
    auto registry = registry_with_rules();
    const std::string command = long_command(10 * 1024);
    if (!registry->is_pre_approved("exec", command)) state.SkipWithError("expected pre-approval");
    for (auto _ : state) {
        bool approved = registry->is_pre_approved("exec", command);
        benchmark::DoNotOptimize(approved);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * command.size()));
}
BENCHMARK(BM_IsPreApproved10KiB);

/// The last segment is not covered: the same work, then a refusal.
void BM_IsPreApproved10KiBRefused(benchmark::State& state) {
    auto registry = registry_with_rules();
    const std::string command = long_command(10 * 1024) + "; curl example.test";
    if (registry->is_pre_approved("exec", command)) state.SkipWithError("expected a refusal");
    for (auto _ : state) {
        bool approved = registry->is_pre_approved("exec", command);
        benchmark::DoNotOptimize(approved);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * command.size()));
}
BENCHMARK(BM_IsPreApproved10KiBRefused);

} // namespace
