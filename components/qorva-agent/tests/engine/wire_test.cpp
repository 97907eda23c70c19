// The turn loop against a loopback server that speaks the Anthropic Messages wire format, through
// the real Anthropic provider, with the sessions written to a temporary directory.

#include "engine/test_support.hpp"
#include "engine/wire_support.hpp"

#include <fmt/format.h>
#include <fstream>
#include <gtest/gtest.h>
#include <qorva_agent/session/store.hpp>
#include <qorva_base/fs.hpp>
#include <qorva_runtime/pool.hpp>
#include <qorva_testkit/http_server.hpp>
#include <qorva_testkit/temp.hpp>
#include <mutex>
#include <sstream>

namespace {

using namespace engine_test;
using nlohmann::json;
using qorva_testkit::Chunk;
using qorva_testkit::LoopbackServer;
using qorva_testkit::Response;
using qorva_testkit::sse_event;

// Turns one JSON object into one server-sent event. Callers pass the same name here as in the
// object's `type` field, so that both places agree on what the event is.
std::string frame(std::string_view name, const json& data) {
    return sse_event(name, data.dump());
}

/// One streamed Anthropic answer: optional text, optional tool calls, the stop reason.
Response anthropic_answer(std::string text, std::vector<std::pair<std::string, json>> tool_uses,
                          std::string stop_reason, std::uint64_t input_tokens = 25) {
    // The events follow the order of a streamed message: start, then start, delta and stop for
    // each block, then the stop reason, then the end. The start carries the input tokens and a
    // provisional output count of 1, which the later count of 12 replaces.
    std::vector<Chunk> chunks;
    chunks.push_back({frame(
        "message_start", {{"type", "message_start"},
                          {"message",
                           {{"id", "msg_1"},
                            {"type", "message"},
                            {"role", "assistant"},
                            {"content", json::array()},
                            {"model", "test-model"},
                            {"usage", {{"input_tokens", input_tokens}, {"output_tokens", 1}}}}}})});
    // Numbers the blocks across text and tool calls alike. With text and one call the call is
    // block 1; without text the first call is block 0.
    int index = 0;
    // An empty text sends no block at all, not an empty one. With no tool calls either, the answer
    // goes from its start straight to the stop reason, which is how the tests get an answer
    // without content.
    if (!text.empty()) {
        chunks.push_back(
            {frame("content_block_start", {{"type", "content_block_start"},
                                           {"index", index},
                                           {"content_block", {{"type", "text"}, {"text", ""}}}})});
        chunks.push_back(
            {frame("content_block_delta", {{"type", "content_block_delta"},
                                           {"index", index},
                                           {"delta", {{"type", "text_delta"}, {"text", text}}}})});
        chunks.push_back(
            {frame("content_block_stop", {{"type", "content_block_stop"}, {"index", index}})});
        ++index;
    }
    for (const auto& [id, input] : tool_uses) {
        chunks.push_back({frame(
            "content_block_start",
            {{"type", "content_block_start"},
             {"index", index},
             {"content_block",
              {{"type", "tool_use"}, {"id", id}, {"name", "Read"}, {"input", json::object()}}}})});
        // The block opened with an empty input object; the real arguments arrive here as JSON text
        // inside a JSON string, in a single piece. The provider has to gather and parse that text
        // before the call has its `path`.
        chunks.push_back(
            {frame("content_block_delta",
                   {{"type", "content_block_delta"},
                    {"index", index},
                    {"delta", {{"type", "input_json_delta"}, {"partial_json", input.dump()}}}})});
        chunks.push_back(
            {frame("content_block_stop", {{"type", "content_block_stop"}, {"index", index}})});
        ++index;
    }
    chunks.push_back({frame("message_delta", {{"type", "message_delta"},
                                              {"delta", {{"stop_reason", stop_reason}}},
                                              {"usage", {{"output_tokens", 12}}}})});
    chunks.push_back({frame("message_stop", {{"type", "message_stop"}})});
    return Response::sse(std::move(chunks));
}

/// What the Anthropic API refuses: a message without content, an empty text block, a tool_use
/// not answered in the next message, a tool_result without its call in the message before.
std::vector<std::string> check_messages(const qorva_testkit::Request& request) {
    // Gathers the problems in message order instead of stopping at the first, so a failing test
    // shows them all. An empty list means the request is acceptable. WireEngine installs this as a
    // server check, and the tests read what it found through `violations()`.
    std::vector<std::string> problems;
    const json body = request.json_body();
    if (body.is_discarded() || !body.contains("messages"))
        return {"body is not a messages request"};
    const json& messages = body["messages"];
    for (std::size_t i = 0; i < messages.size(); ++i) {
        const json& content = messages[i]["content"];
        if (content.empty()) problems.push_back(fmt::format("message {} has no content", i));
        // The calls of this message alone. They are collected while its blocks are walked and
        // looked up afterwards in the message that follows.
        std::vector<std::string> calls;
        for (const auto& block : content) {
            if (block["type"] == "text" && block["text"].get<std::string>().empty())
                problems.push_back(fmt::format("message {} has an empty text block", i));
            if (block["type"] == "tool_use") calls.push_back(block["id"]);
            if (block["type"] == "tool_result") {
                // Looks in the message directly before and no further back, so a result that
                // arrives one message late counts as unknown even though its call exists. In
                // message 0 there is nothing before, so a result there is reported too.
                bool found = false;
                if (i > 0)
                    for (const auto& prior : messages[i - 1]["content"])
                        found = found || (prior["type"] == "tool_use" &&
                                          prior["id"] == block["tool_use_id"]);
                if (!found)
                    problems.push_back(fmt::format("message {} answers an unknown call", i));
            }
        }
        // The mirror of the check above: each call needs a result in the very next message. A call
        // in the last message has no next one and is reported. A result that slips one message
        // further therefore yields two problems, an unanswered call and an unknown answer.
        for (const auto& id : calls) {
            bool answered = false;
            if (i + 1 < messages.size())
                for (const auto& next : messages[i + 1]["content"])
                    answered =
                        answered || (next["type"] == "tool_result" && next["tool_use_id"] == id);
            if (!answered)
                problems.push_back(fmt::format("call {} of message {} is unanswered", id, i));
        }
    }
    return problems;
}

// Puts a user message into the conversation at the end of each round, including the one that asked
// for tools. That is the awkward moment: a note placed between a call and its result would break
// the pairing that check_messages tests.
class InjectAfterEveryAnswer final : public qe::Hook {
public:
    std::string name() const override { return "note"; }
    qe::HookOutcome on_turn_end(std::uint64_t, const qe::TurnEndSummary&) const override {
        return qe::HookOutcome::inject(Message::text(Role::User, "(hook note)"));
    }
};

// Reads the file directly, without the session store, so a test can tell what the file itself
// holds from what the store pieces together. A file that cannot be opened gives an empty string,
// not an error.
std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A complete engine on a loopback server and a temporary directory, with a session already
// created. Member order matters: the engine is declared after the directory and the server, so it
// is destroyed first, while both still exist. `engine` points into the state of `owner` and is
// valid only as long as that lives.
struct WireEngine {
    qorva_testkit::TempDir dir;
    LoopbackServer server;
    std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
    std::shared_ptr<RecordingRunners> runners = std::make_shared<RecordingRunners>();
    std::unique_ptr<qe::Engine> owner;
    qe::EngineState* engine = nullptr;

    WireEngine() {
        server.add_check(check_messages);
        auto provider = loopback_anthropic_provider(server.url());
        // An EXPECT because the fatal ASSERT macros of GoogleTest cannot be used in a constructor.
        EXPECT_NE(provider, nullptr);

        auto settings = test_settings();
        settings.session.enabled = true;
        // Each instance has its own directory, so its index starts empty and the tests can expect
        // exactly one entry after a turn.
        settings.session.directory = (dir.path() / "sessions").string();
        qe::EngineEnvironment engine_environment;
        // Waits in the engine return at once. The provider has its own hook for this, set to
        // `no_wait`, so neither layer slows a test that retries.
        engine_environment.sleep = [](std::chrono::milliseconds,
                                      const qorva_runtime::CancelToken&) {};
        owner = std::make_unique<qe::Engine>(provider, settings, nullptr, sink, engine_environment);
        engine = &qe::state_of(*owner);
        // Replaces the runners before any turn starts, so a tool call is answered from the
        // recorded table and no real file is read.
        engine->tool_runners = runners;
        auto session =
            engine->session_store->create_session("anthropic", "test-model", "/work", std::nullopt);
        EXPECT_TRUE(session.has_value());
        engine->session = *session;
    }
};

/// A turn of two requests: a Read of a.txt (its runner answers at once), then "All done.".
void script_one_read(WireEngine& w) {
    // The key has to be "Read", since anthropic_answer gives that name to each call it builds.
    w.runners->table["Read"] = {"contents of a.txt", false, std::chrono::milliseconds(4),
                                std::nullopt};
    w.server.enqueue(
        anthropic_answer("Reading.", {{"toolu_1", json{{"path", "a.txt"}}}}, "tool_use"));
    // The 40 input tokens differ from the default 25 of the first answer, so a total that counted
    // one answer twice would not match the expected sum.
    w.server.enqueue(anthropic_answer("All done.", {}, "end_turn", 40));
}

TEST(EngineOverTheWire, AToolLoopKeepsTheConversationValidAndTheSessionOnDisk) {
    WireEngine w;
    w.engine->hooks = std::make_shared<qe::HookSet>();
    w.engine->hooks->hooks = {std::make_shared<InjectAfterEveryAnswer>()};
    script_one_read(w);

    auto result = qe::engine_turn_body(*w.owner, "read a.txt", "m1");
    ASSERT_TRUE(result.has_value()) << result.error().display();
    EXPECT_EQ(result->text, "All done.");
    EXPECT_EQ(result->turns, 2U);
    // Sums over both answers: 25 + 40 = 65 input tokens and 12 + 12 = 24 output tokens. The
    // provisional 1 from the start of each stream is not added; otherwise the output would be 26.
    EXPECT_EQ(result->usage, (qorva_types::TokenUsage{65, 24, 0, 0}));
    // Two requests although the hook also injected a note after the final answer: that note does
    // not start another round.
    ASSERT_EQ(w.server.request_count(), 2U);
    EXPECT_EQ(w.server.violations(), std::vector<std::string>{});
    // Message 0 is the prompt, 1 the call and 2 its answer. The result is the first block there,
    // so the hook's note did not get in front of it.
    EXPECT_EQ(w.server.requests()[1].json_body()["messages"][2]["content"][0]["content"],
              "contents of a.txt");

    // Loaded, the session holds the conversation and the totals; the index has the entry. The
    // rounds are in the log until the run ends, which writes the file whole and lets it go.
    const auto& store = *w.engine->session_store;
    // Loaded while the log is still open, so the store has to take the logged rounds into account.
    // The file is read by itself only after `close_log()`, when it must be complete without the
    // log.
    auto replayed = store.load_session(w.engine->session->id);
    ASSERT_TRUE(replayed.has_value()) << replayed.error().display();
    EXPECT_EQ(replayed->messages, w.engine->conversation);
    EXPECT_EQ(replayed->total_usage, (qorva_types::TokenUsage{65, 24, 0, 0}));
    w.engine->close_log();
    const auto session_file = store.session_path(*w.engine->session);
    ASSERT_TRUE(std::filesystem::exists(session_file));
    auto saved = qorva_agent::session::Session::from_json(read_file(session_file));
    ASSERT_TRUE(saved.has_value()) << saved.error().display();
    EXPECT_EQ(saved->messages, w.engine->conversation);
    EXPECT_EQ(saved->total_usage, (qorva_types::TokenUsage{65, 24, 0, 0}));
    auto index = store.load_index();
    ASSERT_TRUE(index.has_value());
    ASSERT_EQ(index->size(), 1U);
    EXPECT_EQ((*index)[0].id, w.engine->session->id);
    EXPECT_EQ((*index)[0].message_count, w.engine->conversation.size());
    EXPECT_FALSE(std::filesystem::exists(
        qorva_agent::session::SessionStore::wal_path(store.directory(), *saved)));
}

TEST(EngineOverTheWire, AFirstSaveBesideTheRequestLeavesEveryRoundOnDiskWhenTheTurnReturns) {
    WireEngine w;
    w.owner->save_first_message_beside_request();
    script_one_read(w);

    auto result = qe::engine_turn_body(*w.owner, "read a.txt", "m1");
    ASSERT_TRUE(result.has_value()) << result.error().display();
    // Nothing is left to settle: without `leave_last_save_to_front_end()` the turn waits for its
    // own saves before it returns. A front end that does nothing more still has the whole session
    // on disk.
    EXPECT_FALSE(w.engine->pending_save.valid());
    EXPECT_FALSE(w.engine->session_store_failed);
    const auto& store = *w.engine->session_store;
    auto loaded = store.load_session(w.engine->session->id);
    ASSERT_TRUE(loaded.has_value()) << loaded.error().display();
    EXPECT_EQ(loaded->messages, w.engine->conversation);
    // Equality with the conversation would also hold if both sides lacked a message, so the first
    // and last entries are checked by their text.
    EXPECT_EQ(describe(loaded->messages).front(), "user[text:read a.txt]");
    EXPECT_EQ(describe(loaded->messages).back(), "assistant[text:All done.]");
    auto index = store.load_index();
    ASSERT_TRUE(index.has_value());
    ASSERT_EQ(index->size(), 1U);
    EXPECT_EQ((*index)[0].message_count, w.engine->conversation.size());
    w.engine->close_log();
    EXPECT_FALSE(std::filesystem::exists(
        qorva_agent::session::SessionStore::wal_path(store.directory(), *w.engine->session)));
}

TEST(EngineOverTheWire, ALastSaveLeftToTheFrontEndIsWholeOnceSettledAndBeforeAStopHook) {
    for (const bool stop_hook : {false, true}) {
        SCOPED_TRACE(stop_hook ? "with a stop hook" : "without stop hooks");
        WireEngine w;
        w.owner->save_first_message_beside_request();
        w.owner->leave_last_save_to_front_end();
        const auto copy = w.dir.path() / "seen-by-the-hook.json";
        // Set in both passes; without a stop hook the set is simply empty, so the two passes
        // differ in nothing but the hook.
        w.engine->hooks = std::make_shared<qe::HookSet>();
        if (stop_hook) {
            // The hook copies the session file as it finds it.
            const auto& store = *w.engine->session_store;
            // The path is known before the turn because the session was created with the engine,
            // so the hook's command can name the file in advance.
            const auto file = store.session_path(*w.engine->session);
            qorva_config::HookDef copy_hook;
            copy_hook.name = "copy";
            copy_hook.command = "cp '" + file.string() + "' '" + copy.string() + "'";
            w.engine->hooks->stop.push_back(copy_hook);
        }
        script_one_read(w);
        // The turn's end runs the stop hooks.
        auto result = qe::engine_turn_body(*w.owner, "read a.txt", "m1");
        ASSERT_TRUE(result.has_value()) << result.error().display();
        auto save = w.owner->take_pending_save();
        EXPECT_NE(save.valid(), stop_hook); // a stop hook settles it before it runs
        // Has to succeed in both passes. With a stop hook the save was settled earlier and the
        // handle is no longer valid; settling it again counts as success, so a front end can call
        // this without asking first.
        EXPECT_TRUE(qe::settle_session_save(save, *w.sink));
        EXPECT_FALSE(w.engine->session_store_failed);
        const auto& store = *w.engine->session_store;
        auto loaded = store.load_session(w.engine->session->id);
        ASSERT_TRUE(loaded.has_value()) << loaded.error().display();
        EXPECT_EQ(loaded->messages, w.engine->conversation);
        if (stop_hook) {
            // The copy shows the file at the moment the hook ran. Loading the session afterwards
            // could not tell whether the save was finished before the hook or just after it.
            auto seen = qorva_agent::session::Session::from_json(read_file(copy));
            ASSERT_TRUE(seen.has_value()) << seen.error().display();
            EXPECT_EQ(seen->messages, w.engine->conversation);
        }
    }
}

TEST(EngineOverTheWire, SavesOnARuntimesPoolLeaveTheSessionWholeAndInTheIndex) {
    // The one-shot's two saves beside the run, each with its session file written beside its
    // index entry, all taken by the blocking pool: one of many threads, and one of a single
    // thread, which the save itself holds, so that each file is written by its waiter.
    for (const std::size_t threads : {std::size_t{512}, std::size_t{1}}) {
        SCOPED_TRACE(fmt::format("{} blocking threads", threads));
        // Declared before the engine, which is given its address, so that it is destroyed after
        // the engine and outlives the saves that run on it.
        qorva_runtime::Runtime runtime(qorva_runtime::RuntimeOptions{.max_blocking_threads = threads});
        WireEngine w;
        w.owner->save_first_message_beside_request();
        w.owner->leave_last_save_to_front_end();
        w.owner->run_saves_on(&runtime);
        script_one_read(w);
        auto result = qe::engine_turn_body(*w.owner, "read a.txt", "m1");
        ASSERT_TRUE(result.has_value()) << result.error().display();
        auto save = w.owner->take_pending_save();
        // There is no stop hook here, so the last save must still be waiting for the front end.
        ASSERT_TRUE(save.valid());
        EXPECT_TRUE(qe::settle_session_save(save, *w.sink));
        EXPECT_FALSE(w.engine->session_store_failed);
        EXPECT_TRUE(w.sink->errors().empty());
        const auto& store = *w.engine->session_store;
        auto loaded = store.load_session(w.engine->session->id);
        ASSERT_TRUE(loaded.has_value()) << loaded.error().display();
        EXPECT_EQ(loaded->messages, w.engine->conversation);
        auto index = store.load_index();
        ASSERT_TRUE(index.has_value());
        ASSERT_EQ(index->size(), 1U);
        // The index entry is written beside the session file, so it is checked on its own: a
        // matching count shows that it comes from the last save and not from the first, which held
        // fewer messages.
        EXPECT_EQ((*index)[0].message_count, w.engine->conversation.size());
    }
}

TEST(EngineOverTheWire, ASaveThePoolNeverRanIsReportedAsAFailedSave) {
    // The runtime stopped before the last save could begin: its settling says the conversation
    // did not reach the disk, as a save that failed does.
    qorva_runtime::Runtime runtime;
    WireEngine w;
    w.owner->leave_last_save_to_front_end();
    w.owner->run_saves_on(&runtime);
    w.server.enqueue(anthropic_answer("Hello.", {}, "end_turn"));
    (void)runtime.shutdown(std::chrono::seconds(10));
    auto result = qe::engine_turn_body(*w.owner, "hello", "m1");
    // The turn itself succeeds: the answer was received, and a lost save does not turn it into an
    // error. The failure shows only when the save is settled.
    ASSERT_TRUE(result.has_value()) << result.error().display();
    auto save = w.owner->take_pending_save();
    // The handle is valid even though its work never ran. Settling must therefore notice the
    // abandoned work and return false, without hanging or throwing.
    ASSERT_TRUE(save.valid());
    EXPECT_FALSE(qe::settle_session_save(save, *w.sink));
    const auto errors = w.sink->errors();
    ASSERT_EQ(errors.size(), 1U);
    EXPECT_TRUE(errors[0].message.starts_with("Failed to save session: ")) << errors[0].message;
}

TEST(EngineOverTheWire, AnEmptyAnswerIsNeverSentBack) {
    WireEngine w;
    // No text and no calls, so the assistant's message has no blocks. Sent back as history it
    // would be refused as "message 1 has no content".
    w.server.enqueue(anthropic_answer("", {}, "end_turn"));
    w.server.enqueue(anthropic_answer("Here.", {}, "end_turn"));
    auto first = qe::engine_turn_body(*w.owner, "hello", "m1");
    ASSERT_TRUE(first.has_value()) << first.error().display();
    EXPECT_EQ(first->text, "");
    auto second = qe::engine_turn_body(*w.owner, "are you there?", "m2");
    ASSERT_TRUE(second.has_value()) << second.error().display();
    EXPECT_EQ(second->text, "Here.");
    EXPECT_EQ(w.server.violations(), std::vector<std::string>{});
    const json messages = w.server.requests().at(1).json_body()["messages"];
    // The empty answer is left out, not padded with filler text, so two user messages follow each
    // other: the first prompt and the second.
    ASSERT_EQ(messages.size(), 2U);
    EXPECT_EQ(messages[0]["role"], "user");
    EXPECT_EQ(messages[1]["role"], "user");

    // The second message went to the write-ahead log, which the final save removed.
    const auto& store = *w.engine->session_store;
    EXPECT_FALSE(std::filesystem::exists(
        qorva_agent::session::SessionStore::wal_path(store.directory(), *w.engine->session)));
    auto loaded = store.load_session(w.engine->session->id);
    ASSERT_TRUE(loaded.has_value());
    // The session on disk leaves the empty answer out as well, so a resumed conversation does not
    // bring it back into a later request.
    EXPECT_EQ(describe(loaded->messages),
              (std::vector<std::string>{"user[text:hello]", "user[text:are you there?]",
                                        "assistant[text:Here.]"}));
}

TEST(EngineOverTheWire, WhatACallsHookInjectsNeverGivesACallTwoResults) {
    // A post-call hook's message (the write verification's) goes after the step's results: the
    // request carries one result per call, which the vendor's own rule checks.
    WireEngine w;
    qe::HookEffects verified;
    verified.inject = {Message::text(Role::User, "[verification] Write on `x` checked")};
    w.runners->hook_effects = {verified};
    // Two calls in one answer, so there is a gap between their results that the injected message
    // could fall into. As a message of its own there, it would push the second result out of reach
    // of its call.
    w.server.enqueue(anthropic_answer("", {{"toolu_1", json{{"path", "a"}}}, {"toolu_2", json{{"path", "b"}}}},
                                      "tool_use"));
    w.server.enqueue(anthropic_answer("Done.", {}, "end_turn"));
    ASSERT_TRUE(qe::engine_turn_body(*w.owner, "write both", "m1").has_value());
    EXPECT_EQ(w.server.violations(), std::vector<std::string>{});
    ASSERT_EQ(w.server.requests().size(), 2U);
    const json messages = w.server.requests().at(1).json_body()["messages"];
    // check_messages asks only whether a call has some answer, so a second result for the same
    // call would pass it. Listing the ids across all messages shows one result for each call, in
    // the order of the calls.
    std::vector<std::string> results;
    for (const auto& message : messages)
        for (const auto& block : message["content"])
            if (block["type"] == "tool_result") results.push_back(block["tool_use_id"]);
    EXPECT_EQ(results, (std::vector<std::string>{"toolu_1", "toolu_2"}));
    // The last block of the last message, hence after both results. The server check alone would
    // not notice a note placed between two results of the same message.
    EXPECT_EQ(messages.back()["content"].back()["text"], "[verification] Write on `x` checked");
}

TEST(EngineOverTheWire, ACancelledToolPhaseLeavesNoUnansweredCall) {
    WireEngine w;
    // The token belongs to the first turn alone. The second is called without it, so the earlier
    // stop cannot end it as well.
    auto token = w.engine->new_run_token();
    w.runners->mode = RecordingRunners::Mode::Stop;
    w.server.enqueue(anthropic_answer("", {{"toolu_9", json{{"path", "b"}}}}, "tool_use"));
    w.server.enqueue(anthropic_answer("Fresh start.", {}, "end_turn"));
    auto stopped = qe::engine_turn_body(*w.owner, "read b", "m1", token);
    ASSERT_FALSE(stopped.has_value());
    EXPECT_EQ(stopped.error().kind(), qe::AgentError::Kind::UserAborted);
    // The second turn is the real test: it sends the history the stopped turn left behind, and a
    // call without a result there would be refused.
    auto next = qe::engine_turn_body(*w.owner, "never mind", "m2");
    ASSERT_TRUE(next.has_value()) << next.error().display();
    EXPECT_EQ(w.server.violations(), std::vector<std::string>{});
    const json messages = w.server.requests().at(1).json_body()["messages"];
    // Message 1 holds the call toolu_9 and message 2 must answer it. As the tool never ran, this
    // fixed text stands as its result and keeps the history valid.
    EXPECT_EQ(messages[2]["content"][0]["content"], "Turn cancelled before this tool ran.");
}

} // namespace

namespace {

TEST(EngineOverTheWire, TheServerCheckCatchesWhatTheApiRefuses) {
    qorva_testkit::Request request;
    // The literals join into one body with one flaw of each kind. Message 2 calls "a" and message
    // 3 answers "b", so this single mismatch gives two problems, reported in message order: first
    // the unanswered call, then the unknown answer.
    request.body =
        R"({"messages":[{"role":"user","content":[{"type":"text","text":""}]},)"
        R"({"role":"assistant","content":[]},)"
        R"({"role":"assistant","content":[{"type":"tool_use","id":"a","name":"Read","input":{}}]},)"
        R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"b","content":"x"}]}]})";
    EXPECT_EQ(check_messages(request),
              (std::vector<std::string>{
                  "message 0 has an empty text block", "message 1 has no content",
                  "call a of message 2 is unanswered", "message 3 answers an unknown call"}));
}

/// Records the Info lines; the first "waiting for" line opens the gate that holds the answer.
class WaitingLineSink final : public qorva_protocol::OutputSink {
public:
    explicit WaitingLineSink(std::shared_ptr<qorva_testkit::Gate> gate) : m_gate(std::move(gate)) {}
    void emit(const qorva_protocol::ProtocolEvent& event) const override {
        const auto* info = std::get_if<qorva_protocol::event::Info>(&event);
        if (info == nullptr) return;
        // The lock covers both the list and the gate. `emit` is const in the interface, which is
        // why the mutex and the list are mutable.
        const std::lock_guard lock(m_mutex);
        m_infos.push_back(info->message);
        // Opened after the line is stored, so by the time the held answer arrives the line is
        // already in the list and the test cannot read it too early.
        if (info->message.starts_with("waiting for ")) m_gate->open();
    }
    std::vector<std::string> infos() const {
        const std::lock_guard lock(m_mutex);
        return m_infos;
    }

private:
    std::shared_ptr<qorva_testkit::Gate> m_gate;
    mutable std::mutex m_mutex;
    mutable std::vector<std::string> m_infos;
};

// A server that takes the request and says nothing: the user is told what is being waited for,
// and the answer that comes later is read as usual.
TEST(EngineOverTheWire, ASilentServerIsNamedWhileTheRequestWaits) {
    LoopbackServer server;
    auto gate = qorva_testkit::make_gate();
    // The answer is held until the sink has seen a waiting line. The order is thus forced by the
    // gate and not by timing: first the notice, then the answer.
    server.enqueue(anthropic_answer("late but here", {}, "end_turn").with_gate(gate));
    const qorva_providers::SharedProvider provider = loopback_anthropic_provider(server.url());
    const WaitingLineSink sink(gate);
    std::vector<Message> conversation;
    const std::string message_id = "m1";
    const qorva_runtime::CancelToken token;
    const std::function<void(std::chrono::milliseconds, const qorva_runtime::CancelToken&)> sleep =
        [](std::chrono::milliseconds, const qorva_runtime::CancelToken&) {};
    // Never advanced, so the line reads "0 s" however long the real wait takes, and its whole text
    // can be compared.
    qorva_testkit::FakeClock clock;
    const qe::StreamParts parts{.provider = provider,
                                .engine_token = token,
                                .sink = sink,
                                .message_id = message_id,
                                .conversation = conversation,
                                .clock = clock,
                                .sleep = sleep,
                                .waiting_notice_after = std::chrono::milliseconds(1)};
    qp::ChatRequest request;
    request.model = "test-model";
    request.max_tokens = 64;
    request.messages.push_back(Message::text(Role::User, "hi"));
    // Called directly and not through a turn, so that the notice delay can be set to 1 ms.
    auto answer = qe::stream_with_retries(parts, request);
    ASSERT_TRUE(answer.has_value()) << answer.error().display();
    EXPECT_EQ(answer->text, "late but here");
    // Exactly one line, naming the host without its port; the port of a loopback server could not
    // be written into a fixed text.
    EXPECT_EQ(sink.infos(), (std::vector<std::string>{"waiting for 127.0.0.1: nothing received for 0 s"}));
}

// The transport asks again for a 5xx itself; the turn loop does not multiply its attempts.
TEST(EngineOverTheWire, TransportRetriesAreNotMultipliedByTheTurnLoop) {
    WireEngine w;
    // More answers than the three requests expected, so a turn loop that retried as well would be
    // served and counted, not left without an answer.
    for (int i = 0; i < 9; ++i) w.server.enqueue(Response::text(503, "busy"));
    auto result = qe::engine_turn_body(*w.owner, "hi", "m1");
    ASSERT_FALSE(result.has_value());
    // The first request and two retries. If the turn loop repeated the whole exchange even once,
    // the count would be 6.
    EXPECT_EQ(w.server.request_count(), 3U);
}

} // namespace
