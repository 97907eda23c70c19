// A turn in which the model reads a GitHub issue: the real Anthropic provider and the real
// github_api tool, each against its loopback fake, through the engine's tool executor.

#include "backends/test_support.hpp"
#include "engine/test_support.hpp"
#include "engine/wire_support.hpp"

#include <gtest/gtest.h>
#include <qorva_agent/backends/http_services.hpp>
#include <qorva_agent/orchestration/turn_node_executor.hpp>
#include <qorva_runtime/pool.hpp>
#include <qorva_testkit/http_server.hpp>
#include <qorva_tools/framework/registry.hpp>
#include <qorva_tools/services/github_tool.hpp>

namespace {
namespace service_tool_turn_test {

using namespace engine_test;
using nlohmann::json;
namespace tk = qorva_testkit;

std::string frame(std::string_view name, const json& data) {
    return tk::sse_event(name, data.dump());
}

/// One streamed Anthropic answer: a text, or one call of `tool` with `input`.
tk::Response answer(const std::string& text, const std::string& tool = {}, const json& input = {}) {
    std::vector<tk::Chunk> chunks;
    chunks.push_back({frame("message_start",
                            {{"type", "message_start"},
                             {"message",
                              {{"id", "msg_1"}, {"type", "message"}, {"role", "assistant"},
                               {"content", json::array()}, {"model", "test-model"},
                               {"usage", {{"input_tokens", 10}, {"output_tokens", 1}}}}}})});
    // An empty `tool` selects the text form. In the tool form the block opens with an empty input
    // object, because the arguments follow in the delta.
    json block = tool.empty() ? json{{"type", "text"}, {"text", ""}}
                              : json{{"type", "tool_use"}, {"id", "toolu_gh"}, {"name", tool},
                                     {"input", json::object()}};
    // The whole input travels as one JSON fragment inside a string, so the reader has to parse it
    // once the block is complete.
    json delta = tool.empty() ? json{{"type", "text_delta"}, {"text", text}}
                              : json{{"type", "input_json_delta"}, {"partial_json", input.dump()}};
    chunks.push_back({frame("content_block_start",
                            {{"type", "content_block_start"}, {"index", 0}, {"content_block", block}})});
    chunks.push_back({frame("content_block_delta",
                            {{"type", "content_block_delta"}, {"index", 0}, {"delta", delta}})});
    chunks.push_back({frame("content_block_stop", {{"type", "content_block_stop"}, {"index", 0}})});
    // The stop reason has to match the kind of block: with "tool_use" the engine runs the tool and
    // asks again, with "end_turn" the run is over.
    chunks.push_back({frame("message_delta",
                            {{"type", "message_delta"},
                             {"delta", {{"stop_reason", tool.empty() ? "end_turn" : "tool_use"}}},
                             {"usage", {{"output_tokens", 5}}}})});
    chunks.push_back({frame("message_stop", {{"type", "message_stop"}})});
    return tk::Response::sse(std::move(chunks));
}

TEST(ServiceToolTurn, TheModelReadsAnIssueAndAnswersWithItsTitle) {
    tk::LoopbackServer github;
    github.enqueue(tk::Response::json(200, R"({"number":7,"state":"open","title":"Crash on start"})"));
    tk::LoopbackServer anthropic;
    // The queued answer serves the first request, and the handler below serves the one that
    // follows it.
    anthropic.enqueue(answer("", "github_api",
                             {{"operation", "get_issue"}, {"owner", "o"}, {"repo", "r"}, {"number", 7}}));
    // The reply is built from the request itself, so the title can reach the final text only if
    // the tool's result was sent back to the model.
    anthropic.set_handler([](const tk::Request& request) {
        const json body = request.json_body();
        // The tool result is the first block of the last message. Its content is a string that
        // holds JSON, hence the second parse.
        const auto& result = body["messages"].back()["content"][0];
        const json issue = json::parse(result["content"].get<std::string>());
        return answer("The issue is titled \"" + issue["title"].get<std::string>() + "\".");
    });

    qorva_agent::backends::testing::TestResolver resolver;
    const auto network = qorva_agent::backends::testing::loopback_network(
        resolver, std::make_shared<qorva_agent::backends::testing::RecordingPolicy>());
    // The token comes from this map and not from the process environment. It must turn up below as
    // the bearer token of the GitHub request.
    qorva_base::MapEnvironment variables{{"GITHUB_TOKEN", "ghp_test"}};
    auto registry = std::make_shared<qorva_tools::ToolRegistry>();
    registry->register_tool(std::make_unique<qorva_tools::services::GitHubTool>(
        qorva_agent::backends::build_http_backends(network).github, github.url(), variables));

    // Declared before the engine and therefore destroyed after it, since the engine's tool runner
    // factory is built on this runtime.
    qorva_runtime::Runtime runtime;
    qe::EngineEnvironment environment;
    environment.sleep = [](std::chrono::milliseconds, const qorva_runtime::CancelToken&) {};
    auto sink = std::make_shared<RecordingSink>();
    qe::Engine owner(loopback_anthropic_provider(anthropic.url()), test_settings(), registry, sink,
                     environment);
    qe::EngineState& engine = qe::state_of(owner);
    engine.tool_runners = std::make_shared<qorva_agent::orchestration::TurnNodeExecutorFactory>(runtime);
    // Without automatic approval the tool call could wait for an answer at the terminal that
    // nobody gives here.
    if (engine.approval_policy) engine.approval_policy->terminal.auto_approve = true;

    auto result = qe::engine_turn_body(owner, "what is o/r#7 about?", "m1");
    ASSERT_TRUE(result.has_value()) << result.error().display();
    EXPECT_EQ(result->text, "The issue is titled \"Crash on start\".");
    // The count is asserted, not just expected, because the next lines index into the recorded
    // requests.
    ASSERT_EQ(github.request_count(), 1U);
    EXPECT_EQ(github.requests()[0].target, "/repos/o/r/issues/7");
    EXPECT_EQ(github.requests()[0].header("Authorization"), "Bearer ghp_test");
    ASSERT_EQ(anthropic.request_count(), 2U);
    const json first = anthropic.requests()[0].json_body();
    bool offered = false;
    // The search goes by name, so other tools in the list or a different order do not matter.
    for (const auto& tool : first.at("tools")) offered = offered || tool.at("name") == "github_api";
    EXPECT_TRUE(offered);
    const json second = anthropic.requests()[1].json_body();
    // The keys are already sorted and there are no spaces, so the comparison holds whether the
    // body is passed through or parsed and written again.
    EXPECT_EQ(second["messages"].back()["content"][0]["content"],
              R"({"number":7,"state":"open","title":"Crash on start"})");
}

} // namespace service_tool_turn_test
} // namespace
