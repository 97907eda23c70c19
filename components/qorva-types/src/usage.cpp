/*
 * Sums token counts without wrapping and declares their JSON record.
 */
#include <qorva_types/usage.hpp>

#include <qorva_base/saturating.hpp>

#include <limits>

namespace qorva_types {

using qorva_base::saturating_add;

TokenUsage& TokenUsage::operator+=(const TokenUsage& other) {
    // Each count saturates separately, so one that has reached its maximum leaves the other three
    // exact.
    input_tokens = saturating_add(input_tokens, other.input_tokens);
    output_tokens = saturating_add(output_tokens, other.output_tokens);
    cache_creation_tokens = saturating_add(cache_creation_tokens, other.cache_creation_tokens);
    cache_read_tokens = saturating_add(cache_read_tokens, other.cache_read_tokens);
    return *this;
}

const qorva_json::Record<TokenUsage>& TokenUsage::record() {
    // The order is also that of the array form, and the defaulted members must stay last so that
    // an array may leave them out.
    static const auto r = qorva_json::Record<TokenUsage>("TokenUsage")
                              .required("input_tokens", &TokenUsage::input_tokens)
                              .required("output_tokens", &TokenUsage::output_tokens)
                              .defaulted("cache_creation_tokens", &TokenUsage::cache_creation_tokens)
                              .defaulted("cache_read_tokens", &TokenUsage::cache_read_tokens);
    return r;
}

} // namespace qorva_types
