/*
 * Pins down how a JSON trace is decoded, printed, compared and checked against a runtime version.
 * Most cases build a document in memory with one helper, pass it to the parser and then inspect
 * either the resulting events or the error text. File loading is exercised only for its failures,
 * and the version check runs on traces built directly, without parsing. Many expectations are
 * exact strings, so rewording an error or the event text breaks them.
 */
#include <qorva_replay/replay.hpp>

#include <qorva_testkit/temp.hpp>

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace qorva_replay {
namespace {

// The doubled braces are fmt's escapes for literal ones. Arguments go in without JSON escaping, so
// `events` must already be comma-separated JSON objects; an empty string yields `"events":[]`.
std::string trace_json(std::string_view version, std::string_view session, std::string_view events) {
    return fmt::format(R"({{"qorva_version":"{}","session_id":"{}","events":[{}]}})", version,
                       session, events);
}

constexpr std::string_view kUser = R"({"type":"UserMessage","ts_ms":1,"text":"hi"})";
constexpr std::string_view kLlm =
    R"({"type":"LlmCall","ts_ms":2,"provider":"anthropic","model":"m","prompt_tokens":10,"completion_tokens":3,"response":"yo"})";
// Here `type` comes last, so decoding cannot rely on the tag preceding the fields it governs.
constexpr std::string_view kTool =
    R"({"ts_ms":3,"tool":"Read","input":{"path":"/a","n":[1,2.5,null,true,"s\"q"]},"output":null,"duration_ms":5,"type":"ToolCall"})";
constexpr std::string_view kEnd = R"({"type":"SessionEnd","ts_ms":9,"reason":"done"})";

TEST(ReplayTrace, ParsesEveryKind) {
    auto trace = parse_trace(trace_json("0.10.0", "abc",
                                        fmt::format("{},{},{},{}", kUser, kLlm, kTool, kEnd)));
    // Stops the test before `trace->` is used on an error; the streamed `error()` is evaluated
    // only when the assertion fails.
    ASSERT_TRUE(trace.has_value()) << trace.error().display();
    EXPECT_EQ(trace->qorva_version, "0.10.0");
    EXPECT_EQ(trace->session_id, "abc");
    ASSERT_EQ(trace->events.size(), 4u);
    EXPECT_EQ(event_text(trace->events[0]), "UserMessage { ts_ms: 1, text: \"hi\" }");
    EXPECT_EQ(event_text(trace->events[1]),
              "LlmCall { ts_ms: 2, provider: \"anthropic\", model: \"m\", prompt_tokens: 10, "
              "completion_tokens: 3, response: \"yo\" }");
    // The input's keys print in sorted order, `n` before `path`, although the source has them the
    // other way round.
    EXPECT_EQ(event_text(trace->events[2]),
              "ToolCall { ts_ms: 3, tool: \"Read\", input: Object {\"n\": Array [Number(1), "
              "Number(2.5), Null, Bool(true), String(\"s\\\"q\")], \"path\": String(\"/a\")}, "
              "output: Null, duration_ms: 5 }");
    EXPECT_EQ(event_text(trace->events[3]), "SessionEnd { ts_ms: 9, reason: \"done\" }");
}

TEST(ReplayTrace, DecodeErrors) {
    struct Case {
        std::string text;
        // Only this leading part is compared, so whatever follows it in the message stays free to
        // change.
        std::string message_start;
    };
    // Boundary inputs: 4294967296 is 2^32, one more than a u32 holds, and -1 is below u64's range.
    // An absent `output` is an error, while an explicit null is accepted in the next test. The
    // documents lacking `session_id` or repeating `events` are written out by hand, since the
    // helper emits each key exactly once.
    const std::vector<Case> cases = {
        {trace_json("0.10.0", "a", R"({"type":"userMessage","ts_ms":1,"text":"x"})"),
         "trace decode: unknown variant `userMessage`, expected one of `UserMessage`, `LlmCall`, "
         "`ToolCall`, `AssistantMessage`, `SessionEnd`"},
        {trace_json("0.10.0", "a",
                    R"({"type":"LlmCall","ts_ms":2,"provider":"p","model":"m","prompt_tokens":4294967296,"completion_tokens":3,"response":"r"})"),
         "trace decode: invalid value: integer `4294967296`, expected u32"},
        {trace_json("0.10.0", "a",
                    R"({"type":"ToolCall","ts_ms":3,"tool":"T","input":{},"duration_ms":5})"),
         "trace decode: missing field `output`"},
        {R"({"qorva_version":"0.10.0","events":[]})", "trace decode: missing field `session_id`"},
        {R"({"qorva_version":"0.10.0","session_id":"a","events":[],"events":[]})",
         "trace decode: duplicate field `events`"},
        {trace_json("0.10.0", "a", "") + "{}", "trace decode: trailing characters"},
        {trace_json("0.10.0", "a", R"({"type":"UserMessage","ts_ms":-1,"text":"x"})"),
         "trace decode: invalid value: integer `-1`, expected u64"},
    };
    for (const auto& c : cases) {
        auto trace = parse_trace(c.text);
        // A case that unexpectedly parses ends the whole test, leaving later cases unrun; the text
        // identifies which one it was.
        ASSERT_FALSE(trace.has_value()) << c.text;
        EXPECT_EQ(trace.error().kind(), ReplayError::Kind::Decode);
        EXPECT_EQ(trace.error().display().substr(0, c.message_start.size()), c.message_start)
            << trace.error().display();
    }
}

TEST(ReplayTrace, ExtraKeysAreSkippedAndNullOutputsLoad) {
    // The adjacent literals join into one string, and the comma ending the first separates the two
    // events. The token count 4294967295 is the largest u32, and the timestamps run 3 then 2, so
    // decreasing times are accepted.
    auto trace = parse_trace(trace_json(
        "0.10.0", "a",
        R"({"type":"ToolCall","ts_ms":3,"tool":"T","input":{},"output":null,"duration_ms":5,"extra":[1]},)"
        R"({"type":"LlmCall","ts_ms":2,"provider":"p","model":"m","prompt_tokens":4294967295,"completion_tokens":0,"response":"r"})"));
    ASSERT_TRUE(trace.has_value()) << trace.error().display();
    EXPECT_EQ(trace->events.size(), 2u);
}

TEST(ReplayTrace, IoErrors) {
    qorva_testkit::TempDir dir;
    auto missing = load_trace(dir.file("nope.json"));
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().display(), "trace io: No such file or directory (os error 2)");
    // The byte 0xff never occurs in UTF-8, while the JSON around it is well formed. The failure is
    // expected as an io error, not a decode error.
    dir.write("bad.json", "{\"x\":\"\xff\"}");
    auto bad = load_trace(dir.file("bad.json"));
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().display(), "trace io: stream did not contain valid UTF-8");
}

TEST(ReplayTrace, NumbersEqualOnlyInTheSameClass) {
    // The two traces differ only in `1` against `1.0`: numerically equal, but one is an integer
    // and the other a float, which must not compare equal.
    auto one = parse_trace(trace_json(
        "0.10.0", "a", R"({"type":"ToolCall","ts_ms":3,"tool":"T","input":{"n":1},"output":null,"duration_ms":5})"));
    auto one_float = parse_trace(trace_json(
        "0.10.0", "a", R"({"type":"ToolCall","ts_ms":3,"tool":"T","input":{"n":1.0},"output":null,"duration_ms":5})"));
    ASSERT_TRUE(one && one_float);
    // Comparing the event with itself shows that the inequality below comes from the number and
    // not from a comparison that rejects everything.
    EXPECT_TRUE(events_equal(one->events[0], one->events[0]));
    EXPECT_FALSE(events_equal(one->events[0], one_float->events[0]));
}

TEST(ReplayTrace, VersionGuard) {
    Trace trace{"0.9.0", "abc", {}};
    auto refused = check_trace_version(trace, "0.10.0", false);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().display(),
              "version skew: trace 0.9.0, runtime 0.10.0 (pass --replay-force-version-skew to "
              "override)");
    // The same mismatched trace passes once the force flag is true.
    EXPECT_TRUE(check_trace_version(trace, "0.10.0", true).has_value());
    // The trailing space alone causes refusal: versions are not trimmed before they are compared.
    EXPECT_FALSE(check_trace_version(Trace{"0.10.0 ", "abc", {}}, "0.10.0", false).has_value());
}

} // namespace
} // namespace qorva_replay
