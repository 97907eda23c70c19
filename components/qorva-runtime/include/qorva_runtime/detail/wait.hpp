#pragma once
// Internal: condition-variable waits that also end on cancellation and at a deadline, and the
// notifiers that let one waiter watch several channels. Used by the kit's own primitives.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <qorva_runtime/cancel.hpp>
#include <vector>

namespace qorva_runtime::detail {

using OptionalDeadline = std::optional<std::chrono::steady_clock::time_point>;

enum class WakeReason { Ready, Cancelled, TimedOut };

/// Waits on `cv`, whose mutex `lock` holds, until the token is cancelled, `ready()` holds or
/// the deadline has passed, tested in that order (a cancelled token wins even when the
/// condition also holds). Returns with the lock held and, for Ready, `ready()` true.
///
/// `keep_alive` owns the mutex and `cv` (the channel's shared state): the cancellation
/// callback captures it, so unregistering never has to wait for a callback in flight and may
/// happen with the lock held.
template <class Ready>
WakeReason wait_on(const std::shared_ptr<void>& keep_alive, std::condition_variable& cv,
                   std::unique_lock<std::mutex>& lock, const CancelToken& token,
                   const OptionalDeadline& deadline, Ready&& ready) {
    CancelRegistration registration;
    bool registered = false;
    for (;;) {
        if (token.is_cancelled()) return WakeReason::Cancelled;
        if (ready()) return WakeReason::Ready;
        if (deadline && std::chrono::steady_clock::now() >= *deadline) return WakeReason::TimedOut;
        if (!registered && token.can_be_cancelled()) {
            // The callback takes the mutex before notifying, so a cancellation that lands
            // between the test above and the wait below is not lost: it blocks until the
            // wait has released the mutex.
            registration = token.on_cancel_owned([keep_alive, mutex = lock.mutex(), cv_ptr = &cv] {
                std::lock_guard guard(*mutex);
                cv_ptr->notify_all();
            });
            registered = true;
            continue; // test again: the token may have been cancelled meanwhile
        }
        if (deadline)
            cv.wait_until(lock, *deadline);
        else
            cv.wait(lock);
    }
}

/// A wake-up counter that several channels signal; see `recv_any`.
struct Notifier {
    std::mutex mutex;
    std::condition_variable cv;
    std::uint64_t epoch = 0;
    /// Called after each notification, outside `mutex` (the channel's lock may be held: it
    /// must only hand the wake-up on). Set under `mutex`.
    std::function<void()> on_notify;

    void notify() {
        std::function<void()> hook;
        {
            std::lock_guard lock(mutex);
            ++epoch;
            hook = on_notify;
        }
        cv.notify_all();
        if (hook) hook();
    }
};

/// The notifiers attached to one channel; guarded by the channel's mutex.
class NotifierList {
public:
    void add(std::shared_ptr<Notifier> notifier) { m_list.push_back(std::move(notifier)); }
    void remove(const Notifier* notifier) {
        std::erase_if(m_list, [&](const auto& n) { return n.get() == notifier; });
    }
    void notify() const {
        for (const auto& n : m_list)
            n->notify();
    }

private:
    std::vector<std::shared_ptr<Notifier>> m_list;
};

} // namespace qorva_runtime::detail
