// The meeting, self-inspection, music and outside-assistant tools through the real program: a
// one-shot turn against a scripted Anthropic server on 127.0.0.1, and `/auth google-meet` in the
// line prompt with a fake browser first on PATH.

#include "cli_process.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <qorva_testkit/env.hpp>
#include <qorva_testkit/google.hpp>
#include <qorva_testkit/http_server.hpp>
#include <qorva_testkit/temp.hpp>

#include <condition_variable>
#include <mutex>

namespace qorva_cli {
namespace {
namespace meeting_tools_test {

using nlohmann::json;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::text_answer;
using testing::tool_answer;

// Each test builds its own Fixture, so the home directory, the queued answers and the recorded
// requests belong to that test alone.
struct Fixture {
    qorva_testkit::TempHome home;
    qorva_testkit::LoopbackServer server;

    // The fixed words come first and the test's own after them: args({"hello"}) gives seven fixed
    // words, then "hello" as the eighth. The base URL is what points the program at the scripted
    // server.
    std::vector<std::string> args(std::vector<std::string> rest) const {
        std::vector<std::string> all{"--provider", "anthropic", "--api-key", "test", "--base-url", server.url(),
                                     "--no-color"};
        all.insert(all.end(), rest.begin(), rest.end());
        return all;
    }
    // Reads the names from the body the program actually sent. at() throws when that request or
    // its tools array is absent, so a missing list fails the test instead of passing as an empty
    // one.
    std::vector<std::string> offered(std::size_t request = 0) {
        std::vector<std::string> names;
        const json body = server.requests().at(request).json_body();
        for (const auto& tool : body.at("tools")) names.push_back(tool.at("name").get<std::string>());
        return names;
    }
};

TEST(MeetingTools, StatusReportsTheSessionAndMeetingToolsNeedBothGoogleVariables) {
    Fixture f;
    f.server.enqueue(tool_answer("toolu_status", "quorvel_status", json::object()));
    f.server.enqueue(tool_answer("toolu_meet", "meet_status", json::object()));
    f.server.enqueue(text_answer("done"));
    // Both Google variables are set but the fresh home holds no stored tokens, so the meeting
    // tools are offered and yet cannot work.
    const auto run = testing::run_cli(f.args({"--auto-approve", "how are you?"}),
                                      {.env = {{"GOOGLE_CLIENT_ID", "cid"}, {"GOOGLE_CLIENT_SECRET", "sec"}},
                                       .cwd = f.home.root()});
    ASSERT_EQ(run.code, 0) << run.err;
    // One request for the prompt and one for each tool result. The indexes 1 and 2 used below rely
    // on this count.
    ASSERT_EQ(f.server.request_count(), 3U);

    const auto names = f.offered();
    for (const char* name : {"quorvel_status", "quorvel_telemetry_query", "meet_join", "meet_status", "meet_transcript",
                             "meet_leave", "meet_say"}) {
        EXPECT_THAT(names, Contains(name));
    }
    // The run passes no settings for the music or outside-assistant tools. The prefix check covers
    // a whole family of names, so each offered name is looked at.
    for (const auto& name : names) {
        EXPECT_FALSE(name.starts_with("spotify_")) << name;
        EXPECT_NE(name, "yuanbao");
    }

    // The model is taken from the first request instead of being written here, so the test
    // survives a change of the default model.
    const std::string model = f.server.requests()[0].json_body().at("model").get<std::string>();
    const auto status = testing::tool_result(f.server.requests()[1], "toolu_status");
    ASSERT_TRUE(status);
    EXPECT_FALSE(status->is_error);
    const json snapshot = json::parse(status->text);
    EXPECT_EQ(snapshot.at("active_model"), model);
    EXPECT_EQ(snapshot.at("mode"), model);
    EXPECT_EQ(snapshot.at("session_id"), "");
    // Fed by the first answer: its usage and the tool call it asked for.
    EXPECT_EQ(snapshot.at("token_count_input"), 20);
    // The snapshot is taken while the first tool call runs: that call counts itself, and
    // meet_status is not there because the server has not asked for it yet.
    EXPECT_EQ(snapshot.at("tool_calls"), (json{{"quorvel_status", 1}}));

    const auto meet = testing::tool_result(f.server.requests()[2], "toolu_meet");
    ASSERT_TRUE(meet);
    EXPECT_TRUE(meet->is_error);
    EXPECT_EQ(json::parse(meet->text),
              (json{{"error", "google_meet backend is not configured: no stored Google Meet OAuth tokens — run "
                              "`/auth google-meet` first (or seed ~/.quorvel/oauth/google_meet.json manually)."},
                    {"success", false}}));
}

// With only one of the two variables the meeting tools must vanish. The check for quorvel_status
// shows that the list itself was not empty.
TEST(MeetingTools, HiddenWithoutTheClientSecret) {
    Fixture f;
    f.server.enqueue(text_answer("hi"));
    const auto run = testing::run_cli(f.args({"hello"}), {.env = {{"GOOGLE_CLIENT_ID", "cid"}}, .cwd = f.home.root()});
    ASSERT_EQ(run.code, 0) << run.err;
    const auto names = f.offered();
    EXPECT_THAT(names, Not(Contains("meet_status")));
    EXPECT_THAT(names, Contains("quorvel_status"));
}

/// Runs the line prompt with `/auth google-meet` and returns standard error once the sign-in's
/// outcome has arrived.
std::string sign_in(Fixture& f, qorva_testkit::FakeBrowser::Mode mode) {
    qorva_testkit::FakeBrowser browser(mode);
    // The line callback captures these three by reference and may run on another thread. They are
    // declared before the child so that they outlive it, and the mutex guards err.
    std::mutex mutex;
    std::condition_variable changed;
    std::string err;
    // The fake browser's directory goes in front so that a lookup by name finds it before a real
    // browser. The fallback serves a test process that has no PATH.
    const std::string path = browser.dir().string() + ":" + qorva_testkit::EnvScope::get("PATH").value_or("/usr/bin:/bin");
    auto builder = testing::cli_builder(f.args({"--no-tui"}),
                                        {.env = {{"GOOGLE_CLIENT_ID", "cid"}, {"GOOGLE_CLIENT_SECRET", "sec"}, {"PATH", path}},
                                         .cwd = f.home.root()});
    builder.stdin_pipe().stderr_lines(
        [&](std::string_view line) {
            std::lock_guard lock(mutex);
            err += std::string(line) + "\n";
            changed.notify_all();
        },
        1 << 20);
    auto child = builder.spawn();
    if (!child) {
        // ASSERT macros return void and cannot be used in a function that returns a string, so the
        // failure is recorded by hand.
        ADD_FAILURE() << child.error().display();
        return {};
    }
    const auto never = qorva_runtime::CancelToken::never();
    EXPECT_TRUE(child->stdin_writer()->write("/auth google-meet\n", never).has_value());
    {
        std::unique_lock lock(mutex);
        // The predicate searches all the text so far, so an outcome printed before the wait began
        // still counts. After 60 seconds the code goes on without failing here, and the caller's
        // text check fails instead.
        changed.wait_for(lock, std::chrono::seconds(60), [&] {
            return err.find("Google Meet authorization did not complete") != std::string::npos ||
                   err.find("Google Meet token exchange failed") != std::string::npos ||
                   err.find("Google Meet connected") != std::string::npos;
        });
    }
    // Sent only after the outcome or the timeout, so that quitting does not cut the sign-in short.
    EXPECT_TRUE(child->stdin_writer()->write("/quit\n", never).has_value());
    auto ended = child->wait(never);
    EXPECT_TRUE(ended && ended->status.code() == 0);
    EXPECT_EQ(browser.opened_urls().size(), 1U);
    std::lock_guard lock(mutex);
    return err;
}

TEST(AuthGoogleMeet, TheLinePromptReachesTheCodeExchange) {
    Fixture f;
    const std::string err = sign_in(f, qorva_testkit::FakeBrowser::Mode::Consent);
    EXPECT_THAT(err, HasSubstr("Connecting Google Meet… opening your browser to authorize."));
    // Google's real token endpoint is not an allowed destination for a POST from here: the
    // exchange is refused by the egress guard before anything leaves the machine.
    EXPECT_THAT(err, HasSubstr("Google Meet token exchange failed: token exchange transport error: egress denied"));
    // The sign-in is handled by the program itself: the model server sees no request.
    EXPECT_EQ(f.server.request_count(), 0U);
}

// The fake browser calls back with a state other than the one the program sent, so the flow has to
// stop before the code exchange.
TEST(AuthGoogleMeet, AWrongStateEndsWithTheCsrfText) {
    Fixture f;
    const std::string err = sign_in(f, qorva_testkit::FakeBrowser::Mode::WrongState);
    EXPECT_THAT(err, HasSubstr("Google Meet authorization did not complete: callback `state` did not match the "
                               "expected CSRF token"));
}

} // namespace meeting_tools_test
} // namespace
} // namespace qorva_cli
