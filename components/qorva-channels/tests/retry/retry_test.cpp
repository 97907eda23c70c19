/*
 * Checks the retry loop and its backoff arithmetic, mostly against a scripted loopback HTTP
 * server. The loop tests go through a helper that queues the responses, sends with a fake wait and
 * a fixed random source, and hands back the result, the waits asked for and the number of requests
 * the server saw. The header parser and the delay function are also called directly with chosen
 * inputs. The final test leaves the fake wait out, so the loop's own wait meets a cancelled token.
 */
#include <gtest/gtest.h>
#include <qorva_channels/retry/retry.hpp>
#include <qorva_egress/client.hpp>
#include <qorva_testkit/http_server.hpp>

namespace {

using namespace std::chrono_literals;
using namespace qorva_channels::retry;
using qorva_testkit::Response;

struct Run {
    // Starts as an error, so a run that never assigned its result cannot pass for a success.
    std::expected<qorva_egress::Response, RetryExhausted> result =
        std::unexpected(RetryExhausted{"unset", 0});
    std::vector<std::int64_t> waits;
    std::size_t requests = 0;
};

// Responses are queued before the first send and answer the attempts in order. A non-empty `url`
// sends the requests there instead, past the loopback server.
Run run(std::vector<Response> script, std::uint32_t max_attempts,
        BackoffRule rule = BackoffRule::Jittered, std::string url = {}) {
    qorva_testkit::LoopbackServer server;
    for (auto& r : script)
        server.enqueue(std::move(r));
    Run out;
    // The fake wait records the milliseconds and returns at once, so no test sleeps. The constant
    // draw of 0 picks the low end of the jitter: a first wait of 250 ms becomes 188.
    RetrySettings settings{
        .max_attempts = max_attempts,
        .rule = rule,
        .wait = [&](std::chrono::milliseconds d,
                    const qorva_runtime::CancelToken&) { out.waits.push_back(d.count()); },
        .random = [] { return std::uint64_t{0}; }};
    const auto client = qorva_egress::EgressClient::make_default();
    const std::string target = url.empty() ? server.url("/send") : url;
    // The callback builds a fresh request for each attempt.
    out.result = send_with_retries(settings, qorva_runtime::CancelToken::never(), [&] {
        return client.request("POST", target).body("x").send(qorva_runtime::CancelToken::never());
    });
    out.requests = server.request_count();
    return out;
}

Response too_many(const char* retry_after) {
    return Response::text(429, "slow").with_header("Retry-After", retry_after);
}

TEST(RetryLoop, AttemptCountsAndExhaustedTexts) {
    // With no attempts allowed nothing is sent, so there is no failure to quote and the text falls
    // back to "unknown".
    auto none = run({}, 0);
    ASSERT_FALSE(none.result);
    EXPECT_EQ(none.result.error().display(), "retry budget exhausted (0): unknown");
    EXPECT_EQ(none.requests, 0u);

    auto once = run({Response::text(503, "busy")}, 1);
    ASSERT_FALSE(once.result);
    EXPECT_EQ(once.result.error().display(), "retry budget exhausted (1): HTTP 503");
    EXPECT_TRUE(once.waits.empty());

    auto last_429 = run({Response::text(503, ""), too_many("1")}, 2);
    ASSERT_FALSE(last_429.result);
    EXPECT_EQ(last_429.result.error().display(), "retry budget exhausted (2): HTTP 429");
    // Two attempts give one wait: nothing is waited for after the last one, even though its 429
    // carries a Retry-After.
    EXPECT_EQ(last_429.waits.size(), 1u);
}

TEST(RetryLoop, FinalAnswersEndTheLoopAtOnce) {
    // Client errors other than 429 come back as results, not as failures. Five attempts are
    // allowed, so it is the status that stops the loop.
    for (int status : {200, 201, 302, 401, 403, 404, 400}) {
        auto r = run({Response::text(status, "b")}, 5);
        ASSERT_TRUE(r.result) << status;
        EXPECT_EQ(r.result->status, status);
        EXPECT_EQ(r.requests, 1u);
        EXPECT_TRUE(r.waits.empty());
    }
    auto later =
        run({Response::text(502, ""), Response::text(500, ""), Response::json(200, "{}")}, 5);
    ASSERT_TRUE(later.result);
    EXPECT_EQ(later.requests, 3u);
    EXPECT_EQ(later.waits.size(), 2u);
}

TEST(RetryLoop, TheLastFailureTextIsTheLastAttemptsOnly) {
    // A refused connection after a 503: the text of the network failure, not of the 503.
    const auto port = qorva_testkit::unused_loopback_port();
    auto r =
        run({}, 2, BackoffRule::Jittered, "http://127.0.0.1:" + std::to_string(port) + "/send");
    ASSERT_FALSE(r.result);
    EXPECT_TRUE(r.result.error().last_failure.starts_with("send error: "))
        << r.result.error().last_failure;
    EXPECT_EQ(r.result.error().last_failure.find("for url"), std::string::npos);
    // Connection failures use up attempts just as retryable statuses do.
    EXPECT_EQ(r.result.error().attempts, 2u);
}

TEST(RetryLoop, RetryAfterOfA429IsHonouredWithinTheRulesCaps) {
    struct Case {
        const char* header;
        BackoffRule rule;
        std::int64_t wait;
    };
    // The same 120 s is kept whole under Jittered but cut to 30 s under Capped, while 86400 s is
    // cut to 300 s under Jittered. The fallback rows use Capped because it adds no jitter:
    // Jittered would give 188 here, not 250.
    const Case cases[] = {
        {"120", BackoffRule::Jittered, 120000},
        {"120", BackoffRule::Capped, 30000},
        {" 7 ", BackoffRule::Jittered, 7000},
        {"+7", BackoffRule::Jittered, 7000},
        {"0", BackoffRule::Jittered, 0},
        {"86400", BackoffRule::Jittered, 300000},
        // Forms that are not a number of seconds fall back to the exponential wait.
        {"-7", BackoffRule::Capped, 250},
        {"7.5", BackoffRule::Capped, 250},
        {"Wed, 21 Oct 2015 07:28:00 GMT", BackoffRule::Capped, 250},
    };
    for (const auto& c : cases) {
        auto r = run({too_many(c.header), Response::json(200, "{}")}, 3, c.rule);
        // Must stop the test on failure, since the next line indexes the first wait.
        ASSERT_EQ(r.waits.size(), 1u) << c.header;
        EXPECT_EQ(r.waits[0], c.wait) << c.header;
    }
    // A 5xx answer's Retry-After is not a service delay.
    auto busy =
        run({Response::text(503, "").with_header("Retry-After", "1"), Response::json(200, "{}")}, 3,
            BackoffRule::Capped);
    ASSERT_EQ(busy.waits.size(), 1u);
    EXPECT_EQ(busy.waits[0], 250);
}

TEST(RetryLoop, ParseRetryAfterForms) {
    auto of = [](const char* value) {
        qorva_egress::Headers h;
        h.append("Retry-After", value);
        return parse_retry_after(h);
    };
    EXPECT_EQ(of("12"), 12u);
    EXPECT_EQ(of("\t12\t"), 12u);
    EXPECT_EQ(of("+0"), 0u);
    // The largest 64-bit value is accepted; one more, in the list below, is refused instead of
    // wrapping round.
    EXPECT_EQ(of("18446744073709551615"), 18446744073709551615ULL);
    for (const char* bad : {"", "+", "-", "18446744073709551616", "1 2", "a", "1e3", "\x01"})
        EXPECT_EQ(of(bad), std::nullopt) << bad;
    EXPECT_EQ(parse_retry_after(qorva_egress::Headers{}), std::nullopt);
}

TEST(Backoff, JitteredWaitsStayWithinBaseAndSpan) {
    // Attempt 0 counts as attempt 1. The base doubles from 250 up to 16000 at attempt 7 and stays
    // there.
    const std::pair<std::uint32_t, std::int64_t> bases[] = {
        {0, 250},  {1, 250},  {2, 500},   {3, 1000},  {4, 2000},
        {5, 4000}, {6, 8000}, {7, 16000}, {9, 16000}, {100, 16000}};
    // The seed must not be zero, or the generator would return zero for ever. Being fixed, it
    // gives the same draws on every run.
    std::uint64_t state = 88172645463325252ULL;
    const RandomSource xorshift = [&] {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    };
    for (const auto& [attempt, base] : bases) {
        // Integer division: a base of 250 has a span of 62, so its waits run from 188 to 312.
        const std::int64_t span = base / 4;
        std::int64_t low = base, high = base;
        for (int i = 0; i < 2000; ++i) {
            const auto d =
                backoff_delay(BackoffRule::Jittered, attempt, std::nullopt, xorshift).count();
            ASSERT_GE(d, base - span) << attempt;
            ASSERT_LE(d, base + span) << attempt;
            low = std::min(low, d);
            high = std::max(high, d);
        }
        // Both ends of the range are reachable, so the draw covers the whole span.
        EXPECT_LT(low, base - span / 2) << attempt;
        EXPECT_GT(high, base + span / 2) << attempt;
    }
    // The extreme draws of the source map onto the ends of the range.
    EXPECT_EQ(backoff_delay(BackoffRule::Jittered, 1, std::nullopt, [] { return 0ULL; }).count(),
              188);
    // That range holds 125 values, so 124 is the draw that reaches its top: 188 + 124 = 312.
    EXPECT_EQ(backoff_delay(BackoffRule::Jittered, 1, std::nullopt, [] { return 124ULL; }).count(),
              312);
}

TEST(Backoff, CappedWaitsDoubleUpToThirtySeconds) {
    const RandomSource unused = [] { return 0ULL; };
    // Attempt 8 would double to 32000 and is cut to 30000.
    const std::int64_t expected[] = {250, 500, 1000, 2000, 4000, 8000, 16000, 30000, 30000, 30000};
    for (std::uint32_t attempt = 1; attempt <= 10; ++attempt)
        EXPECT_EQ(backoff_delay(BackoffRule::Capped, attempt, std::nullopt, unused).count(),
                  expected[attempt - 1])
            << attempt;
    EXPECT_EQ(backoff_delay(BackoffRule::Capped, 0, std::nullopt, unused).count(), 250);
    // A given delay of 5 s replaces the 1000 ms that attempt 3 would otherwise wait.
    EXPECT_EQ(backoff_delay(BackoffRule::Capped, 3, 5, unused).count(), 5000);
}

TEST(Backoff, TheRealWaitEndsWhenCancelled) {
    qorva_runtime::CancelToken cancel;
    cancel.cancel();
    RetrySettings settings{.max_attempts = 2, .rule = BackoffRule::Jittered};
    // A 300 s Retry-After with a cancelled caller: the loop gives up after the first attempt.
    qorva_testkit::LoopbackServer server;
    server.enqueue(too_many("300"));
    const auto client = qorva_egress::EgressClient::make_default();
    // Only the loop gets the cancelled token. The request runs under one that never cancels, so
    // the first attempt completes and its 429 is the failure reported.
    auto r = send_with_retries(settings, cancel, [&] {
        return client.request("POST", server.url("/x"))
            .body("x")
            .send(qorva_runtime::CancelToken::never());
    });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "retry budget exhausted (1): HTTP 429");
    EXPECT_EQ(server.request_count(), 1u);
}

} // namespace
