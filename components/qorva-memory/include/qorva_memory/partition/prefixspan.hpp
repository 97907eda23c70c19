#pragma once
// Frequent-sequence mining (PrefixSpan over sequences of single items): the ordered patterns of
// 2 to `max_len` items contained in at least `min_support` sequences, most supported first,
// ties in depth-first discovery order (siblings by ascending byte order of their last item).
//
//     auto patterns = qorva_memory::prefixspan_mine({10, 2}, sessions);
//     // [A,B,C] [A,C] [B,C] → [A,C] (2, 2/3), [B,C] (2, 2/3)

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace qorva_memory {

struct LabeledSequence {
    std::string id;
    std::vector<std::string> items;
};

struct PrefixSpanConfig {
    std::uint64_t max_len = 10;
    std::uint32_t min_support = 2;
    /// The search stops once it has found this many patterns (the first ones in discovery
    /// order): long sequences over a few items hold more patterns than any caller can use.
    std::size_t max_patterns = std::numeric_limits<std::size_t>::max();
};

struct SequencePattern {
    std::vector<std::string> items;
    std::uint32_t support = 0;
    /// Support over the number of input sequences.
    double confidence = 0.0;

    friend bool operator==(const SequencePattern&, const SequencePattern&) = default;
};

[[nodiscard]] std::vector<SequencePattern> prefixspan_mine(const PrefixSpanConfig& config,
                                                           const std::vector<LabeledSequence>& sequences);

} // namespace qorva_memory
