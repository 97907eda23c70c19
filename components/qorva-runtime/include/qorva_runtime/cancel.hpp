#pragma once
// Cooperative cancellation for blocking operations.
//
// Every operation of the kit that may wait takes a `const CancelToken&` and returns when it is
// done, when it failed, or when the token was cancelled. "Dropping" an operation means cancelling
// its token; the operation notices at its next wait and releases what it holds.
//
//     qorva_runtime::CancelToken turn;                 // a fresh root token
//     qorva_runtime::CancelToken tool = turn.child();  // cancelled with the turn, not the reverse
//     std::jthread worker([tool] {
//         if (qorva_runtime::sleep_for(std::chrono::seconds(5), tool) ==
//             qorva_runtime::WaitStatus::Cancelled)
//             return;                                  // stopped early
//     });
//     turn.cancel();                                   // wakes the sleep at once
//
//     // Something that cannot use the kit's waits (a curl progress callback, a poll loop) can
//     // ask to be woken instead; the registration unregisters when it goes out of scope.
//     auto registration = token.on_cancel([&] { wake_my_poll_loop(); });

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

namespace qorva_runtime {

namespace detail {
struct CancelState;
} // namespace detail

/// How a wait ended.
enum class WaitStatus {
    Elapsed,   ///< the whole duration passed (or the deadline was reached)
    Cancelled, ///< the token was cancelled first
};

/// Keeps a callback registered on a token; unregisters it when destroyed or reset.
///
/// Destroying the registration while the callback runs on another thread waits until the
/// callback has returned, so the callback may safely capture references to the registration's
/// surroundings. Destroying it from inside its own callback does not wait.
class CancelRegistration {
public:
    CancelRegistration() = default;
    CancelRegistration(const CancelRegistration&) = delete;
    CancelRegistration& operator=(const CancelRegistration&) = delete;
    CancelRegistration(CancelRegistration&& other) noexcept;
    CancelRegistration& operator=(CancelRegistration&& other) noexcept;
    ~CancelRegistration();

    /// Unregisters now (no effect on an empty registration).
    void reset();
    /// True while a callback is held (it has neither run nor been unregistered).
    [[nodiscard]] bool is_active() const;

private:
    friend class CancelToken;
    CancelRegistration(std::shared_ptr<detail::CancelState> state, std::uint64_t id,
                       bool wait_for_running);

    std::shared_ptr<detail::CancelState> m_state;
    std::uint64_t m_id = 0;
    bool m_wait_for_running = true;
};

/// A cancellation flag shared by all copies of a token.
///
/// Thread-safe: any copy may be cancelled, tested or waited on from any thread.
class CancelToken {
public:
    /// A fresh root token, not cancelled.
    CancelToken();

    /// A token that is never cancelled: `cancel()` does nothing, waits run to their end and
    /// callbacks are never called. For callers that have nothing to cancel with.
    [[nodiscard]] static CancelToken never();

    /// A new token that is cancelled when this one is (at once, if this one already is).
    /// Cancelling the child leaves this token alone. A child of `never()` is an ordinary root.
    [[nodiscard]] CancelToken child() const;

    /// Cancels this token and its children, runs the registered callbacks once each (on the
    /// calling thread) and wakes every waiter. Idempotent; later calls do nothing.
    void cancel() const;

    [[nodiscard]] bool is_cancelled() const noexcept;
    /// False only for `never()` tokens.
    [[nodiscard]] bool can_be_cancelled() const noexcept;

    /// Blocks until the duration has passed or the token is cancelled.
    template <class Rep, class Period>
    WaitStatus wait_for(std::chrono::duration<Rep, Period> duration) const;
    /// Blocks until the deadline or the token is cancelled.
    WaitStatus wait_until(std::chrono::steady_clock::time_point deadline) const;
    /// Blocks until the token is cancelled (forever for `never()`).
    void wait() const;

    /// Registers `callback` to run once when the token is cancelled. When it already is, the
    /// callback runs at once on this thread and the returned registration is empty. The
    /// callback runs on the cancelling thread with no lock of the token held; it must not
    /// throw. For `never()` tokens nothing is registered.
    [[nodiscard]] CancelRegistration on_cancel(std::function<void()> callback) const;

    /// Number of callbacks currently registered (children count as one each). Diagnostics.
    [[nodiscard]] std::size_t registered_callbacks() const;

    /// True when both tokens share one state.
    [[nodiscard]] bool same_as(const CancelToken& other) const noexcept {
        return m_state == other.m_state;
    }

    /// For the kit's own waits: registers a callback whose captures keep everything it touches
    /// alive, so that unregistering never waits for it. Returns an empty registration and does
    /// not call `callback` when the token is already cancelled (the caller checks first and
    /// may hold its own locks here, which an inline call could deadlock on).
    [[nodiscard]] CancelRegistration on_cancel_owned(std::function<void()> callback) const;

private:
    explicit CancelToken(std::shared_ptr<detail::CancelState> state);

    std::shared_ptr<detail::CancelState> m_state; // null for never()
};

/// Sleeps for `duration` unless the token is cancelled first.
template <class Rep, class Period>
WaitStatus sleep_for(std::chrono::duration<Rep, Period> duration, const CancelToken& token);
/// Sleeps until `deadline` unless the token is cancelled first.
WaitStatus sleep_until(std::chrono::steady_clock::time_point deadline, const CancelToken& token);

/// Waits until the descriptor `fd` can be read without blocking (input, its end, or an error)
/// or `token` is cancelled: a question on the terminal that a stop must end. True for the
/// descriptor; false when the token was cancelled first (or is already).
[[nodiscard]] bool wait_readable(int fd, const CancelToken& token);

namespace detail {

/// `now + duration`, saturating at a hundred years instead of overflowing for huge durations
/// such as `hours::max()`.
template <class Rep, class Period>
std::chrono::steady_clock::time_point deadline_after(std::chrono::duration<Rep, Period> duration) {
    using std::chrono::steady_clock;
    const auto now = steady_clock::now();
    if (duration <= duration.zero()) return now;
    constexpr auto far = std::chrono::hours(24 * 365 * 100);
    if (std::chrono::duration<double>(duration) >= std::chrono::duration<double>(far))
        return now + far;
    return now + std::chrono::ceil<steady_clock::duration>(duration);
}

} // namespace detail

// ---- inline definitions ----

template <class Rep, class Period>
WaitStatus CancelToken::wait_for(std::chrono::duration<Rep, Period> duration) const {
    return wait_until(detail::deadline_after(duration));
}

template <class Rep, class Period>
WaitStatus sleep_for(std::chrono::duration<Rep, Period> duration, const CancelToken& token) {
    return sleep_until(detail::deadline_after(duration), token);
}

} // namespace qorva_runtime
