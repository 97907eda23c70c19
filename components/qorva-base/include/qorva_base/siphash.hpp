#pragma once
// SipHash with 64-bit output and a 128-bit key (two 64-bit halves, k0 and k1), as a streaming
// hasher: bytes written in several calls hash exactly like their concatenation.
//
// SipHash-1-3 (one compression round per 8-byte block, three finalisation rounds) serves the
// stable fingerprints and cache keys of the program, usually with both keys zero:
//
//     qorva_base::SipHasher13 h;                // k0 = k1 = 0
//     h.write_str(tool_name);                    // the bytes, then one byte 0xFF
//     h.write_u8(compact ? 1 : 0);
//     std::uint64_t key = h.finish();
//
// SipHash-2-4 is the standard variant of the reference paper.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace qorva_base {

template <int CompressionRounds, int FinalizationRounds> class SipHasher {
public:
    explicit SipHasher(std::uint64_t k0 = 0, std::uint64_t k1 = 0);

    /// Appends raw bytes.
    void write(std::span<const std::uint8_t> bytes);
    void write(std::string_view bytes);
    void write_u8(std::uint8_t value);
    /// Little-endian.
    void write_u16_le(std::uint16_t value);
    void write_u32_le(std::uint32_t value);
    void write_u64_le(std::uint64_t value);
    /// A text framed for hashing: its bytes followed by one byte 0xFF (so that "ab","c" and
    /// "a","bc" differ).
    void write_str(std::string_view text);

    /// The hash of everything written so far; the hasher can go on being written to.
    [[nodiscard]] std::uint64_t finish() const;

private:
    void compress(std::uint64_t block);

    std::uint64_t m_v0;
    std::uint64_t m_v1;
    std::uint64_t m_v2;
    std::uint64_t m_v3;
    std::uint64_t m_tail = 0;    // pending bytes, little-endian, fewer than 8
    std::size_t m_tail_size = 0; // number of pending bytes
    std::uint64_t m_length = 0;  // total bytes written
};

extern template class SipHasher<1, 3>;
extern template class SipHasher<2, 4>;

using SipHasher13 = SipHasher<1, 3>;
using SipHasher24 = SipHasher<2, 4>;

/// One-shot SipHash-1-3 of `bytes`.
[[nodiscard]] std::uint64_t siphash13(std::string_view bytes, std::uint64_t k0 = 0,
                                      std::uint64_t k1 = 0);
/// One-shot SipHash-2-4 of `bytes`.
[[nodiscard]] std::uint64_t siphash24(std::string_view bytes, std::uint64_t k0 = 0,
                                      std::uint64_t k1 = 0);

} // namespace qorva_base
