#pragma once
// A bounded keeper of a long byte stream's two ends: its first bytes and a rolling window of
// its last ones, so that what a command printed last (usually how it ended) survives however
// much came before, in memory that never passes the bound.
//
//     qorva_base::HeadAndTail kept(8 << 20);
//     kept.append(chunk);                    // as the bytes arrive
//     kept.dropped_chars();                  // the characters left out between the two ends
//     std::string text = std::move(kept).take();   // head, then tail, nothing between them

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qorva_base {

class HeadAndTail {
public:
    /// Keeps at most `max_bytes` in all: the first half of them and the last half. A stream of
    /// at most `max_bytes` is kept whole.
    explicit HeadAndTail(std::size_t max_bytes);

    void append(std::string_view bytes);

    /// Every byte appended, kept or not.
    [[nodiscard]] std::uint64_t total_bytes() const { return m_total; }
    /// Whether bytes between the two ends were left out.
    [[nodiscard]] bool dropped() const { return m_total > m_max; }
    /// The characters left out between the two ends: each byte that starts a UTF-8 character,
    /// or stands alone, counts once.
    [[nodiscard]] std::uint64_t dropped_chars() const;
    /// The bytes kept so far, head then tail (the tail's oldest byte first).
    [[nodiscard]] std::string kept() const;
    /// The same, taking them out.
    [[nodiscard]] std::string take() &&;

private:
    std::size_t m_max;
    std::size_t m_head_max;
    std::size_t m_tail_max;
    std::string m_head;
    std::string m_tail;          // a ring once full: its oldest byte at `m_tail_start`
    std::size_t m_tail_start = 0;
    std::uint64_t m_total = 0;
    std::uint64_t m_leads_past_head = 0; // character starts among the bytes after the head
};

} // namespace qorva_base
