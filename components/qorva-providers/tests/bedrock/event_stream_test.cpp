/*
 * Checks how AWS event-stream bytes become provider events, one frame at a time through
 * parse_event_stream_frame and as a stream through BedrockStreamDecoder. Ordinary input comes from
 * event_frame, which base64-encodes a model event into a framed message; the tests for odd lengths
 * write the prelude by hand. The decoder is stateful: feed appends events to the caller's vector
 * and keeps unfinished bytes for the next call, and finish then decides whether the answer was
 * complete. Separate inputs therefore get separate decoders.
 */
#include <qorva_providers/bedrock/event_stream.hpp>

#include "bedrock/frames.hpp"

#include <qorva_base/base64.hpp>

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

namespace {
namespace event_stream_test {

namespace es = qorva_providers::aws_event_stream;
using qorva_providers::Done;
using qorva_providers::ErrorEvent;
using qorva_providers::FinishReason;
using qorva_providers::ProviderError;
using qorva_providers::StopReason;
using qorva_providers::StreamEvent;
using qorva_providers::TextDelta;

using bedrock_frames::event_frame;
using bedrock_frames::put_u32;
using bedrock_frames::frame;

// The output count of 1 is provisional: message_delta later reports 7, so the expected Done holds
// 12 input and 7 output tokens.
const std::string message_start =
    R"({"type":"message_start","message":{"usage":{"input_tokens":12,"output_tokens":1}}})";
const std::string block_start =
    R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})";
const std::string text_delta =
    R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Hello"}})";
const std::string block_stop = R"({"type":"content_block_stop","index":0})";
const std::string message_delta =
    R"({"type":"message_delta","delta":{"stop_reason":"end_turn"},"usage":{"output_tokens":7}})";

// Events are compared whole, so the cache lifetime has to be set here too, or an otherwise equal
// Done would not match.
Done done_of(std::uint64_t input, std::uint64_t output) {
    Done done;
    done.usage.input_tokens = input;
    done.usage.output_tokens = output;
    done.stop_reason = StopReason::EndTurn;
    done.finish_reason = FinishReason::Stop;
    // Bedrock's cache markers carry no lifetime: five minutes.
    done.cache_ttl = qorva_providers::CacheTtl::FiveMinutes;
    return done;
}

TEST(AwsEventStream, FramesDecodeToEventsAcrossSplitChunks) {
    const std::string body = event_frame(message_start) + event_frame(block_start) +
                             event_frame(text_delta) + event_frame(block_stop) +
                             event_frame(message_delta);
    // Five messages give two events: the start and stop messages change decoder state or are
    // passed over without producing an event.
    const std::vector<StreamEvent> expected = {TextDelta{"Hello", 0}, done_of(12, 7)};
    // Pieces of 1 and 7 bytes cut through preludes, headers and payloads alike, while body.size()
    // delivers all five messages in one call. The result must not depend on the cuts.
    for (const std::size_t piece : {body.size(), std::size_t{1}, std::size_t{7}, std::size_t{100}}) {
        es::BedrockStreamDecoder decoder;
        std::vector<StreamEvent> events;
        for (std::size_t at = 0; at < body.size(); at += piece)
            ASSERT_TRUE(decoder.feed(std::string_view(body).substr(at, piece), events).has_value());
        // The comparison waits for finish, so the test does not fix which of the two calls
        // delivers the Done.
        ASSERT_TRUE(decoder.finish(events).has_value());
        EXPECT_EQ(events, expected) << "piece " << piece;
    }
}

TEST(AwsEventStream, HalfAMessageYieldsNothingUntilItIsComplete) {
    const std::string message = event_frame(text_delta);
    es::BedrockStreamDecoder decoder;
    std::vector<StreamEvent> events;
    // The first 20 bytes are the 12-byte prelude plus 8 bytes of headers, so the cut falls inside
    // the first header's name. The whole block_start before it yields no event, which is why the
    // vector must still be empty.
    ASSERT_TRUE(decoder.feed(event_frame(block_start) + message.substr(0, 20), events).has_value());
    EXPECT_TRUE(events.empty());
    ASSERT_TRUE(decoder.feed(message.substr(20), events).has_value());
    EXPECT_EQ(events, (std::vector<StreamEvent>{TextDelta{"Hello", 0}}));
}

TEST(AwsEventStream, ParsedFrameCarriesHeadersAndPayload) {
    // The frame is 41 bytes: 16 fixed, 22 for the one header (1 + 13 + 1 + 2 + 5) and 3 of
    // payload. With the tail there are 45, and total_len must report 41 so that a caller knows
    // where the next frame begins.
    const std::string bytes = frame({{":message-type", "event"}}, "xyz") + "tail";
    auto parsed = es::parse_event_stream_frame(bytes);
    // Two layers: the outer value says the lengths were acceptable, the inner one that a whole
    // frame was there.
    ASSERT_TRUE(parsed.has_value());
    ASSERT_TRUE(parsed->has_value());
    EXPECT_EQ(**parsed, (es::EventStreamFrame{{{":message-type", "event"}}, "xyz",
                                              static_cast<std::uint32_t>(bytes.size() - 4)}));
}

TEST(AwsEventStream, BadLengthsFailAsSoonAsThePreludeIsThere) {
    struct Case {
        std::uint32_t total_len;
        std::uint32_t headers_len;
        std::string expected;
    };
    // 16 bytes is the 12-byte prelude plus the trailing CRC, so 15 is one too few. In the last row
    // 20 - 16 leaves room for 4 header bytes, and 5 are declared.
    const std::vector<Case> table = {
        {15, 0, "SSE parse error: AWS event-stream frame declares total_len=15 (< 16-byte minimum)"},
        {0, 0, "SSE parse error: AWS event-stream frame declares total_len=0 (< 16-byte minimum)"},
        {20, 5, "SSE parse error: AWS event-stream frame declares headers_len=5 exceeding total_len-16=4"},
    };
    for (const auto& c : table) {
        std::string prelude;
        put_u32(prelude, c.total_len);
        put_u32(prelude, c.headers_len);
        // Fills the CRC slot to complete the 12-byte prelude; the rest of the declared message is
        // not needed for the failure.
        put_u32(prelude, 0);
        auto parsed = es::parse_event_stream_frame(prelude);
        ASSERT_FALSE(parsed.has_value());
        EXPECT_EQ(parsed.error().display(), c.expected);
        es::BedrockStreamDecoder decoder;
        std::vector<StreamEvent> events;
        auto fed = decoder.feed(prelude, events);
        ASSERT_FALSE(fed.has_value());
        EXPECT_EQ(fed.error().display(), c.expected);
        EXPECT_FALSE(decoder.feed(event_frame(text_delta), events).has_value()); // stays failed
    }
}

TEST(AwsEventStream, EmptyMessagesAndWrongChecksumsAreAccepted) {
    std::string empty;
    // The smallest legal frame, with neither headers nor payload. Its payload comes back as an
    // empty optional, not as an empty string.
    put_u32(empty, 16);
    put_u32(empty, 0);
    put_u32(empty, 0xDEADBEEF); // wrong prelude CRC
    put_u32(empty, 0xDEADBEEF); // wrong message CRC
    auto parsed = es::parse_event_stream_frame(empty);
    ASSERT_TRUE(parsed.has_value() && parsed->has_value());
    EXPECT_EQ((*parsed)->total_len, 16u);
    EXPECT_FALSE((*parsed)->payload.has_value());

    std::string corrupted = event_frame(text_delta);
    // Flips bits in the last byte, which belongs to the message CRC, so the payload itself stays
    // intact and still decodes.
    corrupted[corrupted.size() - 1] ^= 0x55;
    es::BedrockStreamDecoder decoder;
    std::vector<StreamEvent> events;
    ASSERT_TRUE(decoder.feed(empty + event_frame(block_start) + corrupted, events).has_value());
    EXPECT_EQ(events, (std::vector<StreamEvent>{TextDelta{"Hello", 0}}));
}

TEST(AwsEventStream, BufferCapIsExactly8MiB) {
    // A declared message larger than the cap, fed up to exactly the cap: accepted, still waiting.
    std::string big;
    // 9,000,000 is above the cap of 8 * 1024 * 1024 = 8,388,608, so this message cannot complete
    // before the buffer is full.
    put_u32(big, 9'000'000);
    put_u32(big, 0);
    put_u32(big, 0);
    big.resize(es::max_buffer_bytes, 'x');
    es::BedrockStreamDecoder decoder;
    std::vector<StreamEvent> events;
    ASSERT_TRUE(decoder.feed(big, events).has_value());
    auto fed = decoder.feed("y", events);
    ASSERT_FALSE(fed.has_value());
    EXPECT_EQ(fed.error().display(),
              "SSE parse error: AWS event-stream buffer exceeded 8388608 bytes without a complete "
              "message frame");

    // One byte over in a single chunk fails even when that chunk starts with whole messages.
    std::string chunk = event_frame(block_start) + event_frame(text_delta);
    // The two good messages stay at the front and z bytes pad the chunk to one over the cap. No
    // event may come out, so the size is judged before anything is decoded.
    chunk.resize(es::max_buffer_bytes + 1, 'z');
    es::BedrockStreamDecoder second;
    events.clear();
    EXPECT_FALSE(second.feed(chunk, events).has_value());
    EXPECT_TRUE(events.empty());
}

TEST(AwsEventStream, ExceptionMessageEndsWithItsTypeAndText) {
    const std::string exception =
        frame({{":exception-type", "throttlingException"}, {":content-type", "application/json"},
               {":message-type", "exception"}},
              R"({"message":"Too many requests, please wait before trying again."})");
    es::BedrockStreamDecoder decoder;
    std::vector<StreamEvent> events;
    // The exception is reported as an event, so feed still succeeds, and the text_delta behind it
    // in the same chunk is dropped.
    ASSERT_TRUE(decoder.feed(event_frame(message_start) + event_frame(block_start) +
                                 event_frame(text_delta) + exception + event_frame(text_delta),
                             events)
                    .has_value());
    // Having ended this way, the decoder lets finish succeed although no message_delta arrived;
    // otherwise a second, misleading truncation error would follow.
    EXPECT_TRUE(decoder.ended());
    ASSERT_TRUE(decoder.finish(events).has_value());
    EXPECT_EQ(events, (std::vector<StreamEvent>{
                          TextDelta{"Hello", 0},
                          ErrorEvent{"Bedrock stream exception throttlingException: Too many "
                                     "requests, please wait before trying again."}}));
}

TEST(AwsEventStream, StreamCutBeforeMessageDeltaIsATruncationError) {
    // The second body is empty: a stream that closes without a byte counts as truncated too, not
    // as an empty answer.
    for (const std::string& body :
         {event_frame(message_start) + event_frame(block_start) + event_frame(text_delta),
          std::string()}) {
        es::BedrockStreamDecoder decoder;
        std::vector<StreamEvent> events;
        ASSERT_TRUE(decoder.feed(body, events).has_value());
        auto end = decoder.finish(events);
        ASSERT_FALSE(end.has_value());
        EXPECT_EQ(end.error().display(),
                  "Connection error: Bedrock event stream ended before message_delta stop_reason — "
                  "response truncated");
    }
}

TEST(AwsEventStream, UnusablePayloadsAreSkipped) {
    // The rows fail at successive stages: outer JSON, the bytes member, its type, base64, UTF-8
    // and finally the inner JSON. None of them may end the stream.
    const std::vector<std::string> skipped = {
        frame({}, "not json"),
        frame({}, R"({"other":1})"),
        frame({}, R"({"bytes":5})"),
        frame({}, R"({"bytes":"not base64!"})"),
        frame({}, R"({"bytes":"SGVsbG8"})"),                             // padding missing
        frame({}, R"({"bytes":")" + qorva_base::base64_encode("\xff\xfe") + "\"}"), // not UTF-8
        frame({}, R"({"bytes":")" + qorva_base::base64_encode("{oops") + "\"}"),    // event not JSON
    };
    es::BedrockStreamDecoder decoder;
    std::vector<StreamEvent> events;
    std::string body = event_frame(message_start) + event_frame(block_start);
    for (const auto& message : skipped) body += message;
    // Good messages follow the bad ones to show that the open block and the input count of 12
    // survive the skipping.
    body += event_frame(text_delta) + event_frame(message_delta);
    ASSERT_TRUE(decoder.feed(body, events).has_value());
    ASSERT_TRUE(decoder.finish(events).has_value());
    EXPECT_EQ(events, (std::vector<StreamEvent>{TextDelta{"Hello", 0}, done_of(12, 7)}));
}

} // namespace event_stream_test
} // namespace
