#pragma once
// The property every stream decoder has: fed in one piece or in the input's chunks, it gives
// the same events and ends the same way.

#include "support/fuzz.hpp"

#include <string>
#include <vector>

namespace qorva_fuzz {

/// What a decoding gave: each event's readable form, then how it ended.
struct Decoded {
    std::vector<std::string> events;
    std::string end;
    friend bool operator==(const Decoded&, const Decoded&) = default;
};

/// Runs `decode(chunks)` over the payload whole and in the input's chunks and checks that both
/// give the same. `decode` takes the chunks and returns a Decoded.
template <class Decode>
void check_chunking(const ChunkedInput& input, Decode decode) {
    const Decoded whole = decode(std::vector<std::string_view>{input.payload});
    const Decoded chunked = decode(input.chunks());
    check(whole == chunked, "the same events whether fed in one piece or in chunks");
}

} // namespace qorva_fuzz
