#pragma once
// The backend of `quorvel_status` and `quorvel_telemetry_query`: it reads the session statistics
// record through the read-only `TelemetrySource` and turns what it reads into JSON documents.
// It keeps nothing of its own; every call reads the record afresh.
//
//     auto stats = std::make_shared<SessionStatistics>("claude-sonnet-4", clock);
//     auto provider = observe_provider(inner, stats);            // feeds tokens, tools, errors
//     auto backend = std::make_shared<IntrospectionBackend>(stats);
//     backend->status_snapshot("");                               // {"active_model": …, …}
//
// Each read of the record copies one part of it under that part's lock, so a document is put
// together from several moments, never one atomic snapshot.

#include <qorva_base/clock.hpp>
#include <qorva_providers/provider.hpp>
#include <qorva_tools/self_status/status_tools.hpp>
#include <qorva_tools/framework/tool_sets.hpp>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace qorva_agent::backends {

enum class ProviderStatus { Ok, Degraded, Down };

struct RecentError {
    std::string message;
    qorva_base::SystemTime at;
};

struct ProviderHealth {
    ProviderStatus status = ProviderStatus::Ok;
    qorva_base::SystemTime last_check;
};

/// The read side of the session statistics record.
class TelemetrySource {
public:
    virtual ~TelemetrySource() = default;
    [[nodiscard]] virtual std::uint64_t token_count_input() const = 0;
    [[nodiscard]] virtual std::uint64_t token_count_output() const = 0;
    [[nodiscard]] virtual std::map<std::string, std::uint64_t> tool_call_counts() const = 0;
    /// At most `limit` of the newest errors, newest first.
    [[nodiscard]] virtual std::vector<RecentError> recent_errors(std::size_t limit) const = 0;
    [[nodiscard]] virtual std::map<std::string, ProviderHealth> provider_health() const = 0;
    [[nodiscard]] virtual std::string active_model() const = 0;
    [[nodiscard]] virtual qorva_base::SystemTime session_started_at() const = 0;
};

/// The session statistics record: created once per engine with the start-up model and time,
/// then fed by the running session.
class SessionStatistics final : public TelemetrySource {
public:
    /// How many errors are kept; older ones are dropped.
    static constexpr std::size_t error_capacity = 256;

    SessionStatistics(std::string model, std::shared_ptr<const qorva_base::Clock> clock = nullptr);

    void add_tokens(std::uint64_t input, std::uint64_t output);
    void record_tool_call(std::string_view tool);
    void record_error(std::string message);
    void set_provider_health(std::string provider, ProviderStatus status);
    void set_active_model(std::string model);

    [[nodiscard]] std::uint64_t token_count_input() const override;
    [[nodiscard]] std::uint64_t token_count_output() const override;
    [[nodiscard]] std::map<std::string, std::uint64_t> tool_call_counts() const override;
    [[nodiscard]] std::vector<RecentError> recent_errors(std::size_t limit) const override;
    [[nodiscard]] std::map<std::string, ProviderHealth> provider_health() const override;
    [[nodiscard]] std::string active_model() const override;
    [[nodiscard]] qorva_base::SystemTime session_started_at() const override { return m_started_at; }

private:
    [[nodiscard]] qorva_base::SystemTime now() const;

    std::shared_ptr<const qorva_base::Clock> m_clock;
    const qorva_base::SystemTime m_started_at;
    std::atomic<std::uint64_t> m_input{0};
    std::atomic<std::uint64_t> m_output{0};
    mutable std::mutex m_tools_mutex;
    std::map<std::string, std::uint64_t> m_tools;
    mutable std::mutex m_errors_mutex;
    std::vector<RecentError> m_errors; ///< oldest first
    mutable std::mutex m_health_mutex;
    std::map<std::string, ProviderHealth> m_health;
    mutable std::mutex m_model_mutex;
    std::string m_model;
};

/// A provider that reports to `stats` what passes through it: the model of each request, the
/// token usage of each answer, each tool call the model asks for, and failures (as
/// "<provider>: <message>" errors, the provider then "down"; "ok" after an answer).
[[nodiscard]] qorva_providers::SharedProvider observe_provider(qorva_providers::SharedProvider inner,
                                                               std::shared_ptr<SessionStatistics> stats);

class IntrospectionBackend final : public qorva_tools::IntrospectionBackend {
public:
    explicit IntrospectionBackend(std::shared_ptr<const TelemetrySource> source,
                                  std::shared_ptr<const qorva_base::Clock> clock = nullptr)
        : m_source(std::move(source)), m_clock(std::move(clock)) {}

    /// The session statistics document.
    [[nodiscard]] nlohmann::json session_stats() const;
    /// The answer to one query (a JSON object, or nothing for the session statistics).
    [[nodiscard]] std::expected<nlohmann::json, std::string>
    telemetry_query(const std::optional<nlohmann::json>& input) const;

    [[nodiscard]] std::expected<nlohmann::json, std::string>
    status_snapshot(const std::string& session_id) const override;
    /// Reads only the filter.
    [[nodiscard]] std::expected<nlohmann::json, std::string>
    run_telemetry_query(const qorva_tools::TelemetryQueryRequest& request) const override;

private:
    std::shared_ptr<const TelemetrySource> m_source;
    std::shared_ptr<const qorva_base::Clock> m_clock;
};

/// The factories of `quorvel_status` and `quorvel_telemetry_query`, over one backend.
void set_introspection_tool_factories(qorva_tools::ToolFactories& factories,
                                      std::shared_ptr<const qorva_tools::IntrospectionBackend> backend);

} // namespace qorva_agent::backends
