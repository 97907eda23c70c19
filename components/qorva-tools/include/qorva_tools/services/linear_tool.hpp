#pragma once
// `linear_api`: issues, cycles and teams of a Linear workspace, read through Linear's GraphQL
// API with fixed documents; it never changes anything.
//
//     LinearTool linear(backend);
//     linear.execute({{"operation", "query_issues"}, {"team_key", "ENG"}, {"first", 10}});
//     // POST {endpoint} {"query":"query Issues(…","variables":{"filter":{"team":{"key":
//     //                   {"eq":"ENG"}}},"first":10}}
//
// The key is the input's `api_key`, else `LINEAR_API_KEY`, read at each call; Linear takes it
// bare in `Authorization`, without a scheme word.

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <qorva_base/env.hpp>
#include <qorva_tools/framework/catalog_tool.hpp>
#include <qorva_tools/services/http_service.hpp>
#include <string>
#include <variant>

namespace qorva_runtime {
class CancelToken;
}

namespace qorva_tools::services {

/// Always sent as a POST.
struct LinearRequest {
    std::string url;
    HeaderList headers;
    nlohmann::json body;
    friend bool operator==(const LinearRequest&, const LinearRequest&) = default;
};

using LinearOutcome =
    std::variant<ServiceSuccess, ServiceHttpError, ServiceGraphqlError, ServiceTransportError>;

class LinearBackend : public ServiceBackend<LinearRequest, LinearOutcome> {};

inline constexpr std::string_view linear_default_endpoint = "https://api.linear.app/graphql";

struct LinearQuery {
    std::string operation;            ///< query_issues, query_cycles or query_teams
    std::uint64_t first = 50;         ///< 1 to 250
    std::optional<std::string> team_key; ///< trimmed, never empty
    friend bool operator==(const LinearQuery&, const LinearQuery&) = default;
};

/// The checked input, or its message.
[[nodiscard]] std::variant<LinearQuery, std::string> parse_linear_query(const nlohmann::json& input);
/// The GraphQL variables of `query`: `first`, and `filter` (null without a team key) for issues
/// and cycles.
[[nodiscard]] nlohmann::json linear_query_variables(const LinearQuery& query);
[[nodiscard]] LinearRequest build_linear_request(const LinearQuery& query,
                                                 const std::optional<std::string>& api_key,
                                                 std::string_view endpoint = linear_default_endpoint);

class LinearTool final : public CatalogTool {
public:
    /// `env` must outlive the tool; it is read at every call.
    explicit LinearTool(std::shared_ptr<const LinearBackend> backend,
                        std::string endpoint = std::string(linear_default_endpoint),
                        const qorva_base::Environment& env = qorva_base::process_environment());

    [[nodiscard]] nlohmann::json input_schema() const override;
    [[nodiscard]] ToolOutput execute(nlohmann::json input) const override;
    [[nodiscard]] ToolOutput execute_with_context(nlohmann::json input,
                                                  const ToolContext& context) const override;
    /// The common summary with `api_key` masked.
    [[nodiscard]] std::string tool_call_summary(const nlohmann::json& input) const override;
    /// `model_credential_question` of the call's `api_key` against LINEAR_API_KEY.
    [[nodiscard]] std::optional<std::string>
    question_in_every_mode(const nlohmann::json& input) const override;

private:
    [[nodiscard]] ToolOutput run(const nlohmann::json& input,
                                 const qorva_runtime::CancelToken& cancel) const;

    std::shared_ptr<const LinearBackend> m_backend;
    std::string m_endpoint;
    const qorva_base::Environment* m_env;
};

} // namespace qorva_tools::services
