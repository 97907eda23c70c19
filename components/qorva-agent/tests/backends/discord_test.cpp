// The Discord REST backend against a loopback fake of Discord's API v10.

#include "backends/test_support.hpp"

#include <gtest/gtest.h>
#include <mutex>
#include <nlohmann/json.hpp>
#include <qorva_agent/backends/discord.hpp>
#include <qorva_base/log.hpp>
#include <qorva_runtime/cancel.hpp>
#include <qorva_testkit/http_server.hpp>

namespace qorva_agent::backends {
namespace {
namespace discord_test {

using nlohmann::json;
using qorva_runtime::CancelToken;
using testing::RecordingPolicy;
using testing::TestResolver;
namespace tk = qorva_testkit;
namespace svc = qorva_tools::services;

// Drives HttpDiscordBackend::dispatch through a loopback server and compares both the request that
// arrives and the DiscordOutcome that comes back. args_for fills in a different number for each
// id, so an id in a request path shows which argument it came from. Rig ties the network policy,
// the server and the limits together. A test queues its answers first, then calls dispatch, then
// reads the server's recorded requests and the rig's recorded sleeps. The last test works without
// a Rig and checks how an environment decides whether a backend is made at all.
svc::DiscordArgs args_for(std::string action) {
    svc::DiscordArgs args;
    args.action = std::move(action);
    args.guild_id = "10";
    args.channel_id = "20";
    args.user_id = "30";
    args.role_id = "40";
    args.message_id = "50";
    return args;
}

/// The backend over a loopback fake, with its sleeps recorded instead of slept.
struct Rig {
    TestResolver resolver;
    std::shared_ptr<RecordingPolicy> policy = std::make_shared<RecordingPolicy>();
    tk::LoopbackServer server;
    // Guards the push into sleeps. The tests read sleeps without it, which works because they do
    // so after dispatch has returned.
    mutable std::mutex mutex;
    std::vector<double> sleeps;
    DiscordLimits limits;

    // Replaces any sleep set in base, so tests that pass their own limits can leave it empty. The
    // lambda holds this, so a Rig must stay where it was built; the mutex member already rules out
    // copying and moving it.
    explicit Rig(DiscordLimits base = {}) : limits(std::move(base)) {
        limits.sleep = [this](std::chrono::nanoseconds wait, const CancelToken&) {
            const std::lock_guard lock(mutex);
            sleeps.push_back(std::chrono::duration<double>(wait).count());
            // Returning true without waiting lets the dispatch carry on to its retry at once, so a
            // 30 s wait costs the test no time.
            return true;
        };
    }
    // Makes a new backend for every call. Its limits carry the lambda that points back at this
    // Rig, so the Rig must outlive it.
    HttpDiscordBackend backend() {
        return HttpDiscordBackend("bot-token", shared_http_client(testing::loopback_network(resolver, policy)),
                                  server.url("/api/v10/"), limits);
    }
};

TEST(DiscordBackend, EveryActionsRequest) {
    auto search = args_for("search_members");
    search.query = "a b&c";
    // Above the ceiling for a member search: 5000 goes out as limit=1000.
    search.limit = 5000;
    // Sets no limit, so the request shows the default of 50. The next two cases show the bounds: 0
    // is raised to 1 and 250 is cut to 100.
    auto fetch = args_for("fetch_messages");
    fetch.before = "123";
    fetch.after = "456";
    auto fetch_zero = args_for("fetch_messages");
    fetch_zero.limit = 0;
    auto fetch_many = args_for("fetch_messages");
    fetch_many.limit = 250;
    auto thread = args_for("create_thread");
    thread.name = "T";
    // Copied from thread before the message id is cleared. Without a message id the thread is
    // created on the channel itself, so the path loses its messages/50 part.
    auto loose_thread = thread;
    loose_thread.message_id.clear();
    // Goes out as given, 61, while the case that leaves it unset sends 1440.
    loose_thread.auto_archive_duration = 61;
    // Ids go into the path as single segments. The slash, the question mark and the two dots must
    // arrive percent-encoded, or they would change which path is asked for.
    auto odd = args_for("member_info");
    odd.guild_id = "a/b?c";
    odd.user_id = "..";
    struct Case {
        svc::DiscordArgs args;
        std::string request_line;
        std::string body;
    };
    // Bodies are compared as text. The keys stand in alphabetical order because nlohmann::json
    // sorts object keys by default.
    const std::vector<Case> cases = {
        {args_for("list_guilds"), "GET /api/v10/users/@me/guilds", ""},
        {args_for("server_info"), "GET /api/v10/guilds/10?with_counts=true", ""},
        {args_for("list_channels"), "GET /api/v10/guilds/10/channels", ""},
        {args_for("channel_info"), "GET /api/v10/channels/20", ""},
        {args_for("list_roles"), "GET /api/v10/guilds/10/roles", ""},
        {args_for("member_info"), "GET /api/v10/guilds/10/members/30", ""},
        {search, "GET /api/v10/guilds/10/members/search?query=a%20b%26c&limit=1000", ""},
        {fetch, "GET /api/v10/channels/20/messages?limit=50&before=123&after=456", ""},
        {fetch_zero, "GET /api/v10/channels/20/messages?limit=1", ""},
        {fetch_many, "GET /api/v10/channels/20/messages?limit=100", ""},
        {args_for("list_pins"), "GET /api/v10/channels/20/pins", ""},
        {args_for("pin_message"), "PUT /api/v10/channels/20/pins/50", ""},
        {args_for("unpin_message"), "DELETE /api/v10/channels/20/pins/50", ""},
        {thread, "POST /api/v10/channels/20/messages/50/threads",
         R"({"auto_archive_duration":1440,"name":"T","type":11})"},
        {loose_thread, "POST /api/v10/channels/20/threads",
         R"({"auto_archive_duration":61,"name":"T","type":11})"},
        {args_for("add_role"), "PUT /api/v10/guilds/10/members/30/roles/40", ""},
        {args_for("remove_role"), "DELETE /api/v10/guilds/10/members/30/roles/40", ""},
        {odd, "GET /api/v10/guilds/a%2Fb%3Fc/members/%2E%2E", ""},
    };
    for (const auto& c : cases) {
        // A fresh Rig per case keeps the request count at one and makes requests()[0] the request
        // of this case.
        Rig rig;
        rig.server.enqueue(tk::Response::json(200, R"({"id":"1"})"));
        EXPECT_EQ(rig.backend().dispatch(c.args, CancelToken()),
                  svc::DiscordOutcome(svc::DiscordSuccess{json{{"id", "1"}}}));
        ASSERT_EQ(rig.server.request_count(), 1U);
        const auto sent = rig.server.requests()[0];
        EXPECT_EQ(sent.method + " " + sent.target, c.request_line);
        EXPECT_EQ(sent.body, c.body);
        EXPECT_EQ(sent.header("Authorization"), "Bot bot-token");
        EXPECT_EQ(sent.header("User-Agent"), "DiscordBot (https://github.com/quorvel/quorvel-core, v0.9.0)");
        // A request without a body must not name a content type, and that includes the PUT actions
        // for pins and roles.
        EXPECT_EQ(sent.header("Content-Type"), c.body.empty() ? std::nullopt
                                                              : std::optional<std::string>("application/json"));
    }
    Rig rig;
    // An unknown action is turned down by name before anything is sent, which is why no answer is
    // queued here.
    EXPECT_EQ(rig.backend().dispatch(args_for("ban_member"), CancelToken()),
              svc::DiscordOutcome(svc::DiscordFailed{"HttpDiscordBackend does not implement action 'ban_member'"}));
    EXPECT_EQ(rig.server.request_count(), 0U);
}

TEST(DiscordBackend, AnswersAreClassified) {
    struct Case {
        tk::Response answer;
        svc::DiscordOutcome outcome;
    };
    // An empty 204 becomes null and a 200 that is not JSON becomes a plain string. A 403 has its
    // own outcome, which keeps the raw body. Other errors take the message field from a JSON body,
    // or fall back to a text built from the status, as the HTML page with 502 shows.
    const std::vector<Case> cases = {
        {tk::Response::status_only(204), svc::DiscordSuccess{nullptr}},
        {tk::Response::text(200, "plain"), svc::DiscordSuccess{"plain"}},
        {tk::Response::json(403, R"({"message": "Missing Permissions", "code": 50013})"),
         svc::DiscordForbidden{R"({"message": "Missing Permissions", "code": 50013})"}},
        {tk::Response::json(404, R"({"message":"Unknown Channel","code":10003})"),
         svc::DiscordFailed{"Discord HTTP 404: Unknown Channel"}},
        {tk::Response::text(502, "<html>bad gateway</html>", "text/html"),
         svc::DiscordFailed{"Discord HTTP 502: Discord returned HTTP 502"}},
    };
    for (const auto& c : cases) {
        Rig rig;
        rig.server.enqueue(c.answer);
        EXPECT_EQ(rig.backend().dispatch(args_for("channel_info"), CancelToken()), c.outcome) << c.answer.body();
    }
}

TEST(DiscordBackend, OneRetryAfterARateLimit) {
    // The body says 1 in each case, so a recorded wait of 2.5 proves that the header was the value
    // used.
    const auto limited = [](std::optional<std::string> retry_after) {
        auto answer = tk::Response::json(429, R"({"message":"You are being rate limited.","retry_after":1})");
        if (retry_after) answer.with_header("Retry-After", *retry_after);
        return answer;
    };
    struct Case {
        std::optional<std::string> retry_after;
        std::vector<double> sleeps; ///< recorded waits; a retry follows each
    };
    // 30 is still allowed because the cap is inclusive. A negative value gives a wait of zero, so
    // sleep is not called but the retry still happens. Text that is not wholly a number, such as
    // "2s", counts as 1 second, while "1e1" is read as 10 and "+3" as 3.
    const std::vector<Case> cases = {
        {"2.5", {2.5}}, {"30", {30.0}}, {std::nullopt, {1.0}}, {"-4", {}}, {"2s", {1.0}},
        {"soon", {1.0}}, {"1e1", {10.0}}, {"+3", {3.0}},
    };
    for (const auto& c : cases) {
        Rig rig;
        qorva_base::LogCapture capture;
        rig.server.enqueue(limited(c.retry_after));
        rig.server.enqueue(tk::Response::json(200, "[]"));
        EXPECT_EQ(rig.backend().dispatch(args_for("list_guilds"), CancelToken()),
                  svc::DiscordOutcome(svc::DiscordSuccess{json::array()}))
            << c.retry_after.value_or("<none>");
        EXPECT_EQ(rig.sleeps, c.sleeps) << c.retry_after.value_or("<none>");
        EXPECT_EQ(rig.server.request_count(), 2U);
        // One line is logged per rate limit, even for "-4", where no sleep is recorded.
        ASSERT_EQ(capture.records_for("qorva_agent::tool_backends::discord").size(), 1U);
        EXPECT_TRUE(capture.records_for("qorva_agent::tool_backends::discord")[0].message.starts_with(
            "discord: HTTP 429, sleeping "));
    }

    // One second over the cap fails straight away: no sleep, no second request, and an error that
    // names both numbers.
    Rig too_long;
    too_long.server.enqueue(limited("31"));
    EXPECT_EQ(too_long.backend().dispatch(args_for("list_guilds"), CancelToken()),
              svc::DiscordOutcome(svc::DiscordFailed{
                  "Discord request failed: Discord rate-limited (HTTP 429); Retry-After 31s exceeds 30s cap"}));
    EXPECT_TRUE(too_long.sleeps.empty());
    EXPECT_EQ(too_long.server.request_count(), 1U);

    // A second 429 is not retried again. It is reported like any other HTTP error, with the
    // message from its body.
    Rig twice;
    twice.server.enqueue(limited("0.5"));
    twice.server.enqueue(limited("0.5"));
    EXPECT_EQ(twice.backend().dispatch(args_for("list_guilds"), CancelToken()),
              svc::DiscordOutcome(svc::DiscordFailed{"Discord HTTP 429: You are being rate limited."}));
    EXPECT_EQ(twice.server.request_count(), 2U);
}

TEST(DiscordBackend, RetryAfterReadings) {
    EXPECT_EQ(discord_retry_after_seconds(std::nullopt), 1.0);
    EXPECT_EQ(discord_retry_after_seconds("2.5"), 2.5);
    EXPECT_EQ(discord_retry_after_seconds("-4"), 0.0);
    // A value that parses but is not a usable wait, NaN or negative, gives 0. A value that does
    // not parse gives 1, as the trailing space, the non-ASCII bytes and the doubled plus sign do
    // below.
    EXPECT_EQ(discord_retry_after_seconds("nan"), 0.0);
    EXPECT_EQ(discord_retry_after_seconds("2 "), 1.0);
    EXPECT_EQ(discord_retry_after_seconds("\xc3\xa9"), 1.0);
    EXPECT_EQ(discord_retry_after_seconds("++1"), 1.0);
}

TEST(DiscordBackend, TheWallClockCapEndsTheDispatch) {
    // A rate-limit wait that would run past the cap: the remaining time is waited, no retry.
    Rig waiting(DiscordLimits{.wall_clock_cap = std::chrono::seconds(2), .retry_after_cap = std::chrono::seconds(30), .sleep = {}});
    waiting.server.enqueue(tk::Response::json(429, "{}").with_header("Retry-After", "5"));
    // The 5 s wait is well under the 30 s Retry-After cap, so it is the 2 s wall-clock cap that
    // ends this dispatch.
    EXPECT_EQ(waiting.backend().dispatch(args_for("list_guilds"), CancelToken()),
              svc::DiscordOutcome(svc::DiscordFailed{"Discord dispatch exceeded 2s wall-clock cap"}));
    EXPECT_EQ(waiting.server.request_count(), 1U);
    ASSERT_EQ(waiting.sleeps.size(), 1U);
    // An upper bound and not an exact value, because the first request has already used up part of
    // the 2 s.
    EXPECT_LE(waiting.sleeps[0], 2.0);

    // A request in flight when the cap runs out is abandoned.
    Rig hanging(DiscordLimits{.wall_clock_cap = std::chrono::seconds(1), .retry_after_cap = std::chrono::seconds(30), .sleep = {}});
    // No rate-limit wait is involved here: the server leaves the request unanswered, so the 1 s
    // cap itself has to end the wait.
    hanging.server.enqueue(tk::Response::no_answer());
    EXPECT_EQ(hanging.backend().dispatch(args_for("list_guilds"), CancelToken()),
              svc::DiscordOutcome(svc::DiscordFailed{"Discord dispatch exceeded 1s wall-clock cap"}));
}

TEST(DiscordBackend, TransportFailuresAndRefusals) {
    Rig rig;
    // The refusal comes from the egress policy before the server sees a request. It surfaces as a
    // transport error that carries the policy's own text.
    rig.policy->refuse("GET");
    EXPECT_EQ(rig.backend().dispatch(args_for("list_guilds"), CancelToken()),
              svc::DiscordOutcome(svc::DiscordFailed{"Discord request failed: transport error: egress denied: no GET here"}));
    EXPECT_EQ(rig.server.request_count(), 0U);
}

TEST(DiscordBackend, WiredOnlyWithTheToken) {
    // A token made of blanks counts as missing, so the second environment gives no backend, just
    // like the empty one.
    for (const auto& [env, wired] : std::vector<std::pair<qorva_base::MapEnvironment, bool>>{
             {{}, false}, {{{"DISCORD_BOT_TOKEN", "  "}}, false}, {{{"DISCORD_BOT_TOKEN", "t"}}, true}}) {
        // Created inside the loop so that a line logged for one environment is not counted for the
        // next.
        qorva_base::LogCapture capture;
        const auto backend = wire_discord_backend(env);
        EXPECT_EQ(backend != nullptr, wired);
        const auto lines = capture.records_for("qorva_agent::tool_backends::discord");
        if (wired) {
            ASSERT_EQ(lines.size(), 1U);
            EXPECT_EQ(lines[0].level, qorva_base::LogLevel::Info);
            EXPECT_EQ(lines[0].message, "discord: DISCORD_BOT_TOKEN found, wiring HttpDiscordBackend");
        } else {
            EXPECT_TRUE(lines.empty());
        }
    }
}

} // namespace discord_test
} // namespace
} // namespace qorva_agent::backends
