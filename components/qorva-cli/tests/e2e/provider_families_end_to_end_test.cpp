// The provider families as users configure them, through the real program against scripted
// endpoints on 127.0.0.1 in each vendor's wire format.

#include "cli_process.hpp"

#include <qorva_testkit/http_server.hpp>
#include <qorva_testkit/temp.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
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

TEST(OllamaFamily, AnAnswerWithoutItsLastLineEndsNormallyWithTheCountsSoFar) {
    OllamaRun o;
    o.server.enqueue(qorva_testkit::Response::ndjson(
        {{"{\"message\":{\"content\":\"From \"}}\n"}, {"{\"message\":{\"content\":\"llama.\"}}\n"}}));
    auto run = o.run({"--no-color", "say hi"});
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(run.out, "* From llama.\n");
    EXPECT_THAT(run.err, ::testing::EndsWith("\n[turns: 1 | tokens: 0 in / 2 out]\n"));
    EXPECT_THAT(run.err, Not(HasSubstr("retrying")));
    EXPECT_EQ(o.server.request_count(), 1u);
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
    EXPECT_EQ(run.out, "* Back again.\n");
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

} // namespace
} // namespace qorva_cli
