/*
 * Builds a read error's display text, with one-based wording left to the position given, and grows
 * its path outwards, one segment per call.
 */
#include <qorva_json/error.hpp>

#include <utility>

namespace qorva_json {

ReadError::ReadError(Kind kind, std::string message, std::optional<Position> position)
    : m_kind(kind), m_message(std::move(message)), m_position(position) {}

std::string ReadError::display() const {
    if (!m_position) return m_message;
    std::string out = m_message;
    out += " at line ";
    out += std::to_string(m_position->line);
    out += " column ";
    out += std::to_string(m_position->column);
    return out;
}

// Segments arrive innermost first; `items` before `[3]` gives `items[3]`, before `id` it gives
// `items.id`.
void ReadError::prepend_path(std::string_view segment) {
    if (m_path.empty()) {
        m_path = segment;
    } else if (m_path.front() == '[') {
        m_path.insert(0, segment);
    } else {
        std::string joined(segment);
        joined += '.';
        joined += m_path;
        m_path = std::move(joined);
    }
}

} // namespace qorva_json
