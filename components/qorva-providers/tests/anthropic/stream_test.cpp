// The Anthropic stream decoder: event sequences to events, framing, caps and chunking.
#include "anthropic/sse.hpp"
#include "payload_scan.hpp"
#include "provider_test_support.hpp"

#include <qorva_providers/anthropic/shared.hpp>

#include <qorva_base/log.hpp>
#include <qorva_testkit/clock.hpp>
#include <qorva_testkit/temp.hpp>

#include <gtest/gtest.h>

#include <random>

namespace qorva_providers::anthropic_shared {
namespace {

using nlohmann::json;
namespace sse = anthropic_sse;

// Events gathered before a failure stay beside the error, so a test can check that earlier pieces
// were still delivered.
struct Decoded {
    std::vector<StreamEvent> events;
    std::optional<ProviderError> error; // how the stream ended; nothing: normally
};

// Feeds the body in one call and then finishes, on a fresh framer each time. A failed feed returns
// before finish(), so the reported error is the one from the feed. The clock matters for tool
// calls that arrive without an id.
Decoded decode_whole(std::string_view body, const qorva_base::Clock& clock = qorva_base::system_clock()) {
    AnthropicSseFramer framer({}, clock);
    Decoded out;
    if (auto fed = framer.feed(body, out.events); !fed) {
        out.error = fed.error();
        return out;
    }
    if (auto end = framer.finish(out.events); !end) out.error = end.error();
    return out;
}

// The order is input, output, cache creation, cache read, unlike message_start, which has no
// output between them. The input is the total with the cache counts included: message_start(5, 3,
// 0) is expected as done(8, 9, 3, 0, ...).
Done done(std::uint64_t in, std::uint64_t out, std::uint64_t creation, std::uint64_t read,
          StopReason stop, FinishReason finish) {
    return Done{{in, out, creation, read}, stop, finish};
}

/// An answer cut at its output limit: the calls sent before it are whole; `cut` names the call
/// the limit cut, if any.
Done cut_done(std::uint64_t out, std::optional<std::string> cut = std::nullopt) {
    // Input and cache counts are zero because the cases that use this send no message_start.
    Done d = done(0, out, 0, 0, StopReason::MaxTokens, FinishReason::Length);
    d.calls_whole = true;
    d.cut_call = std::move(cut);
    return d;
}

// What finish() reports when neither a message_delta nor an error frame was decoded. A missing
// message_stop does not count as truncation: several cases below leave it out and still end
// normally.
const ProviderError truncated = ProviderError::connection(
    "Anthropic SSE stream closed before a terminal event (message_delta / error) \u2014 response truncated");

// One row of the table: the body to decode and what must come out of it. The stderr text is
// compared in full, so an empty string demands that nothing is printed.
struct DecodeCase {
    std::string name;
    std::string body;
    std::vector<StreamEvent> events;
    std::optional<ProviderError> error;
    std::string stderr_text;
};

// Tool calls are held back until message_delta, while text and thinking pass straight through. In
// the interleaved case the text "z" of block 6 therefore comes before the call of block 5. The
// stop reason then decides what happens to unfinished arguments: {"a": with tool_use still gives a
// call with an empty object, but {"file_pa with max_tokens gives no call and only its name in
// cut_call.
TEST(AnthropicDecoder, EventSequenceTable) {
    // Block numbers come from the content_block_start frames seen, not from a delta's index. A
    // bare text_delta(0, "ok") is thus expected as TextDelta{"ok"} with no block, while the same
    // delta inside text_block(0, ...) carries block 0. In the interleaved case the server_tool_use
    // block yields no event but uses up number 3, so the next thinking block is 4.
    const std::vector<DecodeCase> cases{
        {"text answer with usage",
         sse::join({sse::message_start(100, 0, 40), sse::text_block(0, {"Hel", "lo"}),
                    sse::message_delta("end_turn", 7), sse::message_stop()}),
         {TextDelta{"Hel", 0}, TextDelta{"lo", 0}, done(140, 7, 0, 40, StopReason::EndTurn, FinishReason::Stop)},
         std::nullopt, ""},
        {"tool call from three pieces",
         sse::join({sse::message_start(5, 3, 0), sse::text_block(0, {""}),
                    sse::tool_block(1, "toolu_1", "Read", {R"({"pa)", R"(th":"a)", R"(.txt"})"}),
                    sse::message_delta("tool_use", 9), sse::message_stop()}),
         {TextDelta{"", 0}, ToolCall{"toolu_1", "Read", json{{"path", "a.txt"}}, std::nullopt, 1},
          done(8, 9, 3, 0, StopReason::ToolUse, FinishReason::Stop)},
         std::nullopt, ""},
        {"tool call without arguments",
         sse::join({sse::tool_block(0, "t", "Glob", {}), sse::message_delta("tool_use", 1)}),
         {ToolCall{"t", "Glob", json::object(), std::nullopt, 0}, done(0, 1, 0, 0, StopReason::ToolUse, FinishReason::Stop)},
         std::nullopt, ""},
        {"broken arguments give the empty object",
         sse::join({sse::tool_block(0, "t", "Glob", {R"({"a":)"}), sse::message_delta("tool_use", 1)}),
         {ToolCall{"t", "Glob", json::object(), std::nullopt, 0}, done(0, 1, 0, 0, StopReason::ToolUse, FinishReason::Stop)},
         std::nullopt, ""},
        {"cut before message_delta",
         sse::join({sse::message_start(1), sse::text_block(0, {"a", "b"})}),
         {TextDelta{"a", 0}, TextDelta{"b", 0}}, truncated, ""},
        {"an error event alone ends normally", sse::error("overloaded_error", "Overloaded"),
         {ErrorEvent{"Overloaded"}}, std::nullopt, ""},
        {"an error event without a message",
         sse::frame("error", json{{"type", "error"}, {"error", {{"type", "x"}}}}),
         {ErrorEvent{"Unknown API error"}}, std::nullopt, ""},
        {"an empty error message is kept", sse::error("x", ""), {ErrorEvent{""}}, std::nullopt, ""},
        {"max tokens", sse::message_delta("max_tokens", 8192), {cut_done(8192)}, std::nullopt, ""},
        {"unknown stop reason", sse::message_delta("other", 1),
         {done(0, 1, 0, 0, StopReason::EndTurn, FinishReason::Stop)}, std::nullopt,
         "[qorva-providers] anthropic: unrecognized stop value \"other\", ending the turn as complete\n"},
        {"missing stop reason", sse::message_delta(nullptr, 1),
         {done(0, 1, 0, 0, StopReason::EndTurn, FinishReason::Stop)}, std::nullopt,
         "[qorva-providers] anthropic: the answer ended without a stop value, ending the turn as complete\n"},
        {"the context window's stop is a length stop", sse::message_delta("model_context_window_exceeded", 4),
         {cut_done(4)}, std::nullopt, ""},
        {"a call cut by the length stop is dropped and named",
         sse::join({sse::tool_block(0, "toolu_1", "Read", {"{\"file_pa"}), sse::message_delta("max_tokens", 9)}),
         {cut_done(9, "Read")}, std::nullopt, ""},
        {"message_delta without usage keeps the output count",
         sse::join({sse::frame("message_delta", json{{"type", "message_delta"}, {"delta", {{"stop_reason", "end_turn"}}}})}),
         {done(0, 0, 0, 0, StopReason::EndTurn, FinishReason::Stop)}, std::nullopt, ""},
        {"unusable counts are zero",
         sse::frame("message_start", json{{"type", "message_start"},
                                          {"message", {{"usage", {{"input_tokens", -5},
                                                                  {"cache_creation_input_tokens", 1.5},
                                                                  {"cache_read_input_tokens", "7"}}}}}}) +
             sse::message_delta("end_turn", 2),
         {done(0, 2, 0, 0, StopReason::EndTurn, FinishReason::Stop)}, std::nullopt, ""},
        {"a malformed frame is skipped",
         "event: content_block_delta\ndata: {nope\n\n" + sse::text_delta(0, "ok") + sse::message_delta("end_turn", 1),
         {TextDelta{"ok"}, done(0, 1, 0, 0, StopReason::EndTurn, FinishReason::Stop)}, std::nullopt, ""},
        {"pings, message_stop and unknown names give nothing",
         sse::join({sse::ping(), sse::frame("future_event", json{{"x", 1}}), sse::message_delta("end_turn", 1),
                    sse::message_stop()}),
         {done(0, 1, 0, 0, StopReason::EndTurn, FinishReason::Stop)}, std::nullopt, ""},
        {"events after a terminal event are still delivered",
         sse::message_delta("end_turn", 1) + sse::text_delta(0, "late"),
         {done(0, 1, 0, 0, StopReason::EndTurn, FinishReason::Stop), TextDelta{"late"}}, std::nullopt, ""},
        {"CR LF line ends", "event: content_block_delta\r\ndata: {\"delta\":{\"type\":\"text_delta\",\"text\":\"x\"}}\r\n\r\n"
                            "event: message_delta\r\ndata: {\"delta\":{\"stop_reason\":\"end_turn\"},\"usage\":{\"output_tokens\":3}}\r\n\r\n",
         {TextDelta{"x"}, done(0, 3, 0, 0, StopReason::EndTurn, FinishReason::Stop)}, std::nullopt, ""},
        {"lone CR line ends", "event: content_block_delta\rdata: {\"delta\":{\"type\":\"text_delta\",\"text\":\"y\"}}\r\r"
                              "event: message_delta\rdata: {\"delta\":{\"stop_reason\":\"end_turn\"}}\r\r",
         {TextDelta{"y"}, done(0, 0, 0, 0, StopReason::EndTurn, FinishReason::Stop)}, std::nullopt, ""},
        {"a last event without its blank line is never decoded",
         sse::text_delta(0, "a") + "event: message_delta\ndata: {\"delta\":{\"stop_reason\":\"end_turn\"}}\n",
         {TextDelta{"a"}}, truncated, ""},
        {"signed thinking then a tool call",
         sse::join({sse::thinking_block(0, {"Let me ", "look."}, "EqQBsig=="),
                    sse::tool_block(1, "t1", "Read", {"{}"}), sse::message_delta("tool_use", 4)}),
         {ThinkingDelta{"Let me ", 0}, ThinkingDelta{"look.", 0}, ThinkingSignature{"EqQBsig==", 0},
          ToolCall{"t1", "Read", json::object(), std::nullopt, 1}, done(0, 4, 0, 0, StopReason::ToolUse, FinishReason::Stop)},
         std::nullopt, ""},
        {"thinking without a signature gives no signature event",
         sse::join({sse::thinking_block(0, {"hm"}, ""), sse::message_delta("end_turn", 1)}),
         {ThinkingDelta{"hm", 0}, done(0, 1, 0, 0, StopReason::EndTurn, FinishReason::Stop)}, std::nullopt, ""},
        {"redacted thinking stays opaque",
         sse::join({sse::redacted_block(0, "EmwKAhgBEgy3va3pzix/LafPsn4a"), sse::message_delta("end_turn", 1)}),
         {RedactedThinking{"EmwKAhgBEgy3va3pzix/LafPsn4a", 0}, done(0, 1, 0, 0, StopReason::EndTurn, FinishReason::Stop)},
         std::nullopt, ""},
        // Each piece names its block, numbered as the blocks start; the held calls keep theirs,
        // and a block the conversation cannot hold gives nothing but takes its number.
        {"interleaved thinking, text and calls",
         sse::join({sse::thinking_block(0, {"a"}, "s0"), sse::redacted_block(1, "r1"), sse::text_block(2, {"x", "y"}),
                     sse::block_start(3, json{{"type", "server_tool_use"}, {"id", "srvtoolu_1"}, {"name", "web_search"}, {"input", json::object()}}),
                     sse::delta(3, json{{"type", "input_json_delta"}, {"partial_json", "{\"query\":\"q\"}"}}), sse::block_stop(3),
                     sse::thinking_block(4, {"b"}, "s4"), sse::tool_block(5, "t5", "Read", {"{}"}),
                     sse::text_block(6, {"z"}), sse::message_delta("tool_use", 4)}),
         {ThinkingDelta{"a", 0}, ThinkingSignature{"s0", 0}, RedactedThinking{"r1", 1}, TextDelta{"x", 2},
          TextDelta{"y", 2}, ThinkingDelta{"b", 4}, ThinkingSignature{"s4", 4}, TextDelta{"z", 6},
          ToolCall{"t5", "Read", json::object(), std::nullopt, 5}, done(0, 4, 0, 0, StopReason::ToolUse, FinishReason::Stop)},
         std::nullopt, ""},
        {"escapes and non-ASCII text",
         sse::text_delta(0, "caf\u00e9 \"q\"\n\t\U0001F600") + sse::message_delta("end_turn", 1),
         {TextDelta{"caf\u00e9 \"q\"\n\t\U0001F600"}, done(0, 1, 0, 0, StopReason::EndTurn, FinishReason::Stop)},
         std::nullopt, ""},
    };
    for (const auto& c : cases) {
        // Capturing per case ties a printed warning to the body that caused it; the capture has to
        // be ended before the next one starts.
        testing::internal::CaptureStderr();
        const Decoded got = decode_whole(c.body);
        const std::string err = testing::internal::GetCapturedStderr();
        // Non-fatal checks let the remaining cases run, and the case name tells which row failed.
        EXPECT_EQ(got.events, c.events) << c.name;
        EXPECT_EQ(got.error, c.error) << c.name;
        EXPECT_EQ(err, c.stderr_text) << c.name;
    }
}

TEST(AnthropicDecoder, AMalformedFrameLogsOneWarning) {
    qorva_base::LogCapture capture;
    std::vector<StreamEvent> out;
    AnthropicSseState state;
    // Calls the frame decoder directly, without the framer, so the log records come from this one
    // payload. The text is not JSON and is 308 bytes long: 8 for "{broken " and 300 for the x's.
    anthropic_decode_sse("message_delta", std::string("{broken ") + std::string(300, 'x'), state, out);
    EXPECT_TRUE(out.empty());
    const auto records = capture.records_for("qorva_providers::anthropic");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, qorva_base::LogLevel::Warn);
    EXPECT_EQ(records[0].message, "discarding malformed Anthropic SSE data frame");
    ASSERT_EQ(records[0].fields.size(), 2u);
    // Only the field's name is checked, since its value is the parser's own wording.
    EXPECT_EQ(records[0].fields[0].first, "error");
    // The logged payload is cut to its first 200 bytes: the 8 of "{broken " and 192 of the 300
    // x's.
    EXPECT_EQ(records[0].fields[1],
              (std::pair<std::string, qorva_base::LogValue>{
                  "payload", qorva_base::LogValue("{broken " + std::string(192, 'x'))}));
}

TEST(AnthropicDecoder, AToolCallWithoutAnIdGetsOneOnce) {
    qorva_testkit::FakeClock clock;
    // Both calls arrive with an empty id in one answer, so each needs a generated id and the two
    // must differ.
    const auto got = decode_whole(sse::join({sse::tool_block(0, "", "A", {}), sse::tool_block(1, "", "B", {}),
                                             sse::message_delta("tool_use", 1)}),
                                  clock);
    // Two calls and the closing Done. The check is fatal because the lines below index into the
    // events.
    ASSERT_EQ(got.events.size(), 3u);
    const auto& a = std::get<ToolCall>(got.events[0]);
    const auto& b = std::get<ToolCall>(got.events[1]);
    // The clock is not advanced during the test, so generating the id again here gives the same
    // value as during decoding. The ordinal, 0 for the first call and 1 for the second, is what
    // keeps the two ids apart.
    EXPECT_EQ(a.id, generate_tool_use_id(clock, 0));
    EXPECT_EQ(b.id, generate_tool_use_id(clock, 1));
    EXPECT_NE(a.id, b.id);
}

TEST(AnthropicDecoder, OneEventUpToTheCapPassesOneByteMoreFails) {
    // The event's bytes: "event: content_block_delta" and "data: " plus the payload.
    const std::string name_line = "event: content_block_delta";
    const std::string prefix = R"({"delta":{"type":"text_delta","text":")";
    const std::string suffix = R"("}})";
    // Line breaks are not counted; the 6 is the length of "data: ". The sum is 26 + 6 + 38 + 3 =
    // 73, so with the cap of 1048576 named in the error below the text is 1048503 bytes long.
    const std::size_t fixed = name_line.size() + 6 + prefix.size() + suffix.size();
    const std::string text(max_sse_event_bytes - fixed, 'a');
    const std::string at_cap = name_line + "\ndata: " + prefix + text + suffix + "\n\n";
    const std::string end = sse::message_delta("end_turn", 1);

    // The three events together are larger than the cap, so passing also shows that the limit
    // applies to one event and not to the whole stream.
    const auto ok = decode_whole(sse::text_delta(0, "first") + at_cap + end);
    EXPECT_EQ(ok.error, std::nullopt);
    ASSERT_EQ(ok.events.size(), 3u);
    EXPECT_EQ(std::get<TextDelta>(ok.events[1]).text.size(), text.size());

    // The single extra "b" puts the event one byte past the cap.
    const std::string over = name_line + "\ndata: " + prefix + text + "b" + suffix + "\n\n";
    // Uses its own framer rather than decode_whole, because the test feeds the same framer again
    // after it has failed.
    AnthropicSseFramer framer;
    std::vector<StreamEvent> events;
    auto fed = framer.feed(sse::text_delta(0, "first") + over + end, events);
    ASSERT_FALSE(fed.has_value());
    EXPECT_EQ(fed.error().display(),
              "SSE parse error: SSE event exceeded 1048576 bytes without a \\n\\n delimiter");
    EXPECT_EQ(events, (std::vector<StreamEvent>{TextDelta{"first"}})); // delivered before the cap
    EXPECT_FALSE(framer.feed(end, events).has_value());                // stays failed
}

TEST(AnthropicDecoder, AnUnframedFloodFailsWithoutWaitingForTheEnd) {
    AnthropicSseFramer framer;
    std::vector<StreamEvent> events;
    // Holds no line break, so the repeated pieces form one line that never ends.
    const std::string piece(64 * 1024, 'z');
    // A default-constructed expected<void, ...> holds success, which lets the loop below start.
    std::expected<void, ProviderError> fed;
    std::size_t fed_bytes = 0;
    // The second condition stops the loop at about twice the cap, so a framer that never fails
    // gives a failed check instead of a hang.
    while (fed && fed_bytes <= 2 * max_sse_event_bytes) {
        // Only the first piece carries the field name; its 6 bytes are not added to fed_bytes.
        fed = framer.feed(fed_bytes == 0 ? "data: " + piece : piece, events);
        fed_bytes += piece.size();
    }
    ASSERT_FALSE(fed.has_value());
    // The failure must come by the piece that crosses the cap. With 64 KiB pieces, 16 of them
    // already make 1048576 bytes, so at most 17 may be taken.
    EXPECT_LE(fed_bytes, max_sse_event_bytes + piece.size());
    EXPECT_EQ(fed.error().kind(), ProviderError::Kind::SseParse);
}

// Builds one answer with thinking, a signature, text, a ping and a tool call. The many multi-byte
// characters are there so that small chunks cut inside a UTF-8 sequence as well as inside a line
// or a JSON string.
std::string recorded_stream() {
    std::vector<std::string> frames{sse::message_start(1200, 300, 40)};
    frames.push_back(sse::thinking_block(0, {"Il faut ", "r\u00e9fl\u00e9chir ", "\u2026 \U0001F914"}, "c2lnbmF0dXJl"));
    std::vector<std::string> pieces;
    for (int i = 0; i < 40; ++i) pieces.push_back("mot " + std::to_string(i) + " \u00e9t\u00e9 \u65e5\u672c ");
    frames.push_back(sse::text_block(1, pieces));
    frames.push_back(sse::ping());
    // Joined, the pieces read {"path":"résumé.md","n":3}; they break inside the word and before
    // the number, so the arguments can be parsed only once all have arrived.
    frames.push_back(sse::tool_block(2, "toolu_9", "Edit", {R"({"path":"r\u00e9)", R"(sum\u00e9.md","n":)", "3}"}));
    frames.push_back(sse::message_delta("tool_use", 77));
    frames.push_back(sse::message_stop());
    return sse::join(frames);
}

TEST(AnthropicDecoder, RandomChunkSizesGiveIdenticalEvents) {
    const std::string body = recorded_stream();
    const Decoded whole = decode_whole(body);
    // The whole-body result is the reference for all rounds, so it is checked first; otherwise the
    // rounds could agree on a wrong answer.
    ASSERT_EQ(whole.error, std::nullopt);
    // Three thinking pieces, forty text pieces, the signature, the tool call and Done, 46 in all.
    // The message_start, ping and message_stop frames add no events.
    ASSERT_EQ(whole.events.size(), 3u + 40u + 1u + 1u + 1u);

    // The fixed seed makes a failing round repeatable with the same standard library.
    std::mt19937 random(20260101);
    for (int round = 0; round < 200; ++round) {
        // The first hundred rounds use chunks of 1 to 7 bytes, which split field names, line ends
        // and characters. The later ones go up to 400 bytes, so a chunk can also end one frame and
        // hold others whole.
        std::uniform_int_distribution<std::size_t> size(1, round < 100 ? 7 : 400);
        AnthropicSseFramer framer;
        std::vector<StreamEvent> events;
        std::size_t pos = 0;
        while (pos < body.size()) {
            // The last chunk is clipped to what is left of the body.
            const std::size_t n = std::min(size(random), body.size() - pos);
            ASSERT_TRUE(framer.feed(std::string_view(body).substr(pos, n), events).has_value());
            pos += n;
        }
        // finish() must succeed as well, which shows that the terminal event was recognised
        // however it was split.
        ASSERT_TRUE(framer.finish(events).has_value());
        // A fatal check stops at the first differing round and prints its number.
        ASSERT_EQ(events, whole.events) << "round " << round;
    }
}

TEST(AnthropicDecoder, AResponseDumpGetsEveryPayload) {
    qorva_testkit::TempDir dir;
    // The second option is the path of the dump file.
    AnthropicSseFramer framer({std::nullopt, dir.file("resp.txt").string()});
    std::vector<StreamEvent> events;
    ASSERT_TRUE(framer.feed(sse::ping() + sse::message_delta("end_turn", 1), events).has_value());
    // The file is read without calling finish(), so the payloads must have reached it by the time
    // feed() returns. Each takes one line, without its event name, and the ping is there although
    // it yields no event. The keys stand in sorted order because nlohmann::json keeps objects
    // sorted by default.
    EXPECT_EQ(dir.read("resp.txt"),
              "{\"type\":\"ping\"}\n"
              "{\"delta\":{\"stop_reason\":\"end_turn\",\"stop_sequence\":null},\"type\":\"message_delta\",\"usage\":{\"output_tokens\":1}}\n");
}

// ---------------------------------------------------------------------------------------------
// The fast reader of content_block_delta payloads against what the ordinary reader would give.

TEST(ScanContentBlockDelta, Table) {
    using detail::DeltaKind;
    using detail::ScannedDelta;
    // An empty expected value and a kind of None mean different things: with the first the scanner
    // gives no answer, with the second it has read the payload and found no usable delta.
    struct Case {
        std::string payload;
        std::optional<ScannedDelta> expected; // nothing: left to the ordinary reader
    };
    auto hit = [](DeltaKind kind, std::string value) {
        return std::optional<ScannedDelta>(ScannedDelta{kind, std::move(value)});
    };
    // For payloads that are well formed but hold nothing to deliver, such as an unknown delta
    // type, a delta that is not an object, or no delta at all.
    const std::optional<ScannedDelta> none = ScannedDelta{DeltaKind::None, ""};
    const std::vector<Case> cases{
        {R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Hi"}})", hit(DeltaKind::Text, "Hi")},
        {R"( { "delta" : { "text" : "a\nb\u00e9\ud83d\ude00\/" , "type" : "text_delta" } } )", hit(DeltaKind::Text, "a\nb\u00e9\U0001F600/")},
        {R"({"delta":{"type":"thinking_delta","thinking":"t"}})", hit(DeltaKind::Thinking, "t")},
        {R"({"delta":{"type":"input_json_delta","partial_json":"{\"a\":"}})", hit(DeltaKind::InputJson, "{\"a\":")},
        {R"({"delta":{"type":"signature_delta","signature":"s=="}})", hit(DeltaKind::Signature, "s==")},
        {R"({"delta":{"type":"text_delta","text":"a","text":"b"}})", hit(DeltaKind::Text, "b")},
        {R"({"delta":{"type":"text_delta","text":"a","text":1}})", none},
        {R"({"delta":{"type":"text_delta"},"delta":{"type":"thinking_delta","thinking":"x"}})", hit(DeltaKind::Thinking, "x")},
        {R"({"delta":{"type":"text_delta","text":"a","extra":{"n":[1,-2.5e3,true,null,{}]}}})", hit(DeltaKind::Text, "a")},
        {R"({"delta":{"type":7,"text":"a"}})", none},
        {R"({"delta":"text"})", none},
        {R"({"delta":{"type":"citations_delta","citation":{}}})", none},
        {R"({"index":0})", none},
        {R"({})", none},
        {"{\"d\\u0065lta\":{\"type\":\"text_delta\",\"text\":\"k\"}}", hit(DeltaKind::Text, "k")},
        // Left to the ordinary reader:
        {R"([1])", std::nullopt},
        {R"({"delta":{"type":"text_delta","text":"a"}} x)", std::nullopt},
        {R"({"delta":{"type":"text_delta","text":"a"})", std::nullopt},
        {R"({"delta":{"type":"text_delta","text":"\ud800"}})", std::nullopt},
        {R"({"delta":{"type":"text_delta","text":"a"},"n":01})", std::nullopt},
        {"{\"delta\":{\"type\":\"text_delta\",\"text\":\"a\tb\"}}", std::nullopt},
        {"{\"delta\":{\"type\":\"text_delta\",\"text\":\"\xff\"}}", std::nullopt},
        {"{\"x\":" + std::string(200, '[') + std::string(200, ']') + "}", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto got = detail::scan_content_block_delta(c.payload);
        // Fatal, so that the lines below never read the expected value when only the scanner gave
        // a result.
        ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.payload;
        // When both are empty there is nothing more to compare.
        if (got) {
            EXPECT_EQ(got->kind, c.expected->kind) << c.payload;
            EXPECT_EQ(got->value, c.expected->value) << c.payload;
        }
    }
}

} // namespace
} // namespace qorva_providers::anthropic_shared

namespace qorva_providers::anthropic_shared {
namespace {

// Covers the two kinds of pieces that build up over an answer without being plain text: tool
// arguments and signatures. Each body goes on with a normal ending after the bound is passed, so
// the test also shows that those later frames yield nothing.
TEST(AnthropicDecoder, ToolInputOrSignaturePiecesPastTheAnswerBoundEndTheAnswer) {
    struct Case {
        std::string name;
        std::string body;
    };
    // With the bound of 64 set below, the arguments alone pass it at the seventh piece: six make
    // 60 bytes, seven make 70.
    const std::vector<std::string> pieces(10, std::string(10, 'a')); // 100 bytes in all
    const Case cases[] = {
        {"tool input", sse::join({sse::message_start(1), sse::tool_block(0, "t1", "Read", pieces),
                                  sse::message_delta("tool_use", 5), sse::message_stop()})},
        {"thinking signature",
         sse::join({sse::message_start(1), sse::thinking_block(0, {"x"}, std::string(100, 's')),
                    sse::message_delta("end_turn", 5), sse::message_stop()})},
    };
    for (const auto& c : cases) {
        AnthropicSseFramer framer;
        // Set before the first feed so that it covers the answer from its start.
        framer.set_answer_bound(64);
        std::vector<StreamEvent> events;
        // Passing the bound is reported as an event and feed() still succeeds, unlike the size cap
        // on a single event, which makes feed() itself fail.
        ASSERT_TRUE(framer.feed(c.body, events).has_value()) << c.name;
        // Nothing after the error: no call, no Done.
        ASSERT_FALSE(events.empty()) << c.name;
        // Being last matters: the body still holds a message_delta, and its Done must not follow
        // the error.
        EXPECT_EQ(events.back(), StreamEvent(ErrorEvent{answer_bound_error(64)})) << c.name;
        for (const auto& event : events) EXPECT_FALSE(std::holds_alternative<ToolCall>(event)) << c.name;
        // The arguments collected so far must be dropped as well, so that the partial call is not
        // kept in the state.
        EXPECT_EQ(framer.state().tool_arguments, "") << c.name;
    }
}

} // namespace
} // namespace qorva_providers::anthropic_shared
