// The meeting tools over a recording backend: input checks and normalisation, the one backend
// call each tool makes, and the shape of every result.

#include <qorva_tools/meet/meet_tools.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>
#include <mutex>

namespace qorva_tools {
namespace {

using nlohmann::json;

/// Records each call and answers from what the test put in.
class RecordingMeetBackend final : public MeetBackend {
public:
    mutable std::mutex mutex;
    mutable std::vector<std::string> calls;
    mutable std::optional<MeetJoinRequest> join;
    mutable std::optional<std::string> node;
    mutable std::optional<std::uint32_t> last;
    mutable std::string said;
    std::optional<MeetError> fail;
    MeetJoinOutcome join_outcome{.meeting_id = "abc-defg-hij", .transcript_path = std::nullopt, .bot_pid = std::nullopt};
    MeetStatus status;
    MeetTranscript transcript;
    MeetLeaveOutcome leave{.meeting_id = "abc-defg-hij", .reason = "done", .transcript_path = std::nullopt};

    std::expected<MeetJoinOutcome, MeetError> join_meeting(const MeetJoinRequest& request,
                                                           const qorva_runtime::CancelToken&) const override {
        std::lock_guard lock(mutex);
        calls.push_back("join");
        join = request;
        node = request.node;
        if (fail) return std::unexpected(*fail);
        return join_outcome;
    }
    std::expected<MeetStatus, MeetError> meeting_status(const std::optional<std::string>& n,
                                                        const qorva_runtime::CancelToken&) const override {
        std::lock_guard lock(mutex);
        calls.push_back("status");
        node = n;
        if (fail) return std::unexpected(*fail);
        return status;
    }
    std::expected<MeetTranscript, MeetError> meeting_transcript(const std::optional<std::string>& n,
                                                                std::optional<std::uint32_t> l,
                                                                const qorva_runtime::CancelToken&) const override {
        std::lock_guard lock(mutex);
        calls.push_back("transcript");
        node = n;
        last = l;
        if (fail) return std::unexpected(*fail);
        return transcript;
    }
    std::expected<MeetLeaveOutcome, MeetError> leave_meeting(const std::optional<std::string>& n,
                                                             const qorva_runtime::CancelToken&) const override {
        std::lock_guard lock(mutex);
        calls.push_back("leave");
        node = n;
        if (fail) return std::unexpected(*fail);
        return leave;
    }
    std::expected<std::uint32_t, MeetError> say_in_meeting(std::string_view text, const std::optional<std::string>& n,
                                                           const qorva_runtime::CancelToken&) const override {
        std::lock_guard lock(mutex);
        calls.push_back("say");
        said = std::string(text);
        node = n;
        if (fail) return std::unexpected(*fail);
        return 1u;
    }
};

struct Tools {
    std::shared_ptr<RecordingMeetBackend> backend = std::make_shared<RecordingMeetBackend>();
    MeetJoinTool join{backend, BackendState::Configured};
    MeetStatusTool status{backend, BackendState::Configured};
    MeetTranscriptTool transcript{backend, BackendState::Configured};
    MeetLeaveTool leave{backend, BackendState::Configured};
    MeetSayTool say{backend, BackendState::Configured};
};

TEST(MeetError, DisplaysItsPrefixAndDetail) {
    EXPECT_EQ(MeetError(MeetError::Kind::NoActiveSession, "abc").display(), "no active google_meet session: abc");
    EXPECT_EQ(MeetError(MeetError::Kind::RealtimeRequired, "").display(), "realtime mode required for meet_say: ");
    EXPECT_EQ(MeetError::not_configured("x").display(), "google_meet backend is not configured: x");
    EXPECT_EQ(MeetError(MeetError::Kind::DependencyMissing, "y").display(), "google_meet dependency missing: y");
    EXPECT_EQ(MeetError::other("z").display(), "google_meet error: z");
}

TEST(MeetLinks, OnlyWholeMeetingLinksGiveACode) {
    struct Case {
        std::string link;
        std::optional<std::string> code;
    };
    const std::vector<Case> cases = {
        {"https://meet.google.com/abc-defg-hij", "abc-defg-hij"},
        {"  https://meet.google.com/abcd-efg-hijk\t", "abcd-efg-hijk"},
        {"https://meet.google.com/abc-defg-hij?authuser=1&hs=2", "abc-defg-hij"},
        {"https://meet.google.com/abc-defg-hij?", "abc-defg-hij"},
        {"https://meet.google.com/abC-defg-hij", std::nullopt},
        {"https://meet.google.com/abc-defg-hij#x", std::nullopt},
        {"https://meet.google.com/abc-defg-hij?a#b", std::nullopt},
        {"https://meet.google.com/abc-defg-hij?a b", std::nullopt},
        {"https://meet.google.com/abc-defg-hij/more", std::nullopt},
        {"https://meet.example.com/abc-defg-hij", std::nullopt},
        {"http://meet.google.com/abc-defg-hij", std::nullopt},
        {"https://meet.google.com/ab-defg-hij", std::nullopt},
        {"https://meet.google.com/abcde-defg-hij", std::nullopt},
        {"https://meet.google.com/abc-defg", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(extract_meeting_code(c.link), c.code) << c.link;
}

TEST(MeetJoin, NormalisesItsInputIntoOneJoinRequest) {
    Tools t;
    const auto out = t.join.execute({{"url", "  https://meet.google.com/abc-defg-hij  "},
                                     {"mode", "  REALTIME "},
                                     {"guest_name", "   "},
                                     {"duration", " 30m "},
                                     {"headed", true},
                                     {"node", " lab "}});
    EXPECT_FALSE(out.is_error);
    EXPECT_EQ(out.output, R"({"meetingId":"abc-defg-hij","node":"lab","success":true})");
    ASSERT_TRUE(t.backend->join);
    EXPECT_EQ(*t.backend->join, (MeetJoinRequest{.url = "https://meet.google.com/abc-defg-hij",
                                                 .meeting_code = "abc-defg-hij",
                                                 .guest_name = "Quorvel Agent",
                                                 .duration = "30m",
                                                 .node = "lab",
                                                 .realtime = true,
                                                 .headed = true}));
}

TEST(MeetJoin, ModeRulesAndInputFailures) {
    struct Case {
        json input;
        std::string output;
        bool called;
    };
    const std::string link = "https://meet.google.com/abc-defg-hij";
    const std::string long_link = "https://example.com/" + std::string(100, 'x');
    const std::vector<Case> cases = {
        {json::object(), R"({"error":"url is required","success":false})", false},
        {json::array(), R"({"error":"url is required","success":false})", false},
        {{{"url", "  "}, {"node", "n"}}, R"({"error":"url is required","success":false})", false},
        {{{"url", 5}}, R"({"error":"url is required","success":false})", false},
        {{{"url", link}, {"mode", ""}},
         R"x({"error":"mode must be 'transcribe' or 'realtime' (got )","success":false})x", false},
        {{{"url", link}, {"mode", " Loud "}},
         R"x({"error":"mode must be 'transcribe' or 'realtime' (got loud)","success":false})x", false},
        {{{"url", long_link}, {"node", "n"}},
         R"({"error":"url must be a https://meet.google.com/<code> URL (got )" + long_link.substr(0, 80) +
             R"x()","success":false})x",
         false},
        {{{"url", link}, {"mode", 5}}, R"({"meetingId":"abc-defg-hij","success":true})", true},
    };
    for (const auto& c : cases) {
        Tools t;
        const auto out = t.join.execute(c.input);
        EXPECT_EQ(out.output, c.output) << c.input.dump();
        EXPECT_EQ(out.is_error, !c.called);
        EXPECT_EQ(!t.backend->calls.empty(), c.called);
        if (c.called) {
            EXPECT_FALSE(t.backend->join->realtime);
        }
    }
}

TEST(MeetJoin, ReportsProcessAndTranscriptWhenTheBackendDoes) {
    Tools t;
    t.backend->join_outcome = {.meeting_id = "m", .transcript_path = "/tmp/t.jsonl", .bot_pid = 42};
    EXPECT_EQ(t.join.execute({{"url", "https://meet.google.com/abc-defg-hij"}}).output,
              R"({"botPid":42,"meetingId":"m","success":true,"transcriptPath":"/tmp/t.jsonl"})");
}

TEST(MeetJoin, CallSummaryShowsTheRawUrlAndMode) {
    Tools t;
    EXPECT_EQ(t.join.tool_call_summary({{"url", " u "}, {"mode", "REALTIME"}}), "meet_join: url= u  mode=REALTIME");
    EXPECT_EQ(t.join.tool_call_summary(json::array()), "meet_join: url=<missing> mode=transcribe");
    EXPECT_EQ(t.join.tool_call_summary({{"url", 1}, {"mode", 2}}), "meet_join: url=<missing> mode=transcribe");
}

TEST(MeetTools, BackendFailuresCarryTheNodeAndInputFailuresDoNot) {
    Tools t;
    t.backend->fail = MeetError::not_configured("no tokens");
    const auto failed = t.status.execute({{"node", " lab "}});
    EXPECT_TRUE(failed.is_error);
    EXPECT_EQ(failed.output,
              R"({"error":"google_meet backend is not configured: no tokens","node":"lab","success":false})");
    EXPECT_EQ(t.status.execute({{"node", "   "}}).output,
              R"({"error":"google_meet backend is not configured: no tokens","success":false})");
    EXPECT_EQ(t.say.execute({{"text", "  "}, {"node", "lab"}}).output, R"({"error":"text is required","success":false})");
    EXPECT_EQ(t.backend->calls, (std::vector<std::string>{"status", "status"}));
}

TEST(MeetStatus, WritesTheStatusFields) {
    Tools t;
    t.backend->status = {.alive = true, .in_meeting = false, .transcript_lines = 7,
                         .last_caption_at = 12.5, .message = "lobby"};
    EXPECT_EQ(t.status.execute(json::object()).output,
              R"({"alive":true,"inMeeting":false,"lastCaptionAt":12.5,"message":"lobby","success":true,"transcriptLines":7})");
    t.backend->status = {.alive = false, .in_meeting = false, .transcript_lines = 0,
                         .last_caption_at = std::numeric_limits<double>::infinity(), .message = std::nullopt};
    EXPECT_EQ(t.status.execute(json::object()).output,
              R"({"alive":false,"inMeeting":false,"lastCaptionAt":null,"success":true,"transcriptLines":0})");
}

TEST(MeetTranscript, LastCountsAndCaptionLines) {
    struct Case {
        json last;
        std::optional<std::uint32_t> sent;
    };
    const std::vector<Case> cases = {
        {5, 5u}, {0, std::nullopt}, {-3, std::nullopt}, {2.5, std::nullopt}, {"5", std::nullopt},
        {json(5000000000ULL), std::numeric_limits<std::uint32_t>::max()},
        {json(18446744073709551615ULL), std::nullopt},
    };
    for (const auto& c : cases) {
        Tools t;
        (void)t.transcript.execute({{"last", c.last}});
        EXPECT_EQ(t.backend->last, c.sent) << c.last.dump();
    }
    Tools t;
    t.backend->transcript = {.lines = {{.speaker = "Ada", .text = "hi", .t_seconds = 1.0},
                                       {.speaker = "", .text = "no time", .t_seconds = std::nullopt},
                                       {.speaker = "B", .text = "nan", .t_seconds = std::nan("")}},
                             .total_lines = 9};
    EXPECT_EQ(t.transcript.execute({{"node", "n"}}).output,
              R"({"lines":[{"speaker":"Ada","t_seconds":1.0,"text":"hi"},{"speaker":"","text":"no time"},)"
              R"({"speaker":"B","t_seconds":null,"text":"nan"}],"node":"n","success":true,"totalLines":9})");
}

TEST(MeetLeaveAndSay, PassTheirAnswersOn) {
    Tools t;
    EXPECT_EQ(t.leave.execute(json::object()).output, R"({"meetingId":"abc-defg-hij","reason":"done","success":true})");
    EXPECT_EQ(t.say.execute({{"text", "  hello all "}, {"node", "x"}}).output, R"({"node":"x","queued":1,"success":true})");
    EXPECT_EQ(t.backend->said, "hello all");
    EXPECT_EQ(t.backend->node, "x");
}

TEST(MeetHelpers, SuccessOutputWrapsNonObjects) {
    EXPECT_EQ(meet_success_output(json{{"success", false}, {"a", 1}}).output, R"({"a":1,"success":true})");
    EXPECT_EQ(meet_success_output(json::array({1})).output, R"({"data":[1],"success":true})");
    EXPECT_EQ(parse_meet_mode(" Transcribe "), MeetMode::Transcribe);
}

TEST(MeetTools, CatalogAnswersAndSchemas) {
    Tools t;
    EXPECT_EQ(t.join.name(), "meet_join");
    EXPECT_FALSE(t.join.is_read_only(json::object()));
    EXPECT_TRUE(t.status.is_read_only(json::object()));
    EXPECT_TRUE(t.transcript.is_read_only(json::object()));
    EXPECT_FALSE(t.say.is_read_only(json::object()));
    EXPECT_EQ(t.join.input_schema()["required"], json::array({"url"}));
    EXPECT_EQ(t.join.input_schema()["additionalProperties"], false);
    EXPECT_EQ(t.say.input_schema()["required"], json::array({"text"}));
    EXPECT_FALSE(t.status.input_schema().contains("required"));
    EXPECT_EQ(t.transcript.input_schema()["properties"]["last"]["minimum"], 1);
    MeetStatusTool hidden(t.backend, BackendState::NotConfigured);
    EXPECT_FALSE(hidden.is_available());
    EXPECT_TRUE(t.status.is_available());
}

} // namespace
} // namespace qorva_tools
