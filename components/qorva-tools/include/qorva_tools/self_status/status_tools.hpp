#pragma once
// The two self-inspection tools: `quorvel_status` (a snapshot of the running agent) and
// `quorvel_telemetry_query` (a structured question over its telemetry). Both read their input,
// call one operation of the shared `IntrospectionBackend` and hand its JSON answer on.
//
//     auto backend = std::make_shared<MyIntrospection>();
//     qorva_tools::RuntimeStatusTool status(backend, qorva_tools::BackendState::Configured);
//     status.execute({{"session_id", "s1"}});   // {"active_model":"…",…,"session_id":"s1",…}

#include <qorva_tools/framework/catalog_tool.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

namespace qorva_tools {

/// What `quorvel_telemetry_query` asks the backend.
struct TelemetryQueryRequest {
    /// The structured query (read by the backend); absent: the session statistics.
    std::optional<nlohmann::json> filter;
    /// The time window as written ("1h" unless given); not interpreted here.
    std::string since = "1h";
    /// 1 to 1000.
    std::uint32_t limit = 100;
};

class IntrospectionBackend {
public:
    virtual ~IntrospectionBackend() = default;
    /// The runtime snapshot for `session_id` (empty: the process-wide view).
    [[nodiscard]] virtual std::expected<nlohmann::json, std::string>
    status_snapshot(const std::string& session_id) const = 0;
    [[nodiscard]] virtual std::expected<nlohmann::json, std::string>
    run_telemetry_query(const TelemetryQueryRequest& request) const = 0;
};

using SharedIntrospectionBackend = std::shared_ptr<const IntrospectionBackend>;

/// The request of one tool input; never fails (see the tool for the rules).
[[nodiscard]] TelemetryQueryRequest parse_telemetry_query_input(const nlohmann::json& input);
/// A value as compact JSON; an error text as {"error": text}, marked as an error.
[[nodiscard]] ToolOutput introspection_output(const std::expected<nlohmann::json, std::string>& answer);

class RuntimeStatusTool final : public CatalogTool {
public:
    RuntimeStatusTool(SharedIntrospectionBackend backend, BackendState state)
        : CatalogTool(ToolKind::QuorvelStatus, state), m_backend(std::move(backend)) {}
    [[nodiscard]] nlohmann::json input_schema() const override;
    [[nodiscard]] ToolOutput execute(nlohmann::json input) const override;

private:
    SharedIntrospectionBackend m_backend;
};

class TelemetryQueryTool final : public CatalogTool {
public:
    TelemetryQueryTool(SharedIntrospectionBackend backend, BackendState state)
        : CatalogTool(ToolKind::QuorvelTelemetryQuery, state), m_backend(std::move(backend)) {}
    [[nodiscard]] nlohmann::json input_schema() const override;
    [[nodiscard]] ToolOutput execute(nlohmann::json input) const override;

private:
    SharedIntrospectionBackend m_backend;
};

} // namespace qorva_tools
