// Every family's decoder ends an answer through its family's table of stop values: each value
// a vendor documents, and each value of another family's table (which a decoder must not
// special-case), ends the answer the way the table says, in the vendor's own wire format.

#include <qorva_providers/stop_values.hpp>

#include "anthropic/sse.hpp"
#include "bedrock/frames.hpp"

#include <qorva_providers/anthropic/shared.hpp>
#include <qorva_providers/bedrock/event_stream.hpp>
#include <qorva_providers/bedrock/provider.hpp>
#include <qorva_providers/cohere/provider.hpp>
#include <qorva_providers/gemini/provider.hpp>
#include <qorva_providers/openai/provider.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <set>
#include <string>
#include <vector>

namespace {

using namespace qorva_providers;
using nlohmann::json;

/// The events a family's decoder made of an answer "Hi" (a call of `Read` when `with_call`)
/// that ended with `value`.
using Decode = std::function<std::vector<StreamEvent>(const std::string& value, bool with_call)>;

// Builds one set of Anthropic events and sends it through either the SSE framer or the Bedrock
// decoder, so both are tested on the same answer. The text block has index 0 and the optional call
// index 1, and the message delta that carries `value` comes last.
std::vector<StreamEvent> anthropic_events(const std::string& value, bool with_call, bool bedrock) {
    std::vector<std::string> frames{anthropic_sse::message_start(10), anthropic_sse::text_block(0, {"Hi"})};
    if (with_call) frames.push_back(anthropic_sse::tool_block(1, "toolu_1", "Read", {R"({"file_path":"/a"})"}));
    frames.push_back(anthropic_sse::message_delta(value, 3));
    std::vector<StreamEvent> out;
    if (!bedrock) {
        anthropic_shared::AnthropicSseFramer framer;
        EXPECT_TRUE(framer.feed(anthropic_sse::join(frames), out).has_value());
        // The framer has to be told that the input is over, which can add events or report an
        // error.
        EXPECT_TRUE(framer.finish(out).has_value());
        return out;
    }
    aws_event_stream::BedrockStreamDecoder decoder;
    // Each SSE event's data is one Bedrock chunk.
    const std::string body = anthropic_sse::join(frames);
    for (auto at = body.find("data: "); at != std::string::npos; at = body.find("data: ", at + 1)) {
        // The 6 is the length of "data: ", and the payload runs to the end of that line. For
        // "data: {}" at position 0 the newline is at 8, so the length is 8 - 0 - 6 = 2.
        const std::string payload = body.substr(at + 6, body.find('\n', at) - at - 6);
        // One decoder takes all the frames in turn, because what it learns from early ones is
        // needed for later ones.
        EXPECT_TRUE(decoder.feed(bedrock_frames::event_frame(payload), out).has_value());
    }
    return out;
}

std::vector<StreamEvent> openai_events(const std::string& value, bool with_call) {
    openai::OpenAISseState state;
    std::vector<StreamEvent> out;
    openai::openai_decode_sse(R"({"choices":[{"index":0,"delta":{"content":"Hi"}}]})", state, out);
    // The arguments arrive whole in one delta, so the call is complete JSON by the time the finish
    // reason comes.
    if (with_call)
        openai::openai_decode_sse(
            R"({"choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"id":"c1","function":{"name":"Read","arguments":"{\"file_path\":\"/a\"}"}}]}}]})",
            state, out);
    openai::openai_decode_sse(json{{"choices", json::array({{{"index", 0}, {"delta", json::object()}, {"finish_reason", value}}})}}
                          .dump(),
                      state, out);
    // The end of the answer is kept in the state and has to be fetched after the last chunk.
    // Without this step the list could lack its Done.
    if (auto done = openai::take_pending_done(state)) out.emplace_back(*done);
    return out;
}

std::vector<StreamEvent> gemini_events(const std::string& value, bool with_call) {
    gemini::GeminiSseState state;
    std::vector<StreamEvent> out;
    // Gemini gets the text, the call and the finish reason in a single chunk, unlike the OpenAI
    // case with its separate chunks.
    json parts = json::array({{{"text", "Hi"}}});
    if (with_call) parts.push_back({{"functionCall", {{"name", "Read"}, {"args", {{"file_path", "/a"}}}}}});
    gemini::gemini_decode_sse(
        json{{"candidates", json::array({{{"content", {{"parts", parts}}}, {"finishReason", value}}})}}.dump(), state,
        out);
    // The final event is asked for once the input is over and may be an error, so it is checked
    // before being added.
    auto end = gemini::gemini_end_of_stream(state);
    EXPECT_TRUE(end.has_value());
    if (end) out.push_back(*end);
    return out;
}

std::vector<StreamEvent> cohere_events(const std::string& value, bool with_call) {
    cohere::CohereStreamState state;
    std::vector<StreamEvent> out;
    cohere::cohere_decode_event(json{{"event_type", "text-generation"}, {"text", "Hi"}}, state, out);
    if (with_call)
        cohere::cohere_decode_event(json{{"event_type", "tool-calls-generation"},
                                 {"tool_calls", json::array({{{"name", "Read"}, {"parameters", {{"file_path", "/a"}}}}})}},
                            state, out);
    // The stream-end event closes the answer by itself, so no further call follows it here.
    cohere::cohere_decode_event(json{{"event_type", "stream-end"}, {"finish_reason", value}}, state, out);
    return out;
}

std::vector<StreamEvent> bedrock_buffered(bedrock::BedrockFamily family, const std::string& value) {
    // Here the whole answer is one JSON body instead of a stream. Cohere has its text and
    // `finish_reason` at the top level, while the other shape nests the text in `choices` and
    // calls the field `stop_reason`.
    const json body = family == bedrock::BedrockFamily::Cohere
                          ? json{{"text", "Hi"}, {"finish_reason", value}}
                          : json{{"choices", json::array({{{"message", {{"content", "Hi"}}}, {"stop_reason", value}}})}};
    auto events = bedrock::decode_buffered_response(family, body.dump());
    EXPECT_TRUE(events.has_value());
    // After a failed decode the list is empty, so the caller stops at its check for a Done instead
    // of reading a value that is not there.
    return events ? *events : std::vector<StreamEvent>{};
}

// Pairs a decoder with the table its answers must follow. Several decoders may share a table, and
// a new decoder is covered by adding an entry to `families()`.
struct Family {
    const char* name;
    StopFamily table;
    Decode decode;
    bool calls = true; ///< the family's answers may carry calls
};

// Claude on Bedrock takes the same events as Anthropic but is held to the Bedrock table. The two
// buffered entries ignore the call flag, so they set `calls` to false and are left out of the runs
// with a call.
std::vector<Family> families() {
    return {
        {"anthropic", StopFamily::Anthropic, [](const std::string& v, bool c) { return anthropic_events(v, c, false); }},
        {"bedrock claude", StopFamily::Bedrock, [](const std::string& v, bool c) { return anthropic_events(v, c, true); }},
        {"openai", StopFamily::OpenAI, openai_events},
        {"gemini", StopFamily::Gemini, gemini_events},
        {"cohere", StopFamily::Cohere, cohere_events},
        {"bedrock cohere", StopFamily::Cohere,
         [](const std::string& v, bool) { return bedrock_buffered(bedrock::BedrockFamily::Cohere, v); }, false},
        {"bedrock mistral", StopFamily::BedrockMistral,
         [](const std::string& v, bool) { return bedrock_buffered(bedrock::BedrockFamily::Mistral, v); }, false},
    };
}

/// Every value of every table, and values no table knows.
std::set<std::string> probes() {
    // A set, because tables overlap: "length", for one, stands in both the OpenAI and the Ollama
    // table and needs to be tried once.
    std::set<std::string> all{"eos", "Stop", "end"};
    // Ollama has no decoder in `families()`. Its values are still used, as foreign values for the
    // other decoders. A new table has to be added to this list by hand.
    for (auto family : {StopFamily::Anthropic, StopFamily::Bedrock, StopFamily::BedrockMistral, StopFamily::OpenAI,
                        StopFamily::Gemini, StopFamily::Cohere, StopFamily::Ollama})
        for (const auto& entry : stop_values(family)) all.emplace(entry.value);
    return all;
}

// The pointer leads into `events`, so the vector must outlive it. Null means that the answer never
// ended.
const Done* done_of(const std::vector<StreamEvent>& events) {
    for (const auto& event : events)
        if (const auto* done = std::get_if<Done>(&event)) return done;
    return nullptr;
}

std::size_t calls_of(const std::vector<StreamEvent>& events) {
    std::size_t n = 0;
    for (const auto& event : events) n += std::holds_alternative<ToolCall>(event) ? 1 : 0;
    return n;
}

TEST(StopValues, EveryFamilyEndsItsAnswersThroughItsTable) {
    for (const auto& family : families()) {
        for (const auto& value : probes()) {
            for (const bool with_call : {false, true}) {
                // A buffered family would repeat the run without a call but be compared with an
                // end that expects one.
                if (with_call && !family.calls) continue;
                SCOPED_TRACE(std::string(family.name) + " " + value + (with_call ? " with a call" : ""));
                const auto events = family.decode(value, with_call);
                const Done* done = done_of(events);
                ASSERT_NE(done, nullptr);
                // The expected end comes from the same table the decoder should use, so this test
                // shows that decoders follow their tables, not that the tables are right. The last
                // test in the file checks the entries themselves.
                const AnswerEnd want = answer_end(family.table, value, with_call);
                EXPECT_EQ(done->finish_reason, want.finish);
                EXPECT_EQ(done->stop_reason, want.stop);
                EXPECT_EQ(done->stopped, want.stopped);
                EXPECT_EQ(done->paused, want.paused);
                // An answer cut at its limit runs no call; a complete one runs its call.
                if (with_call && family.table != StopFamily::Gemini && family.table != StopFamily::Cohere) {
                    // The call is the last thing before the end here. When the limit cut the
                    // answer, it is held back even though its arguments are complete JSON. With
                    // any other finish, Error included, it is expected to be sent.
                    EXPECT_EQ(calls_of(events), want.finish == FinishReason::Length ? 0u : 1u);
                }
                // Reading the front needs a list that is not empty, which the check for a Done
                // above has ensured.
                EXPECT_TRUE(std::holds_alternative<TextDelta>(events.front()));
            }
        }
    }
}

/// The names of the calls among `events`, in order.
std::vector<std::string> call_names(const std::vector<StreamEvent>& events) {
    std::vector<std::string> names;
    for (const auto& event : events)
        if (const auto* call = std::get_if<ToolCall>(&event)) names.push_back(call->name);
    return names;
}

TEST(StopValues, AnAnswerCutAtItsLimitSendsItsWholeCallsAndNamesTheCutOne) {
    struct Case {
        const char* name;
        std::vector<StreamEvent> events;
        std::vector<std::string> calls;
        // The name of the call the limit broke off, or nothing when the cut fell outside a call.
        std::optional<std::string> cut;
    };
    // Takes the frames as they are, so a case can break a call off halfway. It runs while the
    // table is being built, before the trace below is set, so a failure in here is reported
    // without the name of its case.
    const auto anthropic = [](std::vector<std::string> frames) {
        std::vector<StreamEvent> out;
        anthropic_shared::AnthropicSseFramer framer;
        EXPECT_TRUE(framer.feed(anthropic_sse::join(frames), out).has_value());
        EXPECT_TRUE(framer.finish(out).has_value());
        return out;
    };
    const auto openai = [](std::vector<std::string> chunks) {
        openai::OpenAISseState state;
        std::vector<StreamEvent> out;
        // A single state sees all the chunks, which lets the end know about calls from earlier
        // ones.
        for (const auto& chunk : chunks) openai::openai_decode_sse(chunk, state, out);
        if (auto done = openai::take_pending_done(state)) out.emplace_back(*done);
        return out;
    };
    const std::string glob_call = R"({"choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"id":"c1","function":{"name":"Glob","arguments":"{\"pattern\":\"*\"}"}}]}}]})";
    // The arguments stop in the middle of a key, so they are not valid JSON. Index 1 marks this as
    // a second call and not more text for the first.
    const std::string cut_read = R"({"choices":[{"index":0,"delta":{"tool_calls":[{"index":1,"id":"c2","function":{"name":"Read","arguments":"{\"file_pa"}}]}}]})";
    const std::string length = R"({"choices":[{"index":0,"delta":{},"finish_reason":"length"}]})";
    // In the first and third cases Glob is followed by another call, so it counts as finished and
    // is sent, while Read is held back and named. In the second case text follows Glob, so no call
    // is cut and no name is given, although the answer still ends with Length.
    const std::vector<Case> cases{
        {"anthropic: cut inside the second call",
         anthropic({anthropic_sse::message_start(10), anthropic_sse::tool_block(0, "toolu_1", "Glob", {R"({"pattern":"*"})"}),
                    anthropic_sse::tool_block(1, "toolu_2", "Read", {R"({"file_pa)"}),
                    anthropic_sse::message_delta("max_tokens", 3)}),
         {"Glob"},
         "Read"},
        {"anthropic: cut in the text after the calls",
         anthropic({anthropic_sse::message_start(10), anthropic_sse::tool_block(0, "toolu_1", "Glob", {R"({"pattern":"*"})"}),
                    anthropic_sse::text_block(1, {"and then"}), anthropic_sse::message_delta("max_tokens", 3)}),
         {"Glob"},
         std::nullopt},
        {"openai: cut inside the second call", openai({glob_call, cut_read, length}), {"Glob"}, "Read"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(call_names(c.events), c.calls);
        const Done* done = done_of(c.events);
        ASSERT_NE(done, nullptr);
        EXPECT_EQ(done->finish_reason, FinishReason::Length);
        // Holds in a cut answer too: the calls that were sent are complete, and the broken one is
        // reported by name only.
        EXPECT_TRUE(done->calls_whole);
        EXPECT_EQ(done->cut_call, c.cut);
    }
}

TEST(StopValues, TheTablesSayWhatEachVendorDocuments) {
    struct Case {
        StopFamily family;
        const char* value;
        StopMeaning meaning;
    };
    // Written out by hand, so that a wrong entry in a table shows here even though the decoders
    // would follow it. Spelling and case matter: the limit is "max_tokens" for Anthropic and
    // "MAX_TOKENS" for Gemini.
    const Case cases[] = {
        {StopFamily::Anthropic, "end_turn", StopMeaning::EndTurn},
        {StopFamily::Anthropic, "stop_sequence", StopMeaning::EndTurn},
        {StopFamily::Anthropic, "max_tokens", StopMeaning::Length},
        {StopFamily::Anthropic, "model_context_window_exceeded", StopMeaning::Length},
        {StopFamily::Anthropic, "refusal", StopMeaning::Stopped},
        {StopFamily::Anthropic, "pause_turn", StopMeaning::Pause},
        {StopFamily::Bedrock, "guardrail_intervened", StopMeaning::Stopped},
        {StopFamily::OpenAI, "function_call", StopMeaning::ToolUse},
        {StopFamily::OpenAI, "content_filter", StopMeaning::Stopped},
        {StopFamily::OpenAI, "length", StopMeaning::Length},
        {StopFamily::Gemini, "MALFORMED_FUNCTION_CALL", StopMeaning::Stopped},
        {StopFamily::Gemini, "SAFETY", StopMeaning::Stopped},
        {StopFamily::Gemini, "MAX_TOKENS", StopMeaning::Length},
        {StopFamily::Cohere, "ERROR_TOXIC", StopMeaning::Stopped},
        {StopFamily::Cohere, "STOP_SEQUENCE", StopMeaning::EndTurn},
        {StopFamily::Ollama, "length", StopMeaning::Length},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(to_string(c.family)) + " " + c.value);
        const auto values = stop_values(c.family);
        const auto found = std::find_if(values.begin(), values.end(),
                                        [&](const StopValue& entry) { return entry.value == c.value; });
        // Must stop the test, because the next line reads through the iterator.
        ASSERT_NE(found, values.end());
        EXPECT_EQ(found->meaning, c.meaning);
    }
    const AnswerEnd stopped = answer_end(StopFamily::OpenAI, "content_filter", false);
    // A stopped answer finishes as an error, and the vendor's own word is kept in `stopped` so
    // that the user can be told the reason.
    EXPECT_EQ(stopped.finish, FinishReason::Error);
    EXPECT_EQ(stopped.stopped, "content_filter");
    EXPECT_EQ(stopped_answer_text("content_filter"), "the provider stopped the answer (content_filter)");
    // A value the table does not know ends the turn as complete (local servers send their own).
    const AnswerEnd unknown = answer_end(StopFamily::OpenAI, "eos", true);
    EXPECT_EQ(unknown.finish, FinishReason::Stop);
    // The value says nothing about calls, so the ToolUse comes from the third argument, which
    // states that the answer held one.
    EXPECT_EQ(unknown.stop, StopReason::ToolUse);
    EXPECT_FALSE(unknown.stopped);
}

} // namespace
