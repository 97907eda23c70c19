#pragma once
// A shared value filled once, possibly while readers already look (a watcher that starts on a
// thread of its own while turns run): readers never wait, they find it empty until then.
//
//     SetOnceCell<FileWatcher> slot;
//     slot.offer(watcher);          // true: stored
//     if (auto w = slot.get()) ...  // null until stored

#include <memory>
#include <mutex>

namespace qorva_agent {

/// A cell that keeps the first value stored in it; later offers are dropped. Thread-safe.
template <class T> class SetOnceCell {
public:
    /// Stores `value` when the cell is empty; true when it did.
    bool offer(std::shared_ptr<T> value) {
        std::lock_guard lock(m_mutex);
        if (m_value) return false;
        m_value = std::move(value);
        return true;
    }
    /// The stored value, or null while the cell is empty.
    [[nodiscard]] std::shared_ptr<T> get() const {
        std::lock_guard lock(m_mutex);
        return m_value;
    }

private:
    mutable std::mutex m_mutex;
    std::shared_ptr<T> m_value;
};

} // namespace qorva_agent
