/*
 * Cancellation rests on one shared state per token: a flag, a condition variable for sleepers and
 * a map of callbacks, changed under one mutex once the state is shared. cancel() sets the flag,
 * wakes the waiters, then takes callbacks out one by one and runs each without the lock. A
 * registration names its callback by id, and destroying it withdraws the callback or waits for a
 * run in progress. Children are linked to a parent by such a callback, and wait_readable uses one
 * to break a poll. A token without state can never be cancelled.
 */
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <condition_variable>
#include <map>
#include <mutex>
#include <qorva_runtime/cancel.hpp>
#include <thread>
#include <utility>

namespace qorva_runtime {
namespace detail {

struct CancelState {
    std::mutex mutex;
    /// Wakes token waiters on cancellation, and registration destructors when a running
    /// callback has returned.
    std::condition_variable cv;
    // Atomic so that is_cancelled() needs no lock. cancel() still sets it under the mutex, so a
    // waiter cannot miss the change between testing its condition and going to sleep.
    std::atomic<bool> cancelled{false};
    // Ids only grow and the map is ordered, so callbacks run in the order they were registered. An
    // entry leaves the map before it runs.
    std::map<std::uint64_t, std::function<void()>> callbacks;
    // Starts at 1 because 0 in running_id means that no callback is running.
    std::uint64_t next_id = 1;
    /// The callback being run by `cancel()` (0 when none) and the thread running it.
    std::uint64_t running_id = 0;
    // Lets reset() notice that it was called from inside the running callback, where waiting would
    // never end.
    std::thread::id running_thread;
    /// This token's callback on its parent; unregisters when this state goes away, so a
    /// long-lived parent does not collect dead children.
    CancelRegistration parent_link;
};

} // namespace detail

using detail::CancelState;

// ---- CancelRegistration ----

CancelRegistration::CancelRegistration(std::shared_ptr<CancelState> state, std::uint64_t id,
                                       bool wait_for_running)
    : m_state(std::move(state)), m_id(id), m_wait_for_running(wait_for_running) {}

CancelRegistration::CancelRegistration(CancelRegistration&& other) noexcept
    : m_state(std::move(other.m_state)), m_id(std::exchange(other.m_id, 0)),
      m_wait_for_running(other.m_wait_for_running) {}

// The old registration is dropped first, which may wait for its callback to return.
CancelRegistration& CancelRegistration::operator=(CancelRegistration&& other) noexcept {
    if (this != &other) {
        reset();
        m_state = std::move(other.m_state);
        m_id = std::exchange(other.m_id, 0);
        m_wait_for_running = other.m_wait_for_running;
    }
    return *this;
}

CancelRegistration::~CancelRegistration() {
    reset();
}

// A callback still in the map is removed and will never run. One already running on another thread
// is waited for if the registration asks for that, so what it refers to may be freed afterwards.
void CancelRegistration::reset() {
    if (!m_state) return;
    // This reference keeps the mutex alive until the lock below is gone, and the emptied member
    // turns a second reset() into a no-op.
    const std::shared_ptr<CancelState> state = std::move(m_state);
    const std::uint64_t id = std::exchange(m_id, 0);
    std::function<void()> removed; // destroyed after the lock is released
    std::unique_lock lock(state->mutex);
    if (auto it = state->callbacks.find(id); it != state->callbacks.end()) {
        removed = std::move(it->second);
        state->callbacks.erase(it);
        lock.unlock();
        return;
    }
    if (m_wait_for_running && state->running_id == id &&
        state->running_thread != std::this_thread::get_id())
        state->cv.wait(lock, [&] { return state->running_id != id; });
}

// False as soon as the callback has started, since cancel() takes it out of the map first.
bool CancelRegistration::is_active() const {
    if (!m_state) return false;
    std::lock_guard lock(m_state->mutex);
    return m_state->callbacks.contains(m_id);
}

// ---- CancelToken ----

CancelToken::CancelToken() : m_state(std::make_shared<CancelState>()) {}

CancelToken::CancelToken(std::shared_ptr<CancelState> state) : m_state(std::move(state)) {}

CancelToken CancelToken::never() {
    return CancelToken(std::shared_ptr<CancelState>());
}

// The child of a token without state is a fresh token that only its own cancel() ends.
CancelToken CancelToken::child() const {
    auto child_state = std::make_shared<CancelState>();
    if (!m_state) return CancelToken(child_state);
    // The parent's callback holds the child weakly, so a parent does not keep its children alive.
    std::weak_ptr<CancelState> weak = child_state;
    CancelRegistration link = on_cancel_owned([weak] {
        if (auto state = weak.lock()) CancelToken(std::move(state)).cancel();
    });
    // An empty link can only mean that the parent was already cancelled, as its state and the
    // callback are both present here.
    if (link.m_state)
        child_state->parent_link = std::move(link);
    else
        child_state->cancelled.store(true, std::memory_order_release); // parent already was
    return CancelToken(child_state);
}

void CancelToken::cancel() const {
    if (!m_state) return;
    CancelState& state = *m_state;
    std::unique_lock lock(state.mutex);
    // A second caller returns at once, even while the first is still running callbacks.
    if (state.cancelled.load(std::memory_order_relaxed)) return;
    state.cancelled.store(true, std::memory_order_release);
    state.cv.notify_all();
    // The lock is dropped during each run and a callback may unregister others, so the loop
    // fetches the first entry anew each time. None can be added, because registering checks the
    // flag under the same mutex.
    while (!state.callbacks.empty()) {
        auto node = state.callbacks.extract(state.callbacks.begin());
        std::function<void()> callback = std::move(node.mapped());
        state.running_id = node.key();
        state.running_thread = std::this_thread::get_id();
        lock.unlock();
        try {
            callback();
        } catch (...) {
            // Callbacks must not throw; one that does must not leave the token half-cancelled.
        }
        callback = nullptr; // its captures die outside the lock
        lock.lock();
        // Cleared after the captures are destroyed, so a reset() that waits returns only when
        // nothing of the callback is left.
        state.running_id = 0;
        state.cv.notify_all();
    }
}

bool CancelToken::is_cancelled() const noexcept {
    return m_state && m_state->cancelled.load(std::memory_order_acquire);
}

bool CancelToken::can_be_cancelled() const noexcept {
    return m_state != nullptr;
}

WaitStatus CancelToken::wait_until(std::chrono::steady_clock::time_point deadline) const {
    if (!m_state) {
        std::this_thread::sleep_until(deadline);
        return WaitStatus::Elapsed;
    }
    std::unique_lock lock(m_state->mutex);
    // The flag decides the result, so a token already cancelled gives Cancelled even when the
    // deadline has passed.
    const bool cancelled = m_state->cv.wait_until(
        lock, deadline, [&] { return m_state->cancelled.load(std::memory_order_relaxed); });
    return cancelled ? WaitStatus::Cancelled : WaitStatus::Elapsed;
}

void CancelToken::wait() const {
    if (!m_state) {
        for (;;)
            std::this_thread::sleep_for(std::chrono::hours(24));
    }
    std::unique_lock lock(m_state->mutex);
    m_state->cv.wait(lock, [&] { return m_state->cancelled.load(std::memory_order_relaxed); });
}

// On a token already cancelled the callback runs here, on the calling thread and before the
// return, and the registration comes back empty.
CancelRegistration CancelToken::on_cancel(std::function<void()> callback) const {
    if (!m_state || !callback) return {};
    std::unique_lock lock(m_state->mutex);
    if (m_state->cancelled.load(std::memory_order_relaxed)) {
        lock.unlock();
        try {
            callback();
        } catch (...) {
        }
        return {};
    }
    const std::uint64_t id = m_state->next_id++;
    m_state->callbacks.emplace(id, std::move(callback));
    return CancelRegistration(m_state, id, /*wait_for_running=*/true);
}

// Unlike on_cancel, this never runs the callback itself: an empty registration tells the caller
// that the token was already cancelled.
CancelRegistration CancelToken::on_cancel_owned(std::function<void()> callback) const {
    if (!m_state || !callback) return {};
    std::lock_guard lock(m_state->mutex);
    if (m_state->cancelled.load(std::memory_order_relaxed)) return {};
    const std::uint64_t id = m_state->next_id++;
    m_state->callbacks.emplace(id, std::move(callback));
    return CancelRegistration(m_state, id, /*wait_for_running=*/false);
}

std::size_t CancelToken::registered_callbacks() const {
    if (!m_state) return 0;
    std::lock_guard lock(m_state->mutex);
    return m_state->callbacks.size();
}

WaitStatus sleep_until(std::chrono::steady_clock::time_point deadline, const CancelToken& token) {
    return token.wait_until(deadline);
}

bool wait_readable(int fd, const CancelToken& token) {
    if (token.is_cancelled()) return false;
    const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) return true; // the read then blocks as it would have without the token
    bool readable = true;
    {
        // A cancel that comes after the check above still runs this callback, at once if need be,
        // so the poll wakes. The inner scope ends the registration, waiting for a running
        // callback, before the descriptor is closed; otherwise the write could hit a reused
        // number.
        const auto registration = token.on_cancel([wake] {
            const std::uint64_t one = 1;
            [[maybe_unused]] const auto written = ::write(wake, &one, sizeof one);
        });
        pollfd fds[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
        for (;;) {
            const int ready = ::poll(fds, 2, -1);
            if (ready < 0 && errno == EINTR) continue;
            if (ready < 0) break;
            // A hang-up or error on fd also counts as readable, leaving the following read to
            // report it.
            if (fds[0].revents != 0) break;
            if (fds[1].revents != 0) {
                readable = false;
                break;
            }
        }
    }
    ::close(wake);
    return readable && !token.is_cancelled();
}

} // namespace qorva_runtime
