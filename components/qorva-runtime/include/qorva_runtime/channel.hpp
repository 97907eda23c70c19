#pragma once
// Channels between threads: MPSC (unbounded and bounded), one-shot, watch and broadcast.
//
//     auto [tx, rx] = qorva_runtime::unbounded_channel<Event>();
//     std::jthread producer([tx = std::move(tx)]() mutable { (void)tx.send(Event{}); });
//     while (auto event = rx.recv(token)) handle(*event);
//     // the loop ends with RecvError::Kind::Closed once every sender is gone and the queue is
//     // drained, or with Kind::Cancelled when `token` is cancelled.
//
//     auto [done_tx, done_rx] = qorva_runtime::oneshot_channel<Result>();
//     auto [bus, first] = qorva_runtime::broadcast_channel<Event>(256);
//     auto second = bus.subscribe();           // sees what is sent from now on
//
//     // Wait on two receivers at once:
//     auto got = qorva_runtime::recv_any(token, turn_done_rx, command_rx);
//     if (got && got->index() == 1) { auto& command = std::get<1>(*got); ... }
//
// Waits check the token first: a cancelled token ends `recv` with Cancelled even when a value
// is waiting (it stays in the channel for `try_recv`). Values that are never received are
// destroyed with the channel. Handles may be used from any thread; each receiver is used by
// one thread at a time.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <qorva_runtime/cancel.hpp>
#include <qorva_runtime/detail/wait.hpp>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace qorva_runtime {

/// Why a receive returned no value.
class RecvError {
public:
    enum class Kind {
        Empty,     ///< try_recv only: nothing there now, senders remain
        Closed,    ///< every sender is gone and the channel is drained (a one-shot whose sender
                   ///< was dropped without sending reports this too)
        Cancelled, ///< the token was cancelled
        TimedOut,  ///< the deadline or timeout passed
        Lagged,    ///< broadcast only: `skipped()` values were overwritten before this receiver
                   ///< read them; the next receive continues with the oldest value still held
    };

    constexpr explicit RecvError(Kind kind, std::uint64_t skipped = 0)
        : m_kind(kind), m_skipped(skipped) {}
    static constexpr RecvError lagged(std::uint64_t skipped) {
        return RecvError(Kind::Lagged, skipped);
    }

    [[nodiscard]] constexpr Kind kind() const { return m_kind; }
    /// For Lagged: how many values this receiver missed; 0 otherwise.
    [[nodiscard]] constexpr std::uint64_t skipped() const { return m_skipped; }
    /// "channel empty", "channel closed", "cancelled", "timed out", "channel lagged by N".
    [[nodiscard]] std::string display() const {
        switch (m_kind) {
        case Kind::Empty:
            return "channel empty";
        case Kind::Closed:
            return "channel closed";
        case Kind::Cancelled:
            return "cancelled";
        case Kind::TimedOut:
            return "timed out";
        case Kind::Lagged:
            return "channel lagged by " + std::to_string(m_skipped);
        }
        return "channel closed";
    }
    friend constexpr bool operator==(const RecvError&, const RecvError&) = default;

private:
    Kind m_kind;
    std::uint64_t m_skipped;
};

/// Why a send did not deliver; gives the value back.
enum class SendErrorKind {
    Closed,    ///< the receiving side is gone (for broadcast and watch: no receiver exists)
    Full,      ///< try_send on a full bounded channel
    Cancelled, ///< a blocking send's token was cancelled
    TimedOut,  ///< a blocking send's timeout passed
};

template <class T> class SendError {
public:
    SendError(SendErrorKind kind, T value) : m_kind(kind), m_value(std::move(value)) {}

    [[nodiscard]] SendErrorKind kind() const { return m_kind; }
    /// The value that was not sent.
    [[nodiscard]] T& value() & { return m_value; }
    [[nodiscard]] T&& value() && { return std::move(m_value); }
    /// "channel closed", "channel full", "cancelled", "timed out".
    [[nodiscard]] std::string display() const {
        switch (m_kind) {
        case SendErrorKind::Closed:
            return "channel closed";
        case SendErrorKind::Full:
            return "channel full";
        case SendErrorKind::Cancelled:
            return "cancelled";
        case SendErrorKind::TimedOut:
            return "timed out";
        }
        return "channel closed";
    }

private:
    SendErrorKind m_kind;
    T m_value;
};

// ------------------------------------------------------------------------------------------
// MPSC

namespace detail {

template <class T> struct MpscState {
    explicit MpscState(std::size_t cap) : capacity(cap) {}
    std::mutex mutex;
    std::condition_variable readable; // the receiver waits here
    std::condition_variable writable; // blocked senders of a bounded channel wait here
    std::deque<T> queue;
    std::size_t capacity; // 0: unbounded
    std::size_t senders = 1;
    bool receiver_closed = false;
    NotifierList notifiers;

    /// Called with the mutex held after anything a receiver waits for has changed.
    void wake_receiver() {
        readable.notify_one();
        notifiers.notify();
    }
};

/// Shared part of both MPSC senders: copies count as senders; the last one gone closes.
template <class T> class MpscSenderBase {
public:
    /// An empty sender: every send fails with Closed.
    MpscSenderBase() = default;
    MpscSenderBase(const MpscSenderBase& other) : m_state(other.m_state) { add_sender(); }
    MpscSenderBase& operator=(const MpscSenderBase& other) {
        if (this != &other) {
            release();
            m_state = other.m_state;
            add_sender();
        }
        return *this;
    }
    MpscSenderBase(MpscSenderBase&&) noexcept = default;
    MpscSenderBase& operator=(MpscSenderBase&& other) noexcept {
        if (this != &other) {
            release();
            m_state = std::move(other.m_state);
        }
        return *this;
    }
    ~MpscSenderBase() { release(); }

    /// True when the receiver is gone or closed: every send will fail.
    [[nodiscard]] bool is_closed() const {
        if (!m_state) return true;
        std::lock_guard lock(m_state->mutex);
        return m_state->receiver_closed;
    }

protected:
    explicit MpscSenderBase(std::shared_ptr<MpscState<T>> state) : m_state(std::move(state)) {}

    std::expected<void, SendError<T>> push_locked(std::unique_lock<std::mutex>&, T&& value) {
        m_state->queue.push_back(std::move(value));
        m_state->wake_receiver();
        return {};
    }

    std::shared_ptr<MpscState<T>> m_state;

private:
    void add_sender() {
        if (!m_state) return;
        std::lock_guard lock(m_state->mutex);
        ++m_state->senders;
    }
    void release() {
        if (!m_state) return;
        {
            std::lock_guard lock(m_state->mutex);
            if (--m_state->senders == 0) m_state->wake_receiver();
        }
        m_state.reset(); // after the unlock: this may free the mutex
    }
};

} // namespace detail

template <class T> class Receiver;

/// Sending side of an unbounded MPSC channel; copy it for more producers. `send` never blocks.
template <class T> class UnboundedSender : public detail::MpscSenderBase<T> {
public:
    UnboundedSender() = default;
    /// Queues the value; fails with Closed (giving it back) when the receiver is gone.
    [[nodiscard]] std::expected<void, SendError<T>> send(T value) {
        if (!this->m_state)
            return std::unexpected(SendError<T>(SendErrorKind::Closed, std::move(value)));
        std::unique_lock lock(this->m_state->mutex);
        if (this->m_state->receiver_closed)
            return std::unexpected(SendError<T>(SendErrorKind::Closed, std::move(value)));
        return this->push_locked(lock, std::move(value));
    }

private:
    template <class U> friend std::pair<UnboundedSender<U>, Receiver<U>> unbounded_channel();
    explicit UnboundedSender(std::shared_ptr<detail::MpscState<T>> state)
        : detail::MpscSenderBase<T>(std::move(state)) {}
};

/// Sending side of a bounded MPSC channel; `send` waits while the channel is full.
template <class T> class BoundedSender : public detail::MpscSenderBase<T> {
public:
    BoundedSender() = default;
    /// Waits for room, then queues the value. Fails with Closed when the receiver is gone and
    /// with Cancelled when the token is cancelled first; the value comes back in the error.
    [[nodiscard]] std::expected<void, SendError<T>> send(T value, const CancelToken& token) {
        return send_until(std::move(value), std::nullopt, token);
    }
    /// As `send`, failing with TimedOut when no room appears within `timeout`.
    template <class Rep, class Period>
    [[nodiscard]] std::expected<void, SendError<T>>
    send_for(T value, std::chrono::duration<Rep, Period> timeout, const CancelToken& token) {
        return send_until(std::move(value), detail::deadline_after(timeout), token);
    }
    /// Queues the value if there is room now; Full or Closed otherwise.
    [[nodiscard]] std::expected<void, SendError<T>> try_send(T value) {
        if (!this->m_state)
            return std::unexpected(SendError<T>(SendErrorKind::Closed, std::move(value)));
        std::unique_lock lock(this->m_state->mutex);
        if (this->m_state->receiver_closed)
            return std::unexpected(SendError<T>(SendErrorKind::Closed, std::move(value)));
        if (this->m_state->queue.size() >= this->m_state->capacity)
            return std::unexpected(SendError<T>(SendErrorKind::Full, std::move(value)));
        return this->push_locked(lock, std::move(value));
    }

private:
    template <class U>
    friend std::pair<BoundedSender<U>, Receiver<U>> bounded_channel(std::size_t capacity);
    explicit BoundedSender(std::shared_ptr<detail::MpscState<T>> state)
        : detail::MpscSenderBase<T>(std::move(state)) {}

    std::expected<void, SendError<T>> send_until(T value, const detail::OptionalDeadline& deadline,
                                                 const CancelToken& token) {
        if (!this->m_state)
            return std::unexpected(SendError<T>(SendErrorKind::Closed, std::move(value)));
        auto& state = *this->m_state;
        std::unique_lock lock(state.mutex);
        const auto reason =
            detail::wait_on(this->m_state, state.writable, lock, token, deadline, [&] {
                return state.receiver_closed || state.queue.size() < state.capacity;
            });
        if (reason == detail::WakeReason::Cancelled)
            return std::unexpected(SendError<T>(SendErrorKind::Cancelled, std::move(value)));
        if (reason == detail::WakeReason::TimedOut)
            return std::unexpected(SendError<T>(SendErrorKind::TimedOut, std::move(value)));
        if (state.receiver_closed)
            return std::unexpected(SendError<T>(SendErrorKind::Closed, std::move(value)));
        return this->push_locked(lock, std::move(value));
    }
};

/// Receiving side of an MPSC channel (bounded or unbounded). Move-only.
template <class T> class Receiver {
public:
    /// An empty receiver: reports Closed.
    Receiver() = default;
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept {
        if (this != &other) {
            release();
            m_state = std::move(other.m_state);
        }
        return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { release(); }

    /// The next value, waiting for one. Closed once every sender is gone and the queue is
    /// empty; Cancelled when the token is cancelled.
    [[nodiscard]] std::expected<T, RecvError> recv(const CancelToken& token) {
        return recv_until_impl(std::nullopt, token);
    }
    /// As `recv`, with TimedOut when nothing arrives within `timeout`.
    template <class Rep, class Period>
    [[nodiscard]] std::expected<T, RecvError> recv_for(std::chrono::duration<Rep, Period> timeout,
                                                       const CancelToken& token) {
        return recv_until_impl(detail::deadline_after(timeout), token);
    }
    /// As `recv`, with TimedOut at `deadline`.
    [[nodiscard]] std::expected<T, RecvError>
    recv_until(std::chrono::steady_clock::time_point deadline, const CancelToken& token) {
        return recv_until_impl(deadline, token);
    }
    /// The next value if one is queued; Empty when none is and senders remain, else Closed.
    [[nodiscard]] std::expected<T, RecvError> try_recv() {
        if (!m_state) return std::unexpected(RecvError(RecvError::Kind::Closed));
        std::unique_lock lock(m_state->mutex);
        if (!m_state->queue.empty()) return pop_locked();
        if (m_state->senders == 0 || m_state->receiver_closed)
            return std::unexpected(RecvError(RecvError::Kind::Closed));
        return std::unexpected(RecvError(RecvError::Kind::Empty));
    }

    /// Stops accepting values: senders fail with Closed from now on (blocked ones wake), while
    /// the values already queued can still be received.
    void close() {
        if (!m_state) return;
        std::lock_guard lock(m_state->mutex);
        m_state->receiver_closed = true;
        m_state->writable.notify_all();
    }

    /// Number of queued values.
    [[nodiscard]] std::size_t size() const {
        if (!m_state) return 0;
        std::lock_guard lock(m_state->mutex);
        return m_state->queue.size();
    }

    /// For `recv_any`: signal `notifier` whenever a value arrives or the channel closes.
    void attach_notifier(std::shared_ptr<detail::Notifier> notifier) {
        if (!m_state) return;
        std::lock_guard lock(m_state->mutex);
        m_state->notifiers.add(std::move(notifier));
    }
    void detach_notifier(const detail::Notifier* notifier) {
        if (!m_state) return;
        std::lock_guard lock(m_state->mutex);
        m_state->notifiers.remove(notifier);
    }

private:
    template <class U> friend std::pair<UnboundedSender<U>, Receiver<U>> unbounded_channel();
    template <class U>
    friend std::pair<BoundedSender<U>, Receiver<U>> bounded_channel(std::size_t capacity);

    explicit Receiver(std::shared_ptr<detail::MpscState<T>> state) : m_state(std::move(state)) {}

    std::expected<T, RecvError> recv_until_impl(const detail::OptionalDeadline& deadline,
                                                const CancelToken& token) {
        if (!m_state) return std::unexpected(RecvError(RecvError::Kind::Closed));
        auto& state = *m_state;
        std::unique_lock lock(state.mutex);
        const auto reason = detail::wait_on(m_state, state.readable, lock, token, deadline, [&] {
            return !state.queue.empty() || state.senders == 0 || state.receiver_closed;
        });
        if (reason == detail::WakeReason::Cancelled)
            return std::unexpected(RecvError(RecvError::Kind::Cancelled));
        if (reason == detail::WakeReason::TimedOut)
            return std::unexpected(RecvError(RecvError::Kind::TimedOut));
        if (!state.queue.empty()) return pop_locked();
        return std::unexpected(RecvError(RecvError::Kind::Closed));
    }

    std::expected<T, RecvError> pop_locked() {
        T value = std::move(m_state->queue.front());
        m_state->queue.pop_front();
        if (m_state->capacity != 0) m_state->writable.notify_one();
        return value;
    }

    void release() {
        if (!m_state) return;
        std::deque<T> dropped; // destroyed after the lock is released
        {
            std::lock_guard lock(m_state->mutex);
            m_state->receiver_closed = true;
            dropped.swap(m_state->queue);
            m_state->writable.notify_all();
        }
        m_state.reset();
    }

    std::shared_ptr<detail::MpscState<T>> m_state;
};

/// A channel with no limit on queued values.
template <class T> [[nodiscard]] std::pair<UnboundedSender<T>, Receiver<T>> unbounded_channel() {
    auto state = std::make_shared<detail::MpscState<T>>(0);
    return {UnboundedSender<T>(state), Receiver<T>(state)};
}

/// A channel holding at most `capacity` values (at least 1); senders wait for room.
template <class T>
[[nodiscard]] std::pair<BoundedSender<T>, Receiver<T>> bounded_channel(std::size_t capacity) {
    auto state = std::make_shared<detail::MpscState<T>>(capacity == 0 ? 1 : capacity);
    return {BoundedSender<T>(state), Receiver<T>(state)};
}

// ------------------------------------------------------------------------------------------
// One-shot

namespace detail {

template <class T> struct OneshotState {
    std::mutex mutex;
    std::condition_variable cv;
    std::optional<T> value;
    bool sender_alive = true;
    bool receiver_alive = true;
    NotifierList notifiers;
};

} // namespace detail

template <class T> class OneshotReceiver;

/// Sends one value. Move-only; spent after `send`. Dropping it unsent closes the channel.
template <class T> class OneshotSender {
public:
    /// An empty (spent) sender.
    OneshotSender() = default;
    OneshotSender(OneshotSender&&) noexcept = default;
    OneshotSender& operator=(OneshotSender&& other) noexcept {
        if (this != &other) {
            release();
            m_state = std::move(other.m_state);
        }
        return *this;
    }
    OneshotSender(const OneshotSender&) = delete;
    OneshotSender& operator=(const OneshotSender&) = delete;
    ~OneshotSender() { release(); }

    /// Delivers the value; Closed (with the value) when the receiver is gone or this sender was
    /// already used.
    [[nodiscard]] std::expected<void, SendError<T>> send(T value) {
        if (!m_state) return std::unexpected(SendError<T>(SendErrorKind::Closed, std::move(value)));
        const auto state = std::move(m_state);
        std::lock_guard lock(state->mutex);
        state->sender_alive = false;
        if (!state->receiver_alive) {
            return std::unexpected(SendError<T>(SendErrorKind::Closed, std::move(value)));
        }
        state->value.emplace(std::move(value));
        state->cv.notify_all();
        state->notifiers.notify();
        return {};
    }

    /// True when the receiver is gone (a send would fail) or this sender is spent.
    [[nodiscard]] bool is_closed() const {
        if (!m_state) return true;
        std::lock_guard lock(m_state->mutex);
        return !m_state->receiver_alive;
    }

private:
    template <class U> friend std::pair<OneshotSender<U>, OneshotReceiver<U>> oneshot_channel();
    explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> state)
        : m_state(std::move(state)) {}

    void release() {
        if (!m_state) return;
        {
            std::lock_guard lock(m_state->mutex);
            m_state->sender_alive = false;
            m_state->cv.notify_all();
            m_state->notifiers.notify();
        }
        m_state.reset();
    }

    std::shared_ptr<detail::OneshotState<T>> m_state;
};

/// Receives the one value. Move-only.
template <class T> class OneshotReceiver {
public:
    /// An empty receiver: reports Closed.
    OneshotReceiver() = default;
    OneshotReceiver(OneshotReceiver&&) noexcept = default;
    OneshotReceiver& operator=(OneshotReceiver&& other) noexcept {
        if (this != &other) {
            release();
            m_state = std::move(other.m_state);
        }
        return *this;
    }
    OneshotReceiver(const OneshotReceiver&) = delete;
    OneshotReceiver& operator=(const OneshotReceiver&) = delete;
    ~OneshotReceiver() { release(); }

    /// The value, waiting for it. Closed when the sender was dropped without sending (or the
    /// value was already taken); Cancelled when the token is cancelled.
    [[nodiscard]] std::expected<T, RecvError> recv(const CancelToken& token) {
        return recv_impl(std::nullopt, token);
    }
    /// As `recv`, with TimedOut at `deadline`.
    [[nodiscard]] std::expected<T, RecvError>
    recv_until(std::chrono::steady_clock::time_point deadline, const CancelToken& token) {
        return recv_impl(deadline, token);
    }
    /// As `recv`, with TimedOut after `timeout`.
    template <class Rep, class Period>
    [[nodiscard]] std::expected<T, RecvError> recv_for(std::chrono::duration<Rep, Period> timeout,
                                                       const CancelToken& token) {
        return recv_impl(detail::deadline_after(timeout), token);
    }
    /// The value if it has arrived; Empty while the sender may still send, else Closed.
    [[nodiscard]] std::expected<T, RecvError> try_recv() {
        if (!m_state) return std::unexpected(RecvError(RecvError::Kind::Closed));
        std::lock_guard lock(m_state->mutex);
        if (m_state->value) return take_locked();
        if (m_state->sender_alive) return std::unexpected(RecvError(RecvError::Kind::Empty));
        return std::unexpected(RecvError(RecvError::Kind::Closed));
    }

    void attach_notifier(std::shared_ptr<detail::Notifier> notifier) {
        if (!m_state) return;
        std::lock_guard lock(m_state->mutex);
        m_state->notifiers.add(std::move(notifier));
    }
    void detach_notifier(const detail::Notifier* notifier) {
        if (!m_state) return;
        std::lock_guard lock(m_state->mutex);
        m_state->notifiers.remove(notifier);
    }

private:
    template <class U> friend std::pair<OneshotSender<U>, OneshotReceiver<U>> oneshot_channel();
    explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> state)
        : m_state(std::move(state)) {}

    std::expected<T, RecvError> recv_impl(const detail::OptionalDeadline& deadline,
                                          const CancelToken& token) {
        if (!m_state) return std::unexpected(RecvError(RecvError::Kind::Closed));
        auto& state = *m_state;
        std::unique_lock lock(state.mutex);
        const auto reason = detail::wait_on(m_state, state.cv, lock, token, deadline,
                                            [&] { return state.value || !state.sender_alive; });
        if (reason == detail::WakeReason::Cancelled)
            return std::unexpected(RecvError(RecvError::Kind::Cancelled));
        if (reason == detail::WakeReason::TimedOut)
            return std::unexpected(RecvError(RecvError::Kind::TimedOut));
        if (state.value) return take_locked();
        return std::unexpected(RecvError(RecvError::Kind::Closed));
    }

    std::expected<T, RecvError> take_locked() {
        T value = std::move(*m_state->value);
        m_state->value.reset();
        return value;
    }

    void release() {
        if (!m_state) return;
        std::optional<T> dropped;
        {
            std::lock_guard lock(m_state->mutex);
            m_state->receiver_alive = false;
            dropped.swap(m_state->value);
        }
        m_state.reset();
    }

    std::shared_ptr<detail::OneshotState<T>> m_state;
};

template <class T> [[nodiscard]] std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot_channel() {
    auto state = std::make_shared<detail::OneshotState<T>>();
    return {OneshotSender<T>(state), OneshotReceiver<T>(state)};
}

// ------------------------------------------------------------------------------------------
// Watch

namespace detail {

template <class T> struct WatchState {
    explicit WatchState(T initial) : value(std::move(initial)) {}
    std::mutex mutex;
    std::condition_variable cv;
    T value;
    std::uint64_t version = 0;
    bool sender_alive = true;
    std::size_t receivers = 1;
};

} // namespace detail

/// Read access to a watch channel's current value; holds the channel's lock while alive, so
/// keep it short and do not send, receive or wait while holding it.
template <class T> class WatchRef {
public:
    const T& operator*() const { return *m_value; }
    const T* operator->() const { return m_value; }

private:
    template <class> friend class WatchSender;
    template <class> friend class WatchReceiver;
    WatchRef(std::unique_lock<std::mutex> lock, const T* value)
        : m_lock(std::move(lock)), m_value(value) {}

    std::unique_lock<std::mutex> m_lock;
    const T* m_value;
};

template <class T> class WatchReceiver;

/// Publishes the latest value. Move-only.
template <class T> class WatchSender {
public:
    WatchSender(WatchSender&&) noexcept = default;
    WatchSender& operator=(WatchSender&& other) noexcept {
        if (this != &other) {
            release();
            m_state = std::move(other.m_state);
        }
        return *this;
    }
    WatchSender(const WatchSender&) = delete;
    WatchSender& operator=(const WatchSender&) = delete;
    ~WatchSender() { release(); }

    /// Replaces the value and wakes the receivers; Closed (value not stored) when no receiver
    /// exists.
    [[nodiscard]] std::expected<void, SendError<T>> send(T value) {
        std::lock_guard lock(m_state->mutex);
        if (m_state->receivers == 0)
            return std::unexpected(SendError<T>(SendErrorKind::Closed, std::move(value)));
        store_locked(std::move(value));
        return {};
    }
    /// Replaces the value whether or not anyone watches; returns the previous one.
    T send_replace(T value) {
        std::lock_guard lock(m_state->mutex);
        T previous = std::move(m_state->value);
        store_locked(std::move(value));
        return previous;
    }
    /// Changes the value in place under the lock and wakes the receivers.
    template <class Modify> void send_modify(Modify&& modify) {
        std::lock_guard lock(m_state->mutex);
        modify(m_state->value);
        ++m_state->version;
        m_state->cv.notify_all();
    }

    [[nodiscard]] WatchRef<T> borrow() const {
        std::unique_lock lock(m_state->mutex);
        return WatchRef<T>(std::move(lock), &m_state->value);
    }
    /// A new receiver that has seen the current value.
    [[nodiscard]] WatchReceiver<T> subscribe() const;
    [[nodiscard]] std::size_t receiver_count() const {
        std::lock_guard lock(m_state->mutex);
        return m_state->receivers;
    }

private:
    template <class U> friend std::pair<WatchSender<U>, WatchReceiver<U>> watch_channel(U initial);
    explicit WatchSender(std::shared_ptr<detail::WatchState<T>> state)
        : m_state(std::move(state)) {}

    void store_locked(T value) {
        m_state->value = std::move(value);
        ++m_state->version;
        m_state->cv.notify_all();
    }
    void release() {
        if (!m_state) return;
        {
            std::lock_guard lock(m_state->mutex);
            m_state->sender_alive = false;
            m_state->cv.notify_all();
        }
        m_state.reset();
    }

    std::shared_ptr<detail::WatchState<T>> m_state;
};

/// Watches the latest value. Copies watch independently (each remembers what it has seen).
template <class T> class WatchReceiver {
public:
    WatchReceiver(const WatchReceiver& other) : m_state(other.m_state), m_seen(other.m_seen) {
        add_receiver();
    }
    WatchReceiver& operator=(const WatchReceiver& other) {
        if (this != &other) {
            release();
            m_state = other.m_state;
            m_seen = other.m_seen;
            add_receiver();
        }
        return *this;
    }
    WatchReceiver(WatchReceiver&& other) noexcept
        : m_state(std::move(other.m_state)), m_seen(other.m_seen) {}
    WatchReceiver& operator=(WatchReceiver&& other) noexcept {
        if (this != &other) {
            release();
            m_state = std::move(other.m_state);
            m_seen = other.m_seen;
        }
        return *this;
    }
    ~WatchReceiver() { release(); }

    /// Waits until a value this receiver has not seen is there, and marks it seen. Closed when
    /// the sender is gone and nothing unseen remains; Cancelled when the token is cancelled.
    [[nodiscard]] std::expected<void, RecvError> changed(const CancelToken& token) {
        return changed_impl(std::nullopt, token);
    }
    template <class Rep, class Period>
    [[nodiscard]] std::expected<void, RecvError>
    changed_for(std::chrono::duration<Rep, Period> timeout, const CancelToken& token) {
        return changed_impl(detail::deadline_after(timeout), token);
    }
    /// True when a value was sent since this receiver last marked one seen.
    [[nodiscard]] bool has_changed() const {
        std::lock_guard lock(m_state->mutex);
        return m_state->version != m_seen;
    }
    /// The current value, without marking it seen.
    [[nodiscard]] WatchRef<T> borrow() const {
        std::unique_lock lock(m_state->mutex);
        return WatchRef<T>(std::move(lock), &m_state->value);
    }
    /// The current value, marking it seen.
    [[nodiscard]] WatchRef<T> borrow_and_update() {
        std::unique_lock lock(m_state->mutex);
        m_seen = m_state->version;
        return WatchRef<T>(std::move(lock), &m_state->value);
    }
    /// A copy of the current value, without marking it seen.
    [[nodiscard]] T get() const {
        std::lock_guard lock(m_state->mutex);
        return m_state->value;
    }

private:
    template <class U> friend std::pair<WatchSender<U>, WatchReceiver<U>> watch_channel(U initial);
    template <class> friend class WatchSender;
    WatchReceiver(std::shared_ptr<detail::WatchState<T>> state, std::uint64_t seen)
        : m_state(std::move(state)), m_seen(seen) {}

    std::expected<void, RecvError> changed_impl(const detail::OptionalDeadline& deadline,
                                                const CancelToken& token) {
        auto& state = *m_state;
        std::unique_lock lock(state.mutex);
        const auto reason = detail::wait_on(m_state, state.cv, lock, token, deadline, [&] {
            return state.version != m_seen || !state.sender_alive;
        });
        if (reason == detail::WakeReason::Cancelled)
            return std::unexpected(RecvError(RecvError::Kind::Cancelled));
        if (reason == detail::WakeReason::TimedOut)
            return std::unexpected(RecvError(RecvError::Kind::TimedOut));
        if (state.version != m_seen) {
            m_seen = state.version;
            return {};
        }
        return std::unexpected(RecvError(RecvError::Kind::Closed));
    }

    void add_receiver() {
        if (!m_state) return;
        std::lock_guard lock(m_state->mutex);
        ++m_state->receivers;
    }
    void release() {
        if (!m_state) return;
        {
            std::lock_guard lock(m_state->mutex);
            --m_state->receivers;
        }
        m_state.reset();
    }

    std::shared_ptr<detail::WatchState<T>> m_state;
    std::uint64_t m_seen = 0;
};

template <class T> WatchReceiver<T> WatchSender<T>::subscribe() const {
    std::lock_guard lock(m_state->mutex);
    ++m_state->receivers;
    return WatchReceiver<T>(m_state, m_state->version);
}

/// A watch channel holding `initial`; the first receiver has seen it.
template <class T>
[[nodiscard]] std::pair<WatchSender<T>, WatchReceiver<T>> watch_channel(T initial) {
    auto state = std::make_shared<detail::WatchState<T>>(std::move(initial));
    return {WatchSender<T>(state), WatchReceiver<T>(state, 0)};
}

// ------------------------------------------------------------------------------------------
// Broadcast

namespace detail {

/// A ring of `capacity` slots; value number n (counted from 0 over the channel's life) sits in
/// slot n % capacity until value n + capacity overwrites it.
template <class T> struct BroadcastState {
    explicit BroadcastState(std::size_t cap) : ring(cap), capacity(cap) {}
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::optional<T>> ring;
    std::size_t capacity;
    std::uint64_t tail = 0; // number of the next value to be sent
    std::size_t senders = 1;
    std::size_t receivers = 1;
    NotifierList notifiers;

    [[nodiscard]] std::uint64_t oldest() const { return tail > capacity ? tail - capacity : 0; }
};

} // namespace detail

template <class T> class BroadcastReceiver;

/// Sends to every current subscriber; a send never waits. Copy it for more senders.
template <class T> class BroadcastSender {
public:
    /// An empty sender: sends fail with Closed, subscribers get empty receivers.
    BroadcastSender() = default;
    BroadcastSender(const BroadcastSender& other) : m_state(other.m_state) { add_sender(); }
    BroadcastSender& operator=(const BroadcastSender& other) {
        if (this != &other) {
            release();
            m_state = other.m_state;
            add_sender();
        }
        return *this;
    }
    BroadcastSender(BroadcastSender&&) noexcept = default;
    BroadcastSender& operator=(BroadcastSender&& other) noexcept {
        if (this != &other) {
            release();
            m_state = std::move(other.m_state);
        }
        return *this;
    }
    ~BroadcastSender() { release(); }

    /// Stores the value for every subscriber, overwriting the oldest once the ring is full, and
    /// returns how many subscribers there are. With none, the value is discarded and comes back
    /// in a Closed error.
    [[nodiscard]] std::expected<std::size_t, SendError<T>> send(T value) {
        if (!m_state) return std::unexpected(SendError<T>(SendErrorKind::Closed, std::move(value)));
        std::optional<T> overwritten; // destroyed after the lock is released
        std::lock_guard lock(m_state->mutex);
        if (m_state->receivers == 0)
            return std::unexpected(SendError<T>(SendErrorKind::Closed, std::move(value)));
        auto& slot = m_state->ring[m_state->tail % m_state->capacity];
        overwritten.swap(slot);
        slot.emplace(std::move(value));
        ++m_state->tail;
        m_state->cv.notify_all();
        m_state->notifiers.notify();
        return m_state->receivers;
    }

    /// A new receiver that sees every value sent from now on.
    [[nodiscard]] BroadcastReceiver<T> subscribe() const;
    [[nodiscard]] std::size_t receiver_count() const {
        if (!m_state) return 0;
        std::lock_guard lock(m_state->mutex);
        return m_state->receivers;
    }

private:
    template <class U>
    friend std::pair<BroadcastSender<U>, BroadcastReceiver<U>> broadcast_channel(std::size_t);
    explicit BroadcastSender(std::shared_ptr<detail::BroadcastState<T>> state)
        : m_state(std::move(state)) {}

    void add_sender() {
        if (!m_state) return;
        std::lock_guard lock(m_state->mutex);
        ++m_state->senders;
    }
    void release() {
        if (!m_state) return;
        {
            std::lock_guard lock(m_state->mutex);
            if (--m_state->senders == 0) {
                m_state->cv.notify_all();
                m_state->notifiers.notify();
            }
        }
        m_state.reset();
    }

    std::shared_ptr<detail::BroadcastState<T>> m_state;
};

/// Reads every value sent after it subscribed, in order. Move-only; see `resubscribe`.
template <class T> class BroadcastReceiver {
public:
    /// An empty receiver: reports Closed.
    BroadcastReceiver() = default;
    BroadcastReceiver(BroadcastReceiver&& other) noexcept
        : m_state(std::move(other.m_state)), m_next(other.m_next) {}
    BroadcastReceiver& operator=(BroadcastReceiver&& other) noexcept {
        if (this != &other) {
            release();
            m_state = std::move(other.m_state);
            m_next = other.m_next;
        }
        return *this;
    }
    BroadcastReceiver(const BroadcastReceiver&) = delete;
    BroadcastReceiver& operator=(const BroadcastReceiver&) = delete;
    ~BroadcastReceiver() { release(); }

    /// The next value. Lagged{skipped} when values were overwritten before this receiver read
    /// them (the following receive returns the oldest value still held); Closed once every
    /// sender is gone and this receiver has read everything; Cancelled on cancellation.
    [[nodiscard]] std::expected<T, RecvError> recv(const CancelToken& token) {
        return recv_impl(std::nullopt, token);
    }
    template <class Rep, class Period>
    [[nodiscard]] std::expected<T, RecvError> recv_for(std::chrono::duration<Rep, Period> timeout,
                                                       const CancelToken& token) {
        return recv_impl(detail::deadline_after(timeout), token);
    }
    /// As `recv` without waiting: Empty when nothing new is there and senders remain.
    [[nodiscard]] std::expected<T, RecvError> try_recv() {
        if (!m_state) return std::unexpected(RecvError(RecvError::Kind::Closed));
        std::lock_guard lock(m_state->mutex);
        if (m_next < m_state->tail) return take_locked();
        if (m_state->senders == 0) return std::unexpected(RecvError(RecvError::Kind::Closed));
        return std::unexpected(RecvError(RecvError::Kind::Empty));
    }

    /// A new receiver of the same channel that starts with values sent from now on.
    [[nodiscard]] BroadcastReceiver resubscribe() const {
        if (!m_state) return BroadcastReceiver();
        std::lock_guard lock(m_state->mutex);
        ++m_state->receivers;
        return BroadcastReceiver(m_state, m_state->tail);
    }

    void attach_notifier(std::shared_ptr<detail::Notifier> notifier) {
        if (!m_state) return;
        std::lock_guard lock(m_state->mutex);
        m_state->notifiers.add(std::move(notifier));
    }
    void detach_notifier(const detail::Notifier* notifier) {
        if (!m_state) return;
        std::lock_guard lock(m_state->mutex);
        m_state->notifiers.remove(notifier);
    }

private:
    template <class U>
    friend std::pair<BroadcastSender<U>, BroadcastReceiver<U>> broadcast_channel(std::size_t);
    template <class> friend class BroadcastSender;
    BroadcastReceiver(std::shared_ptr<detail::BroadcastState<T>> state, std::uint64_t next)
        : m_state(std::move(state)), m_next(next) {}

    std::expected<T, RecvError> recv_impl(const detail::OptionalDeadline& deadline,
                                          const CancelToken& token) {
        if (!m_state) return std::unexpected(RecvError(RecvError::Kind::Closed));
        auto& state = *m_state;
        std::unique_lock lock(state.mutex);
        const auto reason = detail::wait_on(m_state, state.cv, lock, token, deadline, [&] {
            return m_next < state.tail || state.senders == 0;
        });
        if (reason == detail::WakeReason::Cancelled)
            return std::unexpected(RecvError(RecvError::Kind::Cancelled));
        if (reason == detail::WakeReason::TimedOut)
            return std::unexpected(RecvError(RecvError::Kind::TimedOut));
        if (m_next < state.tail) return take_locked();
        return std::unexpected(RecvError(RecvError::Kind::Closed));
    }

    std::expected<T, RecvError> take_locked() {
        const std::uint64_t oldest = m_state->oldest();
        if (m_next < oldest) {
            const std::uint64_t skipped = oldest - m_next;
            m_next = oldest;
            return std::unexpected(RecvError::lagged(skipped));
        }
        T value = *m_state->ring[m_next % m_state->capacity];
        ++m_next;
        return value;
    }

    void release() {
        if (!m_state) return;
        {
            std::lock_guard lock(m_state->mutex);
            --m_state->receivers;
        }
        m_state.reset();
    }

    std::shared_ptr<detail::BroadcastState<T>> m_state;
    std::uint64_t m_next = 0; // number of the next value this receiver reads
};

template <class T> BroadcastReceiver<T> BroadcastSender<T>::subscribe() const {
    if (!m_state) return BroadcastReceiver<T>();
    std::lock_guard lock(m_state->mutex);
    ++m_state->receivers;
    return BroadcastReceiver<T>(m_state, m_state->tail);
}

/// A broadcast channel holding the last `capacity` values (at least 1; the program's usual is
/// 256). T must be copyable: every receiver gets its own copy.
template <class T>
[[nodiscard]] std::pair<BroadcastSender<T>, BroadcastReceiver<T>>
broadcast_channel(std::size_t capacity) {
    auto state = std::make_shared<detail::BroadcastState<T>>(capacity == 0 ? 1 : capacity);
    return {BroadcastSender<T>(state), BroadcastReceiver<T>(state, 0)};
}

// ------------------------------------------------------------------------------------------
// Waiting on two receivers

/// What `recv_any` got: index 0 for the first receiver, 1 for the second, each holding that
/// receiver's own result (a value, or Closed, or for broadcast Lagged).
template <class RxA, class RxB>
using AnyOf = std::variant<decltype(std::declval<RxA&>().try_recv()),
                           decltype(std::declval<RxB&>().try_recv())>;

namespace detail {

template <class RxA, class RxB>
std::expected<AnyOf<RxA, RxB>, RecvError>
recv_any_impl(const CancelToken& token, const OptionalDeadline& deadline, RxA& first, RxB& second) {
    auto notifier = std::make_shared<Notifier>();
    first.attach_notifier(notifier);
    second.attach_notifier(notifier);
    struct Detach {
        RxA& a;
        RxB& b;
        const Notifier* n;
        ~Detach() {
            a.detach_notifier(n);
            b.detach_notifier(n);
        }
    } detach{first, second, notifier.get()};

    for (;;) {
        if (token.is_cancelled()) return std::unexpected(RecvError(RecvError::Kind::Cancelled));
        std::uint64_t seen;
        {
            std::lock_guard lock(notifier->mutex);
            seen = notifier->epoch;
        }
        if (auto got = first.try_recv(); got || got.error().kind() != RecvError::Kind::Empty)
            return AnyOf<RxA, RxB>(std::in_place_index<0>, std::move(got));
        if (auto got = second.try_recv(); got || got.error().kind() != RecvError::Kind::Empty)
            return AnyOf<RxA, RxB>(std::in_place_index<1>, std::move(got));
        std::unique_lock lock(notifier->mutex);
        const auto reason = wait_on(notifier, notifier->cv, lock, token, deadline,
                                    [&] { return notifier->epoch != seen; });
        if (reason == WakeReason::Cancelled)
            return std::unexpected(RecvError(RecvError::Kind::Cancelled));
        if (reason == WakeReason::TimedOut)
            return std::unexpected(RecvError(RecvError::Kind::TimedOut));
    }
}

} // namespace detail

/// Waits until either receiver has something to report and returns it, tagged by which one.
/// The first receiver is tested first when both are ready. A closed receiver reports Closed
/// every time it is asked, so a loop that outlives one channel should switch to the other's
/// own `recv`. The outer error is Cancelled (or TimedOut for `recv_any_for`). Works with
/// `Receiver`, `OneshotReceiver` and `BroadcastReceiver` in any combination.
template <class RxA, class RxB>
[[nodiscard]] std::expected<AnyOf<RxA, RxB>, RecvError> recv_any(const CancelToken& token,
                                                                 RxA& first, RxB& second) {
    return detail::recv_any_impl(token, std::nullopt, first, second);
}

template <class RxA, class RxB, class Rep, class Period>
[[nodiscard]] std::expected<AnyOf<RxA, RxB>, RecvError>
recv_any_for(std::chrono::duration<Rep, Period> timeout, const CancelToken& token, RxA& first,
             RxB& second) {
    return detail::recv_any_impl(token, detail::deadline_after(timeout), first, second);
}

} // namespace qorva_runtime
