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
    void emit(const qorva_protocol::ProtocolEvent& event) const override {
        namespace ev = qorva_protocol::event;
        if (const auto* error = std::get_if<ev::Error>(&event)) {
            m_log.add(fmt::format("error: {}", error->error.message));
        } else if (const auto* info = std::get_if<ev::Info>(&event)) {
            m_log.add(fmt::format("info: {}", info->message));
        } else if (const auto* trace = std::get_if<ev::TraceEvent>(&event)) {
            m_log.add(
                fmt::format("trace[{}]: {}", trace->msg_id, qorva_json::to_compact(trace->trace)));
        } else if (const auto* cost = std::get_if<ev::SessionCost>(&event)) {
            m_log.add(fmt::format("cost[{}]: {}", cost->session_id,
                                  qorva_json::to_compact(qorva_testkit::sink::cost_report(*cost))));
        }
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
