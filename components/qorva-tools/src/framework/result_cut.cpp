#include <qorva_tools/framework/result_cut.hpp>

#include <qorva_base/utf8.hpp>

#include <fmt/format.h>

namespace qorva_tools {
namespace {

bool is_continuation(char byte) {
    return (static_cast<unsigned char>(byte) & 0xC0) == 0x80;
}

/// Where the last `n` characters of `text` start, never before `floor` (a character boundary).
/// Every byte that is not a continuation byte starts a character, so the walk back over `n` of
/// them lands on a boundary; stray continuation bytes (ill-formed text) are characters of their
/// own, which the short walk forward from there accounts for.
std::size_t start_of_last_chars(std::string_view text, std::size_t n, std::size_t floor) {
    std::size_t at = text.size();
    for (std::size_t leads = 0; at > floor && leads < n;) {
        --at;
        if (!is_continuation(text[at])) ++leads;
    }
    for (std::size_t count = qorva_base::code_point_count(text.substr(at)); count > n; --count) {
        const auto decoded = qorva_base::decode_utf8_char(text, at);
        at += decoded.length == 0 ? 1 : decoded.length;
    }
    return at;
}

/// Characters of valid UTF-8: the bytes that start one.
std::uint64_t count_valid_chars(std::string_view text) {
    std::uint64_t count = 0;
    for (const char byte : text) count += is_continuation(byte) ? 0 : 1;
    return count;
}

std::string joined(std::string_view head, std::uint64_t dropped, std::string_view tail) {
    const std::string marker = truncation_marker(dropped);
    std::string out;
    out.reserve(head.size() + marker.size() + tail.size());
    out.append(head);
    out.append(marker);
    out.append(tail);
    return out;
}

} // namespace

std::string truncation_marker(std::uint64_t dropped_chars) {
    return fmt::format("\n\n... [truncated {} chars] ...\n\n", dropped_chars);
}

std::string cut_result(std::string_view text, std::size_t cap, std::uint64_t chars_left_out) {
    if (text.size() <= cap) return std::string(text);
    const std::size_t half = cap / 2;
    const std::size_t head_end = qorva_base::byte_offset_of_code_point(text, half);
    const std::size_t tail_start = start_of_last_chars(text, half, head_end);
    // Head and tail meet: no character of the text would be left out.
    if (tail_start <= head_end) return std::string(text);
    const std::uint64_t dropped =
        qorva_base::code_point_count(text.substr(head_end, tail_start - head_end)) +
        chars_left_out;
    return joined(text.substr(0, head_end), dropped, text.substr(tail_start));
}

ResultCutter::ResultCutter(std::size_t cap) : m_cap(cap), m_half(cap / 2) {}

void ResultCutter::append(std::string_view piece) {
    m_bytes += piece.size();
    if (m_head_chars < m_half) {
        const std::size_t before = m_head_chars;
        std::size_t at = 0;
        while (at < piece.size() && m_head_chars < m_half) {
            ++m_head_chars;
            ++at;
            while (at < piece.size() && is_continuation(piece[at])) ++at;
        }
        m_head.append(piece.substr(0, at));
        m_chars += m_head_chars - before;
        piece.remove_prefix(at);
    }
    if (piece.empty()) return;
    m_chars += count_valid_chars(piece);
    // A cap/2 characters take at most 4 · cap/2 bytes: a tail kept up to 4 · cap bytes always
    // holds them, and trimming it only past that size leaves room for the next pieces.
    const std::size_t tail_limit = 4 * m_cap + 4;
    if (piece.size() > tail_limit) {
        // Only the last characters of a large piece can end up in the result.
        const std::size_t start = start_of_last_chars(piece, m_half, 0);
        if (start > 0 || !m_tail.empty()) m_trimmed = true;
        m_tail.assign(piece.substr(start));
        return;
    }
    m_tail.append(piece);
    if (m_tail.size() > tail_limit) trim_tail();
}

void ResultCutter::trim_tail() {
    const std::size_t start = start_of_last_chars(m_tail, m_half, 0);
    if (start == 0) return;
    m_tail.erase(0, start);
    m_trimmed = true;
}

std::string ResultCutter::finish() && {
    if (!m_trimmed) {
        m_head.append(m_tail);
        return cut_result(m_head, m_cap);
    }
    const std::size_t start = start_of_last_chars(m_tail, m_half, 0);
    const std::string_view tail = std::string_view(m_tail).substr(start);
    return joined(m_head, m_chars - m_head_chars - count_valid_chars(tail), tail);
}

} // namespace qorva_tools
