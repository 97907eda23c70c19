#pragma once
// A wall-clock limit on a blocking call that watches a cancel token.

#include <qorva_runtime/cancel.hpp>

#include <atomic>
#include <chrono>
#include <thread>

namespace qorva_evolve::detail {

/// Cancels `target` when `limit` passes before it is destroyed; `expired()` tells which came
/// first. The wait runs on a thread of its own, so the guarded call may block in any way that
/// watches `target`.
class Deadline {
public:
    Deadline(qorva_runtime::CancelToken target, std::chrono::milliseconds limit)
        : m_thread([this, target, limit]() mutable {
              if (m_done.wait_for(limit) == qorva_runtime::WaitStatus::Elapsed) {
                  m_expired = true;
                  target.cancel();
              }
          }) {}
    Deadline(const Deadline&) = delete;
    Deadline& operator=(const Deadline&) = delete;
    ~Deadline() {
        m_done.cancel();
        m_thread.join();
    }
    [[nodiscard]] bool expired() const { return m_expired; }

private:
    qorva_runtime::CancelToken m_done = qorva_runtime::CancelToken::never().child();
    std::atomic<bool> m_expired{false};
    std::thread m_thread;
};

} // namespace qorva_evolve::detail
