/*
 * Computes the keyed 64-bit SipHash incrementally, with C rounds per 8-byte block and D rounds at
 * the end. The write methods all lead to the byte-span overload, which gathers bytes into blocks,
 * so the result depends on the byte sequence and not on how it was cut into calls. Four state
 * words, a partial block and the total length carry over between writes.
 */
#include <bit>
#include <qorva_base/siphash.hpp>

namespace qorva_base {
namespace {

inline void sip_round(std::uint64_t& v0, std::uint64_t& v1, std::uint64_t& v2, std::uint64_t& v3) {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
}

} // namespace

// Each key half seeds two words; the differing constants keep those two from starting out equal.
template <int C, int D>
SipHasher<C, D>::SipHasher(std::uint64_t k0, std::uint64_t k1)
    : m_v0(k0 ^ 0x736f6d6570736575ULL), m_v1(k1 ^ 0x646f72616e646f6dULL),
      m_v2(k0 ^ 0x6c7967656e657261ULL), m_v3(k1 ^ 0x7465646279746573ULL) {}

template <int C, int D> void SipHasher<C, D>::compress(std::uint64_t block) {
    m_v3 ^= block;
    for (int i = 0; i < C; ++i)
        sip_round(m_v0, m_v1, m_v2, m_v3);
    m_v0 ^= block;
}

template <int C, int D> void SipHasher<C, D>::write(std::span<const std::uint8_t> bytes) {
    m_length += bytes.size();
    std::size_t i = 0;
    // Fill the pending block first.
    while (m_tail_size != 0 && i < bytes.size()) {
        // The first byte is the lowest: with 3 bytes pending, the next one fills bits 24 to 31.
        m_tail |= std::uint64_t{bytes[i++]} << (8 * m_tail_size);
        if (++m_tail_size == 8) {
            compress(m_tail);
            m_tail = 0;
            m_tail_size = 0;
        }
    }
    // Input is left here only when no block is pending, so whole blocks can bypass the tail.
    for (; i + 8 <= bytes.size(); i += 8) {
        std::uint64_t block = 0;
        for (int b = 0; b < 8; ++b)
            block |= std::uint64_t{bytes[i + static_cast<std::size_t>(b)]} << (8 * b);
        compress(block);
    }
    // At most 7 bytes remain, so the tail never holds a full block between calls.
    for (; i < bytes.size(); ++i) {
        m_tail |= std::uint64_t{bytes[i]} << (8 * m_tail_size);
        ++m_tail_size;
    }
}

template <int C, int D> void SipHasher<C, D>::write(std::string_view bytes) {
    write(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                        bytes.size()));
}

template <int C, int D> void SipHasher<C, D>::write_u8(std::uint8_t value) {
    write(std::span<const std::uint8_t>(&value, 1));
}

// Splitting by shifts makes the hash independent of the machine's byte order.
template <int C, int D> void SipHasher<C, D>::write_u16_le(std::uint16_t value) {
    const std::uint8_t bytes[2] = {static_cast<std::uint8_t>(value),
                                   static_cast<std::uint8_t>(value >> 8)};
    write(std::span<const std::uint8_t>(bytes));
}

template <int C, int D> void SipHasher<C, D>::write_u32_le(std::uint32_t value) {
    std::uint8_t bytes[4];
    for (int i = 0; i < 4; ++i)
        bytes[i] = static_cast<std::uint8_t>(value >> (8 * i));
    write(std::span<const std::uint8_t>(bytes));
}

template <int C, int D> void SipHasher<C, D>::write_u64_le(std::uint64_t value) {
    std::uint8_t bytes[8];
    for (int i = 0; i < 8; ++i)
        bytes[i] = static_cast<std::uint8_t>(value >> (8 * i));
    write(std::span<const std::uint8_t>(bytes));
}

template <int C, int D> void SipHasher<C, D>::write_str(std::string_view text) {
    write(text);
    // The end mark, a byte that valid UTF-8 never contains, makes "ab" then "c" hash other input
    // than "a" then "bc".
    write_u8(0xFF);
}

// Works on copies of the state, so more bytes may be written afterwards and finish called again.
template <int C, int D> std::uint64_t SipHasher<C, D>::finish() const {
    std::uint64_t v0 = m_v0;
    std::uint64_t v1 = m_v1;
    std::uint64_t v2 = m_v2;
    std::uint64_t v3 = m_v3;
    // The length modulo 256 takes the top byte, above the 7 pending bytes at most. It tells apart
    // inputs that differ only in trailing zero bytes, such as one zero byte and two.
    const std::uint64_t last = ((m_length & 0xFF) << 56) | m_tail;
    v3 ^= last;
    for (int i = 0; i < C; ++i)
        sip_round(v0, v1, v2, v3);
    v0 ^= last;
    v2 ^= 0xFF;
    for (int i = 0; i < D; ++i)
        sip_round(v0, v1, v2, v3);
    return v0 ^ v1 ^ v2 ^ v3;
}

// The member definitions are in this file, so other round counts need their own instantiation
// here.
template class SipHasher<1, 3>;
template class SipHasher<2, 4>;

std::uint64_t siphash13(std::string_view bytes, std::uint64_t k0, std::uint64_t k1) {
    SipHasher13 h(k0, k1);
    h.write(bytes);
    return h.finish();
}

std::uint64_t siphash24(std::string_view bytes, std::uint64_t k0, std::uint64_t k1) {
    SipHasher24 h(k0, k1);
    h.write(bytes);
    return h.finish();
}

} // namespace qorva_base
