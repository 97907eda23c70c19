#pragma once
// Token counts of one model call, or the sum over many.
//
//     qorva_types::TokenUsage total;
//     total += qorva_types::TokenUsage{.input_tokens = 120, .output_tokens = 30};
//     std::string text = qorva_json::write(total);
//         // {"input_tokens":120,"output_tokens":30,"cache_creation_tokens":0,"cache_read_tokens":0}
//     auto back = qorva_json::read<qorva_types::TokenUsage>(text);
//
// Read from an object ("input_tokens" and "output_tokens" required, the cache counts 0 when
// absent) or an array of the four counts in order (the last two may be left out); always written
// with all four members.

#include <qorva_json/record.hpp>

#include <cstdint>

namespace qorva_types {

struct TokenUsage {
    std::uint64_t input_tokens = 0;          ///< prompt tokens sent to the model
    std::uint64_t output_tokens = 0;         ///< tokens the model generated
    std::uint64_t cache_creation_tokens = 0; ///< prompt tokens written into the provider's cache
    std::uint64_t cache_read_tokens = 0;     ///< prompt tokens served from the provider's cache

    /// Adds each count; a sum that would pass 2^64-1 stays at 2^64-1 instead of wrapping.
    TokenUsage& operator+=(const TokenUsage& other);
    friend TokenUsage operator+(TokenUsage a, const TokenUsage& b) { return a += b; }
    friend bool operator==(const TokenUsage&, const TokenUsage&) = default;

    static const qorva_json::Record<TokenUsage>& record();
};

} // namespace qorva_types
