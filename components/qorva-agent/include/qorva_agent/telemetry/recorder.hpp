#pragma once
// What the session's telemetry tool reports: the session telemetry recorder, and the
// orchestration wrapper that masks secrets and personal data in the texts of trace events.
//
//     auto recorder = std::make_shared<qorva_agent::TelemetryRecorder>();
//     recorder->record_turn();
//     recorder->record_tool_call("Bash", 120, 4096);
//     auto recent = recorder->recent_tool_calls(5);       // newest first
//
//     engine.orchestration = std::make_shared<qorva_agent::RedactingOrchestration>(
//         std::make_shared<GraphOrchestration>(runtime));
//
// The recorder is shared between threads. Its counters are atomic; each other member has its
// own lock, which a reader holds only while it copies that member out, so two reads one after
// the other may see different moments.

#include <qorva_agent/engine/services.hpp>
#include <qorva_base/clock.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace qorva_agent {

/// One finished tool call.
struct ToolCallRecord {
    std::string tool;
    std::uint64_t duration_ms = 0;
    std::uint32_t result_bytes = 0; ///< saturates at the 32-bit maximum
    friend bool operator==(const ToolCallRecord&, const ToolCallRecord&) = default;
};

/// How a provider's request ended.
enum class RequestOutcome : std::uint8_t { Success, Failure };

/// The requests of one provider.
struct ProviderUsage {
    std::uint64_t tokens = 0;
    std::uint32_t requests = 0;      ///< saturating
    RequestOutcome last_outcome = RequestOutcome::Success;
    friend bool operator==(const ProviderUsage&, const ProviderUsage&) = default;
};

class TelemetryRecorder {
public:
    /// How many tool-call records are kept; older ones are dropped.
    static constexpr std::size_t record_capacity = 1000;

    struct KeyedHash {
        std::uint64_t k0 = 0;
        std::uint64_t k1 = 0;
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const noexcept;
    };
    using ProviderMap =
        std::unordered_map<std::string, ProviderUsage, KeyedHash, std::equal_to<>>;

    /// Notes the moment it is built (UTC, from `clock`); random hashing keys for the provider
    /// map.
    explicit TelemetryRecorder(const qorva_base::Clock& clock = qorva_base::system_clock());
    TelemetryRecorder(const TelemetryRecorder&) = delete;
    TelemetryRecorder& operator=(const TelemetryRecorder&) = delete;

    // Writers.
    void record_turn();
    /// Counts the call, counts it for its tool and keeps its record (the newest 1000).
    void record_tool_call(std::string_view tool, std::uint64_t duration_ms,
                          std::uint64_t result_bytes);
    void record_provider_request(std::string_view provider, std::uint64_t tokens,
                                 bool succeeded);
    void set_model(std::string model);

    // The seven readers, in their fixed order.
    /// 1. Turns completed.
    [[nodiscard]] std::uint64_t turns() const;
    /// 2. Tool calls made.
    [[nodiscard]] std::uint64_t tool_calls() const;
    /// 3. A copy of the calls per tool name.
    [[nodiscard]] std::map<std::string, std::uint64_t, std::less<>> tool_call_counts() const;
    /// 4. The newest `n` tool-call records, newest first (all when fewer; none for 0).
    [[nodiscard]] std::vector<ToolCallRecord> recent_tool_calls(std::size_t n) const;
    /// 5. A copy of the usage per provider, with the map's hashing keys.
    [[nodiscard]] ProviderMap provider_usage() const;
    /// 6. A copy of the model in use (empty until set).
    [[nodiscard]] std::string model() const;
    /// 7. When the recorder was built.
    [[nodiscard]] qorva_base::SystemTime started_at() const { return m_started_at; }

private:
    std::atomic<std::uint64_t> m_turns{0};
    std::atomic<std::uint64_t> m_tool_calls{0};
    mutable std::mutex m_counts_mutex;
    std::map<std::string, std::uint64_t, std::less<>> m_tool_call_counts;
    mutable std::mutex m_records_mutex;
    std::deque<ToolCallRecord> m_records; ///< oldest first
    mutable std::mutex m_providers_mutex;
    ProviderMap m_providers;
    mutable std::mutex m_model_mutex;
    std::string m_model;
    const qorva_base::SystemTime m_started_at;
};

/// An orchestration that forwards everything to `inner` except `redact_for_telemetry`, which
/// masks credentials and personal data (`qorva_safety::redact_pii`) so that the request texts
/// of trace events never carry them.
class RedactingOrchestration final : public engine::Orchestration {
public:
    /// `inner` must not be null.
    explicit RedactingOrchestration(std::shared_ptr<engine::Orchestration> inner)
        : m_inner(std::move(inner)) {}

    [[nodiscard]] std::optional<engine::RequestShape>
    classify_request_shape(std::string_view request) const override;
    [[nodiscard]] std::string redact_for_telemetry(std::string_view request) const override;
    [[nodiscard]] engine::RoutedTemplate route_template(std::string_view request,
                                                        std::uint8_t routing_parameter) override;
    [[nodiscard]] engine::GraphOutcome execute_graph(const engine::RoutedTemplate& routed,
                                                     const qorva_runtime::CancelToken& cancel,
                                                     engine::ToolPhaseRunner& executor,
                                                     const engine::ToolPhaseCalls& phase) override;

private:
    std::shared_ptr<engine::Orchestration> m_inner;
};

} // namespace qorva_agent
