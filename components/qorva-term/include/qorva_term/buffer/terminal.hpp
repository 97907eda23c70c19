#pragma once
// The drawing surface: two buffers of the screen's size, a backend that takes bytes, and a draw
// step that paints the next frame and writes only what changed.
//
//     qorva_term::FdBackend backend(STDOUT_FILENO);
//     qorva_term::Terminal term(backend, size);
//     term.draw([&](qorva_term::Frame& f) {
//         f.buffer.set_string(0, 0, "hello", {});
//         f.set_cursor(5, 0);
//     });
//
// Terminals disagree on the width of some clusters (`width_uncertain`: joined emoji, emoji with
// presentation selectors, zero-width characters). With `measure_widths` on, a frame that shows
// such a cluster not measured before asks the terminal about it in the same write, after the
// frame's own bytes: the cluster is written on the bottom row after a blank, ESC [ 6 n asks where
// the cursor then stands, the row is cleared, and the frame's bottom row is drawn again whole
// right after. So the terminal shows the frame as drawn once the write is through, whatever the
// question touched.
// The answer (`take_cursor_report`) is the width the terminal draws the cluster in, remembered
// for the session (`remember_cluster_width`), so the next frame lays the cluster out, and puts
// text and the cursor after it, as the terminal draws it. One question is out at a time
// (`cursor_question`, which the input reader shares to hold a partial answer); a terminal that
// does not answer in time keeps the width table, and is not asked again.
//
// Tests use MemoryBackend, which keeps every byte written so that a frame's bytes can be
// compared, and read the painted picture with `Terminal::current()` (`Buffer::to_text`).

#include <qorva_term/buffer/buffer.hpp>
#include <qorva_term/buffer/render.hpp>
#include <qorva_term/input/event.hpp>
#include <qorva_term/input/question.hpp>
#include <qorva_term/tty/tty.hpp>

#include <qorva_base/error.hpp>

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace qorva_term {

class Backend {
public:
    virtual ~Backend() = default;
    [[nodiscard]] virtual std::expected<void, qorva_base::Error> write(std::string_view bytes) = 0;
    /// The screen's size now.
    [[nodiscard]] virtual std::expected<TermSize, qorva_base::Error> size() = 0;
};

/// Writes to a descriptor; the size is the descriptor's window size.
class FdBackend final : public Backend {
public:
    explicit FdBackend(int fd) : m_fd(fd) {}
    [[nodiscard]] std::expected<void, qorva_base::Error> write(std::string_view bytes) override;
    [[nodiscard]] std::expected<TermSize, qorva_base::Error> size() override;

private:
    int m_fd;
};

/// Keeps the bytes; its size is what the test sets.
class MemoryBackend final : public Backend {
public:
    explicit MemoryBackend(TermSize size) : m_size(size) {}
    [[nodiscard]] std::expected<void, qorva_base::Error> write(std::string_view bytes) override {
        m_written.append(bytes);
        return {};
    }
    [[nodiscard]] std::expected<TermSize, qorva_base::Error> size() override { return m_size; }
    void set_size(TermSize size) { m_size = size; }
    [[nodiscard]] const std::string& written() const { return m_written; }
    /// The bytes written since the last call.
    std::string take_written() { return std::exchange(m_written, {}); }

private:
    TermSize m_size;
    std::string m_written;
};

struct Frame {
    Buffer& buffer;
    std::optional<std::pair<std::uint16_t, std::uint16_t>> cursor;
    [[nodiscard]] Rect area() const { return buffer.area(); }
    void set_cursor(std::uint16_t x, std::uint16_t y) { cursor.emplace(x, y); }
};

class Terminal {
public:
    Terminal(Backend& backend, TermSize size);

    /// Resizes the buffers when the backend's size differs, paints with `paint`, writes the
    /// changes and the cursor state. The first frame after a resize (and the very first) is a
    /// full redraw. Returns the number of bytes written.
    std::expected<std::size_t, qorva_base::Error> draw(const std::function<void(Frame&)>& paint);
    /// Adopts `size` now (the next draw redraws everything).
    void resize(TermSize size);
    /// The picture as last drawn.
    [[nodiscard]] const Buffer& current() const { return m_current; }
    [[nodiscard]] TermSize size() const { return m_size; }

    using Clock = std::chrono::steady_clock;
    /// From now on, asks the terminal how wide it draws each cluster `width_uncertain` holds
    /// that a frame shows, once per cluster; an answer must be read within `answer_wait` (read
    /// on `now`), else the width table stands for the rest of the session.
    void measure_widths(std::chrono::milliseconds answer_wait,
                        std::function<Clock::time_point()> now = Clock::now);
    /// The question out to the terminal, for the input reader (null until `measure_widths`).
    [[nodiscard]] std::shared_ptr<CursorQuestion> cursor_question() const {
        return m_probe ? m_probe->question : nullptr;
    }
    /// The terminal's answer to the question out: true when it taught a cluster's width (the
    /// next frame should be drawn); a report nobody waits for is ignored.
    bool take_cursor_report(const CursorReport& report);
    /// Whether a question waits for its answer.
    [[nodiscard]] bool measuring() const { return m_probe && m_probe->cluster.has_value(); }

private:
    struct Probe {
        std::chrono::milliseconds answer_wait;
        std::shared_ptr<CursorQuestion> question;
        std::set<std::string, std::less<>> asked;
        std::optional<std::string> cluster; ///< the one asked about, while its answer is awaited
        int row = 0;                        ///< the 1-based row it was written on
        bool silent = false; ///< an answer did not come in time: nothing more is asked
    };
    /// The question about the first cluster of `picture` not measured yet, when nothing is out;
    /// it leaves the bottom row blank, the cursor hidden and the style reset.
    std::string probe_next(const Buffer& picture);

    Backend& m_backend;
    TermSize m_size;
    Buffer m_current;
    Buffer m_next;
    bool m_full = true;
    std::optional<std::pair<std::uint16_t, std::uint16_t>> m_cursor; // as last written
    bool m_cursor_known = false;
    RenderState m_state;
    std::string m_bytes;
    std::optional<Probe> m_probe;
};

} // namespace qorva_term
