/*
 * Provides an engine that tests can drive through a whole session without a real provider, clock
 * or environment, and read the results back as plain text lines. The fixture owns the fakes and
 * hands them to the engine; a test scripts the provider, runs the engine, then inspects the sink.
 * Errors, info lines and cost reports go into one list in the order they were emitted, guarded by
 * a mutex so that other threads may emit while a test reads. A separate helper turns captured log
 * records into lines that can be compared in the same way.
 */
#pragma once
// A session-lifecycle test engine: the scripted provider and tool runners of the engine tests,
// and a sink that also records the session cost report and info lines.

#include "engine_session_memory_fake.hpp"
#include "engine_test_support.hpp"

#include <qorva_agent/engine/session_end.hpp>
#include <qorva_base/log.hpp>
#include <qorva_json/writer.hpp>

namespace session_test {

using namespace engine_test;

/// "info: text", "error: text", "cost[id]: {json}"; text deltas and stream marks are dropped.
class LifecycleSink final : public qorva_protocol::OutputSink {
public:
    void emit_text_delta(std::string_view, std::string_view) const override {}
    void emit_thinking(std::string_view, std::string_view) const override {}
    void emit_tool_call(std::string_view, std::string_view) const override {}
    void emit_tool_result(std::string_view, bool, std::string_view) const override {}
    void emit_stream_start(std::string_view) const override {}
    void emit_stream_end(std::string_view, std::uint64_t, std::uint64_t, std::uint64_t,
                         std::uint64_t, std::uint64_t,
                         qorva_protocol::StreamFinishReason) const override {}
    // The flag is not recorded, so errors that differ only in it give the same line.
    void emit_error(std::string_view message, bool) const override {
        add(fmt::format("error: {}", message));
    }
    void emit_info(std::string_view text) const override { add(fmt::format("info: {}", text)); }
    void emit_session_cost(std::string_view session_id,
                           const qorva_json::Value& report) const override {
        // The report is written as compact JSON, which keeps it on the same line as its session
        // id.
        add(fmt::format("cost[{}]: {}", session_id, qorva_json::to_compact(report)));
    }

    // Returns a copy made under the lock, so a caller can loop over it while the engine goes on
    // emitting.
    [[nodiscard]] std::vector<std::string> lines() const {
        std::lock_guard lock(m_mutex);
        return m_lines;
    }
    // Filters the copy from lines() and takes no lock itself; holding m_mutex across that call
    // would deadlock, as std::mutex is not recursive. The prefix "cost[" picks the cost reports of
    // all sessions.
    [[nodiscard]] std::vector<std::string> lines_with(std::string_view prefix) const {
        std::vector<std::string> out;
        for (const auto& line : lines())
            if (line.starts_with(prefix)) out.push_back(line);
        return out;
    }

private:
    void add(std::string line) const {
        std::lock_guard lock(m_mutex);
        m_lines.push_back(std::move(line));
    }
    // Mutable because the sink interface's emit methods are const and still have to record.
    mutable std::mutex m_mutex;
    mutable std::vector<std::string> m_lines;
};

// Keeps its own reference to each fake, so a test can script or inspect it after the engine has
// been built. The engine is declared last and is therefore destroyed first, while the clock,
// environment and catalog it was given as raw pointers still exist; keep that order when adding
// members.
struct LifecycleEngine {
    std::shared_ptr<ScriptedProvider> provider = std::make_shared<ScriptedProvider>();
    std::shared_ptr<LifecycleSink> sink = std::make_shared<LifecycleSink>();
    std::shared_ptr<qorva_tools::ToolRegistry> registry =
        std::make_shared<qorva_tools::ToolRegistry>();
    std::shared_ptr<RecordingRunners> runners = std::make_shared<RecordingRunners>();
    std::shared_ptr<qorva_testkit::FakeClock> clock = std::make_shared<qorva_testkit::FakeClock>();
    std::shared_ptr<qorva_providers::pricing::PricingCatalog> catalog =
        std::make_shared<qorva_providers::pricing::PricingCatalog>();
    std::shared_ptr<qorva_base::MapEnvironment> env =
        std::make_shared<qorva_base::MapEnvironment>();
    std::unique_ptr<qe::Engine> engine;

    explicit LifecycleEngine(qe::AgentSettings settings = test_settings()) {
        qe::EngineEnvironment environment;
        environment.clock = clock.get();
        environment.env = env.get();
        environment.pricing = catalog.get();
        // Returns at once, so waits made through this function cost a test no real time.
        environment.sleep = [](std::chrono::milliseconds, const qorva_runtime::CancelToken&) {};
        engine = std::make_unique<qe::Engine>(provider, std::move(settings), registry, sink,
                                              std::move(environment));
        // Replaced after construction, so it is in place before a test can start a turn.
        engine->tool_runners = runners;
    }

    qe::Engine& operator*() { return *engine; }
    qe::Engine* operator->() { return engine.get(); }
};

/// "WARN target: message {field=value, ...}" for each record of the capture at `level` or above.
inline std::vector<std::string> log_lines(const qorva_base::LogCapture& capture,
                                          std::string_view target) {
    // The target selects the records but is not part of the line, and no record is left out for
    // its level. A Warn record "slow" with a field n=2 becomes "WARN slow n=2"; levels other than
    // Warn and Debug read "OTHER".
    std::vector<std::string> out;
    for (const auto& record : capture.records_for(target)) {
        std::string line =
            fmt::format("{} {}",
                        record.level == qorva_base::LogLevel::Warn
                            ? "WARN"
                            : (record.level == qorva_base::LogLevel::Debug ? "DEBUG" : "OTHER"),
                        record.message);
        for (const auto& [name, value] : record.fields)
            line += fmt::format(" {}={}", name, value.to_text());
        out.push_back(std::move(line));
    }
    return out;
}

} // namespace session_test
