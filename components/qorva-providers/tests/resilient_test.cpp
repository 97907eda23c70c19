// The resilient chain: fall-back rules, breaker counting and circuit events.
#include "anthropic/sse.hpp"
#include "provider_test_support.hpp"

#include <qorva_providers/anthropic/provider.hpp>
#include <qorva_providers/resilient.hpp>

#include <qorva_testkit/clock.hpp>
#include <qorva_testkit/http_server.hpp>

#include <gtest/gtest.h>

#include <deque>
#include <mutex>

namespace qorva_providers::resilient {
namespace {

using namespace std::chrono_literals;
using qorva_runtime::CancelToken;

/// Answers from a script: a ProviderError, or (nothing) a stream with one text delta.
class ScriptedProvider final : public LlmProvider {
public:
    // The entries are used in order, one for each call to stream(). An entry without a value
    // stands for a successful answer.
    explicit ScriptedProvider(std::vector<std::optional<ProviderError>> script)
        : m_script(script.begin(), script.end()) {}

    std::expected<EventStream, ProviderError> stream(const ChatRequest&,
                                                     const CancelToken&) const override {
        // stream() is const in the interface, so the script and the counter are mutable; the lock
        // keeps them consistent with calls().
        std::lock_guard lock(m_mutex);
        ++m_calls;
        // Once the script has run out, further calls succeed. A provider with an empty script
        // therefore answers from the start, which is what the {} fallbacks in the tests rely on.
        if (m_script.empty()) return EventStream::from_events({TextDelta{"ok"}});
        auto next = std::move(m_script.front());
        m_script.pop_front();
        if (next) return std::unexpected(*next);
        return EventStream::from_events({TextDelta{"ok"}});
    }
    std::string name() const override { return "scripted"; }

    [[nodiscard]] int calls() const {
        std::lock_guard lock(m_mutex);
        return m_calls;
    }

private:
    mutable std::mutex m_mutex;
    mutable std::deque<std::optional<ProviderError>> m_script;
    mutable int m_calls = 0;
};

struct Event {
    std::string provider;
    std::optional<std::string> fallback;
    CircuitState state;
    std::optional<std::string> reason;
    friend bool operator==(const Event&, const Event&) = default;
};

// GoogleTest finds this by argument type and uses it to print events in failed comparisons. A
// missing fallback or reason is shown as "-".
void PrintTo(const Event& e, std::ostream* out) {
    *out << "{" << e.provider << ", " << e.fallback.value_or("-") << ", "
         << circuit_state_name(e.state) << ", " << e.reason.value_or("-") << "}";
}

struct Recorder {
    // Shared with the sinks, so a test can read the events through the recorder while the chain
    // holds a sink of its own.
    std::shared_ptr<std::vector<Event>> events = std::make_shared<std::vector<Event>>();
    [[nodiscard]] std::shared_ptr<CircuitEventSink> sink() const {
        return std::make_shared<FunctionCircuitEventSink>(
            [events = events](std::string_view provider, std::optional<std::string_view> fallback,
                              CircuitState state, std::optional<std::string_view> reason) {
                // The callback receives string views, which need not outlive the call, so their
                // text is copied into strings.
                events->push_back({std::string(provider),
                                   fallback ? std::optional<std::string>(*fallback) : std::nullopt, state,
                                   reason ? std::optional<std::string>(*reason) : std::nullopt});
            });
    }
};

// A failure that both falls back and counts against the breaker, which makes it the usual way to
// push a chain off its primary.
const ProviderError e500 = ProviderError::api(500, "boom");

// Builds a ResilientProvider over scripted providers with a fake clock and recorded events. The
// clock and recorder are declared before the chain, so they are constructed before it and
// destroyed after it. Without fallback scripts the chain has only its primary.
struct Chain {
    explicit Chain(std::vector<std::optional<ProviderError>> primary_script,
                   std::vector<std::vector<std::optional<ProviderError>>> fallback_scripts = {},
                   std::uint64_t threshold = 3)
        : primary(std::make_shared<ScriptedProvider>(std::move(primary_script))) {
        std::vector<Fallback> entries;
        for (std::size_t i = 0; i < fallback_scripts.size(); ++i) {
            // Each fallback is kept here as well as in the chain, so that a test can ask how often
            // it was called. Their names count from 1: fallbacks[0] is "backup1".
            fallbacks.push_back(std::make_shared<ScriptedProvider>(fallback_scripts[i]));
            entries.push_back({"backup" + std::to_string(i + 1), fallbacks.back()});
        }
        // The provider gets the name "anthropic", which appears in the events, while the scripted
        // primary calls itself "scripted".
        chain = std::make_unique<ResilientProvider>("anthropic", primary, std::move(entries),
                                                    BreakerSettings{threshold, 30s, 30s},
                                                    recorder.sink(), clock);
    }

    std::expected<EventStream, ProviderError> run() { return chain->stream(ChatRequest{}, CancelToken()); }

    qorva_testkit::FakeClock clock;
    Recorder recorder;
    std::shared_ptr<ScriptedProvider> primary;
    std::vector<std::shared_ptr<ScriptedProvider>> fallbacks;
    std::unique_ptr<ResilientProvider> chain;
};

TEST(ResilientProvider, ANonFallingFailureIsReturnedAsIs) {
    // A 404 neither falls back nor counts. The fallback would have answered, so zero calls show
    // that it was not tried.
    Chain c({ProviderError::api(404, "no model")}, {{}});
    auto result = c.run();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), ProviderError::api(404, "no model"));
    EXPECT_EQ(c.chain->breaker().failure_count(), 0u);
    EXPECT_TRUE(c.recorder.events->empty());
    EXPECT_EQ(c.fallbacks[0]->calls(), 0);
}

TEST(ResilientProvider, AServerErrorIsCountedAndTheFallbackAnswers) {
    Chain c({e500}, {{}});
    auto result = c.run();
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->collect(), (std::vector<StreamEvent>{TextDelta{"ok"}}));
    EXPECT_EQ(c.chain->breaker().failure_count(), 1u);
    // The event says Open although only one of three failures has been counted and the breaker is
    // still closed: it reports that backup1 has taken over. Such a hand-over has no reason text.
    EXPECT_EQ(*c.recorder.events,
              (std::vector<Event>{{"anthropic", "backup1", CircuitState::Open, std::nullopt}}));
}

TEST(ResilientProvider, TheThirdCountedFailureOpensAndTheNextRequestSkipsThePrimary) {
    // Three different kinds of failure, to show that they add up in one count and need not be
    // alike.
    Chain c({e500, ProviderError::rate_limited(10), ProviderError::connection("refused")});
    for (int i = 0; i < 3; ++i) ASSERT_FALSE(c.run().has_value());
    // The first two failures leave no event. The one that reaches the threshold does, with its own
    // text as the reason.
    EXPECT_EQ(*c.recorder.events,
              (std::vector<Event>{{"anthropic", std::nullopt, CircuitState::Open,
                                   "Connection error: refused"}}));
    auto skipped = c.run();
    ASSERT_FALSE(skipped.has_value());
    // The primary was not asked, so there is no failure of its own to return, and without
    // fallbacks the general chain error is given.
    EXPECT_EQ(skipped.error().display(), "Connection error: all providers in chain failed");
    EXPECT_EQ(c.primary->calls(), 3);
    EXPECT_EQ(c.recorder.events->back(),
              (Event{"anthropic", std::nullopt, CircuitState::Open, "circuit open; skipping primary"}));
}

TEST(ResilientProvider, ThresholdZeroOpensAtTheFirstCountedFailure) {
    // A threshold of 0 behaves like 1: the breaker does not start open, because the primary is
    // still asked once and its own error comes back.
    Chain c({e500}, {}, 0);
    auto result = c.run();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), e500); // no fallbacks: the failure itself
    EXPECT_EQ(c.chain->breaker().state(), CircuitState::Open);
    EXPECT_EQ(c.recorder.events->size(), 1u);
}

TEST(ResilientProvider, HalfOpenProbeClosesOnSuccessAndReopensOnFailure) {
    // The script holds the four answers of the primary in order: the failure that opens, a
    // successful probe, the failure that opens again and a failing probe. Skipped requests use up
    // no entry.
    Chain c({e500, std::nullopt, e500, e500}, {}, 1);
    ASSERT_FALSE(c.run().has_value()); // opens
    c.clock.advance(29s);
    ASSERT_FALSE(c.run().has_value()); // still open: skipped
    EXPECT_EQ(c.primary->calls(), 1);
    // 29 s and 1 s make exactly the 30 s for which the breaker stays open, so the probe is allowed
    // at the limit itself and not only after it.
    c.clock.advance(1s);
    ASSERT_TRUE(c.run().has_value()); // half-open probe succeeds
    EXPECT_EQ(c.chain->breaker().state(), CircuitState::Closed);
    ASSERT_FALSE(c.run().has_value()); // threshold 1: open again
    c.clock.advance(30s);
    ASSERT_FALSE(c.run().has_value()); // the probe fails: open again
    // Five requests leave five events. Becoming half-open is not reported, only the outcome of the
    // probe: Closed without a reason, or Open with the failure's text.
    EXPECT_EQ(*c.recorder.events,
              (std::vector<Event>{
                  {"anthropic", std::nullopt, CircuitState::Open, "API error 500: boom"},
                  {"anthropic", std::nullopt, CircuitState::Open, "circuit open; skipping primary"},
                  {"anthropic", std::nullopt, CircuitState::Closed, std::nullopt},
                  {"anthropic", std::nullopt, CircuitState::Open, "API error 500: boom"},
                  {"anthropic", std::nullopt, CircuitState::Open, "API error 500: boom"},
              }));
}

TEST(ResilientProvider, FallBackRules) {
    using qorva_egress::EgressError;
    struct Case {
        ProviderError error;
        bool falls_back;
        bool counts;
    };
    // Falling back and counting are separate questions. A 401, a missing key, and the http and
    // egress errors count against the primary but are returned without trying a fallback. A 400,
    // 404 or 413, a parse error and a prompt that is too long do neither. In this table, whatever
    // falls back also counts. The status 600 shows that the server error range has no upper end at
    // 599.
    const std::vector<Case> cases{
        {ProviderError::api(600, ""), true, true},
        {ProviderError::api(408, ""), true, true},
        {ProviderError::api(429, ""), true, true},
        {ProviderError::api(400, ""), false, false},
        {ProviderError::api(401, ""), false, true},
        {ProviderError::api(404, ""), false, false},
        {ProviderError::api(413, ""), false, false},
        {ProviderError::rate_limited(1), true, true},
        {ProviderError::connection("x"), true, true},
        {ProviderError::http(EgressError::transport(EgressError::Kind::Io, "x")), false, true},
        {ProviderError::egress(EgressError::denied("x")), false, true},
        {ProviderError::sse_parse("x"), false, false},
        {ProviderError::prompt_too_long("x"), false, false},
        {ProviderError::no_api_key(), false, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(should_fall_back(c.error), c.falls_back) << c.error.display();
        EXPECT_EQ(counts_against_breaker(c.error), c.counts) << c.error.display();
    }
}

TEST(ResilientProvider, AFallbackFailureThatDoesNotFallBackIsReturned) {
    // backup1's 503 passes the request on, but backup2's 401 is a failure that does not fall back,
    // so the chain stops there. The third fallback has an empty script and would have answered. No
    // fallback answered, so no hand-over is reported.
    Chain c({e500}, {{ProviderError::api(503, "busy")}, {ProviderError::api(401, "bad key")}, {}});
    auto result = c.run();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), ProviderError::api(401, "bad key"));
    EXPECT_EQ(c.fallbacks[2]->calls(), 0);
    EXPECT_EQ(c.chain->breaker().failure_count(), 1u); // the primary's only
    EXPECT_TRUE(c.recorder.events->empty());
}

TEST(ResilientProvider, AllFallbacksFailing) {
    Chain c({e500}, {{ProviderError::connection("a")}, {ProviderError::rate_limited(2)}});
    auto result = c.run();
    ASSERT_FALSE(result.has_value());
    // When every provider has failed in a way that falls back, the caller gets this general error
    // and not the last fallback's own.
    EXPECT_EQ(result.error(), ProviderError::connection("all providers in chain failed"));
}

TEST(ResilientProvider, OpenWithFallbacksNamesTheFirst) {
    // With a threshold of 1 the first request opens the breaker and also fails at backup1. The
    // second skips the primary and takes backup1's next entry, a success.
    Chain c({e500}, {{ProviderError::connection("a"), std::nullopt}}, 1);
    ASSERT_FALSE(c.run().has_value());
    auto result = c.run();
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(c.primary->calls(), 1);
    // Only the last two events belong to the second request: first the skip, which already names
    // the first fallback, then the hand-over once that fallback has answered.
    EXPECT_EQ(std::vector<Event>(c.recorder.events->end() - 2, c.recorder.events->end()),
              (std::vector<Event>{
                  {"anthropic", "backup1", CircuitState::Open, "circuit open; skipping primary"},
                  {"anthropic", "backup1", CircuitState::Open, std::nullopt}}));
}

/// A primary that keeps the interface's name ("") and model list.
class Nameless final : public LlmProvider {
public:
    std::expected<EventStream, ProviderError> stream(const ChatRequest&, const CancelToken&) const override {
        return EventStream::from_events({TextDelta{"ok"}});
    }
};

TEST(ResilientProvider, ReportsThePrimarysNameAndModels) {
    Chain c({});
    // The primary's own name wins over "anthropic", the name the chain was given.
    EXPECT_EQ(c.chain->name(), "scripted");

    // The primary's own listing, from its vendor's endpoint.
    qorva_testkit::LoopbackServer server;
    // The second model has no display name, so its id is expected as its name.
    server.enqueue(qorva_testkit::Response::json(
        200, R"({"data":[{"id":"claude-opus-4-1","display_name":"Claude Opus 4.1"},{"id":"claude-x"}]})"));
    auto anthropic = std::make_shared<anthropic::AnthropicProvider>(
        "k", server.url(), qorva_config::ProviderCompat{}, qorva_config::DebugConfig{},
        anthropic::AnthropicEnvironment{provider_tests::test_client(), &qorva_base::system_clock(),
                                        provider_tests::RecordedWaits{}.wait()});
    ResilientProvider over_anthropic("work", anthropic, {}, BreakerSettings{}, nullptr);
    EXPECT_EQ(over_anthropic.name(), "anthropic");
    EXPECT_EQ(over_anthropic.list_models(CancelToken()),
              (std::vector<ModelInfo>{{"claude-opus-4-1", "Claude Opus 4.1"}, {"claude-x", "claude-x"}}));
    // Asking for the name sends nothing; the one request comes from list_models().
    ASSERT_EQ(server.request_count(), 1u);
    EXPECT_EQ(server.last_request()->target, "/v1/models");

    // A primary without a name of its own goes by the chain's name for it, and lists that
    // name's aliases.
    ResilientProvider over_nameless("bedrock", std::make_shared<Nameless>(), {}, BreakerSettings{}, nullptr);
    EXPECT_EQ(over_nameless.name(), "bedrock");
    EXPECT_EQ(over_nameless.list_models(CancelToken()), model_aliases("bedrock"));
    // Without this check the comparison above would also pass if both lists were empty.
    EXPECT_FALSE(model_aliases("bedrock").empty());
    ResilientProvider unnamed("", std::make_shared<Nameless>(), {}, BreakerSettings{}, nullptr);
    EXPECT_EQ(unnamed.name(), "");
    EXPECT_TRUE(unnamed.list_models(CancelToken()).empty());
}

// Runs the breaker over a real provider, to show how the provider's own retries and the chain's
// count work together.
TEST(ResilientProvider, BreakerEventsThroughTheChainOverRealHttp) {
    qorva_testkit::LoopbackServer server;
    // The first request uses up all three of these answers, because the provider retries before it
    // gives up. To the breaker that is a single failure. The recorded waits return at once, so the
    // retries cost no time.
    for (int i = 0; i < 3; ++i) server.enqueue(qorva_testkit::Response::json(500, R"({"e":1})"));
    // This answer is left for the probe, which is the fourth request the server sees.
    server.enqueue(anthropic_sse::response({anthropic_sse::message_delta("end_turn", 1)}));
    qorva_testkit::FakeClock clock;
    auto primary = std::make_shared<anthropic::AnthropicProvider>(
        "k", server.url(), qorva_config::ProviderCompat{}, qorva_config::DebugConfig{},
        anthropic::AnthropicEnvironment{provider_tests::test_client(), &clock,
                                        provider_tests::RecordedWaits{}.wait()});
    Recorder recorder;
    // The chain and the primary share one fake clock; moving it forward by 30 s is what lets the
    // probe through.
    ResilientProvider chain("anthropic", primary, {}, BreakerSettings{1, 30s, 30s}, recorder.sink(), clock);
    ChatRequest request;
    request.max_tokens = 64;

    auto first = chain.stream(request, CancelToken());
    ASSERT_FALSE(first.has_value());
    EXPECT_EQ(first.error(), ProviderError::api(500, R"({"e":1})"));
    auto skipped = chain.stream(request, CancelToken());
    ASSERT_FALSE(skipped.has_value());
    // The count is still the three attempts of the first call, so the skipped request did not
    // reach the network.
    EXPECT_EQ(server.request_count(), 3u); // the open breaker sent nothing
    clock.advance(30s);
    auto probe = chain.stream(request, CancelToken());
    ASSERT_TRUE(probe.has_value());
    EXPECT_EQ(probe->collect(),
              (std::vector<StreamEvent>{Done{.usage = {0, 1, 0, 0}, .stop_reason = StopReason::EndTurn, .finish_reason = FinishReason::Stop, .cache_ttl = CacheTtl::FiveMinutes}}));
    // The three attempts appear as one Open event, whose reason is the error that the provider
    // finally returned.
    EXPECT_EQ(*recorder.events,
              (std::vector<Event>{
                  {"anthropic", std::nullopt, CircuitState::Open, R"(API error 500: {"e":1})"},
                  {"anthropic", std::nullopt, CircuitState::Open, "circuit open; skipping primary"},
                  {"anthropic", std::nullopt, CircuitState::Closed, std::nullopt}}));
}

} // namespace
} // namespace qorva_providers::resilient
