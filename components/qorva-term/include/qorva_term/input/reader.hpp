#pragma once
// Reading input events from the terminal in batches.
//
//     qorva_term::InputReader reader(STDIN_FILENO);
//     auto batch = reader.read_batch(std::chrono::milliseconds(50), 8192);
//     if (!batch) ...   // reading failed or the terminal is gone: the reader is done
//
// A batch waits up to `wait` for the first bytes, then takes everything already there. Window
// size changes (SIGWINCH) arrive as Resize events with the new size. An ESC held back by the
// decoder becomes a key when no more bytes arrive within the escape wait (150 ms, applied
// afresh before each further byte of a sequence, so that a slow line's keys are read whole).
// While a question to the terminal is out (`CursorQuestion`), bytes that may begin its answer
// wait for the rest however long it takes, and the answer read marks the question answered.

#include <qorva_term/input/decoder.hpp>
#include <qorva_term/input/question.hpp>

#include <qorva_base/error.hpp>

#include <chrono>
#include <expected>
#include <memory>
#include <vector>

namespace qorva_term {

class InputReader {
public:
    /// Reads from `fd`; watches SIGWINCH when `watch_resize` is set; waits for the answers to
    /// `question` when there is one.
    explicit InputReader(int fd, bool watch_resize = true,
                         std::shared_ptr<CursorQuestion> question = nullptr);

    /// The next batch, possibly empty after the wait; at most `max_events` events (the rest wait
    /// in the decoder's queue for the next call). Fails on a read error or end of input.
    [[nodiscard]] std::expected<std::vector<InputEvent>, qorva_base::Error>
    read_batch(std::chrono::milliseconds wait, std::size_t max_events);

private:
    int m_fd;
    int m_resize_fd = -1;
    std::shared_ptr<CursorQuestion> m_question;
    InputDecoder m_decoder;
    std::vector<InputEvent> m_queue;
};

} // namespace qorva_term
