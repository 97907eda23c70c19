// The provider interface: event streams, interface defaults, model names and the shared wire
// functions.
#include "provider_test_support.hpp"

#include <qorva_providers/provider.hpp>

#include <gtest/gtest.h>

#include <atomic>

namespace qorva_providers {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using qorva_runtime::CancelToken;

// collect() reads until the stream ends and keeps the order of sending. A further next() must
// return nullopt at once and not wait for a producer that has already returned.
TEST(EventStream, YieldsWhatTheProducerSendsThenEnds) {
    auto stream = EventStream::spawn(
        [](EventSink& sink) {
            (void)sink.send(TextDelta{"a"});
            (void)sink.send(Done{{1, 2, 3, 4}, StopReason::EndTurn, FinishReason::Stop});
        },
        CancelToken());
    EXPECT_EQ(stream.collect(),
              (std::vector<StreamEvent>{TextDelta{"a"},
                                        Done{{1, 2, 3, 4}, StopReason::EndTurn, FinishReason::Stop}}));
    EXPECT_EQ(stream.next(), std::nullopt);
}

// Checks back-pressure: a slow reader must hold the producer back instead of letting the queue
// grow, and no event may be lost or reordered by the waiting.
TEST(EventStream, ProducerWaitsWhileTheQueueIsFull) {
    std::atomic<int> sent{0};
    auto stream = EventStream::spawn(
        [&](EventSink& sink) {
            // 200 events are more than the queue's 64 places, so the producer cannot finish before
            // the reader has taken some.
            for (int i = 0; i < 200; ++i) {
                // A false from send means the stream is gone; returning here lets the producer be
                // joined if an assertion below leaves the test early.
                if (!sink.send(TextDelta{std::to_string(i)})) return;
                ++sent;
            }
        },
        CancelToken(), 64);
    // The first event is read only once the queue could take 64; the producer can be at most
    // one queue ahead of the consumer.
    for (int i = 0; i < 200; ++i) {
        auto event = stream.next();
        ASSERT_TRUE(event.has_value());
        EXPECT_EQ(std::get<TextDelta>(*event).text, std::to_string(i));
        // sent is raised only after send has returned, so an event still waiting for a place is
        // not counted. After the first read (i = 0) at most 1 + 64 = 65 can have been accepted.
        EXPECT_LE(sent.load(), i + 1 + 64);
    }
    EXPECT_EQ(stream.next(), std::nullopt);
}

TEST(EventStream, DroppingTheStreamStopsABlockedProducer) {
    // Declared outside the inner block because the producer writes it while the stream is being
    // destroyed, and it is checked afterwards.
    std::atomic<bool> producer_saw_stop{false};
    {
        // With only 4 places and one read, the producer soon waits inside send. Nobody reads
        // again, so only the stream's destructor can release it.
        auto stream = EventStream::spawn(
            [&](EventSink& sink) {
                // A refused send is the only way out of this loop. If dropping the stream did not
                // wake the waiting send, the join would hang.
                while (sink.send(TextDelta{"x"})) {
                }
                // The caller's token is never cancelled here, so a cancelled state can only come
                // from dropping the stream.
                producer_saw_stop = sink.token().is_cancelled();
            },
            CancelToken(), 4);
        // One successful read shows that the producer is running before the stream is dropped.
        ASSERT_TRUE(stream.next().has_value());
    } // joins the producer
    EXPECT_TRUE(producer_saw_stop.load());
}

TEST(EventStream, CancellingTheCallerTokenStopsTheProducer) {
    CancelToken turn;
    // The producer sends nothing and only waits on the sink's token. Cancelling the caller's token
    // has to reach that one, otherwise next() below would wait forever.
    auto stream = EventStream::spawn(
        [](EventSink& sink) { sink.token().wait(); }, turn);
    turn.cancel();
    EXPECT_EQ(stream.next(), std::nullopt); // the producer returned: the stream ends
}

TEST(EventStream, AThrowingProducerEndsWithAnErrorEvent) {
    // An exception that leaves a thread's function ends the process, so spawn has to catch it and
    // pass it to the reader as the last event, with "boom" becoming "internal error: boom".
    auto stream = EventStream::spawn([](EventSink&) { throw std::runtime_error("boom"); },
                                     CancelToken());
    EXPECT_EQ(stream.collect(), (std::vector<StreamEvent>{ErrorEvent{"internal error: boom"}}));
}

TEST(EventStream, FromEventsAndClose) {
    auto stream = EventStream::from_events({TextDelta{"a"}, TextDelta{"b"}});
    EXPECT_EQ(stream.next(), StreamEvent(TextDelta{"a"}));
    // "b" is still unread at this point; close() discards it, so the next read gives the end of
    // the stream.
    stream.close();
    EXPECT_EQ(stream.next(), std::nullopt);
}

// Overrides stream() alone, so name() and list_models() show what the interface itself supplies.
class Bare final : public LlmProvider {
public:
    std::expected<EventStream, ProviderError> stream(const ChatRequest&,
                                                     const CancelToken&) const override {
        return EventStream::from_events({});
    }
};

// Adds only a name to the defaults. Its stream() fails, which shows that the default model list
// depends on the name and not on a working request.
class Named final : public LlmProvider {
public:
    std::expected<EventStream, ProviderError> stream(const ChatRequest&,
                                                     const CancelToken&) const override {
        return std::unexpected(ProviderError::no_api_key());
    }
    std::string name() const override { return "gemini"; }
};

TEST(LlmProvider, DefaultsAreTheEmptyNameAndTheAliasesOfTheName) {
    Bare bare;
    EXPECT_EQ(bare.name(), "");
    EXPECT_TRUE(bare.list_models(CancelToken::never()).empty());
    Named named;
    // The default list is the alias table for name(): the first string is the model id, the second
    // the alias with the provider's name in front. An empty name, as in Bare, finds no entries.
    EXPECT_EQ(named.list_models(CancelToken::never()),
              (std::vector<ModelInfo>{{"gemini-2.5-pro", "gemini:pro"},
                                      {"gemini-2.5-flash", "gemini:flash"}}));
}

TEST(ModelAliases, Table) {
    const auto vertex = model_aliases("vertex");
    ASSERT_EQ(vertex.size(), 5u);
    EXPECT_EQ(vertex.front(), (ModelInfo{"claude-opus-4-6@20251015", "vertex:opus"}));
    EXPECT_EQ(vertex.back(), (ModelInfo{"gemini-2.5-flash", "vertex:gemini-flash"}));
    EXPECT_EQ(model_aliases("anthropic"),
              (std::vector<ModelInfo>{{"claude-opus-4-8", "anthropic:opus"},
                                      {"claude-sonnet-4-6", "anthropic:sonnet"},
                                      {"claude-haiku-4-5-20251001", "anthropic:haiku"}}));
    // The lookup is exact: an upper-case letter or a leading space is enough to miss, although
    // "bedrock" itself has three entries. An unknown name gives an empty list, not an error.
    for (const char* none : {"Bedrock", " bedrock", "", "azure", "cohere"}) {
        EXPECT_TRUE(model_aliases(none).empty()) << none;
    }
    EXPECT_EQ(model_aliases("bedrock").size(), 3u);
    EXPECT_EQ(model_aliases("openai").size(), 3u);
}

TEST(IsReasoningModel, Table) {
    struct Case {
        const char* model;
        bool expected;
    };
    // Letter case does not matter, as O4-MINI and GPT-5 show. A leading "o" is not enough, since
    // "o" and "omni" are refused, and the "o" at the end of gpt-4o does not count either.
    for (const Case& c : {Case{"o1", true}, Case{"o", false}, Case{"o3", true},
                          Case{"O4-MINI", true}, Case{"gpt-5", true}, Case{"gpt-5-mini", true},
                          Case{"GPT-5", true}, Case{"gpt-4o", false}, Case{"gpt-4o-mini", false},
                          Case{"", false}, Case{"omni", false}, Case{"gpt-", false}}) {
        EXPECT_EQ(is_reasoning_model(c.model), c.expected) << c.model;
    }
}

TEST(ModelsFromList, SkipsUnusableElementsAndFallsBackToTheId) {
    // Elements without a non-empty string id are skipped: the empty id, the number 7, the bare
    // string and the object with only a display name. An empty display name, as for "a", is
    // replaced by the id.
    const json data = json::parse(R"([{"id":"m1"},{"id":""},{"id":"m2","display_name":"Model 2"},
        {"id":"a","display_name":""},{"id":7},"x",{"display_name":"no id"}])");
    EXPECT_EQ(models_from_list_with_names(data),
              (std::vector<ModelInfo>{{"m1", "m1"}, {"m2", "Model 2"}, {"a", "a"}}));
    // The ids variant ignores display_name, so "m2" is listed under its id here and as "Model 2"
    // above.
    EXPECT_EQ(models_from_list_ids(data),
              (std::vector<ModelInfo>{{"m1", "m1"}, {"m2", "m2"}, {"a", "a"}}));
    // Input that is not an array gives an empty list instead of throwing.
    EXPECT_TRUE(models_from_list_ids(json::object()).empty());
}

TEST(ChatCompletionsToolCalls, OnePerToolUseInBlockOrder) {
    using namespace qorva_types;
    const std::vector<ContentBlock> blocks{
        TextBlock{"thinking about it"},
        ToolUseBlock{"c1", "Read", json{{"path", "a b"}, {"n", 1}}, std::nullopt},
        ToolUseBlock{"c2", "Grep", json::object(), json{{"thoughtSignature", "s"}}},
    };
    // arguments is a string holding JSON, not a nested object, hence the escaped quotes.
    // nlohmann::json keeps object keys sorted, so "n" comes before "path" although it was given
    // second. The text block leaves no entry, a missing extra value leaves out extra_content, and
    // an empty input is written as "{}".
    EXPECT_EQ(qorva_json::to_compact(chat_completions_tool_calls(blocks)),
              R"([{"function":{"arguments":"{\"n\":1,\"path\":\"a b\"}","name":"Read"},"id":"c1","type":"function"},)"
              R"({"extra_content":{"thoughtSignature":"s"},"function":{"arguments":"{}","name":"Grep"},"id":"c2","type":"function"}])");
}

TEST(RedactedThinking, KeptAsAThinkingBlockWithAPrefixedSignature) {
    // The data is carried in the signature behind a fixed prefix, with the text left empty, so
    // that redacted_thinking_data can get it back unchanged.
    const auto block = redacted_thinking_block("EqQBCgIYAhIM");
    EXPECT_EQ(block, (qorva_types::ThinkingBlock{"", "redacted_thinking:EqQBCgIYAhIM"}));
    EXPECT_EQ(redacted_thinking_data(block), "EqQBCgIYAhIM");
    // Both marks are needed: a signature without the prefix belongs to ordinary thinking, and so
    // does a block with text, even when its signature has the prefix.
    EXPECT_EQ(redacted_thinking_data(qorva_types::ThinkingBlock{"", "EqQBsig"}), std::nullopt);
    EXPECT_EQ(redacted_thinking_data(qorva_types::ThinkingBlock{"text", "redacted_thinking:x"}),
              std::nullopt);
}

TEST(Describe, ReadableForms) {
    // The line break is shown escaped, which keeps a description on one line of a test's output.
    EXPECT_EQ(describe(TextDelta{"a\nb"}), "TextDelta(\"a\\nb\")");
    EXPECT_EQ(describe(Done{{1, 2, 3, 4}, StopReason::MaxTokens, FinishReason::Length}),
              "Done(1/2/3/4, MaxTokens, Length)");
    EXPECT_EQ(describe(ToolCall{"c", "Read", json::object(), std::nullopt}),
              "ToolCall(\"c\", \"Read\", {})");
}

} // namespace
} // namespace qorva_providers

namespace qorva_providers {
namespace {

TEST(AnswerBound, SixteenBytesPerTokenAtLeastOneMebibyte) {
    // The floor of 1 MiB holds up to 65536 tokens, since 65536 * 16 is exactly 1048576. One token
    // more gives 1048592, the first value above the floor.
    EXPECT_EQ(answer_byte_bound(0), std::size_t{1} << 20);
    EXPECT_EQ(answer_byte_bound(65536), std::size_t{1} << 20);
    EXPECT_EQ(answer_byte_bound(65537), std::size_t{65537} * 16);
    EXPECT_EQ(answer_byte_bound(128000), std::size_t{2048000});
    EXPECT_EQ(answer_bound_error(1048576),
              "response exceeded 1048576 bytes of text and tool input (16 per max_tokens token, "
              "at least 1 MiB); the rest of the stream was dropped");
}

// Each case sends its events through a sink bounded to 20 bytes, the last argument of spawn. Text
// and thinking deltas draw on the same allowance, and once it is exceeded the error replaces
// everything that would have followed, Done included.
TEST(AnswerBound, AStreamPastItsBoundKeepsWhatFitsThenEndsWithTheError) {
    struct Case {
        std::string name;
        std::vector<StreamEvent> sent;
        std::vector<StreamEvent> received;
    };
    const ToolCall call{"c1", "Read", json{{"file_path", "/tmp/x"}}, std::nullopt}; // 4 + 23 bytes
    // In the second case 10 bytes are used, so the next delta is cut to its first 10. In the
    // third, 19 are used and the next character takes two bytes; it is dropped whole, and no empty
    // delta is sent. In the fourth, 15 bytes of thinking leave 5 for "01234". A tool call is never
    // cut, because part of its JSON input could not be used.
    const std::vector<Case> cases = {
        {"within the bound", {TextDelta{"abcd"}, ThinkingDelta{"efgh"}, Done{}},
         {TextDelta{"abcd"}, ThinkingDelta{"efgh"}, Done{}}},
        {"a delta cut to the bound",
         {TextDelta{"abcdefghij"}, TextDelta{"klmnopqrstuvwxyz"}, TextDelta{"never"}, Done{}},
         {TextDelta{"abcdefghij"}, TextDelta{"klmnopqrst"}, ErrorEvent{answer_bound_error(20)}}},
        {"a cut keeps characters whole",
         {TextDelta{"0123456789012345678"}, TextDelta{"\xC3\xA9x"}},
         {TextDelta{"0123456789012345678"}, ErrorEvent{answer_bound_error(20)}}},
        {"thinking counts", {ThinkingDelta{std::string(15, 't')}, TextDelta{"0123456789"}},
         {ThinkingDelta{std::string(15, 't')}, TextDelta{"01234"}, ErrorEvent{answer_bound_error(20)}}},
        {"a tool call that does not fit is dropped", {TextDelta{"ab"}, call, Done{}},
         {TextDelta{"ab"}, ErrorEvent{answer_bound_error(20)}}},
    };
    for (const auto& c : cases) {
        std::atomic<int> refused{0};
        auto stream = EventStream::spawn(
            [&c, &refused](EventSink& sink) {
                EXPECT_EQ(sink.answer_bound(), 20U);
                // The loop deliberately goes on after a refusal, so that events sent past the
                // bound are shown not to reach the reader.
                for (const auto& event : c.sent)
                    if (!sink.send(event)) ++refused;
            },
            CancelToken(), 4, 20);
        EXPECT_EQ(stream.collect(), c.received) << c.name;
        // Past the bound the producer is told to stop at every send.
        const bool over = std::holds_alternative<ErrorEvent>(c.received.back());
        EXPECT_EQ(refused.load() > 0, over) << c.name;
    }
}

// The producer would send forever, so the test ends only if send starts to refuse. The reader
// keeps up throughout, which means the byte bound stops the producer and not a full queue.
TEST(AnswerBound, AnEndlessProducerIsStopped) {
    std::atomic<std::size_t> sent{0};
    auto stream = EventStream::spawn(
        [&](EventSink& sink) {
            while (sink.send(TextDelta{std::string(1000, 'x')})) ++sent;
        },
        CancelToken(), 4, answer_byte_bound(0));
    std::size_t text = 0;
    std::optional<std::string> error;
    while (auto event = stream.next()) {
        if (auto* delta = std::get_if<TextDelta>(&*event)) text += delta->text.size();
        if (auto* failure = std::get_if<ErrorEvent>(&*event)) error = failure->message;
    }
    EXPECT_EQ(text, answer_byte_bound(0));
    EXPECT_EQ(error, answer_bound_error(answer_byte_bound(0)));
    // 1048576 / 1000 gives 1048 full sends. The next one is cut to the remaining 576 bytes and
    // refused, so it is not counted, yet its text brings the total to exactly the bound.
    EXPECT_EQ(sent.load(), answer_byte_bound(0) / 1000);
}

} // namespace
} // namespace qorva_providers
