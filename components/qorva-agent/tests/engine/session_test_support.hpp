#pragma once
// A session-lifecycle test engine: the scripted provider and tool runners of the engine tests,
// and a sink that also records the session cost report and info lines.

#include "engine/session_memory_fake.hpp"
#include "engine/test_support.hpp"

#include <qorva_agent/engine/session_end.hpp>
#include <qorva_base/log.hpp>
#include <qorva_json/writer.hpp>

namespace session_test {

using namespace engine_test;

/// "info: text", "error: text", "cost[id]: {json}", "trace[id]: {json}"; text deltas and stream
/// marks are dropped.
class LifecycleSink final : public qorva_testkit::SilentSink {
public:
    void emit_error(std::string_view message, bool) const override {
        m_log.add(fmt::format("error: {}", message));
    }
    void emit_info(std::string_view text) const override {
        m_log.add(fmt::format("info: {}", text));
    }
    void emit_trace_event(std::string_view msg_id, const qorva_json::Value& trace) const override {
        m_log.add(fmt::format("trace[{}]: {}", msg_id, qorva_json::to_compact(trace)));
    }
    void emit_session_cost(std::string_view session_id,
                           const qorva_json::Value& report) const override {
        m_log.add(fmt::format("cost[{}]: {}", session_id, qorva_json::to_compact(report)));
    }

    [[nodiscard]] std::vector<std::string> lines() const { return m_log.lines(); }
    [[nodiscard]] std::vector<std::string> lines_with(std::string_view prefix) const {
        return m_log.lines_with(prefix);
    }

private:
    mutable qorva_testkit::LineLog m_log;
};

/// Unlike TestEngine it keeps the engine's own empty hook set.
using LifecycleEngine = BasicTestEngine<LifecycleSink, EngineHooks::EngineDefault>;

/// "WARN target: message {field=value, ...}" for each record of the capture at `level` or above.
inline std::vector<std::string> log_lines(const qorva_base::LogCapture& capture,
                                          std::string_view target) {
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
