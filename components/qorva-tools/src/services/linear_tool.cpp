#include <qorva_tools/services/linear_tool.hpp>

#include <algorithm>
#include <array>
#include <fmt/format.h>
#include <qorva_base/text.hpp>
#include <qorva_runtime/cancel.hpp>
#include <qorva_tools/services/service_tool.hpp>

namespace qorva_tools::services {
namespace {

using nlohmann::json;

constexpr std::string_view description_text =
    "Query the Linear GraphQL API (read-only). List issues (query_issues), cycles "
    "(query_cycles), or teams (query_teams) in a Linear workspace. query_issues and query_cycles "
    "accept an optional 'team_key' filter (the short team key, e.g. 'ENG'); all operations accept "
    "an optional 'first' page size (default 50, max 250). Auth via the 'api_key' argument or the "
    "LINEAR_API_KEY environment variable.";

constexpr std::array<std::string_view, 3> operation_names{"query_issues", "query_cycles",
                                                          "query_teams"};

constexpr std::array<std::string_view, 1> secret_keys{"api_key"};

constexpr std::string_view issues_document =
    "query Issues($first: Int!, $filter: IssueFilter) { issues(first: $first, filter: $filter) { "
    "nodes { id identifier title state { name type } team { id key name } priority createdAt "
    "updatedAt } } }";
constexpr std::string_view cycles_document =
    "query Cycles($first: Int!, $filter: CycleFilter) { cycles(first: $first, filter: $filter) { "
    "nodes { id number name startsAt endsAt completedAt team { id key name } } } }";
constexpr std::string_view teams_document =
    "query Teams($first: Int!) { teams(first: $first) { nodes { id key name description private } "
    "} }";

constexpr std::uint64_t default_first = 50;
constexpr std::uint64_t max_first = 250;

std::uint64_t read_first(const json& input) {
    const auto found = input.find("first");
    const auto n = unsigned_integer_param(found == input.end() ? nullptr : &*found);
    if (!n || *n == 0) return default_first;
    return std::min(*n, max_first);
}

} // namespace

std::variant<LinearQuery, std::string> parse_linear_query(const json& input) {
    const auto selected = selector_param(input, "operation");
    if (!selected) return missing_selector_text("operation");
    LinearQuery query;
    query.operation = qorva_base::to_ascii_lowercase(*selected);
    query.first = read_first(input);
    query.team_key = optional_string_param(input, "team_key");
    if (std::ranges::find(operation_names, query.operation) == operation_names.end()) {
        return unknown_operation_text(query.operation, operation_names);
    }
    return query;
}

json linear_query_variables(const LinearQuery& query) {
    json variables{{"first", query.first}};
    if (query.operation == "query_teams") return variables;
    variables["filter"] = query.team_key
                              ? json{{"team", {{"key", {{"eq", *query.team_key}}}}}}
                              : json(nullptr);
    return variables;
}

LinearRequest build_linear_request(const LinearQuery& query,
                                   const std::optional<std::string>& api_key,
                                   std::string_view endpoint) {
    LinearRequest request;
    request.url = std::string(endpoint);
    request.headers = {{"Content-Type", "application/json"}, {"Accept", "application/json"}};
    if (api_key) {
        const auto trimmed = qorva_base::trim(*api_key);
        if (!trimmed.empty()) request.headers.emplace_back("Authorization", std::string(trimmed));
    }
    const std::string_view document = query.operation == "query_issues"   ? issues_document
                                      : query.operation == "query_cycles" ? cycles_document
                                                                          : teams_document;
    request.body = json{{"query", document}, {"variables", linear_query_variables(query)}};
    return request;
}

LinearTool::LinearTool(std::shared_ptr<const LinearBackend> backend, std::string endpoint,
                       const qorva_base::Environment& env)
    : CatalogTool(ToolKind::LinearApi, std::string(description_text)),
      m_backend(std::move(backend)), m_endpoint(std::move(endpoint)), m_env(&env) {}

json LinearTool::input_schema() const {
    json properties = json::object();
    properties["operation"] = {{"type", "string"},
                               {"enum", operation_names},
                               {"description", "Which Linear query to run."}};
    properties["team_key"] = {
        {"type", "string"},
        {"description", "Optional Linear team key (e.g. 'ENG') to filter results. Applies to "
                        "query_issues and query_cycles; ignored by query_teams."}};
    properties["first"] = {
        {"type", "integer"},
        {"minimum", 1},
        {"maximum", 250},
        {"description", "Maximum number of results to return (default 50, max 250)."}};
    properties["api_key"] = {
        {"type", "string"},
        {"description", "Linear API key. Falls back to the LINEAR_API_KEY env var."}};
    return json{{"type", "object"}, {"properties", std::move(properties)}, {"required", {"operation"}}};
}

ToolOutput LinearTool::execute(json input) const {
    return run(input, qorva_runtime::CancelToken());
}

ToolOutput LinearTool::execute_with_context(json input, const ToolContext& context) const {
    return run(input, context.cancel);
}

std::string LinearTool::tool_call_summary(const json& input) const {
    return masked_call_summary(name(), input, secret_keys);
}

std::optional<std::string> LinearTool::question_in_every_mode(const json& input) const {
    return model_credential_question(name(), input, "api_key", *m_env, "LINEAR_API_KEY");
}

ToolOutput LinearTool::run(const json& input, const qorva_runtime::CancelToken& cancel) const {
    auto parsed = parse_linear_query(input);
    if (auto* fault = std::get_if<std::string>(&parsed)) return error_only_result_json(*fault);
    const auto key = resolve_credential(input, "api_key", *m_env, "LINEAR_API_KEY");
    const auto outcome =
        m_backend->send(build_linear_request(std::get<LinearQuery>(parsed), key, m_endpoint), cancel);
    if (const auto* ok = std::get_if<ServiceSuccess>(&outcome)) return value_to_json_text(ok->body);
    if (const auto* http = std::get_if<ServiceHttpError>(&outcome)) {
        return error_only_result_json(fmt::format("Linear API error {}: {}", http->status, http->message));
    }
    if (const auto* graphql = std::get_if<ServiceGraphqlError>(&outcome)) {
        return error_only_result_json("Linear GraphQL error: " + graphql->message);
    }
    return error_only_result_json(std::get<ServiceTransportError>(outcome).message);
}

} // namespace qorva_tools::services
