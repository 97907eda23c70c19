// The provider families as users configure them, through the real program against scripted
// endpoints on 127.0.0.1 in each vendor's wire format.

#include "cli_process.hpp"

#include <qorva_testkit/http_server.hpp>
#include <qorva_testkit/ollama.hpp>
#include <qorva_testkit/openai.hpp>
#include <qorva_testkit/temp.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <algorithm>
#include <filesystem>
#include <functional>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace qorva_cli {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;

/// The events of a JSON-stream run's output, one JSON value per line.
std::vector<json> events_of(const std::string& out) {
    std::vector<json> events;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);)
        if (!line.empty()) events.push_back(json::parse(line));
    return events;
}

std::optional<json> first_of_type(const std::vector<json>& events, std::string_view type) {
    for (const auto& event : events)
        if (event.value("type", "") == type) return event;
    return std::nullopt;
}

const std::string one_message =
    json{{"type", "message"}, {"msg_id", "m1"}, {"content", "say hi"}}.dump() + "\n";

// --- Ollama --------------------------------------------------------------------------------------

struct OllamaRun {
    qorva_testkit::TempHome home;
    qorva_testkit::TempDir plugins{"plugins-root"};
    qorva_testkit::LoopbackServer server;

    testing::CliRun run(std::vector<std::string> args, std::optional<std::string> stdin_bytes = {}) {
        std::vector<std::string> all{"--api-key", "unused", "--model", "ollama:llama3"};
        all.insert(all.end(), args.begin(), args.end());
        return testing::run_cli(all, {.env = {{"QUORVEL_PLUGINS_DIR", plugins.path().string()},
                                              {"OLLAMA_BASE_URL", server.url("/api/chat")}},
                                      .stdin_bytes = std::move(stdin_bytes)});
    }
};

// A body that ends before its last line was cut: it is asked for again, as the cloud vendors'
// cut answers are, and the text already shown is not shown twice.
TEST(OllamaFamily, AnAnswerWithoutItsLastLineIsACutAskedForAgain) {
    OllamaRun o;
    o.server.enqueue(qorva_testkit::Response::ndjson(
        {{"{\"message\":{\"content\":\"From \"}}\n"}, {"{\"message\":{\"content\":\"llama.\"}}\n"}}));
    // The whole answer, its last line without a line feed.
    o.server.enqueue(qorva_testkit::Response::ndjson({{"{\"message\":{\"content\":\"From \"}}\n"},
                                                      {"{\"message\":{\"content\":\"llama.\"}}\n"},
                                                      {"{\"done\":true,\"prompt_eval_count\":4,\"eval_count\":2}"}}));
    auto run = o.run({"--no-color", "say hi"});
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(run.out, "From llama.\n");
    EXPECT_THAT(run.err, HasSubstr("retrying (attempt 1/2)"));
    EXPECT_THAT(run.err, ::testing::EndsWith("\n[turns: 1 | tokens: 4 in / 2 out]\n"));
    EXPECT_EQ(o.server.request_count(), 2u);
}

// The server's error line after two pieces fails the answer with the server's words, once
// every attempt has met it.
TEST(OllamaFamily, TheServersErrorLineFailsTheRun) {
    OllamaRun o;
    for (int attempt = 0; attempt < 3; ++attempt)
        o.server.enqueue(qorva_testkit::ollama_error_answer(
            {"Partial ", "answer"}, "an error was encountered while running the model: unexpected EOF"));
    auto run = o.run({"--no-color", "say hi"});
    EXPECT_EQ(run.code, 1) << run.err;
    EXPECT_EQ(run.out, "Partial answer\n");
    EXPECT_THAT(run.err, HasSubstr("error: Provider stream failed after retries: ollama stream error: an error was "
                                   "encountered while running the model: unexpected EOF"));
    EXPECT_EQ(o.server.request_count(), 3u);
}

TEST(OllamaFamily, ALocalModelCostsNothingUnlessThePricingSaysOtherwise) {
    OllamaRun o;
    o.server.enqueue(qorva_testkit::Response::ndjson(
        {{"{\"message\":{\"content\":\"Local.\"}}\n"},
         {"{\"done\":true,\"prompt_eval_count\":3000,\"eval_count\":2000}\n"}}));
    auto run = o.run({"--json-stream"}, one_message);
    EXPECT_EQ(run.code, 0) << run.err;
    const auto cost = first_of_type(events_of(run.out), "session_cost");
    ASSERT_TRUE(cost) << run.out;
    EXPECT_EQ(cost->at("total_cost_usd"), 0.0) << cost->dump();
    ASSERT_EQ(cost->at("per_turn").size(), 1u);
    EXPECT_EQ(cost->at("per_turn")[0].at("cost_usd"), 0.0);
}

TEST(OllamaFamily, TheLocalServerIsSelectedByNameOrModelNeedsNoKeyAndIsBilledAsOllama) {
    struct Case {
        std::vector<std::string> args;
        std::string config; // "" writes none
        std::string model;  // what the server is asked for
    };
    const Case cases[] = {
        {{"--model", "ollama:llama3"}, "", "llama3"},
        {{"--provider", "ollama"}, "", "llama3"},
        {{"--provider", "ollama", "--model", "phi3"}, "", "phi3"},
        {{}, "[default]\nprovider = \"ollama\"\nmodel = \"qwen2\"\n\n[providers.ollama]\napi_key = \"ollama\"\n", "qwen2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.empty() ? c.config : c.args.back());
        qorva_testkit::TempHome home;
        qorva_testkit::TempDir plugins{"plugins-root"};
        qorva_testkit::LoopbackServer server;
        server.enqueue(qorva_testkit::Response::ndjson(
            {{"{\"message\":{\"content\":\"Local.\"}}\n"}, {"{\"done\":true,\"prompt_eval_count\":7,\"eval_count\":1}\n"}}));
        if (!c.config.empty()) {
            std::filesystem::create_directories(home.quorvel_home());
            std::ofstream(home.quorvel_home() / "config.toml") << c.config;
        }
        std::vector<std::string> args = c.args;
        args.push_back("--json-stream");
        // No key anywhere: the local server needs none.
        auto run = testing::run_cli(args, {.env = {{"QUORVEL_PLUGINS_DIR", plugins.path().string()},
                                                   {"OLLAMA_BASE_URL", server.url("/api/chat")}},
                                           .stdin_bytes = one_message});
        EXPECT_EQ(run.code, 0) << run.err;
        const auto cost = first_of_type(events_of(run.out), "session_cost");
        ASSERT_TRUE(cost) << run.out;
        ASSERT_EQ(cost->at("per_turn").size(), 1u);
        EXPECT_EQ(cost->at("per_turn")[0].at("provider"), "ollama");
        ASSERT_EQ(server.request_count(), 1u);
        EXPECT_EQ(server.requests()[0].path(), "/api/chat");
        EXPECT_EQ(server.requests()[0].json_body().at("model"), c.model);
        EXPECT_EQ(server.requests()[0].header("authorization"), std::nullopt);
    }
}

TEST(OllamaFamily, TheServersRootAddressAnswers) {
    for (const std::string root : {"", "/"}) {
        SCOPED_TRACE("OLLAMA_BASE_URL=<server>" + root);
        qorva_testkit::TempHome home;
        qorva_testkit::TempDir plugins{"plugins-root"};
        // The server answers as Ollama does: 404 for any path but its API's.
        qorva_testkit::LoopbackServer server(qorva_testkit::ollama_server({"llama3"}, {"From ", "the root."}));
        auto run = testing::run_cli({"--model", "ollama:llama3", "--no-color", "say hi"},
                                    {.env = {{"QUORVEL_PLUGINS_DIR", plugins.path().string()},
                                             {"OLLAMA_BASE_URL", server.url() + root}}});
        EXPECT_EQ(run.code, 0) << run.err;
        EXPECT_EQ(run.out, "From the root.\n");
        ASSERT_GE(server.request_count(), 1u);
        EXPECT_EQ(server.last_request()->target, "/api/chat");
    }
}

// --- Gemini --------------------------------------------------------------------------------------

std::vector<std::string> gemini_args(const qorva_testkit::LoopbackServer& server) {
    return {"--provider", "gemini", "--model", "gemini-2.5-flash", "--api-key", "g-test", "--base-url", server.url()};
}

std::string gemini_frame(const json& payload) {
    return "data: " + payload.dump() + "\r\n\r\n";
}

// A prompt Gemini blocks comes back with promptFeedback and no candidates: asking again is
// blocked again, so it is asked once and the run fails with Gemini's reason.
TEST(GeminiFamily, ABlockedPromptIsAskedOnceAndTheRunFailsWithTheReason) {
    qorva_testkit::TempHome home;
    qorva_testkit::LoopbackServer server;
    for (int i = 0; i < 3; ++i)
        server.enqueue(qorva_testkit::Response::sse({{gemini_frame(
            {{"promptFeedback", {{"blockReason", "SAFETY"}, {"safetyRatings", json::array()}}},
             {"usageMetadata", {{"promptTokenCount", 8}, {"totalTokenCount", 8}}},
             {"modelVersion", "gemini-2.5-flash"}})}}));
    auto args = gemini_args(server);
    for (const char* a : {"--no-color", "say something risky"}) args.emplace_back(a);
    auto run = testing::run_cli(args);
    EXPECT_EQ(run.code, 1) << run.err;
    EXPECT_THAT(run.err, HasSubstr("the provider blocked the prompt (SAFETY)")) << run.err;
    EXPECT_THAT(run.err, Not(HasSubstr("retrying"))) << run.err;
    EXPECT_EQ(server.request_count(), 1u);
}

TEST(GeminiFamily, AnAnswerStoppedForSafetyKeepsItsTextAndFailsTheRun) {
    qorva_testkit::TempHome home;
    qorva_testkit::LoopbackServer server;
    server.enqueue(qorva_testkit::Response::sse(
        {{gemini_frame({{"candidates", json::array({{{"content", {{"parts", json::array({{{"text", "The first half"}}})}, {"role", "model"}}}}})}})},
         {gemini_frame({{"candidates", json::array({{{"content", {{"parts", json::array({{{"text", " and"}}})}, {"role", "model"}}},
                                                     {"finishReason", "SAFETY"}}})},
                        {"usageMetadata", {{"promptTokenCount", 8}, {"candidatesTokenCount", 4}}}})}}));
    auto args = gemini_args(server);
    for (const char* a : {"--no-color", "tell me"}) args.emplace_back(a);
    auto run = testing::run_cli(args);
    EXPECT_EQ(run.code, 1) << run.err;
    EXPECT_THAT(run.out, HasSubstr("The first half and")) << run.out;
    EXPECT_THAT(run.err, HasSubstr("the provider stopped the answer (SAFETY)")) << run.err;
    EXPECT_EQ(server.request_count(), 1u);
    // The text shown is kept: the next run of the session sends it back.
    server.enqueue(qorva_testkit::Response::sse({{gemini_frame(
        {{"candidates", json::array({{{"content", {{"parts", json::array({{{"text", "Fine."}}})}}}, {"finishReason", "STOP"}}})}})}}));
    auto more = gemini_args(server);
    for (const char* a : {"--no-color", "--continue", "go on"}) more.emplace_back(a);
    auto next = testing::run_cli(more);
    EXPECT_EQ(next.code, 0) << next.err;
    ASSERT_EQ(server.request_count(), 2u);
    EXPECT_THAT(server.requests()[1].body, HasSubstr("The first half and")) << server.requests()[1].body;
}

// A tool result goes back under the function's name (Gemini pairs them by name), with the
// call's id when Gemini gave the call one.
TEST(GeminiFamily, AToolResultNamesItsFunctionAndCarriesGeminisId) {
    qorva_testkit::TempHome home;
    qorva_testkit::LoopbackServer server;
    const auto file = home.root() / "note.txt";
    std::ofstream(file) << "the word is wren\n";
    server.enqueue(qorva_testkit::Response::sse({{gemini_frame(
        {{"candidates",
          json::array({{{"content", {{"parts", json::array({{{"functionCall", {{"id", "fc-read-1"}, {"name", "Read"}, {"args", {{"file_path", file.string()}}}}}}})}, {"role", "model"}}},
                        {"finishReason", "STOP"}}})}})}}));
    server.enqueue(qorva_testkit::Response::sse({{gemini_frame(
        {{"candidates", json::array({{{"content", {{"parts", json::array({{{"text", "Wren."}}})}}}, {"finishReason", "STOP"}}})}})}}));
    auto args = gemini_args(server);
    for (const char* a : {"--auto-approve", "--no-color", "read the note"}) args.emplace_back(a);
    auto run = testing::run_cli(args, {.cwd = home.root()});
    EXPECT_EQ(run.code, 0) << run.err;
    ASSERT_EQ(server.request_count(), 2u);
    const json body = server.requests()[1].json_body();
    std::optional<json> call;
    std::optional<json> response;
    for (const auto& content : body.at("contents"))
        for (const auto& part : content.at("parts")) {
            if (part.contains("functionCall")) call = part.at("functionCall");
            if (part.contains("functionResponse")) response = part.at("functionResponse");
        }
    ASSERT_TRUE(call && response) << body.dump();
    EXPECT_EQ(call->value("id", ""), "fc-read-1");
    EXPECT_EQ(response->value("name", ""), "Read");
    EXPECT_EQ(response->value("id", ""), "fc-read-1");
    EXPECT_THAT(response->at("response").dump(), HasSubstr("the word is wren"));
}

// --- costs as billed -----------------------------------------------------------------------------

std::string openai_frame(const json& payload) {
    return "data: " + payload.dump() + "\n\n";
}

// DeepSeek's usage of a cached prompt: prompt_tokens is the whole prompt, the hits part of it.
qorva_testkit::Response deepseek_answer(const json& delta, std::string_view finish, int prompt, int hits, int completion) {
    return qorva_testkit::Response::sse(
        {{openai_frame({{"id", "c1"}, {"object", "chat.completion.chunk"}, {"choices", json::array({{{"index", 0}, {"delta", delta}}})}})},
         {openai_frame({{"id", "c1"},
                        {"object", "chat.completion.chunk"},
                        {"choices", json::array({{{"index", 0}, {"delta", json::object()}, {"finish_reason", finish}}})},
                        {"usage",
                         {{"prompt_tokens", prompt},
                          {"completion_tokens", completion},
                          {"total_tokens", prompt + completion},
                          {"prompt_cache_hit_tokens", hits},
                          {"prompt_cache_miss_tokens", prompt - hits}}}}) +
          "data: [DONE]\n\n"}});
}

TEST(CostsAsBilled, DeepSeeksCacheHitsAreCountedOnce) {
    qorva_testkit::TempHome home;
    qorva_testkit::LoopbackServer server;
    const auto file = home.root() / "note.txt";
    std::ofstream(file) << "the word is wren\n";
    server.enqueue(deepseek_answer(
        {{"role", "assistant"},
         {"tool_calls", json::array({{{"index", 0}, {"id", "call_0"}, {"type", "function"},
                                      {"function", {{"name", "Read"}, {"arguments", json{{"file_path", file.string()}}.dump()}}}}})}},
        "tool_calls", 8000, 2000, 500));
    server.enqueue(deepseek_answer({{"content", "Wren."}}, "stop", 12000, 10000, 500));
    auto run = testing::run_cli({"--provider", "deepseek", "--model", "deepseek-chat", "--api-key", "d-test", "--base-url",
                                 server.url(), "--auto-approve", "--json-stream"},
                                {.cwd = home.root(), .stdin_bytes = one_message});
    EXPECT_EQ(run.code, 0) << run.err;
    ASSERT_EQ(server.request_count(), 2u);
    const auto events = events_of(run.out);
    const auto end = first_of_type(events, "stream_end");
    ASSERT_TRUE(end) << run.out;
    EXPECT_EQ(end->at("usage").at("input_tokens"), 20000) << end->dump();
    EXPECT_EQ(end->at("usage").at("cache_read_tokens"), 12000) << end->dump();
    const auto cost = first_of_type(events, "session_cost");
    ASSERT_TRUE(cost) << run.out;
    EXPECT_DOUBLE_EQ(cost->at("total_cost_usd").get<double>(), 0.00308) << cost->dump();
}

// Anthropic's usage of a cached prompt: input_tokens after the last breakpoint, the writes and
// reads beside them. Every cached request asks for an hour, written at twice the input price.
qorva_testkit::Response sonnet_answer(const std::string& body_blocks, std::string_view stop, std::uint64_t input,
                                      std::uint64_t written, std::uint64_t read, std::uint64_t output) {
    return qorva_testkit::Response::sse(
        {{testing::message_start(input, written, read)}, {body_blocks}, {testing::message_end(stop, output)}});
}

TEST(CostsAsBilled, AnthropicCacheWritesArePricedForTheHourTheRequestAskedFor) {
    qorva_testkit::TempHome home;
    qorva_testkit::LoopbackServer server;
    const auto file = home.root() / "note.txt";
    std::ofstream(file) << "the word is wren\n";
    const std::string call =
        testing::block_start(0, json{{"type", "tool_use"}, {"id", "toolu_1"}, {"name", "Read"}, {"input", json::object()}}) +
        testing::delta(0, json{{"type", "input_json_delta"}, {"partial_json", json{{"file_path", file.string()}}.dump()}}) +
        testing::block_stop(0);
    const std::string text = testing::block_start(0, json{{"type", "text"}, {"text", ""}}) +
                             testing::delta(0, json{{"type", "text_delta"}, {"text", "Wren."}}) + testing::block_stop(0);
    server.enqueue(sonnet_answer(call, "tool_use", 800, 4000, 0, 600));
    server.enqueue(sonnet_answer(text, "end_turn", 800, 0, 4000, 600));
    auto run = testing::run_cli({"--provider", "anthropic", "--model", "claude-sonnet-4-6", "--api-key", "a-test",
                                 "--base-url", server.url(), "--auto-approve", "--json-stream"},
                                {.cwd = home.root(), .stdin_bytes = one_message});
    EXPECT_EQ(run.code, 0) << run.err;
    ASSERT_EQ(server.request_count(), 2u);
    EXPECT_THAT(server.requests()[0].body, HasSubstr(R"("cache_control":{"ttl":"1h","type":"ephemeral"})"));
    const auto cost = first_of_type(events_of(run.out), "session_cost");
    ASSERT_TRUE(cost) << run.out;
    EXPECT_DOUBLE_EQ(cost->at("total_cost_usd").get<double>(), 0.048) << cost->dump();
}

// --- Cohere --------------------------------------------------------------------------------------

std::vector<std::string> cohere_args(const qorva_testkit::LoopbackServer& server) {
    return {"--provider", "cohere", "--api-key", "test", "--base-url", server.url()};
}

std::string cohere_text(const std::string& text) {
    return json{{"event_type", "text-generation"}, {"text", text}}.dump() + "\n";
}

std::string cohere_end(std::string_view reason, int input, int output) {
    return json{{"event_type", "stream-end"},
                {"finish_reason", reason},
                {"response", {{"meta", {{"billed_units", {{"input_tokens", input}, {"output_tokens", output}}}}}}}}
               .dump() +
           "\n";
}

TEST(CohereFamily, ASessionReportsItsCost) {
    qorva_testkit::TempHome home;
    qorva_testkit::LoopbackServer server;
    server.enqueue(qorva_testkit::Response::ndjson({{cohere_text("Hi there.")}, {cohere_end("COMPLETE", 12, 3)}}));
    auto args = cohere_args(server);
    args.push_back("--json-stream");
    auto run = testing::run_cli(args, {.stdin_bytes = one_message});
    EXPECT_EQ(run.code, 0) << run.err;
    const auto events = events_of(run.out);
    const auto cost = first_of_type(events, "session_cost");
    ASSERT_TRUE(cost) << run.out;
    ASSERT_EQ(cost->at("per_turn").size(), 1u);
    EXPECT_EQ(cost->at("per_turn")[0].at("provider"), "cohere");
    ASSERT_EQ(server.request_count(), 1u);
    EXPECT_EQ(server.requests()[0].target, "/chat");
}

// A tool round trip as Cohere's v1 reference has it: the tool's parameter definitions, the
// model's plan and call, and the call's result sent back as `tool_results`.
TEST(CohereFamily, AToolRoundTripInV1Form) {
    qorva_testkit::TempHome home;
    qorva_testkit::LoopbackServer server;
    const auto file = home.root() / "note.txt";
    std::ofstream(file) << "the word is wren\n";
    const json calls{{"event_type", "tool-calls-generation"},
                     {"text", "I will read the note."},
                     {"tool_calls", json::array({json{{"name", "Read"}, {"parameters", {{"file_path", file.string()}}}}})}};
    server.enqueue(qorva_testkit::Response::ndjson(
        {{json{{"event_type", "tool-calls-chunk"}, {"text", "I will"}}.dump() + "\n"}, {calls.dump() + "\n"}, {cohere_end("TOOL_CALL", 20, 4)}}));
    server.enqueue(qorva_testkit::Response::ndjson({{cohere_text("The word is wren.")}, {cohere_end("COMPLETE", 40, 6)}}));
    auto args = cohere_args(server);
    for (const char* a : {"--auto-approve", "--no-color", "read the note"}) args.emplace_back(a);
    auto run = testing::run_cli(args, {.cwd = home.root()});
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_THAT(run.out, HasSubstr("I will read the note."));
    EXPECT_THAT(run.out, HasSubstr("The word is wren."));
    ASSERT_EQ(server.request_count(), 2u);

    const json first = server.requests()[0].json_body();
    json read_tool;
    for (const auto& tool : first.at("tools"))
        if (tool.at("name") == "Read") read_tool = tool;
    ASSERT_TRUE(read_tool.is_object()) << first.dump();
    const json& path = read_tool.at("parameter_definitions").at("file_path");
    EXPECT_EQ(path.at("type"), "str");
    EXPECT_EQ(path.at("required"), true);
    EXPECT_TRUE(path.at("description").is_string());
    EXPECT_FALSE(read_tool.at("parameter_definitions").contains("properties"));

    const json second = server.requests()[1].json_body();
    EXPECT_EQ(second.at("message"), "");
    ASSERT_EQ(second.at("tool_results").size(), 1u) << second.dump();
    const json& result = second.at("tool_results")[0];
    EXPECT_EQ(result.at("call"), (json{{"name", "Read"}, {"parameters", {{"file_path", file.string()}}}}));
    EXPECT_THAT(result.at("outputs").dump(), HasSubstr("the word is wren"));
    const json& history = second.at("chat_history");
    ASSERT_GE(history.size(), 2u) << second.dump();
    EXPECT_EQ(history.back().at("role"), "CHATBOT");
    EXPECT_EQ(history.back().at("message"), "I will read the note.");
    EXPECT_EQ(history.back().at("tool_calls")[0].at("name"), "Read");
}

TEST(CohereFamily, AV2BaseIsRefusedBeforeAnyRequest) {
    qorva_testkit::TempHome home;
    qorva_testkit::LoopbackServer server;
    auto run = testing::run_cli({"--provider", "cohere", "--api-key", "test", "--base-url", server.url("/v2"), "--no-color", "hi"});
    EXPECT_EQ(run.code, 1);
    EXPECT_THAT(run.err, HasSubstr("only Cohere's v1 chat API is spoken here")) << run.err;
    EXPECT_THAT(run.err, Not(HasSubstr("retrying"))) << run.err;
    EXPECT_EQ(server.request_count(), 0u);
}

TEST(CohereFamily, ToolCallsWithoutIdsAndACutOffStream) {
    qorva_testkit::TempHome home;
    qorva_testkit::LoopbackServer server;
    const auto file = home.root() / "note.txt";
    std::ofstream(file) << "the word is wren\n";
    const json calls{{"event_type", "tool-calls-generation"},
                     {"tool_calls", json::array({json{{"name", "Read"}, {"parameters", {{"file_path", file.string()}}}}})}};
    server.enqueue(qorva_testkit::Response::ndjson({{calls.dump() + "\n"}, {cohere_end("TOOL_CALL", 20, 4)}}));
    // The answer after the tool's result breaks off before its stream-end, then comes whole.
    server.enqueue(qorva_testkit::Response::ndjson({{cohere_text("The word")}}));
    server.enqueue(qorva_testkit::Response::ndjson({{cohere_text("The word is wren.")}, {cohere_end("COMPLETE", 40, 6)}}));
    auto args = cohere_args(server);
    for (const char* a : {"--auto-approve", "--no-color", "read the note"}) args.emplace_back(a);
    auto run = testing::run_cli(args, {.cwd = home.root()});
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_THAT(run.err, HasSubstr("Provider stream failed (provider stream closed before a Done event (truncated response)); retrying (attempt 1/2)"))
        << run.err;
    ASSERT_EQ(server.request_count(), 3u);
    // The tool's result goes back under the id the decoder gave the call.
    const std::string history = server.requests()[1].body;
    EXPECT_THAT(history, HasSubstr("the word is wren"));
    EXPECT_THAT(run.out, HasSubstr("The word"));
    EXPECT_THAT(run.out, HasSubstr(" is wren."));
}

// --- first-day errors ------------------------------------------------------------------------------

TEST(FirstDayErrors, ARefusedKeyNamesItsSourceAndAMissingModelTheModelList) {
    qorva_testkit::TempHome home;
    qorva_testkit::LoopbackServer server;
    server.enqueue(qorva_testkit::Response::json(
        401, R"({"type":"error","error":{"type":"authentication_error","message":"invalid x-api-key"}})"));
    auto refused = testing::run_cli({"--provider", "anthropic", "--base-url", server.url(), "--no-color", "hello"},
                                    {.env = {{"ANTHROPIC_API_KEY", "sk-wrong"}}});
    EXPECT_EQ(refused.code, 1) << refused.err;
    EXPECT_THAT(refused.err, HasSubstr("error: Provider error: API error 401: invalid x-api-key\n"
                                       "The provider refused the API key from the variable ANTHROPIC_API_KEY"));
    EXPECT_THAT(refused.err, Not(HasSubstr("authentication_error")));

    server.enqueue(qorva_testkit::Response::json(
        404, R"({"type":"error","error":{"type":"not_found_error","message":"model: claude-sonet-4-6"}})"));
    auto missing = testing::run_cli({"--provider", "anthropic", "--api-key", "sk-ok", "--base-url", server.url(),
                                     "--model", "claude-sonet-4-6", "--no-color", "hello"});
    EXPECT_EQ(missing.code, 1) << missing.err;
    EXPECT_THAT(missing.err, HasSubstr("API error 404: model: claude-sonet-4-6\n"));
    EXPECT_THAT(missing.err, HasSubstr("run `quorvel-core models list`"));
    EXPECT_EQ(server.request_count(), 2u);
}

// A provider without a default model was sent `"model": ""` on every turn and refused each time.
TEST(FirstDayErrors, AProviderWithoutADefaultModelNeedsOneBeforeAnyRequest) {
    qorva_testkit::TempHome home;
    qorva_testkit::LoopbackServer server;
    const std::vector<std::pair<std::string, std::string>> groq = {
        {"PROVIDER", "groq"}, {"GROQ_API_KEY", "gsk-test"}, {"BASE_URL", server.url()}};
    auto refused = testing::run_cli({"--no-color", "hi"}, {.env = groq});
    EXPECT_EQ(refused.code, 1) << refused.err;
    EXPECT_THAT(refused.err,
                HasSubstr("no model is set for groq, which has no default model: give --model (or MODEL), or set model "
                          "under [default] or [providers.groq] in the configuration; `quorvel-core models list "
                          "--provider groq` prints the ids it takes"));
    EXPECT_EQ(server.request_count(), 0u);

    // A listing talks to no provider and needs no model.
    auto listed = testing::run_cli({"--list-sessions"}, {.env = groq});
    EXPECT_EQ(listed.code, 0) << listed.err;
    EXPECT_EQ(listed.out, "No saved sessions.\n");

    server.enqueue(qorva_testkit::Response::sse(
        {{"data: " + json({{"choices", json::array({{{"index", 0}, {"delta", {{"content", "Hi."}}}, {"finish_reason", "stop"}}})},
                           {"usage", {{"prompt_tokens", 3}, {"completion_tokens", 1}}}})
                         .dump() +
          "\n\ndata: [DONE]\n\n"}}));
    auto answered = testing::run_cli({"--no-color", "--model", "llama-3.3-70b-versatile", "hi"}, {.env = groq});
    EXPECT_EQ(answered.code, 0) << answered.err;
    ASSERT_EQ(server.request_count(), 1u);
    EXPECT_EQ(server.requests().front().json_body().at("model"), "llama-3.3-70b-versatile");
}

// A blank model for a provider with a default is that default, not `"model": ""`.
TEST(FirstDayErrors, ABlankModelIsTheProvidersDefault) {
    qorva_testkit::TempHome home;
    qorva_testkit::LoopbackServer server;
    server.enqueue(testing::text_answer("Hi."));
    auto run = testing::run_cli({"--no-color", "hi"},
                                {.env = {{"PROVIDER", "anthropic"}, {"ANTHROPIC_API_KEY", "sk-ant-test"},
                                         {"BASE_URL", server.url()}, {"MODEL", ""}}});
    EXPECT_EQ(run.code, 0) << run.err;
    ASSERT_EQ(server.request_count(), 1u);
    EXPECT_EQ(server.requests().front().json_body().at("model"), "claude-sonnet-4-6");
}

// --- a single key and a rate limit ---------------------------------------------------------------

TEST(KeyRest, ASingleKeyWaitsOutARateLimitAndTriesAgain) {
    qorva_testkit::TempHome home;
    qorva_testkit::LoopbackServer server;
    server.enqueue(qorva_testkit::Response::json(429, R"({"type":"error","error":{"type":"rate_limit_error","message":"slow down"}})")
                       .with_header("Retry-After", "1"));
    server.enqueue(testing::text_answer("Back again.", 10, 3));
    auto run = testing::run_cli({"--provider", "anthropic", "--api-key", "only-key", "--base-url",
                                 server.url(), "--no-color", "hello"});
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(run.out, "Back again.\n");
    EXPECT_THAT(run.err, HasSubstr("Provider stream failed (Rate limited, retry after 1000ms); "
                                   "retrying (attempt 1/2)"));
    EXPECT_THAT(run.err, Not(HasSubstr("No API key"))) << run.err;
    ASSERT_EQ(server.request_count(), 2u);
    EXPECT_EQ(server.requests()[1].header("x-api-key"), "only-key");
}

TEST(KeyRest, AKeyRateLimitedOnEveryAttemptIsReportedAsRateLimited) {
    qorva_testkit::TempHome home;
    qorva_testkit::LoopbackServer server;
    for (int i = 0; i < 3; ++i)
        server.enqueue(qorva_testkit::Response::json(429, "{}").with_header("Retry-After", "1"));
    auto run = testing::run_cli({"--provider", "anthropic", "--api-key", "only-key", "--base-url",
                                 server.url(), "--no-color", "hello"});
    EXPECT_NE(run.code, 0);
    EXPECT_THAT(run.err, HasSubstr("error: Provider stream failed after retries: Rate limited, retry after 1000ms"))
        << run.err;
    EXPECT_THAT(run.err, Not(HasSubstr("No API key"))) << run.err;
    // Each retry waited out the limit and sent the one key again.
    EXPECT_EQ(server.request_count(), 3u);
}

// --- Vertex AI and the egress guard --------------------------------------------------------------

TEST(VertexFamily, TheRegionalEndpointAndTheTokenEndpointPassTheEgressGuard) {
    qorva_testkit::TempHome home;
    qorva_testkit::TempDir keys;
    const std::string key = (keys.path() / "key.pem").string();
    ASSERT_EQ(std::system(("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " + key +
                           " 2>/dev/null")
                              .c_str()),
              0);
    std::ifstream pem_in(key);
    const std::string pem((std::istreambuf_iterator<char>(pem_in)), std::istreambuf_iterator<char>());
    // One loopback server is the service account's token endpoint and the proxy the program
    // reaches the vendor's regional host through (the tunnel is refused: no TLS here).
    qorva_testkit::LoopbackServer server([](const qorva_testkit::Request& request) {
        if (request.method == "CONNECT") return qorva_testkit::Response::text(403, "no tunnels here");
        return qorva_testkit::Response::json(200, R"({"access_token":"at-1","expires_in":3600,"token_type":"Bearer"})");
    });
    const auto account = keys.write("account.json", json{{"type", "service_account"},
                                                         {"client_email", "agent@proj.iam.gserviceaccount.com"},
                                                         {"private_key", pem},
                                                         {"token_uri", server.url("/token")}}
                                                        .dump());
    std::filesystem::create_directories(home.quorvel_home());
    std::ofstream(home.quorvel_home() / "config.toml")
        << "[vertex]\nproject_id = \"proj\"\nregion = \"us-central1\"\ncredentials_file = \""
        << account.string() << "\"\n";
    auto run = testing::run_cli({"--provider", "vertex", "--model", "gemini-2.0-flash", "--no-color", "hello"},
                                {.env = {{"https_proxy", server.url()},
                                         {"HTTPS_PROXY", server.url()},
                                         {"no_proxy", "127.0.0.1"},
                                         {"NO_PROXY", "127.0.0.1"}}});
    EXPECT_THAT(run.err, Not(HasSubstr("egress denied"))) << run.err;
    bool token = false;
    bool tunnel = false;
    for (const auto& request : server.requests()) {
        if (request.method == "POST" && request.target == "/token") token = true;
        if (request.method == "CONNECT" && request.target == "us-central1-aiplatform.googleapis.com:443")
            tunnel = true;
    }
    EXPECT_TRUE(token) << run.err;
    EXPECT_TRUE(tunnel) << run.err;
}

// --- every request billed, at the vendor's rates ---------------------------------------------------

/// What one scripted request billed, in tokens: the whole prompt, the output (thinking
/// included), and the prompt's parts written to and read from the cache.
struct Billed {
    std::uint64_t prompt;
    std::uint64_t output;
    std::uint64_t written;
    std::uint64_t read;
};

/// US dollars per million tokens.
struct Rates {
    double input;
    double output;
    double read;
    double written;
};

double cost_of(const std::vector<Billed>& requests, const Rates& rates) {
    double total = 0;
    for (const auto& r : requests)
        total += (static_cast<double>(r.prompt - r.read - r.written) * rates.input +
                  static_cast<double>(r.output) * rates.output + static_cast<double>(r.read) * rates.read +
                  static_cast<double>(r.written) * rates.written) /
                 1e6;
    return total;
}

double session_cost_of(const testing::CliRun& run) {
    const auto cost = first_of_type(events_of(run.out), "session_cost");
    EXPECT_TRUE(cost) << run.out << run.err;
    return cost ? cost->at("total_cost_usd").get<double>() : -1.0;
}

TEST(CostsAsBilled, GeminisThinkingAndCachedPromptsOverThreeRounds) {
    qorva_testkit::TempHome home;
    qorva_testkit::LoopbackServer server;
    const auto file = home.root() / "note.txt";
    std::ofstream(file) << "the word is wren\n";
    const std::vector<Billed> billed{{12000, 900, 0, 0}, {14000, 700, 0, 12000}, {16000, 500, 0, 14000}};
    // The output Gemini bills is the candidates' tokens and the thoughts'.
    const std::uint64_t thoughts[] = {600, 400, 200};
    for (std::size_t i = 0; i < billed.size(); ++i) {
        const json part = i + 1 < billed.size()
                              ? json{{"functionCall", {{"name", "Read"}, {"args", {{"file_path", file.string()}}}}}}
                              : json{{"text", "Wren."}};
        server.enqueue(qorva_testkit::Response::sse({{gemini_frame(
            {{"candidates", json::array({{{"content", {{"parts", json::array({part})}, {"role", "model"}}}, {"finishReason", "STOP"}}})},
             {"usageMetadata",
              {{"promptTokenCount", billed[i].prompt},
               {"candidatesTokenCount", billed[i].output - thoughts[i]},
               {"thoughtsTokenCount", thoughts[i]},
               {"cachedContentTokenCount", billed[i].read}}}})}}));
    }
    auto args = gemini_args(server);
    for (const char* a : {"--auto-approve", "--json-stream"}) args.emplace_back(a);
    auto run = testing::run_cli(args, {.cwd = home.root(), .stdin_bytes = one_message});
    EXPECT_EQ(run.code, 0) << run.err;
    ASSERT_EQ(server.request_count(), 3u);
    // gemini-2.5-flash: $0.30 input, $2.50 output, $0.03 cached input.
    EXPECT_NEAR(session_cost_of(run), cost_of(billed, {0.30, 2.50, 0.03, 0.30}), 1e-7);
}

TEST(CostsAsBilled, OpenAisCachedInputOverThreeRounds) {
    qorva_testkit::TempHome home;
    qorva_testkit::LoopbackServer server;
    const auto file = home.root() / "note.txt";
    std::ofstream(file) << "the word is wren\n";
    const std::vector<Billed> billed{{9000, 300, 0, 0}, {10000, 300, 0, 8960}, {11000, 200, 0, 9984}};
    for (std::size_t i = 0; i < billed.size(); ++i) {
        const bool last = i + 1 == billed.size();
        const json delta = last ? json{{"content", "Wren."}}
                                : json{{"tool_calls", json::array({{{"index", 0}, {"id", "call_" + std::to_string(i)}, {"type", "function"},
                                                                    {"function", {{"name", "Read"}, {"arguments", json{{"file_path", file.string()}}.dump()}}}}})}};
        server.enqueue(qorva_testkit::Response::sse(
            {{openai_frame({{"choices", json::array({{{"index", 0}, {"delta", delta}}})}})},
             {openai_frame({{"choices", json::array({{{"index", 0}, {"delta", json::object()}, {"finish_reason", last ? "stop" : "tool_calls"}}})},
                            {"usage", {{"prompt_tokens", billed[i].prompt},
                                       {"completion_tokens", billed[i].output},
                                       {"prompt_tokens_details", {{"cached_tokens", billed[i].read}}}}}}) +
              "data: [DONE]\n\n"}}));
    }
    auto run = testing::run_cli({"--provider", "openai", "--model", "gpt-4o-2024-08-06", "--api-key", "o-test", "--base-url",
                                 server.url(), "--auto-approve", "--json-stream"},
                                {.cwd = home.root(), .stdin_bytes = one_message});
    EXPECT_EQ(run.code, 0) << run.err;
    ASSERT_EQ(server.request_count(), 3u);
    // gpt-4o: $2.50 input, $10 output, $1.25 cached input.
    EXPECT_NEAR(session_cost_of(run), cost_of(billed, {2.50, 10.0, 1.25, 2.50}), 1e-7);
}

TEST(CostsAsBilled, CoheresDefaultModelIsTheOneRecordedAndPriced) {
    qorva_testkit::TempHome home;
    qorva_testkit::LoopbackServer server;
    server.enqueue(qorva_testkit::Response::ndjson({{cohere_text("Hi there.")}, {cohere_end("COMPLETE", 12000, 3000)}}));
    auto args = cohere_args(server);
    args.push_back("--json-stream");
    auto run = testing::run_cli(args, {.stdin_bytes = one_message});
    EXPECT_EQ(run.code, 0) << run.err;
    ASSERT_EQ(server.request_count(), 1u);
    EXPECT_EQ(server.requests()[0].json_body().at("model"), "command-r-plus-08-2024");
    const auto cost = first_of_type(events_of(run.out), "session_cost");
    ASSERT_TRUE(cost) << run.out;
    ASSERT_EQ(cost->at("per_turn").size(), 1u);
    EXPECT_EQ(cost->at("per_turn")[0].at("model"), "command-r-plus-08-2024") << cost->dump();
    EXPECT_FALSE(cost->at("per_turn")[0].contains("priced")) << cost->dump();
    // command-r-plus: $2.50 input, $10 output.
    EXPECT_NEAR(cost->at("total_cost_usd").get<double>(), cost_of({{12000, 3000, 0, 0}}, {2.50, 10.0, 2.50, 2.50}), 1e-7);
}

// An automatic compaction's summary request is paid for: the session's cost and the turn's
// usage count it, and the cache miss of the request after it is no error.
TEST(CostsAsBilled, AnAutomaticCompactionsSummaryIsCounted) {
    qorva_testkit::TempHome home;
    qorva_testkit::LoopbackServer server;
    const auto file = home.root() / "note.txt";
    std::ofstream(file) << "the word is wren\n";
    const std::string call =
        testing::block_start(0, json{{"type", "tool_use"}, {"id", "toolu_1"}, {"name", "Read"}, {"input", json::object()}}) +
        testing::delta(0, json{{"type", "input_json_delta"}, {"partial_json", json{{"file_path", file.string()}}.dump()}}) +
        testing::block_stop(0);
    const auto text = [](const std::string& words) {
        return testing::block_start(0, json{{"type", "text"}, {"text", ""}}) +
               testing::delta(0, json{{"type", "text_delta"}, {"text", words}}) + testing::block_stop(0);
    };
    // The first answer measures a prompt past the automatic compaction's threshold (167,000 of
    // a 200,000 window): the summary is asked for before the next request.
    const std::vector<Billed> requests{{170000, 600, 4000, 0}, {170000, 2000, 0, 0}, {9000, 300, 4000, 0}};
    server.enqueue(sonnet_answer(call, "tool_use", 166000, 4000, 0, 600));
    server.enqueue(sonnet_answer(text("The user asked for the word in note.txt."), "end_turn", 170000, 0, 0, 2000));
    server.enqueue(sonnet_answer(text("Wren."), "end_turn", 5000, 4000, 0, 300));
    auto run = testing::run_cli({"--provider", "anthropic", "--model", "claude-sonnet-4-6", "--api-key", "a-test",
                                 "--base-url", server.url(), "--auto-approve", "--json-stream"},
                                {.cwd = home.root(), .stdin_bytes = one_message});
    EXPECT_EQ(run.code, 0) << run.err;
    ASSERT_EQ(server.request_count(), 3u);
    EXPECT_THAT(server.requests()[1].body, HasSubstr("summar")) << server.requests()[1].body.substr(0, 400);
    // The turn's requests write their cache entries for an hour ($6 a million), the summary's
    // for five minutes ($3.75).
    const double expected = cost_of({requests[0], requests[2]}, {3.0, 15.0, 0.3, 6.0}) +
                            cost_of({requests[1]}, {3.0, 15.0, 0.3, 3.75});
    EXPECT_NEAR(session_cost_of(run), expected, 1e-7);
    const auto end = first_of_type(events_of(run.out), "stream_end");
    ASSERT_TRUE(end) << run.out;
    EXPECT_EQ(end->at("usage").at("input_tokens"), 170000 + 170000 + 9000) << end->dump();
    for (const auto& event : events_of(run.out))
        EXPECT_NE(event.value("type", ""), "error") << event.dump();
}

// The prompt evolution's paraphrase at the session's end is paid for: its price joins the last
// cost entry of the session cost report the user gets.
TEST(CostsAsBilled, ThePromptEvolutionsParaphraseIsCounted) {
    qorva_testkit::TempHome home;
    qorva_testkit::LoopbackServer server;
    std::filesystem::create_directories(home.quorvel_home());
    std::ofstream(home.quorvel_home() / "config.toml") << "[observability]\nonline_evolution = true\n";
    const auto file = home.root() / "note.txt";
    std::ofstream(file) << "the word is wren\n";
    const std::vector<Billed> billed{{9000, 300, 0, 0}, {10000, 200, 0, 0}, {1200, 150, 0, 0}};
    const auto answer = [](const json& delta, const char* finish, const Billed& usage) {
        return qorva_testkit::Response::sse(
            {{openai_frame({{"choices", json::array({{{"index", 0}, {"delta", delta}}})}})},
             {openai_frame({{"choices", json::array({{{"index", 0}, {"delta", json::object()}, {"finish_reason", finish}}})},
                            {"usage", {{"prompt_tokens", usage.prompt}, {"completion_tokens", usage.output}}}}) +
              "data: [DONE]\n\n"}});
    };
    server.enqueue(answer({{"tool_calls", json::array({{{"index", 0}, {"id", "call_0"}, {"type", "function"},
                                                         {"function", {{"name", "Read"}, {"arguments", json{{"file_path", file.string()}}.dump()}}}}})}},
                          "tool_calls", billed[0]));
    server.enqueue(answer({{"content", "Wren."}}, "stop", billed[1]));
    server.enqueue(answer({{"content", "You are a capable assistant."}}, "stop", billed[2]));
    auto run = testing::run_cli({"--provider", "openai", "--model", "gpt-4o", "--api-key", "o-test", "--base-url",
                                 server.url(), "--auto-approve", "--json-stream"},
                                {.cwd = home.root(), .stdin_bytes = one_message});
    EXPECT_EQ(run.code, 0) << run.err;
    ASSERT_EQ(server.request_count(), 3u);
    EXPECT_THAT(server.requests()[2].body, HasSubstr("paraphras")) << server.requests()[2].body.substr(0, 400);
    // gpt-4o: $2.50 input, $10 output.
    const Rates gpt4o{2.50, 10.0, 1.25, 2.50};
    EXPECT_NEAR(session_cost_of(run), cost_of(billed, gpt4o), 1e-7);
    const auto cost = first_of_type(events_of(run.out), "session_cost");
    ASSERT_TRUE(cost) << run.out;
    ASSERT_EQ(cost->at("per_turn").size(), 2u) << cost->dump();
    EXPECT_EQ(cost->at("per_turn")[1].size(), 4u) << cost->dump();
    EXPECT_NEAR(cost->at("per_turn")[1].at("cost_usd").get<double>(), cost_of({billed[1], billed[2]}, gpt4o), 1e-7);
    const auto end = first_of_type(events_of(run.out), "stream_end");
    ASSERT_TRUE(end) << run.out;
    EXPECT_EQ(end->at("usage").at("input_tokens"), 9000 + 10000 + 1200) << end->dump();
    EXPECT_EQ(end->at("usage").at("output_tokens"), 300 + 200 + 150) << end->dump();
}

// --- how a vendor ends an answer -----------------------------------------------------------------

/// One family as a user runs it against `server`, and its answer "Part of it" ended with a stop
/// value in the vendor's own wire format.
struct StopFamily {
    const char* name;
    std::function<std::vector<std::string>(const qorva_testkit::LoopbackServer&)> args;
    std::function<qorva_testkit::Response(const std::string& value)> answer;
};

qorva_testkit::Response anthropic_stopped(const std::string& value) {
    const std::string text = testing::block_start(0, json{{"type", "text"}, {"text", ""}}) +
                             testing::delta(0, json{{"type", "text_delta"}, {"text", "Part of it"}}) +
                             testing::block_stop(0);
    return qorva_testkit::Response::sse({{testing::message_start(20)}, {text}, {testing::message_end(value, 4)}});
}

qorva_testkit::Response openai_stopped(const std::string& value) {
    return qorva_testkit::Response::sse(
        {{openai_frame({{"choices", json::array({{{"index", 0}, {"delta", {{"content", "Part of it"}}}}})}})},
         {openai_frame({{"choices", json::array({{{"index", 0}, {"delta", json::object()}, {"finish_reason", value}}})},
                        {"usage", {{"prompt_tokens", 20}, {"completion_tokens", 4}}}}) +
          "data: [DONE]\n\n"}});
}

qorva_testkit::Response gemini_stopped(const std::string& value) {
    return qorva_testkit::Response::sse(
        {{gemini_frame({{"candidates", json::array({{{"content", {{"parts", json::array({{{"text", "Part of it"}}})}, {"role", "model"}}},
                                                     {"finishReason", value}}})},
                        {"usageMetadata", {{"promptTokenCount", 20}, {"candidatesTokenCount", 4}}}})}});
}

qorva_testkit::Response cohere_stopped(const std::string& value) {
    return qorva_testkit::Response::ndjson({{json{{"event_type", "text-generation"}, {"text", "Part of it"}}.dump() + "\n"},
                                            {json{{"event_type", "stream-end"}, {"finish_reason", value}}.dump() + "\n"}});
}

std::vector<StopFamily> stop_families() {
    const auto with = [](std::vector<std::string> base) {
        return [base](const qorva_testkit::LoopbackServer& server) {
            auto args = base;
            args.push_back("--base-url");
            args.push_back(server.url());
            return args;
        };
    };
    return {
        {"anthropic", with({"--provider", "anthropic", "--model", "claude-sonnet-4-6", "--api-key", "a-test"}),
         anthropic_stopped},
        {"openai", with({"--provider", "openai", "--model", "gpt-4o", "--api-key", "o-test"}), openai_stopped},
        // A model that refuses writes its refusal in `refusal` deltas and ends with "stop".
        {"openai refusal", with({"--provider", "openai", "--model", "gpt-4o", "--api-key", "o-test"}),
         [](const std::string&) { return qorva_testkit::openai_refusal_answer({"Part ", "of it"}, 20, 4); }},
        {"gemini", with({"--provider", "gemini", "--model", "gemini-2.5-flash", "--api-key", "g-test"}), gemini_stopped},
        {"cohere", with({"--provider", "cohere", "--api-key", "c-test"}), cohere_stopped},
    };
}

/// The last message of the session the run left.
std::optional<json> last_session_message(const qorva_testkit::TempHome& home) {
    for (const auto& entry : std::filesystem::directory_iterator(home.quorvel_home() / "sessions")) {
        if (entry.path().filename() == "index.json" || entry.path().extension() != ".json") continue;
        std::ifstream in(entry.path());
        const json session = json::parse(in, nullptr, false);
        if (session.is_object() && session.contains("messages") && !session.at("messages").empty())
            return session.at("messages").back();
    }
    return std::nullopt;
}

// A refused, filtered, guardrailed or broken-off answer is no answer: the run fails with the
// vendor's reason, the host gets an error event before the stream's end, and the session keeps
// what was shown marked as stopped.
TEST(StoppedAnswers, EachFamilysRefusalsAndFiltersFailTheRun) {
    struct Case {
        const char* family;
        const char* value;
    };
    const Case cases[] = {
        {"anthropic", "refusal"},   {"openai", "content_filter"}, {"openai refusal", "refusal"},
        {"gemini", "MALFORMED_FUNCTION_CALL"},
        {"gemini", "PROHIBITED_CONTENT"}, {"cohere", "ERROR_TOXIC"}, {"cohere", "ERROR"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.family) + " " + c.value);
        const auto families = stop_families();
        const auto& family = *std::find_if(families.begin(), families.end(),
                                           [&](const StopFamily& f) { return std::string(f.name) == c.family; });
        const std::string reason = std::string("the provider stopped the answer (") + c.value + ")";
        {
            qorva_testkit::TempHome home;
            qorva_testkit::LoopbackServer server;
            server.enqueue(family.answer(c.value));
            auto args = family.args(server);
            for (const char* a : {"--no-color", "say hi"}) args.emplace_back(a);
            auto run = testing::run_cli(args);
            EXPECT_EQ(run.code, 1) << run.err;
            EXPECT_THAT(run.err, HasSubstr(reason)) << run.err;
            EXPECT_THAT(run.err, Not(HasSubstr("mapping to FinishReason"))) << run.err;
            EXPECT_EQ(server.request_count(), 1u);
            const auto last = last_session_message(home);
            ASSERT_TRUE(last);
            EXPECT_EQ(last->value("role", ""), "assistant") << last->dump();
            EXPECT_EQ(last->value("stopped", ""), c.value) << last->dump();
            EXPECT_EQ(last->at("content").at(0).at("text"), "Part of it") << last->dump();
        }
        {
            qorva_testkit::TempHome home;
            qorva_testkit::LoopbackServer server;
            server.enqueue(family.answer(c.value));
            auto args = family.args(server);
            args.emplace_back("--json-stream");
            auto run = testing::run_cli(args, {.stdin_bytes = one_message});
            const auto events = events_of(run.out);
            std::optional<std::size_t> error;
            std::optional<std::size_t> end;
            for (std::size_t i = 0; i < events.size(); ++i) {
                const std::string type = events[i].value("type", "");
                if (type == "error" && !error && events[i].dump().find(reason) != std::string::npos) error = i;
                if (type == "stream_end" && !end) end = i;
            }
            ASSERT_TRUE(error) << run.out;
            ASSERT_TRUE(end) << run.out;
            EXPECT_LT(*error, *end) << run.out;
            EXPECT_EQ(events[*end].value("finish_reason", ""), "error") << run.out;
        }
    }
}

// Every name of a length stop shows the cut; a call whose input the cut reached is never run.
TEST(StoppedAnswers, LengthStopsShowTheCutAndACutCallIsNotRun) {
    const auto families = stop_families();
    const auto& anthropic = families[0];
    for (const char* value : {"max_tokens", "model_context_window_exceeded"}) {
        SCOPED_TRACE(value);
        qorva_testkit::TempHome home;
        qorva_testkit::LoopbackServer server;
        server.enqueue(anthropic.answer(value));
        auto args = anthropic.args(server);
        for (const char* a : {"--no-color", "say hi"}) args.emplace_back(a);
        auto run = testing::run_cli(args);
        EXPECT_EQ(run.code, 0) << run.err;
        EXPECT_THAT(run.err, HasSubstr("[truncated]")) << run.err;
    }
    // A Read whose input stops halfway at max_tokens.
    qorva_testkit::TempHome home;
    qorva_testkit::LoopbackServer server;
    const std::string call =
        testing::block_start(0, json{{"type", "tool_use"}, {"id", "toolu_1"}, {"name", "Read"}, {"input", json::object()}}) +
        testing::delta(0, json{{"type", "input_json_delta"}, {"partial_json", "{\"file_pa"}}) + testing::block_stop(0);
    server.enqueue(qorva_testkit::Response::sse({{testing::message_start(20)}, {call}, {testing::message_end("max_tokens", 4)}}));
    server.enqueue(anthropic_stopped("end_turn"));
    auto args = anthropic.args(server);
    for (const char* a : {"--no-color", "--auto-approve", "read it"}) args.emplace_back(a);
    auto run = testing::run_cli(args);
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_THAT(run.err, HasSubstr("[truncated]")) << run.err;
    EXPECT_THAT(run.out + run.err, Not(HasSubstr("Missing required parameter"))) << run.out << run.err;
    EXPECT_EQ(server.request_count(), 1u);
}

// A paused turn goes on as Anthropic documents: the paused content is sent back.
TEST(StoppedAnswers, APausedTurnIsSentBackAndGoesOn) {
    const auto families = stop_families();
    const auto& anthropic = families[0];
    qorva_testkit::TempHome home;
    qorva_testkit::LoopbackServer server;
    server.enqueue(anthropic.answer("pause_turn"));
    server.enqueue(anthropic.answer("end_turn"));
    auto args = anthropic.args(server);
    for (const char* a : {"--no-color", "search"}) args.emplace_back(a);
    auto run = testing::run_cli(args);
    EXPECT_EQ(run.code, 0) << run.err;
    ASSERT_EQ(server.request_count(), 2u);
    const json second = json::parse(server.requests()[1].body);
    const auto& last = second.at("messages").back();
    EXPECT_EQ(last.at("role"), "assistant") << second.dump();
    EXPECT_THAT(last.dump(), HasSubstr("Part of it"));
}

} // namespace
} // namespace qorva_cli
