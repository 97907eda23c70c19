/*
 * Pins how tool requests reach the host and how answers come back. Each emitter test builds a
 * harness whose emitter writes through a protocol writer into an output kept in memory, and
 * compares the written JSON with lines built by small helpers. The registry in the same harness
 * decides whether an approval line follows a request, and it holds the wait an announced call
 * leaves behind. Hooks in the output answer a call or make a write fail between two lines, which
 * tests the order of registering and writing. The last tests cover the circuit-state callback and
 * the reference it holds to its sink.
 */
#include <qorva_protocol/approval_emitter.hpp>
#include <qorva_protocol/circuit.hpp>
#include <qorva_protocol/protocol_output.hpp>
#include <qorva_testkit/recording_sink.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace qorva_protocol {
namespace {
namespace approval_emitter_test {

using namespace std::chrono_literals;
using namespace event;
using qorva_runtime::CancelToken;

// The fixed values here (message "m1", tool "Read", path "a", the default description) are
// repeated as literal JSON in request_line and approval_line, so a change to one needs the same
// change in the others.
ToolRequest request(std::string call_id, ToolCategory category,
                    std::string description = "Reads a file") {
    return ToolRequest{"m1", std::move(call_id),
                       ProtocolToolInfo{"Read", category, qorva_json::Value{{"path", "a"}},
                                        std::move(description)}};
}

// Lines are compared as whole strings, so the order of the keys is part of the check. The category
// is its wire name, such as "info" for ToolCategory::Info, and both arguments are pasted in
// unescaped.
std::string request_line(const std::string& call_id, const std::string& category) {
    return R"({"type":"tool_request","msg_id":"m1","call_id":")" + call_id +
           R"(","tool":{"name":"Read","category":")" + category +
           R"(","args":{"path":"a"},"description":"Reads a file"}})";
}

// For an approval derived from a request, the call id also serves as resume token and correlation
// id, the reason is the category's wire name and the context is the tool's description. For "c1"
// and Exec, all three ids are "c1" and the reason is "exec".
std::string approval_line(const std::string& call_id, const std::string& reason) {
    return R"({"type":"approval_required","call_id":")" + call_id + R"(","resume_token":")" +
           call_id + R"(","correlation_id":")" + call_id + R"(","reason":")" + reason +
           R"(","context":"Reads a file"})";
}

/// Keeps lines and lets a test act on each one as it is written, inside the writer's lock.
class HookedOutput final : public WriterOutput {
public:
    // A failing write spends one unit of fail_writes and returns before anything is appended, so
    // it leaves no partial line for a later flush.
    std::expected<void, IoError> write(std::string_view bytes) override {
        if (fail_writes > 0) {
            --fail_writes;
            return std::unexpected(IoError::other("host gone"));
        }
        m_pending.append(bytes);
        return {};
    }
    // One flush makes one entry in lines, without its final newline. The entry is stored before
    // the hook runs, so a hook that sets fail_writes hits the next write and not this one.
    std::expected<void, IoError> flush() override {
        std::string line = std::move(m_pending);
        // A moved-from string has an unspecified value, so it is cleared before the next write
        // appends to it.
        m_pending.clear();
        if (!line.empty() && line.back() == '\n') line.pop_back();
        lines.push_back(line);
        if (on_line) on_line(line);
        return {};
    }

    // Number of coming writes that fail; later ones succeed again.
    int fail_writes = 0;
    std::vector<std::string> lines;
    std::function<void(const std::string&)> on_line;

private:
    std::string m_pending;
};

// The test keeps its own pointers to the output and the registry that the emitter works on, so it
// can answer calls and read lines from outside.
struct Harness {
    Harness()
        : output(std::make_shared<HookedOutput>()),
          registry(std::make_shared<ApprovalRegistry>(300s)),
          emitter(std::make_shared<ProtocolWriter>(output), registry) {}

    std::shared_ptr<HookedOutput> output;
    std::shared_ptr<ApprovalRegistry> registry;
    // Must stay declared after output and registry: members are initialised in declaration order,
    // and the emitter is built from both.
    ProtocolApprovalEmitter emitter;
};

TEST(ApprovalEmitter, RequestThatNeedsTheHostIsFollowedByApprovalRequired) {
    Harness h;
    ASSERT_TRUE(
        h.emitter.emit_protocol_event_with_approval(request("c1", ToolCategory::Info)).has_value());
    EXPECT_EQ(h.output->lines,
              (std::vector<std::string>{request_line("c1", "info"), approval_line("c1", "info")}));
}

TEST(ApprovalEmitter, ASubAgentsApprovalNamesTheChildAsItsRequestDoes) {
    Harness h;
    ToolRequest asked = request("c1", ToolCategory::Edit);
    asked.sub_agent = SubAgentAsker{"alpha", "debugger"};
    ASSERT_TRUE(h.emitter.emit_protocol_event_with_approval(asked).has_value());
    ASSERT_EQ(h.output->lines.size(), 2U);
    // Index 1 is the approval line, since the request comes first; the size check above guards the
    // access.
    EXPECT_NE(h.output->lines[1].find(R"("sub_agent":{"name":"alpha","agent":"debugger"})"), std::string::npos)
        << h.output->lines[1];
}

TEST(ApprovalEmitter, PreApprovedRequestIsWrittenAlone) {
    Harness h;
    // Auto-edit mode covers info but not exec, so c1 yields one line and c2 yields two, three in
    // all.
    h.registry->set_mode(ApprovalMode::AutoEdit);
    ASSERT_TRUE(
        h.emitter.emit_protocol_event_with_approval(request("c1", ToolCategory::Info)).has_value());
    ASSERT_TRUE(
        h.emitter.emit_protocol_event_with_approval(request("c2", ToolCategory::Exec)).has_value());
    EXPECT_EQ(h.output->lines,
              (std::vector<std::string>{request_line("c1", "info"), request_line("c2", "exec"),
                                        approval_line("c2", "exec")}));

    // A fresh harness starts with no lines, so the count below is one request for each of the four
    // categories and nothing else.
    Harness force;
    force.registry->set_mode(ApprovalMode::Force);
    for (auto category :
         {ToolCategory::Info, ToolCategory::Edit, ToolCategory::Exec, ToolCategory::Mcp}) {
        ASSERT_TRUE(
            force.emitter.emit_protocol_event_with_approval(request("c", category)).has_value());
    }
    EXPECT_EQ(force.output->lines.size(), 4u);
}

TEST(ApprovalEmitter, SuppressesASecondApprovalRequiredForAnnouncedCalls) {
    Harness h;
    ASSERT_TRUE(
        h.emitter.emit_protocol_event_with_approval(request("c1", ToolCategory::Edit)).has_value());
    // Its call id was announced by the request above, which already produced the approval line, so
    // this event succeeds without writing a line.
    const ApprovalRequired again{"c1", "c1", "c1", "edit", "Reads a file"};
    ASSERT_TRUE(h.emitter.emit_protocol_event_with_approval(again).has_value());
    // c9 was never announced, so its event is written. The empty correlation id is left out of the
    // JSON instead of appearing as an empty string.
    const ApprovalRequired other{"c9", "t9", "", "exec", "x"};
    ASSERT_TRUE(h.emitter.emit_protocol_event_with_approval(other).has_value());
    EXPECT_EQ(
        h.output->lines,
        (std::vector<std::string>{
            request_line("c1", "edit"), approval_line("c1", "edit"),
            R"({"type":"approval_required","call_id":"c9","resume_token":"t9","reason":"exec","context":"x"})"}));
}

TEST(ApprovalEmitter, OtherEventsPassThroughUnchanged) {
    Harness h;
    ASSERT_TRUE(h.emitter.emit_protocol_event_with_approval(Pong{}).has_value());
    ASSERT_TRUE(
        h.emitter.emit_protocol_event_with_approval(ToolRunning{"m", "c", "Read"}).has_value());
    EXPECT_EQ(h.output->lines,
              (std::vector<std::string>{
                  R"({"type":"pong"})",
                  R"({"type":"tool_running","msg_id":"m","call_id":"c","tool_name":"Read"})"}));
}

TEST(ApprovalEmitter, FailedRequestGetsNoFollowUp) {
    Harness h;
    // Just one write fails. A follow-up attempted after the error would succeed and show up in
    // lines, which gives the check for an empty list its force.
    h.output->fail_writes = 1;
    auto done = h.emitter.emit_protocol_event_with_approval(request("c1", ToolCategory::Exec));
    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(done.error(), IoError::other("host gone"));
    EXPECT_TRUE(h.output->lines.empty());
}

TEST(AnnounceToolRequest, AFastHostAnswerIsNeverLost) {
    Harness h;
    // The host answers the moment it reads "approval_required", before the emitter returns.
    h.output->on_line = [&](const std::string& line) {
        if (line.find("\"approval_required\"") != std::string::npos) {
            // This runs inside the write, so the call has to be registered before its line goes
            // out. An answer for a call that is not yet pending is dropped, and the receiver would
            // then wait in vain.
            h.registry->approve("c1", ApprovalScope::once(), "go");
        }
    };
    auto reply = h.emitter.announce_tool_request(request("c1", ToolCategory::Exec));
    // The outer result tells whether the writes succeeded; the inner optional holds a receiver
    // only when the call has to wait for an answer.
    ASSERT_TRUE(reply.has_value());
    ASSERT_TRUE(reply->has_value());
    auto decision = (*reply)->recv_for(30s, CancelToken::never());
    ASSERT_TRUE(decision.has_value());
    EXPECT_EQ(*decision, ApprovalDecision::approved("go"));
    EXPECT_EQ(h.output->lines,
              (std::vector<std::string>{request_line("c1", "exec"), approval_line("c1", "exec")}));
}

TEST(AnnounceToolRequest, AnAnswerToTheRequestItselfIsKeptToo) {
    Harness h;
    // Here the answer comes one line earlier, on the request itself, so registration has to
    // precede the first write and not just the approval line.
    h.output->on_line = [&](const std::string& line) {
        if (line.find("\"tool_request\"") != std::string::npos)
            h.registry->complete("c1", ApprovalDecision::denied("no"));
    };
    auto reply = h.emitter.announce_tool_request(request("c1", ToolCategory::Exec));
    ASSERT_TRUE(reply.has_value() && reply->has_value());
    // try_recv does not wait, so this passes only if the answer is already stored when the
    // announcement returns.
    EXPECT_EQ((*reply)->try_recv(), ApprovalDecision::denied("no"));
}

TEST(AnnounceToolRequest, PreApprovedCallsRegisterNothing) {
    Harness h;
    h.registry->set_mode(ApprovalMode::Force);
    auto reply = h.emitter.announce_tool_request(request("c1", ToolCategory::Exec));
    ASSERT_TRUE(reply.has_value());
    // Success with an empty optional means the call may go ahead without waiting.
    EXPECT_FALSE(reply->has_value());
    EXPECT_EQ(h.registry->pending_count(), 0u);
    EXPECT_EQ(h.output->lines, std::vector<std::string>{request_line("c1", "exec")});
}

TEST(AnnounceToolRequest, AFailedWriteWithdrawsTheRegistration) {
    // Case 1 fails the request line, case 2 the approval line that follows it. Either way the
    // caller gets no receiver, so the entry must not stay pending.
    for (int failing_write : {1, 2}) {
        Harness h;
        h.output->fail_writes = failing_write == 1 ? 1 : 0;
        if (failing_write == 2) {
            // The hook runs once the request line is stored and arms the failure for the approval
            // line.
            h.output->on_line = [&](const std::string&) { h.output->fail_writes = 1; };
        }
        auto reply = h.emitter.announce_tool_request(request("c1", ToolCategory::Exec));
        ASSERT_FALSE(reply.has_value()) << failing_write;
        EXPECT_EQ(reply.error(), IoError::other("host gone"));
        EXPECT_EQ(h.registry->pending_count(), 0u) << failing_write;
    }
}

TEST(AnnounceToolRequest, TheRegistrationUsesTheRequestsCategoryAndTool) {
    Harness h;
    auto reply = h.emitter.announce_tool_request(request("c1", ToolCategory::Exec));
    ASSERT_TRUE(reply.has_value() && reply->has_value());
    // The answer names only the call id, so "Read" can come only from what the announcement
    // registered.
    h.registry->approve("c1", ApprovalScope::always(), std::nullopt);
    EXPECT_TRUE(h.registry->is_always_allowed("Read"));

    auto second = h.emitter.announce_tool_request(request("c2", ToolCategory::Exec));
    ASSERT_TRUE(second.has_value() && second->has_value());
    h.registry->approve("c2", ApprovalScope::always_prefix("cat"), std::nullopt);
    // The rule "cat" was stored under the category of c2, so the same command is covered for exec
    // and not for info.
    EXPECT_TRUE(h.registry->is_pre_approved("exec", "cat a.txt"));
    EXPECT_FALSE(h.registry->is_pre_approved("info", "cat a.txt"));
}

// The circuit-state callback.
// ----------------------------------------------------------------------

TEST(CircuitEventCallback, ForwardsEveryReportWithTheStatesName) {
    auto recorder = std::make_shared<qorva_testkit::RecordingSink>();
    auto callback = circuit_event_callback(recorder);
    using qorva_config::CircuitState;
    callback("anthropic", std::nullopt, CircuitState::HalfOpen, std::nullopt);
    callback("anthropic", "openai", CircuitState::Open, "circuit open; skipping primary");
    // Empty strings must arrive as empty strings, distinct from the absent values in the first
    // call.
    callback("anthropic", std::string_view(""), CircuitState::Closed, std::string_view(""));
    using R = qorva_testkit::sink::CircuitEvent;
    EXPECT_EQ(recorder->of<R>(),
              (std::vector<R>{
                  R{"anthropic", std::nullopt, "half_open", std::nullopt},
                  R{"anthropic", "openai", "open", "circuit open; skipping primary"},
                  R{"anthropic", "", "closed", ""},
              }));
}

TEST(CircuitEventCallback, WritesThroughTheProtocolSink) {
    auto output = std::make_shared<MemoryOutput>();
    auto sink = std::make_shared<ProtocolOutput>(std::make_shared<ProtocolWriter>(output));
    circuit_event_callback(sink)("anthropic", std::nullopt, qorva_config::CircuitState::HalfOpen,
                                 std::nullopt);
    // The absent fallback and message leave no keys in the JSON.
    EXPECT_EQ(output->contents(), "{\"type\":\"provider_circuit_event\",\"primary\":\"anthropic\","
                                  "\"state\":\"half_open\"}\n");
}

TEST(CircuitEventCallback, WithoutASinkDoesNothing) {
    auto callback = circuit_event_callback(nullptr);
    // A null sink still yields a callable object, so callers can invoke it without a check.
    ASSERT_TRUE(callback);
    callback("anthropic", std::nullopt, qorva_config::CircuitState::Open, "boom");
    EXPECT_EQ(circuit_state_name(qorva_config::CircuitState::Closed), "closed");
    EXPECT_EQ(circuit_state_name(qorva_config::CircuitState::Open), "open");
    EXPECT_EQ(circuit_state_name(qorva_config::CircuitState::HalfOpen), "half_open");
}

TEST(CircuitEventCallback, HoldsOneSharedReferenceToTheSink) {
    auto recorder = std::make_shared<qorva_testkit::RecordingSink>();
    {
        auto callback = circuit_event_callback(recorder);
        // One reference is the test's own and one is the callback's; the count falls back to 1
        // when the callback goes, so nothing else keeps the sink alive.
        EXPECT_EQ(recorder.use_count(), 2);
    }
    EXPECT_EQ(recorder.use_count(), 1);
}

} // namespace approval_emitter_test
} // namespace
} // namespace qorva_protocol
