/*
 * Checks what happens between sending a request to the provider and booking its answer. The first
 * tests push scripted attempts, run stream_with_retries and compare the collected answer, the
 * sink's lines, the number of requests and the recorded waits. The AccountAnswer tests then feed
 * finished answers to account_answer, which prices them, charges the session budget and updates
 * the engine's token counts. The last test covers the prompt-cache report, which compares an
 * answer's usage with what the tracker kept from the one before.
 */
#include "engine/test_support.hpp"

#include <gtest/gtest.h>
#include <qorva_base/log.hpp>

namespace {

using namespace engine_test;
using qp::ProviderError;

// Names just the model, which also shows up later in the thinking block of the answer.
qp::ChatRequest request() {
    qp::ChatRequest r;
    r.model = "test-model";
    return r;
}

// The error given to a stream that ends without a Done event, even if all its events were fine.
constexpr std::string_view truncated =
    "provider stream closed before a Done event (truncated response)";
// Follows a retry notice when part of the answer was already shown. A failed attempt that showed
// no text is retried without it.
constexpr std::string_view retried =
    "The answer was cut off and is asked for again; the text already shown is not repeated.";

TEST(StreamWithRetries, ForwardsEventsAndCollectsTheAnswer) {
    TestEngine t;
    register_names(*t.registry, {"Read"});
    t->current_message_id = "m1";
    // A byte that is not valid UTF-8: writing this JSON out as text with the library's default
    // settings would throw. The tool "Bad" is not registered, so its call is collected but not
    // shown.
    nlohmann::json bad_input = "\xFF";
    t.provider->push(std::vector<qp::StreamEvent>{
        qp::ThinkingDelta{"think"}, qp::ThinkingSignature{"sig"}, qp::TextDelta{"Hel"},
        qp::TextDelta{"lo"}, tool_call("c1", "Read", {{"path", "a"}}),
        tool_call("c2", "Bad", bad_input), done(1, 2),
        done(3, 4, qp::StopReason::ToolUse, qp::FinishReason::Stop)});
    auto answer = qe::stream_with_retries(qe::stream_parts(t.run()), request());
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->text, "Hello");
    // One thinking block, one text block joined from both deltas, and one block for each of the
    // two calls.
    ASSERT_EQ(answer->blocks.size(), 4U);
    // The block records the model that thought it, so that only that model gets it back.
    EXPECT_EQ(answer->blocks[0], qorva_types::ContentBlock(qorva_types::ThinkingBlock{
                                     "think", std::string("sig"), std::string("test-model")}));
    EXPECT_EQ(answer->blocks[1], qorva_types::ContentBlock(qorva_types::TextBlock{"Hello"}));
    EXPECT_EQ(answer->thinking_text(), "think");
    ASSERT_EQ(answer->tool_calls.size(), 2U);
    EXPECT_EQ(answer->tool_calls[1].input, bad_input);
    // The second Done wins.
    EXPECT_EQ(answer->usage, (qorva_types::TokenUsage{3, 4, 0, 0}));
    EXPECT_EQ(answer->stop_reason, qe::StopReason::ToolUse);
    // The signature, the Done events and the call of the unregistered tool leave no line of their
    // own.
    EXPECT_EQ(t.sink->lines(),
              (std::vector<std::string>{"thinking[m1]: think", "text[m1]: Hel", "text[m1]: lo",
                                        "tool_call: Read {\"path\":\"a\"}"}));
}

TEST(StreamWithRetries, ACallOfNoRegisteredToolIsNotShownAndItsNameIsCut) {
    TestEngine t;
    // A registered name longer than the cut, to show that the limit applies to unknown names and
    // not to this one.
    register_names(*t.registry, {std::string(250, 'R')});
    t->current_message_id = "m1";
    const std::string registered(250, 'R');
    // 251 characters in 252 bytes. A cut counted in bytes would keep one 'y' fewer, and one that
    // fell inside the two-byte character would break it.
    const std::string invented = std::string(150, 'x') + "\xC3\xA9" + std::string(100, 'y');
    t.provider->push(std::vector<qp::StreamEvent>{tool_call("c1", invented, nlohmann::json::object()),
                                                  tool_call("c2", registered, nlohmann::json::object()),
                                                  done(1, 2, qp::StopReason::ToolUse)});
    auto answer = qe::stream_with_retries(qe::stream_parts(t.run()), request());
    ASSERT_TRUE(answer.has_value());
    ASSERT_EQ(answer->tool_calls.size(), 2U);
    // 200 characters, the two-byte one among them.
    EXPECT_EQ(answer->tool_calls[0].name, std::string(150, 'x') + "\xC3\xA9" + std::string(49, 'y'));
    EXPECT_EQ(answer->tool_calls[1].name, registered);
    EXPECT_EQ(t.sink->lines(), (std::vector<std::string>{"tool_call: " + registered + " {}"}));
}

TEST(StreamWithRetries, RetriesTwiceThenFails) {
    struct Case {
        std::string name;
        std::vector<Attempt> attempts;
        std::vector<std::string> lines;
        // Empty when a later attempt succeeds.
        std::optional<qe::AgentError> error;
        std::size_t requests;
    };
    const std::string rate = "Rate limited, retry after 100ms";
    // Text without a Done event, which counts as a failed attempt.
    const std::vector<qp::StreamEvent> cut = {qp::TextDelta{"par"}};
    // An attempt can fail before its stream opens or while it is read. Before the stream opens, a
    // rate limit is asked again, while a 503, a 401, a failed connection and a too long prompt end
    // the call unchanged, with nothing on the sink. In an open stream the text of the error
    // decides: "overloaded" is asked again, "API error 400: invalid" is final. At most two retries
    // follow the first attempt, and the last failure is then shown as retryable.
    const Case cases[] = {
        {"truncated three times",
         {cut, cut, cut},
         {"text[]: par",
          fmt::format("info: Provider stream failed ({}); retrying (attempt 1/2)\xE2\x80\xA6",
                      truncated),
          "info: " + std::string(retried),
          fmt::format("info: Provider stream failed ({}); retrying (attempt 2/2)\xE2\x80\xA6",
                      truncated),
          "info: " + std::string(retried),
          fmt::format("error(retryable): Provider stream failed after retries: {}", truncated)},
         qe::AgentError::api(std::string(truncated)),
         3},
        {"rate limited on every attempt",
         {ProviderError::rate_limited(100), ProviderError::rate_limited(100),
          ProviderError::rate_limited(100)},
         {"info: Provider stream failed (" + rate + "); retrying (attempt 1/2)\xE2\x80\xA6",
          "info: Provider stream failed (" + rate + "); retrying (attempt 2/2)\xE2\x80\xA6",
          "error(retryable): Provider stream failed after retries: " + rate},
         qe::AgentError::api(rate),
         3},
        // The transport has asked again for a 5xx and a failed connection itself: asking
        // again here would multiply its attempts.
        {"a 503 that opens no stream is not asked again",
         {ProviderError::api(503, "busy"), answer("ok")},
         {},
         qe::AgentError::provider(ProviderError::api(503, "busy")),
         1},
        {"401 ends at once with nothing on the sink",
         {ProviderError::api(401, "bad key")},
         {},
         qe::AgentError::provider(ProviderError::api(401, "bad key")),
         1},
        {"429 is worth a retry by kind but its text is fatal",
         {ProviderError::api(429, "slow down")},
         {"error(final): Provider stream failed after retries: API error 429: slow down"},
         qe::AgentError::api("API error 429: slow down"),
         1},
        {"an error event after Done fails the attempt",
         {std::vector<qp::StreamEvent>{done(1, 1), qp::ErrorEvent{"overloaded"}}, answer("ok")},
         {"info: Provider stream failed (overloaded); retrying (attempt 1/2)\xE2\x80\xA6",
          "text[]: ok"},
         std::nullopt,
         2},
        {"an error event stops reading before Done",
         {std::vector<qp::StreamEvent>{qp::ErrorEvent{"API error 400: invalid"}, done(1, 1)}},
         {"error(final): Provider stream failed after retries: API error 400: invalid"},
         qe::AgentError::api("API error 400: invalid"),
         1},
        {"a connection that failed to open is not asked again",
         {ProviderError::connection("timed out"), answer("ok")},
         {},
         qe::AgentError::provider(ProviderError::connection("timed out")),
         1},
        {"a prompt that is too long is not retried",
         {ProviderError::prompt_too_long("big")},
         {},
         qe::AgentError::provider(ProviderError::prompt_too_long("big")),
         1},
    };
    for (const auto& c : cases) {
        TestEngine t;
        for (const auto& attempt : c.attempts)
            t.provider->push(attempt);
        auto result = qe::stream_with_retries(qe::stream_parts(t.run()), request());
        EXPECT_EQ(t.sink->lines(), c.lines) << c.name;
        // A failed case must give exactly this error; the kind matters too, since an api error and
        // a provider error are displayed differently.
        if (c.error) {
            ASSERT_FALSE(result.has_value()) << c.name;
            EXPECT_EQ(result.error(), *c.error) << c.name;
        } else {
            EXPECT_TRUE(result.has_value()) << c.name;
        }
        EXPECT_EQ(t.provider->requests().size(), c.requests) << c.name;
        // One request is the first attempt and each further one a retry. The waits are 500 ms and
        // then 1000 ms. The rate limit of 100 ms in the cases is shorter than both and so changes
        // nothing.
        const std::size_t retries = c.requests - 1;
        std::vector<std::chrono::milliseconds> expected_sleeps;
        if (retries >= 1) expected_sleeps.push_back(std::chrono::milliseconds(500));
        if (retries >= 2) expected_sleeps.push_back(std::chrono::milliseconds(1000));
        EXPECT_EQ(*t.sleeps, expected_sleeps) << c.name;
    }
    // The two kinds put different words in front of the text, which is how a user tells them
    // apart.
    EXPECT_EQ(qe::AgentError::api("x").display(), "API error: x");
    EXPECT_EQ(qe::AgentError::provider(ProviderError::api(401, "k")).display(),
              "Provider error: API error 401: k");
}

TEST(StreamWithRetries, ARetriedAnswerShowsOnlyWhatIsNew) {
    struct Case {
        std::string name;
        std::vector<Attempt> attempts;
        std::vector<std::string> lines;
        std::string text;
    };
    // Nine characters, "Hello wor", are on the screen when the stream breaks off; the retries
    // below are measured against them.
    const std::vector<qp::StreamEvent> first = {qp::TextDelta{"Hello "}, qp::TextDelta{"wor"}};
    const std::string retry_info =
        fmt::format("info: Provider stream failed ({}); retrying (attempt 1/2)\xE2\x80\xA6", truncated);
    // A retry is held back as long as it repeats the shown text. "Hel" adds nothing, "lo world"
    // brings it to "Hello world", and just "ld" lies beyond "Hello wor". "Hi " departs from it at
    // the second letter, so a notice is given and the new answer is shown from its start.
    const Case cases[] = {
        {"the retry repeats and goes on",
         {first, std::vector<qp::StreamEvent>{qp::TextDelta{"Hel"}, qp::TextDelta{"lo world"},
                                              qp::TextDelta{"!"}, done(1, 1)}},
         {"text[]: Hello ", "text[]: wor", retry_info, "info: " + std::string(retried),
          "text[]: ld", "text[]: !"},
         "Hello world!"},
        {"the retry says something else",
         {first, std::vector<qp::StreamEvent>{qp::TextDelta{"Hi "}, qp::TextDelta{"there"}, done(1, 1)}},
         {"text[]: Hello ", "text[]: wor", retry_info, "info: " + std::string(retried),
          "info: The retried answer differs from the cut-off text above; it follows in full.",
          "text[]: Hi ", "text[]: there"},
         "Hi there"},
        {"a shorter retry of the same words shows nothing new",
         {first, std::vector<qp::StreamEvent>{qp::TextDelta{"Hello"}, done(1, 1)}},
         {"text[]: Hello ", "text[]: wor", retry_info, "info: " + std::string(retried)},
         "Hello"},
    };
    for (const auto& c : cases) {
        TestEngine t;
        for (const auto& attempt : c.attempts) t.provider->push(attempt);
        auto result = qe::stream_with_retries(qe::stream_parts(t.run()), request());
        ASSERT_TRUE(result.has_value()) << c.name;
        // The result is the retry's own text, not a mix with the first attempt: the shorter retry
        // returns "Hello" although "Hello wor" was shown.
        EXPECT_EQ(result->text, c.text) << c.name;
        EXPECT_EQ(t.sink->lines(), c.lines) << c.name;
    }
}

TEST(StreamWithRetries, ARateLimitIsWaitedOutBeforeTheRetry) {
    struct Case {
        std::uint64_t retry_after_ms;
        std::chrono::milliseconds slept;
    };
    // The wait is the longer of the provider's time and the normal 500 ms, but at most 60 s: 100
    // gives 500, 1500 stays, and 90,000 is cut to 60,000.
    for (const Case c : {Case{100, std::chrono::milliseconds(500)}, Case{1500, std::chrono::milliseconds(1500)},
                         Case{90'000, std::chrono::milliseconds(60'000)}}) {
        TestEngine t;
        t.provider->push(ProviderError::rate_limited(c.retry_after_ms));
        t.provider->push(answer("ok"));
        ASSERT_TRUE(qe::stream_with_retries(qe::stream_parts(t.run()), request()).has_value())
            << c.retry_after_ms;
        EXPECT_EQ(*t.sleeps, std::vector<std::chrono::milliseconds>{c.slept}) << c.retry_after_ms;
    }
}

// The token is cancelled before the call, yet one request is still made. Its cut-off stream would
// normally be asked again; here it gives the abort error instead of the truncation error, without
// a wait, and the second answer stays unused.
TEST(StreamWithRetries, AStopOfTheEnginesTokenIsNotRetried) {
    TestEngine t;
    t.provider->push(std::vector<qp::StreamEvent>{qp::TextDelta{"par"}});
    t.provider->push(answer("never"));
    t->cancel_token.cancel();
    auto result = qe::stream_with_retries(qe::stream_parts(t.run()), request());
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), qe::AgentError::user_aborted());
    EXPECT_EQ(t.provider->requests().size(), 1u);
    EXPECT_TRUE(t.sleeps->empty());
}

// A vendor's refusal (a blocked prompt, an answer stopped for safety) would come again: it is
// asked once, its text is the whole error, and the text shown before it stays in the
// conversation without the answer's calls.
TEST(StreamWithRetries, ARefusalIsAskedOnceAndKeepsTheTextBeforeIt) {
    struct Case {
        std::string name;
        std::vector<qp::StreamEvent> events;
        std::vector<std::string> lines;
        std::vector<std::string> conversation;
    };
    const std::string blocked = "the provider blocked the prompt (SAFETY)";
    const std::string stopped = "the provider stopped the answer (RECITATION)";
    // In the second case a tool call comes before the refusal. The kept message has the text
    // alone, because a call left in the conversation would have no result to go with it.
    const Case cases[] = {
        {"a blocked prompt",
         {qp::ErrorEvent{blocked, qp::ErrorKind::Refusal}},
         {"error(final): " + blocked},
         {}},
        {"an answer stopped part-way",
         {qp::TextDelta{"Part"}, tool_call("c1", "Read", {{"path", "a"}}),
          qp::ErrorEvent{stopped, qp::ErrorKind::Refusal}},
         {"text[]: Part", "error(final): " + stopped},
         {"assistant[text:Part]"}},
    };
    for (const auto& c : cases) {
        TestEngine t;
        t.provider->push(c.events);
        t.provider->push(answer("never asked"));
        auto result = qe::stream_with_retries(qe::stream_parts(t.run()), request());
        ASSERT_FALSE(result.has_value()) << c.name;
        // Each case has to end with an ErrorEvent, or std::get throws. Its message is expected as
        // the error without any words about retries.
        const auto& refusal = std::get<qp::ErrorEvent>(c.events.back()).message;
        EXPECT_EQ(result.error(), qe::AgentError::api(refusal)) << c.name;
        EXPECT_EQ(t.sink->lines(), c.lines) << c.name;
        EXPECT_EQ(describe(t->conversation), c.conversation) << c.name;
        EXPECT_EQ(t.provider->requests().size(), 1u) << c.name;
        EXPECT_TRUE(t.sleeps->empty()) << c.name;
    }
}

// An answer that is blank but for its usage. The four counts are input, output, cache writes and
// cache reads, in that order.
qe::StreamedAnswer with_usage(qorva_types::TokenUsage usage) {
    qe::StreamedAnswer a;
    a.usage = usage;
    return a;
}

TEST(AccountAnswer, AddsUsageChargesTheBudgetAndMovesTheWatermark) {
    TestEngine t;
    // The session may use 100 tokens and has no limit in money.
    t->budget = std::make_shared<qe::SharedSessionBudget>(
        qorva_agent::budget::SessionBudget(100, std::nullopt));
    // No output rate is set, so 40 tokens in and 20 out cost 40 times 0.001, which is 0.04.
    t->provider_compat.cost_per_input_token = 0.001;
    auto first = qe::account_answer(qe::accounting_parts(t.run()), with_usage({40, 20, 0, 0}));
    EXPECT_FALSE(first.verdict.has_value());
    // The false says that the price did not come from the catalog, which is also why the notice
    // below appears.
    EXPECT_EQ(first.price, (qe::TurnPrice{0.04, false}));
    EXPECT_EQ(
        t.sink->lines(),
        (std::vector<std::string>{"info: cost-catalog miss for /test-model \xE2\x80\x94 billing at "
                                  "compat-fallback rate; add to pricing.toml"}));
    // The first answer used 60 tokens; these 50 bring the session to 110, above the limit of 100,
    // so now there is a verdict.
    auto second = qe::account_answer(qe::accounting_parts(t.run()), with_usage({30, 20, 0, 0}));
    ASSERT_TRUE(second.verdict.has_value());
    EXPECT_EQ(second.verdict->kind, "per_session_tokens");
    EXPECT_EQ(t->usage, (qorva_types::TokenUsage{70, 40, 0, 0}));
    // The engine has no session here, so its spending is booked under this fixed name.
    auto spend = t->budget->budget.usage("session-unknown");
    ASSERT_TRUE(spend.has_value());
    // The answer that went over the limit is charged in full: its tokens are already spent, so the
    // verdict doesn't undo them.
    EXPECT_EQ(spend->tokens, 110U);
}

// The model is as unknown to the catalog as in the test above, but without a budget the miss is
// not reported.
TEST(AccountAnswer, NoBudgetNoNotice) {
    TestEngine t;
    (void)qe::account_answer(qe::accounting_parts(t.run()), with_usage({1, 1, 0, 0}));
    EXPECT_TRUE(t.sink->lines().empty());
}

TEST(AccountAnswer, TheIdAUserTypesFindsItsPriceAndIsNoMiss) {
    TestEngine t;
    // A budget is needed for this test to mean anything: without one a catalog miss would be
    // silent and the empty sink would prove nothing.
    t->budget = std::make_shared<qe::SharedSessionBudget>(
        qorva_agent::budget::SessionBudget(100'000, std::nullopt));
    *t.catalog = *qorva_providers::pricing::parse_pricing_catalog(
        qorva_providers::pricing::builtin_pricing_text());
    t->provider_compat.provider_type = "gemini";
    t->model = "gemini-2.5-flash";
    const auto price = qe::account_answer(qe::accounting_parts(t.run()), with_usage({1000, 500, 0, 0}));
    // 1000 in at 0.30 and 500 out at 2.50 per million: the flash row, not the fallback.
    EXPECT_EQ(price.price, (qe::TurnPrice{0.00155, true}));
    EXPECT_TRUE(t.sink->lines().empty());
}

// Cache writes are priced at the lifetime the request body carried, which the provider says:
// Bedrock's and Vertex's markers carry none (five minutes) whatever the request asked for. The
// model priced is the one the request named, a provider's default included.
TEST(AccountAnswer, PricesTheCacheLifetimeAndTheModelTheRequestCarried) {
    struct Case {
        std::string name;
        // Empty when the provider doesn't say; the lifetime that was asked for is then used for
        // the price.
        std::optional<qorva_providers::CacheTtl> carried;
        std::string model; ///< the provider's default it filled in
        std::string provider;
        qorva_types::TokenUsage usage;
        double cost;
    };
    const Case cases[] = {
        // claude-sonnet-4-6, 1000 written of 2000 prompt tokens, 100 out: 1000 at $3, 1000 at $6
        // or $3.75, 100 at $15.
        {"asked and carried an hour", std::nullopt, "", "anthropic", {2000, 100, 1000, 0}, 0.0105},
        {"carried five minutes", qorva_providers::CacheTtl::FiveMinutes, "", "anthropic", {2000, 100, 1000, 0},
         0.00825},
        // command-r-plus: 2000 at $2.50, 100 at $10.
        {"the provider's default model", std::nullopt, "command-r-plus-08-2024", "cohere", {2000, 100, 0, 0}, 0.006},
    };
    for (const auto& c : cases) {
        TestEngine t;
        *t.catalog = *qorva_providers::pricing::parse_pricing_catalog(
            qorva_providers::pricing::builtin_pricing_text());
        t->provider_compat.provider_type = c.provider;
        // Left empty when the answer names a model, so a price can be found only if the answer's
        // model is used.
        t->model = c.model.empty() ? "claude-sonnet-4-6" : "";
        auto answer = with_usage(c.usage);
        answer.cache_ttl = c.carried;
        answer.model = c.model;
        // Each case asks for an hour. The second costs less because the five minutes reported in
        // the answer win over that.
        const auto price = qe::account_answer(qe::accounting_parts(t.run()), answer,
                                              qorva_providers::CacheTtl::OneHour);
        // Checked apart from the cost, since a fallback rate could come to a similar amount.
        EXPECT_TRUE(price.price.from_catalog) << c.name;
        // The cost is a sum of floating-point products, so a tiny difference is allowed.
        EXPECT_NEAR(price.price.cost_usd, c.cost, 1e-9) << c.name;
    }
}

// The watermark is the larger of the provider's count and an estimate from the conversation. At
// four bytes a token, 19001 * 4 bytes count as 19001, which is 10001 above the reported 9000 and
// is logged. A gap of exactly 10000 still moves the watermark but stays silent. 400 bytes are 100
// tokens, so the reported 9000 stands.
TEST(AccountAnswer, WatermarkTakesTheLargerCountAndLogsBigOverrides) {
    struct Case {
        std::uint64_t reported;
        std::size_t conversation_bytes; // one text block: bytes / 4 tokens
        std::uint64_t watermark;
        bool logged;
    };
    const Case cases[] = {
        {9000, 19001 * 4, 19001, true}, {9000, 19000 * 4, 19000, false}, {9000, 400, 9000, false}};
    for (const auto& c : cases) {
        TestEngine t;
        t->conversation = {Message::text(Role::User, std::string(c.conversation_bytes, 'x'))};
        qorva_base::LogCapture capture;
        (void)qe::account_answer(qe::accounting_parts(t.run()), with_usage({c.reported, 1, 0, 0}));
        EXPECT_EQ(t->last_input_tokens, c.watermark);
        bool logged = false;
        // Other messages may be logged under the same target, so the test searches for this one
        // instead of counting records.
        for (const auto& r : capture.records_for("qorva_agent::engine"))
            logged = logged || r.message.starts_with("Token watermark override: provider=9000");
        EXPECT_EQ(logged, c.logged) << c.watermark;
    }
}

TEST(PromptCacheCheck, ReportsMissesAndHitRates) {
    struct Case {
        std::string name;
        std::optional<qe::CacheUsage> previous;
        bool first_request;
        qorva_types::TokenUsage usage;
        std::vector<std::string> lines;
    };
    // The rate is cache reads divided by input tokens. From 100% before, 9000 of 10000 is a drop
    // of ten points and names a cause, while 9600 is a drop of four and doesn't. Reading nothing
    // is a full miss if the request before had read from the cache or written to it. The first
    // request reports 0% whatever it read, as there is nothing to compare it with.
    const Case cases[] = {
        {"first request is plain",
         std::nullopt,
         true,
         {10000, 0, 0, 9000},
         {"info: Cache: 0% hit rate"}},
        {"drop of 10 percent names the cause",
         qe::CacheUsage{10000, 10000, 0},
         false,
         {10000, 0, 0, 9000},
         {"info: Cache: 90% hit rate (cause: TtlExpiry)"}},
        {"drop of 4 percent is plain",
         qe::CacheUsage{10000, 10000, 0},
         false,
         {10000, 0, 0, 9600},
         {"info: Cache: 96% hit rate"}},
        {"reads vanish: a full miss",
         qe::CacheUsage{10000, 10000, 0},
         false,
         {10000, 0, 0, 0},
         {"error(final): Cache full miss: TtlExpiry"}},
        {"created then nothing read: a full miss",
         qe::CacheUsage{100, 0, 50},
         false,
         {100, 0, 0, 0},
         {"error(final): Cache full miss: TtlExpiry"}},
        {"reads start",
         qe::CacheUsage{100, 0, 0},
         false,
         {1000, 0, 0, 870},
         {"info: Cache: 87% hit rate"}},
    };
    for (const auto& c : cases) {
        TestEngine t;
        t->compact.cache_diagnostics = true;
        // Both fingerprints stay the same between requests, so no change of the prompt can explain
        // a miss and expiry is the cause that remains.
        t->cache_tracker.current = qe::PromptFingerprints{1, 2};
        if (!c.first_request) t->cache_tracker.previous = qe::PromptFingerprints{1, 2};
        t->cache_tracker.previous_usage = c.previous;
        qe::check_prompt_cache(t->cache_tracker, t->compact.cache_diagnostics, *t.sink, c.usage);
        EXPECT_EQ(t.sink->lines(), c.lines) << c.name;
        // Each check stores its usage for the next one to compare with, whatever the outcome.
        // CacheUsage puts reads before writes, the other way round from TokenUsage, so the two
        // must not be filled by position alike.
        EXPECT_EQ(t->cache_tracker.previous_usage,
                  (qe::CacheUsage{c.usage.input_tokens, c.usage.cache_read_tokens,
                                  c.usage.cache_creation_tokens}));
    }

    // Causes: the system text's fingerprint first, then the tools'.
    TestEngine t;
    // Both fingerprints differ here, and the system prompt is named because it is compared first.
    // In the next step just the second one differs, so the tools are named. The earlier read of 5
    // tokens makes both a full miss.
    t->cache_tracker = {qe::PromptFingerprints{1, 2}, qe::PromptFingerprints{9, 9},
                        qe::CacheUsage{1, 5, 0}};
    qe::check_prompt_cache(t->cache_tracker, t->compact.cache_diagnostics, *t.sink, {1, 0, 0, 0});
    t->cache_tracker = {qe::PromptFingerprints{1, 2}, qe::PromptFingerprints{1, 9},
                        qe::CacheUsage{1, 5, 0}};
    qe::check_prompt_cache(t->cache_tracker, t->compact.cache_diagnostics, *t.sink, {1, 0, 0, 0});
    // Without diagnostics a plain outcome says nothing; a full miss still does.
    t->cache_tracker = {qe::PromptFingerprints{1, 2}, qe::PromptFingerprints{1, 2},
                        qe::CacheUsage{1, 5, 0}};
    t->compact.cache_diagnostics = false;
    // Five of ten tokens were read, so this is no full miss and must add no line to the two from
    // the calls before.
    qe::check_prompt_cache(t->cache_tracker, t->compact.cache_diagnostics, *t.sink, {10, 0, 0, 5});
    EXPECT_EQ(t.sink->lines(),
              (std::vector<std::string>{"error(final): Cache full miss: SystemPromptChanged",
                                        "error(final): Cache full miss: ToolsChanged"}));
}

} // namespace
