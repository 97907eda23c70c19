#pragma once
// A time cap over several blocking steps: the token it hands out is cancelled when the cap
// expires (or the parent token is), and `expired()` tells the two apart afterwards. One waiting
// thread per cap, ended when the cap goes out of scope.

#include <atomic>

#include <qorva_base/thread.hpp>
#include <chrono>
#include <qorva_runtime/cancel.hpp>
#include <thread>

namespace qorva_agent::backends {

class PipelineCap {
public:
    PipelineCap(const qorva_runtime::CancelToken& parent, std::chrono::milliseconds limit)
        : m_token(parent.child()) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        m_thread = qorva_base::start_thread_or_throw([this, deadline] {
            if (m_done.wait_until(deadline) == qorva_runtime::WaitStatus::Elapsed) {
                m_expired.store(true);
                m_token.cancel();
            }
        });
    }
    PipelineCap(const PipelineCap&) = delete;
    PipelineCap& operator=(const PipelineCap&) = delete;
    ~PipelineCap() {
        m_done.cancel();
        m_thread.join();
    }

    [[nodiscard]] const qorva_runtime::CancelToken& token() const { return m_token; }
    [[nodiscard]] bool expired() const { return m_expired.load(); }

private:
    qorva_runtime::CancelToken m_token;
    qorva_runtime::CancelToken m_done;
    std::atomic<bool> m_expired{false};
    std::thread m_thread;
};

} // namespace qorva_agent::backends
