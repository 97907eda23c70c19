#include <qorva_agent/agents/bus.hpp>
#include <qorva_base/log.hpp>

#include <qorva_base/utf8.hpp>

#include <bit>
#include <cstdio>
#include <cstdlib>
#include <limits>

namespace qorva_agent::agents {
namespace {

std::size_t ring_capacity(std::size_t requested) {
    if (requested == 0 || requested > std::numeric_limits<std::size_t>::max() / 2) {
        qorva_base::write_standard_error(
            "broadcast channel capacity must be between 1 and half the largest size\n");
        std::abort();
    }
    return std::bit_ceil(requested);
}

} // namespace

AgentBus::AgentBus(std::size_t capacity) : m_capacity(ring_capacity(capacity)) {
    // The receiving end made with the ring is dropped at once: the bus starts unheard.
    auto [sender, first] = qorva_runtime::broadcast_channel<AgentBusEvent>(m_capacity);
    m_sender = std::move(sender);
}

qorva_runtime::BroadcastReceiver<AgentBusEvent> AgentBus::subscribe() const {
    return m_sender.subscribe();
}

std::size_t AgentBus::send(AgentBusEvent event) const {
    auto sent = m_sender.send(std::move(event));
    return sent ? *sent : 0;
}

std::string preview_truncate(std::string_view text, std::size_t limit) {
    if (qorva_base::code_point_count(text) <= limit) return std::string(text);
    return std::string(qorva_base::truncate_to_code_points(text, limit)) + "…";
}

} // namespace qorva_agent::agents
