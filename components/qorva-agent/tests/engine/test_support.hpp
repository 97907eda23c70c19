#pragma once
// Fakes for the engine's tests: a provider that plays back scripted attempts, the recording sink,
// a node executor factory that answers calls from a table, and tools with a fixed name and
// category.

#include <atomic>
#include <chrono>
#include <deque>
#include <fmt/format.h>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <qorva_agent/engine/engine.hpp>
#include <qorva_agent/engine/turn_loop.hpp>
#include <qorva_json/writer.hpp>
#include <qorva_protocol/output_sink.hpp>
#include <qorva_providers/provider.hpp>
#include <qorva_testkit/clock.hpp>
#include <qorva_testkit/recording_sink.hpp>
#include <qorva_tools/framework/registry.hpp>
#include <qorva_tools/framework/tool.hpp>
#include <string>
#include <variant>
#include <vector>

namespace engine_test {

namespace qe = qorva_agent::engine;
namespace qp = qorva_providers;
using qorva_types::Message;
using qorva_types::Role;

/// The reports of a turn, each also as one line: "info: text", "error(retryable): text",
/// "text[m1]: hi", ... The session's cost report and the notices of sub-agents, tool chunks and
/// panics, circuits, approvals and plugins are left out.
class RecordingSink final : public qorva_testkit::RecordingSink {
protected:
    [[nodiscard]] bool records(const qorva_testkit::sink::Event& event) const override {
        namespace sink = qorva_testkit::sink;
        return std::holds_alternative<sink::TextDelta>(event) ||
               std::holds_alternative<sink::Thinking>(event) ||
               std::holds_alternative<sink::ToolCall>(event) ||
               std::holds_alternative<sink::ToolResult>(event) ||
               std::holds_alternative<sink::StreamStart>(event) ||
               std::holds_alternative<sink::StreamEnd>(event) ||
               std::holds_alternative<sink::Error>(event) ||
               std::holds_alternative<sink::Info>(event) ||
               std::holds_alternative<sink::TraceEvent>(event) ||
               std::holds_alternative<sink::BudgetExceeded>(event);
    }
};

/// One attempt of the scripted provider: an opening failure, or the events of a stream.
using Attempt = std::variant<qp::ProviderError, std::vector<qp::StreamEvent>>;

inline qp::Done done(std::uint64_t input, std::uint64_t output,
                     qp::StopReason stop = qp::StopReason::EndTurn,
                     qp::FinishReason finish = qp::FinishReason::Stop, std::uint64_t cache_read = 0,
                     std::uint64_t cache_write = 0) {
    qp::Done d;
    d.usage = {input, output, cache_write, cache_read};
    d.stop_reason = stop;
    d.finish_reason = finish;
    return d;
}

inline qp::ToolCall tool_call(std::string id, std::string name, nlohmann::json input) {
    return qp::ToolCall{std::move(id), std::move(name), std::move(input), std::nullopt};
}

/// A registered tool that has only its name (the runners of a test carry out the calls): the
/// engine shows the calls of registered tools only.
class NamedTool final : public qorva_tools::Tool {
public:
    explicit NamedTool(std::string name) : m_name(std::move(name)) {}
    std::string_view name() const override { return m_name; }
    std::string_view description() const override { return "a tool of the test"; }
    nlohmann::json input_schema() const override { return {{"type", "object"}}; }
    bool is_read_only(const nlohmann::json&) const override { return true; }
    qorva_tools::ToolOutput execute(nlohmann::json) const override {
        return qorva_tools::ToolOutput::error("not run by the test");
    }

private:
    std::string m_name;
};

inline void register_names(qorva_tools::ToolRegistry& registry,
                           std::initializer_list<std::string> names) {
    for (const auto& name : names) registry.register_tool(std::make_unique<NamedTool>(name));
}

/// An answer with text and a Done event.
inline std::vector<qp::StreamEvent> answer(std::string text, std::uint64_t input = 10,
                                           std::uint64_t output = 5) {
    return {qp::TextDelta{std::move(text)}, done(input, output)};
}

/// Plays back scripted attempts in order and records every request it receives. When the
/// script runs out it answers "fallback".
class ScriptedProvider final : public qp::LlmProvider {
public:
    explicit ScriptedProvider(std::vector<Attempt> attempts = {})
        : m_attempts(attempts.begin(), attempts.end()) {}

    void push(Attempt attempt) {
        std::lock_guard lock(m_mutex);
        m_attempts.push_back(std::move(attempt));
    }

    [[nodiscard]] std::expected<qp::EventStream, qp::ProviderError>
    stream(const qp::ChatRequest& request, const qorva_runtime::CancelToken&) const override {
        std::lock_guard lock(m_mutex);
        m_requests.push_back(request);
        if (m_attempts.empty()) return qp::EventStream::from_events(answer("fallback"));
        Attempt next = std::move(m_attempts.front());
        m_attempts.pop_front();
        if (auto* error = std::get_if<qp::ProviderError>(&next)) return std::unexpected(*error);
        return qp::EventStream::from_events(
            std::get<std::vector<qp::StreamEvent>>(std::move(next)));
    }
    [[nodiscard]] std::string name() const override { return "scripted"; }

    [[nodiscard]] std::vector<qp::ChatRequest> requests() const {
        std::lock_guard lock(m_mutex);
        return m_requests;
    }

private:
    mutable std::mutex m_mutex;
    mutable std::deque<Attempt> m_attempts;
    mutable std::vector<qp::ChatRequest> m_requests;
};

/// A tool with a fixed name and category; answers "ran NAME". Counts the schemas it makes into
/// `schemas_made` when given one.
class FakeTool final : public qorva_tools::Tool {
public:
    FakeTool(std::string name, qorva_tools::ToolCategory category = qorva_tools::ToolCategory::Info,
             std::string description = "a tool",
             std::shared_ptr<std::atomic<int>> schemas_made = nullptr)
        : m_name(std::move(name)), m_category(category), m_description(std::move(description)),
          m_schemas_made(std::move(schemas_made)) {}
    std::string_view name() const override { return m_name; }
    std::string_view description() const override { return m_description; }
    nlohmann::json input_schema() const override {
        if (m_schemas_made) ++*m_schemas_made;
        return {{"type", "object"}, {"properties", nlohmann::json::object()}};
    }
    bool is_read_only(const nlohmann::json&) const override { return true; }
    qorva_tools::ToolOutput execute(nlohmann::json) const override {
        return qorva_tools::ToolOutput::success("ran " + m_name);
    }
    qorva_tools::ToolCategory category() const override { return m_category; }

private:
    std::string m_name;
    qorva_tools::ToolCategory m_category;
    std::string m_description;
    std::shared_ptr<std::atomic<int>> m_schemas_made;
};

/// How the recording executor answers one call.
struct ScriptedResult {
    std::string content = "ok";
    bool is_error = false;
    std::chrono::milliseconds duration{0};
    std::optional<qe::SessionDirective> directive;
};

/// Builds runners that answer calls by name from a table (unknown names answer "ok"), record
/// what they were built with and the calls they saw, and can misbehave on request.
class RecordingRunners final : public qe::ToolPhaseRunnerFactory {
public:
    enum class Mode {
        Answer,       ///< store a result per call
        NoResults,    ///< complete without storing anything
        Stop,         ///< return a stop (the user quit)
        Fail,         ///< fail the node with "boom"
        CancelNode,   ///< fail the node with "cancelled"
        CancelBefore, ///< cancel the run's token and answer every call as cancelled
    };

    std::map<std::string, ScriptedResult> table;
    std::vector<qe::HookEffects> hook_effects;
    Mode mode = Mode::Answer;
    /// Cancelled by Mode::CancelBefore (the run's token, handed in by the test).
    std::optional<qorva_runtime::CancelToken> run_token;
    /// Runs at the start of every phase, before its calls are answered (what a call does on the
    /// side, as a sub-agent's requests).
    std::function<void()> on_phase;

    [[nodiscard]] std::shared_ptr<qe::ToolPhaseRunner>
    make(qe::ToolPhaseContext context) const override;

    [[nodiscard]] std::vector<std::vector<std::string>> seen_calls() const {
        std::lock_guard lock(m_mutex);
        return m_seen;
    }
    [[nodiscard]] std::vector<qe::ToolPhaseContext> contexts() const {
        std::lock_guard lock(m_mutex);
        return m_contexts;
    }
    /// The hook sets that the phases carried.
    [[nodiscard]] std::vector<std::shared_ptr<qe::HookSet>> phase_hooks() const {
        std::lock_guard lock(m_mutex);
        return m_phase_hooks;
    }

    void record(const qe::ToolPhaseContext& context) const {
        std::lock_guard lock(m_mutex);
        m_contexts.push_back(context);
    }
    void record_phase(const qe::ToolPhaseCalls& phase) const {
        std::lock_guard lock(m_mutex);
        std::vector<std::string> ids;
        for (const auto& call : phase.calls)
            ids.push_back(call.id + ":" + call.name);
        m_seen.push_back(std::move(ids));
        m_phase_hooks.push_back(phase.hooks);
    }

private:
    mutable std::mutex m_mutex;
    mutable std::vector<std::vector<std::string>> m_seen;
    mutable std::vector<qe::ToolPhaseContext> m_contexts;
    mutable std::vector<std::shared_ptr<qe::HookSet>> m_phase_hooks;
};

class RecordingRunner final : public qe::ToolPhaseRunner {
public:
    RecordingRunner(const RecordingRunners& factory, qe::ToolPhaseContext context)
        : m_factory(factory), m_context(std::move(context)) {}

    std::expected<qe::ToolPhaseOutcome, std::string>
    run_node_tools(const qe::ToolPhaseCalls& phase) override {
        m_factory.record_phase(phase);
        if (m_factory.on_phase) m_factory.on_phase();
        using Mode = RecordingRunners::Mode;
        switch (m_factory.mode) {
        case Mode::NoResults:
            return qe::ToolPhaseResults{};
        case Mode::Stop:
            return qe::ToolPhaseStopped{};
        case Mode::Fail:
            return std::unexpected(std::string("boom"));
        case Mode::CancelNode:
            return std::unexpected(std::string("cancelled"));
        case Mode::CancelBefore:
            if (m_factory.run_token) m_factory.run_token->cancel();
            break;
        case Mode::Answer:
            break;
        }
        qe::ToolPhaseResults results;
        for (const auto& call : phase.calls) {
            if (m_context.cancel.is_cancelled()) {
                results.results.push_back(
                    {{call.id, std::string(qe::cancelled_tool_result_text), true}, {}});
                results.directives.emplace_back();
                continue;
            }
            ScriptedResult scripted;
            if (auto it = m_factory.table.find(call.name); it != m_factory.table.end())
                scripted = it->second;
            results.results.push_back(
                {{call.id, scripted.content, scripted.is_error}, scripted.duration});
            results.directives.push_back(scripted.directive);
        }
        results.hook_effects = m_factory.hook_effects;
        return results;
    }

private:
    const RecordingRunners& m_factory;
    qe::ToolPhaseContext m_context;
};

inline std::shared_ptr<qe::ToolPhaseRunner>
RecordingRunners::make(qe::ToolPhaseContext context) const {
    record(context);
    return std::make_shared<RecordingRunner>(*this, std::move(context));
}

/// Settings of a test engine: no session, no hooks from the configuration, no verify_edits.
inline qe::AgentSettings test_settings() {
    qe::AgentSettings settings;
    settings.model = "test-model";
    settings.session.enabled = false;
    settings.tools.verify_edits = false;
    settings.tools.allow_list = {};
    return settings;
}

/// Whether a test engine keeps the engine's own empty hook set or starts with none.
enum class EngineHooks : std::uint8_t { None, EngineDefault };

/// A test engine with a fixed clock, retry sleeps recorded instead of slept, and an empty
/// pricing catalog unless one is given; it reports to a `Sink`.
template <class Sink, EngineHooks hooks = EngineHooks::None> struct BasicTestEngine {
    std::shared_ptr<ScriptedProvider> provider = std::make_shared<ScriptedProvider>();
    std::shared_ptr<Sink> sink = std::make_shared<Sink>();
    std::shared_ptr<qorva_tools::ToolRegistry> registry =
        std::make_shared<qorva_tools::ToolRegistry>();
    std::shared_ptr<RecordingRunners> runners = std::make_shared<RecordingRunners>();
    std::shared_ptr<std::vector<std::chrono::milliseconds>> sleeps =
        std::make_shared<std::vector<std::chrono::milliseconds>>();
    std::shared_ptr<qorva_testkit::FakeClock> clock = std::make_shared<qorva_testkit::FakeClock>();
    std::shared_ptr<qorva_providers::pricing::PricingCatalog> catalog =
        std::make_shared<qorva_providers::pricing::PricingCatalog>();
    std::shared_ptr<qorva_base::MapEnvironment> env =
        std::make_shared<qorva_base::MapEnvironment>();
    std::unique_ptr<qe::Engine> engine;

    explicit BasicTestEngine(qe::AgentSettings settings = test_settings()) {
        build(std::move(settings));
    }

    void build(qe::AgentSettings settings) {
        qe::EngineEnvironment environment;
        environment.clock = clock.get();
        environment.env = env.get();
        environment.pricing = catalog.get();
        auto recorded = sleeps;
        environment.sleep = [recorded](std::chrono::milliseconds pause,
                                       const qorva_runtime::CancelToken&) {
            recorded->push_back(pause);
        };
        engine = std::make_unique<qe::Engine>(provider, std::move(settings), registry, sink,
                                              std::move(environment));
        state().tool_runners = runners;
        // Tests that want hooks install them.
        if constexpr (hooks == EngineHooks::None) state().hooks = nullptr;
    }

    /// The engine's state, which the tests of its services read and write as those services do.
    qe::EngineState& state() { return qe::state_of(*engine); }
    qe::EngineState& operator*() { return state(); }
    qe::EngineState* operator->() { return &state(); }
    /// The parts a run of the engine touches, from which the tests take the views they hand a
    /// phase or a service.
    qe::RunContext run() { return state().run_context(); }
};

using TestEngine = BasicTestEngine<RecordingSink>;

/// A compact text of a message for whole-conversation comparisons:
/// "user[text:hi]", "assistant[text:ok|tool_use:c1:Read]", "user[tool_result:c1:error:...]".
inline std::string describe(const Message& message) {
    std::string out = qorva_types::as_str(message.role) + "[";
    bool first = true;
    for (const auto& block : message.content) {
        if (!first) out += "|";
        first = false;
        if (const auto* text = std::get_if<qorva_types::TextBlock>(&block)) {
            out += "text:" + text->text;
        } else if (const auto* call = std::get_if<qorva_types::ToolUseBlock>(&block)) {
            out += "tool_use:" + call->id + ":" + call->name;
        } else if (const auto* result = std::get_if<qorva_types::ToolResultBlock>(&block)) {
            out += "tool_result:" + result->tool_use_id + ":" +
                   (result->is_error ? "error:" : "ok:") + result->content;
        } else if (const auto* thinking = std::get_if<qorva_types::ThinkingBlock>(&block)) {
            out += "thinking:" + thinking->thinking;
        }
    }
    return out + "]";
}

inline std::vector<std::string> describe(const std::vector<Message>& messages) {
    std::vector<std::string> out;
    for (const auto& message : messages)
        out.push_back(describe(message));
    return out;
}

} // namespace engine_test
