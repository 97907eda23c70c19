/*
 * Checks the counters and the bounded call history of a telemetry recorder, and the masking of
 * text that goes into telemetry. The recorder tests feed one recorder through its record calls and
 * then read the results back through its getters. A small fixed orchestration stands behind the
 * redacting one, so that a forwarded answer can be told apart from a masked text.
 */
#include <qorva_agent/telemetry/recorder.hpp>

#include <qorva_testkit/clock.hpp>

#include <gtest/gtest.h>

namespace {

using qorva_agent::ToolCallRecord;
using qorva_agent::TelemetryRecorder;

TEST(TelemetryRecorderTest, ReadersCopyOutEachMember) {
    TelemetryRecorder recorder;
    recorder.record_turn();
    recorder.record_turn();
    recorder.record_tool_call("Read", 5, 100);
    // 1 << 40 does not fit in 32 bits, so the byte count is read back clamped to 4294967295
    // instead of wrapped to 0.
    recorder.record_tool_call("Bash", 70, 1ull << 40);
    recorder.record_tool_call("Read", 6, 200);
    recorder.record_provider_request("anthropic", 1000, true);
    // Both requests count towards one provider entry: 1000 + 500 = 1500, two requests, and the
    // outcome is that of the last one.
    recorder.record_provider_request("anthropic", 500, false);
    recorder.set_model("claude-x");

    EXPECT_EQ(recorder.turns(), 2u);
    EXPECT_EQ(recorder.tool_calls(), 3u);
    EXPECT_EQ(recorder.tool_call_counts(),
              (std::map<std::string, std::uint64_t, std::less<>>{{"Bash", 1}, {"Read", 2}}));
    // The newest call comes first, and the limit of 2 leaves out the oldest "Read" call.
    EXPECT_EQ(recorder.recent_tool_calls(2),
              (std::vector<ToolCallRecord>{{"Read", 6, 200}, {"Bash", 70, 4294967295u}}));
    const auto providers = recorder.provider_usage();
    ASSERT_EQ(providers.size(), 1u);
    EXPECT_EQ(providers.at("anthropic"), (qorva_agent::ProviderUsage{1500, 2, qorva_agent::RequestOutcome::Failure}));
    EXPECT_EQ(recorder.model(), "claude-x");
}

TEST(TelemetryRecorderTest, RecentRecordsAtTheEdges) {
    TelemetryRecorder recorder;
    EXPECT_TRUE(recorder.recent_tool_calls(3).empty());
    recorder.record_tool_call("a", 1, 1);
    recorder.record_tool_call("b", 2, 2);
    EXPECT_EQ(recorder.recent_tool_calls(10),
              (std::vector<ToolCallRecord>{{"b", 2, 2}, {"a", 1, 1}}));
    EXPECT_TRUE(recorder.recent_tool_calls(0).empty());
    // The loop alone overfills the history, so the "a" and "b" records are pushed out too. The
    // last index is capacity + 4, which is the duration expected at the front.
    for (std::size_t i = 0; i < TelemetryRecorder::record_capacity + 5; ++i) {
        recorder.record_tool_call("x", i, 0);
    }
    const auto all = recorder.recent_tool_calls(5000);
    ASSERT_EQ(all.size(), TelemetryRecorder::record_capacity);
    EXPECT_EQ(all.front().duration_ms, TelemetryRecorder::record_capacity + 4);
}

TEST(TelemetryRecorderTest, StartTimeIsTakenWhenBuilt) {
    qorva_testkit::FakeClock clock;
    const auto built = clock.now_system();
    TelemetryRecorder recorder(clock);
    // Moving the clock after construction shows that the start time is stored and not read again
    // on request.
    clock.advance(std::chrono::seconds(30));
    EXPECT_EQ(recorder.started_at(), built);
}

class FixedOrchestration final : public qorva_agent::engine::Orchestration {
public:
    std::optional<qorva_agent::engine::RequestShape>
    classify_request_shape(std::string_view request) const override {
        // The rationale repeats the request, so the test can see which text reached the wrapped
        // object.
        return qorva_agent::engine::RequestShape{"shape of " + std::string(request), 0.5f};
    }
};

TEST(RedactingOrchestrationTest, TraceTextsAreMaskedAndTheRestIsForwarded) {
    qorva_agent::RedactingOrchestration orchestration(std::make_shared<FixedOrchestration>());
    EXPECT_EQ(orchestration.redact_for_telemetry("deploy with postgres://u:pw@db/x and call "
                                                 "+4915112345678"),
              "deploy with [REDACTED:DB_CONNECTION_STRING] and call [REDACTED:PHONE_E164]");
    EXPECT_EQ(orchestration.redact_for_telemetry("plain request"), "plain request");
    EXPECT_EQ(orchestration.classify_request_shape("x")->rationale, "shape of x");
}

} // namespace
