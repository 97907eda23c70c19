/*
 * Checks the Telegram API layer: how a message is sent, retried, decoded and reported when it
 * fails. send_with plays a list of scripted answers from a loopback server, runs one send_message
 * against it and returns the result together with the pauses asked for and the requests received,
 * so that a test can check all three. Pauses are recorded instead of waited for, which lets long
 * retry sequences run quickly. Other tests feed the readers and the error type directly, without a
 * server.
 */
#include <gtest/gtest.h>
#include <qorva_channel_telegram/api/api.hpp>
#include <qorva_testkit/http_server.hpp>
#include <nlohmann/json.hpp>

namespace {
namespace api_test {

using namespace qorva_channel_telegram::api;
using qorva_testkit::Response;

constexpr const char* kToken = "123456:SECRET-token-marker";

// What one send_with call left behind. result starts as an Http error with the text "unset" and is
// overwritten by the outcome of send_message, so it cannot pass for a success by default.
struct Sent {
    std::expected<Message, TelegramError> result = std::unexpected(TelegramError::http("unset"));
    std::vector<std::int64_t> waits;
    std::vector<qorva_testkit::Request> requests;
};

// The script is queued before the send, one answer for each expected attempt. An empty base means
// the loopback server; a test of a dead address passes its own, and the server then sees no
// request.
Sent send_with(std::vector<Response> script,
               SendMessageRequest request = {.chat_id = "-1001234567890", .text = "hi"},
               std::string base = {}) {
    qorva_testkit::LoopbackServer server;
    for (auto& r : script)
        server.enqueue(std::move(r));
    Sent sent;
    sent.result =
        send_message(qorva_egress::EgressClient::make_default(), base.empty() ? server.url() : base,
                     kToken, request, qorva_runtime::CancelToken::never(),
                     [&](std::chrono::milliseconds d, const qorva_runtime::CancelToken&) {
                         // Returns at once, so the next attempt follows without delay; the list
                         // keeps the pauses in milliseconds and in order.
                         sent.waits.push_back(d.count());
                     });
    // Taken here because the server ends with this function.
    sent.requests = server.requests();
    return sent;
}

Response ok_message(std::string_view result) {
    return Response::json(200, std::string(R"({"ok":true,"result":)") + std::string(result) + "}");
}

TEST(TelegramApi, PostsTheBodyToTheMethodAddress) {
    // The answer has additional members such as x and extra, which must not stop it from being
    // read. The request has non-ASCII text, quotes and a negative reply id to show how each is
    // written to the body.
    auto sent = send_with(
        {ok_message(
            R"({"message_id":42,"date":1700000000,"chat":{"id":-1001234567890,"x":1},"from":{"id":7,"is_bot":true},"text":"hi","extra":[1]})")},
        {.chat_id = "-1001234567890",
         .text = "h\u00e9 \"q\"",
         .parse_mode = "HTML",
         .reply_to_message_id = -5});
    ASSERT_TRUE(sent.result) << sent.result.error().display();
    EXPECT_EQ(sent.result->message_id, 42);
    EXPECT_EQ(sent.result->date, 1700000000);
    EXPECT_EQ(sent.result->chat.id, -1001234567890);
    ASSERT_EQ(sent.requests.size(), 1u);
    EXPECT_EQ(sent.requests[0].method, "POST");
    EXPECT_EQ(sent.requests[0].target, std::string("/bot") + kToken + "/sendMessage");
    EXPECT_EQ(sent.requests[0].header("Content-Type"), "application/json");
    // The body is compared as text, so the order of its members counts too; the accented letter
    // stays as it is and is not turned into an escape.
    EXPECT_EQ(sent.requests[0].body,
              "{\"chat_id\":\"-1001234567890\",\"text\":\"h\u00e9 \\\"q\\\"\",\"parse_mode\":"
              "\"HTML\",\"reply_to_message_id\":-5}");
    // Optional members that are not set are left out, not sent as null.
    EXPECT_EQ((SendMessageRequest{.chat_id = "1", .text = "t"}).to_json(),
              R"({"chat_id":"1","text":"t"})");
}

// Each row is one send. 401 and 403 become auth failures, 400 and 404 rejections, 5xx and 429
// transport errors; of these only the last two are tried again. A 200 that does not decode or has
// no result fails after one request.
TEST(TelegramApi, AnswersAndFailuresTable) {
    struct Case {
        const char* name;
        std::vector<Response> script;
        std::string channel_error; // "" for success
        std::vector<std::int64_t> waits;
        std::size_t requests;
    };
    auto too_many = [](const char* body) { return Response::json(429, body); };
    // A send makes at most five attempts, with backoffs of 200, 400, 800 and 1600 ms between them.
    // A 429 first waits its own retry_after, 1 s when the body gives none and 30 s at most, and
    // then the backoff. Five 429 of 120 s therefore give nine pauses: five of 30000 and four
    // backoffs. The error still names the 120 s that was asked for. An earlier 429 decides the
    // final error even if 5xx answers follow, but not when its wait was 0.
    const std::vector<Case> cases = {
        {"five 5xx",
         {Response::text(503, ""), Response::text(502, ""), Response::text(500, ""),
          Response::text(504, ""), Response::text(599, "")},
         "transport: server 599 <unknown status code>",
         {200, 400, 800, 1600},
         5},
        {"429 without retry_after waits one second",
         {too_many("not json"), ok_message(R"({"message_id":1,"chat":{"id":1}})")},
         "",
         {1000, 200},
         2},
        {"429 of 120 s waits 30 s and ends rate limited",
         {too_many(R"({"ok":false,"parameters":{"retry_after":120}})"),
          too_many(R"({"ok":false,"parameters":{"retry_after":120}})"),
          too_many(R"({"ok":false,"parameters":{"retry_after":120}})"),
          too_many(R"({"ok":false,"parameters":{"retry_after":120}})"),
          too_many(R"({"ok":false,"parameters":{"retry_after":120}})")},
         "transport: rate limited after retries (120s)",
         {30000, 200, 30000, 400, 30000, 800, 30000, 1600, 30000},
         5},
        {"429 then 502 stays rate limited",
         {too_many(R"({"ok":false,"parameters":{"retry_after":3}})"), Response::text(502, ""),
          Response::text(502, ""), Response::text(502, ""), Response::text(502, "")},
         "transport: rate limited after retries (3s)",
         {3000, 200, 400, 800, 1600},
         5},
        {"429 of 0 s then 5xx is the server error",
         {too_many(R"({"ok":false,"parameters":{"retry_after":0}})"), Response::text(503, ""),
          Response::text(503, ""), Response::text(503, ""), Response::text(503, "")},
         "transport: server 503 Service Unavailable",
         {0, 200, 400, 800, 1600},
         5},
        {"401 with a description",
         {Response::json(401, R"({"ok":false,"error_code":401,"description":"Unauthorized"})")},
         "auth failed: Unauthorized",
         {},
         1},
        {"401 with an empty body",
         {Response::text(401, "")},
         "auth failed: status 401 Unauthorized",
         {},
         1},
        {"403 with a description",
         {Response::json(403, R"({"ok":false,"description":"Forbidden: bot was blocked"})")},
         "auth failed: Forbidden: bot was blocked",
         {},
         1},
        {"400 description without error_code",
         {Response::json(400, R"({"ok":false,"description":"Bad Request: chat not found"})")},
         "rejected by platform: 400: Bad Request: chat not found",
         {},
         1},
        {"404 is a rejection with the envelope's code",
         {Response::json(404, R"({"ok":false,"error_code":4040})")},
         "rejected by platform: 4040: status 404 Not Found",
         {},
         1},
        {"ok true with result null",
         {Response::json(200, R"({"ok":true,"result":null})")},
         "channel error: ok=true but no result",
         {},
         1},
        {"ok false without description",
         {Response::json(200, R"({"ok":false,"result":{"message_id":1,"chat":{"id":1}}})")},
         "channel error: ok=false",
         {},
         1},
        {"no ok",
         {Response::json(200, R"({"result":{"message_id":1,"chat":{"id":1}}})")},
         "channel error: decode: missing field `ok` at line 1 column 43",
         {},
         1},
        {"an HTML page",
         {Response::text(200, "<html>hi</html>", "text/html")},
         "channel error: decode: ",
         {},
         1},
        {"chat null",
         {ok_message(R"({"message_id":1,"chat":null})")},
         "channel error: decode: invalid type: null, expected struct Chat",
         {},
         1},
        {"a repeated key",
         {Response::json(200, R"({"ok":true,"ok":true})")},
         "channel error: decode: duplicate field `ok`",
         {},
         1},
    };
    for (const auto& c : cases) {
        auto sent = send_with(c.script);
        const std::string got = sent.result ? "" : sent.result.error().to_channel_error().display();
        if (c.channel_error.empty()) {
            EXPECT_TRUE(sent.result) << c.name << ": " << got;
        } else {
            // A prefix is enough: a decode error may go on with detail that the row does not fix.
            EXPECT_TRUE(got.starts_with(c.channel_error)) << c.name << ": " << got;
            EXPECT_EQ(got.find(kToken), std::string::npos) << c.name;
        }
        EXPECT_EQ(sent.waits, c.waits) << c.name;
        EXPECT_EQ(sent.requests.size(), c.requests) << c.name;
    }
}

// An absent date reads as 0 and a null sender as none, but a null date, a fractional message_id or
// a negative retry_after makes the whole body unreadable.
TEST(TelegramApi, MessageRecordRules) {
    auto date_absent = read_message_envelope(
        R"({"ok":true,"result":{"message_id":1,"chat":{"id":2},"from":null}})");
    ASSERT_TRUE(date_absent) << date_absent.error().display();
    EXPECT_EQ(date_absent->result->date, 0);
    EXPECT_FALSE(date_absent->result->from);
    EXPECT_FALSE(read_message_envelope(
        R"({"ok":true,"result":{"message_id":1,"date":null,"chat":{"id":2}}})"));
    EXPECT_FALSE(
        read_message_envelope(R"({"ok":true,"result":{"message_id":1.5,"chat":{"id":2}}})"));
    EXPECT_FALSE(read_error_body(R"({"ok":false,"parameters":{"retry_after":-1}})"));
}

TEST(TelegramApi, TransportFailuresNeverShowTheTokenInTheAddress) {
    const auto port = qorva_testkit::unused_loopback_port();
    auto sent =
        send_with({}, {.chat_id = "1", .text = "x"}, "http://127.0.0.1:" + std::to_string(port));
    ASSERT_FALSE(sent.result);
    EXPECT_EQ(sent.result.error().kind(), TelegramError::Kind::Http);
    EXPECT_TRUE(sent.result.error().text().starts_with("network: ")) << sent.result.error().text();
    // The address of the request holds the token, and a network error could quote that address.
    EXPECT_EQ(sent.result.error().display().find("SECRET"), std::string::npos)
        << sent.result.error().display();
    // A connection that fails is retried like a 5xx, with the same four backoffs.
    EXPECT_EQ(sent.waits, (std::vector<std::int64_t>{200, 400, 800, 1600}));
}

// The same error has two forms: display() is what the long poll logs, while to_channel_error()
// maps it to the channel's own error kinds, where a decode failure becomes a general channel error
// that keeps the cause in its text.
TEST(TelegramApi, ErrorDisplays) {
    EXPECT_EQ(TelegramError::rejected("D", 400).display(), "rejected by platform (400): D");
    EXPECT_EQ(TelegramError::rate_limited(7).display(), "rate limited; retry_after = 7s");
    EXPECT_EQ(TelegramError::not_ok("x").display(), "api responded ok=false: x");
    EXPECT_EQ(TelegramError::auth("x").display(), "auth: bot token missing or rejected: x");
    EXPECT_EQ(TelegramError::config("c").to_channel_error().display(), "config: c");
    EXPECT_EQ(TelegramError::decode("d").to_channel_error().display(), "channel error: decode: d");
}

} // namespace api_test
} // namespace
