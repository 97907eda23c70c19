/*
 * Follows a Linear call from its JSON input through `parse_linear_query` to the GraphQL document
 * the tool sends, and from the backend's outcome back to the tool's answer. FakeLinear answers
 * with one fixed outcome and keeps the requests it was given, so both directions can be compared
 * exactly. The tools get their environment as a map, which decides whether a key is available when
 * the input carries none.
 */
#include "services/fakes.hpp"

#include <gtest/gtest.h>
#include <qorva_tools/services/service_tool.hpp>

namespace qorva_tools::services {
namespace {

using nlohmann::json;
using testing::FakeLinear;

TEST(LinearTool, FirstAndTeamKeyReadings) {
    struct Case {
        json first;
        std::uint64_t expected;
    };
    // Fractions, non-positive numbers and unreadable strings give the default of 50, not an error;
    // larger numbers are capped, so 300 becomes 250. Strings are trimmed and may carry a plus
    // sign.
    const std::vector<Case> cases = {
        {nullptr, 50}, {0, 50},        {-3, 50},         {12.5, 50},   {"-5", 50},
        {"ten", 50},   {" 20 ", 20},   {"+20", 20},      {250, 250},   {300, 250},
        {5000000000ULL, 250}, {1, 1},
    };
    for (const auto& c : cases) {
        json input{{"operation", "query_teams"}};
        // A null in the table stands for a call without `first`.
        if (!c.first.is_null()) input["first"] = c.first;
        const auto parsed = parse_linear_query(input);
        ASSERT_TRUE(std::holds_alternative<LinearQuery>(parsed)) << c.first;
        EXPECT_EQ(std::get<LinearQuery>(parsed).first, c.expected) << c.first;
    }
    // An input that is not an object is answered as one without an operation.
    EXPECT_EQ(parse_linear_query(json::array()),
              (std::variant<LinearQuery, std::string>("Missing required parameter: 'operation'")));
    // A hyphen is not taken for an underscore, so the name stays unknown.
    EXPECT_EQ(parse_linear_query({{"operation", "query-teams"}}),
              (std::variant<LinearQuery, std::string>(
                  "Unknown operation: 'query-teams'. Supported: query_issues, query_cycles, query_teams")));
}

TEST(LinearTool, DocumentsByteForByte) {
    struct Case {
        json input;
        std::string body;
    };
    // The operation is trimmed and lowercased. A team key has no effect on the teams query, and a
    // blank one still sends `filter`, as null. Object keys are written in sorted order, which puts
    // `filter` before `first`.
    const std::vector<Case> cases = {
        {{{"operation", "  QUERY_TEAMS "}, {"team_key", "ENG"}},
         R"({"query":"query Teams($first: Int!) { teams(first: $first) { nodes { id key name description private } } }","variables":{"first":50}})"},
        {{{"operation", "query_issues"}, {"team_key", "  "}, {"first", 10}},
         R"({"query":"query Issues($first: Int!, $filter: IssueFilter) { issues(first: $first, filter: $filter) { nodes { id identifier title state { name type } team { id key name } priority createdAt updatedAt } } }","variables":{"filter":null,"first":10}})"},
        {{{"operation", "query_cycles"}, {"team_key", " ENG "}},
         R"({"query":"query Cycles($first: Int!, $filter: CycleFilter) { cycles(first: $first, filter: $filter) { nodes { id number name startsAt endsAt completedAt team { id key name } } } }","variables":{"filter":{"team":{"key":{"eq":"ENG"}}},"first":50}})"},
    };
    for (const auto& c : cases) {
        qorva_base::MapEnvironment env;
        auto backend = std::make_shared<FakeLinear>(ServiceSuccess{json{{"data", nullptr}}});
        LinearTool tool(backend, "https://l.test/graphql", env);
        EXPECT_EQ(tool.execute(c.input), ToolOutput::success(R"({"data":null})"));
        const auto sent = backend->requests().at(0);
        EXPECT_EQ(sent.url, "https://l.test/graphql");
        EXPECT_EQ(value_to_json_text(sent.body).output, c.body);
        // With no key in the input or the environment, no Authorization header is sent at all.
        EXPECT_EQ(sent.headers, (HeaderList{{"Content-Type", "application/json"}, {"Accept", "application/json"}}));
    }
}

TEST(LinearTool, KeyOutcomesAndSummary) {
    qorva_base::MapEnvironment env{{"LINEAR_API_KEY", "lin_env"}};
    struct Case {
        LinearOutcome outcome;
        ToolOutput output;
    };
    // HTTP and GraphQL failures get a Linear prefix here, while a transport error already carries
    // its full text and is passed on unchanged.
    const std::vector<Case> cases = {
        {ServiceSuccess{json{{"data", {{"teams", 1}}}}}, ToolOutput::success(R"({"data":{"teams":1}})")},
        {ServiceHttpError{401, "Authentication required"},
         error_only_result_json("Linear API error 401: Authentication required")},
        {ServiceGraphqlError{"a; b"}, error_only_result_json("Linear GraphQL error: a; b")},
        {ServiceTransportError{"Linear request transport error: x"},
         error_only_result_json("Linear request transport error: x")},
    };
    for (const auto& c : cases) {
        auto backend = std::make_shared<FakeLinear>(c.outcome);
        LinearTool tool(backend, "https://l.test/graphql", env);
        EXPECT_EQ(tool.execute({{"operation", "query_teams"}, {"api_key", " lin_in "}}), c.output);
        // The key is trimmed and sent bare, without a Bearer prefix, as the last header.
        EXPECT_EQ(backend->requests().at(0).headers.back(),
                  (std::pair<std::string, std::string>{"Authorization", "lin_in"}));
        (void)tool.execute({{"operation", "query_teams"}, {"api_key", "  "}});
        // The same fake has now been called twice, hence index 1. A blank `api_key` counts as
        // none, so the key from the environment is used.
        EXPECT_EQ(backend->requests().at(1).headers.back().second, "lin_env");
    }
    LinearTool tool(std::make_shared<FakeLinear>(ServiceSuccess{nullptr}), "https://l.test/graphql", env);
    // Even an input without an operation counts as read only here.
    EXPECT_TRUE(tool.is_read_only(json::object()));
    EXPECT_EQ(tool.tool_call_summary({{"api_key", "lin_secret"}, {"operation", "query_teams"}}),
              R"(linear_api: {"api_key":"***","operation":"query_teams"})");
}

} // namespace
} // namespace qorva_tools::services
