#include <qorva_term/buffer/terminal.hpp>

#include <qorva_term/buffer/render.hpp>

#include <fmt/format.h>

namespace qorva_term {

std::expected<void, qorva_base::Error> FdBackend::write(std::string_view bytes) {
    return write_all(m_fd, bytes);
}

std::expected<TermSize, qorva_base::Error> FdBackend::size() { return window_size(m_fd); }

Terminal::Terminal(Backend& backend, TermSize size) : m_backend(backend) { resize(size); }

void Terminal::resize(TermSize size) {
    m_size = size;
    m_current.resize(Rect{0, 0, size.columns, size.rows});
    m_next.resize(Rect{0, 0, size.columns, size.rows});
    m_full = true;
    m_cursor_known = false;
    m_state = RenderState{};
}

std::expected<std::size_t, qorva_base::Error>
Terminal::draw(const std::function<void(Frame&)>& paint) {
    auto size = m_backend.size();
    if (!size) return std::unexpected(size.error());
    if (*size != m_size) resize(*size);
    m_next.reset();
    Frame frame{m_next, std::nullopt};
    paint(frame);

    m_bytes.clear();
    if (m_full) {
        m_bytes = "\x1b[0m\x1b[2J";
        m_state = RenderState{};
        append_diff(m_bytes, Buffer(m_next.area()), m_next, &m_state);
        m_full = false;
    } else {
        append_diff(m_bytes, m_current, m_next, &m_state);
    }
    if (!m_cursor_known || frame.cursor != m_cursor || (!m_bytes.empty() && frame.cursor)) {
        if (frame.cursor) {
            m_bytes += fmt::format("\x1b[{};{}H", frame.cursor->second + 1, frame.cursor->first + 1);
            m_state.cursor_x = frame.cursor->first;
            m_state.cursor_y = frame.cursor->second;
            if (!m_cursor_known || !m_cursor) m_bytes += "\x1b[?25h";
        } else if (!m_cursor_known || m_cursor) {
            m_bytes += "\x1b[?25l";
        }
        m_cursor = frame.cursor;
        m_cursor_known = true;
    }
    if (!m_bytes.empty())
        if (auto written = m_backend.write(m_bytes); !written) return std::unexpected(written.error());
    std::swap(m_current, m_next);
    return m_bytes.size();
}

} // namespace qorva_term
