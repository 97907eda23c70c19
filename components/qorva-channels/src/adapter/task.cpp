#include <pthread.h>

#include <qorva_base/thread.hpp>
#include <qorva_channels/adapter/task.hpp>

namespace qorva_channels {

BackgroundTask& BackgroundTask::operator=(BackgroundTask&& other) noexcept {
    if (this != &other) {
        end();
        m_state = std::move(other.m_state);
        m_thread = std::move(other.m_thread);
    }
    return *this;
}

BackgroundTask::~BackgroundTask() {
    end();
}

void BackgroundTask::end() {
    if (m_state && m_thread.joinable()) {
        request_stop();
        (void)wait_for(kDropGrace);
    }
    detach();
}

BackgroundTask BackgroundTask::spawn(std::string name,
                                     std::function<void(const qorva_runtime::CancelToken&)> body) {
    BackgroundTask task;
    task.m_state = std::make_shared<State>();
    task.m_thread =
        qorva_base::start_thread_or_throw([state = task.m_state, name = std::move(name), body = std::move(body)] {
            (void)pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
            body(state->stop);
            {
                std::lock_guard lock(state->mutex);
                state->finished = true;
            }
            state->cv.notify_all();
        });
    return task;
}

void BackgroundTask::request_stop() {
    if (m_state) m_state->stop.cancel();
}

bool BackgroundTask::wait_for(std::chrono::milliseconds timeout) const {
    if (!m_state) return true;
    std::unique_lock lock(m_state->mutex);
    return m_state->cv.wait_for(lock, timeout, [&] { return m_state->finished; });
}

bool BackgroundTask::is_finished() const {
    if (!m_state) return true;
    std::lock_guard lock(m_state->mutex);
    return m_state->finished;
}

void BackgroundTask::detach() {
    if (!m_state) return;
    m_state->stop.cancel();
    if (m_thread.joinable()) {
        if (is_finished()) {
            m_thread.join();
        } else {
            m_thread.detach();
        }
    }
    m_state.reset();
}

} // namespace qorva_channels
