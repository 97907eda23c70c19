/*
 * Keeps the beginning and the end of a byte stream in bounded memory and counts the characters
 * lost between them. append fills the head first and then treats the tail as a ring buffer, which
 * kept puts back in order.
 */
#include <qorva_base/head_tail.hpp>

#include <algorithm>
#include <cstring>

namespace qorva_base {

namespace {

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), so no decoding is needed.
std::uint64_t character_starts(std::string_view bytes) {
    std::uint64_t count = 0;
    for (const char byte : bytes) count += (static_cast<unsigned char>(byte) & 0xC0) != 0x80;
    return count;
}

} // namespace

// The tail gets the odd byte: a maximum of 5 gives a head of 2 and a tail of 3.
HeadAndTail::HeadAndTail(std::size_t max_bytes)
    : m_max(max_bytes), m_head_max(max_bytes / 2), m_tail_max(max_bytes - max_bytes / 2) {}

void HeadAndTail::append(std::string_view bytes) {
    m_total += bytes.size();
    if (m_head.size() < m_head_max) {
        const std::size_t taken = std::min(bytes.size(), m_head_max - m_head.size());
        m_head.append(bytes.substr(0, taken));
        bytes.remove_prefix(taken);
    }
    m_leads_past_head += character_starts(bytes);
    if (bytes.empty() || m_tail_max == 0) return;
    if (bytes.size() >= m_tail_max) { // the piece alone fills the window
        m_tail.assign(bytes.substr(bytes.size() - m_tail_max));
        m_tail_start = 0;
        return;
    }
    // m_tail_start stays 0 until the tail is full.
    if (m_tail.size() < m_tail_max) { // still filling
        const std::size_t taken = std::min(bytes.size(), m_tail_max - m_tail.size());
        m_tail.append(bytes.substr(0, taken));
        bytes.remove_prefix(taken);
    }
    while (!bytes.empty()) { // full: the oldest bytes give way
        // Writes up to the physical end, then wraps. With tail "efg", adding "h" gives "hfg" and
        // start 1, which kept reads as "fgh".
        const std::size_t room = std::min(bytes.size(), m_tail_max - m_tail_start);
        std::memcpy(m_tail.data() + m_tail_start, bytes.data(), room);
        m_tail_start = (m_tail_start + room) % m_tail_max;
        bytes.remove_prefix(room);
    }
}

std::uint64_t HeadAndTail::dropped_chars() const {
    if (!dropped()) return 0;
    // Appending "abcdefg" with a maximum of 5 puts 5 starts past the head; the tail "efg" holds 3,
    // so 2 were dropped.
    return m_leads_past_head - character_starts(m_tail);
}

std::string HeadAndTail::kept() const {
    std::string out;
    out.reserve(m_head.size() + m_tail.size());
    out.append(m_head);
    out.append(std::string_view(m_tail).substr(m_tail_start));
    out.append(std::string_view(m_tail).substr(0, m_tail_start));
    return out;
}

std::string HeadAndTail::take() && {
    if (m_tail.empty()) return std::move(m_head);
    return kept();
}

} // namespace qorva_base
