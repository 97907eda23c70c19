// An answer goes back to the vendor as it came: Anthropic's blocks in the order they streamed
// (its scripted endpoint refuses any other order with Anthropic's 400), and the same session
// carried on at other vendors with the texts the user was shown.
#include "cli_process.hpp"

#include <qorva_testkit/http_server.hpp>
#include <qorva_testkit/ollama.hpp>
#include <qorva_testkit/openai.hpp>
#include <qorva_testkit/temp.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <string>
#include <vector>

namespace qorva_cli {
namespace answers_sent_back_test {

using nlohmann::json;
using testing::block_start;
using testing::block_stop;
using testing::delta;

// A whole thinking block as it streams: an empty start, the text, the signature as a delta of its
// own, then the stop.
std::string thinking(int index, const std::string& text, const std::string& signature) {
    return block_start(index, json{{"type", "thinking"}, {"thinking", ""}, {"signature", ""}}) +
           delta(index, json{{"type", "thinking_delta"}, {"thinking", text}}) +
           delta(index, json{{"type", "signature_delta"}, {"signature", signature}}) + block_stop(index);
}

// The opaque data arrives complete in the start event, so there is no delta between start and
// stop.
std::string redacted(int index, const std::string& data) {
    return block_start(index, json{{"type", "redacted_thinking"}, {"data", data}}) + block_stop(index);
}

std::string text(int index, const std::string& piece) {
    return block_start(index, json{{"type", "text"}, {"text", ""}}) +
           delta(index, json{{"type", "text_delta"}, {"text", piece}}) + block_stop(index);
}

// A tool call starts with an empty input, and its arguments follow as JSON text in a delta. Glob
// is a tool the program runs itself, so an answer with this block leads to a follow-up request
// carrying the result.
std::string call(int index, const std::string& id) {
    return block_start(index, json{{"type", "tool_use"}, {"id", id}, {"name", "Glob"}, {"input", json::object()}}) +
           delta(index, json{{"type", "input_json_delta"}, {"partial_json", R"({"pattern":"*.nothing"})"}}) +
           block_stop(index);
}

// Puts the blocks between the message's start and end, one chunk each and in the order given. The
// stop reason decides what follows: "tool_use" makes the program go on, "end_turn" ends the run.
qorva_testkit::Response answer(const std::vector<std::string>& blocks, const char* stop) {
    std::vector<qorva_testkit::Chunk> chunks{{testing::message_start(20)}};
    for (const auto& block : blocks) chunks.push_back({block});
    chunks.push_back({testing::message_end(stop, 9)});
    return qorva_testkit::Response::sse(std::move(chunks));
}

/// The kinds of a message's blocks, "|" between them.
std::string kinds(const json& message) {
    std::string out;
    // A thinking block followed by a text gives "thinking|text"; a block without a type leaves an
    // empty place.
    for (const auto& block : message.at("content")) out += (out.empty() ? "" : "|") + block.value("type", "");
    return out;
}

/// The request's messages of `role`.
std::vector<json> of_role(const qorva_testkit::Request& request, const std::string& role) {
    std::vector<json> out;
    // Kept in a local so that the messages stay alive for the whole loop, whatever json_body()
    // returns.
    const json body = request.json_body();
    for (const auto& message : body.at("messages"))
        if (message.value("role", "") == role) out.push_back(message);
    return out;
}

std::vector<std::string> anthropic_args(const qorva_testkit::LoopbackServer& server) {
    return {"--provider", "anthropic", "--model", "claude-sonnet-4-6", "--api-key", "a-test",
            "--base-url", server.url(), "--no-color"};
}

// Works on a copy of the arguments, so the same base list can serve several runs.
std::vector<std::string> with(std::vector<std::string> args, std::initializer_list<const char*> more) {
    for (const char* a : more) args.emplace_back(a);
    return args;
}

// The assistant message of the follow-up request holds the answer's blocks where they streamed.
TEST(AnswersSentBack, AnthropicGetsItsBlocksBackInTheOrderTheyStreamed) {
    // blocks is what the server streams, and sent is the order of kinds expected in the next
    // request.
    struct Case {
        const char* name;
        std::vector<std::string> blocks;
        const char* stop;
        std::string sent;
    };
    const Case cases[] = {
        {"thinking, redacted thinking, text, thinking, a call",
         {thinking(0, "First.", "sig-0"), redacted(1, "opaque-1"), text(2, "Looking."), thinking(3, "Second.", "sig-3"),
          call(4, "toolu_1")},
         "tool_use", "thinking|redacted_thinking|text|thinking|tool_use"},
        {"thinking and calls alternating",
         {thinking(0, "A.", "sig-0"), call(1, "toolu_1"), thinking(2, "B.", "sig-2"), call(3, "toolu_2")},
         "tool_use", "thinking|tool_use|thinking|tool_use"},
        {"text, thinking, text", {text(0, "Hi "), thinking(1, "Hm.", "sig-1"), text(2, "there.")}, "end_turn",
         "text|thinking|text"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new home for each case, kept through both runs, as --continue has to find the session
        // that this case's first run left.
        qorva_testkit::TempHome home;
        qorva_testkit::LoopbackServer server;
        server.enqueue(answer(c.blocks, c.stop));
        // Answers the second request, whichever run makes it: the same run after a tool call, or
        // the --continue run after a finished answer.
        server.enqueue(testing::text_answer("Done."));
        auto first = testing::run_cli(with(anthropic_args(server), {"say hi"}));
        ASSERT_EQ(first.code, 0) << first.err;
        // A finished answer causes no further request, so a second run is needed to make the
        // program send it back. The output also shows that the thinking between the two texts is
        // not printed: "Hi " and "there." join to "Hi there.".
        if (std::string(c.stop) == "end_turn") {
            EXPECT_EQ(first.out, "Hi there.\n");
            auto next = testing::run_cli(with(anthropic_args(server), {"--continue", "go on"}));
            EXPECT_EQ(next.code, 0) << next.err;
        }
        // Both kinds of case end at two requests: the tool cases from one run, the finished answer
        // from two.
        ASSERT_EQ(server.request_count(), 2u);
        EXPECT_EQ(server.violations(), std::vector<std::string>{});
        // The second request carries the history. Its first assistant message is the streamed
        // answer, whose kinds must match with nothing merged or regrouped.
        const auto answers = of_role(server.requests()[1], "assistant");
        ASSERT_FALSE(answers.empty()) << server.requests()[1].body;
        EXPECT_EQ(kinds(answers.front()), c.sent) << answers.front().dump();
    }
}

// A session whose Anthropic answer interleaved its blocks goes on at the other vendors, each
// sent the answer's texts as the user saw them.
TEST(AnswersSentBack, TheSessionGoesOnAtEveryOtherVendor) {
    // Two texts with thinking between them: the other vendors must get "Hi there.", without the
    // thought "Hm." and without losing the space.
    const std::vector<std::string> blocks = {text(0, "Hi "), thinking(1, "Hm.", "sig-1"), text(2, "there.")};
    // One vendor: its arguments, the answer it gives in its own stream format, and a function that
    // digs the earlier answer out of its own request format.
    struct Vendor {
        const char* name;
        std::vector<std::string> args; // without the base URL
        qorva_testkit::Response reply;
        std::function<std::string(const json&)> answer_sent; // the earlier answer's text in the body
    };
    // The content may be a plain string or a list of parts; a list is returned as its JSON, so a
    // mismatch shows what was sent. "(none)" stands for a request with no assistant message at
    // all.
    const auto openai_text = [](const json& body) {
        for (const auto& m : body.at("messages"))
            if (m.value("role", "") == "assistant") return m.at("content").is_string() ? m.value("content", "") : m.at("content").dump();
        return std::string("(none)");
    };
    // Here the history is under "contents" and the assistant's role is "model". The parts are
    // joined, so the test passes whether the two texts travel as one part or as two.
    const auto gemini_text = [](const json& body) {
        std::string out;
        for (const auto& m : body.at("contents"))
            if (m.value("role", "") == "model")
                for (const auto& part : m.at("parts")) out += part.value("text", "");
        return out;
    };
    // The history is kept apart in "chat_history", where the assistant's turns have the role
    // CHATBOT and a single "message" string.
    const auto cohere_text = [](const json& body) {
        for (const auto& m : body.at("chat_history"))
            if (m.value("role", "") == "CHATBOT") return m.value("message", "");
        return std::string("(none)");
    };
    const Vendor vendors[] = {
        {"openai", {"--provider", "openai", "--model", "gpt-4o", "--api-key", "o-test"},
         qorva_testkit::openai_text_answer({"Fine."}), openai_text},
        {"gemini", {"--provider", "gemini", "--model", "gemini-2.5-flash", "--api-key", "g-test"},
         qorva_testkit::Response::sse({{"data: " +
                                        json{{"candidates", json::array({{{"content", {{"parts", json::array({{{"text", "Fine."}}})}, {"role", "model"}}},
                                                                          {"finishReason", "STOP"}}})}}
                                            .dump() +
                                        "\r\n\r\n"}}),
         gemini_text},
        {"cohere", {"--provider", "cohere", "--api-key", "c-test"},
         qorva_testkit::Response::ndjson({{json{{"event_type", "text-generation"}, {"text", "Fine."}}.dump() + "\n"},
                                          {json{{"event_type", "stream-end"}, {"finish_reason", "COMPLETE"}}.dump() + "\n"}}),
         cohere_text},
    };
    for (const auto& vendor : vendors) {
        SCOPED_TRACE(vendor.name);
        qorva_testkit::TempHome home;
        qorva_testkit::LoopbackServer anthropic;
        anthropic.enqueue(answer(blocks, "end_turn"));
        auto first = testing::run_cli(with(anthropic_args(anthropic), {"say hi"}));
        ASSERT_EQ(first.code, 0) << first.err;
        // Stops here if the first run went wrong, since the rest compares against this very text.
        ASSERT_EQ(first.out, "Hi there.\n");

        qorva_testkit::LoopbackServer other;
        other.enqueue(vendor.reply);
        // Copied because the table is const and the server's address is known only now that it
        // runs.
        auto args = vendor.args;
        args.emplace_back("--base-url");
        args.push_back(other.url());
        // No session is named: --continue takes up the one just made with the other provider.
        auto next = testing::run_cli(with(args, {"--no-color", "--continue", "go on"}));
        EXPECT_EQ(next.code, 0) << next.err;
        EXPECT_EQ(next.out, "Fine.\n");
        EXPECT_EQ(other.violations(), std::vector<std::string>{});
        ASSERT_EQ(other.request_count(), 1u);
        EXPECT_EQ(vendor.answer_sent(other.requests()[0].json_body()), "Hi there.");
    }

    // The local server too.
    qorva_testkit::TempHome home;
    qorva_testkit::TempDir plugins{"plugins-root"};
    qorva_testkit::LoopbackServer anthropic;
    anthropic.enqueue(answer(blocks, "end_turn"));
    ASSERT_EQ(testing::run_cli(with(anthropic_args(anthropic), {"say hi"})).code, 0);
    qorva_testkit::LoopbackServer ollama;
    ollama.enqueue(qorva_testkit::ollama_chat_answer({"Fine."}));
    // No --provider is given: the "ollama:" prefix of the model picks the local server, and its
    // address comes from OLLAMA_BASE_URL and not from --base-url. The plugin folder is an empty
    // temporary one.
    auto next = testing::run_cli({"--api-key", "unused", "--model", "ollama:llama3", "--no-color", "--continue", "go on"},
                                 {.env = {{"QUORVEL_PLUGINS_DIR", plugins.path().string()},
                                          {"OLLAMA_BASE_URL", ollama.url("/api/chat")}}});
    EXPECT_EQ(next.code, 0) << next.err;
    ASSERT_EQ(ollama.request_count(), 1u);
    // Stays "(none)" when no assistant message was sent, which then fails the comparison below
    // with a clear value.
    std::string sent = "(none)";
    const json body = ollama.requests()[0].json_body();
    for (const auto& m : body.at("messages"))
        if (m.value("role", "") == "assistant") sent = m.value("content", "");
    EXPECT_EQ(sent, "Hi there.");
}

} // namespace answers_sent_back_test
} // namespace qorva_cli
