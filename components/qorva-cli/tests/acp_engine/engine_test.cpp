// The engine adapter of the agent protocol server: host-protocol events mapped to the stream's
// events, and sessions built once and run one turn at a time, against a loopback model.

#include <qorva_cli/acp_engine/engine.hpp>

#include "cli_process.hpp"

#include <qorva_providers/anthropic/provider.hpp>
#include <qorva_runtime/pool.hpp>
#include <qorva_testkit/descriptors.hpp>
#include <qorva_testkit/http_server.hpp>
#include <qorva_testkit/temp.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <thread>

#include <fmt/format.h>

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

} // namespace

namespace engine_test {

/// How many descriptors and threads the process has open.
struct Holdings {
    std::size_t descriptors = 0;
    std::size_t threads = 0;
};

inline std::size_t entries_of(const char* folder) {
    std::error_code ec;
    std::size_t count = 0;
    for (auto it = std::filesystem::directory_iterator(folder, ec); !ec && it != std::filesystem::directory_iterator();
         it.increment(ec))
        ++count;
    return count;
}

inline Holdings holdings() { return {entries_of("/proc/self/fd"), entries_of("/proc/self/task")}; }

/// What each open descriptor names, for a failure's message.
inline std::string descriptor_listing() {
    std::string out;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec); !ec && it != std::filesystem::directory_iterator();
         it.increment(ec)) {
        std::error_code link_error;
        const auto target = std::filesystem::read_symlink(it->path(), link_error);
        out += it->path().filename().string() + " -> " + (link_error ? "?" : target.string()) + "\n";
    }
    return out;
}

/// Waits (bounded) until the process holds no more than `start`; what it holds at the end.
inline Holdings settle_to(const Holdings& start) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    Holdings now = holdings();
    while ((now.descriptors > start.descriptors || now.threads > start.threads) &&
           std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        now = holdings();
    }
    return now;
}

/// A model answer that talks for two minutes, longer than the test waits for anything: a turn
/// that is not cut short keeps its session's engine past every wait.
inline qorva_testkit::Response slow_answer() {
    std::vector<qorva_testkit::Chunk> chunks{{testing::message_start(10)},
                                             {testing::block_start(0, nlohmann::json{{"type", "text"}, {"text", ""}})}};
    for (int i = 0; i < 1200; ++i)
        chunks.push_back({testing::delta(0, nlohmann::json{{"type", "text_delta"}, {"text", "word "}}),
                          std::chrono::milliseconds(100)});
    chunks.push_back({testing::block_stop(0) + testing::message_end("end_turn", 3)});
    return qorva_testkit::Response::sse(std::move(chunks));
}

/// Reads the stream until its first text arrives; false when it ended or stayed silent.
inline bool first_text(qorva_acp::EventStream& stream) {
    qorva_acp::MessageEvent event;
    for (;;) {
        if (stream.next(event, std::chrono::seconds(30)) != qorva_acp::EventStream::Poll::Event) return false;
        if (std::holds_alternative<qorva_acp::event::TextDelta>(event)) return true;
    }
}

/// Reads the stream to its end (for at most 30 s); the kinds of the events read.
inline std::vector<std::string> to_the_end(qorva_acp::EventStream& stream) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    std::vector<std::string> kinds;
    qorva_acp::MessageEvent event;
    while (std::chrono::steady_clock::now() < until) {
        const auto poll = stream.next(event, std::chrono::milliseconds(200));
        if (poll == qorva_acp::EventStream::Poll::End) break;
        if (poll == qorva_acp::EventStream::Poll::Event) kinds.emplace_back(qorva_acp::event_kind(event));
    }
    return kinds;
}

inline std::string session_id(int n) { return fmt::format("0123abcd-0000-4000-8000-{:012}", n); }

/// An engine whose sessions talk to `server` as an Anthropic endpoint.
inline std::shared_ptr<AcpEngine> engine_against(const qorva_config::LoadedConfig& config,
                                                 const qorva_testkit::TempHome& home, qorva_runtime::Runtime& runtime,
                                                 const qorva_testkit::LoopbackServer& server) {
    auto engine = std::make_shared<AcpEngine>(config, home.root().string(), runtime);
    engine->provider = std::make_shared<qorva_providers::anthropic::AnthropicProvider>("test", server.url(), config.compat,
                                                                                     config.debug);
    return engine;
}

/// How `turn_kinds` shows an error event: its text alone, or the whole event.
enum class ErrorShown { Message, Whole };

/// The kinds of the events of one turn of session `id`; an error shown in place of its kind.
inline std::vector<std::string> turn_kinds(AcpEngine& engine, const std::string& id, const std::string& text,
                                           ErrorShown shown, const std::optional<std::string>& model = std::nullopt) {
    std::vector<std::string> kinds;
    auto stream = engine.prompt(id, text, {}, model);
    EXPECT_TRUE(stream) << stream.error().display();
    if (!stream) return kinds;
    qorva_acp::MessageEvent event;
    while ((*stream)->next(event, std::chrono::seconds(30)) == qorva_acp::EventStream::Poll::Event) {
        const auto* error = std::get_if<qorva_acp::event::Error>(&event);
        if (!error) {
            kinds.emplace_back(qorva_acp::event_kind(event));
        } else {
            kinds.push_back(shown == ErrorShown::Whole ? qorva_acp::to_json(event) : error->error.message);
        }
    }
    return kinds;
}

} // namespace engine_test

namespace {

TEST(AcpEngine, WhateverEndsASessionGivesBackWhatItHeld) {
    using namespace engine_test;
    qorva_testkit::TempHome home;
    qorva_testkit::LoopbackServer server([](const qorva_testkit::Request&) { return slow_answer(); });
    // Idle pool threads leave soon, so that the count can come back while the test waits.
    qorva_runtime::Runtime runtime(qorva_runtime::RuntimeOptions{.blocking_keep_alive = std::chrono::milliseconds(100)});
    qorva_config::LoadedConfig config;
    auto engine = engine_against(config, home, runtime, server);
    int next = 0;
    // One session first: what the process keeps for all sessions is in place. Deleted while
    // its turn streams to a client that goes on reading, which sees the turn end.
    {
        const std::string id = session_id(next++);
        auto stream = engine->prompt(id, "warm up", {});
        ASSERT_TRUE(stream) << stream.error().display();
        ASSERT_TRUE(first_text(**stream));
        engine->end_session(id);
        const auto kinds = to_the_end(**stream);
        ASSERT_FALSE(kinds.empty());
        EXPECT_EQ(kinds.back(), "error");
    }
    const Holdings start = settle_to(holdings());
    for (int round = 0; round < 50; ++round) {
        // Deleted while its turn streams.
        const std::string id = session_id(next++);
        auto stream = engine->prompt(id, "talk", {});
        ASSERT_TRUE(stream) << stream.error().display();
        ASSERT_TRUE(first_text(**stream));
        engine->end_session(id);
    }
    for (int round = 0; round < 50; ++round) {
        // The client leaves mid-stream; the session lives on until its delete.
        const std::string id = session_id(next++);
        {
            auto stream = engine->prompt(id, "talk", {});
            ASSERT_TRUE(stream) << stream.error().display();
            ASSERT_TRUE(first_text(**stream));
        }
        EXPECT_EQ(engine->session_count(), 1u);
        engine->end_session(id);
    }
    for (int round = 0; round < 20; ++round) {
        // Deleted while its first prompt is still building the session's engine.
        const std::string id = session_id(next++);
        std::expected<qorva_acp::EventStreamPtr, qorva_acp::AcpError> stream;
        std::thread prompting([&] { stream = engine->prompt(id, "talk", {}); });
        engine->end_session(id);
        prompting.join();
    }
    const Holdings end = settle_to(start);
    EXPECT_LE(end.descriptors, start.descriptors);
    EXPECT_LE(end.threads, start.threads);
    EXPECT_EQ(engine->session_count(), 0u);
    engine->end_all();
}

/// Idle sessions beyond the bound give their engine back; the next prompt builds it again from
/// the store, with the whole conversation, and the process holds what the bound allows however
/// many sessions were prompted.
TEST(AcpEngine, IdleSessionsGiveBackTheirEnginesAndResumeFromTheStore) {
    using namespace engine_test;
    qorva_testkit::TempHome home;
    qorva_testkit::LoopbackServer server([](const qorva_testkit::Request& request) {
        return testing::text_answer("seen: " + testing::user_texts(request));
    });
    qorva_runtime::Runtime runtime(qorva_runtime::RuntimeOptions{.blocking_keep_alive = std::chrono::milliseconds(100)});
    qorva_config::LoadedConfig config;
    config.session.max_sessions = 100; // a server keeps many
    auto engine = engine_against(config, home, runtime, server);
    engine->resident_engines = 1;
    auto turn = [&](const std::string& id, const std::string& text) {
        return turn_kinds(*engine, id, text, ErrorShown::Message);
    };
    auto resident_settles_to = [&](std::size_t count) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (engine->resident_count() != count && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return engine->resident_count();
    };
    const std::string first = session_id(1);
    EXPECT_EQ(turn(first, "alpha"), (std::vector<std::string>{"text_delta", "done"}));
    // Two more, so that an engine was let go once: what the process keeps for every session
    // from then on is in place.
    for (int n = 2; n < 4; ++n) EXPECT_EQ(turn(session_id(n), "beta"), (std::vector<std::string>{"text_delta", "done"}));
    EXPECT_EQ(resident_settles_to(1), 1u);
    const Holdings start = holdings();
    const std::string start_listing = descriptor_listing();
    for (int n = 4; n < 30; ++n) EXPECT_EQ(turn(session_id(n), "beta"), (std::vector<std::string>{"text_delta", "done"}));
    EXPECT_EQ(resident_settles_to(1), 1u);
    EXPECT_EQ(engine->session_count(), 29u);
    const Holdings end = settle_to(start);
    EXPECT_LE(end.descriptors, start.descriptors) << "at the start:\n" << start_listing << "at the end:\n"
                                                  << descriptor_listing();
    EXPECT_LE(end.threads, start.threads);

    // The first session's engine went long ago; its next turn sends the whole conversation.
    EXPECT_EQ(turn(first, "gamma"), (std::vector<std::string>{"text_delta", "done"}));
    const std::string sent = testing::user_texts(server.requests().back());
    EXPECT_NE(sent.find("alpha"), std::string::npos) << sent;
    EXPECT_NE(sent.find("gamma"), std::string::npos) << sent;
    engine->end_all();
}

/// The idle-engine release lets go only of sessions the store holds as they stand: one started
/// but not yet through its first turn keeps its engine, and sessions beyond max_sessions are
/// not pruned while the server holds them open. A session whose files went behind the
/// server's back is a server fault naming it, not a retryable engine error.
TEST(AcpEngine, TheIdleReleaseNeverLosesASessionItCannotBuildAgain) {
    using namespace engine_test;
    qorva_testkit::TempHome home;
    qorva_testkit::LoopbackServer server([](const qorva_testkit::Request& request) {
        return testing::text_answer("seen: " + testing::user_texts(request));
    });
    qorva_runtime::Runtime runtime;
    qorva_config::LoadedConfig config;
    config.session.max_sessions = 2; // fewer than the sessions held open
    auto engine = engine_against(config, home, runtime, server);
    engine->resident_engines = 1;
    auto turn = [&](const std::string& id, const std::string& text) {
        return turn_kinds(*engine, id, text, ErrorShown::Whole);
    };
    const std::vector<std::string> done{"text_delta", "done"};
    // Started as a prompt starts it, its turn not yet run: the turns of others must not take
    // its engine, which the store could not give back.
    const std::string waiting = session_id(100);
    ASSERT_TRUE(engine->start_session(waiting));
    for (int n = 1; n <= 5; ++n) EXPECT_EQ(turn(session_id(n), "first " + std::to_string(n)), done);
    EXPECT_EQ(turn(waiting, "late"), done);
    // Every session built again from the store has its whole conversation.
    for (int n = 1; n <= 5; ++n) {
        EXPECT_EQ(turn(session_id(n), "second"), done) << n;
        const std::string sent = testing::user_texts(server.requests().back());
        EXPECT_NE(sent.find("first " + std::to_string(n)), std::string::npos) << sent;
    }
    const qorva_agent::session::SessionStore store(config.session.directory, config.session.max_sessions);
    auto index = store.load_index();
    ASSERT_TRUE(index) << index.error().display();
    EXPECT_EQ(index->size(), 6u) << "no session held open is pruned";

    // A parked session whose files are gone: a server fault that names it.
    const std::string lost = session_id(1);
    ASSERT_EQ(turn(session_id(2), "park the first"), done);
    // The release runs after the turn's last event: the first session's engine has gone once
    // one alone is left.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (engine->resident_count() != 1 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(engine->resident_count(), 1u);
    for (const auto& file : std::filesystem::directory_iterator(config.session.directory))
        if (file.path().filename().string().find(lost) != std::string::npos &&
            file.path().extension() != ".claim")
            std::filesystem::remove(file.path());
    EXPECT_EQ(turn(lost, "again"),
              (std::vector<std::string>{fmt::format(
                  R"({{"kind":"error","error":{{"code":-32603,"message":"session '{0}' could not be built again from )"
                  R"(the store: Session '{0}' is in the index but neither '.json' nor '.wal' exist on disk",)"
                  R"("data":{{"retryable":false}}}}}})",
                  lost)}));
    engine->end_all();
}

/// A session created with a model runs it from its first turn, after its engine was let go too,
/// and the store records it; one created without runs the server's.
TEST(AcpEngine, ASessionRunsTheModelItWasCreatedWith) {
    using namespace engine_test;
    qorva_testkit::TempHome home;
    qorva_testkit::LoopbackServer server([](const qorva_testkit::Request&) { return testing::text_answer("ok"); });
    qorva_runtime::Runtime runtime;
    qorva_config::LoadedConfig config;
    config.model = "claude-sonnet-4-6";
    auto engine = engine_against(config, home, runtime, server);
    engine->resident_engines = 1;
    const std::vector<std::string> done{"text_delta", "done"};
    auto sent_model = [&] { return nlohmann::json::parse(server.requests().back().body).value("model", ""); };
    const std::string chosen = session_id(1);
    const std::string plain = session_id(2);
    ASSERT_EQ(turn_kinds(*engine, chosen, "one", ErrorShown::Message, "claude-haiku-4-5"), done);
    EXPECT_EQ(sent_model(), "claude-haiku-4-5");
    ASSERT_EQ(turn_kinds(*engine, plain, "two", ErrorShown::Message), done);
    EXPECT_EQ(sent_model(), "claude-sonnet-4-6");
    // The chosen session's engine goes (one stays resident); the next one runs its model again.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (engine->resident_count() != 1 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(turn_kinds(*engine, chosen, "three", ErrorShown::Message, "claude-haiku-4-5"), done);
    EXPECT_EQ(sent_model(), "claude-haiku-4-5");
    engine->end_all();
    const qorva_agent::session::SessionStore store(config.session.directory, config.session.max_sessions);
    auto stored = store.load_session(chosen);
    ASSERT_TRUE(stored) << stored.error().display();
    EXPECT_EQ(stored->model, "claude-haiku-4-5");
    auto other = store.load_session(plain);
    ASSERT_TRUE(other) << other.error().display();
    EXPECT_EQ(other->model, "claude-sonnet-4-6");
}

/// A stream says why it ended: a deleted session and a stopping server are named, not taken
/// for the user's own cancel.
TEST(AcpEngine, AStreamEndedByOthersSaysWhy) {
    using namespace engine_test;
    qorva_testkit::TempHome home;
    qorva_testkit::LoopbackServer server([](const qorva_testkit::Request&) { return slow_answer(); });
    qorva_runtime::Runtime runtime;
    qorva_config::LoadedConfig config;
    auto engine = engine_against(config, home, runtime, server);
    auto last_error = [](qorva_acp::EventStream& stream) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        std::string message;
        qorva_acp::MessageEvent event;
        while (std::chrono::steady_clock::now() < until) {
            const auto poll = stream.next(event, std::chrono::milliseconds(200));
            if (poll == qorva_acp::EventStream::Poll::End) break;
            if (const auto* error = std::get_if<qorva_acp::event::Error>(&event)) message = error->error.message;
        }
        return message;
    };
    auto deleted = engine->prompt(session_id(1), "talk", {});
    ASSERT_TRUE(deleted) << deleted.error().display();
    ASSERT_TRUE(first_text(**deleted));
    engine->end_session(session_id(1));
    EXPECT_EQ(last_error(**deleted), "session was deleted");

    auto stopping = engine->prompt(session_id(2), "talk", {});
    ASSERT_TRUE(stopping) << stopping.error().display();
    ASSERT_TRUE(first_text(**stopping));
    engine->end_all();
    EXPECT_EQ(last_error(**stopping), "the server is stopping");
}

/// A turn during which the process runs out of descriptors still saves the answer it received
/// and ends as a finished turn: the session's files draw on the descriptors kept aside.
TEST(AcpEngine, ATurnThatRunsOutOfDescriptorsStillStoresItsAnswer) {
#if defined(__SANITIZE_ADDRESS__)
    // The undefined-behaviour sanitizer reads memory for its type checks through a pipe of its
    // own: in a process with no descriptor left it can read none, and reports every check as a
    // fault. The dev build runs the test.
    GTEST_SKIP() << "the sanitizers' checks need a descriptor that this test takes away";
#endif
    using namespace engine_test;
    qorva_testkit::TempHome home;
    const auto gate = qorva_testkit::make_gate();
    std::atomic<int> requests{0};
    qorva_testkit::LoopbackServer server([&](const qorva_testkit::Request& request) {
        const bool second = testing::user_texts(request).find("second") != std::string::npos;
        auto answer = testing::text_answer(second ? "answer two" : "answer one");
        if (requests++ == 1) answer.gate = gate; // the second turn's answer waits for the test
        return answer;
    });
    qorva_runtime::Runtime runtime;
    qorva_config::LoadedConfig config;
    auto engine = engine_against(config, home, runtime, server);
    const std::string id = session_id(1);
    {
        auto first = engine->prompt(id, "first", {});
        ASSERT_TRUE(first) << first.error().display();
        EXPECT_EQ(to_the_end(**first), (std::vector<std::string>{"text_delta", "done"}));
    }
    auto second = engine->prompt(id, "second", {});
    ASSERT_TRUE(second) << second.error().display();
    ASSERT_TRUE(server.wait_for_requests(2, std::chrono::seconds(30)));
    std::vector<std::string> kinds;
    std::string error_text;
    {
        // The model's answer is on its way; from here on the process has no descriptor free.
        qorva_testkit::TakenDescriptors taken;
        ASSERT_TRUE(taken.all_taken());
        gate->open();
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        qorva_acp::MessageEvent event;
        while (std::chrono::steady_clock::now() < until) {
            const auto poll = (*second)->next(event, std::chrono::milliseconds(200));
            if (poll == qorva_acp::EventStream::Poll::End) break;
            if (poll != qorva_acp::EventStream::Poll::Event) continue;
            kinds.emplace_back(qorva_acp::event_kind(event));
            if (const auto* error = std::get_if<qorva_acp::event::Error>(&event)) error_text = error->error.message;
        }
    }
    EXPECT_EQ(kinds, (std::vector<std::string>{"text_delta", "done"})) << error_text;
    engine->end_all();
    const qorva_agent::session::SessionStore store(config.session.directory, config.session.max_sessions);
    auto stored = store.load_session(id);
    ASSERT_TRUE(stored) << stored.error().display();
    const std::string saved = stored->to_json();
    EXPECT_NE(saved.find("answer one"), std::string::npos) << saved;
    EXPECT_NE(saved.find("answer two"), std::string::npos) << saved;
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
