/*
 * Holds a session's working items and key behind reader-writer locks, and reports sizes and the
 * counter of a shared board under its mutex. Items get their serial while the list is locked, so
 * serials are unique, and a caller can take a snapshot, work on it unlocked and later name the
 * items to fold by serial. Items and key have separate mutexes.
 */
#include <qorva_memory/partition/working.hpp>

#include <algorithm>
#include <unordered_set>

namespace qorva_memory {

std::vector<WorkingItem> WorkingPartition::snapshot() const {
    std::shared_lock lock(m_items_mutex);
    return std::vector<WorkingItem>(m_items.begin(), m_items.end());
}

void WorkingPartition::push(WorkingItem item) {
    std::unique_lock lock(m_items_mutex);
    item.serial = m_next_serial++;
    m_items.push_back(std::move(item));
}

void WorkingPartition::replace_folded(const std::vector<std::uint64_t>& folded,
                                      WorkingItem bookmark) {
    const std::unordered_set<std::uint64_t> gone(folded.begin(), folded.end());
    std::unique_lock lock(m_items_mutex);
    // Matching by serial spares items pushed since the snapshot. With 3, 4 and 5 held, folding 3
    // and 4 after 6 arrived leaves 7 (the bookmark), 5, 6, so list order is not serial order.
    std::erase_if(m_items, [&](const WorkingItem& item) { return gone.contains(item.serial); });
    bookmark.serial = m_next_serial++;
    m_items.push_front(std::move(bookmark));
}

std::string WorkingPartition::session_key() const {
    std::shared_lock lock(m_key_mutex);
    return m_session_key;
}

void WorkingPartition::set_session_key(std::string key) {
    std::unique_lock lock(m_key_mutex);
    m_session_key = std::move(key);
}

std::shared_ptr<WorkingMemory> WorkingMemory::create() {
    std::shared_ptr<WorkingMemory> board(new WorkingMemory());
    board->m_ring.reserve(ring_capacity);
    return board;
}

std::size_t WorkingMemory::record_count() const {
    std::lock_guard lock(m_mutex);
    return m_records.size();
}

std::size_t WorkingMemory::ring_size() const {
    std::lock_guard lock(m_mutex);
    return m_ring.size();
}

std::size_t WorkingMemory::subscriber_count() const {
    std::lock_guard lock(m_mutex);
    return m_subscribers.size();
}

std::uint64_t WorkingMemory::counter() const {
    std::lock_guard lock(m_mutex);
    return m_counter;
}

} // namespace qorva_memory
