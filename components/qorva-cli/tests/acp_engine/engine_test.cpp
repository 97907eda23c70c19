// The engine adapter of the agent protocol server: host-protocol events mapped to the stream's
// events, and sessions built once and run one turn at a time, against a loopback model.

#include <qorva_cli/acp_engine/engine.hpp>

#include "cli_process.hpp"

#include <qorva_providers/anthropic/provider.hpp>
#include <qorva_runtime/pool.hpp>
#include <qorva_testkit/http_server.hpp>
#include <qorva_testkit/temp.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <thread>

namespace qorva_cli::acp_engine {
namespace {

namespace ev = qorva_protocol::event;
namespace qp = qorva_protocol;

std::vector<std::string> drain(TurnEventStream& stream) {
    std::vector<std::string> out;
    qorva_acp::MessageEvent event;
    while (stream.next(event, std::chrono::seconds(30)) == qorva_acp::EventStream::Poll::Event)
        out.push_back(qorva_acp::to_json(event));
    return out;
}

TEST(TurnEventStream, MapsTheHostEventsAndEndsAtDoneOrError) {
    auto [tx, rx] = qorva_runtime::unbounded_channel<qp::ProtocolEvent>();
    const std::vector<qp::ProtocolEvent> events = {
        ev::StreamStart{.msg_id = "m"},
        ev::Thinking{.text = "hmm", .msg_id = "m"},
        ev::TextDelta{.text = "hi", .msg_id = "m"},
        ev::ToolRequest{.msg_id = "m", .call_id = "c1",
                        .tool = {.name = "Bash", .category = qp::ToolCategory::Exec,
                                 .args = nlohmann::json{{"command", "ls"}}, .description = "d"}},
        ev::ToolRequest{.msg_id = "m", .call_id = "c1",
                        .tool = {.name = "Bash", .category = qp::ToolCategory::Exec,
                                 .args = nlohmann::json{{"command", "pwd"}}, .description = "d"}},
        ev::Info{.msg_id = "m", .message = "skipped"},
        ev::ApprovalRequired{.call_id = "c1", .resume_token = "c1", .correlation_id = "c1", .reason = "exec", .context = ""},
        ev::ApprovalRequired{.call_id = "c1", .resume_token = "c1", .correlation_id = "c1", .reason = "exec", .context = ""},
        ev::ToolResult{.msg_id = "m", .call_id = "c1", .tool_name = "Bash", .status = qp::ToolResultStatus::Error,
                       .output = "boom", .output_type = qp::ToolOutputType::Text, .metadata = {}},
        ev::ToolCancelled{.msg_id = "m", .call_id = "c2", .reason = "Tool denied: no"},
        ev::ToolPanicked{.msg_id = "m", .call_id = "c3", .tool_name = "X", .panic_message = "oops"},
        ev::StreamEnd{.msg_id = "m", .finish_reason = qp::StreamFinishReason::Length, .usage = {}},
        ev::TextDelta{.text = "after the end", .msg_id = "m"},
    };
    for (const auto& e : events) (void)tx.send(qp::ProtocolEvent(e));
    TurnEventStream stream(std::move(rx));
    EXPECT_EQ(drain(stream),
              (std::vector<std::string>{
                  R"({"kind":"thinking","text":"hmm"})",
                  R"({"kind":"text_delta","text":"hi"})",
                  R"({"kind":"tool_call","call":{"id":"c1","name":"Bash","input":{"command":"ls"}}})",
                  R"({"kind":"tool_call","call":{"id":"c1","name":"Bash","input":{"command":"pwd"}}})",
                  R"({"kind":"approval_required","call":{"id":"c1","name":"Bash","input":{"command":"pwd"}},"reason":"exec"})",
                  R"({"kind":"approval_required","call":{"id":"c1","name":"","input":null},"reason":"exec"})",
                  R"({"kind":"tool_result","result":{"call_id":"c1","output":"boom","is_error":true}})",
                  R"({"kind":"tool_result","result":{"call_id":"c2","output":"Tool denied: no","is_error":true}})",
                  R"({"kind":"tool_result","result":{"call_id":"c3","output":"oops","is_error":true}})",
                  R"({"kind":"done","stop_reason":"max_tokens"})"}));

    auto [tx2, rx2] = qorva_runtime::unbounded_channel<qp::ProtocolEvent>();
    (void)tx2.send(ev::Error{.msg_id = "m", .error = {.code = "engine_error", .message = "bad", .retryable = false}});
    (void)tx2.send(ev::StreamEnd{.msg_id = "m", .finish_reason = qp::StreamFinishReason::Error, .usage = {}});
    TurnEventStream failed(std::move(rx2));
    EXPECT_EQ(drain(failed),
              (std::vector<std::string>{R"({"kind":"error","error":{"code":-32003,"message":"bad","data":{"retryable":false}}})"}));
}

TEST(AcpEngine, SessionsAreBuiltOnceAndTheirTurnsRunOneAtATime) {
    qorva_testkit::TempHome home;
    const auto gate = qorva_testkit::make_gate();
    std::atomic<int> requests{0};
    qorva_testkit::LoopbackServer server([&](const qorva_testkit::Request& request) {
        const std::string said = testing::user_texts(request);
        auto answer = testing::text_answer(said.find("second") != std::string::npos ? "two" : "one");
        if (requests++ == 0) answer.gate = gate; // the first turn waits until the test lets it go
        return answer;
    });
    qorva_runtime::Runtime runtime;
    qorva_config::LoadedConfig config;
    auto engine = std::make_shared<AcpEngine>(config, home.root().string(), runtime);
    engine->provider = std::make_shared<qorva_providers::anthropic::AnthropicProvider>("test", server.url(), config.compat,
                                                                                     config.debug);
    const std::string id = "0123abcd-0000-4000-8000-000000000001";
    // Two first prompts at once: one engine is registered.
    std::expected<qorva_acp::EventStreamPtr, qorva_acp::AcpError> first, second;
    std::thread a([&] { first = engine->prompt(id, "first", {}); });
    std::thread b([&] { second = engine->prompt(id, "second", {}); });
    a.join();
    b.join();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(engine->session_count(), 1u);
    // Whichever turn reached the engine first holds it; the other's stream stays silent.
    qorva_acp::MessageEvent event;
    EXPECT_EQ((*second)->next(event, std::chrono::milliseconds(200)) == qorva_acp::EventStream::Poll::Idle &&
                  (*first)->next(event, std::chrono::milliseconds(1)) == qorva_acp::EventStream::Poll::Idle,
              true);
    gate->open();
    auto texts = [](qorva_acp::EventStream& s) {
        std::string out;
        qorva_acp::MessageEvent e;
        for (;;) {
            auto poll = s.next(e, std::chrono::seconds(30));
            if (poll != qorva_acp::EventStream::Poll::Event) break;
            out += std::string(qorva_acp::event_kind(e)) + ";";
        }
        return out;
    };
    const std::string one = texts(**first);
    const std::string two = texts(**second);
    EXPECT_EQ(one, "text_delta;done;");
    EXPECT_EQ(two, "text_delta;done;");
    EXPECT_EQ(server.request_count(), 2u);

    auto unknown = engine->resolve_approval("ffff0000-0000-4000-8000-000000000009", "c1", {});
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().display(), "session error: session not found: ffff0000-0000-4000-8000-000000000009");
    auto not_pending = engine->resolve_approval(id, "c1", {});
    ASSERT_FALSE(not_pending);
    EXPECT_EQ(not_pending.error().display(),
              "session error: approval not found (unknown, already resolved, or expired): c1");
    auto bad_id = engine->prompt("not-a-hex-id!", "x", {});
    ASSERT_FALSE(bad_id);
    EXPECT_TRUE(bad_id.error().display().starts_with("protocol error: engine init_session failed: Invalid session ID"))
        << bad_id.error().display();
    // A start that failed leaves no start lock behind, and the id can be tried again.
    EXPECT_EQ(engine->starting_count(), 0u);
    EXPECT_FALSE(engine->prompt("not-a-hex-id!", "x", {}));
    EXPECT_EQ(engine->starting_count(), 0u);
    engine->end_session(id);
    EXPECT_EQ(engine->session_count(), 0u);
    // The deleted session's record stays, holding nothing: an answer for it finds no approval.
    EXPECT_EQ(engine->record_count(), 1u);
    auto after_delete = engine->resolve_approval(id, "c1", {});
    ASSERT_FALSE(after_delete);
    EXPECT_EQ(after_delete.error().display(),
              "session error: approval not found (unknown, already resolved, or expired): c1");
    auto again = engine->prompt(id, "second", {});
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().display(), "session error: session not found: " + id);
    EXPECT_EQ(server.request_count(), 2u);
    engine->end_all();
    EXPECT_EQ(engine->record_count(), 1u);
}

TEST(NamedAcpEngine, TheDefaultSessionIsTheVersionFiveIdOfTheAgentName) {
    qorva_testkit::TempHome home;
    qorva_runtime::Runtime runtime;
    auto engine = std::make_shared<AcpEngine>(qorva_config::LoadedConfig{}, home.root().string(), runtime);
    NamedAcpEngine named(engine, "build-host.local");
    EXPECT_EQ(named.default_session_id(),
              qorva_base::Uuid::new_v5(qorva_base::Uuid::namespace_oid(), "build-host.local").to_string());
    auto minimal = named.describe("");
    EXPECT_EQ(minimal.product, "quorvel-core");
    EXPECT_TRUE(minimal.agent_name.empty());
    EXPECT_EQ(engine->session_count(), 0u);
}

} // namespace
} // namespace qorva_cli::acp_engine
