/*
 * Lets a test script a tool from a callable and chained setters, register it, and build the
 * tool-use block that calls it. A test keeps its own shared pointer to a FakeTool while the
 * registry holds a wrapper round the same object, so settings and the call count stay within
 * reach. The setters take no lock, so a tool should be set up before calls run on other threads;
 * its call counter is atomic. Latch and InFlight guard their state with a mutex and may be used
 * from several threads at once.
 */
#pragma once
// Fake tools, a recording node executor and small helpers shared by the orchestration tests.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <qorva_agent/orchestration/execute.hpp>
#include <qorva_agent/orchestration/graph_executor.hpp>
#include <qorva_runtime/pool.hpp>
#include <qorva_testkit/recording_sink.hpp>
#include <qorva_tools/framework/registry.hpp>
#include <qorva_tools/framework/shared_tool.hpp>
#include <qorva_tools/framework/tool.hpp>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace qorva_agent_test {

using qorva_json::Value;

/// A one-shot event that tests wait for instead of sleeping.
class Latch {
public:
    // The flag is set under the mutex, so a waiter cannot miss the signal between testing the flag
    // and going to sleep. It is never reset: a wait that starts later returns at once.
    void open() {
        std::lock_guard lock(m_mutex);
        m_open = true;
        m_cv.notify_all();
    }
    /// Waits at most `limit` (a generous bound that only a broken build reaches).
    bool wait(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        std::unique_lock lock(m_mutex);
        // The predicate guards against spurious wake-ups, and its last value is returned, so false
        // means that the limit passed with the latch still closed.
        return m_cv.wait_for(lock, limit, [&] { return m_open; });
    }
    [[nodiscard]] bool is_open() const {
        std::lock_guard lock(m_mutex);
        return m_open;
    }

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_open = false;
};

/// A tool whose every operation is set by the test.
class FakeTool final : public qorva_tools::Tool {
public:
    using Behaviour = std::function<qorva_tools::ToolOutput(
        const Value& input, const qorva_tools::ToolContext& context)>;

    FakeTool(std::string name, Behaviour behaviour)
        : m_name(std::move(name)), m_behaviour(std::move(behaviour)) {}

    // Like the other setters it returns the tool itself, so that settings can be chained.
    FakeTool& read_only(bool value) {
        m_read_only = value;
        return *this;
    }
    FakeTool& category(qorva_tools::ToolCategory value) {
        m_category = value;
        return *this;
    }
    FakeTool& cap(std::size_t value) {
        m_cap = value;
        return *this;
    }
    // Sets the flag and the schema together, since a deferred tool's schema is what the
    // required-fields hint is drawn from.
    FakeTool& deferred(Value schema) {
        m_deferred = true;
        m_schema = std::move(schema);
        return *this;
    }
    FakeTool& override_on_success(qorva_tools::ContextOverride value) {
        m_override = std::move(value);
        return *this;
    }
    FakeTool& summary(std::string text) {
        m_summary = std::move(text);
        return *this;
    }
    /// Every call needs a question in every approval mode, for `reason`.
    FakeTool& question_in_every_mode(std::string reason) {
        m_question = std::move(reason);
        return *this;
    }
    // Overloads the setter of the same name: a string sets the reason, while this one is the tool
    // interface's query and ignores the input. It is empty unless a reason was set.
    std::optional<std::string> question_in_every_mode(const Value&) const override {
        return m_question;
    }
    /// Known to hooks by `name` too (an MCP tool's long name).
    FakeTool& also_named(std::string name) {
        m_other_names.push_back(std::move(name));
        return *this;
    }
    std::vector<std::string> other_names() const override { return m_other_names; }
    /// Calls whose input has `"writes": true` are asked about as `value` (a skill with artifacts).
    FakeTool& writing_calls_asked_as(qorva_tools::ToolCategory value) {
        m_writing_category = value;
        return *this;
    }
    qorva_tools::ToolCategory approval_category(const Value& input) const override {
        // Input must be an object before "writes" is looked up. With a writing category set,
        // {"writes": true} gives that category, while {} gives the tool's usual one.
        if (m_writing_category && input.is_object() && input.value("writes", false)) return *m_writing_category;
        return m_category;
    }

    std::string_view name() const override { return m_name; }
    std::string_view description() const override { return "a fake tool"; }
    Value input_schema() const override { return m_schema; }
    bool is_read_only(const Value&) const override { return m_read_only; }
    qorva_tools::ToolOutput execute(Value input) const override {
        // Goes through the context version so that both ways of calling are counted and run the
        // same behaviour, here with a context that belongs to no call.
        return execute_with_context(std::move(input), qorva_tools::ToolContext::detached());
    }
    qorva_tools::ToolOutput
    execute_with_context(Value input, const qorva_tools::ToolContext& context) const override {
        // Counted before the behaviour runs, so a call that throws or blocks is included.
        m_calls.fetch_add(1);
        return m_behaviour(input, context);
    }
    // Returned whatever the input or outcome; holding it back after a failed call is up to the
    // caller.
    std::optional<qorva_tools::ContextOverride> context_override(const Value&) const override {
        return m_override;
    }
    std::size_t max_result_size() const override { return m_cap; }
    qorva_tools::ToolCategory category() const override { return m_category; }
    bool is_deferred() const override { return m_deferred; }
    std::string tool_call_summary(const Value& input) const override {
        return m_summary ? *m_summary : qorva_tools::default_tool_call_summary(m_name, input);
    }

    [[nodiscard]] int calls() const { return m_calls.load(); }

private:
    std::string m_name;
    Behaviour m_behaviour;
    bool m_read_only = false;
    qorva_tools::ToolCategory m_category = qorva_tools::ToolCategory::Info;
    std::size_t m_cap = qorva_tools::default_max_result_size;
    bool m_deferred = false;
    Value m_schema = Value{{"type", "object"}};
    std::optional<qorva_tools::ContextOverride> m_override;
    std::optional<std::string> m_summary;
    std::optional<std::string> m_question;
    std::optional<qorva_tools::ToolCategory> m_writing_category;
    std::vector<std::string> m_other_names;
    // Mutable because the execute methods are const, and atomic because calls may overlap on
    // several threads.
    mutable std::atomic<int> m_calls{0};
};

// Makes a behaviour that ignores its input and gives the same answer each time. The lambda owns
// the text and copies it into each output, so it can be called repeatedly.
inline FakeTool::Behaviour answer(std::string text, bool is_error = false) {
    return [text = std::move(text), is_error](const Value&, const qorva_tools::ToolContext&) {
        return qorva_tools::ToolOutput{text, is_error};
    };
}

/// Counts the calls in flight and remembers the most at once.
class InFlight {
public:
    // Count and peak change under one lock, so overlapping calls cannot lose a peak. Two enters, a
    // leave and another enter give a current count of 2 and a peak of 2. Each enter needs its own
    // leave, or later peaks come out too high.
    void enter() {
        std::lock_guard lock(m_mutex);
        ++m_now;
        m_max = std::max(m_max, m_now);
        m_order.push_back("+");
    }
    void leave() {
        std::lock_guard lock(m_mutex);
        --m_now;
    }
    [[nodiscard]] int max() const {
        std::lock_guard lock(m_mutex);
        return m_max;
    }

private:
    mutable std::mutex m_mutex;
    int m_now = 0;
    int m_max = 0;
    std::vector<std::string> m_order;
};

/// A shared log of events from several threads.
using EventLog = qorva_testkit::LineLog;

// Registers the tools in the order given, which matters when two share a name, as the first one
// answers. No clock is passed, so a test that has to move breaker time needs a registry built on a
// fake clock instead.
inline std::shared_ptr<qorva_tools::ToolRegistry>
registry_of(std::vector<std::shared_ptr<FakeTool>> tools) {
    auto registry = std::make_shared<qorva_tools::ToolRegistry>();
    for (auto& tool : tools)
        registry->register_tool(std::make_unique<qorva_tools::SharedTool>(tool));
    return registry;
}

// Input defaults to an empty object rather than null, so behaviours can look up fields with a
// fallback value.
inline qorva_types::ToolUseBlock call(std::string id, std::string name,
                                      Value input = Value::object()) {
    return qorva_types::ToolUseBlock{std::move(id), std::move(name), std::move(input),
                                     std::nullopt};
}

/// Records streamed chunks and panic notices among every other sink call; built with
/// qorva_testkit::ToolChunks::Wanted it asks for chunks.
using RecordingSink = qorva_testkit::RecordingSink;

} // namespace qorva_agent_test
