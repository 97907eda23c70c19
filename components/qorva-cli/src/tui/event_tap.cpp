/*
 * Forwards protocol events to the sender but drops approval requests whose call id suppress() has
 * already recorded.
 */
#include <qorva_cli/tui/event_tap.hpp>

namespace qorva_cli::tui {

void EventTap::forward(const qorva_protocol::ProtocolEvent& event) {
    if (const auto* approval = std::get_if<qorva_protocol::event::ApprovalRequired>(&event)) {
        std::lock_guard lock(m_mutex);
        if (!m_suppressed.empty() && m_suppressed.contains(approval->call_id)) return;
    }
    // Posted after the lock is released, so posting never holds up suppress().
    post_event(m_sender, m_muted.get(), event);
}

void EventTap::suppress(std::string call_id) {
    std::lock_guard lock(m_mutex);
    m_suppressed.insert(std::move(call_id));
}

} // namespace qorva_cli::tui
