// Auto-compaction before a request, against a scripted provider.

#include "engine/test_support.hpp"

#include <functional>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <optional>
#include <qorva_agent/compaction/auto_compact.hpp>
#include <qorva_agent/compaction/summary.hpp>
#include <qorva_agent/engine/conversation.hpp>
#include <qorva_tools/framework/read_cache.hpp>
#include <thread>

namespace {

using namespace engine_test;
namespace qc = qorva_agent::compact;
using qorva_types::ContentBlock;
using qorva_types::TextBlock;
using qorva_types::ToolResultBlock;
using qorva_types::ToolUseBlock;

// The usual scripted summary. The analysis part is to be dropped and the body "S" kept, so a test
// that finds "weighing" in the conversation has found a cleaning error.
const std::string tagged_reply = "<analysis>weighing</analysis>\n<summary>\nS\n</summary>";

// The continuation text that tagged_reply has to turn into: the summary tags are replaced by a
// "Summary:" heading before the text is wrapped.
std::string expected_continuation() {
    return qc::continuation_message("Summary:\nS", qc::ResumeInstruction::Include);
}

// Installs the compaction object on the test engine's state, so that both a direct call of
// compact() and a full engine turn go through it.
struct CompactingEngine : TestEngine {
    CompactingEngine() { state().compaction = std::make_shared<qc::ContextCompaction>(); }

    /// hello / hi / `last` (a user message).
    void chat(std::string last = "next question") {
        // Replaces the whole conversation. As the last message is the user's, it is held back from
        // the summary, which leaves two messages to summarise.
        state().conversation = {state().make_message(Role::User, {TextBlock{"hello"}}),
                                state().make_message(Role::Assistant, {TextBlock{"hi"}}),
                                state().make_message(Role::User, {TextBlock{std::move(last)}})};
    }
    /// With `untouched`, what the compaction says of the conversation lands there.
    bool compact(bool* untouched = nullptr) {
        auto view = state().run_context().compaction_view();
        // Null is the default and means that the caller does not want to know whether the
        // conversation was changed.
        view.conversation_untouched = untouched;
        // With 0 as the second argument, the tests steer the trigger through last_input_tokens
        // alone. A new run token for each call keeps one call's cancellation from reaching the
        // next.
        return state().compaction->compact_before_request(view, 0, state().new_run_token());
    }
};

/// Answers every request with a stream that sends the start of a summary and then waits for the
/// token the request was made with; `started` is cancelled (used as a one-shot event) once the
/// first request is under way.
class StalledSummaryProvider final : public qp::LlmProvider {
public:
    [[nodiscard]] std::expected<qp::EventStream, qp::ProviderError>
    stream(const qp::ChatRequest&, const qorva_runtime::CancelToken& cancel) const override {
        {
            // The request comes in on a worker thread while the test thread reads the tokens, so
            // both sides take the mutex. The token is stored before the stream is spawned, hence
            // before `started` can fire.
            std::lock_guard lock(m_mutex);
            m_tokens.push_back(cancel);
        }
        // The producer captures this provider by pointer, so the provider has to outlive the
        // stream.
        return qp::EventStream::spawn(
            [this](qp::EventSink& sink) {
                if (!sink.send(qp::TextDelta{"<summary>partial"})) return;
                // Fired after the first text has been sent, so a test woken by it stops a summary
                // that has already begun and not one that is still being requested.
                started.cancel();
                // No done event is sent from here: the stream ends through cancellation, which
                // makes the stop the one thing these tests can be waiting for.
                sink.token().wait();
            },
            cancel);
    }

    /// The tokens of the requests made so far.
    [[nodiscard]] std::vector<qorva_runtime::CancelToken> tokens() const {
        // Returns a copy, so the caller can look at the tokens without holding the lock.
        std::lock_guard lock(m_mutex);
        return m_tokens;
    }

    // Cancelling works through a const token, which lets the const stream() fire it without the
    // member being mutable.
    qorva_runtime::CancelToken started;

private:
    // Mutable because stream() is const in the provider interface but has to record what it was
    // given.
    mutable std::mutex m_mutex;
    mutable std::vector<qorva_runtime::CancelToken> m_tokens;
};

/// Cancels `run` once the stalled summary request is under way and tells whether that request
/// saw the stop at once. When it did not, the engine's own token ends it, so that the test fails
/// instead of waiting forever.
bool stop_during_summary(const StalledSummaryProvider& provider,
                         const qorva_runtime::CancelToken& engine_token,
                         const qorva_runtime::CancelToken& run) {
    // Without this wait the run could be cancelled before the request exists, and the test would
    // then cover an already stopped run instead of a stop in the middle.
    provider.started.wait();
    run.cancel();
    const auto tokens = provider.tokens();
    // The token is looked at right after the cancel, with no waiting, so a request made under an
    // unrelated token shows up as not stopped. The size check comes first because it guards the
    // index and also rejects a second request.
    const bool saw_stop = tokens.size() == 1 && tokens[0].is_cancelled();
    if (!saw_stop) engine_token.cancel();
    return saw_stop;
}

TEST(AutoCompact, TriggersAtTheThresholdAndNotOneTokenBelow) {
    CompactingEngine t;
    // The default settings give 167000, and the comparison is "at or above": 166999 does nothing
    // below, 167000 compacts.
    EXPECT_EQ(qc::auto_compact_threshold(t->compact), 167000U);
    t.chat();
    const auto before = t->conversation;
    t->last_input_tokens = 166999;
    // Under the threshold the call has no effect at all: no request, no line for the user, and the
    // conversation unchanged.
    EXPECT_FALSE(t.compact());
    EXPECT_EQ(t->conversation, before);
    EXPECT_TRUE(t.provider->requests().empty());
    EXPECT_TRUE(t.sink->lines().empty());

    t.provider->push(answer(tagged_reply));
    t->last_input_tokens = 167000;
    // Two earlier failures are one short of the default limit of three, so the attempt is still
    // made, and its success has to bring the count back to 0.
    t->compact_failures = 2;
    EXPECT_TRUE(t.compact());
    EXPECT_EQ(t->compact_failures, 0U);
    EXPECT_EQ(t->last_input_tokens, 167000U) << "the next response sets the watermark";
    EXPECT_EQ(t.sink->lines(),
              std::vector<std::string>{
                  "info: Autocompact: summarized 2 messages (167000 tokens \xE2\x86\x92 compact)"});

    // One user message: the marker with the metadata, the continuation, the held-back request.
    ASSERT_EQ(t->conversation.size(), 1U);
    const Message& compacted = t->conversation[0];
    EXPECT_EQ(compacted.role, Role::User);
    EXPECT_EQ(compacted.timestamp, t.clock->now_system());
    EXPECT_FALSE(compacted.cache_breakpoint.has_value());
    EXPECT_EQ(
        compacted.content,
        (std::vector<ContentBlock>{
            TextBlock{"[Conversation compacted]\n{\"trigger\":\"auto\",\"pre_compact_tokens\":"
                      "167000,\"messages_summarized\":2}"},
            TextBlock{expected_continuation()}, TextBlock{"next question"}}));

    // The summary request.
    const auto requests = t.provider->requests();
    ASSERT_EQ(requests.size(), 1U);
    // The whole request is compared, so fields left at their defaults here, such as the tools,
    // must also be at their defaults in the summary request.
    qp::ChatRequest expected;
    expected.model = "test-model";
    expected.system = "You are a helpful AI assistant tasked with summarizing conversations.";
    // The held-back "next question" is not shown to the summarising model; the summary prompt
    // stands in its place. That leaves before[0] and before[1], the 2 in the reported message
    // count.
    expected.messages = {before[0], before[1], Message::text(Role::User, qc::summary_prompt())};
    expected.max_tokens = 20000;
    expected.thinking = qp::ThinkingConfig::disabled();
    EXPECT_EQ(requests[0], expected);
}

TEST(AutoCompact, TheRunsTextStartsAfterTheSummaryAndAFailureLeavesItWhereItWas) {
    CompactingEngine t;
    t.chat();
    // Index 2 is "next question", the message that opened the current run.
    t->run_start = 2;
    t->last_input_tokens = 180000;
    // The first attempt fails and must leave the index at 2, because the messages it points into
    // are still there.
    t.provider->push(qp::ProviderError::api(500, "down"));
    EXPECT_FALSE(t.compact());
    EXPECT_EQ(t->run_start, 2U);
    t.provider->push(answer(tagged_reply));
    EXPECT_TRUE(t.compact());
    // The summary (with the held-back prompt in it) is the program's: the run's end reads its
    // prompt from the run and its answers from what follows.
    ASSERT_EQ(t->conversation.size(), 1U);
    // After the success the conversation holds one message, so an index of 1 is its end: nothing
    // the run has said follows the summary yet. An index left at 2 would point past the end.
    EXPECT_EQ(t->run_start, 1U);
}

TEST(AutoCompact, AConversationEndingWithTheModelIsSummarisedWhole) {
    CompactingEngine t;
    t.chat();
    // With the model speaking last there is no open request to hold back, so all four messages are
    // summarised and the result has two text blocks instead of three.
    t->conversation.push_back(t->make_message(Role::Assistant, {TextBlock{"answer"}}));
    // A reply without tags is used whole, but tidied: the run of four newlines shrinks to two, the
    // trailing blanks go, and no "Summary:" heading is added.
    t.provider->push(answer("plain summary\n\n\n\nwithout tags  "));
    t->last_input_tokens = 180000;
    EXPECT_TRUE(t.compact());
    ASSERT_EQ(t->conversation.size(), 1U);
    EXPECT_EQ(
        t->conversation[0].content,
        (std::vector<ContentBlock>{
            TextBlock{"[Conversation compacted]\n{\"trigger\":\"auto\",\"pre_compact_tokens\":"
                      "180000,\"messages_summarized\":4}"},
            TextBlock{qc::continuation_message("plain summary\n\nwithout tags",
                                               qc::ResumeInstruction::Include)}}));
}

TEST(AutoCompact, PromptTooLongThreeTimesFailsAfterTwoCuts) {
    CompactingEngine t;
    // u0 a1 ... u10: eleven messages, the last one held back.
    for (int i = 0; i < 11; ++i)
        t->conversation.push_back(
            Message::text(i % 2 == 0 ? Role::User : Role::Assistant, fmt::format("m{}", i)));
    const auto before = t->conversation;
    // Three refusals make up one attempt: the first request and a retry after each of two cuts.
    // The failure count therefore rises by 1 and not by 3.
    for (int i = 0; i < 3; ++i)
        t.provider->push(qp::ProviderError::prompt_too_long("too many tokens"));
    t->last_input_tokens = 170000;

    EXPECT_FALSE(t.compact());
    EXPECT_EQ(t.sink->lines(), std::vector<std::string>{"error(final): Autocompact failed: Prompt "
                                                        "too long after 2 retries"});
    EXPECT_EQ(t->compact_failures, 1U);
    // The cuts shorten what is sent to the summarising model, while the stored conversation keeps
    // all eleven messages.
    EXPECT_EQ(t->conversation, before);

    // 10 messages + prompt, then the newest 8 + prompt, then a placeholder, the newest 7 and
    // the prompt (the cut list opened with the model).
    const auto requests = t.provider->requests();
    ASSERT_EQ(requests.size(), 3U);
    std::vector<std::string> sizes_and_heads;
    for (const auto& request : requests)
        sizes_and_heads.push_back(
            fmt::format("{} {}", request.messages.size(), describe(request.messages.front())));
    // The first cut drops m0 and m1, so m2 leads and 8 + 1 messages go out. The second drops m2,
    // which would leave the model's m3 in front; a user placeholder is put before it, giving 1 + 7
    // + 1 = 9 again.
    EXPECT_EQ(sizes_and_heads,
              (std::vector<std::string>{
                  "11 user[text:m0]", "9 user[text:m2]",
                  "9 user[text:[earlier conversation truncated for compaction retry]]"}));
    // Cutting takes from the oldest end, so the prompt has to remain the last message in all three
    // requests.
    for (const auto& request : requests)
        EXPECT_EQ(describe(request.messages.back()), "user[text:" + qc::summary_prompt() + "]");
}

TEST(AutoCompact, NothingLeftToCutFailsWithTheCutsMade) {
    CompactingEngine t;
    // "go" is held back, so a single message is there to summarise and a refusal leaves nothing
    // that could be cut.
    t->conversation = {Message::text(Role::Assistant, "only"), Message::text(Role::User, "go")};
    t.provider->push(qp::ProviderError::prompt_too_long("too many tokens"));
    t->last_input_tokens = 170000;
    EXPECT_FALSE(t.compact());
    EXPECT_EQ(t.sink->lines(), std::vector<std::string>{"error(final): Autocompact failed: Prompt "
                                                        "too long after 1 retries"});
    // One request is sent although the text says "1 retries": the number in the text is not a
    // count of the requests made.
    EXPECT_EQ(t.provider->requests().size(), 1U);
    EXPECT_EQ(t->compact_failures, 1U);
}

TEST(AutoCompact, FailuresAreReportedCountedAndLeaveTheConversation) {
    struct Case {
        std::string name;
        // What the provider does for the one request: refuse it outright, or play the listed
        // events.
        Attempt attempt;
        std::string expected;
    };
    // These are the ways a summary can fail other than by length: a refusal, an error in the
    // middle of the stream, a stream without its done event, a reply of tool calls, and a reply of
    // white space. Text received before the stream broke off is not used, so "partial" counts as
    // an empty response.
    const std::vector<Case> cases = {
        {"provider refuses", qp::ProviderError::api(500, "boom"),
         "error(final): Autocompact failed: LLM provider error: API error 500: boom"},
        {"error event", std::vector<qp::StreamEvent>{qp::TextDelta{"par"}, qp::ErrorEvent{"cut"}},
         "error(final): Autocompact failed: Stream error: cut"},
        {"no done event", std::vector<qp::StreamEvent>{qp::TextDelta{"partial"}},
         "error(final): Autocompact failed: Empty response from LLM"},
        {"tool calls only",
         std::vector<qp::StreamEvent>{tool_call("c1", "Read", {{"path", "a"}}), done(5, 5)},
         "error(final): Autocompact failed: Empty response from LLM"},
        {"blank text", std::vector<qp::StreamEvent>{qp::TextDelta{" \n\t"}, done(5, 5)},
         "error(final): Autocompact failed: Empty response from LLM"},
    };
    for (const auto& c : cases) {
        // A new engine for each case keeps the failure count at 0 beforehand, so the 1 expected
        // below belongs to this case alone.
        CompactingEngine t;
        t.chat();
        const auto before = t->conversation;
        t.provider->push(c.attempt);
        t->last_input_tokens = 170000;
        EXPECT_FALSE(t.compact()) << c.name;
        EXPECT_EQ(t.sink->lines(), std::vector<std::string>{c.expected}) << c.name;
        EXPECT_EQ(t->conversation, before) << c.name;
        EXPECT_EQ(t->compact_failures, 1U) << c.name;
        // Unlike a prompt that is too long, these failures are not retried within the attempt.
        EXPECT_EQ(t.provider->requests().size(), 1U) << c.name;
    }
}

TEST(AutoCompact, ThreeFailuresInARowSkipTheFourthAttempt) {
    CompactingEngine t;
    t.chat();
    t->last_input_tokens = 170000;
    // Each round pushes its own error because each attempt takes one scripted answer; the third
    // brings the count to the default limit.
    for (int i = 0; i < 3; ++i) {
        t.provider->push(qp::ProviderError::api(500, "boom"));
        EXPECT_FALSE(t.compact());
    }
    EXPECT_EQ(t->compact_failures, 3U);
    // Drops the three failure lines, so that the comparison below sees just the line of the
    // skipped attempt.
    t.sink->clear();
    t.provider->push(answer(tagged_reply)); // would succeed, but is never asked
    EXPECT_FALSE(t.compact());
    EXPECT_EQ(t.sink->lines(), std::vector<std::string>{
                                   "info: Autocompact: skipped (circuit breaker tripped after 3 "
                                   "consecutive failures, last_input_tokens=170000)"});
    // Still the three failed requests: the skip happens before the provider is contacted. The
    // answer pushed above stays in the queue.
    EXPECT_EQ(t.provider->requests().size(), 3U);
}

TEST(AutoCompact, ASuccessResetsTheFailureCount) {
    CompactingEngine t;
    t.chat();
    t->last_input_tokens = 170000;
    // Two failures stay one below the limit, so the third attempt is allowed to run and succeed.
    for (int i = 0; i < 2; ++i) {
        t.provider->push(qp::ProviderError::api(500, "boom"));
        EXPECT_FALSE(t.compact());
    }
    t.provider->push(answer(tagged_reply));
    EXPECT_TRUE(t.compact());
    EXPECT_EQ(t->compact_failures, 0U);
    // The success has left a single message, so the exchange is restored to give the next attempt
    // something to summarise. last_input_tokens needs no reset, because compaction leaves it at
    // 170000.
    t.chat();
    t.provider->push(qp::ProviderError::api(500, "boom"));
    EXPECT_FALSE(t.compact());
    // Counting starts again from 0. Had the success not reset it, this failure would be the third
    // in a row and would open the breaker.
    EXPECT_EQ(t->compact_failures, 1U);
}

TEST(AutoCompact, DisabledOrBrokenFromTheStartSendsNothing) {
    struct Case {
        std::string name;
        bool enabled;
        std::uint32_t max_failures;
        std::uint64_t last;
        std::vector<std::string> expected;
    };
    // Being disabled is reported when the threshold is reached, and below it nothing is said,
    // which keeps ordinary turns quiet. A limit of 0 is reached by a count of 0, so the breaker is
    // open before anything has failed.
    const std::vector<Case> cases = {
        {"disabled, over",
         false,
         3,
         170000,
         {"info: Autocompact: disabled (compact.enabled=false, last_input_tokens=170000, "
          "threshold=167000)"}},
        {"disabled, under", false, 3, 1000, {}},
        {"max_failures 0",
         true,
         0,
         170000,
         {"info: Autocompact: skipped (circuit breaker tripped after 0 consecutive failures, "
          "last_input_tokens=170000)"}},
    };
    for (const auto& c : cases) {
        CompactingEngine t;
        t->compact.enabled = c.enabled;
        t->compact.max_failures = c.max_failures;
        t.chat();
        t->last_input_tokens = c.last;
        EXPECT_FALSE(t.compact()) << c.name;
        EXPECT_EQ(t.sink->lines(), c.expected) << c.name;
        EXPECT_TRUE(t.provider->requests().empty()) << c.name;
    }
}

TEST(AutoCompact, AWindowSmallerThanTheReserveCompactsEveryRequest) {
    CompactingEngine t;
    t->compact.context_window = 10000;
    // The reserve and the buffer are larger than the window, so the threshold stops at 0 instead
    // of wrapping round to a huge unsigned number that would turn compaction off.
    EXPECT_EQ(qc::auto_compact_threshold(t->compact), 0U);
    t.chat();
    // Zero tokens already meet a threshold of 0, so even an unmeasured conversation is compacted.
    t->last_input_tokens = 0;
    t.provider->push(answer(tagged_reply));
    EXPECT_TRUE(t.compact());
}

TEST(AutoCompact, HeldBackToolResultsKeepTheCallsTheyAnswer) {
    CompactingEngine t;
    Message calls = t->make_message(
        Role::Assistant, {TextBlock{"Reading."}, ToolUseBlock{"c1", "Read", {{"path", "a"}}, {}},
                          ToolUseBlock{"c2", "Read", {{"path", "b"}}, {}}});
    // The three blocks are treated differently: c1 answers a call in the message before, zz
    // answers none, and the text is no result at all. c2 is left without a result on purpose.
    Message results = t->make_message(Role::User, {ToolResultBlock{"c1", "alpha", false},
                                                   ToolResultBlock{"zz", "stray", false},
                                                   TextBlock{"edited: x.txt"}});
    // The held-back message answers calls in the second message. Those calls are summarised, yet
    // they also have to survive, because a tool result without its call is not a valid
    // conversation.
    t->conversation = {t->make_message(Role::User, {TextBlock{"read a and b"}}), calls, results};
    t.provider->push(answer(tagged_reply));
    t->last_input_tokens = 170000;
    EXPECT_TRUE(t.compact());

    // The summary request answers both calls before its prompt (c2 had no result).
    const auto requests = t.provider->requests();
    ASSERT_EQ(requests.size(), 1U);
    // The c1 result is copied in front of the prompt and an error result is made up for c2. The
    // stray result and the "edited" text belong to the held-back message and do not go to the
    // summarising model.
    EXPECT_EQ(requests[0].messages.back().content,
              (std::vector<ContentBlock>{
                  ToolResultBlock{"c1", "alpha", false},
                  ToolResultBlock{"c2",
                                  "Tool result missing \xE2\x80\x94 backfilled before sending to "
                                  "provider.",
                                  true},
                  TextBlock{qc::summary_prompt()}}));

    // Summary, then the calls, then their results; the result without a call became text.
    ASSERT_EQ(t->conversation.size(), 3U);
    // Compared through describe, since the expected message is built without the timestamp that a
    // real summary message carries.
    EXPECT_EQ(describe(t->conversation[0]),
              describe(Message{Role::User,
                               {TextBlock{"[Conversation compacted]\n{\"trigger\":\"auto\","
                                          "\"pre_compact_tokens\":170000,\"messages_summarized\":"
                                          "2}"},
                                TextBlock{expected_continuation()}},
                               std::nullopt,
                               std::nullopt}));
    // The calls stay exactly as they were, c2 included. The made-up c2 result was for the summary
    // request and is not stored: the message after this one holds c1's result and two texts.
    EXPECT_EQ(t->conversation[1], calls);
    EXPECT_EQ(describe(t->conversation[2]),
              "user[tool_result:c1:ok:alpha|text:[result of tool call zz]\nstray|text:edited: "
              "x.txt]");
}

TEST(AutoCompact, ResultsWithoutTheirCallsBecomeTextInTheSummaryMessage) {
    CompactingEngine t;
    // No message holds a call c9, so there is no call to keep beside the result, and the result
    // cannot stay a result block.
    t->conversation = {
        Message::text(Role::User, "hello"), Message::text(Role::Assistant, "hi"),
        Message{Role::User, {ToolResultBlock{"c9", "late", true}}, std::nullopt, std::nullopt}};
    t.provider->push(answer(tagged_reply));
    t->last_input_tokens = 170000;
    EXPECT_TRUE(t.compact());
    ASSERT_EQ(t->conversation.size(), 1U);
    // The converted text goes last in the summary message. Its label follows the block's error
    // flag: true gives "error of tool call", where the stray result in the test above gave "result
    // of tool call".
    EXPECT_EQ(t->conversation[0].content.back(),
              ContentBlock{TextBlock{"[error of tool call c9]\nlate"}});
}

TEST(ContextCompaction, MicroCompactionRunsFirstAndReportsWhatItCleared) {
    CompactingEngine t;
    t->conversation.push_back(Message::text(Role::User, "start"));
    // Eleven call and result pairs: six results are cleared and the newest five stay. The freed
    // size in the line is 6 × 400 bytes at four bytes a token, which is 600.
    for (int i = 0; i < 11; ++i) {
        t->conversation.push_back(
            Message{Role::Assistant,
                    {ToolUseBlock{fmt::format("c{}", i), "Read", nlohmann::json::object(), {}}},
                    std::nullopt,
                    std::nullopt});
        t->conversation.push_back(
            Message{Role::User,
                    {ToolResultBlock{fmt::format("c{}", i), std::string(400, 'x'), false}},
                    std::nullopt,
                    std::nullopt});
    }
    // What the engine counted of the conversation before holds only when it says untouched.
    bool untouched = true;
    // The return value speaks of a summary alone, so it is false even though results were cleared.
    // The flag is the way to learn of that change.
    EXPECT_FALSE(t.compact(&untouched));
    EXPECT_FALSE(untouched) << "results were cleared";
    EXPECT_EQ(t.sink->lines(),
              std::vector<std::string>{"info: Microcompact: cleared 6 tool results (~600 tokens "
                                       "freed)"});
    t.sink->clear();
    const auto before = t->conversation;
    // The flag starts at the opposite of the expected value, so the call itself has to write it; a
    // value left over from before would fail the check.
    untouched = false;
    // Five results remain, which is the number that may stay, so a second pass changes nothing and
    // the engine may go on trusting its earlier count.
    EXPECT_FALSE(t.compact(&untouched));
    EXPECT_TRUE(t.sink->lines().empty()) << "nothing left over the count";
    EXPECT_TRUE(untouched);
    EXPECT_EQ(t->conversation, before);

    // A summary made replaces the conversation: not untouched.
    t.chat("earlier request");
    t->last_input_tokens = 198000;
    t.provider->push(answer(tagged_reply));
    untouched = true;
    EXPECT_TRUE(t.compact(&untouched));
    EXPECT_FALSE(untouched);
}

TEST(ContextCompaction, TheTurnThatCompactsSkipsTheEmergencyStop) {
    CompactingEngine t;
    t.chat("earlier request");
    t->conversation.push_back(t->make_message(Role::Assistant, {TextBlock{"earlier answer"}}));
    // Above both limits: 167000 asks for a compaction, and 197000 would end the run if none had
    // been made.
    t->last_input_tokens = 198000;
    // The answers are taken in order, the summary first and then the turn's own reply, so both
    // pushes have to come before the turn runs.
    t.provider->push(answer(tagged_reply));
    t.provider->push(answer("fresh answer"));
    auto result = qe::engine_turn_body(*t.engine, "go on", "m1");
    ASSERT_TRUE(result.has_value()) << result.error().display();
    EXPECT_EQ(result->text, "fresh answer");
    const auto requests = t.provider->requests();
    ASSERT_EQ(requests.size(), 2U);
    // The turn goes on with a single user message: marker, continuation and the held-back "go on".
    // The count of 4 is the two exchanges before it.
    EXPECT_EQ(describe(requests[1].messages),
              (std::vector<std::string>{"user[text:[Conversation compacted]\n{\"trigger\":\"auto\","
                                        "\"pre_compact_tokens\":198000,\"messages_summarized\":4}|"
                                        "text:" +
                                        expected_continuation() + "|text:go on]"}));
    EXPECT_EQ(t.sink->lines_with("info: Autocompact"),
              std::vector<std::string>{
                  "info: Autocompact: summarized 4 messages (198000 tokens \xE2\x86\x92 compact)"});
}

TEST(AutoCompact, AStopDuringTheSummaryEndsItAndCountsNoFailure) {
    CompactingEngine t;
    auto provider = std::make_shared<StalledSummaryProvider>();
    // The scripted provider is replaced before the worker starts, so the stalled one receives the
    // request.
    t->provider = provider;
    t.chat();
    const auto before = t->conversation;
    t->last_input_tokens = 170000;
    t->compact_failures = 2; // one more failure would open the breaker
    const auto run = t->new_run_token();

    // Stays empty until the worker has its result, which keeps "returned false" apart from "did
    // not return".
    std::optional<bool> compacted;
    // The compaction has to run on another thread, because it blocks in the stalled stream until
    // this thread stops the run.
    std::jthread worker([&] {
        compacted = t->compaction->compact_before_request(t.run().compaction_view(), 0, run);
    });
    const bool saw_stop = stop_during_summary(*provider, t->cancel_token, run);
    // The checks below read what the worker wrote, so it has to be finished first. The helper has
    // made sure that the stream ends, by one token or the other.
    worker.join();

    EXPECT_TRUE(saw_stop) << "the summary request ran under another token than the run's";
    EXPECT_EQ(compacted, std::optional<bool>(false));
    // A stop by the user says nothing about whether summaries work, so the count stays at 2 and
    // the breaker closed.
    EXPECT_EQ(t->compact_failures, 2U);
    EXPECT_EQ(t->conversation, before);
    EXPECT_TRUE(t.sink->lines().empty());
    EXPECT_EQ(provider->tokens().size(), 1U);
}

TEST(AutoCompact, AnAlreadyStoppedRunSendsNoSummaryRequest) {
    CompactingEngine t;
    t.chat();
    const auto before = t->conversation;
    t->last_input_tokens = 170000;
    const auto run = t->new_run_token();
    // Stopped before the call. No answer has been scripted either, so a request sent in spite of
    // the stop would show in the list of requests.
    run.cancel();
    EXPECT_FALSE(t->compaction->compact_before_request(t.run().compaction_view(), 0, run));
    EXPECT_TRUE(t.provider->requests().empty());
    // As with a stop in the middle, giving up because of a cancelled run is not counted as a
    // failure and prints nothing.
    EXPECT_EQ(t->compact_failures, 0U);
    EXPECT_EQ(t->conversation, before);
    EXPECT_TRUE(t.sink->lines().empty());
}

TEST(ContextCompaction, AStopDuringTheSummaryEndsTheRunAsCancelled) {
    CompactingEngine t;
    auto provider = std::make_shared<StalledSummaryProvider>();
    t->provider = provider;
    t.chat("earlier request");
    t->conversation.push_back(t->make_message(Role::Assistant, {TextBlock{"earlier answer"}}));
    // Over the emergency limit: the stopped compaction must not end the run as a full window.
    t->last_input_tokens = 198000;
    const auto run = t->new_run_token();

    // The outer optional tells whether the turn has returned, the inner expected whether it
    // succeeded.
    std::optional<std::expected<qe::TurnResult, qe::AgentError>> result;
    std::jthread worker([&] { result = qe::engine_turn_body(*t.engine, "go on", "m1", run); });
    const bool saw_stop = stop_during_summary(*provider, t->cancel_token, run);
    worker.join();

    EXPECT_TRUE(saw_stop) << "the summary request ran under another token than the run's";
    ASSERT_TRUE(result.has_value());
    ASSERT_FALSE(result->has_value());
    // Both endings are possible here, since 198000 is over the emergency limit too. The stop has
    // to win, or the user would be told that the window is full after cancelling.
    EXPECT_EQ(result->error().display(), "User aborted the session");
    EXPECT_EQ(t.sink->lines(),
              (std::vector<std::string>{"stream_start: m1",
                                        "info: Run cancelled by host before the next turn."}));
    EXPECT_EQ(t->compact_failures, 0U);
    EXPECT_EQ(provider->tokens().size(), 1U) << "only the summary request was made";
    // The new "go on" has already been added and stays, with the earlier messages untouched, so a
    // later turn finds the whole conversation.
    EXPECT_EQ(describe(t->conversation),
              (std::vector<std::string>{"user[text:hello]", "assistant[text:hi]",
                                        "user[text:earlier request]",
                                        "assistant[text:earlier answer]", "user[text:go on]"}));
}

TEST(ContextCompaction, AFailedCompactionOverTheEmergencyLimitEndsTheRun) {
    CompactingEngine t;
    t.chat("earlier request");
    t->conversation.push_back(t->make_message(Role::Assistant, {TextBlock{"earlier answer"}}));
    t->last_input_tokens = 198000;
    // The same state as in the turn that compacts and goes on, except that the summary fails. The
    // emergency stop is passed over for a compaction that worked, not for one that was tried.
    t.provider->push(qp::ProviderError::api(500, "boom"));
    auto result = qe::engine_turn_body(*t.engine, "go on", "m1");
    ASSERT_FALSE(result.has_value());
    // The limit is the window less the emergency buffer, 197000 by default. The failure itself is
    // reported separately, as the one error line below.
    EXPECT_EQ(result.error().display(),
              "Context window nearly full (198000 tokens used, limit 197000)");
    EXPECT_EQ(t.sink->lines_with("error"),
              std::vector<std::string>{
                  "error(final): Autocompact failed: LLM provider error: API error 500: boom"});
    EXPECT_EQ(t->compact_failures, 1U);
}

TEST(ContextCompaction, AResumedConversationWithNothingMeasuredIsCompactedOnItsEstimate) {
    CompactingEngine t;
    // 200 exchanges of 1000 + 1000 bytes: an estimate of 100000 tokens, and no response yet.
    for (int i = 0; i < 200; ++i) {
        t->conversation.push_back(
            t->make_message(Role::User, {TextBlock{std::string(1000, 'q')}}));
        t->conversation.push_back(
            t->make_message(Role::Assistant, {TextBlock{std::string(1000, 'a')}}));
    }
    // Threshold 95000, request ceiling 99000: without compaction the request is refused.
    t->compact.context_window = 110000;
    // The threshold is the window less reserve and compaction buffer, 110000 − 10000 − 5000 =
    // 95000. The ceiling takes the emergency buffer in place of the last, 110000 − 10000 − 1000 =
    // 99000. The estimate of 100000 is above both.
    t->compact.output_reserve = 10000;
    t->compact.autocompact_buffer = 5000;
    t->compact.emergency_buffer = 1000;
    // Zero stands for "nothing measured", the condition that makes the decision fall back on the
    // estimate.
    ASSERT_EQ(t->last_input_tokens, 0U);
    // The summary request of the whole would cross the ceiling too: two parts, then their fold.
    for (int i = 0; i < 3; ++i) t.provider->push(answer(tagged_reply));
    // Comes after the three summaries because the answers are used in the order they were pushed;
    // the turn's own request is the fourth.
    t.provider->push(answer("fresh answer"));
    auto result = qe::engine_turn_body(*t.engine, "go on", "m1");
    ASSERT_TRUE(result.has_value()) << result.error().display();
    EXPECT_EQ(result->text, "fresh answer");
    const auto requests = t.provider->requests();
    ASSERT_EQ(requests.size(), 4U);
    for (std::size_t i = 0; i < 3; ++i)
        EXPECT_LT(qe::estimate_request_tokens(requests[i].messages, requests[i].system, requests[i].tools),
                  99000U)
            << "summary request " << i;
    // The turn's request carries the summary and "go on" in one message, with none of the 400 old
    // ones.
    EXPECT_EQ(requests[3].messages.size(), 1U);
    const auto infos = t.sink->lines_with("info: Autocompact");
    ASSERT_EQ(infos.size(), 1U);
    // Just the leading digits are compared, since the estimate includes the new message and lies
    // slightly over 100000.
    EXPECT_TRUE(infos[0].starts_with("info: Autocompact: summarized 400 messages (1000")) << infos[0];
}

TEST(ContextCompaction, ATurnThatCannotCompactStopsAtTheEmergencyLimit) {
    struct Case {
        std::string name;
        bool enabled;
        std::uint32_t max_failures;
        std::uint64_t window;
        std::uint64_t last;
        std::string info;
        std::string error;
    };
    // The first case sits exactly on the limit, which already stops the run. With no window,
    // threshold and limit are both 0, so the five bytes of "go on", estimated as one token, are
    // enough to reach them.
    const std::vector<Case> cases = {
        {"disabled at the limit", false, 3, 200000, 197000,
         "info: Autocompact: disabled (compact.enabled=false, last_input_tokens=197000, "
         "threshold=167000)",
         "Context window nearly full (197000 tokens used, limit 197000)"},
        // Nothing measured yet: the decision goes on the request's estimate ("go on": 1).
        {"no window, disabled", false, 3, 0, 0,
         "info: Autocompact: disabled (compact.enabled=false, last_input_tokens=1, threshold=0)",
         "Context window nearly full (1 tokens used, limit 0)"},
        {"no window, breaker open", true, 0, 0, 0,
         "info: Autocompact: skipped (circuit breaker tripped after 0 consecutive failures, "
         "last_input_tokens=1)",
         "Context window nearly full (1 tokens used, limit 0)"},
    };
    for (const auto& c : cases) {
        CompactingEngine t;
        t->compact.enabled = c.enabled;
        t->compact.max_failures = c.max_failures;
        t->compact.context_window = c.window;
        t->last_input_tokens = c.last;
        auto result = qe::engine_turn_body(*t.engine, "go on", "m1");
        // Reaching the emergency limit ends the turn with an error, unlike the ceiling on the
        // estimate, which ends it with a result and a line for the user.
        ASSERT_FALSE(result.has_value()) << c.name;
        EXPECT_EQ(result.error().display(), c.error) << c.name;
        EXPECT_EQ(t.sink->lines_with("info: Autocompact"), std::vector<std::string>{c.info})
            << c.name;
        EXPECT_TRUE(t.provider->requests().empty()) << c.name;
    }
}

/// A window of 1000 tokens: trigger threshold and request ceiling 800, emergency limit 900; a
/// small measured count, so that only the estimate of the coming request can cross them.
void small_window(CompactingEngine& t) {
    // The threshold is 1000 − 100 − 100 = 800 and so is the ceiling, as both buffers are equal;
    // the emergency limit leaves out the output reserve and is 1000 − 100 = 900.
    t->compact.context_window = 1000;
    t->compact.output_reserve = 100;
    t->compact.autocompact_buffer = 100;
    t->compact.emergency_buffer = 100;
    t->last_input_tokens = 10;
}

TEST(ContextCompaction, ARequestOverTheCeilingIsCompactedFirstAndTheStopSaysWhetherItRan) {
    struct Case {
        std::string name;
        bool enabled;
        // The count the case starts with; 3 meets the default limit, so the breaker is open from
        // the start.
        std::uint32_t failures;
        std::optional<qp::ProviderError> summary_error; // none: the summary comes
        std::string stop;
        /// An exchange before the turn's message, for a summary to have something to replace.
        bool earlier_exchange = false;
    };
    // Builds the common start of the stop line. The cases append the reason, which is what tells
    // the user whether compaction ran, failed or was off.
    const auto at_ceiling = [](int estimate) {
        return "error(final): Run stopped: estimated request size (" + std::to_string(estimate) +
               " tokens) reached the context-window ceiling (800)";
    };
    // The turn's message is 4000 bytes, or 1000 tokens at four bytes each. An earlier "hello" and
    // "hi" add seven bytes, which brings the estimate to 1001 in the first case.
    const std::string ceiling = at_ceiling(1000);
    const std::vector<Case> cases = {
        {"compaction failed", true, 0, qp::ProviderError::api(500, "boom"),
         at_ceiling(1001) + " and compaction could not reduce it further.", true},
        // The turn's own message is the one that is too large: the summary leaves it, and adds
        // its own two messages.
        {"compacted, still too large", true, 0, std::nullopt,
         at_ceiling(1135) + " and compaction could not reduce it further.", true},
        // Nothing came before the turn's message: there is nothing to summarise, so no summary
        // is asked for, and the attempt fails.
        {"nothing to summarise", true, 0, std::nullopt,
         ceiling + " and compaction could not reduce it further."},
        {"disabled", false, 0, std::nullopt,
         ceiling + " and auto-compaction is disabled (compact.enabled=false)."},
        {"breaker tripped", true, 3, std::nullopt,
         ceiling + " and auto-compaction is off after 3 consecutive failures."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CompactingEngine t;
        small_window(t);
        t->compact.enabled = c.enabled;
        t->compact_failures = c.failures;
        if (c.earlier_exchange)
            t->conversation = {t->make_message(Role::User, {TextBlock{"hello"}}),
                               t->make_message(Role::Assistant, {TextBlock{"hi"}})};
        // In the cases where no summary is asked for, the pushed answer simply stays unused.
        if (c.summary_error)
            t.provider->push(*c.summary_error);
        else
            t.provider->push(answer(tagged_reply));
        auto result = qe::engine_turn_body(*t.engine, std::string(4000, 'p'), "m1");
        // Stopping at the ceiling is an orderly end of the turn, so the result holds a value and
        // the reason is found in the last line.
        ASSERT_TRUE(result.has_value()) << result.error().display();
        EXPECT_EQ(t.sink->lines().back(), c.stop);
        // No request beyond a summary was sent.
        for (const auto& request : t.provider->requests())
            EXPECT_EQ(request.system, qc::summarizer_system_text);
    }
}

TEST(ContextCompaction, AfterAStopAtTheCeilingTheNextTurnCompactsAndIsAnswered) {
    CompactingEngine t;
    small_window(t);
    // 3200 bytes are 800 tokens, so the old message alone reaches the ceiling. Here the history is
    // what is too large, and a summary can help.
    t->conversation = {t->make_message(Role::User, {TextBlock{std::string(3200, 'e')}}),
                       t->make_message(Role::Assistant, {TextBlock{"noted"}})};
    // One failed summary stops the first turn but leaves the breaker closed, so the second turn
    // may try again.
    t.provider->push(qp::ProviderError::api(500, "boom"));
    auto first = qe::engine_turn_body(*t.engine, "first question", "m1");
    ASSERT_TRUE(first.has_value()) << first.error().display();
    EXPECT_TRUE(t.sink->lines().back().ends_with("and compaction could not reduce it further."));

    t.provider->push(answer(tagged_reply));
    // The second turn needs two answers, the summary and then its own reply. With the failed
    // request of the first turn that makes the three requests counted below.
    t.provider->push(answer("fresh answer"));
    auto second = qe::engine_turn_body(*t.engine, "second question", "m2");
    ASSERT_TRUE(second.has_value()) << second.error().display();
    EXPECT_EQ(second->text, "fresh answer");
    const auto requests = t.provider->requests();
    ASSERT_EQ(requests.size(), 3U);
    EXPECT_EQ(requests[2].messages.size(), 1U);
}

TEST(ContextCompaction, OneTokenBelowTheEmergencyLimitTheRequestIsSent) {
    CompactingEngine t;
    // With compaction off, the emergency limit is the check under test: 196999 passes, while
    // 197000 stops the run in the cases above.
    t->compact.enabled = false;
    t->last_input_tokens = 196999;
    t.provider->push(answer("fine"));
    auto result = qe::engine_turn_body(*t.engine, "go on", "m1");
    ASSERT_TRUE(result.has_value()) << result.error().display();
    EXPECT_EQ(result->text, "fine");
}

/// A model that enforces its window as the program estimates requests: a request over
/// `window` tokens is refused as too long, any other is answered with a tagged summary whose
/// body `reply` makes from the request's number. Records every request.
class WindowedProvider final : public qp::LlmProvider {
public:
    WindowedProvider(std::uint64_t window, std::function<std::string(std::size_t)> reply)
        : m_window(window), m_reply(std::move(reply)) {}

    [[nodiscard]] std::expected<qp::EventStream, qp::ProviderError>
    stream(const qp::ChatRequest& request, const qorva_runtime::CancelToken&) const override {
        // Held until the answer is built, so the number passed to `reply` is that of the request
        // just recorded.
        std::lock_guard lock(m_mutex);
        // Recorded before the size check, so refused requests are in the list and use up a number
        // as well. The first request has number 1.
        m_requests.push_back(request);
        if (estimate(request) > m_window)
            return std::unexpected(qp::ProviderError::prompt_too_long("prompt is too long"));
        return qp::EventStream::from_events(answer(
            "<analysis>a</analysis>\n<summary>" + m_reply(m_requests.size()) + "</summary>"));
    }
    [[nodiscard]] std::string name() const override { return "windowed"; }

    [[nodiscard]] std::vector<qp::ChatRequest> requests() const {
        std::lock_guard lock(m_mutex);
        return m_requests;
    }
    // The estimate the engine itself works with, static so that the tests can measure recorded
    // requests by the same rule as the provider.
    [[nodiscard]] static std::uint64_t estimate(const qp::ChatRequest& request) {
        return qe::estimate_request_tokens(request.messages, request.system, request.tools);
    }

private:
    std::uint64_t m_window;
    std::function<std::string(std::size_t)> m_reply;
    mutable std::mutex m_mutex;
    mutable std::vector<qp::ChatRequest> m_requests;
};

/// A Read call of `path` and its result `content`.
void push_read(std::vector<Message>& conversation, const std::string& id, const std::string& path,
               std::string content) {
    Message call;
    call.role = Role::Assistant;
    // The same id goes into the call here and into the result below; that pairing is what
    // compaction has to keep together.
    call.content.emplace_back(ToolUseBlock{id, "Read", {{"file_path", path}}, std::nullopt});
    conversation.push_back(std::move(call));
    Message result;
    result.role = Role::User;
    result.content.emplace_back(ToolResultBlock{id, std::move(content), false});
    conversation.push_back(std::move(result));
}

/// The texts of `messages`' text blocks that start with `prefix`, in order.
std::vector<std::string> texts_starting(const std::vector<Message>& messages, std::string_view prefix) {
    // Copies the texts, so the result does not depend on the messages staying alive.
    std::vector<std::string> out;
    for (const auto& message : messages)
        for (const auto& block : message.content)
            if (const auto* text = std::get_if<TextBlock>(&block); text && text->text.starts_with(prefix))
                out.push_back(text->text);
    return out;
}

TEST(AutoCompact, ASessionOverTheWindowIsSummarisedInPartsThatFitThenAsAWhole) {
    // 10,000 messages of 200 bytes (about 500k tokens) against a model that refuses anything
    // over its 200k window.
    CompactingEngine t;
    auto model = std::make_shared<WindowedProvider>(
        200000, [](std::size_t n) { return fmt::format("S{}", n); });
    t->provider = model;
    std::vector<std::string> said;
    for (int i = 0; i < 10000; ++i) {
        // The zero-padded number makes each text unique and shows its place, so a lost, doubled or
        // reordered message is visible. Padding to 200 bytes gives 10,000 × 200 / 4 = 500,000
        // tokens in all.
        std::string text = fmt::format("m{:05} ", i);
        text.resize(200, 'x');
        said.push_back(text);
        t->conversation.push_back(Message::text(i % 2 == 0 ? Role::User : Role::Assistant, text));
    }
    t->conversation.push_back(Message::text(Role::User, "and now?"));
    // The measured count is set from the same estimate, as if the last response had reported it.
    t->last_input_tokens = qe::estimate_message_tokens(t->conversation);
    ASSERT_GT(t->last_input_tokens, 490000U);

    ASSERT_TRUE(t.compact());
    const auto requests = model->requests();
    ASSERT_GE(requests.size(), 4U); // three parts at least, and the fold
    // Taken from the settings, so the parts are held to the compaction's own ceiling, which lies
    // below the 200000 at which the model refuses.
    const std::uint64_t ceiling = *qc::request_ceiling(t->compact);
    std::vector<std::string> summarised;
    // The last request is the fold, so the loop stops one short of it and looks at the parts.
    for (std::size_t i = 0; i + 1 < requests.size(); ++i) {
        EXPECT_LT(WindowedProvider::estimate(requests[i]), ceiling) << "request " << i;
        EXPECT_EQ(requests[i].messages.front().role, Role::User) << "request " << i;
        // The prefix "m" picks out the numbered messages; the prompt and any placeholder start
        // differently and are passed over.
        for (auto& text : texts_starting(requests[i].messages, "m")) summarised.push_back(text);
    }
    // Every message went into exactly one part, oldest first; the held-back one into none.
    EXPECT_EQ(summarised, said);

    // The fold holds each part's cleaned summary, in order, and its answer is the summary.
    const auto& fold = requests.back();
    EXPECT_LT(WindowedProvider::estimate(fold), ceiling);
    ASSERT_EQ(fold.messages.size(), 1U);
    const std::string fold_text = describe(fold.messages[0]);
    // All requests but the last are parts, which also states that one fold was enough for them.
    const std::size_t parts = requests.size() - 1;
    std::size_t at = 0;
    for (std::size_t i = 1; i <= parts; ++i) {
        // Each search begins where the previous part was found, so the parts have to appear in
        // order. A missing part leaves the position at npos, and the later searches fail too.
        at = fold_text.find(fmt::format("=== Part {} of {} ===\nSummary:\nS{}", i, parts, i), at);
        EXPECT_NE(at, std::string::npos) << "part " << i;
    }
    EXPECT_THAT(fold_text, ::testing::HasSubstr(qc::summary_prompt()));
    ASSERT_EQ(t->conversation.size(), 1U);
    // The model names its answers by request number, so the fold's answer is S followed by the
    // number of requests. Finding that one here shows that the fold, not a part, became the
    // summary.
    EXPECT_EQ(t->conversation[0].content.at(1),
              ContentBlock(TextBlock{qc::continuation_message(
                  fmt::format("Summary:\nS{}", requests.size()), qc::ResumeInstruction::Include)}));
    EXPECT_EQ(t->conversation[0].content.at(2), ContentBlock(TextBlock{"and now?"}));
    EXPECT_THAT(t.sink->lines().back(), ::testing::HasSubstr("summarized 10000 messages"));
}

TEST(AutoCompact, PartsKeepCallsWithTheirResultsAndLongFoldsGoInRounds) {
    CompactingEngine t;
    t->compact.context_window = 4000;
    // With the reserve and both buffers at 0, the threshold and the ceiling equal the window of
    // 4000, the same number the model enforces.
    t->compact.output_reserve = 0;
    t->compact.autocompact_buffer = 0;
    t->compact.emergency_buffer = 0;
    // Each summary is about 750 tokens: a fold holds only three, so the folds go in rounds.
    auto model = std::make_shared<WindowedProvider>(
        4000, [](std::size_t n) { return fmt::format("S{} ", n) + std::string(3000, 's'); });
    t->provider = model;
    for (int i = 0; i < 60; ++i) {
        const std::string id = fmt::format("c{}", i);
        // Each round is four messages: the question, the call, its result and an answer. The sizes
        // are chosen so that many rounds are needed to fill a window and cuts can fall at
        // different places within them.
        t->conversation.push_back(Message::text(Role::User, fmt::format("ask {} ", i) + std::string(300, 'u')));
        push_read(t->conversation, id, "/a", std::string(600, 'r'));
        t->conversation.push_back(Message::text(Role::Assistant, std::string(200, 'a')));
    }
    // One message alone heavier than the whole window is cut to fit.
    t->conversation.push_back(Message::text(Role::User, std::string(40000, 'h')));
    // Ends the conversation with the model, so nothing is held back and the heavy message has to
    // be summarised too; at 40000 bytes it is about 10000 tokens against a window of 4000.
    t->conversation.push_back(Message::text(Role::Assistant, "ok"));
    t->last_input_tokens = 100000;

    ASSERT_TRUE(t.compact());
    const auto requests = model->requests();
    std::size_t folds = 0;
    std::vector<std::string> asked;
    for (std::size_t i = 0; i < requests.size(); ++i) {
        const auto& messages = requests[i].messages;
        EXPECT_LT(WindowedProvider::estimate(requests[i]), 4000U) << "request " << i;
        EXPECT_EQ(messages.front().role, Role::User);
        // A part carries its messages and then the prompt, at least two in all, while a fold is a
        // single message. The length is therefore enough to tell them apart.
        if (messages.size() == 1) ++folds;
        for (std::size_t m = 0; m < messages.size(); ++m)
            for (const auto& block : messages[m].content)
                if (const auto* result = std::get_if<ToolResultBlock>(&block)) {
                    // A result in the first message would have its call in another part; the check
                    // also guards the m - 1 below.
                    ASSERT_GT(m, 0U);
                    bool called = false;
                    // The call has to be in the message directly before its result, not just
                    // somewhere in the request.
                    for (const auto& before : messages[m - 1].content)
                        if (const auto* use = std::get_if<ToolUseBlock>(&before))
                            called = called || use->id == result->tool_use_id;
                    EXPECT_TRUE(called) << "request " << i << " result " << result->tool_use_id;
                }
        // Seven characters keep the whole number of a two-digit question, as in "ask 12 ".
        for (auto& text : texts_starting(messages, "ask ")) asked.push_back(text.substr(0, 7));
    }
    EXPECT_GE(folds, 2U) << "the summaries did not fit one fold";
    // Sixty questions went in, so a different total means that some were dropped or sent in more
    // than one part.
    EXPECT_EQ(asked.size(), 60U);
    for (const auto& request : requests) EXPECT_NE(request.messages.size(), 0U);
    ASSERT_EQ(t->conversation.size(), 1U);
    // Working through several rounds is still one successful attempt.
    EXPECT_EQ(t->compact_failures, 0U);
}

TEST(ContextCompaction, ACompactionForgetsWhatTheFileToolsServed) {
    // The entries that the conversation still shows; the entries themselves (what the model has
    // read, which Edit and Write check) stay whatever compaction clears.
    auto entries = [](const std::shared_ptr<qorva_tools::FileCache>& cache) {
        // Gives 1 when the entry exists and is marked as shown in the conversation. A 0 does not
        // tell a cleared mark from a missing entry.
        return *cache->with_entries([](qorva_tools::FileCacheEntries& e) {
            const auto* entry = e.peek("/p/a.txt");
            return entry != nullptr && entry->in_conversation ? 1U : 0U;
        });
    };
    CompactingEngine t;
    auto cache = std::make_shared<qorva_tools::FileCache>(10, 1 << 20);
    (void)cache->with_entries(
        [](qorva_tools::FileCacheEntries& e) { e.put("/p/a.txt", qorva_tools::CachedRead{}); });
    t->read_cache = cache;
    t.chat();
    // Far below the threshold and with no tool results to clear, so the first call changes nothing
    // and the mark has to stay.
    t->last_input_tokens = 10;
    EXPECT_FALSE(t.compact());
    EXPECT_EQ(entries(cache), 1U) << "nothing was lost";

    t.provider->push(answer(tagged_reply));
    t->last_input_tokens = 170000;
    EXPECT_TRUE(t.compact());
    // The summary has replaced the messages that showed the file. With the mark left on, a later
    // read could be answered by pointing at text the model no longer has.
    EXPECT_EQ(entries(cache), 0U);

    // Micro-compaction clears old Read results: the conversation no longer shows those reads.
    (void)cache->with_entries(
        [](qorva_tools::FileCacheEntries& e) { e.put("/p/a.txt", qorva_tools::CachedRead{}); });
    // Twelve reads are more results than micro-compaction keeps, so the oldest are cleared. The
    // entry was put back above because the summary had already taken its mark.
    for (int i = 0; i < 12; ++i) {
        const std::string id = fmt::format("r{}", i);
        push_read(t->conversation, id, "/p/a.txt", "     1\talpha");
    }
    // Back under the threshold, so no summary is made and the change below is due to
    // micro-compaction alone.
    t->last_input_tokens = 10;
    EXPECT_FALSE(t.compact());
    EXPECT_THAT(t.sink->lines().back(), ::testing::HasSubstr("Microcompact: cleared"));
    EXPECT_EQ(entries(cache), 0U);
}

} // namespace
