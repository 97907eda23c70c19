#pragma once
// A channel's background task on its own thread: started with a stop token, waited for with a
// limit, abandoned when it overstays.
//
//     auto task = qorva_channels::BackgroundTask::spawn("discord-gateway",
//         [state](const qorva_runtime::CancelToken& stop) { run_gateway(state, stop); });
//     task.request_stop();
//     if (!task.wait_for(std::chrono::seconds(2))) task.detach();   // left to end on its own
//
// Destroying a task that still runs requests its stop and waits for the body up to
// `kDropGrace` (a thread still ending while the program exits would tear down its state, TLS
// libraries' per-thread state among it, under the exit); a body that overstays is detached, so
// it must own (or share) everything it touches.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <qorva_runtime/cancel.hpp>
#include <string>
#include <thread>

namespace qorva_channels {

/// How long a dropped task's body is waited for once its stop has been requested.
inline constexpr std::chrono::milliseconds kDropGrace{2000};

class BackgroundTask {
public:
    BackgroundTask() = default;
    BackgroundTask(BackgroundTask&&) noexcept = default;
    BackgroundTask& operator=(BackgroundTask&& other) noexcept;
    ~BackgroundTask();

    /// Runs `body(stop)` on a new thread.
    [[nodiscard]] static BackgroundTask
    spawn(std::string name, std::function<void(const qorva_runtime::CancelToken&)> body);

    [[nodiscard]] bool valid() const { return m_state != nullptr; }
    /// Cancels the stop token the body watches.
    void request_stop();
    /// True when the body has returned within `timeout`.
    [[nodiscard]] bool wait_for(std::chrono::milliseconds timeout) const;
    [[nodiscard]] bool is_finished() const;
    /// Requests the stop and lets the thread end on its own.
    void detach();

    struct State {
        qorva_runtime::CancelToken stop;
        std::mutex mutex;
        std::condition_variable cv;
        bool finished = false;
    };

private:
    /// Requests the stop, waits up to kDropGrace, then joins or detaches.
    void end();

    std::shared_ptr<State> m_state;
    std::thread m_thread;
};

} // namespace qorva_channels
