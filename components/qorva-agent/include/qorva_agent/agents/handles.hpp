#pragma once
// Shared handles the bootstrap wires for the sub-agent tools: the spawner slot through which
// `Delegate` reaches the session's spawner.
//
//     auto slot = std::make_shared<qorva_agent::agents::SpawnerSlot>();
//     slot->set(spawner);                       // once, while the engine is assembled
//     if (auto spawner = slot->get()) ...;      // empty: nothing was wired
//
// The slot's lock is held only for the swap or the copy.

#include <qorva_tools/delegate/spawner.hpp>

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <utility>

namespace qorva_agent::agents {

class SpawnerSlot {
public:
    /// Installs `spawner`; one installed before is released.
    void set(qorva_tools::delegate::SharedSpawner spawner) {
        qorva_tools::delegate::SharedSpawner released;
        std::unique_lock lock(m_mutex);
        released = std::exchange(m_spawner, std::move(spawner));
    }
    /// The installed spawner; null when the slot is empty.
    [[nodiscard]] qorva_tools::delegate::SharedSpawner get() const {
        std::shared_lock lock(m_mutex);
        return m_spawner;
    }

private:
    mutable std::shared_mutex m_mutex;
    qorva_tools::delegate::SharedSpawner m_spawner;
};

} // namespace qorva_agent::agents
