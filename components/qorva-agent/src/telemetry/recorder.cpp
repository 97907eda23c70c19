/*
 * Keeps usage figures in memory: turn and tool-call totals, counts per tool, a bounded list of
 * recent tool calls, usage per provider and the current model name. The two totals are relaxed
 * atomics; the other four have a mutex each. No method holds two of these locks at once, so there
 * is no lock order to keep, but a caller that uses several getters may see a tool call in one and
 * not yet in another. The container getters return copies made under the lock.
 */
#include <qorva_agent/telemetry/recorder.hpp>

#include <qorva_base/siphash.hpp>

#include <algorithm>
#include <limits>
#include <random>

namespace qorva_agent {
namespace {

// The first draw fills the upper 32 bits and leaves the lower ones zero, so the XOR simply puts
// the second draw there.
std::uint64_t random_key() {
    std::random_device device;
    return (static_cast<std::uint64_t>(device()) << 32) ^ device();
}

// Clamps instead of wrapping: 5,000,000,000 becomes 4,294,967,295, where a bare cast would give
// 705,032,704.
std::uint32_t saturate_u32(std::uint64_t value) {
    return static_cast<std::uint32_t>(
        std::min<std::uint64_t>(value, std::numeric_limits<std::uint32_t>::max()));
}

} // namespace

std::size_t TelemetryRecorder::KeyedHash::operator()(std::string_view text) const noexcept {
    return static_cast<std::size_t>(qorva_base::siphash13(text, k0, k1));
}

// The hash object has to be passed in because its two keys are drawn anew for each recorder.
TelemetryRecorder::TelemetryRecorder(const qorva_base::Clock& clock)
    : m_providers(0, KeyedHash{random_key(), random_key()}), m_started_at(clock.now_system()) {}

void TelemetryRecorder::record_turn() { m_turns.fetch_add(1, std::memory_order_relaxed); }

void TelemetryRecorder::record_tool_call(std::string_view tool, std::uint64_t duration_ms,
                                         std::uint64_t result_bytes) {
    m_tool_calls.fetch_add(1, std::memory_order_relaxed);
    {
        std::lock_guard lock(m_counts_mutex);
        // A new tool starts at 0, so the increment below brings its first call to 1.
        auto [it, inserted] = m_tool_call_counts.try_emplace(std::string(tool), 0);
        (void)inserted;
        if (it->second != std::numeric_limits<std::uint64_t>::max()) ++it->second;
    }
    std::lock_guard lock(m_records_mutex);
    m_records.push_back({std::string(tool), duration_ms, saturate_u32(result_bytes)});
    if (m_records.size() > record_capacity) m_records.pop_front();
}

void TelemetryRecorder::record_provider_request(std::string_view provider, std::uint64_t tokens,
                                                bool succeeded) {
    std::lock_guard lock(m_providers_mutex);
    auto found = m_providers.find(provider);
    if (found == m_providers.end()) found = m_providers.emplace(std::string(provider), ProviderUsage{}).first;
    auto& usage = found->second;
    // Compares with the room left before adding, since the unsigned sum itself would wrap. With 10
    // below the maximum stored, adding 25 gives the maximum.
    usage.tokens = tokens > std::numeric_limits<std::uint64_t>::max() - usage.tokens
                       ? std::numeric_limits<std::uint64_t>::max()
                       : usage.tokens + tokens;
    if (usage.requests != std::numeric_limits<std::uint32_t>::max()) ++usage.requests;
    usage.last_outcome = succeeded ? RequestOutcome::Success : RequestOutcome::Failure;
}

void TelemetryRecorder::set_model(std::string model) {
    std::lock_guard lock(m_model_mutex);
    m_model = std::move(model);
}

std::uint64_t TelemetryRecorder::turns() const { return m_turns.load(std::memory_order_relaxed); }

std::uint64_t TelemetryRecorder::tool_calls() const {
    return m_tool_calls.load(std::memory_order_relaxed);
}

std::map<std::string, std::uint64_t, std::less<>> TelemetryRecorder::tool_call_counts() const {
    std::lock_guard lock(m_counts_mutex);
    return m_tool_call_counts;
}

std::vector<ToolCallRecord> TelemetryRecorder::recent_tool_calls(std::size_t n) const {
    std::lock_guard lock(m_records_mutex);
    const std::size_t count = std::min(n, m_records.size());
    // Reverse iterators put the newest call first; an `n` above the stored number returns them
    // all.
    return {m_records.rbegin(), m_records.rbegin() + static_cast<std::ptrdiff_t>(count)};
}

TelemetryRecorder::ProviderMap TelemetryRecorder::provider_usage() const {
    std::lock_guard lock(m_providers_mutex);
    return m_providers;
}

std::string TelemetryRecorder::model() const {
    std::lock_guard lock(m_model_mutex);
    return m_model;
}

} // namespace qorva_agent
