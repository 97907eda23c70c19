// AskUserQuestion over `--json-stream`: the host is asked even with auto-approval on, and the
// answer it sends with its approval is the call's result in the next request.

#include "json_stream/host_driver.hpp"

#include <qorva_testkit/http_server.hpp>
#include <qorva_testkit/temp.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <string>

namespace qorva_cli {
namespace {

using nlohmann::json;
using testing::HostDriver;

// Each case plays a whole exchange: the model calls the tool, the program asks the host, the host
// approves, and the tool result travels back to the model in a second request, where it is
// checked.
TEST(JsonStreamAskUserQuestion, TheApprovedAnswerIsTheResult) {
    struct Case {
        const char* label;
        json approve;
        std::string result;
        bool is_error;
    };
    // The two approvals differ only in the "answer" key. With it, the text becomes the result
    // unchanged; without it, the call still completes, but as an error result.
    const std::vector<Case> cases = {
        {"approved with an answer",
         {{"type", "tool_approve"}, {"call_id", "toolu_q"}, {"answer", "Blue (the calm one)"}},
         "Blue (the calm one)", false},
        {"approved without an answer",
         {{"type", "tool_approve"}, {"call_id", "toolu_q"}},
         "AskUserQuestion: approval-answer channel not wired — orchestration short-circuit "
         "missing or host did not include `answer` in ToolApprove. Update host to v0.9.3+ or "
         "check orchestration::mod:911.",
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        qorva_testkit::TempHome home;
        qorva_testkit::LoopbackServer server;
        const auto work = home.root() / "work";
        std::filesystem::create_directories(work);
        const json input = {{"question", "Which colour?"},
                            {"header", "Theme"},
                            {"options",
                             {{{"label", "Blue (the calm one)"}, {"description", "cool"}},
                              {{"label", "Red"}, {"description", "warm"}}}}};
        // Both answers are queued up front: the first makes the tool call, and the second replies
        // to the request that carries the tool's result.
        server.enqueue(testing::tool_answer("toolu_q", "AskUserQuestion", input));
        server.enqueue(testing::text_answer("Blue it is."));
        HostDriver host({"--provider", "anthropic", "--api-key", "test", "--base-url",
                         server.url(), "--auto-approve"},
                        {.cwd = work});
        host.expect("ready");
        host.send({{"type", "message"}, {"msg_id", "m1"}, {"content", "pick a colour"}});
        // until returns the events up to and including the first match, so the last element is the
        // request itself.
        const auto request = host.until("tool_request").back();
        EXPECT_EQ(request.at("tool").at("name"), "AskUserQuestion");
        EXPECT_THAT(request.at("tool").dump(), ::testing::HasSubstr("Which colour?"));
        // expect reads exactly one event, so the approval must follow the request directly, in
        // spite of --auto-approve.
        const auto required = host.expect("approval_required");
        EXPECT_EQ(required.at("call_id"), "toolu_q");
        host.send(c.approve);
        // Waits for the turn to end before finish closes the program's input.
        host.until("stream_end");
        auto done = host.finish();
        EXPECT_EQ(done.code, 0) << done.err;
        // Stops the case here if the second request never came, since the next line indexes it.
        ASSERT_EQ(server.request_count(), 2u);
        const auto result = testing::tool_result(server.requests()[1], "toolu_q");
        ASSERT_TRUE(result);
        EXPECT_EQ(result->text, c.result);
        EXPECT_EQ(result->is_error, c.is_error);
    }
}

} // namespace
} // namespace qorva_cli
