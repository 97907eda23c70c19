/*
 * Tracks one question under a mutex: out until its deadline, answered if the reply is noted before
 * then, idle once settled or given up.
 */
#include <qorva_term/input/question.hpp>

#include <utility>

namespace qorva_term {

CursorQuestion::CursorQuestion(std::function<Clock::time_point()> now) : m_now(std::move(now)) {}

void CursorQuestion::ask(std::chrono::milliseconds wait) {
    const auto deadline = m_now() + wait;
    std::lock_guard lock(m_mutex);
    m_state = State::Out;
    m_deadline = deadline;
}

bool CursorQuestion::awaited() const {
    std::lock_guard lock(m_mutex);
    return m_state == State::Out && m_now() < m_deadline;
}

bool CursorQuestion::answer() {
    std::lock_guard lock(m_mutex);
    // An answer noted in time stays valid, so a second call after the deadline still returns true
    // until settle().
    if (m_state == State::Out && m_now() < m_deadline) m_state = State::Answered;
    return m_state == State::Answered;
}

bool CursorQuestion::give_up() {
    std::lock_guard lock(m_mutex);
    // Exactly at the deadline answer() already refuses, so the two never both succeed for one
    // question.
    if (m_state != State::Out || m_now() < m_deadline) return false;
    m_state = State::Idle;
    return true;
}

void CursorQuestion::settle() {
    std::lock_guard lock(m_mutex);
    m_state = State::Idle;
}

} // namespace qorva_term
