#pragma once
// A mutex that is poisoned when its holder fails.
//
// When an exception unwinds through a guard, the mutex is marked poisoned for good (until
// `clear_poison`): every later `lock` fails with PoisonError::Kind::Poisoned, so the failure is
// seen by the next user instead of it finding half-written state.
//
//     qorva_runtime::PoisonableMutex<Buffer> writer;
//     auto guard = writer.lock();
//     if (!guard)
//         return std::unexpected(IoError::other("protocol writer lock poisoned"));
//     (*guard)->append(line);   // a throw here poisons `writer`
//
// Waits for the lock can take a token and a timeout. The guard must not outlive the mutex.

#include <chrono>
#include <condition_variable>
#include <exception>
#include <expected>
#include <memory>
#include <mutex>
#include <qorva_runtime/cancel.hpp>
#include <qorva_runtime/detail/wait.hpp>
#include <string>
#include <utility>
#include <variant>

namespace qorva_runtime {

class PoisonError {
public:
    enum class Kind {
        Poisoned,   ///< a holder failed while holding the lock
        WouldBlock, ///< try_lock only: the lock is held
        Cancelled,  ///< the wait's token was cancelled
        TimedOut,   ///< the wait's timeout passed
    };
    constexpr explicit PoisonError(Kind kind) : m_kind(kind) {}

    [[nodiscard]] constexpr Kind kind() const { return m_kind; }
    /// "poisoned lock: another task failed inside", "lock is held", "lock wait cancelled",
    /// "lock wait timed out".
    [[nodiscard]] std::string display() const {
        switch (m_kind) {
        case Kind::Poisoned:
            return "poisoned lock: another task failed inside";
        case Kind::WouldBlock:
            return "lock is held";
        case Kind::Cancelled:
            return "lock wait cancelled";
        case Kind::TimedOut:
            return "lock wait timed out";
        }
        return "poisoned lock: another task failed inside";
    }
    friend constexpr bool operator==(const PoisonError&, const PoisonError&) = default;

private:
    Kind m_kind;
};

namespace detail {

struct PoisonLockState {
    std::mutex mutex;
    std::condition_variable cv;
    bool held = false;
    bool poisoned = false;
};

} // namespace detail

template <class T> class PoisonableMutex;

/// Holds the lock; unlocks when destroyed, poisoning the mutex when that happens during
/// stack unwinding (or after `poison()`).
template <class T> class PoisonGuard {
public:
    PoisonGuard(PoisonGuard&& other) noexcept
        : m_owner(std::exchange(other.m_owner, nullptr)), m_exceptions(other.m_exceptions),
          m_poison(other.m_poison) {}
    PoisonGuard& operator=(PoisonGuard&&) = delete;
    PoisonGuard(const PoisonGuard&) = delete;
    PoisonGuard& operator=(const PoisonGuard&) = delete;
    ~PoisonGuard() { unlock(); }

    T& operator*() const { return m_owner->m_value; }
    T* operator->() const { return &m_owner->m_value; }

    /// Marks the mutex poisoned when this guard unlocks, for failures that are not exceptions.
    void poison() { m_poison = true; }

    /// Unlocks early.
    void unlock() {
        if (!m_owner) return;
        auto& state = *std::exchange(m_owner, nullptr)->m_state;
        const bool failed = m_poison || std::uncaught_exceptions() > m_exceptions;
        {
            std::lock_guard lock(state.mutex);
            state.held = false;
            if (failed) state.poisoned = true;
        }
        if (failed)
            state.cv.notify_all(); // every waiter fails now
        else
            state.cv.notify_one();
    }

private:
    friend class PoisonableMutex<T>;
    explicit PoisonGuard(PoisonableMutex<T>& owner)
        : m_owner(&owner), m_exceptions(std::uncaught_exceptions()) {}

    PoisonableMutex<T>* m_owner;
    int m_exceptions;
    bool m_poison = false;
};

/// A mutex guarding a value of type T (`PoisonableMutex<>` guards nothing but itself).
template <class T = std::monostate> class PoisonableMutex {
public:
    PoisonableMutex() : m_value() {}
    explicit PoisonableMutex(T value) : m_value(std::move(value)) {}
    PoisonableMutex(const PoisonableMutex&) = delete;
    PoisonableMutex& operator=(const PoisonableMutex&) = delete;

    /// Waits for the lock; Poisoned (without taking it) when a holder failed.
    [[nodiscard]] std::expected<PoisonGuard<T>, PoisonError> lock() {
        return lock_impl(CancelToken::never(), std::nullopt);
    }
    /// As `lock`, ending with Cancelled when the token is cancelled first.
    [[nodiscard]] std::expected<PoisonGuard<T>, PoisonError> lock(const CancelToken& token) {
        return lock_impl(token, std::nullopt);
    }
    /// As `lock`, ending with TimedOut after `timeout`.
    template <class Rep, class Period>
    [[nodiscard]] std::expected<PoisonGuard<T>, PoisonError>
    lock_for(std::chrono::duration<Rep, Period> timeout,
             const CancelToken& token = CancelToken::never()) {
        return lock_impl(token, detail::deadline_after(timeout));
    }
    /// Takes the lock if it is free now; WouldBlock or Poisoned otherwise.
    [[nodiscard]] std::expected<PoisonGuard<T>, PoisonError> try_lock() {
        std::lock_guard lock(m_state->mutex);
        if (m_state->poisoned) return std::unexpected(PoisonError(PoisonError::Kind::Poisoned));
        if (m_state->held) return std::unexpected(PoisonError(PoisonError::Kind::WouldBlock));
        m_state->held = true;
        return PoisonGuard<T>(*this);
    }
    /// Waits for the lock and takes it even when poisoned (to inspect or repair the value).
    [[nodiscard]] PoisonGuard<T> lock_ignoring_poison() {
        std::unique_lock lock(m_state->mutex);
        m_state->cv.wait(lock, [&] { return !m_state->held; });
        m_state->held = true;
        return PoisonGuard<T>(*this);
    }

    [[nodiscard]] bool is_poisoned() const {
        std::lock_guard lock(m_state->mutex);
        return m_state->poisoned;
    }
    void clear_poison() {
        std::lock_guard lock(m_state->mutex);
        m_state->poisoned = false;
    }

private:
    friend class PoisonGuard<T>;

    std::expected<PoisonGuard<T>, PoisonError> lock_impl(const CancelToken& token,
                                                         const detail::OptionalDeadline& deadline) {
        auto& state = *m_state;
        std::unique_lock lock(state.mutex);
        if (state.poisoned) return std::unexpected(PoisonError(PoisonError::Kind::Poisoned));
        const auto reason =
            detail::wait_on(m_state, state.cv, lock, token, deadline, [&] { return !state.held; });
        if (reason == detail::WakeReason::Cancelled)
            return std::unexpected(PoisonError(PoisonError::Kind::Cancelled));
        if (reason == detail::WakeReason::TimedOut)
            return std::unexpected(PoisonError(PoisonError::Kind::TimedOut));
        if (state.poisoned) {
            state.cv.notify_one(); // pass the wake-up on to the next waiter
            return std::unexpected(PoisonError(PoisonError::Kind::Poisoned));
        }
        state.held = true;
        return PoisonGuard<T>(*this);
    }

    std::shared_ptr<detail::PoisonLockState> m_state = std::make_shared<detail::PoisonLockState>();
    T m_value;
};

} // namespace qorva_runtime
