/*
 * Checks what becomes of the outcome a hook returns, at four points: before a tool, after a tool,
 * at turn start and at turn end. A hook is placed in a HookSet; hooks_of turns the set into stages
 * for the two tool functions, while the two collect functions read the set directly. Each outcome
 * either takes effect or leaves a notice naming the hook. A second hook records the arguments that
 * the post stage passes on.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <qorva_agent/engine/hooks.hpp>
#include <qorva_agent/orchestration/tool_hooks.hpp>
#include <qorva_agent/orchestration/turn_node_executor.hpp>

namespace {

namespace qe = qorva_agent::engine;
namespace qo = qorva_agent::orchestration;
using qorva_json::Value;
using qorva_types::Message;
using qorva_types::Role;

/// Answers every event with the same outcome.
class FixedHook final : public qe::Hook {
public:
    FixedHook(std::string name, qe::HookOutcome outcome)
        : m_name(std::move(name)), m_outcome(std::move(outcome)) {}
    std::string name() const override { return m_name; }
    qe::HookOutcome pre_tool_use(std::string_view, const Value&) const override {
        return m_outcome;
    }
    qe::HookOutcome post_tool_use(std::string_view, std::string_view, const Value&,
                                  std::string_view, bool) const override {
        return m_outcome;
    }
    qe::HookOutcome on_turn_start(std::uint64_t, const qe::TurnStartContext&) const override {
        return m_outcome;
    }
    qe::HookOutcome on_turn_end(std::uint64_t, const qe::TurnEndSummary&) const override {
        return m_outcome;
    }

private:
    std::string m_name;
    // Returned by copy from const methods, so the same hook can be asked at all four events and
    // give the same answer each time.
    qe::HookOutcome m_outcome;
};

std::shared_ptr<qe::HookSet> set_of(qe::HookOutcome outcome) {
    auto hooks = std::make_shared<qe::HookSet>();
    // The name "guard" is what the expected notices carry in their "[hook:guard]" prefix.
    hooks->hooks.push_back(std::make_shared<FixedHook>("guard", std::move(outcome)));
    return hooks;
}

const qorva_runtime::CancelToken& no_cancel() {
    // Static, so the returned reference stays valid after the call and the tests share one token.
    static const auto token = qorva_runtime::CancelToken::never();
    return token;
}

// An empty list means that the event raises no notice for that outcome. Block and ModifyInput
// belong to the pre stage and are reported at the other three events. InjectMessage and
// SwitchModel are the reverse: only the pre stage reports them, and its text points to
// on_turn_start.
TEST(InProcessHooks, OutcomesAnEventDoesNotHonourBecomeNoticesNamingTheHook) {
    const Message note = Message::text(Role::User, "note");
    struct Case {
        qe::HookOutcome outcome;
        std::vector<std::string> pre;
        std::vector<std::string> post;
        std::vector<std::string> turn_start;
        std::vector<std::string> turn_end;
    };
    const Case cases[] = {
        {qe::HookOutcome::proceed(), {}, {}, {}, {}},
        {qe::HookOutcome::modify_input(Value{{"x", 1}}),
         {},
         {"[hook:guard] ModifyInput ignored on post_tool_use"},
         {"[hook:guard] ModifyInput ignored on on_turn_start"},
         {"[hook:guard] ModifyInput ignored on on_turn_end"}},
        {qe::HookOutcome::block("nope"),
         {},
         {"[hook:guard] post-block ignored: nope"},
         {"[hook:guard] Block ignored on on_turn_start: nope"},
         {"[hook:guard] Block ignored on on_turn_end: nope"}},
        {qe::HookOutcome::inject(note),
         {"[hook:guard] InjectMessage ignored on pre_tool_use (subscribe to on_turn_start)"},
         {},
         {},
         {}},
        {qe::HookOutcome::switch_model("m2"),
         {"[hook:guard] SwitchModel ignored on pre_tool_use (subscribe to on_turn_start)"},
         {},
         {},
         {}},
    };
    for (const auto& c : cases) {
        const auto hooks = set_of(c.outcome);
        const auto stages = qo::hooks_of(hooks);
        auto pre = qo::run_pre_tool_use(stages, "Bash", Value::object(), no_cancel());
        // A hook that blocks is still a successful pre stage: the result has a value and carries
        // the block inside it.
        ASSERT_TRUE(pre.has_value());
        EXPECT_EQ(pre->notices, c.pre);
        const auto post =
            qo::run_post_tool_use(stages, "Bash", "c1", Value::object(), "out", false, no_cancel());
        EXPECT_EQ(post.notices, c.post);
        EXPECT_EQ(qe::collect_turn_start_effects(*hooks, 1, {"m", 1, 0}).log_lines, c.turn_start);
        EXPECT_EQ(qe::collect_turn_end_effects(*hooks, 1, {}).log_lines, c.turn_end);
    }
}

// The counterpart of the notice table: each block takes one outcome to an event that honours it
// and finds it in the field meant for the caller.
TEST(InProcessHooks, HonouredOutcomesReachTheirCallers) {
    const Message note = Message::text(Role::User, "note");
    {
        const auto hooks = set_of(qe::HookOutcome::block("stop"));
        auto pre = qo::run_pre_tool_use(qo::hooks_of(hooks), "Bash", Value::object(), no_cancel());
        // The reason given by the hook reaches the caller unchanged, without the hook's name in
        // front.
        EXPECT_EQ(pre->blocked, std::optional<std::string>("stop"));
    }
    {
        const auto hooks = set_of(qe::HookOutcome::modify_input(Value{{"x", 1}}));
        auto pre = qo::run_pre_tool_use(qo::hooks_of(hooks), "Bash", Value::object(), no_cancel());
        EXPECT_EQ(pre->modified_input, std::optional<Value>(Value{{"x", 1}}));
    }
    {
        const auto hooks = set_of(qe::HookOutcome::inject(note));
        const auto post = qo::run_post_tool_use(qo::hooks_of(hooks), "Bash", "c1", Value::object(),
                                                "out", false, no_cancel());
        // One inject outcome works at two events, after a tool and at turn start, and both hand
        // over the same message.
        EXPECT_EQ(post.injected, std::vector<Message>{note});
        EXPECT_EQ(qe::collect_turn_start_effects(*hooks, 1, {}).inject, std::vector<Message>{note});
    }
    {
        const auto hooks = set_of(qe::HookOutcome::switch_model("m2"));
        // The tool call is marked as failed here, which does not stop the hook's model switch from
        // being honoured.
        const auto post = qo::run_post_tool_use(qo::hooks_of(hooks), "Bash", "c1", Value::object(),
                                                "out", true, no_cancel());
        EXPECT_EQ(post.switch_model, std::optional<std::string>("m2"));
        EXPECT_EQ(qe::collect_turn_start_effects(*hooks, 1, {}).switch_model,
                  std::optional<std::string>("m2"));
    }
}

/// Records what the post stage hands an engine hook.
class RecordingHook final : public qe::Hook {
public:
    std::string name() const override { return "rec"; }
    qe::HookOutcome post_tool_use(std::string_view tool, std::string_view call_id,
                                  const Value& input, std::string_view output,
                                  bool is_error) const override {
        // The hook methods are const, so the mutex and the list are mutable to let this one
        // record. The other events fall back on what the base class does.
        std::lock_guard lock(m_mutex);
        // One line per call, with the parts joined by bars: tool, call id, input as JSON, output
        // and mark. The first call below gives Write|call-7|{"a":1}|done|ok.
        m_seen.push_back(std::string(tool) + "|" + std::string(call_id) + "|" + input.dump() + "|" +
                         std::string(output) + "|" + (is_error ? "error" : "ok"));
        return qe::HookOutcome::proceed();
    }
    std::vector<std::string> seen() const {
        std::lock_guard lock(m_mutex);
        return m_seen;
    }

private:
    mutable std::mutex m_mutex;
    mutable std::vector<std::string> m_seen;
};

TEST(InProcessHooks, EngineHooksSeeTheCallIdAndTheErrorMark) {
    auto hooks = std::make_shared<qe::HookSet>();
    // Kept under its own type as well, since the set stores base class pointers through which
    // seen() cannot be reached.
    auto recorder = std::make_shared<RecordingHook>();
    hooks->hooks.push_back(recorder);
    const auto stages = qo::hooks_of(hooks);
    (void)qo::run_post_tool_use(stages, "Write", "call-7", Value{{"a", 1}}, "done", false,
                                no_cancel());
    (void)qo::run_post_tool_use(stages, "Bash", "call-8", Value::object(), "boom", true,
                                no_cancel());
    // Comparing the whole list also checks the order of the calls and that each one reached the
    // hook exactly once.
    EXPECT_EQ(recorder->seen(), (std::vector<std::string>{"Write|call-7|{\"a\":1}|done|ok",
                                                          "Bash|call-8|{}|boom|error"}));
}

} // namespace
