/*
 * Produces the random draws a scorer ranks its candidates by. A 32-byte seed becomes the cipher
 * key, numbered blocks of cipher output fill a buffer, and the buffer is handed out as words, word
 * pairs and finally doubles strictly between 0 and 1. The Beta sampler consumes those doubles in
 * pairs and rejects some, so one draw advances the generator by a varying amount. Reproducing a
 * result therefore needs the same seed and the same sequence of calls.
 */
#include <qorva_dispatch/scorer.hpp>

#include <bit>
#include <cmath>
#include <cstring>
#include <sys/random.h>

namespace qorva_dispatch {

namespace {

std::array<std::uint8_t, 32> os_seed() {
    std::array<std::uint8_t, 32> seed{};
    std::size_t filled = 0;
    while (filled < seed.size()) {
        const ssize_t got = getrandom(seed.data() + filled, seed.size() - filled, 0);
        if (got > 0) filled += static_cast<std::size_t>(got);
    }
    return seed;
}

inline void quarter(std::array<std::uint32_t, 16>& x, int a, int b, int c, int d) {
    x[a] += x[b];
    x[d] = std::rotl(x[d] ^ x[a], 16);
    x[c] += x[d];
    x[b] = std::rotl(x[b] ^ x[c], 12);
    x[a] += x[b];
    x[d] = std::rotl(x[d] ^ x[a], 8);
    x[c] += x[d];
    x[b] = std::rotl(x[b] ^ x[c], 7);
}

} // namespace

ChaCha12::ChaCha12() : ChaCha12(os_seed()) {}

ChaCha12::ChaCha12(const std::array<std::uint8_t, 32>& seed) {
    for (std::size_t i = 0; i < 8; ++i) {
        m_key[i] = static_cast<std::uint32_t>(seed[4 * i]) | static_cast<std::uint32_t>(seed[4 * i + 1]) << 8 |
                   static_cast<std::uint32_t>(seed[4 * i + 2]) << 16 | static_cast<std::uint32_t>(seed[4 * i + 3]) << 24;
    }
}

std::array<std::uint32_t, 16> chacha_block(const std::array<std::uint32_t, 8>& key, std::uint64_t counter,
                                           int rounds) {
    constexpr std::array<std::uint32_t, 4> sigma = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};
    std::array<std::uint32_t, 16> input{};
    std::memcpy(input.data(), sigma.data(), sizeof(sigma));
    std::memcpy(input.data() + 4, key.data(), sizeof(key));
    input[12] = static_cast<std::uint32_t>(counter);
    input[13] = static_cast<std::uint32_t>(counter >> 32);
    std::array<std::uint32_t, 16> x = input;
    // Each pass is two rounds, one over the columns and one over the diagonals of the 4 by 4
    // state, so `rounds` must be even: 11 would run 12.
    for (int round = 0; round < rounds; round += 2) {
        quarter(x, 0, 4, 8, 12);
        quarter(x, 1, 5, 9, 13);
        quarter(x, 2, 6, 10, 14);
        quarter(x, 3, 7, 11, 15);
        quarter(x, 0, 5, 10, 15);
        quarter(x, 1, 6, 11, 12);
        quarter(x, 2, 7, 8, 13);
        quarter(x, 3, 4, 9, 14);
    }
    // Adding the input back keeps the rounds from being run backwards from the output to the key.
    for (std::size_t i = 0; i < 16; ++i) x[i] += input[i];
    return x;
}

void ChaCha12::refill() {
    for (std::size_t block = 0; block < 4; ++block) {
        // The counter carries on across refills, so the first covers blocks 0 to 3 and the next 4
        // to 7; resetting it would repeat the stream.
        const auto words = chacha_block(m_key, m_counter++, 12);
        std::memcpy(m_buffer.data() + block * 16, words.data(), sizeof(words));
    }
    m_index = 0;
}

std::uint32_t ChaCha12::next_u32() {
    if (m_index >= m_buffer.size()) refill();
    return m_buffer[m_index++];
}

std::uint64_t ChaCha12::next_u64() {
    // Separate statements fix which word is drawn first; inside one expression the order would be
    // unspecified.
    const std::uint64_t low = next_u32();
    const std::uint64_t high = next_u32();
    return high << 32 | low;
}

double ChaCha12::open01() {
    const std::uint64_t fraction = next_u64() >> 12;
    const double in_one_two = std::bit_cast<double>(fraction | 0x3FF0000000000000ULL);
    // Subtracting 1 - 2^-53 instead of 1 moves a zero fraction to 2^-53 and the largest to 1 -
    // 2^-53, so log(u / (1 - u)) stays finite.
    return in_one_two - (1.0 - 0x1p-53);
}

double sample_beta(ChaCha12& rng, double alpha, double beta) {
    const double ln4 = std::log(4.0);
    const double ln5 = std::log(5.0);
    if (std::min(alpha, beta) > 1.0) {
        // Algorithm BB: a is the smaller parameter.
        const bool switched = !(alpha < beta);
        const double a = switched ? beta : alpha;
        const double b = switched ? alpha : beta;
        const double sum = a + b;
        // With both parameters above 1, 2ab exceeds a + b, so the root is real and positive. For
        // Beta(2, 2) it is sqrt(2 / 4), about 0.707.
        const double bb = std::sqrt((sum - 2.0) / (2.0 * a * b - sum));
        const double gamma = a + 1.0 / bb;
        double w = 0.0;
        while (true) {
            const double u1 = rng.open01();
            const double u2 = rng.open01();
            const double v = bb * std::log(u1 / (1.0 - u1));
            w = a * std::exp(v);
            const double z = u1 * u1 * u2;
            const double r = gamma * v - ln4;
            const double s = a + r - w;
            // A cheap acceptance test that spares the logarithm; the two below it are
            // progressively costlier.
            if (s + 1.0 + ln5 >= 5.0 * z) break;
            const double t = std::log(z);
            if (s >= t) break;
            if (!(r + sum * std::log(sum / (b + w)) < t)) break;
        }
        // w / (b + w) belongs to parameter a, so after a swap the complement is returned. Beta(8,
        // 4) runs with a = 4 and b = 8 and returns b / (b + w).
        return switched ? b / (b + w) : w / (b + w);
    }
    // Algorithm BC: a is the larger parameter.
    const bool switched = !(alpha > beta);
    const double a = switched ? beta : alpha;
    const double b = switched ? alpha : beta;
    const double sum = a + b;
    const double bc = 1.0 / b;
    const double delta = 1.0 + a - b;
    // kappa1 and kappa2 bound the quick rejections below. For Beta(1, 1), delta is 1, kappa1 is
    // 0.25 and kappa2 is 1.
    const double kappa1 = delta * (1.0 / 72.0 + (1.0 / 24.0) * b) / (a * bc - 7.0 / 9.0);
    const double kappa2 = 0.25 + (0.5 + 0.25 / delta) * b;
    double w = 0.0;
    while (true) {
        const double u1 = rng.open01();
        const double u2 = rng.open01();
        double z = 0.0;
        if (u1 < 0.5) {
            const double y = u1 * u2;
            z = u1 * y;
            if (0.25 * u2 + z - y >= kappa1) continue;
        } else {
            z = u1 * u1 * u2;
            if (z <= 0.25) {
                const double v = bc * std::log(u1 / (1.0 - u1));
                w = a * std::exp(v);
                break;
            }
            if (z >= kappa2) continue;
        }
        const double v = bc * std::log(u1 / (1.0 - u1));
        w = a * std::exp(v);
        if (!(sum * (std::log(sum / (b + w)) + v) - ln4 < std::log(z))) break;
    }
    if (switched) return b / (b + w);
    // A small b can overflow w to infinity, and infinity over infinity is not a number; the limit
    // is 1. The swapped form above reaches its limit 0 unaided.
    return std::isinf(w) ? 1.0 : w / (b + w);
}

} // namespace qorva_dispatch
