#include <qorva_cli/json_stream/event_gate.hpp>

#include <mutex>

namespace qorva_cli::json_stream {

std::expected<void, qorva_protocol::IoError>
EventGate::write_event(const qorva_protocol::ProtocolEvent& event) {
    std::shared_lock lock(m_mutex);
    if (!m_open) return {};
    return m_inner->write_event(event);
}

void EventGate::close() {
    std::unique_lock lock(m_mutex);
    m_open = false;
}

void EventGate::open() {
    std::unique_lock lock(m_mutex);
    m_open = true;
}

bool EventGate::is_open() const {
    std::shared_lock lock(m_mutex);
    return m_open;
}

} // namespace qorva_cli::json_stream
