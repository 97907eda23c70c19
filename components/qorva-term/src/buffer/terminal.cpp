#include <qorva_term/buffer/terminal.hpp>

#include <qorva_term/buffer/render.hpp>
#include <qorva_term/text/width.hpp>

#include <fmt/format.h>

#include <algorithm>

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
    if (const std::string question = probe_next(m_next); !question.empty()) {
        // The question leaves its row blank: right after it, in the same write, the frame's
        // row is drawn again whole, so the screen shows what this frame drew and never the
        // question, and the cursor is put back below.
        m_bytes += question;
        m_state = RenderState{};
        Buffer blanked = m_next;
        const auto row = static_cast<std::uint16_t>(m_next.area().bottom() - 1);
        for (std::uint16_t x = m_next.area().x; x < m_next.area().right(); ++x)
            blanked.at(x, row) = Cell{};
        append_diff(m_bytes, blanked, m_next, &m_state);
        m_cursor_known = false;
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
    std::swap(m_current, m_next);
    if (!m_bytes.empty())
        if (auto written = m_backend.write(m_bytes); !written) {
            m_full = true; // what the screen shows is not known
            return std::unexpected(written.error());
        }
    return m_bytes.size();
}

void Terminal::measure_widths(std::chrono::milliseconds answer_wait,
                              std::function<Clock::time_point()> now) {
    m_probe.emplace(Probe{
        answer_wait, std::make_shared<CursorQuestion>(std::move(now)), {}, std::nullopt, 0, false});
}

namespace {

/// The clusters of a cell the terminal may draw in another width than counted (a joined
/// sequence, or a zero-width character that joined the letter before it in the cell).
std::vector<std::string> unsure_clusters(const Cell& cell) {
    std::vector<std::string> out;
    const auto ascii = [](char c) { return static_cast<unsigned char>(c) < 0x80; };
    if (cell.width == 0 || std::ranges::all_of(cell.symbol, ascii) || !width_uncertain(cell.symbol))
        return out;
    for (auto& g : graphemes(cell.symbol))
        if (g.text.size() > 1 || !ascii(g.text[0])) out.push_back(std::move(g.text));
    return out;
}

} // namespace

std::string Terminal::probe_next(const Buffer& picture) {
    if (!m_probe || m_probe->silent || m_size.rows < 2) return {};
    Probe& probe = *m_probe;
    if (probe.cluster) {
        if (!probe.question->give_up()) return {}; // its answer may still come, or came
        // No answer in time: this terminal does not report its cursor (or is too slow to ask).
        probe.cluster.reset();
        probe.silent = true;
        return {};
    }
    const Rect area = picture.area();
    for (std::uint16_t y = area.y; y < area.bottom(); ++y)
        for (std::uint16_t x = area.x; x < area.right(); ++x)
            for (auto& cluster : unsure_clusters(picture.at(x, y))) {
                if (probe.asked.contains(cluster)) continue;
                probe.asked.insert(cluster);
                // Below the first row: a report there cannot be read as a key. After a blank,
                // so that a zero-width character has a letter to join, as in the text.
                const int row = m_size.rows;
                std::string bytes = fmt::format(
                    "\x1b[?25l\x1b[0m\x1b[{};1H {}\x1b[6n\x1b[{};1H\x1b[2K", row, cluster, row);
                probe.cluster = std::move(cluster);
                probe.row = row;
                probe.question->ask(probe.answer_wait);
                return bytes;
            }
    return {};
}

bool Terminal::take_cursor_report(const CursorReport& report) {
    if (!m_probe || !m_probe->cluster) return false;
    if (!m_probe->question->answer()) return false; // too late: the question is given up
    m_probe->question->settle();
    const std::string cluster = *std::exchange(m_probe->cluster, std::nullopt);
    // Not on the row asked on (the window changed size in between): nothing learnt.
    if (report.row + 1 != m_probe->row) return false;
    // The cluster was written after one blank from the first column.
    if (report.column < 1 || report.column - 1 > std::min<int>(m_size.columns, 0xFF)) return false;
    const auto width = static_cast<std::uint8_t>(report.column - 1);
    remember_cluster_width(cluster, width);
    return true;
}

} // namespace qorva_term
