// The two self-inspection tools over a recording backend: what each sends and how answers and
// failures come back.

#include <qorva_tools/self_status/status_tools.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <mutex>

namespace qorva_tools {
namespace {

using nlohmann::json;

// Both overrides are const, so the mutex and the recorded vectors are mutable. A call is logged
// before fail is looked at, which means a failing call still counts as sent.
class RecordingIntrospection final : public IntrospectionBackend {
public:
    mutable std::mutex mutex;
    mutable std::vector<std::string> session_ids;
    mutable std::vector<TelemetryQueryRequest> requests;
    // While this is empty the methods give their canned answers; once a test sets it, both return
    // its text as the unexpected value.
    std::optional<std::string> fail;

    std::expected<json, std::string> status_snapshot(const std::string& session_id) const override {
        std::lock_guard lock(mutex);
        session_ids.push_back(session_id);
        if (fail) return std::unexpected(*fail);
        return json{{"session_id", session_id}, {"z", "é"}};
    }
    std::expected<json, std::string> run_telemetry_query(const TelemetryQueryRequest& request) const override {
        std::lock_guard lock(mutex);
        requests.push_back(request);
        if (fail) return std::unexpected(*fail);
        return json{{"kind", "session_stats"}};
    }
};

TEST(QuorvelStatus, SendsTheSessionIdUnchanged) {
    auto backend = std::make_shared<RecordingIntrospection>();
    RuntimeStatusTool tool(backend, BackendState::Configured);
    EXPECT_EQ(tool.execute(json::object()).output, R"({"session_id":"","z":"é"})");
    (void)tool.execute({{"session_id", "  s1 "}});
    (void)tool.execute({{"session_id", 3}});
    (void)tool.execute(json::array());
    // The blanks around s1 survive. The number 3 and the array input both arrive as the empty id,
    // just like the missing key in the first call, and none of them stops the call.
    EXPECT_EQ(backend->session_ids, (std::vector<std::string>{"", "  s1 ", "", ""}));
    backend->fail = "boom";
    const auto failed = tool.execute(json::object());
    EXPECT_TRUE(failed.is_error);
    EXPECT_EQ(failed.output, R"({"error":"boom"})");
    EXPECT_TRUE(tool.is_read_only(json::object()));
    EXPECT_EQ(tool.name(), "quorvel_status");
}

// Calls the parser directly, so no backend is involved. Unusable values fall back to defaults and
// do not raise an error.
TEST(TelemetryQueryInput, SinceFilterAndLimitRules) {
    struct Case {
        json input;
        std::string since;
        std::optional<json> filter;
        std::uint32_t limit;
    };
    // Integer limits are clamped to 1..1000, so 0 gives 1 and 5000 gives 1000, while -5, 10.5 and
    // "20" fall back to 100. An object filter wins over the flat keys even when empty. A filter of
    // 3 is ignored and the flat keys are gathered instead, skipping null ones; their types are not
    // checked, as success "yes" shows.
    const std::vector<Case> cases = {
        {json::object(), "1h", std::nullopt, 100},
        {json::array(), "1h", std::nullopt, 100},
        {{{"since", ""}}, "1h", std::nullopt, 100},
        {{{"since", 5}}, "1h", std::nullopt, 100},
        {{{"since", " 24h "}}, " 24h ", std::nullopt, 100},
        {{{"limit", 0}}, "1h", std::nullopt, 1},
        {{{"limit", 5000}}, "1h", std::nullopt, 1000},
        {{{"limit", -5}}, "1h", std::nullopt, 100},
        {{{"limit", 10.5}}, "1h", std::nullopt, 100},
        {{{"limit", "20"}}, "1h", std::nullopt, 100},
        {{{"limit", 20}}, "1h", std::nullopt, 20},
        {{{"filter", json::object()}, {"event_type", "x"}}, "1h", json::object(), 100},
        {{{"event_type", nullptr}, {"tool_name", "Read"}}, "1h", json{{"tool_name", "Read"}}, 100},
        {{{"success", "yes"}}, "1h", json{{"success", "yes"}}, 100},
        {{{"filter", 3}, {"success", false}}, "1h", json{{"success", false}}, 100},
        {{{"filter", {{"kind", "session_stats"}}}}, "1h", json{{"kind", "session_stats"}}, 100},
    };
    for (const auto& c : cases) {
        const auto request = parse_telemetry_query_input(c.input);
        EXPECT_EQ(request.since, c.since) << c.input.dump();
        EXPECT_EQ(request.filter, c.filter) << c.input.dump();
        EXPECT_EQ(request.limit, c.limit) << c.input.dump();
    }
}

TEST(QuorvelTelemetryQuery, PassesTheRequestAndTheAnswer) {
    auto backend = std::make_shared<RecordingIntrospection>();
    TelemetryQueryTool tool(backend, BackendState::Configured);
    EXPECT_EQ(tool.execute({{"tool_name", "Bash"}, {"limit", 7}}).output, R"({"kind":"session_stats"})");
    ASSERT_EQ(backend->requests.size(), 1U);
    // The flat tool_name has become a filter, and limit stays out of it.
    EXPECT_EQ(backend->requests[0].filter, (json{{"tool_name", "Bash"}}));
    EXPECT_EQ(backend->requests[0].limit, 7U);
    backend->fail = "invalid telemetry query: missing field `kind`";
    // An empty filter object still goes to the backend, whose error text comes back wrapped in an
    // error object.
    EXPECT_EQ(tool.execute({{"filter", json::object()}}),
              ToolOutput::error(R"({"error":"invalid telemetry query: missing field `kind`"})"));
    const json schema = tool.input_schema();
    EXPECT_EQ(schema["properties"]["limit"]["maximum"], 1000);
    EXPECT_EQ(schema["properties"]["filter"]["additionalProperties"], true);
    EXPECT_EQ(schema["required"], json::array());
}

} // namespace
} // namespace qorva_tools
