#include <gtest/gtest.h>
#include <qorva_egress/stream_decoders.hpp>
#include <random>
#include <string>
#include <vector>

namespace qorva_egress {
namespace {

SseEvent ev(std::string name, std::string data, std::string id = "",
            std::optional<std::uint64_t> retry = std::nullopt) {
    return SseEvent{std::move(name), std::move(data), std::move(id), retry};
}

std::vector<SseEvent> decode_chunks(const std::vector<std::string>& chunks,
                                    std::size_t cap = default_max_sse_event_bytes) {
    SseDecoder decoder(cap);
    std::vector<SseEvent> events;
    for (const auto& chunk : chunks) {
        EXPECT_TRUE(decoder.feed(chunk, events).has_value());
    }
    EXPECT_TRUE(decoder.finish(events).has_value());
    return events;
}

struct SseCase {
    const char* name;
    std::vector<std::string> chunks;
    std::vector<SseEvent> expected;
};

class SseTable : public ::testing::TestWithParam<SseCase> {};

TEST_P(SseTable, DecodesEvents) {
    EXPECT_EQ(decode_chunks(GetParam().chunks), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Framing, SseTable,
    ::testing::Values(
        SseCase{"lf", {"data: a\n\ndata: b\n\n"}, {ev("message", "a"), ev("message", "b")}},
        SseCase{"crlf", {"event: e\r\ndata: a\r\n\r\n"}, {ev("e", "a")}},
        SseCase{"lone_cr", {"data: a\r\rdata: b\r\r"}, {ev("message", "a"), ev("message", "b")}},
        // A CR at a chunk's end and the LF that starts the next chunk are one line end: the
        // two data lines belong to one event.
        SseCase{"cr_lf_split", {"data: a\r", "\ndata: b\r", "\n\r", "\n"}, {ev("message", "a\nb")}},
        SseCase{
            "cr_then_lf_in_one_chunk_after_split", {"data: a\r", "\n\r\n"}, {ev("message", "a")}},
        SseCase{"lone_cr_at_chunk_end", {"data: a\r", "data: b\r\r"}, {ev("message", "a\nb")}},
        SseCase{"multi_line_data",
                {"data: one\ndata: two\ndata: three\n\n"},
                {ev("message", "one\ntwo\nthree")}},
        SseCase{"no_space_and_two_spaces",
                {"data:a\n\ndata:  b\n\n"},
                {ev("message", "a"), ev("message", " b")}},
        SseCase{"comments", {": ping\n\n:\ndata: x\n: inside\n\n"}, {ev("message", "x")}},
        SseCase{"event_without_data", {"event: lonely\n\ndata: x\n\n"}, {ev("message", "x")}},
        SseCase{
            "empty_data_line", {"data\n\n", "data:\n\n"}, {ev("message", ""), ev("message", "")}},
        SseCase{"id_and_retry",
                {"id: 7\nretry: 1500\ndata: x\n\ndata: y\n\n"},
                {ev("message", "x", "7", 1500), ev("message", "y", "7")}},
        SseCase{"bad_retry_and_unknown_field",
                {"retry: 15a\nfoo: bar\ndata: x\n\n"},
                {ev("message", "x")}},
        SseCase{"id_with_nul_ignored",
                {std::string("id: a\0b\ndata: x\n\n", 17)},
                {ev("message", "x")}},
        SseCase{"utf8_split",
                {"data: caf\xC3", "\xA9 \xE2\x82", "\xAC\n\n"},
                {ev("message", "café €")}},
        SseCase{"invalid_utf8", {"data: \xFFok\n\n"}, {ev("message", "\xEF\xBF\xBDok")}},
        SseCase{"bom_split",
                {"\xEF\xBB", "\xBF"
                             "data: a\n\n"},
                {ev("message", "a")}},
        SseCase{"one_byte_chunks",
                {"d", "a", "t", "a", ":", " ", "z", "\r", "\n", "\r", "\n"},
                {ev("message", "z")}},
        SseCase{"unterminated_event_dropped", {"data: a\n\ndata: b\n"}, {ev("message", "a")}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SseDecoder, LastLineWithoutEndStillSetsTheId) {
    SseDecoder decoder;
    std::vector<SseEvent> events;
    ASSERT_TRUE(decoder.feed("data: a\n\nid: 42", events));
    ASSERT_TRUE(decoder.finish(events));
    EXPECT_EQ(events, (std::vector<SseEvent>{ev("message", "a")}));
    EXPECT_EQ(decoder.last_event_id(), "42");
}

TEST(SseDecoder, EventOverTheCapFailsAndStaysFailed) {
    SseDecoder decoder(16);
    std::vector<SseEvent> events;
    // Exactly 16 bytes of lines ("data: 0123456789", line ends not counted) pass.
    ASSERT_TRUE(decoder.feed("data: 0123456789\n\n", events));
    ASSERT_EQ(events.size(), 1u);
    ASSERT_TRUE(decoder.feed("data: ok\n\ndata: 0123456789", events));
    const auto over = decoder.feed("a", events);
    ASSERT_FALSE(over.has_value());
    EXPECT_EQ(over.error(), DecodeError(DecodeError::Kind::EventTooLarge, 16));
    EXPECT_EQ(over.error().display(), "server-sent event exceeds the limit of 16 bytes");
    EXPECT_EQ(events, (std::vector<SseEvent>{ev("message", "0123456789"), ev("message", "ok")}));
    EXPECT_FALSE(decoder.feed("\n\n", events).has_value());
    EXPECT_FALSE(decoder.finish(events).has_value());
    EXPECT_EQ(events.size(), 2u);
}

TEST(SseDecoder, CapCountsEveryLineOfOneEvent) {
    SseDecoder decoder(20);
    std::vector<SseEvent> events;
    ASSERT_TRUE(decoder.feed("data: 1234\ndata: 5678\n", events)); // 20 bytes: still allowed
    const auto result = decoder.feed("data: 9\n\n", events);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), DecodeError::Kind::EventTooLarge);
    EXPECT_TRUE(events.empty());
}

TEST(SseDecoder, CapIsPerEvent) {
    SseDecoder decoder(10);
    std::vector<SseEvent> events;
    for (int i = 0; i < 100; ++i)
        ASSERT_TRUE(decoder.feed("data: 1234\n\n", events));
    EXPECT_EQ(events.size(), 100u);
}

// A recorded stream with every kind of line end, comments, ids, names and multi-byte text.
std::string recorded_stream() {
    std::string s;
    s += "\xEF\xBB\xBF: stream start\n";
    for (int i = 0; i < 40; ++i) {
        const char* end = i % 3 == 0 ? "\n" : (i % 3 == 1 ? "\r\n" : "\r");
        s += std::string("event: delta") + end;
        s += "id: " + std::to_string(i) + end;
        s += "data: {\"text\":\"Grüße, 世界 🌍 #" + std::to_string(i) + "\"}" + end;
        if (i % 4 == 0) s += std::string("data: second line") + end;
        if (i % 5 == 0) s += std::string(": keep-alive") + end;
        s += end;
    }
    s += "data: [DONE]\n\n";
    return s;
}

TEST(SseDecoder, RandomChunkingGivesTheSameEvents) {
    const std::string stream = recorded_stream();
    const auto reference = decode_chunks({stream});
    ASSERT_EQ(reference.size(), 41u);
    EXPECT_EQ(reference[0], ev("delta", "{\"text\":\"Grüße, 世界 🌍 #0\"}\nsecond line", "0"));
    EXPECT_EQ(reference[40], ev("message", "[DONE]", "39"));
    for (unsigned seed = 1; seed <= 200; ++seed) {
        std::mt19937 random(seed);
        std::uniform_int_distribution<std::size_t> size(1, 17);
        std::vector<std::string> chunks;
        for (std::size_t pos = 0; pos < stream.size();) {
            const std::size_t n = std::min(size(random), stream.size() - pos);
            chunks.push_back(stream.substr(pos, n));
            pos += n;
        }
        ASSERT_EQ(decode_chunks(chunks), reference) << "seed " << seed;
    }
}

// ---- NDJSON ----

struct NdjsonCase {
    const char* name;
    std::vector<std::string> chunks;
    std::vector<std::string> expected;
};

class NdjsonTable : public ::testing::TestWithParam<NdjsonCase> {};

TEST_P(NdjsonTable, SplitsLines) {
    NdjsonSplitter splitter;
    std::vector<std::string> lines;
    for (const auto& chunk : GetParam().chunks)
        ASSERT_TRUE(splitter.feed(chunk, lines));
    ASSERT_TRUE(splitter.finish(lines));
    EXPECT_EQ(lines, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, NdjsonTable,
    ::testing::Values(
        NdjsonCase{"whole", {"{\"a\":1}\n{\"b\":2}\n"}, {"{\"a\":1}", "{\"b\":2}"}},
        NdjsonCase{"split", {"{\"a\"", ":1}\n{", "\"b\":2}\n"}, {"{\"a\":1}", "{\"b\":2}"}},
        NdjsonCase{"crlf_and_blank", {"{}\r\n\r\n  \n{}\n"}, {"{}", "{}"}},
        NdjsonCase{"last_line_without_lf", {"{}\n{\"done\":true}"}, {"{}", "{\"done\":true}"}},
        NdjsonCase{"utf8_split", {"{\"t\":\"\xC3", "\xA9\"}\n"}, {"{\"t\":\"é\"}"}},
        NdjsonCase{"invalid_utf8", {"{\"t\":\"\xFF\"}\n"}, {"{\"t\":\"\xEF\xBF\xBD\"}"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(NdjsonSplitter, LineOverTheCapFails) {
    NdjsonSplitter splitter(8);
    std::vector<std::string> lines;
    ASSERT_TRUE(splitter.feed("12345678\n1234", lines));
    const auto result = splitter.feed("56789", lines);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().display(), "NDJSON line exceeds the limit of 8 bytes");
    EXPECT_EQ(lines, (std::vector<std::string>{"12345678"}));
    EXPECT_FALSE(splitter.finish(lines).has_value());
}

} // namespace
} // namespace qorva_egress
