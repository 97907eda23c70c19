#pragma once
// A fair counting semaphore and an in-flight window.
//
//     qorva_runtime::FairSemaphore permits(20);
//     if (auto permit = permits.acquire(cancel)) { ... }     // returned when `permit` goes away
//
//     qorva_runtime::for_each_in_window(items.size(), 20, [&](std::size_t i) { work(i); });
//
// Permits are granted in the order they were asked for: a waiter is never overtaken by a later
// one, even when the later one would fit. acquire() gives nothing when the semaphore is closed or
// the token is cancelled while waiting.

#include <qorva_runtime/cancel.hpp>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace qorva_runtime {

class FairSemaphore {
public:
    /// Holds one permit until it is destroyed or released.
    class Permit {
    public:
        Permit(Permit&& other) noexcept : m_owner(std::exchange(other.m_owner, nullptr)) {}
        Permit& operator=(Permit&& other) noexcept;
        Permit(const Permit&) = delete;
        Permit& operator=(const Permit&) = delete;
        ~Permit() { release(); }
        void release();

    private:
        friend class FairSemaphore;
        explicit Permit(FairSemaphore* owner) : m_owner(owner) {}
        FairSemaphore* m_owner;
    };

    explicit FairSemaphore(std::size_t permits) : m_available(permits) {}
    FairSemaphore(const FairSemaphore&) = delete;
    FairSemaphore& operator=(const FairSemaphore&) = delete;

    /// Waits for a permit in request order; nothing when closed or cancelled meanwhile.
    [[nodiscard]] std::optional<Permit> acquire(const CancelToken& cancel = CancelToken::never());
    /// Wakes every waiter with nothing; later acquires fail at once.
    void close();
    [[nodiscard]] std::size_t available() const;
    /// How many acquires are waiting now. Diagnostics.
    [[nodiscard]] std::size_t waiting() const;

private:
    void give_back();
    void skip_abandoned();

    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::size_t m_available;
    std::uint64_t m_next_ticket = 0; // handed to the next waiter
    std::uint64_t m_serving = 0;     // the ticket whose turn it is
    bool m_closed = false;
    std::vector<std::uint64_t> m_abandoned; // tickets of waiters that gave up
};

/// Runs work(0) … work(count - 1) on at most `window` threads at once: items start in index
/// order and the next one starts as soon as one ends. Returns when all have ended. `work` must
/// not throw.
void for_each_in_window(std::size_t count, std::size_t window, const std::function<void(std::size_t)>& work);

} // namespace qorva_runtime
