/*
 * Mines ordered item patterns that occur in enough sequences, using the PrefixSpan method. Each
 * frequent item starts a prefix; the sequences are cut down to what follows it, and grow extends
 * the prefix with items frequent in those remainders. For [a,b,c], [a,c] and [b,c] with a minimum
 * support of 2, the results are [a,c] and [b,c], each with support 2 and a share of 2/3.
 */
#include <qorva_memory/partition/prefixspan.hpp>

#include <algorithm>
#include <map>
#include <unordered_set>

namespace qorva_memory {

namespace {

/// Items and the number of sequences holding each, in ascending byte order.
std::map<std::string, std::uint32_t> supports(const std::vector<LabeledSequence>& database) {
    std::map<std::string, std::uint32_t> counts;
    for (const auto& sequence : database) {
        std::unordered_set<std::string_view> seen;
        for (const auto& item : sequence.items) {
            // An item counts once per sequence however often it repeats: [x,x,y] adds 1 to x, not
            // 2.
            if (seen.insert(item).second) ++counts[item];
        }
    }
    return counts;
}

/// The suffixes after the first occurrence of `last`; empty suffixes dropped.
std::vector<LabeledSequence> project(const std::vector<LabeledSequence>& database,
                                     const std::string& last) {
    std::vector<LabeledSequence> projected;
    for (const auto& sequence : database) {
        // Cutting at the first occurrence keeps the longest suffix, so no possible continuation is
        // lost: [a,b,a,c] cut at a leaves [b,a,c].
        const auto found = std::find(sequence.items.begin(), sequence.items.end(), last);
        if (found == sequence.items.end() || found + 1 == sequence.items.end()) continue;
        projected.push_back({sequence.id, std::vector<std::string>(found + 1, sequence.items.end())});
    }
    return projected;
}

// Works depth first on one shared prefix, and each push is undone by the pop before the next item.
// The recursion ends because every projection is shorter than its source. Single items are not
// reported, so a max_len of 1 gives no patterns.
void grow(const PrefixSpanConfig& config, const std::vector<LabeledSequence>& projected,
          std::vector<std::string>& prefix, std::vector<SequencePattern>& result,
          std::uint32_t total) {
    if (prefix.size() >= config.max_len) return;
    for (const auto& [item, support] : supports(projected)) {
        if (result.size() >= config.max_patterns) return;
        if (support < config.min_support) continue;
        prefix.push_back(item);
        if (prefix.size() >= 2) {
            // The share is taken against all input sequences, not only the projected ones, so
            // values at different depths can be compared.
            result.push_back({prefix, support, static_cast<double>(support) / static_cast<double>(total)});
        }
        grow(config, project(projected, item), prefix, result, total);
        prefix.pop_back();
    }
}

} // namespace

std::vector<SequencePattern> prefixspan_mine(const PrefixSpanConfig& config,
                                             const std::vector<LabeledSequence>& sequences) {
    std::vector<SequencePattern> result;
    if (sequences.empty()) return result;
    const auto total = static_cast<std::uint32_t>(sequences.size());
    for (const auto& [item, support] : supports(sequences)) {
        if (result.size() >= config.max_patterns) break;
        if (support < config.min_support) continue;
        std::vector<std::string> prefix{item};
        grow(config, project(sequences, item), prefix, result, total);
    }
    // Patterns with equal support keep the order of the search, which goes by item bytes, so
    // results are repeatable.
    std::stable_sort(result.begin(), result.end(),
                     [](const auto& a, const auto& b) { return a.support > b.support; });
    return result;
}

} // namespace qorva_memory
