#pragma once
// A Thompson-sampling scorer: per key, how often a choice succeeded and failed; a choice among
// candidates draws one value from each candidate's Beta(successes + 1, failures + 1) and takes
// the highest (the earlier candidate on a tie; a draw that is not a number never wins).
//
//     qorva_dispatch::Scorer<std::string> scorer;            // seeded from the OS
//     scorer.record("fix-build", true);
//     auto pick = scorer.choose({"fix-build", "deploy"});    // NoCandidates for an empty list
//
// Not synchronised: its owner holds a lock around a choice or an update. Choices are not
// reproducible across scorers (each has its own generator seeded from OS randomness), except
// through the seeded constructor that tests use.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <span>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace qorva_dispatch {

/// One ChaCha block: the 16 output words for `key`, a 64-bit block counter (words 12 and 13), a
/// zero nonce and `rounds` rounds (12 for the scorers; 20 is the RFC 8439 cipher).
[[nodiscard]] std::array<std::uint32_t, 16> chacha_block(const std::array<std::uint32_t, 8>& key,
                                                          std::uint64_t counter, int rounds);

/// The stream generator of the scorers: ChaCha with 12 rounds, its output buffered 64 words at a
/// time.
class ChaCha12 {
public:
    /// Seeded with 32 bytes of operating-system randomness.
    ChaCha12();
    explicit ChaCha12(const std::array<std::uint8_t, 32>& seed);

    std::uint32_t next_u32();
    /// Two words, the first as the low half.
    std::uint64_t next_u64();
    /// In the open interval (0, 1): the upper 52 bits of a word pair as the fraction of a double
    /// in [1, 2), less 1 - 2^-53.
    double open01();

private:
    void refill();
    std::array<std::uint32_t, 8> m_key{};
    std::uint64_t m_counter = 0;
    std::array<std::uint32_t, 64> m_buffer{};
    std::size_t m_index = 64;
};

/// One draw from Beta(alpha, beta) by R. C. H. Cheng's algorithms BB (when both parameters
/// exceed 1) and BC (otherwise). Both parameters must be positive.
[[nodiscard]] double sample_beta(ChaCha12& rng, double alpha, double beta);

struct Counts {
    std::uint64_t successes = 0;
    std::uint64_t failures = 0;
    friend bool operator==(const Counts&, const Counts&) = default;
};

/// "router has no candidates available for input".
struct NoCandidates {
    [[nodiscard]] static std::string_view display() { return "router has no candidates available for input"; }
    friend bool operator==(const NoCandidates&, const NoCandidates&) = default;
};

template <class K, class Hash = std::hash<K>>
class Scorer {
public:
    using Table = std::unordered_map<K, Counts, Hash>;

    Scorer() = default;
    explicit Scorer(const std::array<std::uint8_t, 32>& seed) : m_rng(seed) {}

    /// Adds one success or one failure to `key` (created at {0, 0}).
    void record(const K& key, bool success) {
        auto& counts = m_counts[key];
        if (success)
            ++counts.successes;
        else
            ++counts.failures;
    }
    /// Adds `successes` prior successes to `key`.
    void seed(const K& key, std::uint64_t successes) { m_counts[key].successes += successes; }

    [[nodiscard]] Counts counts(const K& key) const {
        const auto found = m_counts.find(key);
        return found == m_counts.end() ? Counts{} : found->second;
    }

    /// Every key with counts (for owners that seed or inspect them in bulk).
    [[nodiscard]] const Table& table() const { return m_counts; }
    Table& table() { return m_counts; }
    /// The generator the choices draw from.
    ChaCha12& generator() { return m_rng; }

    [[nodiscard]] std::expected<K, NoCandidates> choose(std::span<const K> candidates) {
        if (candidates.empty()) return std::unexpected(NoCandidates{});
        double best = -std::numeric_limits<double>::infinity();
        std::size_t chosen = 0;
        for (std::size_t i = 0; i < candidates.size(); ++i) {
            const Counts c = counts(candidates[i]);
            const double x = sample_beta(m_rng, static_cast<double>(c.successes) + 1.0,
                                         static_cast<double>(c.failures) + 1.0);
            if (x > best) {
                best = x;
                chosen = i;
            }
        }
        return candidates[chosen];
    }

private:
    Table m_counts;
    ChaCha12 m_rng;
};

} // namespace qorva_dispatch
