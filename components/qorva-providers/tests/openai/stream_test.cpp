// The OpenAI SSE decoder: a table of answers, chunk-split invariance, caps and truncation.
#include "family_test_support.hpp"

#include <qorva_providers/openai/provider.hpp>

#include <qorva_json/writer.hpp>
#include <qorva_testkit/temp.hpp>

#include <gtest/gtest.h>

namespace qorva_providers::openai {
namespace {
namespace openai_stream_test {

using nlohmann::json;

using provider_tests::Decoded;

// Each call gets a freshly built decoder, so nothing carries over between rows of a table. In the
// expected values the last field is true where [DONE] follows a finish reason or a bad tool-call
// index aborts the stream, and false where the input just runs out or the stream counts as
// truncated.
Decoded decode(const std::vector<std::string>& chunks) {
    return provider_tests::decode_chunks(OpenAiSseDecoder{}, chunks);
}

// The trailing newline matters: the decoder acts on a line only once its newline has come, which
// the "truncated" row shows by leaving it off. The payload goes in unescaped, so it must not hold
// a raw newline.
std::string sse_line(std::string_view payload) {
    return "data: " + std::string(payload) + "\n\n";
}

// Rows that need something this cannot build, such as comment lines, CR LF ends or an unterminated
// last line, add raw text by hand.
std::string body_of(const std::vector<std::string>& payloads) {
    std::string body;
    for (const auto& p : payloads) body += sse_line(p);
    return body;
}

// The two zeros are token counts that most rows leave at nothing; the last is the cache-read
// count, so the two cache rows build their Done directly. Fields such as stopped or cut_call keep
// their defaults, and rows that need them set them on the returned value.
Done done(std::uint64_t in, std::uint64_t out, StopReason stop, FinishReason finish) {
    return Done{{in, out, 0, 0}, stop, finish};
}

// Each row feeds its whole body as one chunk and compares events, error and end flag together.
// Done comes last and only once: the finish reason often arrives before the usage payload, so the
// decoder has to hold it until [DONE] or the end of the input, as the first row shows with its 10
// and 3 tokens.
TEST(OpenAiSse, DecoderTable) {
    struct Case {
        std::string name;
        std::string body;
        Decoded expected;
    };
    // Cached tokens are not taken off the input count: 2006 prompt tokens with 1920 cached stay
    // 2006 in and 1920 read. Argument pieces are joined before parsing, so `{"pa` and `th":"a"}`
    // give one path argument, while text that is not JSON gives an empty object instead of an
    // error. An answer that holds calls ends as ToolUse even when the wire says "stop".
    const std::vector<Case> cases = {
        {"text, finish, usage, done",
         body_of({R"({"choices":[{"delta":{"content":"Hi"}}]})", R"({"choices":[{"delta":{},"finish_reason":"stop"}]})",
                  R"({"choices":[],"usage":{"prompt_tokens":10,"completion_tokens":3}})", "[DONE]"}),
         {{TextDelta{"Hi"}, done(10, 3, StopReason::EndTurn, FinishReason::Stop)}, std::nullopt, true}},
        // The usage of DeepSeek's context-caching guide: the hits are part of prompt_tokens.
        {"DeepSeek's cache hits are read tokens within the prompt",
         body_of({R"({"choices":[{"delta":{},"finish_reason":"stop"}],"usage":{"prompt_tokens":100,"prompt_cache_hit_tokens":40,"prompt_cache_miss_tokens":60,"completion_tokens":1,"total_tokens":101}})",
                  "[DONE]"}),
         {{Done{{100, 1, 0, 40}, StopReason::EndTurn, FinishReason::Stop}}, std::nullopt, true}},
        // The usage of OpenAI's prompt-caching guide.
        {"OpenAI's cached tokens are read tokens within the prompt",
         body_of({R"({"choices":[{"delta":{},"finish_reason":"stop"}]})",
                  R"({"choices":[],"usage":{"prompt_tokens":2006,"completion_tokens":300,"total_tokens":2306,"prompt_tokens_details":{"cached_tokens":1920},"completion_tokens_details":{"reasoning_tokens":0}}})",
                  "[DONE]"}),
         {{Done{{2006, 300, 0, 1920}, StopReason::EndTurn, FinishReason::Stop}}, std::nullopt, true}},
        {"tool call with streamed arguments",
         body_of({R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"call_1","function":{"name":"Read","arguments":""}}]}}]})",
                  R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":"{\"pa"}}]}}]})",
                  R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":"th\":\"a\"}"}}]}}]})",
                  R"({"choices":[{"delta":{"tool_calls":[{"index":1,"id":"call_2","function":{"name":"Grep","arguments":"not json"}}]}}]})",
                  R"({"choices":[{"delta":{},"finish_reason":"tool_calls"}]})", "[DONE]"}),
         {{ToolCall{"call_1", "Read", json{{"path", "a"}}, std::nullopt}, ToolCall{"call_2", "Grep", json::object(), std::nullopt},
           done(0, 0, StopReason::ToolUse, FinishReason::Stop)},
          std::nullopt,
          true}},
        {"extra_content travels with the call",
         body_of({R"({"choices":[{"delta":{"tool_calls":[{"id":"c","function":{"name":"R","arguments":"{}"},"extra_content":{"google":{"thought_signature":"sig"}}}]}}]})",
                  R"({"choices":[{"finish_reason":"stop"}]})", "[DONE]"}),
         {{ToolCall{"c", "R", json::object(), json{{"google", {{"thought_signature", "sig"}}}}},
           done(0, 0, StopReason::ToolUse, FinishReason::Stop)},
          std::nullopt,
          true}},
        {"length keeps the call it cut back and names it",
         body_of({R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"c","function":{"name":"R"}}]}}]})",
                  R"({"choices":[{"delta":{},"finish_reason":"length"}]})", "[DONE]"}),
         {{[] {
               // The call was opened but got no arguments before the length limit, so no ToolCall
               // event is expected and only cut_call carries its name.
               Done d = done(0, 0, StopReason::MaxTokens, FinishReason::Length);
               d.calls_whole = true;
               d.cut_call = "R";
               return d;
           }()},
          std::nullopt,
          true}},
        {"a filtered answer is stopped",
         body_of({R"({"choices":[{"finish_reason":"content_filter"}]})", "[DONE]"}),
         {{[] {
               // The stop reason stays EndTurn; the Error finish and the wire's own word in
               // stopped are what set this apart from a normal end. The "eos" row below shows that
               // an unknown reason is not treated this way.
               Done stopped = done(0, 0, StopReason::EndTurn, FinishReason::Error);
               stopped.stopped = "content_filter";
               return stopped;
           }()},
          std::nullopt,
          true}},
        // OpenAI's shape for a model that refuses: `refusal` pieces, then "stop".
        {"a refusal is shown and ends the answer as refused",
         body_of({R"({"choices":[{"index":0,"delta":{"role":"assistant","content":null,"refusal":""},"finish_reason":null}]})",
                  R"({"choices":[{"index":0,"delta":{"refusal":"I'm sorry, "},"finish_reason":null}]})",
                  R"({"choices":[{"index":0,"delta":{"refusal":"I can't help with that."},"finish_reason":null}]})",
                  R"({"choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})",
                  R"({"choices":[],"usage":{"prompt_tokens":9,"completion_tokens":7}})", "[DONE]"}),
         {{TextDelta{"I'm sorry, "}, TextDelta{"I can't help with that."}, [] {
               // The wire ends with a plain "stop", so the decoder must remember that refusal text
               // went by. The opening piece, with null content and an empty refusal, gives no
               // event.
               Done stopped = done(9, 7, StopReason::EndTurn, FinishReason::Error);
               stopped.stopped = "refusal";
               return stopped;
           }()},
          std::nullopt,
          true}},
        {"an unknown finish reason ends the turn as complete",
         body_of({R"({"choices":[{"finish_reason":"eos"}]})", "[DONE]"}),
         {{done(0, 0, StopReason::EndTurn, FinishReason::Stop)}, std::nullopt, true}},
        {"the legacy function_call is a call",
         body_of({R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"c","function":{"name":"R","arguments":"{}"}}]}}]})",
                  R"({"choices":[{"delta":{},"finish_reason":"function_call"}]})", "[DONE]"}),
         {{ToolCall{"c", "R", json::object(), std::nullopt}, done(0, 0, StopReason::ToolUse, FinishReason::Stop)},
          std::nullopt,
          true}},
        {"reasoning before text, thought text as thinking",
         body_of({R"({"choices":[{"delta":{"reasoning_content":"R","content":"T"}}]})",
                  R"({"choices":[{"delta":{"reasoning":"r2","content":"t2","extra_content":{"google":{"thought":true}}}}]})",
                  R"({"choices":[{"finish_reason":"stop"}]})"}),
         {{ThinkingDelta{"R"}, TextDelta{"T"}, ThinkingDelta{"r2"}, ThinkingDelta{"t2"}, done(0, 0, StopReason::EndTurn, FinishReason::Stop)},
          std::nullopt,
          false}},
        {"error objects and strings",
         body_of({R"({"error":{"message":"overloaded"}})", R"({"error":"bad"})"}),
         {{ErrorEvent{"overloaded"}, ErrorEvent{"\"bad\""}}, std::nullopt, false}},
        {"ignored lines",
         ": keep-alive\nevent: x\ndata:[DONE]\nid: 3\n\ndata: not json\n\n" +
             body_of({R"({"choices":[{"finish_reason":"stop"}]})", "[DONE]"}),
         {{done(0, 0, StopReason::EndTurn, FinishReason::Stop)}, std::nullopt, true}},
        {"CR LF line ends", "data: {\"choices\":[{\"delta\":{\"content\":\"x\"}}]}\r\n\r\ndata: {\"choices\":[{\"finish_reason\":\"stop\"}]}\r\n\r\ndata: [DONE]\r\n\r\n",
         {{TextDelta{"x"}, done(0, 0, StopReason::EndTurn, FinishReason::Stop)}, std::nullopt, true}},
        {"[DONE] without a finish reason", body_of({R"({"choices":[{"delta":{"content":"x"}}]})", "[DONE]"}),
         {{TextDelta{"x"}},
          "SSE parse error: OpenAI SSE stream sent [DONE] with no finish_reason \u2014 response truncated before completion",
          false}},
        {"truncated", body_of({R"({"choices":[{"delta":{"content":"x"}}]})"}) + "data: {\"choices\":[{\"finish_reason\":\"stop\"}]}",
         {{TextDelta{"x"}},
          "Connection error: OpenAI SSE stream closed before any terminal event ([DONE] / finish_reason / error) \u2014 response truncated",
          false}},
        {"a tool-call index that skips slots ends the stream",
         body_of({R"({"choices":[{"delta":{"tool_calls":[{"index":2,"id":"c"}]}}]})", R"({"choices":[{"finish_reason":"stop"}]})", "[DONE]"}),
         {{ErrorEvent{"tool-call index 2 is out of range (expected at most 0) \u2014 aborting stream"}}, std::nullopt, true}},
        {"a negative tool-call index ends the stream",
         body_of({R"({"choices":[{"delta":{"tool_calls":[{"index":-1}]}}]})"}),
         {{ErrorEvent{"tool-call index -1 is out of range (expected at most 0) \u2014 aborting stream"}}, std::nullopt, true}},
    };
    // EXPECT lets the remaining rows run after a mismatch, and the row's name tells which one
    // failed.
    for (const auto& c : cases) {
        EXPECT_EQ(decode({c.body}), c.expected) << c.name;
    }
}

// The text holds characters of two, three and four bytes in UTF-8, so small chunks cut through the
// middle of them as well as through keys and line ends. The decoder must therefore gather bytes up
// to a newline before it reads any JSON.
TEST(OpenAiSse, ChunkSplitsDoNotChangeTheEvents) {
    const std::string body =
        body_of({"{\"choices\":[{\"delta\":{\"content\":\"h\u00e9llo \u4e16\u754c \U0001F600\"}}]}",
                 "{\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":0,\"id\":\"c\",\"function\":{\"name\":\"W\",\"arguments\":\"{\\\"t\\\":\\\"\u00e9\\\"}\"}}]}}]}",
                 R"({"choices":[{"delta":{},"finish_reason":"stop"}],"usage":{"prompt_tokens":5,"completion_tokens":6}})", "[DONE]"});
    // The unsplit run is the reference for all sizes. Its count (text, call, Done) and its first
    // event are checked on their own, since comparing runs only with each other would also pass if
    // all were wrong alike.
    const Decoded whole = decode({body});
    ASSERT_EQ(whole.events.size(), 3u) << whole;
    EXPECT_EQ(whole.events[0], StreamEvent(TextDelta{"h\u00e9llo \u4e16\u754c \U0001F600"}));
    // At size 1 the two newlines that end an event arrive in separate chunks. The last chunk may
    // be shorter, as substr stops at the end of the body.
    for (std::size_t size : {1u, 2u, 3u, 7u, 64u}) {
        std::vector<std::string> chunks;
        for (std::size_t at = 0; at < body.size(); at += size) chunks.push_back(body.substr(at, size));
        EXPECT_EQ(decode(chunks), whole) << "chunks of " << size;
    }
}

TEST(OpenAiSse, ALineOverTheCapFails) {
    const std::string big(chat_exchange::max_stream_line_bytes, 'x');
    EXPECT_EQ(decode({"data: " + big}).error,
              "SSE parse error: SSE frame exceeded 1048576 bytes without a newline delimiter");
    // Many short lines in one large chunk are fine.
    std::string many;
    while (many.size() <= chat_exchange::max_stream_line_bytes) many += ": ping\n";
    // The cap is on a line, not on a chunk. The finish reason and [DONE] are needed here, because
    // without them the run would end in a truncation error and hide the result this checks.
    many += body_of({R"({"choices":[{"finish_reason":"stop"}]})", "[DONE]"});
    EXPECT_EQ(decode({many}).error, std::nullopt);
}

// The decoder is driven by hand because the test needs the Flow that each feed returns, which
// decode does not hand back.
TEST(OpenAiSse, ArgumentsOverTheCapEndTheStream) {
    OpenAiSseDecoder decoder;
    std::vector<StreamEvent> events;
    const std::string piece(1024 * 1024, 'a');
    std::string body = sse_line(R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"c","function":{"name":"W"}}]}}]})");
    // Eight pieces of 1048576 bytes make exactly 8388608, which is still within the limit; the
    // ninth is the first to go past it. The opening event names the call and brings no arguments.
    for (int i = 0; i < 9; ++i) {
        body += sse_line(R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":")" + piece + R"("}}]}}]})");
    }
    std::optional<chat_exchange::Flow> flow;
    // Fed line by line: each payload is below the line cap.
    std::size_t at = 0;
    while (at < body.size()) {
        // The 2 takes in both newlines, so each feed holds one complete event. The search cannot
        // fail, since sse_line ends every event with that pair.
        const std::size_t end = body.find("\n\n", at) + 2;
        auto fed = decoder.feed(std::string_view(body).substr(at, end - at), events);
        ASSERT_TRUE(fed.has_value());
        flow = *fed;
        // Stop means the caller must feed nothing more. The last answer stays in flow for the
        // check after the loop.
        if (*fed == chat_exchange::Flow::Stop) break;
        at = end;
    }
    EXPECT_EQ(flow, chat_exchange::Flow::Stop);
    // The error is the only event: the arguments gathered so far are dropped and not passed on as
    // a call.
    EXPECT_EQ(events, (std::vector<StreamEvent>{
                          ErrorEvent{"tool-call arguments exceeded 8388608 bytes \u2014 aborting stream to bound memory"}}));
}

TEST(OpenAiSse, DumpsEveryPayload) {
    qorva_testkit::TempDir dir;
    qorva_config::DebugConfig dumps;
    dumps.dump_response_path = dir.file("response.txt").string();
    OpenAiSseDecoder decoder(dumps);
    std::vector<StreamEvent> events;
    // The file is read while the decoder still exists, so the dump must have reached the disk by
    // the time feed returns. It holds the payloads without their "data: " prefix, one to a line,
    // with [DONE] among them.
    ASSERT_TRUE(decoder.feed(body_of({R"({"choices":[{"finish_reason":"stop"}]})", "[DONE]"}), events).has_value());
    EXPECT_EQ(dir.read("response.txt"), "{\"choices\":[{\"finish_reason\":\"stop\"}]}\n[DONE]\n");
}

} // namespace openai_stream_test
} // namespace
} // namespace qorva_providers::openai

namespace qorva_providers::openai {
namespace {
namespace openai_stream_test {

TEST(OpenAiSse, ArgumentsOfAllCallsPastTheAnswerBoundEndTheStream) {
    OpenAiSseDecoder decoder;
    // The bound has to be set before the first feed for it to cover the whole answer.
    decoder.set_answer_bound(100);
    std::vector<StreamEvent> events;
    // Two calls of 60 bytes each: neither is over the per-call cap, together they pass 100.
    std::string body;
    // The slots run 0, then 1, because an index that skips ahead is an error of its own. After the
    // first call the arguments stand at 60 bytes, after the second at 120. The shared id does not
    // merge the calls, as the index tells them apart.
    for (int slot = 0; slot < 2; ++slot) {
        body += sse_line(R"({"choices":[{"delta":{"tool_calls":[{"index":)" + std::to_string(slot) +
                         R"(,"id":"c","function":{"name":"W","arguments":")" + std::string(60, 'a') +
                         R"("}}]}}]})");
    }
    // This finish reason sits in the same chunk behind the overflow. It must yield no Done, so the
    // decoder has to drop the rest of a chunk once it stops.
    body += sse_line(R"({"choices":[{"delta":{},"finish_reason":"tool_calls"}]})");
    auto fed = decoder.feed(body, events);
    ASSERT_TRUE(fed.has_value());
    EXPECT_EQ(*fed, chat_exchange::Flow::Stop);
    EXPECT_EQ(events, (std::vector<StreamEvent>{ErrorEvent{answer_bound_error(100)}}));
}

} // namespace openai_stream_test
} // namespace
} // namespace qorva_providers::openai
