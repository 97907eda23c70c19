/*
 * Hands out permits in arrival order, and runs an indexed job on a bounded number of threads. Each
 * acquire draws a ticket and sleeps until m_serving reaches it and a permit is free; a returned
 * permit wakes the sleepers to look again. Tickets, counts and the closed flag share one mutex. A
 * waiter that gives up before its turn leaves its ticket in m_abandoned, for the queue to step
 * over later.
 */
#include <qorva_runtime/semaphore.hpp>

#include <qorva_base/thread.hpp>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

namespace qorva_runtime {

FairSemaphore::Permit& FairSemaphore::Permit::operator=(Permit&& other) noexcept {
    if (this != &other) {
        // The permit held so far goes back first, or its slot would be lost.
        release();
        m_owner = std::exchange(other.m_owner, nullptr);
    }
    return *this;
}

void FairSemaphore::Permit::release() {
    if (m_owner != nullptr) std::exchange(m_owner, nullptr)->give_back();
}

std::optional<FairSemaphore::Permit> FairSemaphore::acquire(const CancelToken& cancel) {
    std::unique_lock lock(m_mutex);
    if (m_closed || cancel.is_cancelled()) return std::nullopt;
    const std::uint64_t ticket = m_next_ticket++;
    auto registration = cancel.on_cancel_owned([this] {
        std::lock_guard inner(m_mutex);
        m_changed.notify_all();
    });
    m_changed.wait(lock, [&] {
        return m_closed || cancel.is_cancelled() || (m_serving == ticket && m_available > 0);
    });
    if (m_closed || cancel.is_cancelled()) {
        // Step past our ticket so that the waiters behind it are not stuck.
        if (m_serving == ticket) {
            ++m_serving;
        } else {
            m_abandoned.push_back(ticket);
        }
        skip_abandoned();
        m_changed.notify_all();
        return std::nullopt;
    }
    --m_available;
    ++m_serving;
    skip_abandoned();
    m_changed.notify_all();
    return Permit(this);
}

// Repeats because the next ticket may be abandoned too: serving 3 with 4 and 3 abandoned moves on
// to 5. The caller holds m_mutex.
void FairSemaphore::skip_abandoned() {
    for (bool moved = true; moved;) {
        moved = false;
        auto found = std::find(m_abandoned.begin(), m_abandoned.end(), m_serving);
        if (found != m_abandoned.end()) {
            m_abandoned.erase(found);
            ++m_serving;
            moved = true;
        }
    }
}

void FairSemaphore::give_back() {
    std::lock_guard lock(m_mutex);
    ++m_available;
    m_changed.notify_all();
}

void FairSemaphore::close() {
    std::lock_guard lock(m_mutex);
    m_closed = true;
    m_changed.notify_all();
}

std::size_t FairSemaphore::available() const {
    std::lock_guard lock(m_mutex);
    return m_available;
}

std::size_t FairSemaphore::waiting() const {
    std::lock_guard lock(m_mutex);
    // Tickets drawn but not yet passed, less the abandoned ones: next 5, serving 2 and ticket 3
    // abandoned leaves 2 waiting.
    return static_cast<std::size_t>(m_next_ticket - m_serving) - m_abandoned.size();
}

void for_each_in_window(std::size_t count, std::size_t window, const std::function<void(std::size_t)>& work) {
    if (count == 0) return;
    // The caller is a worker too, so window - 1 threads are started: count 3 with window 8 is cut
    // to 3 and starts two.
    window = std::max<std::size_t>(1, std::min(window, count));
    std::atomic<std::size_t> next{0};
    auto worker = [&] {
        for (std::size_t i = next.fetch_add(1); i < count; i = next.fetch_add(1)) work(i);
    };
    std::vector<std::jthread> threads;
    threads.reserve(window - 1);
    for (std::size_t t = 1; t < window; ++t) threads.push_back(qorva_base::start_jthread_or_throw(worker));
    worker();
}

} // namespace qorva_runtime
