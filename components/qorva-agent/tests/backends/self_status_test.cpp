// The self-inspection backend over a session statistics record with a fake clock: the status
// snapshot, each query kind, and the provider wrapper that feeds the record.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <qorva_agent/backends/self_status.hpp>
#include <qorva_testkit/clock.hpp>

namespace qorva_agent::backends {
namespace {

using nlohmann::json;

// The record and the backend hold the same fake clock, so one advance moves timestamps and
// durations together. Member order matters: initializers run in declaration order, so the clock
// must come before the record and both before the backend, which copies their pointers.
struct Stats {
    std::shared_ptr<qorva_testkit::FakeClock> clock = std::make_shared<qorva_testkit::FakeClock>();
    std::shared_ptr<SessionStatistics> stats = std::make_shared<SessionStatistics>("claude-x", clock);
    IntrospectionBackend backend{stats, clock};
};

TEST(Introspection, SessionStatsAndStatusSnapshot) {
    Stats s;
    // The half second is there to show rounding: timestamps keep it as .500, while the duration
    // reports whole seconds.
    s.clock->advance(std::chrono::milliseconds(90500));
    s.stats->add_tokens(10, 4);
    s.stats->record_tool_call("Read");
    s.stats->record_tool_call("Read");
    s.stats->record_tool_call("Bash");
    s.stats->record_error("anthropic: first");
    // This second advance separates the two errors in time, so the snapshot can show both their
    // order and their own timestamps.
    s.clock->advance(std::chrono::milliseconds(250));
    s.stats->record_error("anthropic: second");
    s.stats->set_provider_health("anthropic", ProviderStatus::Degraded);
    // The clock now stands at 90500 + 250 = 90750 ms after the start, which is cut down to 90
    // seconds. The tool total is the sum over names, 2 Read + 1 Bash = 3.
    EXPECT_EQ(s.backend.session_stats(),
              (json{{"active_model", "claude-x"}, {"session_duration_secs", 90}, {"session_started_at", "2026-01-01T00:00:00+00:00"},
                    {"token_count_input", 10}, {"token_count_output", 4}, {"total_tool_calls", 3}}));
    const auto status = s.backend.status_snapshot("");
    ASSERT_TRUE(status);
    // The session id is the argument handed in, here empty, and the mode repeats the active model.
    // Errors come newest first, and the health entry carries the time it was set, 90.75 s in, not
    // the time of the query.
    EXPECT_EQ(*status,
              (json{{"active_model", "claude-x"},
                    {"mode", "claude-x"},
                    {"provider_health",
                     {{{"last_check", "2026-01-01T00:01:30.750+00:00"}, {"provider", "anthropic"}, {"status", "degraded"}}}},
                    {"recent_errors",
                     {{{"message", "anthropic: second"}, {"timestamp", "2026-01-01T00:01:30.750+00:00"}},
                      {{"message", "anthropic: first"}, {"timestamp", "2026-01-01T00:01:30.500+00:00"}}}},
                    {"session_duration_secs", 90},
                    {"session_started_at", "2026-01-01T00:00:00+00:00"},
                    {"session_id", ""},
                    {"token_count_input", 10},
                    {"token_count_output", 4},
                    {"tool_calls", {{"Bash", 1}, {"Read", 2}}}}));
    // The system time now lies an hour before the session began. The duration must stop at 0,
    // because a negative difference would otherwise reach the report.
    s.clock->set_system(qorva_testkit::FakeClock::default_system_start - std::chrono::hours(1));
    EXPECT_EQ(s.backend.session_stats()["session_duration_secs"], 0);
}

TEST(Introspection, QueriesByKind) {
    Stats s;
    // Read is recorded before Bash with the same count, so a tie settled by first use would put
    // Read ahead; the expectations below want Bash.
    for (int i = 0; i < 5; ++i) s.stats->record_tool_call("Read");
    for (int i = 0; i < 5; ++i) s.stats->record_tool_call("Bash");
    for (int i = 0; i < 9; ++i) s.stats->record_tool_call("Grep");
    // A query that is absent altogether means session statistics, unlike the empty object further
    // down, which is an error.
    EXPECT_EQ(s.backend.telemetry_query(std::nullopt), s.backend.session_stats());
    // A nested "query" object takes precedence over the fields beside it: the outer kind asks for
    // top_n_tools, yet the answer is that of session_stats.
    EXPECT_EQ(s.backend.telemetry_query(json{{"query", {{"kind", "session_stats"}}}, {"kind", "top_n_tools"}}),
              s.backend.telemetry_query(json{{"kind", "session_stats"}}));
    EXPECT_EQ(s.backend.telemetry_query(json::object()), std::unexpected(std::string("invalid telemetry query: missing field `kind`")));

    // Grep leads with 9; Bash and Read tie at 5 and are ordered by name, so cutting at n = 2 keeps
    // Bash and drops Read.
    EXPECT_EQ(s.backend.telemetry_query(json{{"kind", "top_n_tools"}, {"n", 2}, {"by", "calls"}}),
              (json{{"by", "calls"}, {"kind", "top_n_tools"},
                    {"results", {{{"count", 9}, {"tool", "Grep"}}, {{"count", 5}, {"tool", "Bash"}}}}}));
    // Ranking by tokens falls back to call counts and says so through the degraded fields. With n
    // = 5 and three tools recorded, the list simply ends at three.
    const auto by_tokens = s.backend.telemetry_query(json{{"kind", "top_n_tools"}, {"n", 5}, {"by", "tokens"}});
    ASSERT_TRUE(by_tokens);
    EXPECT_EQ((*by_tokens)["results"].size(), 3U);
    EXPECT_EQ((*by_tokens)["results"][2]["tool"], "Read");
    EXPECT_EQ((*by_tokens)["degraded"], true);
    EXPECT_EQ((*by_tokens)["degraded_reason"],
              "per-tool tokens/duration are not yet wired; results sorted by calls as a graceful degradation");
    // Zero is a valid n and gives an empty array, not null, whereas -1 is refused as an error.
    EXPECT_EQ((*s.backend.telemetry_query(json{{"kind", "top_n_tools"}, {"n", 0}, {"by", "calls"}}))["results"], json::array());
    EXPECT_FALSE(s.backend.telemetry_query(json{{"kind", "top_n_tools"}, {"n", -1}, {"by", "calls"}}));
    EXPECT_EQ(s.backend.telemetry_query(json{{"kind", "top_n_tools"}, {"n", 1}}),
              std::unexpected(std::string("invalid telemetry query: missing field `by`")));

    // The window is echoed back but does not narrow the numbers: the totals cover the whole
    // session, which is why the answer is marked degraded.
    EXPECT_EQ(s.backend.telemetry_query(json{{"kind", "tool_usage_over_time"}, {"window_secs", 60}}),
              (json{{"degraded", true}, {"degraded_reason", "per-call timestamps not recorded; returning cumulative totals"},
                    {"kind", "tool_usage_over_time"}, {"totals", {{"Bash", 5}, {"Grep", 9}, {"Read", 5}}}, {"window_secs", 60}}));
}

// There are 36 errors in all: 1 old match, 32 fillers and 3 late ones. The newest 32 are the 3
// late ones and fillers 3 to 31, so the old match falls outside the window even though fewer than
// 32 entries match.
TEST(Introspection, ErrorsByProviderLookAtTheNewest32Only) {
    Stats s;
    s.stats->record_error("openai: old match");
    for (int i = 0; i < 32; ++i) s.stats->record_error("other: " + std::to_string(i));
    // These two near misses pin down the match: it is case-sensitive, and the provider must stand
    // at the start of the message, not merely occur in it.
    s.stats->record_error("OpenAI: wrong case");
    s.stats->record_error("x openai: later");
    s.stats->record_error("openai: new match");
    const auto kept = s.backend.telemetry_query(json{{"kind", "errors_by_provider"}, {"provider", "openai"}});
    ASSERT_TRUE(kept);
    EXPECT_EQ((*kept)["provider"], "openai");
    // Asserted, not just expected, because the next line indexes the first element.
    ASSERT_EQ((*kept)["errors"].size(), 1U);
    EXPECT_EQ((*kept)["errors"][0]["message"], "openai: new match");
    const auto all = s.backend.telemetry_query(json{{"kind", "errors_by_provider"}});
    ASSERT_TRUE(all);
    // Without a provider the filter is off and the field is reported as null; the window of 32
    // still applies.
    EXPECT_EQ((*all)["provider"], nullptr);
    EXPECT_EQ((*all)["errors"].size(), 32U);
}

/// Streams a tool call and a final usage, or fails before streaming.
class ScriptedProvider final : public qorva_providers::LlmProvider {
public:
    // Read on each call to stream, so a test can turn failure on after the provider has been
    // wrapped.
    bool fail = false;
    std::expected<qorva_providers::EventStream, qorva_providers::ProviderError>
    stream(const qorva_providers::ChatRequest&, const qorva_runtime::CancelToken&) const override {
        // The failure comes back in place of a stream, so the caller gets no events at all.
        if (fail) return std::unexpected(qorva_providers::ProviderError::connection("refused"));
        // Token usage arrives only with the final Done event, so a reader has to drain the stream
        // before the token counts can be checked.
        return qorva_providers::EventStream::from_events(
            {qorva_providers::TextDelta{"hi"}, qorva_providers::ToolCall{.id = "t1", .name = "Read", .input = json::object(), .extra = std::nullopt},
             qorva_providers::Done{.usage = {.input_tokens = 7, .output_tokens = 3}}});
    }
    std::string name() const override { return "scripted"; }
};

TEST(ObservedProvider, FeedsTheRecordAndPassesEveryEventOn) {
    Stats s;
    // The test keeps its own pointer to the inner provider so that it can flip the failure flag
    // behind the wrapper later on.
    auto inner = std::make_shared<ScriptedProvider>();
    auto provider = observe_provider(inner, s.stats);
    qorva_providers::ChatRequest request;
    request.model = "model-2";
    auto stream = provider->stream(request, qorva_runtime::CancelToken::never());
    ASSERT_TRUE(stream);
    // Collecting drains the stream and shows that the wrapper hands on the three events; the token
    // and tool checks below depend on this having run.
    EXPECT_EQ(stream->collect().size(), 3U);
    // The record started out with "claude-x"; the model named in the request replaced it.
    EXPECT_EQ(s.stats->active_model(), "model-2");
    EXPECT_EQ(s.stats->token_count_input(), 7U);
    EXPECT_EQ(s.stats->token_count_output(), 3U);
    EXPECT_EQ(s.stats->tool_call_counts(), (std::map<std::string, std::uint64_t>{{"Read", 1}}));
    EXPECT_EQ(s.stats->provider_health().at("scripted").status, ProviderStatus::Ok);
    inner->fail = true;
    EXPECT_FALSE(provider->stream(request, qorva_runtime::CancelToken::never()));
    ASSERT_EQ(s.stats->recent_errors(5).size(), 1U);
    // The recorded message begins with the provider's name and a colon, the same form the
    // errors_by_provider query matches on.
    EXPECT_TRUE(s.stats->recent_errors(5)[0].message.starts_with("scripted: "));
    EXPECT_EQ(s.stats->provider_health().at("scripted").status, ProviderStatus::Down);
    EXPECT_EQ(provider->name(), "scripted");
}

} // namespace
} // namespace qorva_agent::backends
