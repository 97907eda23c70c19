/*
 * Tests create_message against a loopback HTTP server, along with the small helpers it relies on.
 * send_with queues the scripted answers, makes one call with a wait that only records, and returns
 * the result, the delays and the requests seen. The tests compare these with exact values, so a
 * change to the request, the retry schedule or the error texts shows up. Failures are compared as
 * channel error texts, which covers the mapping in to_channel_error too.
 */
#include <gtest/gtest.h>
#include <qorva_channel_discord/rest/rest.hpp>
#include <qorva_testkit/http_server.hpp>

namespace {

using namespace qorva_channel_discord::rest;
using qorva_testkit::Response;

struct Sent {
    std::expected<Message, DiscordError> result;
    std::vector<std::int64_t> waits;
    std::vector<qorva_testkit::Request> requests;
};

Sent send_with(std::vector<Response> script,
               CreateMessageBody body = {.content = "hello", .reply_to = std::nullopt},
               std::string channel_id = "1234") {
    qorva_testkit::LoopbackServer server;
    for (auto& r : script)
        server.enqueue(std::move(r));
    // The placeholder error makes sure a result that was never assigned cannot pass for a success.
    Sent sent{std::unexpected(DiscordError::transport("unset")), {}, {}};
    const auto client = qorva_egress::EgressClient::builder().user_agent().build();
    EXPECT_TRUE(client);
    sent.result =
        create_message(*client, server.url(), "secret-token", channel_id, body,
                       qorva_runtime::CancelToken::never(),
                       [&](std::chrono::milliseconds delay, const qorva_runtime::CancelToken&) {
                           // Recording instead of sleeping lets a case with 30-second delays
                           // finish at once.
                           sent.waits.push_back(delay.count());
                       });
    // Taken before the server goes out of scope at the end of the function.
    sent.requests = server.requests();
    return sent;
}

// Gives successes and failures one textual form, so a single table column can expect either.
std::string channel_text(const Sent& sent) {
    return sent.result ? "(sent)" : sent.result.error().to_channel_error().display();
}

Response too_many(const char* retry_after) {
    auto r = Response::json(429, R"({"message":"slow down"})");
    // A null pointer leaves the header out altogether, which differs from an empty value.
    if (retry_after != nullptr) r.with_header("Retry-After", retry_after);
    return r;
}

TEST(DiscordRest, SendsOnePostWithTheBotTokenAndTheBody) {
    // The field "extra" is unknown to Message and must not make the decode fail.
    auto sent = send_with(
        {Response::json(
            200,
            R"({"id":"99","channel_id":"1234","timestamp":"1970-01-01T00:00:10.500+00:00","extra":1})")},
        {.content = "hi \"there\"", .reply_to = "55"});
    ASSERT_TRUE(sent.result);
    EXPECT_EQ(sent.result->id, "99");
    ASSERT_EQ(sent.requests.size(), 1U);
    const auto& request = sent.requests[0];
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, "/api/v10/channels/1234/messages");
    EXPECT_EQ(request.header("Authorization"), "Bot secret-token");
    EXPECT_EQ(request.header("Content-Type"), "application/json");
    EXPECT_EQ(request.header("User-Agent"), "quorvel-core/0.10.0");
    EXPECT_EQ(request.body,
              R"({"content":"hi \"there\"","message_reference":{"message_id":"55"}})");
    EXPECT_TRUE(sent.waits.empty());

    auto plain = send_with({Response::json(200, R"({"id":"1"})")});
    // Without a reply the message_reference key is absent, not null.
    EXPECT_EQ(plain.requests.at(0).body, R"({"content":"hello"})");
}

TEST(DiscordRest, AModelWrittenChannelIdStaysOnePathSegment) {
    auto sent = send_with({Response::json(200, R"({"id":"1"})")},
                          {.content = "x", .reply_to = std::nullopt}, "1/../../guilds/2");
    ASSERT_EQ(sent.requests.size(), 1U);
    // Slashes become %2F and dots %2E, so the id can neither add path segments nor climb with
    // "..".
    EXPECT_EQ(sent.requests[0].target,
              "/api/v10/channels/1%2F%2E%2E%2F%2E%2E%2Fguilds%2F2/messages");
    EXPECT_EQ(percent_encode_segment("1234567890"), "1234567890");
}

TEST(DiscordRest, RetriesAndFailures) {
    struct Case {
        const char* name;
        std::vector<Response> script;
        std::string error;
        std::vector<std::int64_t> waits;
        std::size_t requests;
    };
    auto repeat = [](const Response& r, int n) {
        return std::vector<Response>(static_cast<std::size_t>(n), r);
    };
    // One rate-limited answer and four 503s fill the five attempts, ending on an error of another
    // kind than the first.
    std::vector<Response> limited_then_down = {too_many("2")};
    for (int i = 0; i < 4; ++i)
        limited_then_down.push_back(Response::text(503, "down"));
    // A plain 503 waits only before attempts 2 to 5, giving four delays. A 429 also waits after
    // each answer, the fifth included, so five Retry-After delays interleave with four back-offs
    // to make nine. Refusals and decode errors show no delay and one request. In the decode case
    // the body is 18 characters long, and column 18 is its closing brace, where the missing id is
    // noticed.
    const Case cases[] = {
        {"503 five times",
         repeat(Response::text(503, "down"), 5),
         "transport: server 503 Service Unavailable",
         {200, 400, 800, 1600},
         5},
        {"429 with 1.5 every time",
         repeat(too_many("1.5"), 5),
         "transport: rate limited after retries (1.5s)",
         {1500, 200, 1500, 400, 1500, 800, 1500, 1600, 1500},
         5},
        {"429 with 120 is capped but reported",
         repeat(too_many("120"), 5),
         "transport: rate limited after retries (120s)",
         {30000, 200, 30000, 400, 30000, 800, 30000, 1600, 30000},
         5},
        {"429 then 503s",
         limited_then_down,
         "transport: rate limited after retries (2s)",
         {2000, 200, 400, 800, 1600},
         5},
        {"404 with a message",
         {Response::json(404, R"({"code":10003,"message":"Unknown Channel"})")},
         "rejected by platform: 404: Unknown Channel",
         {},
         1},
        {"404 with html",
         {Response::text(404, "<html></html>", "text/html")},
         "rejected by platform: 404: status 404 Not Found",
         {},
         1},
        {"401",
         {Response::json(401, R"({"message":"401: Unauthorized","code":0})")},
         "auth failed: 401: Unauthorized",
         {},
         1},
        {"403 without body",
         {Response::status_only(403)},
         "auth failed: status 403 Forbidden",
         {},
         1},
        {"success without id",
         {Response::json(200, R"({"channel_id":"1"})")},
         "channel error: decode: missing field `id` at line 1 column 18",
         {},
         1},
        {"503 then success",
         {Response::text(503, ""), Response::json(200, R"({"id":"7"})")},
         "(sent)",
         {200},
         2},
    };
    for (const auto& c : cases) {
        auto sent = send_with(c.script);
        EXPECT_EQ(channel_text(sent), c.error) << c.name;
        // The order of the delays counts as well as their values: the Retry-After wait precedes
        // the back-off.
        EXPECT_EQ(sent.waits, c.waits) << c.name;
        EXPECT_EQ(sent.requests.size(), c.requests) << c.name;
    }
}

TEST(DiscordRest, RetryAfterValues) {
    struct Case {
        std::optional<std::string> header;
        double seconds;
    };
    // Blanks around a number are accepted and "0" is a real value. A negative number, a date, a
    // missing header, "inf", "nan" and a control byte all fall back to one second.
    const Case cases[] = {{"1.5", 1.5},
                          {" 2 ", 2.0},
                          {"0", 0.0},
                          {"-3", 1.0},
                          {"Wed, 21 Oct 2015 07:28:00 GMT", 1.0},
                          {std::nullopt, 1.0},
                          {"inf", 1.0},
                          {"nan", 1.0},
                          {"1\x01", 1.0}};
    for (const auto& c : cases) {
        qorva_egress::Headers headers;
        // The empty optional adds no header, which tests absence and not an empty value.
        if (c.header) headers.append("Retry-After", *c.header);
        EXPECT_EQ(parse_retry_after(headers), c.seconds) << c.header.value_or("(none)");
    }
    // A whole number prints without a decimal point, which is how "120s" arises in the rate limit
    // text.
    EXPECT_EQ(shortest_decimal(1.0), "1");
    EXPECT_EQ(shortest_decimal(1.5), "1.5");
}

} // namespace
