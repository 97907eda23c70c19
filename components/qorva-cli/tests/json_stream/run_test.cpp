// The JSON-stream mode end to end: the real program driven through pipes by a host that writes
// commands and reads events line by line, against a scripted Anthropic server on 127.0.0.1.

#include "json_stream/host_driver.hpp"

#include <qorva_testkit/http_server.hpp>
#include <qorva_testkit/temp.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qorva_cli {
namespace {

using nlohmann::json;
using testing::HostDriver;
using testing::types_of;
using ::testing::HasSubstr;

/// A text answer streamed as one delta per piece, each in its own chunk; chunks from
/// `gated_from` on wait for `gate`.
qorva_testkit::Response text_stream(const std::vector<std::string>& pieces, std::uint64_t input,
                                    std::uint64_t output,
                                    std::shared_ptr<qorva_testkit::Gate> gate = nullptr,
                                    std::size_t gated_from = 1) {
    // Chunk 0 holds the message start and the block start, then comes one chunk for each piece,
    // then one that closes the block and the message. The gating below relies on this layout.
    std::vector<qorva_testkit::Chunk> chunks;
    chunks.push_back({testing::message_start(input) +
                      testing::block_start(0, json{{"type", "text"}, {"text", ""}})});
    for (const auto& piece : pieces)
        chunks.push_back({testing::delta(0, json{{"type", "text_delta"}, {"text", piece}})});
    chunks.push_back({testing::block_stop(0) + testing::message_end("end_turn", output)});
    // `gated_from` counts pieces, not chunks, so the one added here steps over the opening chunk.
    // With pieces {"a", "b"} and `gated_from` 1, the loop starts at chunk 2: the opening and "a"
    // go out at once, while "b" and the closing chunk wait. Without a gate the whole answer flows
    // freely.
    if (gate)
        for (std::size_t i = gated_from + 1; i < chunks.size(); ++i) chunks[i].gate = gate;
    return qorva_testkit::Response::sse(std::move(chunks));
}

// What one test needs around the program: a temporary home, a loopback server with scripted
// answers, and a config whose stop hook leaves a file behind. The tests declare it before their
// HostDriver, so the home and the server outlive the program that uses them.
struct Fixture {
    qorva_testkit::TempHome home;
    qorva_testkit::LoopbackServer server;
    // Built from `home`, as `work` is, so both must stay declared after it: members are
    // initialised in declaration order.
    std::filesystem::path hook_marker = home.root() / "turn-ended";
    /// The session's working directory, apart from the program's own files (its file watcher
    /// reports changes there to the model).
    std::filesystem::path work = home.root() / "work";

    // The config is complete once the constructor returns, because the stream closes at its end. A
    // program started afterwards therefore reads the whole file.
    Fixture() {
        std::filesystem::create_directories(work);
        // The end of every turn runs the configured stop hooks: this one leaves a mark.
        std::filesystem::create_directories(home.quorvel_home());
        std::ofstream config(home.quorvel_home() / "config.toml");
        // The path is in single quotes inside a double-quoted TOML string, so a path with spaces
        // stays one argument of `touch`.
        config << "[[hooks.stop]]\nname = \"mark\"\ncommand = \"touch '" << hook_marker.string()
               << "'\"\n";
    }

    // Builds the command line of one run. Whatever the provider, the base URL points at the
    // scripted server, so a test can pass "cohere" here and still reach nothing outside this
    // machine through it.
    std::vector<std::string> args(std::vector<std::string> rest = {},
                                  std::string provider = "anthropic") const {
        std::vector<std::string> all{"--provider", std::move(provider), "--api-key", "test",
                                     "--base-url", server.url()};
        // The test's own flags go after the common ones.
        all.insert(all.end(), rest.begin(), rest.end());
        return all;
    }
    [[nodiscard]] testing::CliOptions options() const { return {.cwd = work}; }
    // The marker is never removed, so once a hook has run this stays true for the life of the
    // Fixture. Tests that check it for several cases build a new Fixture for each case.
    [[nodiscard]] bool stop_hook_ran() const { return std::filesystem::exists(hook_marker); }
};

// Joins captured lines back into one text, each ended by a newline, so that they can be searched
// together with standard error.
std::string fmt_lines(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& line : lines) out += line + "\n";
    return out;
}

/// The session file of `id`, parsed; null when there is none.
json session_file(const Fixture& f, const std::string& id) {
    // The iterator throws when the sessions directory does not exist, so null means that the
    // directory is there but holds no file for this id.
    for (const auto& entry : std::filesystem::directory_iterator(f.home.quorvel_home() / "sessions")) {
        // The underscore belongs to the match: it makes `id` the whole last part of the name, so a
        // longer id that merely ends in the same characters does not match.
        if (!entry.path().filename().string().ends_with("_" + id + ".json")) continue;
        std::ifstream in(entry.path());
        return json::parse(in);
    }
    // Becomes a JSON null, which is why callers assert `is_object()` before they look inside.
    return nullptr;
}

// The `msg_id` chosen here comes back in the events of the turn, which is how the tests tie events
// to their message.
json message(const std::string& id, const std::string& content) {
    return json{{"type", "message"}, {"msg_id", id}, {"content", content}};
}

/// A host whose message "m1" is being answered: the first delta has arrived, the rest of the
/// answer waits for `gate`.
std::unique_ptr<HostDriver> mid_turn(Fixture& f, const std::shared_ptr<qorva_testkit::Gate>& gate) {
    // Queued before the program starts, so the answer is ready when the request comes. With the
    // gate at piece 1, "a" is delivered while "b" and the end of the message are held back.
    f.server.enqueue(text_stream({"a", "b"}, 9, 4, gate, 1));
    auto host = std::make_unique<HostDriver>(f.args(), f.options());
    host->expect("ready");
    host->send(message("m1", "first"));
    host->expect("stream_start");
    // Waiting for the first delta is what makes "mid turn" certain: from here on the turn cannot
    // complete by itself until the caller opens the gate, so commands sent next do arrive during
    // it.
    host->expect("text_delta");
    return host;
}

// No message is ever sent: the input ends right after the ready event, which must give exit code
// 0, no further event and no request to the provider.
TEST(JsonStream, EmptyInputAnnouncesTheSessionAndEndsIt) {
    Fixture f;
    // Cohere: no thinking, no effort; its costs come from the catalog, so the session's cost is
    // reported (cost_attribution). The built-in plugins always contribute,
    // so "plugins" is on in every run of this build.
    HostDriver host(f.args({}, "cohere"), f.options());
    // Read as parsed JSON, since the session id differs from run to run and the fields are checked
    // one at a time.
    const json ready = host.expect("ready");
    auto done = host.finish();
    EXPECT_EQ(done.code, 0) << done.err;
    EXPECT_TRUE(done.rest.empty());
    EXPECT_EQ(ready.at("version"), "0.10.0");
    EXPECT_EQ(ready.at("session_id").get<std::string>().size(), 12u);
    // `json` keeps object keys sorted, so the expected text is in alphabetical order and not in
    // the order of the wire. The order on the wire is the next test's subject.
    EXPECT_EQ(ready.at("capabilities").dump(),
              R"({"browser_suite":true,"computer_use":true,"cost_attribution":true,"current_mode":"default",)"
              R"("effort":false,"effort_levels":[],"mcp":false,)"
              R"("modes":["default","auto_edit","force"],"plugins":true,"rpc_tool_script":true,)"
              R"("sub_agent_traces":true,"thinking":false,"tool_approval":true,"user_model_backend":"local"})");
    EXPECT_FALSE(f.stop_hook_ran()); // no turn ended
    EXPECT_EQ(f.server.request_count(), 0u);
}

TEST(JsonStream, TheReadyLineKeepsTheRecordsFieldOrder) {
    Fixture f;
    HostDriver host(f.args({"--force"}, "cohere"), f.options());
    // Taken as raw text, because parsing would sort the keys and lose the very order under test.
    const auto line = host.next_line();
    ASSERT_TRUE(line);
    // The match starts at the comma after the session id, whose value is not known in advance. The
    // prefix check further down covers the part before the id, so together they pin the whole line
    // apart from the id.
    EXPECT_THAT(*line, HasSubstr(R"(,"capabilities":{"tool_approval":true,"thinking":false,)"
                                 R"("effort":false,"effort_levels":[],"modes":["default",)"
                                 R"("auto_edit","force"],"current_mode":"force","mcp":false,)"
                                 R"("sub_agent_traces":true,"cost_attribution":true,"rpc_tool_script":true,"browser_suite":true,)"
                                 R"("computer_use":true,"plugins":true,)"
                                 R"("user_model_backend":"local"}})"));
    EXPECT_TRUE(line->starts_with(R"({"type":"ready","version":"0.10.0","session_id":")"));
    EXPECT_EQ(host.finish().code, 0);
}

TEST(JsonStream, AMessageStreamsItsAnswerAndEndsWithTheScriptedUsage) {
    Fixture f;
    // Three pieces must come out as three `text_delta` events, and the scripted counts 11 and 5
    // must reappear as the usage of `stream_end`.
    f.server.enqueue(text_stream({"Hel", "lo", " there."}, 11, 5));
    HostDriver host(f.args(), f.options());
    host.expect("ready");
    host.send(message("m1", "say hi"));
    const auto events = host.until("stream_end");
    // `session_cost` belongs to the turn and comes before `stream_end`, so a host can take
    // `stream_end` as the last event of a turn.
    EXPECT_EQ(types_of(events),
              (std::vector<std::string>{"stream_start", "text_delta", "text_delta", "text_delta",
                                        "session_cost", "stream_end"}));
    EXPECT_EQ(events[0].dump(), R"({"msg_id":"m1","type":"stream_start"})");
    EXPECT_EQ(events[1].at("text"), "Hel");
    EXPECT_EQ(events[3].at("text"), " there.");
    EXPECT_EQ(events.back().dump(),
              R"({"finish_reason":"stop","msg_id":"m1","type":"stream_end",)"
              R"("usage":{"input_tokens":11,"output_tokens":5}})");
    auto done = host.finish();
    EXPECT_EQ(done.code, 0) << done.err;
    // The streamed `front()` is evaluated only when the expectation fails, that is when `rest` has
    // at least one line, so it never touches an empty vector.
    EXPECT_TRUE(done.rest.empty()) << done.rest.front();
    ASSERT_EQ(f.server.request_count(), 1u);
    // `user_texts` ends each user text with "|", so this also shows that the request carried
    // exactly one of them.
    EXPECT_EQ(testing::user_texts(f.server.requests()[0]), "say hi|");
    // Checked after the program has exited, so the hook had until then to leave its mark.
    EXPECT_TRUE(f.stop_hook_ran());
}

TEST(JsonStream, AGatedBashCallWaitsForTheHostsAnswer) {
    struct Case {
        std::string name;
        json answer;
        std::vector<std::string> types; ///< after the approval_required
        std::string model_sees;
    };
    // Both cases start from the same Bash call and differ only in the host's answer. An approved
    // call passes through `tool_running` and `tool_result`; a denied one has just
    // `tool_cancelled`. In both the turn goes on to a second model answer.
    const std::vector<Case> cases = {
        {"approve",
         json{{"type", "tool_approve"}, {"call_id", "toolu_1"}, {"scope", "once"}},
         {"tool_running", "tool_result", "text_delta", "session_cost", "stream_end"},
         "marker-output"},
        {"deny",
         json{{"type", "tool_deny"}, {"call_id", "toolu_1"}, {"reason", "not today"}},
         {"tool_cancelled", "text_delta", "session_cost", "stream_end"},
         "Tool denied: not today"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        // The first answer asks for the tool and the second closes the turn. The second is used
        // after a denial too, because the model is told of the refusal and asked to continue.
        f.server.enqueue(
            testing::tool_answer("toolu_1", "Bash", json{{"command", "echo marker-output"}}));
        f.server.enqueue(testing::text_answer("Done.", 30, 2));
        HostDriver host(f.args(), f.options());
        host.expect("ready");
        host.send(message("m1", "run it"));
        // `until` returns the events up to and including the named one, so `back()` is the
        // `tool_request` itself.
        const auto before = host.until("tool_request");
        const json& request = before.back();
        EXPECT_EQ(request.at("call_id"), "toolu_1");
        EXPECT_EQ(request.at("msg_id"), "m1");
        EXPECT_EQ(request.at("tool").at("name"), "Bash");
        EXPECT_EQ(request.at("tool").at("category"), "exec");
        // The call id serves as resume token and correlation id as well, and the reason repeats
        // the tool's category, here "exec".
        const json required = host.expect("approval_required");
        EXPECT_EQ(required.at("call_id"), "toolu_1");
        EXPECT_EQ(required.at("resume_token"), "toolu_1");
        EXPECT_EQ(required.at("correlation_id"), "toolu_1");
        EXPECT_EQ(required.at("reason"), "exec");
        // The turn waits: nothing more until the host answers.
        EXPECT_FALSE(host.next_line(std::chrono::milliseconds(300)));
        // The answer finds the waiting call by its `call_id`, "toolu_1", the id the scripted model
        // gave it.
        host.send(c.answer);
        std::vector<std::string> types;
        for (const auto& event : host.until("stream_end")) {
            // The sink's own notices of the tool phase are not what this test looks at.
            if (event.at("type") != "info") types.push_back(event.at("type"));
        }
        EXPECT_EQ(types, c.types);
        auto done = host.finish();
        EXPECT_EQ(done.code, 0) << done.err;
        // One request for the message and one that carries the outcome of the call. An assertion
        // rather than an expectation, because the next check indexes the second request.
        ASSERT_EQ(f.server.request_count(), 2u);
        // Approved, the conversation holds the command's output; denied, it holds the host's
        // reason, so the model learns why the call did not run.
        EXPECT_THAT(f.server.requests()[1].json_body().at("messages").dump(),
                    HasSubstr(c.model_sees));
    }
}

TEST(JsonStream, StopDuringAStreamEndsTheTurnAndNothingOfItFollows) {
    Fixture f;
    auto gate = qorva_testkit::make_gate();
    // Only "first" is let through. "second", "third" and the closing chunk stay at the gate, so
    // the stream is certainly unfinished when the stop is sent.
    f.server.enqueue(text_stream({"first", "second", "third"}, 9, 4, gate, 1));
    HostDriver host(f.args(), f.options());
    host.expect("ready");
    host.send(message("m1", "talk slowly"));
    host.expect("stream_start");
    EXPECT_EQ(host.expect("text_delta").at("text"), "first");
    host.send(json{{"type", "stop"}});
    const json end = host.expect("stream_end");
    // The usage is zero although the opening chunk had already carried 9 input tokens: a stopped
    // turn does not report partial counts. Its finish reason is "stop", the same as for an answer
    // that ended normally.
    EXPECT_EQ(end.dump(), R"({"finish_reason":"stop","msg_id":"m1","type":"stream_end",)"
                          R"("usage":{"input_tokens":0,"output_tokens":0}})");
    // The rest of the answer arrives at the program now; none of it may reach the host.
    gate->open();
    // The gate has to open before this. If the rest of the answer were still held back, an empty
    // `rest` would prove nothing. It also rules out a late `session_cost` or a second
    // `stream_end`.
    auto done = host.finish();
    EXPECT_EQ(done.code, 0) << done.err;
    EXPECT_TRUE(done.rest.empty()) << done.rest.front();
    // A stopped turn counts as an ended one, so the configured stop hook runs for it.
    EXPECT_TRUE(f.stop_hook_ran());
}

TEST(JsonStream, StopWhileACallWaitsForApprovalAbandonsTheCall) {
    Fixture f;
    // The scripted command would create this file, so its absence at the end shows that the
    // command never ran, whatever the events say.
    const auto marker = f.work / "ran";
    // Only one answer is scripted. The abandoned call must not be reported back to the model, so
    // no second request is expected.
    f.server.enqueue(testing::tool_answer("toolu_1", "Bash",
                                          json{{"command", "touch '" + marker.string() + "'"}}));
    HostDriver host(f.args(), f.options());
    host.expect("ready");
    host.send(message("m1", "run it"));
    host.until("approval_required");
    host.send(json{{"type", "stop"}});
    // The stop itself ends the turn; the host does not have to answer the open approval first.
    EXPECT_EQ(host.expect("stream_end").at("finish_reason"), "stop");
    // An answer that comes too late finds nothing waiting.
    host.send(json{{"type", "tool_approve"}, {"call_id", "toolu_1"}});
    auto done = host.finish();
    EXPECT_EQ(done.code, 0) << done.err;
    EXPECT_TRUE(done.rest.empty()) << done.rest.front();
    // Looked at after the program has exited, so a command started late by the approval would have
    // shown up in `rest` or here.
    EXPECT_FALSE(std::filesystem::exists(marker));
    EXPECT_EQ(f.server.request_count(), 1u);
    EXPECT_TRUE(f.stop_hook_ran());
}

TEST(JsonStream, CtrlCMidStreamEndsTheMessageAndWritesNothingButEvents) {
    Fixture f;
    auto gate = qorva_testkit::make_gate();
    auto host = mid_turn(f, gate);
    host->signal(SIGINT);
    // The gate is still closed at this point, so the program has to end without waiting for the
    // rest of the provider's answer.
    auto done = host->finish();
    gate->open();
    // The shell convention for a process ended by a signal: 128 plus the signal number, and SIGINT
    // is 2.
    EXPECT_EQ(done.code, 130) << done.err;
    ASSERT_FALSE(done.rest.empty()) << "no stream_end after the interrupt";
    // With exceptions turned off, `parse` returns a discarded value for text that is not JSON. A
    // stray message on standard output thus fails the check with its own text instead of throwing.
    for (const auto& line : done.rest)
        EXPECT_FALSE(json::parse(line, nullptr, false).is_discarded()) << "not an event: " << line;
    // The interrupted message still gets its `stream_end`, as the last line. Parsing and dumping
    // again sorts the keys, so the comparison does not depend on their order on the wire.
    EXPECT_EQ(json::parse(done.rest.back()).dump(),
              R"({"finish_reason":"stop","msg_id":"m1","type":"stream_end",)"
              R"("usage":{"input_tokens":0,"output_tokens":0}})");
}

TEST(JsonStream, AHostThatClosesItsInputDuringAnApprovalIsDeniedAtOnceAndTheRunEnds) {
    Fixture f;
    const auto marker = f.work / "ran";
    f.server.enqueue(testing::tool_answer("toolu_1", "Bash",
                                          json{{"command", "touch '" + marker.string() + "'"}}));
    // Scripted so that a program that wrongly went on would get a normal answer and show up as a
    // second request in the count below.
    f.server.enqueue(testing::text_answer("Nobody reads this.", 30, 2));
    HostDriver host(f.args(), f.options());
    host.expect("ready");
    host.send(message("m1", "run it"));
    host.until("approval_required");
    // This closes the input while the approval is still open. Nobody can answer any more, so the
    // call has to be denied rather than waited for.
    auto done = host.finish();
    EXPECT_EQ(done.code, 0) << done.err;
    std::vector<std::string> types;
    for (const auto& line : done.rest) types.push_back(json::parse(line).value("type", ""));
    EXPECT_THAT(types, ::testing::Contains("tool_cancelled"));
    // Guards the `back()` that follows, which is undefined on an empty vector.
    ASSERT_FALSE(types.empty());
    EXPECT_EQ(types.back(), "stream_end");
    // The reason may be told on standard error or inside an event; joining the two accepts either.
    EXPECT_THAT(done.err + fmt_lines(done.rest), HasSubstr("the host closed its input"));
    EXPECT_FALSE(std::filesystem::exists(marker));
    EXPECT_EQ(f.server.request_count(), 1u);
    // Whether the turn's stop hooks start depends on which comes first, the turn's end or the
    // engine's stop that the closed input brings: the test asks nothing of them.
}

TEST(JsonStream, SettingsAndModeChangedDuringATurnAreAnnouncedAfterIt) {
    Fixture f;
    auto gate = qorva_testkit::make_gate();
    auto driver = mid_turn(f, gate);
    HostDriver& host = *driver;
    // Two changes of the same setting in one turn. Each is acknowledged at once, but only the last
    // value counts when they are applied.
    host.send(json{{"type", "set_config"}, {"model", "model-one"}});
    host.send(json{{"type", "set_config"}, {"model", "model-two"}});
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(host.expect("info").dump(),
                  R"({"message":"set_config: queued, will apply after current response",)"
                  R"("msg_id":"","type":"info"})");
    }
    // Commands travel through one pipe in order, so the pong shows that both changes were read
    // while the answer was still held at the gate. It also shows that a ping is served during a
    // turn.
    host.send(json{{"type", "ping"}});
    host.expect("pong");
    gate->open();
    const auto rest = host.until("stream_end");
    // Only "b" was left to stream, hence a single delta. No settings event may appear between it
    // and `stream_end`.
    EXPECT_EQ(types_of(rest), (std::vector<std::string>{"text_delta", "session_cost", "stream_end"}));
    const json applied = host.expect("info");
    // The change runs straight from the model in use to "model-two"; "model-one" was replaced in
    // the queue and is not mentioned. The escaped bytes are the UTF-8 form of the arrow.
    EXPECT_EQ(applied.at("message"), "config applied: model: claude-sonnet-4-6 \xE2\x86\x92 model-two");
    // Empty because the change belongs to no message, even though it was asked for while "m1" was
    // being answered.
    EXPECT_EQ(applied.at("msg_id"), "");
    host.expect("config_changed");

    // set_mode during the next turn: the note at once, the new capabilities after the end.
    auto gate2 = qorva_testkit::make_gate();
    f.server.enqueue(text_stream({"d", "e"}, 9, 4, gate2, 1));
    host.send(message("m2", "second"));
    // The new turn must open with `stream_start` directly, so nothing of the settings change is
    // left over from the turn before.
    auto until_delta = host.until("text_delta");
    EXPECT_EQ(types_of(until_delta), (std::vector<std::string>{"stream_start", "text_delta"}));
    // "yolo" is accepted as another word for the mode that events call "force".
    host.send(json{{"type", "set_mode"}, {"mode", "yolo"}});
    EXPECT_EQ(host.expect("info").at("message"), "mode updated: force");
    gate2->open();
    EXPECT_EQ(types_of(host.until("stream_end")).back(), "stream_end");
    // Read only after `stream_end` has been seen. The note about the mode came during the turn,
    // while the capabilities wait for its end.
    const json changed = host.expect("config_changed");
    EXPECT_EQ(changed.at("capabilities").at("current_mode"), "force");
    auto done = host.finish();
    EXPECT_EQ(done.code, 0) << done.err;
    EXPECT_TRUE(done.rest.empty()) << done.rest.front();
    // The second request went out under the model applied after the first turn.
    ASSERT_GE(f.server.request_count(), 2u);
    EXPECT_EQ(f.server.requests()[1].json_body().at("model"), "model-two");
    // A mode change during a turn writes no standard-error line.
    EXPECT_THAT(done.err, ::testing::Not(HasSubstr("SetMode applied")));
}

TEST(JsonStream, CommandsThatCannotRunDuringATurnAreDropped) {
    Fixture f;
    auto gate = qorva_testkit::make_gate();
    auto driver = mid_turn(f, gate);
    HostDriver& host = *driver;
    // Neither this message nor the history behind it is queued for later, unlike a settings
    // change: both are dropped.
    host.send(message("m2", "second"));
    host.send(json{{"type", "init_history"}, {"text", "old talk"}});
    host.send(json{{"type", "ping"}});
    // Shows that the two commands before the ping were read while the turn was still active, which
    // is the condition for dropping them. Only then may the gate open.
    host.expect("pong");
    gate->open();
    // The running answer is not disturbed: what was left of it arrives complete, without an event
    // for the dropped commands.
    EXPECT_EQ(types_of(host.until("stream_end")),
              (std::vector<std::string>{"text_delta", "session_cost", "stream_end"}));
    auto done = host.finish();
    EXPECT_EQ(done.code, 0) << done.err;
    EXPECT_TRUE(done.rest.empty()) << done.rest.front();
    // The dropped message never reached the model.
    EXPECT_EQ(f.server.request_count(), 1u);
    const std::string line = "[protocol] Ignoring command during active message processing\n";
    const auto first = done.err.find(line);
    ASSERT_NE(first, std::string::npos) << done.err;
    // Searching from `first + 1` skips the match already found, so this asks for a second line:
    // one for each dropped command.
    EXPECT_NE(done.err.find(line, first + 1), std::string::npos) << done.err;
}

// All commands go to a single run, so the cases are not independent: a mode set by one is still in
// force for those after it. Lines are compared as raw text, which fixes the field order too.
TEST(JsonStream, IdleCommandsAnswerWithExactLines) {
    Fixture f;
    HostDriver host(f.args(), f.options());
    host.expect("ready");
    struct Case {
        json command;
        std::vector<std::string> lines;
    };
    // The capabilities once the second case has set "auto_edit". The effort case announces the
    // same text, because its refused setting changes nothing and the mode persists.
    const std::string caps_auto_edit =
        R"({"tool_approval":true,"thinking":true,"effort":false,"effort_levels":[],)"
        R"("modes":["default","auto_edit","force"],"current_mode":"auto_edit","mcp":false,)"
        R"("sub_agent_traces":true,"cost_attribution":true,"rpc_tool_script":true,"browser_suite":true,)"
        R"("computer_use":true,"plugins":true,"user_model_backend":"local"})";
    // The order matters. The first ping already ends the phase in which servers may be added, so
    // the `add_mcp_server` at the end is rejected although no message was ever sent.
    const std::vector<Case> cases = {
        {json{{"type", "ping"}}, {R"({"type":"pong"})"}},
        {json{{"type", "set_mode"}, {"mode", "auto_edit"}},
         {R"({"type":"info","msg_id":"","message":"mode updated: auto_edit"})",
          R"({"type":"config_changed","capabilities":)" + caps_auto_edit + "}"}},
        {json{{"type", "set_config"}},
         {R"({"type":"info","msg_id":"","message":"set_config: no changes"})"}},
        {json{{"type", "set_config"}, {"effort", "high"}},
         {R"({"type":"info","msg_id":"","message":"config updated: effort: not supported by current provider"})",
          R"({"type":"config_changed","capabilities":)" + caps_auto_edit + "}"}},
        {json{{"type", "approval_resume"}, {"resume_token", "tok-9"}, {"approved", true}},
         {R"({"type":"approval_resume","resume_token":"tok-9","approved":true})",
          R"j({"type":"info","msg_id":"","message":"approval_resume received for unknown token: tok-9 (stale resume?)"})j"}},
        // Answers for calls nobody waits for are ignored without a word.
        {json{{"type", "tool_approve"}, {"call_id", "nobody"}}, {}},
        {json{{"type", "tool_deny"}, {"call_id", "nobody"}, {"reason", "x"}}, {}},
        {json{{"type", "init_history"}, {"text", "we spoke before"}}, {}},
        {json{{"type", "add_mcp_server"}, {"name", "late"}, {"transport", "stdio"}},
         {"{\"type\":\"error\",\"error\":{\"code\":\"engine_error\",\"message\":\"AddMcpServer "
          "'late': rejected \xE2\x80\x94 only allowed before first Message\",\"retryable\":false}}"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command.dump());
        host.send(c.command);
        // Each answer is complete before the ping behind it is read.
        host.send(json{{"type", "ping"}});
        // For a case without lines this loop does nothing, so the very next line must be the pong.
        // That proves the command was silent without waiting for a timeout.
        for (const auto& expected : c.lines) {
            auto line = host.next_line();
            ASSERT_TRUE(line);
            EXPECT_EQ(*line, expected);
        }
        auto pong = host.next_line();
        ASSERT_TRUE(pong);
        EXPECT_EQ(*pong, R"({"type":"pong"})");
    }
    // A line that is no command is reported and skipped; the run goes on.
    host.send_line("{not json");
    host.send(json{{"type", "ping"}});
    // `next_line` returns an optional, so a missing line compares unequal and fails the check
    // instead of being dereferenced.
    EXPECT_EQ(host.next_line(), R"({"type":"pong"})");
    auto done = host.finish();
    EXPECT_EQ(done.code, 0) << done.err;
    EXPECT_TRUE(done.rest.empty());
    // Standard error spells the mode "autoedit", whereas the events spell it "auto_edit".
    EXPECT_THAT(done.err, HasSubstr("[protocol] SetMode applied: autoedit\n"));
    EXPECT_THAT(done.err, HasSubstr("[protocol] Invalid command: "));
    // The rejected server is turned away before the step that logs a received server with its
    // name.
    EXPECT_THAT(done.err, ::testing::Not(HasSubstr("name=late")));
}

TEST(JsonStream, SlashCommandsAnswerAtOnceAndOthersGoToTheModel) {
    struct Case {
        std::string content;
        /// Empty: the content goes to the model as a turn.
        std::vector<std::string> lines;
    };
    // The end event of a command handled by the program itself: no tokens were spent, so both
    // counts are zero. The id "s" is the one each case is sent under.
    const std::string zero_stop = R"({"type":"stream_end","msg_id":"s","finish_reason":"stop",)"
                                  R"("usage":{"input_tokens":0,"output_tokens":0}})";
    const std::string zero_error = R"({"type":"stream_end","msg_id":"s","finish_reason":"error",)"
                                   R"("usage":{"input_tokens":0,"output_tokens":0}})";
    // An unknown style is an error of a known command and ends with finish reason "error". An
    // unknown command, a lone slash and a slash followed by a space are ordinary text for the
    // model.
    const std::vector<Case> cases = {
        {"/style", {R"({"type":"info","msg_id":"s","message":"style options: terse | playful | focused | match-me\nusage: /style <option>"})", zero_stop}},
        {"/style terse", {R"({"type":"info","msg_id":"s","message":"style updated"})", zero_stop}},
        {"/clear", {R"({"type":"info","msg_id":"s","message":"conversation cleared"})", zero_stop}},
        {"/style loud",
         {R"({"type":"error","error":{"code":"engine_error","message":"bad slash invocation: unknown style 'loud'. Options: terse | playful | focused | match-me","retryable":false}})",
          zero_error}},
        {"/nosuch thing", {}},
        {"/", {}},
        {"/ x", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content);
        // New for each case, so that the request count, the style and the stop hook's mark start
        // fresh.
        Fixture f;
        // Each branch below uses one of the two answers; the spare keeps an unexpected extra
        // request from failing for want of one, so that the count reports it.
        f.server.enqueue(testing::text_answer("ok", 5, 1));
        f.server.enqueue(testing::text_answer("ok", 5, 1));
        HostDriver host(f.args(), f.options());
        host.expect("ready");
        host.send(message("s", c.content));
        if (c.lines.empty()) {
            const auto events = host.until("stream_end");
            EXPECT_EQ(events.front().at("type"), "stream_start");
            ASSERT_EQ(f.server.request_count(), 1u);
            // The slash text reaches the model unchanged, with nothing stripped from it.
            EXPECT_EQ(testing::user_texts(f.server.requests()[0]), c.content + "|");
        } else {
            for (const auto& expected : c.lines) EXPECT_EQ(host.next_line(), expected);
            // The session goes on: a message after the command reaches the model, with the
            // style in the system prompt when one was set.
            host.send(message("n", "next"));
            EXPECT_EQ(host.until("stream_end").front().at("type"), "stream_start");
            // The message "next" made this one request, so the slash command before it made none.
            ASSERT_EQ(f.server.request_count(), 1u);
            const std::string system = f.server.requests()[0].json_body().value("system", json()).dump();
            // Compares two truth values, so it checks both directions: the sentence must be there
            // after "/style terse" and must be absent after every other command, including the
            // refused style.
            EXPECT_EQ(system.find("Respond in a terse style.") != std::string::npos,
                      c.content == "/style terse")
                << system;
        }
        auto done = host.finish();
        EXPECT_EQ(done.code, 0) << done.err;
        // Holds in both branches, because each case has had one real turn by now.
        EXPECT_TRUE(f.stop_hook_ran());
    }
}

TEST(JsonStream, AnExitCommandOrAStopBeforeTheFirstMessageEndsTheRunWithoutTheSessionEndStep) {
    struct Case {
        json command;
        std::vector<std::string> lines;
    };
    // The exit command arrives as a message and so is answered with a `stream_end` under its id.
    // The plain stop has no message to end and produces no event.
    const std::vector<Case> cases = {
        {message("e", "/exit"),
         {R"({"type":"stream_end","msg_id":"e","finish_reason":"stop",)"
          R"("usage":{"input_tokens":0,"output_tokens":0}})"}},
        {json{{"type", "stop"}}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command.dump());
        Fixture f;
        HostDriver host(f.args(), f.options());
        host.expect("ready");
        host.send(c.command);
        for (const auto& expected : c.lines) EXPECT_EQ(host.next_line(), expected);
        // Commands after it are never read.
        host.send(json{{"type", "ping"}});
        auto done = host.finish();
        EXPECT_EQ(done.code, 0) << done.err;
        // No pong among the remaining lines means the ping behind the ending command was left
        // unanswered.
        EXPECT_TRUE(done.rest.empty());
        // Neither ending counts as the end of a turn, so the hook leaves no mark.
        EXPECT_FALSE(f.stop_hook_ran());
    }
}

TEST(JsonStream, AddingMcpServersBeforeTheFirstMessage) {
    Fixture f;
    HostDriver host(f.args(), f.options());
    host.expect("ready");
    struct Case {
        json command;
        std::string message;
    };
    // Four ways to fail: a program that cannot be started, a URL refused because it is an internal
    // address, a missing URL, and a transport name in the wrong case, since "Stdio" is not
    // "stdio".
    const std::vector<Case> cases = {
        {json{{"type", "add_mcp_server"}, {"name", "missing"}, {"transport", "stdio"},
              {"command", "/nonexistent/mcp-server"}},
         "AddMcpServer 'missing' failed: Transport error: Failed to spawn '/nonexistent/mcp-server': "},
        {json{{"type", "add_mcp_server"}, {"name", "web"}, {"transport", "streamable_http"},
              {"url", "http://127.0.0.1:9/mcp"}},
         "AddMcpServer 'web' failed: Transport error: Streamable-HTTP MCP url rejected \xE2\x80\x94 resolves "
         "to a private or internal network address (SSRF guard): http://127.0.0.1:9/mcp"},
        {json{{"type", "add_mcp_server"}, {"name", "old"}, {"transport", "sse"}},
         "AddMcpServer 'old' failed: Initialization failed: SSE transport requires 'url'"},
        {json{{"type", "add_mcp_server"}, {"name", "caps"}, {"transport", "Stdio"}},
         "AddMcpServer 'caps': unknown transport: Stdio"},
    };
    // All four go to the same run, so this also shows that a failed server does not end the phase
    // in which servers may be added.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command.dump());
        host.send(c.command);
        const json error = host.expect("error");
        // Only the beginning is compared, because the spawn failure goes on with further text
        // about its cause after the colon.
        EXPECT_THAT(error.at("error").at("message").get<std::string>(), ::testing::StartsWith(c.message));
        EXPECT_EQ(error.at("error").at("retryable"), false);
        EXPECT_FALSE(error.contains("msg_id"));
    }
    // Still before the first message: the phase ends with this ping.
    host.send(json{{"type", "ping"}});
    host.expect("pong");
    // The change of mode is only a means: it makes the program announce its capabilities, where
    // the `mcp` flag can be read.
    host.send(json{{"type", "set_mode"}, {"mode", "force"}});
    host.expect("info");
    // No server was added.
    EXPECT_EQ(host.expect("config_changed").at("capabilities").at("mcp"), false);
    auto done = host.finish();
    EXPECT_EQ(done.code, 0) << done.err;
    EXPECT_TRUE(done.rest.empty());
    EXPECT_THAT(done.err,
                HasSubstr("[mcp] AddMcpServer received: name=missing, transport=stdio, "
                          "command=Some(\"/nonexistent/mcp-server\")\n[mcp] Connecting to 'missing'...\n"
                          "[mcp] connect_one failed for 'missing': Transport error: Failed to spawn"));
    // A command that was not given is logged as None. The unknown transport is received and logged
    // but, as the next check shows, no connection is tried.
    EXPECT_THAT(done.err,
                HasSubstr("[mcp] AddMcpServer received: name=caps, transport=Stdio, command=None\n"));
    EXPECT_THAT(done.err, ::testing::Not(HasSubstr("Connecting to 'caps'")));
}

TEST(JsonStream, AHostAddsTheReferenceServerAndTheModelCallsItsTool) {
    // The reason is empty when the reference server can be run; otherwise the test is skipped with
    // that reason rather than failed.
    if (auto missing = testing::everything_missing(); !missing.empty()) GTEST_SKIP() << missing;
    Fixture f;
    // Passed to the server as an extra argument, which lets `processes_with` pick out this test's
    // server. It lies under the temporary home, so servers started by other tests do not match.
    const std::string marker = (f.home.root() / "added-mcp-marker").string();
    f.server.enqueue(testing::tool_answer("toolu_1", "echo", json{{"message", "from the model"}}));
    f.server.enqueue(testing::text_answer("Done.", 30, 2));
    HostDriver host(f.args(), f.options());
    // Still false, since the server is added only after this event. A server from the config is
    // already counted here, as the next test shows.
    EXPECT_EQ(host.expect("ready").at("capabilities").at("mcp"), false);
    // The nested list under "args" has three strings and no key-value pairs, so nlohmann's
    // initializer rules make it an array, not an object.
    host.send(json{{"type", "add_mcp_server"},
                   {"name", "everything"},
                   {"transport", "stdio"},
                   {"command", "node"},
                   {"args", {testing::kEverything.string(), "stdio", marker}}});
    const json ready = host.expect("mcp_ready");
    EXPECT_EQ(ready.at("name"), "everything");
    const auto tools = ready.at("tools").get<std::vector<std::string>>();
    // A superset is enough: the server may offer other tools as well.
    EXPECT_THAT(tools, ::testing::IsSupersetOf({"echo", "get-tiny-image", "get-resource-links"}));

    host.send(message("m1", "echo something"));
    const auto before = host.until("tool_request");
    EXPECT_EQ(before.back().at("tool").at("name"), "echo");
    // The tool of an added server gets the category "mcp", and the same word is the reason given
    // for the approval.
    EXPECT_EQ(before.back().at("tool").at("category"), "mcp");
    const json required = host.expect("approval_required");
    EXPECT_EQ(required.at("reason"), "mcp");
    host.send(json{{"type", "tool_approve"}, {"call_id", "toolu_1"}, {"scope", "once"}});
    const auto turn = host.until("stream_end");
    // Other events may stand before the result, so it is searched for and not expected at a fixed
    // place.
    const auto result = std::find_if(turn.begin(), turn.end(), [](const json& e) { return e.at("type") == "tool_result"; });
    ASSERT_NE(result, turn.end()) << host.seen_text();
    EXPECT_EQ(result->at("output"), "Echo: from the model");
    EXPECT_EQ(result->at("status"), "success");
    // Servers added by the host count from the first phase's end on.
    host.send(json{{"type", "set_mode"}, {"mode", "auto_edit"}});
    host.expect("info");
    EXPECT_EQ(host.expect("config_changed").at("capabilities").at("mcp"), true);
    auto done = host.finish();
    EXPECT_EQ(done.code, 0) << done.err;
    EXPECT_THAT(done.err, HasSubstr("[mcp] Connected to 'everything': "));
    ASSERT_EQ(f.server.request_count(), 2u) << done.err;
    // The first request offers the tool under its own name; the second carries its result.
    EXPECT_THAT(f.server.requests()[0].json_body().at("tools").dump(), HasSubstr("\"name\":\"echo\""));
    EXPECT_THAT(f.server.requests()[1].json_body().at("messages").dump(), HasSubstr("Echo: from the model"));
    EXPECT_EQ(testing::processes_with(marker), 0); // the server ended with the run
    EXPECT_TRUE(f.stop_hook_ran());
}

TEST(JsonStream, ConfiguredServersAreAnnouncedAfterReady) {
    if (auto missing = testing::everything_missing(); !missing.empty()) GTEST_SKIP() << missing;
    Fixture f;
    const std::string marker = (f.home.root() / "configured-mcp-marker").string();
    {
        // Opened for appending because the Fixture has already written the stop hook into this
        // file. The inner scope closes the stream, so the text is on disk before the program
        // starts.
        std::ofstream config(f.home.quorvel_home() / "config.toml", std::ios::app);
        config << "\n[mcp.servers.everything]\ntransport = \"stdio\"\ncommand = \"node\"\nargs = [\""
               << testing::kEverything.string() << "\", \"stdio\", \"" << marker << "\"]\n";
    }
    struct Case {
        std::string name;
        json last; // null: the input just ends
    };
    // The null case sends nothing and just closes the input, so the three cases cover each way a
    // run can end without a turn.
    const std::vector<Case> cases{{"end of input", nullptr},
                                  {"stop before the first message", json{{"type", "stop"}}},
                                  {"an exit command", message("e", "/exit")}};
    // The cases share one home and one marker, so a server left behind by one run would also be
    // counted after the next.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HostDriver host(f.args(), f.options());
        // Already true before the server is connected: `mcp_ready` comes only afterwards.
        EXPECT_EQ(host.expect("ready").at("capabilities").at("mcp"), true);
        const json ready = host.expect("mcp_ready");
        EXPECT_EQ(ready.at("name"), "everything");
        EXPECT_THAT(ready.at("tools").get<std::vector<std::string>>(), ::testing::Contains("echo"));
        if (!c.last.is_null()) host.send(c.last);
        auto done = host.finish();
        EXPECT_EQ(done.code, 0) << done.err;
        EXPECT_EQ(testing::processes_with(marker), 0); // no MCP child outlives the program
    }
}

TEST(JsonStream, ServersAHostAddedEndWithTheRunOnEveryPath) {
    if (auto missing = testing::everything_missing(); !missing.empty()) GTEST_SKIP() << missing;
    Fixture f;
    const std::string marker = (f.home.root() / "added-mcp-marker").string();
    // The ping stands for the ordinary path: it ends the phase for adding servers, and the run
    // then ends with the closed input. The stop and the exit command end it within that phase.
    for (const json& last : {json{{"type", "stop"}}, message("e", "/exit"), json{{"type", "ping"}}}) {
        SCOPED_TRACE(last.dump());
        HostDriver host(f.args(), f.options());
        host.expect("ready");
        host.send(json{{"type", "add_mcp_server"},
                       {"name", "everything"},
                       {"transport", "stdio"},
                       {"command", "node"},
                       {"args", {testing::kEverything.string(), "stdio", marker}}});
        host.expect("mcp_ready");
        // Shows that the marker does find the live server; without this, the zero after the exit
        // could mean only that the search never matches.
        EXPECT_EQ(testing::processes_with(marker), 1);
        host.send(last);
        auto done = host.finish();
        EXPECT_EQ(done.code, 0) << done.err;
        EXPECT_EQ(testing::processes_with(marker), 0);
    }
}

TEST(JsonStream, TwoRunsStartedAtOnceOnOneNewSessionIdRefuseTheSecond) {
    Fixture f;
    // Both runs share this server, so the three answers are enough only if a single run gets to
    // talk.
    for (const char* text : {"one", "two", "three"}) f.server.enqueue(testing::text_answer(text, 5, 1));
    const std::string id = "abcdef123456";
    std::vector<std::unique_ptr<HostDriver>> hosts;
    // Both programs are started before a line is read from either, so they really compete for the
    // id. Which of them wins is left open.
    for (int i = 0; i < 2; ++i)
        hosts.push_back(std::make_unique<HostDriver>(f.args({"--session-id", id}), f.options()));
    // Neither has saved anything yet: the one that took the id first runs, the other ends at once.
    std::vector<std::unique_ptr<HostDriver>> running;
    for (auto& host : hosts) {
        auto first = host->next_line();
        if (first && json::parse(*first).value("type", "") == "ready") {
            // Moving the pointer out leaves a null in `hosts`, which is not used again after this
            // loop.
            running.push_back(std::move(host));
            continue;
        }
        auto done = host->finish();
        // The loser ends with exit code 1 and explains itself on standard error.
        EXPECT_EQ(done.code, 1);
        EXPECT_THAT(done.err, HasSubstr("Session ID 'abcdef123456' already exists"));
    }
    ASSERT_EQ(running.size(), 1u);
    HostDriver& host = *running.front();
    // The same word serves as message id and as content. Each turn is completed before the next is
    // sent, because a message sent during a turn would be dropped.
    for (const char* text : {"first", "second", "third"}) {
        host.send(message(text, text));
        host.until("stream_end");
    }
    EXPECT_EQ(host.finish().code, 0);

    // Read after the program has ended, when it no longer writes to the file.
    const json session = session_file(f, id);
    ASSERT_TRUE(session.is_object()) << "no session file of " << id;
    std::vector<std::string> texts;
    for (const auto& m : session.at("messages"))
        for (const auto& block : m.at("content"))
            if (block.value("type", "") == "text" && !qorva_types::is_system_reminder(block.at("text").get<std::string>()))
                texts.push_back(block.at("text"));
    // User texts and answers alternate without gaps or repeats, so the refused run left nothing in
    // the winner's session. Reminders the program adds itself were filtered out above.
    EXPECT_EQ(texts, (std::vector<std::string>{"first", "one", "second", "two", "third", "three"}));
}

TEST(JsonStream, AMessageRefusedAsInvalidIsNotSentAgainAndStaysInTheSessionFile) {
    Fixture f;
    f.server.enqueue(testing::text_answer("one", 5, 1));
    // The second answer is a refusal with status 400, placed between two good ones so that the
    // conversation can be seen to recover.
    f.server.enqueue(qorva_testkit::Response::json_value(
        400, json{{"type", "error"},
                  {"error", {{"type", "invalid_request_error"}, {"message", "refused here"}}}}));
    f.server.enqueue(testing::text_answer("three", 5, 1));
    HostDriver host(f.args(), f.options());
    // Needed later to find the session file, since this run chose its own id.
    const std::string id = host.expect("ready").at("session_id");
    host.send(message("m1", "hello"));
    host.until("stream_end");
    host.send(message("m2", "a refused text"));
    const auto refused = host.until("stream_end");
    EXPECT_EQ(refused.back().at("finish_reason"), "error");
    host.send(message("m3", "good"));
    host.until("stream_end");
    EXPECT_EQ(host.finish().code, 0);

    ASSERT_EQ(f.server.request_count(), 3u);
    // The refused text did go out once, behind the earlier message.
    EXPECT_EQ(testing::user_texts(f.server.requests()[1]), "hello|a refused text|");
    // The earlier conversation and the new message only.
    EXPECT_EQ(testing::user_texts(f.server.requests()[2]), "hello|good|");
    // "hello", the answer "one" and "good". The refused text would have made it four.
    EXPECT_EQ(f.server.requests()[2].json_body().at("messages").size(), 3u);

    const json session = session_file(f, id);
    ASSERT_TRUE(session.is_object()) << "no session file of " << id;
    // The refused message is kept apart from the conversation, together with the provider's error,
    // so what the user wrote is not lost.
    ASSERT_EQ(session.at("refused_messages").size(), 1u) << session.dump();
    EXPECT_EQ(session.at("refused_messages")[0].at("text"), "a refused text");
    EXPECT_THAT(session.at("refused_messages")[0].at("error").get<std::string>(), HasSubstr("400"));
    // The two completed exchanges: "hello", "one", "good" and "three".
    EXPECT_EQ(session.at("messages").size(), 4u) << session.dump();
}

// The host got the engine's "Provider error: API error 401: {…}" with the vendor's JSON and no
// word of what to do.
TEST(JsonStream, ARefusedKeyAndAnUnknownModelAreWordedForPeopleInTheErrorEvent) {
    // Picks the payload of the first error event. Without one it returns null, on which the
    // `value()` calls below throw, so a missing error event fails the test.
    const auto error_of = [](const std::vector<json>& lines) {
        for (const auto& line : lines)
            if (line.at("type") == "error") return line.at("error");
        return json();
    };
    {
        Fixture f;
        f.server.enqueue(qorva_testkit::Response::json(
            401, R"({"type":"error","error":{"type":"authentication_error","message":"invalid x-api-key"}})"));
        // The same model name is given in both runs, so the difference in wording comes from the
        // server's answer alone: 401 leads to advice about the key, 404 to advice about the model.
        HostDriver host(f.args({"--model", "claude-sonet-4-6"}), f.options());
        host.expect("ready");
        host.send(message("m1", "hello"));
        const json refused = error_of(host.until("stream_end"));
        EXPECT_EQ(refused.value("code", ""), "engine_error");
        // The provider's own message is taken out of its JSON and put after the status; the second
        // line says what to do and names the flag the key came from.
        EXPECT_EQ(refused.value("message", ""),
                  "Provider error: API error 401: invalid x-api-key\nThe provider refused the API key from --api-key: "
                  "check that key, or give another with --api-key.");
        // A refused request fails the turn and not the run, so the exit code is still 0.
        EXPECT_EQ(host.finish().code, 0);
    }

    // A refused key rests: the model's refusal is a run of its own.
    Fixture g;
    g.server.enqueue(qorva_testkit::Response::json(
        404, R"({"type":"error","error":{"type":"not_found_error","message":"model: claude-sonet-4-6"}})"));
    HostDriver second(g.args({"--model", "claude-sonet-4-6"}), g.options());
    second.expect("ready");
    second.send(message("m1", "hello"));
    const json missing = error_of(second.until("stream_end"));
    // The advice repeats the model name that was asked for and names the provider, so the user can
    // see a typing error at once.
    EXPECT_EQ(missing.value("message", ""),
              "Provider error: API error 404: model: claude-sonet-4-6\nThe model \"claude-sonet-4-6\" may not be one "
              "that anthropic serves: run `quorvel-core models list` to see the models you can use.");
    EXPECT_EQ(second.finish().code, 0);
}

TEST(JsonStream, AResumedSessionIsAnnouncedAndAnUnknownOneEndsTheRunBeforeAnyEvent) {
    Fixture f;
    f.server.enqueue(testing::text_answer("first answer", 5, 1));
    std::string id;
    {
        // The scope ends the first program before the second starts, so the second run can know
        // the conversation only from what was saved in the shared home.
        HostDriver host(f.args(), f.options());
        id = host.expect("ready").at("session_id");
        host.send(message("m1", "remember plover"));
        host.until("stream_end");
        EXPECT_EQ(host.finish().code, 0);
    }
    {
        f.server.enqueue(testing::text_answer("again", 5, 1));
        HostDriver host(f.args({"--resume", id}), f.options());
        // Resuming keeps the id instead of giving the session a new one.
        EXPECT_EQ(host.expect("ready").at("session_id"), id);
        host.send(message("m2", "what was it?"));
        host.until("stream_end");
        EXPECT_EQ(host.finish().code, 0);
        ASSERT_EQ(f.server.request_count(), 2u);
        // The text of the first run comes before the new one in the same request, which shows that
        // the saved conversation really reaches the model.
        EXPECT_EQ(testing::user_texts(f.server.requests()[1]), "remember plover|what was it?|");
    }
    HostDriver host(f.args({"--resume", "abcdef12"}), f.options());
    auto done = host.finish();
    EXPECT_EQ(done.code, 1);
    // Not even a ready event is written, so a host sees this failure only through the exit code
    // and standard error.
    EXPECT_TRUE(done.rest.empty()) << done.rest.front();
    EXPECT_THAT(done.err, HasSubstr("Error: Session 'abcdef12' not found\n"));
}

} // namespace
} // namespace qorva_cli
