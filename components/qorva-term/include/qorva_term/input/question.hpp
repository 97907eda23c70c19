#pragma once
// A question put to the terminal whose answer comes back among the input bytes: a cursor
// position request (ESC [ 6 n). The thread that draws asks; the thread that reads input sees
// the answer first. While the question is out (`awaited`) the reader holds bytes that may begin
// the answer, however many reads it takes to come whole, so that none of them acts as a key.
// An answer counts when it was read within the question's time; past it, the asker gives up.
//
//     auto question = std::make_shared<qorva_term::CursorQuestion>();
//     question->ask(std::chrono::milliseconds(2000));     // drawing thread, with ESC [ 6 n
//     if (question->awaited()) ...                         // input thread: hold a partial answer
//     question->answer();                                  // input thread: the report was read
//     if (question->answer()) { use it; question->settle(); }   // drawing thread, on the report
//     if (question->give_up()) ...                         // drawing thread: no answer in time

#include <chrono>
#include <functional>
#include <mutex>

namespace qorva_term {

class CursorQuestion {
public:
    using Clock = std::chrono::steady_clock;
    explicit CursorQuestion(std::function<Clock::time_point()> now = Clock::now);

    /// The question is out from now until `wait` has passed.
    void ask(std::chrono::milliseconds wait);
    /// Whether a question is out and its time has not run out: its answer may still come.
    [[nodiscard]] bool awaited() const;
    /// An answer came: true when it answers the question out within its time, or one already
    /// read so. The question stays answered until `settle`.
    bool answer();
    /// No answer came: true once when the question out ran out of time without one (it is then
    /// no longer out); false while it may still be answered, or once it was.
    bool give_up();
    /// The answer was taken: nothing is out.
    void settle();

private:
    enum class State { Idle, Out, Answered };
    std::function<Clock::time_point()> m_now;
    mutable std::mutex m_mutex;
    State m_state = State::Idle;
    Clock::time_point m_deadline{};
};

} // namespace qorva_term
