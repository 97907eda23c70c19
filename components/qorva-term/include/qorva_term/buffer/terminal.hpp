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
// Tests use MemoryBackend, which keeps every byte written so that a frame's bytes can be
// compared, and read the painted picture with `Terminal::current()` (`Buffer::to_text`).

#include <qorva_term/buffer/buffer.hpp>
#include <qorva_term/buffer/render.hpp>
#include <qorva_term/tty/tty.hpp>

#include <qorva_base/error.hpp>

#include <expected>
#include <functional>
#include <optional>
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

private:
    Backend& m_backend;
    TermSize m_size;
    Buffer m_current;
    Buffer m_next;
    bool m_full = true;
    std::optional<std::pair<std::uint16_t, std::uint16_t>> m_cursor; // as last written
    bool m_cursor_known = false;
    RenderState m_state;
    std::string m_bytes;
};

} // namespace qorva_term
